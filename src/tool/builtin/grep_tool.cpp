/*
 * Turns one call's JSON arguments into the text answer of a regular-expression search, choosing
 * between two engines. run parses the arguments, resolves the path, starts the deadline and
 * screens out a forbidden path before either engine sees it. runRipgrep then launches the external
 * searcher and reads its output; when it returns nullopt, or no searcher is configured, runNative
 * searches in-process. Both collect into Matches and word a successful answer through formatGrep,
 * which reads the deadline's state for the closing note. ResolveSearch picks the searcher path
 * beforehand, an empty one selecting the native engine.
 */
#include "tool/builtin/grep_tool.h"

#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ostream>

#include "base/env.h"
#include "base/filepath.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "fileutil/os_error.h"
#include "proc/command.h"
#include "sandbox/sandbox.h"
#include "tool/builtin/confine.h"
#include "tool/builtin/display_error.h"
#include "tool/builtin/grep_native.h"
#include "tool/builtin/text_stream.h"
#include "tool/tool_args.h"

namespace kestrune::tool::builtin {
namespace {

using std::chrono::seconds;

// Both engines stop at this count, and the two descriptions below spell the number out, so they
// have to change with it.
constexpr size_t kGrepMaxMatches = 200;
constexpr size_t kGrepMaxLine = 1 << 20;
constexpr int64_t kDefaultTimeout = 30;
constexpr int64_t kMaxTimeout = 300;

constexpr std::string_view kRgDescription =
    "Search for a regular expression in a file, or recursively under a directory — ripgrep-backed, so it "
    "honors "
    ".gitignore. Returns matching lines as path:line:text, capped at 200 matches.";
constexpr std::string_view kNativeDescription =
    "Search for a regular expression in a file, or recursively under a directory (skips hidden files and "
    "files "
    "matched by .gitignore). Returns matching lines as path:line:text, capped at 200 matches.";

std::string grepSchema() {
  Json properties = Json::object();
  properties["pattern"] = {{"type", "string"}, {"description", "Regular expression (RE2 syntax)"}};
  properties["path"] = {{"type", "string"}, {"description", "File or directory to search (default \".\")"}};
  // The default and maximum are written into this text by hand and must follow kDefaultTimeout and
  // kMaxTimeout.
  properties["timeout_seconds"] = {
      {"type", "integer"},
      {"minimum", 1},
      {"description",
       "Abort and return partial matches after this many seconds (default 30, max 300). Raise it for a large "
       "tree; lower it for a quick probe."}};
  return MustMarshal(
      Json{{"type", "object"}, {"properties", properties}, {"required", Json::array({"pattern"})}});
}

// What one search collected so far.
struct Matches {
  std::vector<std::string> lines;
  bool truncated = false;

  // Stores the line before testing the limit, and returns false to tell the caller to stop. The
  // 199th line returns true; the 200th is kept, sets truncated and returns false, so exactly 200
  // matches already count as truncated.
  bool Add(std::string line) {
    lines.push_back(std::move(line));
    if (lines.size() >= kGrepMaxMatches) truncated = true;
    return !truncated;
  }
};

// ctx must be the search's own deadline context: its expiry adds the time-out note, while a
// cancelled one gives a plain answer. Once the cap was reached, only the truncation note is given,
// even if the time also ran out.
std::string formatGrep(const Context& ctx, const Matches& m, seconds timeout) {
  const bool timed_out = ctx.Err().Is(kErrDeadlineExceeded);
  const std::string after = FormatDuration(timeout);
  if (m.lines.empty()) {
    if (timed_out) {
      return Sprintf("(no matches; timed out after %s — narrow the path/pattern or raise timeout_seconds)",
                     after);
    }
    return "(no matches)";
  }
  std::string out = strings::Join(m.lines, "\n");
  if (m.truncated) {
    out += Sprintf("\n... (truncated at %d matches)", kGrepMaxMatches);
  } else if (timed_out) {
    out += Sprintf(
        "\n... (timed out after %s; results incomplete — narrow the path/pattern or raise timeout_seconds)",
        after);
  }
  return out;
}

// A line of ripgrep's output with the file path of an external root in its
// display form.
std::string displayRipgrepLine(std::string line, const ResolvedPath& where) {
  if (!where.external || !line.starts_with(where.root)) return line;
  // Looks for the first ":digits:" from the end of the root on, because a file name may itself
  // hold colons. With root /r/ext, "/r/ext/a:b.md:12:x" fails at the colon before b, which no
  // digit follows, then splits at ":12:" into the path "/r/ext/a:b.md" and the rest ":12:x", which
  // is kept unchanged.
  for (size_t i = line.find(':', where.root.size()); i != std::string::npos; i = line.find(':', i + 1)) {
    size_t j = i + 1;
    while (j < line.size() && line[j] >= '0' && line[j] <= '9') ++j;
    if (j > i + 1 && j < line.size() && line[j] == ':')
      return where.DisplayFor(line.substr(0, i)) + line.substr(i);
  }
  return line;
}

class Grep final : public Tool, public SnipHinter {
 public:
  Grep(std::string work_dir, std::shared_ptr<const PathResolver> paths, std::string rg,
       std::vector<std::string> forbid_roots, sandbox::Confinement sb)
      : work_dir_(std::move(work_dir)),
        paths_(std::move(paths)),
        rg_(std::move(rg)),
        forbid_roots_(std::move(forbid_roots)),
        sb_(std::move(sb)) {}

