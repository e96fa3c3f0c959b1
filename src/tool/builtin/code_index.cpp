/*
 * Answers a symbol query by scanning source files afresh on each call. The run method decodes and
 * normalises the arguments, then collect gathers files through walk and turns each into symbols
 * with parseFile, which picks the Go scanner or the line patterns by extension. The symbols then
 * pass through filter, a cut to the limit and format. The object holds only the working directory
 * and the forbidden roots, which its const methods do not change. Files travel as a pair of paths,
 * one to open and one to show.
 */
#include "tool/builtin/code_index.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "base/filepath.h"
#include "base/json.h"
#include "base/strings.h"
#include "tool/builtin/checked_file.h"
#include "tool/builtin/code_index_patterns.h"
#include "tool/builtin/confine.h"
#include "tool/builtin/dir_entries.h"
#include "tool/builtin/go_decls.h"
#include "tool/builtin/path_resolver.h"
#include "tool/tool_args.h"
#include "tool/builtin/walk_ignore.h"

namespace kestrune::tool::builtin {
namespace {

using strings::ToLower;
using strings::TrimSpace;

// Bounds the files gathered, not the symbols; walk stops when it is reached and collect reports
// the result as truncated.
constexpr size_t kMaxFiles = 2000;
// A larger file fails in readAllBounded, and collect then leaves it out without a message.
constexpr int64_t kMaxFileBytes = 1048576;
// Applies to the pattern scan only; Go sources do not go through parseText.
constexpr size_t kMaxLineBytes = 65536;
constexpr int64_t kCodeIndexDefaultLimit = 100;
constexpr int64_t kMaxLimit = 200;

constexpr std::string_view kCodeIndexDescription =
    "Lightweight built-in code symbol index. Prefer lsp_* for language semantics and installed code graph MCP "
    "tools for call graph, impact, and architecture relationships; use this as the local fallback for file "
    "outlines and symbol definition candidates, then verify with read_file or grep.";

// Matched by exact name, case included, against directories met during the walk. The starting path
// is not tested, so asking for vendor itself does list it.
constexpr std::array<std::string_view, 11> kSkippedDirs = {
    ".git", "dist", ".idea", ".next", "build", "target", "vendor", ".vscode", "coverage", "__pycache__",
    "node_modules"};

constexpr std::array<std::string_view, 16> kExtensions = {".c",  ".h",  ".cc",  ".cs",  ".go",  ".js",
                                                          ".kt", ".py", ".rs",  ".ts",  ".cpp", ".hpp",
                                                          ".jsx", ".kts", ".tsx", ".java"};

// One declaration found. The line counts from 1, and parent is filled only for Go methods.
struct Symbol {
  std::string name, kind, file;
  int line = 0;
  std::string parent, signature;
};

struct Collected {
  std::vector<Symbol> symbols;
  bool truncated = false;
};

std::string extensionOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return std::string(path.substr(dot));
}

bool supportedFile(std::string_view path) {
  const std::string ext = extensionOf(path);
  return std::find(kExtensions.begin(), kExtensions.end(), ext) != kExtensions.end();
}

bool skipCodeIndexDir(std::string_view name) {
  return std::find(kSkippedDirs.begin(), kSkippedDirs.end(), name) != kSkippedDirs.end();
}

std::string codeIndexSchema() {
  Json properties = Json::object();
  properties["action"] = {{"type", "string"},
                          {"enum", Json::array({"outline", "search"})},
                          {"description", "outline lists symbols under path; search finds symbol definition "
                                          "candidates by name."}};
  properties["path"] = {{"type", "string"}, {"description", "File or directory path to inspect (default \".\")."}};
  properties["query"] = {{"type", "string"}, {"description", "Symbol name or substring for action=search."}};
  properties["kind"] = {{"type", "string"},
                        {"description", "Optional symbol kind filter, such as func, method, class, type, "
                                        "interface, const, var, struct, enum, trait."}};
  // No maximum is set in the schema; run lowers a larger value instead of refusing it.
  properties["limit"] = {{"type", "integer"},
                         {"minimum", 1},
                         {"description", "Maximum symbols to return (default 100, max 200)."}};
  Json schema = {{"type", "object"}, {"properties", properties}, {"required", Json::array({"action"})}};
  return MustMarshal(schema);
}

struct CodeIndexArgs {
  std::string action, path = ".", query, kind;
  int64_t limit = kCodeIndexDefaultLimit;
};

// Keys that are absent keep the defaults of CodeIndexArgs, and unknown keys are ignored. Each step
// runs only while err is empty, so the first failure is the one reported and parsed is not read
// after a failed parse.
Result<CodeIndexArgs> decodeCodeIndexArgs(std::string_view raw) {
  CodeIndexArgs args;
  auto parsed = ParseJson(raw);
  Error err = ErrorOf(parsed);
  if (!err && !parsed->is_object()) err = Error::New("arguments must be a JSON object");
  if (!err && parsed->contains("action")) err = GetString(*parsed, "action", &args.action);
  if (!err && parsed->contains("path")) err = GetString(*parsed, "path", &args.path);
  if (!err && parsed->contains("query")) err = GetString(*parsed, "query", &args.query);
  if (!err && parsed->contains("kind")) err = GetString(*parsed, "kind", &args.kind);
  if (!err && parsed->contains("limit")) err = GetInt(*parsed, "limit", &args.limit);
  if (err) return Fail(Errorf("invalid args: %w", err));
  return args;
}

class CodeIndex final : public Tool {
 public:
  CodeIndex(std::string work_dir, std::vector<std::string> forbid_roots)
      : work_dir_(std::move(work_dir)), forbid_roots_(std::move(forbid_roots)) {}

