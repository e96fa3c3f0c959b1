#include "tool/builtin/delete_symbol.h"

#include "base/format.h"
#include "base/strings.h"
#include "diff/change.h"
#include "tool/builtin/go_decls.h"
#include "tool/builtin/path_resolver.h"
#include "tool/tool_args.h"

namespace kestrune::tool::builtin {
namespace {

struct DeleteSymbolArgs {
  std::string path, name, kind, parent;
};

Result<DeleteSymbolArgs> decodeDeleteSymbolArgs(std::string_view raw) {
  Json json = TRY(parseToolArgs(raw));
  DeleteSymbolArgs args;
  TRY(argsError(GetString(json, "path", &args.path)));
  TRY(argsError(GetString(json, "name", &args.name)));
  TRY(argsError(GetString(json, "kind", &args.kind)));
  TRY(argsError(GetString(json, "parent", &args.parent)));
  if (args.path.empty()) return Fail(Error::New("path is required"));
  if (args.name.empty()) return Fail(Error::New("name is required"));
  return args;
}

// One declaration of the file, by byte offsets.
struct SymbolMatch {
  std::string name;
  std::string kind;    // "func", "method", "type", "interface", "const", "var"
  std::string parent;  // a method's receiver base type
  int line = 0;
  size_t start = 0;  // where its own text begins (its keyword, or its name in a group)
  std::optional<size_t> doc_start;
  size_t end = 0;
  std::vector<std::string> siblings;
};

// A method's parent is the receiver's base type when it is written T or *T; a
// generic type's receiver (T[P]) has none, so a parent filter cannot select it.
std::string parentOf(const GoReceiver& r) {
  if (r.pointers > 1 || !r.qualifier.empty() || r.instantiated) return "";
  return r.name;
}

std::vector<SymbolMatch> collectSymbols(const GoFile& file) {
  std::vector<SymbolMatch> out;
  const GoTokens& t = file.tokens;
  for (const GoDecl& d : file.decls) {
    if (d.kind == GoDeclKind::kFunc) {
      SymbolMatch m{d.name.name, d.receiver ? "method" : "func", d.receiver ? parentOf(*d.receiver) : "",
                    t.Line(d.start), d.start, d.doc, d.end, {}};
      out.push_back(std::move(m));
      continue;
    }
    for (const GoDeclEntry& entry : d.entries) {
      // A parenthesised group's doc comment belongs to the group, never to an entry in it.
      const std::optional<size_t> doc = entry.doc ? entry.doc : d.grouped ? std::nullopt : d.doc;
      // Outside a group the entry is the whole declaration, keyword included.
      const size_t own_start = d.grouped ? entry.names.front().offset : d.start;
      if (d.kind == GoDeclKind::kType) {
        const GoName& n = entry.names.front();
        out.push_back({n.name, entry.form == GoTypeForm::kInterface ? "interface" : "type", "", t.Line(n.offset),
                       own_start, doc, entry.end, {}});
        continue;
      }
      std::vector<std::string> siblings;
      for (const GoName& n : entry.names) siblings.push_back(n.name);
      for (const GoName& n : entry.names) {
        out.push_back({n.name, d.kind == GoDeclKind::kConst ? "const" : "var", "", t.Line(n.offset), own_start, doc,
                       entry.end, siblings});
      }
    }
  }
  return out;
}

Error parseError(std::string_view path, const Error& err) {
  return Errorf("parse %s: %w", path, Error::New(Sprintf("%s:%s", path, err.Text())));
}

Result<SymbolMatch> findSymbol(const GoFile& file, std::string_view path, const DeleteSymbolArgs& args) {
  std::vector<SymbolMatch> found;
  for (SymbolMatch& m : collectSymbols(file)) {
    if (m.name == args.name) found.push_back(std::move(m));
  }
  if (found.empty()) return Fail(Error::New(Sprintf("symbol %q not found in %s", args.name, path)));
  auto keep = [&](auto pred) { std::erase_if(found, [&](const SymbolMatch& m) { return !pred(m); }); };
  if (!args.kind.empty()) {
    keep([&](const SymbolMatch& m) { return m.kind == args.kind; });
    if (found.empty()) return Fail(Error::New(Sprintf("symbol %q with kind %q not found", args.name, args.kind)));
  }
  if (!args.parent.empty()) {
    keep([&](const SymbolMatch& m) { return m.parent == args.parent; });
    if (found.empty()) {
      return Fail(Error::New(
          Sprintf("symbol %q (kind=%q parent=%q) not found", args.name, args.kind, args.parent)));
    }
  }
  if (found.size() > 1) {
    std::string text = Sprintf("Multiple matches for %q — disambiguate with kind/parent:\n", args.name);
    for (const SymbolMatch& m : found) {
      text += Sprintf("  line %d: %s %s", m.line, m.kind, m.name);
      if (!m.parent.empty()) text += Sprintf(" (on %s)", m.parent);
      text += "\n";
    }
    return Fail(Error::New(text));
  }
  const SymbolMatch& m = found.front();
  if (m.siblings.size() >= 2) {
    // The message uses Go's own word for one entry of a declaration, as the model
    // reads it in the language's grammar.
    return Fail(Error::New(Sprintf(
        "%s %q is declared in a multi-name %s spec with %s; delete_symbol refuses to remove it because that "
        "would also delete sibling symbols",
        m.kind, m.name, m.kind, strings::Join(m.siblings, ", "))));
  }
  return m;
}

// The bytes [first, last) of whole lines that hold the declaration and its doc comment.
std::pair<size_t, size_t> lineSpan(std::string_view content, const SymbolMatch& m) {
  const size_t from = m.doc_start.value_or(m.start);
  const size_t nl_before = from == 0 ? std::string_view::npos : content.rfind('\n', from - 1);
  const size_t first = nl_before == std::string_view::npos ? 0 : nl_before + 1;
  const size_t nl_after = content.find('\n', m.end);
  const size_t last = nl_after == std::string_view::npos ? content.size() : nl_after + 1;
  return {first, last};
}

// Whole lines would take along any code that shares them with the declaration
// ("var a = 1; var b = 2", the "var (" of a group written on the entry's line);
// that code is not the model's to lose, so the call is refused.
Error checkOnlyOwnCode(const GoFile& file, const SymbolMatch& m, std::pair<size_t, size_t> span,
                       std::string_view path) {
  const size_t own_first = m.doc_start.value_or(m.start);
  for (const GoToken& tok : file.tokens.tokens) {
    if (tok.kind == GoTok::kEOF || tok.kind == GoTok::kSemicolon) continue;
    if (tok.end <= span.first || tok.begin >= span.second) continue;
    if (tok.begin >= own_first && tok.end <= m.end) continue;
    return Error::New(Sprintf(
        "%s %q shares line %d of %s with other code; delete_symbol deletes whole lines and refuses to take that "
        "code with it — use edit_file instead",
        m.kind, m.name, tok.line, path));
  }
  return {};
}

bool isGoPath(std::string_view path, std::string* ext) {
  const size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = base.rfind('.');
  *ext = dot == std::string_view::npos ? "" : strings::ToLower(base.substr(dot));
  return *ext == ".go";
}

// One call worked out in full before anything is written.
struct DeleteSymbolPlanned {
  std::string path, real;
  diff::Change change;
};

class DeleteSymbol final : public Tool, public Previewer {
 public:
  explicit DeleteSymbol(WriterTarget target) : target_(std::move(target)) {}