  std::string Description() const override {
    return std::string(rg_.empty() ? kNativeDescription : kRgDescription);
  }
  std::string Name() const override { return std::string(kGrepName); }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override {
    static const std::string schema = grepSchema();
    return schema;
  }
  tool::SnipHint SnipHint() const override { return kListingSnipHint; }

  ExecuteResult Execute(const Context& ctx, std::string_view args) const override {
    return executeResult(run(ctx, args));
  }

 private:
  Result<std::string> run(const Context& ctx, std::string_view raw) const;
  // nullopt: ripgrep could not be confined while forbidden roots exist; nothing ran.
  std::optional<Result<std::string>> runRipgrep(const Context& ctx, const std::string& pattern,
                                                seconds timeout, const ResolvedPath& where) const;
  Result<std::string> runNative(const Context& ctx, const std::string& pattern, bool is_dir, seconds timeout,
                                const ResolvedPath& where) const;

  std::string work_dir_;
  std::shared_ptr<const PathResolver> paths_;
  std::string rg_;
  std::vector<std::string> forbid_roots_;
  sandbox::Confinement sb_;
};

Result<std::string> Grep::run(const Context& ctx, std::string_view raw) const {
  Json args = TRY(parseToolArgs(raw));
  std::string pattern, path;
  int64_t timeout_seconds = 0;
  TRY(argsError(GetString(args, "pattern", &pattern)));
  TRY(argsError(GetString(args, "path", &path)));
  TRY(argsError(GetInt(args, "timeout_seconds", &timeout_seconds)));
  if (pattern.empty()) return Fail(Error::New("pattern is required"));
  if (path.empty()) path = ".";
  TRY(refuseNulPath(path));
  ResolvedPath where = resolveReadablePath(work_dir_, path, paths_.get());
  // Zero, negative or absent values give 30 s and large ones are cut, so 1000 becomes 300. The
  // time-out note prints this result.
  const seconds timeout(timeout_seconds > 0 ? std::min(timeout_seconds, kMaxTimeout) : kDefaultTimeout);
  CancelableContext timed = WithTimeout(ctx, timeout);
  const Context& deadline = timed.ctx;
  const std::string prefix = Sprintf("grep %s", where.display_path);
  // Cancels the deadline on each way out, early returns included. It is declared after timed and
  // so destroyed before it, while the reference to its cancel function still holds.
  struct Release {
    CancelFunc& cancel;
    ~Release() { cancel(); }
  } release{timed.cancel};

  struct stat st;
  if (::stat(where.path.c_str(), &st) != 0) {
    return Fail(displayError(where, prefix, fileutil::PathError("stat", where.path, errno)));
  }
  const bool is_dir = S_ISDIR(st.st_mode);
  if (confineRead(forbid_roots_, where.path)) {
    // Hidden exactly as a missing file would be, so its existence stays unknown.
    if (!is_dir) return Fail(displayError(where, prefix, fileutil::PathError("stat", where.path, ENOENT)));
    // A forbidden directory answers like one in which nothing matched, without saying that it was
    // refused.
    return formatGrep(deadline, {}, timeout);
  }
  if (!rg_.empty()) {
    // Only nullopt falls through to the native engine; a ripgrep error is returned as the final
    // answer.
    if (auto answer = runRipgrep(deadline, pattern, timeout, where)) return *std::move(answer);
  }
  return runNative(deadline, pattern, is_dir, timeout, where);
}

std::optional<Result<std::string>> Grep::runRipgrep(const Context& ctx, const std::string& pattern,
                                                    seconds timeout, const ResolvedPath& where) const {
  // The reading below relies on plain "path:line:text" lines: --with-filename keeps the path even
  // when a single file is searched. --regexp and -- keep a pattern or path that starts with a dash
  // from being taken as an option.
  std::vector<std::string> argv = {rg_,       "--no-heading", "--line-number", "--with-filename",
                                   "--color", "never",        "--regexp",      pattern,
                                   "--",      where.path};
  sandbox::Wrapped wrapped = sandbox::CommandArgs(argv, sb_);
  // ripgrep is not told of the forbidden roots, so only the sandbox can keep it out of them; with
  // no such roots it may run unconfined.
  if (!wrapped.confined && !forbid_roots_.empty()) return std::nullopt;

  proc::Command cmd(ctx, wrapped.argv[0],
                    std::vector<std::string>(wrapped.argv.begin() + 1, wrapped.argv.end()));
  auto stderr_buf = std::make_shared<proc::BufferWriter>();
  cmd.std_out = proc::Stdio::Pipe();
  cmd.std_err = proc::Stdio::To(stderr_buf);
  if (Error err = cmd.Start()) return Result<std::string>(Fail(Errorf("ripgrep: %w", err)));

  Matches m;
  // Gives the File below a descriptor of its own, apart from the one cmd holds for the pipe.
  int fd = ::dup(cmd.StdoutPipe());
  if (fd < 0) {
    (void)cmd.Signal(SIGKILL);
    (void)cmd.Wait();
    return Result<std::string>(Fail(fileutil::ErrnoError(errno)));
  }
  fileutil::File out(fd, "ripgrep output");
  FileSource source(&out, "");
  LineScanner lines(source, kGrepMaxLine);
  for (;;) {
    auto line = lines.Next();
    // A read failure and the end of the output both stop the loop, and the lines gathered so far
    // are kept.
    if (!line || !*line) break;
    if (!m.Add(displayRipgrepLine(std::string(**line), where))) {
      (void)cmd.Signal(SIGKILL);
      break;
    }
  }
  // Drained so the searcher never blocks on a full pipe before it is reaped.
  std::string rest;
  while (true) {
    rest.clear();
    auto more = ReadUpTo(out, rest, 64 << 10);
    if (!more || *more) break;
  }
  (void)cmd.Wait();

  std::string err_text(strings::TrimSpace(stderr_buf->Contents()));
  // ripgrep exits with 1 when nothing matched, so its status is ignored and its error text
  // decides, but only when there are no lines to return: a complaint about one file does not
  // discard matches found elsewhere. After a time-out formatGrep's note is the answer instead.
  if (m.lines.empty() && !ctx.Err().Is(kErrDeadlineExceeded) && !err_text.empty()) {
    if (where.external) err_text = where.ErrorText(Error::New(err_text));
    return Result<std::string>(Fail(Error::New(Sprintf("ripgrep: %s", err_text))));
  }
  return Result<std::string>(formatGrep(ctx, m, timeout));
}

Result<std::string> Grep::runNative(const Context& ctx, const std::string& pattern, bool is_dir,
                                    seconds timeout, const ResolvedPath& where) const {
  // Compiled here only to report a bad pattern before the search starts; the matchers compile it
  // again and expect it to be valid. Quiet keeps RE2 from logging the error itself.
  RE2 re(pattern, RE2::Quiet);
  if (!re.ok()) return Fail(Errorf("invalid pattern: %w", Error::New(re.error())));
  // Keeps a pointer to where, which stays valid because grepTree waits for its workers before it
  // returns.
  const NativeGrep confinement{pattern, forbid_roots_, &where, kGrepMaxMatches};
  GrepHits hits = is_dir ? grepTree(ctx, confinement, where.path) : grepFile(ctx, confinement, where.path);
  Matches m;
  m.lines = std::move(hits.lines);
  m.truncated = hits.truncated;
  return formatGrep(ctx, m, timeout);
}

}  // namespace

ToolPtr NewGrep(std::string work_dir, std::shared_ptr<const PathResolver> paths, std::string rg,
                std::vector<std::string> forbid_roots, sandbox::Confinement sb) {
  return std::make_shared<Grep>(std::move(work_dir), std::move(paths), std::move(rg), std::move(forbid_roots),
                                std::move(sb));
}

std::string ResolveSearch(std::string_view engine, std::string_view rg_path, std::ostream* warn) {
  auto find = [&]() -> std::string {
    if (!rg_path.empty()) {
      struct stat st;
      const std::string configured(rg_path);
      // A configured path is either used or gives nothing; PATH is searched only when none is
      // configured.
      return ::stat(configured.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) ? configured : "";
    }
    auto found = proc::LookPath("rg", Getenv("PATH").value_or(""));
    return found ? *found : "";
  };
  const std::string choice = strings::ToLower(strings::TrimSpace(engine));
  // Tested before the lookup, so this choice looks for no program and gives no warning.
  if (choice == "native") return "";
  std::string rg = find();
  if (choice == "rg" && rg.empty() && warn != nullptr) {
    *warn << "warning: [tools.search] engine=\"rg\" but ripgrep (rg) was not found; using the native search "
             "engine\n";
  }
  return rg;
}

}  // namespace kestrune::tool::builtin