  std::string Description() const override { return std::string(kCodeIndexDescription); }
  std::string Name() const override { return std::string(kCodeIndexName); }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return codeIndexSchema(); }

  ExecuteResult Execute(const Context& ctx, std::string_view raw) const override {
    return executeResult(run(ctx, raw));
  }

 private:
  Result<std::string> run(const Context& ctx, std::string_view raw) const {
    CodeIndexArgs args = TRY(decodeCodeIndexArgs(raw));
    const std::string action = ToLower(TrimSpace(args.action));
    if (action != "outline" && action != "search") return Fail(Error::New("action must be outline or search"));
    if (args.path.empty()) args.path = ".";
    // Zero and negative limits become 100, and 500 becomes 200. The value is therefore positive
    // before the casts to size_t below.
    if (args.limit <= 0) args.limit = kCodeIndexDefaultLimit;
    args.limit = std::min(args.limit, kMaxLimit);
    if (action == "search" && TrimSpace(args.query).empty()) {
      return Fail(Error::New("query is required for action=search"));
    }
    TRY(refuseNulPath(args.path));
    const std::string path = resolveIn(work_dir_, args.path);
    const bool filtered = !TrimSpace(args.kind).empty() || !TrimSpace(args.query).empty();
    // Stopping early is sound only when nothing will be filtered out: with a kind or query, the
    // first 100 symbols might all be dropped while matches wait in later files. Zero means no
    // bound.
    const size_t bound = action == "outline" && !filtered ? static_cast<size_t>(args.limit) : 0;
    Collected got = TRY(collect(ctx, path, bound));
    std::vector<Symbol> symbols = filter(std::move(got.symbols), args.query, args.kind);
    bool truncated = got.truncated;
    // The bound in collect is tested after a whole file is added, so it can overshoot: 90 symbols
    // plus a file with 30 make 120, cut here to 100.
    if (symbols.size() > static_cast<size_t>(args.limit)) {
      symbols.resize(args.limit);
      truncated = true;
    }
    return format(symbols, truncated);
  }

  // A file to outline: the real path its check judged (what is opened) and the path
  // it was found under (what is shown).
  struct Found {
    std::string real, path;
    // Ordering by the shown path keeps the output order independent of where links lead.
    bool operator<(const Found& o) const { return path < o.path; }
  };