  std::string Description() const override {
    return "Delete a named symbol (function, method, type, interface, const, var) from a Go source file using "
           "AST parsing. For non-Go files, use delete_range with manual anchors.";
  }
  std::string Name() const override { return std::string(kDeleteSymbolName); }
  bool ReadOnly() const override { return false; }
  std::string Schema() const override {
    Json properties = Json::object();
    properties["path"] = {{"type", "string"}, {"description", "Path to the source file"}};
    properties["name"] = {{"type", "string"}, {"description", "Name of the symbol to delete"}};
    properties["kind"] = {{"type", "string"},
                          {"description", "Optional kind filter: func, method, type, interface, const, var"}};
    properties["parent"] = {{"type", "string"}, {"description", "Optional parent struct name for method disambiguation"}};
    Json schema = {{"type", "object"}, {"properties", properties}, {"required", Json::array({"path", "name"})}};
    return *MarshalIndent(schema, "", "\t");
  }

  ExecuteResult Execute(const Context&, std::string_view raw) const override {
    auto planned = plan(raw, false);
    if (!planned) return {"", planned.error()};
    if (Error err = writeFileBytes(planned->real, planned->path, planned->change.new_text)) {
      return {"", Errorf("write %s: %w", planned->path, err)};
    }
    return {planned->change.diff, {}};
  }

  Result<diff::Change> Preview(std::string_view raw) const override {
    DeleteSymbolPlanned planned = TRY(plan(raw, true));
    return std::move(planned.change);
  }

 private:
  Result<DeleteSymbolPlanned> plan(std::string_view raw, bool preview) const {
    DeleteSymbolArgs args = TRY(decodeDeleteSymbolArgs(raw));
    DeleteSymbolPlanned out;
    out.path = resolveIn(target_.work_dir, args.path);
    out.real = TRY(writablePath(target_, out.path));
    if (std::string ext; !isGoPath(out.path, &ext)) {
      if (preview) return Fail(Error::New("delete_symbol only supports Go files"));
      return Fail(Error::New(Sprintf("delete_symbol only supports Go files — use delete_range for %s files", ext)));
    }
    // Read once: the scanner and the deletion work on the same bytes.
    auto content = readFileBytes(out.real, out.path);
    if (!content) return Fail(Errorf("parse %s: %w", out.path, content.error()));
    auto file = ScanGoDecls(*content);
    if (!file) return Fail(parseError(out.path, file.error()));
    const SymbolMatch m = TRY(findSymbol(*file, out.path, args));
    const auto span = lineSpan(*content, m);
    TRY(checkOnlyOwnCode(*file, m, span, out.path));
    std::string new_content = content->substr(0, span.first) + content->substr(span.second);
    if (auto after = ScanGoDecls(new_content); !after) {
      return Fail(Errorf("deleting %s %q would leave %s unparsable: %w", m.kind, m.name, out.path, after.error()));
    }
    out.change = diff::Build(out.path, *content, new_content, "modify");
    return out;
  }

  WriterTarget target_;
};

}  // namespace

ToolPtr NewDeleteSymbol(WriterTarget target) {
  return std::make_shared<DeleteSymbol>(std::move(target));
}

}  // namespace kestrune::tool::builtin