  Result<Collected> collect(const Context& ctx, const std::string& path, size_t bound) const {
    Collected out;
    auto check = checkRead(forbid_roots_, path);
    if (!check) return Fail(Errorf("code_index %s: %w", path, check.error()));
    // A forbidden path gives an empty result, not an error, so the caller sees the same text as
    // for a path without symbols.
    if (check->forbidden) return out;
    auto st = statNoFollow(check->real, path);
    if (!st) return Fail(Errorf("code_index %s: %w", path, st.error()));
    std::vector<Found> files;
    if (S_ISDIR(st->st_mode)) {
      // Errors from walk already carry the tool name and the starting path, so they are passed on
      // unchanged.
      TRY(walk(ctx, path, Found{check->real, path}, files));
    } else if (supportedFile(path)) {
      files.push_back({check->real, path});
    }
    // The walk order is not the order of whole paths: entry a comes before a.go, yet a.go sorts
    // before a/x.go because a dot precedes a slash. Sorting here also settles which files are
    // parsed before the bound is reached.
    std::sort(files.begin(), files.end());
    out.truncated = files.size() >= kMaxFiles;
    for (const auto& file : files) {
      // Cancellation is looked for between files, so a file already being parsed is finished
      // first.
      if (Error err = ctx.Err()) return Fail(err);
      auto symbols = parseFile(file);
      // A file that cannot be opened, read or parsed is left out so that one bad source does not
      // spoil the listing of a tree.
      if (!symbols) continue;
      for (auto& s : *symbols) out.symbols.push_back(std::move(s));
      if (bound > 0 && out.symbols.size() >= bound) {
        out.truncated = true;
        break;
      }
    }
    // Declarations found by the Go scanner can share a line, as in var b, a int, so the name
    // breaks the tie.
    std::sort(out.symbols.begin(), out.symbols.end(), [](const Symbol& a, const Symbol& b) {
      return std::tie(a.file, a.line, a.name) < std::tie(b.file, b.line, b.name);
    });
    return out;
  }

  // Depth first, each directory's entries in lexical order. Directories are listed
  // by their real paths without following links, so each file is checked once, by
  // the path it is then opened as.
  Error walk(const Context& ctx, const std::string& start, const Found& dir,
             std::vector<Found>& files) const {
    auto entries = readCheckedDirSorted(dir.real, dir.path);
    if (!entries) {
      // Only the starting directory must be readable. Deeper paths are longer than start, so a
      // failure there skips that directory and the walk goes on.
      if (dir.path == start) return Errorf("code_index walk %s: %w", start, entries.error());
      return {};
    }
    for (const auto& e : *entries) {
      if (Error err = ctx.Err()) return Errorf("code_index walk %s: %w", start, err);
      // Returns success, and each calling level meets the same test on its next entry, so the
      // whole walk unwinds. The size of files is what tells collect about it.
      if (files.size() >= kMaxFiles) return {};
      // Both paths grow by the same name, which keeps the real and the shown path in step at every
      // depth.
      const Found entry{dir.real + "/" + e.name, dir.path + "/" + e.name};
      if (e.is_dir) {
        // Pruning here spares listing a whole subtree; the forbidden roots are compared with the
        // real path because they are real paths themselves.
        if (skipCodeIndexDir(e.name) || skipForbidDir(forbid_roots_, entry.real)) continue;
        TRY(walk(ctx, start, entry, files));
      } else if (supportedFile(entry.path)) {
        auto check = checkRead(forbid_roots_, entry.real);
        // The real path from the check is stored, not the one built above, so parseFile opens
        // exactly what was judged. Files that fail the check or are forbidden are dropped
        // silently.
        if (check && !check->forbidden) files.push_back({check->real, entry.path});
      }
    }
    return {};
  }

  std::string displayPath(const std::string& path) const {
    if (work_dir_.empty()) return path;
    auto rel = filepath::Rel(work_dir_, path);
    // With /w as the working directory, /w/src/a.go shows as src/a.go, while /x/a.go would become
    // ../x/a.go and stays absolute. Testing for the slash keeps a folder named ..foo relative.
    if (!rel || *rel == ".." || rel->starts_with("../")) return path;
    return *rel;
  }

  // Only regular files are read (a device or a pipe behind a source name is
  // skipped), and only up to the size an outline is made of.
  Result<std::vector<Symbol>> parseFile(const Found& found) const {
    fileutil::File file = TRY(openRegularFile(found.real, found.path));
    const std::string content = TRY(readAllBounded(file, found.path, kMaxFileBytes));
    const std::string ext = extensionOf(found.path);
    const std::string shown = displayPath(found.path);
    return ext == ".go" ? parseGo(shown, content) : parseText(shown, ext, content);
  }

  static Result<std::vector<Symbol>> parseGo(const std::string& shown, std::string_view src) {
    GoFile file = TRY(ScanGoDecls(src));
    std::vector<Symbol> out;
    // The scanner gives byte offsets; the token table of the same file turns them into line
    // numbers.
    auto line = [&](size_t offset) { return file.tokens.Line(offset); };
    for (const GoDecl& d : file.decls) {
      if (d.kind == GoDeclKind::kFunc) {
        Symbol s{d.name.name, "func", shown, line(d.name.offset), "", ""};
        if (d.receiver) {
          s.kind = "method";
          s.parent = receiverTypeName(*d.receiver);
        }
        // For a method Start on Server this gives func (Server) Start: parameters and results are
        // not included. Without a receiver name it falls back to the plain form.
        s.signature = s.parent.empty() ? "func " + s.name : "func (" + s.parent + ") " + s.name;
        if (!s.name.empty()) out.push_back(std::move(s));
        continue;
      }
      for (const GoDeclEntry& entry : d.entries) {
        // One entry can declare several names, as in var a, b int, and each becomes its own symbol
        // with its own line.
        for (const GoName& n : entry.names) {
          std::string kind = d.kind == GoDeclKind::kConst ? "const" : d.kind == GoDeclKind::kVar ? "var" : "type";
          // The form refines the kind, so type T struct is listed as struct, and a kind filter of
          // type does not return it.
          if (d.kind == GoDeclKind::kType && entry.form == GoTypeForm::kStruct) kind = "struct";
          if (d.kind == GoDeclKind::kType && entry.form == GoTypeForm::kInterface) kind = "interface";
          if (n.name.empty()) continue;
          out.push_back({n.name, kind, shown, line(n.offset), "", kind + " " + n.name});
        }
      }
    }
    return out;
  }

  static Result<std::vector<Symbol>> parseText(const std::string& shown, const std::string& ext,
                                                std::string_view src) {
    std::vector<Symbol> out;
    int number = 0;
    while (!src.empty()) {
      const size_t nl = src.find('\n');
      std::string_view line = src.substr(0, nl);
      // A final newline adds no extra line: a source of two lines, each ended by a newline, leaves
      // src empty after the second.
      src = nl == std::string_view::npos ? std::string_view() : src.substr(nl + 1);
      ++number;
      // Fails the whole file, symbols already found included, since collect uses nothing from a
      // failed parse.
      if (line.size() >= kMaxLineBytes) return Fail(Error::New("line too long"));
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (auto m = matchCodeLine(ext, line)) {
        // The whole trimmed line serves as the signature, so a query can also match a parameter or
        // return type on it.
        out.push_back({m->name, m->kind, shown, number, "", std::string(TrimSpace(line))});
      }
    }
    return out;
  }

  static std::vector<Symbol> filter(std::vector<Symbol> symbols, std::string_view query, std::string_view kind) {
    const std::string q = ToLower(TrimSpace(query));
    const std::string k = ToLower(TrimSpace(kind));
    // The kind must match in full, the query anywhere in name, parent and signature, both without
    // regard to case. Query server therefore keeps a method Start whose parent is Server. An empty
    // value filters nothing, in outline as in search.
    std::erase_if(symbols, [&](const Symbol& s) {
      if (!k.empty() && ToLower(s.kind) != k) return true;
      return !q.empty() && ToLower(s.name + " " + s.parent + " " + s.signature).find(q) == std::string::npos;
    });
    return symbols;
  }

  static std::string format(const std::vector<Symbol>& symbols, bool truncated) {
    if (symbols.empty()) return "(no symbols)";
    std::string out;
    for (const Symbol& s : symbols) {
      if (!out.empty()) out += "\n";
      const std::string shown = s.parent.empty() ? s.name : s.parent + "." + s.name;
      // A Go method reads src/a.go:12: method Server.Start — func (Server) Start.
      out += s.signature.empty() ? Sprintf("%s:%d: %s %s", s.file, s.line, s.kind, shown)
                                 : Sprintf("%s:%d: %s %s — %s", s.file, s.line, s.kind, shown, s.signature);
    }
    if (truncated) out += "\n... (truncated; narrow path/query/kind or raise limit)";
    return out;
  }

  // When empty, displayPath returns paths unchanged.
  std::string work_dir_;
  std::vector<std::string> forbid_roots_;
};

}  // namespace

ToolPtr NewCodeIndex(std::string work_dir, std::vector<std::string> forbid_roots) {
  return std::make_shared<CodeIndex>(std::move(work_dir), std::move(forbid_roots));
}

}  // namespace kestrune::tool::builtin
