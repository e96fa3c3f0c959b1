#include "tool/builtin/glob_tool.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "base/filepath.h"
#include "base/json.h"
#include "base/strings.h"
#include "fileutil/glob.h"
#include "fileutil/os_error.h"
#include "tool/builtin/confine.h"
#include "tool/builtin/dir_entries.h"
#include "tool/builtin/display_error.h"
#include "tool/tool_args.h"
#include "tool/builtin/walk_ignore.h"

namespace kestrune::tool::builtin {
namespace {

constexpr size_t kGlobMaxMatches = 1000;

constexpr std::string_view kGlobDescription =
    "Find files matching a glob pattern (e.g. \"*.go\", \"internal/*/*.go\", \"**/*.test.ts\"). Supports "
    "shell "
    "metacharacters * ? [] and the recursive ** pattern.";

std::string globSchema() {
  Json properties = Json::object();
  properties["pattern"] = {{"type", "string"},
                           {"description", "Glob pattern (supports ** for recursive matching)"}};
  return MustMarshal(
      Json{{"type", "object"}, {"properties", properties}, {"required", Json::array({"pattern"})}});
}

bool hasMeta(std::string_view s) {
  return s.find_first_of("*?[\\") != std::string_view::npos;
}

// The names in dir matching pattern, appended as paths; I/O failures give nothing.
// The names listed are those of the directory the check judged: it is opened by
// that real path, so a folder swapped for a link meanwhile lists nothing.
Error globDir(const std::string& dir, const std::string& pattern,
              const std::vector<std::string>& forbid_roots, std::vector<std::string>& out) {
  auto check = checkRead(forbid_roots, dir);
  if (!check || check->forbidden) return {};
  auto entries = readCheckedDirSorted(check->real, dir);
  if (!entries) return {};
  for (const auto& e : *entries) {
    auto matched = filepath::Match(pattern, e.name);
    if (!matched) return matched.error();
    if (*matched) out.push_back(filepath::Join(dir, e.name));
  }
  return {};
}

std::string joinedTruncated(const std::vector<std::string>& lines, bool truncated) {
  std::string out = strings::Join(lines, "\n");
  if (truncated) out += Sprintf("\n... (truncated at %d results)", kGlobMaxMatches);
  return out;
}

class GlobTool final : public Tool, public SnipHinter {
 public:
  GlobTool(std::string work_dir, std::shared_ptr<const PathResolver> paths,
           std::vector<std::string> forbid_roots)
      : work_dir_(std::move(work_dir)), paths_(std::move(paths)), forbid_roots_(std::move(forbid_roots)) {}

  std::string Description() const override { return std::string(kGlobDescription); }
  std::string Name() const override { return std::string(kGlobName); }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override {
    static const std::string schema = globSchema();
    return schema;
  }
  tool::SnipHint SnipHint() const override { return kListingSnipHint; }

  ExecuteResult Execute(const Context& ctx, std::string_view args) const override {
    return executeResult(run(ctx, args));
  }

 private:
  Result<std::string> run(const Context& ctx, std::string_view raw) const;
  Result<std::string> recursive(const Context& ctx, const std::string& pattern,
                                const ResolvedPath& where) const;
  std::string display(const ResolvedPath& where, const std::string& p) const {
    return where.external ? where.DisplayFor(p) : p;
  }

  std::string work_dir_;
  std::shared_ptr<const PathResolver> paths_;
  std::vector<std::string> forbid_roots_;
};

Result<std::string> GlobTool::run(const Context& ctx, std::string_view raw) const {
  Json args = TRY(parseToolArgs(raw));
  std::string pattern;
  TRY(argsError(GetString(args, "pattern", &pattern)));
  if (pattern.empty()) return Fail(Error::New("pattern is required"));
  TRY(refuseNulPath(pattern));
  ResolvedPath where = resolveReadablePath(work_dir_, pattern, paths_.get());
  if (where.path.find("**") != std::string::npos) return recursive(ctx, where.path, where);

  auto expanded = expandGlob(where.path, forbid_roots_);
  if (!expanded) return Fail(displayError(where, Sprintf("glob %q", where.display_path), expanded.error()));
  std::vector<std::string> matches;
  for (auto& m : *expanded) {
    if (!confineRead(forbid_roots_, m)) matches.push_back(std::move(m));
  }
  if (matches.empty()) {
    if (pattern.find_first_of("/\\") == std::string::npos) {
      std::string deep = filepath::Join(work_dir_, "**", pattern);
      return recursive(ctx, deep, ResolvedPath{deep, deep, "", "", false});
    }
    return std::string("(no matches)");
  }
  const bool truncated = matches.size() > kGlobMaxMatches;
  if (truncated) matches.resize(kGlobMaxMatches);
  for (auto& m : matches) m = display(where, m);
  return joinedTruncated(matches, truncated);
}

Result<std::string> GlobTool::recursive(const Context& ctx, const std::string& pattern,
                                        const ResolvedPath& where) const {
  auto fail = [&](const Error& err) {
    return displayError(where, Sprintf("glob %q", where.display_path), err);
  };
  GlobSplit split = splitGlobPattern(filepath::Clean(pattern));
  if (split.rest.empty()) split.rest = "**";
  // The walk goes down the real path judged here, each directory opened without
  // following links and judged by the real path it is listed under. Below the base
  // every directory entered is one that is not a link, so an entry that is not a
  // link either is judged from its directory's verdict without resolving its path
  // again; a link is resolved in full.
  const std::vector<std::string> roots = readRoots(forbid_roots_);
  auto check = checkReadIn(roots, split.base);
  if (!check) return Fail(fail(check.error()));
  struct stat st;
  if (::lstat(check->real.c_str(), &st) != 0) {
    return Fail(fail(fileutil::PathError("stat", split.base, errno)));
  }
  if (!S_ISDIR(st.st_mode)) return std::string("(no matches)");
  auto base_abs = filepath::Abs(split.base);
  if (!base_abs) return Fail(fail(base_abs.error()));

  std::vector<std::string> found;
  bool truncated = false;
  Error stopped;
  auto link_forbidden = [&](const std::string& path) {
    auto link = checkReadIn(roots, path);
    return link && link->forbidden;
  };
  // rel: the directory's path relative to the base ("" for the base itself).
  std::function<bool(const ReadCheck&, const std::string&, const std::string&, const std::string&)> walk =
      [&](const ReadCheck& judged, const std::string& dir, const std::string& abs, const std::string& rel) {
        if (!forbid_roots_.empty() && judged.forbidden) return true;
        auto entries = readCheckedDirSorted(judged.real, dir);
        if (!entries) return true;
        for (const auto& e : *entries) {
          if (ctx.Done()) {
            stopped = ctx.Err();
            return false;
          }
          std::string path = childPath(dir, e.name);
          std::string entry_rel = rel.empty() ? e.name : childPath(rel, e.name);
          if (e.is_dir) {
            if (skipWalkDir(e.name) || isProtectedDir(path)) continue;
            if (!walk(checkEntry(roots, judged, abs, e.name), path, childPath(abs, e.name), entry_rel))
              return false;
            continue;
          }
          const bool forbidden = e.is_link
                                     ? link_forbidden(childPath(judged.real, e.name)) || link_forbidden(path)
                                     : checkEntry(roots, judged, abs, e.name).forbidden;
          if (forbidden || !fileutil::MatchSlashGlob(entry_rel, split.rest)) continue;
          found.push_back(std::move(path));
          if (found.size() == kGlobMaxMatches) {
            truncated = true;
            return false;
          }
        }
        return true;
      };
  if (ctx.Done()) return Fail(fail(ctx.Err()));
  walk(*check, filepath::Clean(split.base), *base_abs, "");
  if (stopped) return Fail(fail(stopped));
  if (found.empty()) return std::string("(no matches)");
  std::sort(found.begin(), found.end());
  for (auto& m : found) m = display(where, m);
  return joinedTruncated(found, truncated);
}

Result<std::vector<std::string>> expandRec(std::string_view pattern,
                                           const std::vector<std::string>& forbid_roots, int depth) {
  if (auto ok = filepath::Match(pattern, ""); !ok) return Fail(ok.error());
  if (!hasMeta(pattern)) {
    struct stat st;
    if (::lstat(std::string(pattern).c_str(), &st) != 0) return std::vector<std::string>{};
    return std::vector<std::string>{std::string(pattern)};
  }
  auto [dir, file] = filepath::Split(pattern);
  if (dir.empty()) {
    dir = ".";
  } else if (dir != "/") {
    dir.pop_back();
  }
  std::vector<std::string> out;
  if (!hasMeta(dir)) {
    if (Error err = globDir(dir, file, forbid_roots, out)) return Fail(err);
    return out;
  }
  if (dir == pattern || depth > 10000) return Fail(filepath::kErrBadPattern);
  for (const auto& d : TRY(expandRec(dir, forbid_roots, depth + 1))) {
    if (Error err = globDir(d, file, forbid_roots, out)) return Fail(err);
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> expandGlob(std::string_view pattern,
                                            const std::vector<std::string>& forbid_roots) {
  return expandRec(pattern, forbid_roots, 0);
}

GlobSplit splitGlobPattern(std::string_view pattern) {
  size_t split = std::string_view::npos;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      ++i;
    } else if (c == '/') {
      split = i;
    } else if (c == '*' || c == '?' || c == '[' || c == '{') {
      break;
    }
  }
  if (split == std::string_view::npos) return {".", std::string(pattern)};
  std::string base;
  for (size_t i = 0; i < split; ++i) {
    if (pattern[i] == '\\' && i + 1 < split) ++i;
    base.push_back(pattern[i]);
  }
  if (base.empty()) base = "/";
  return {base, std::string(pattern.substr(split + 1))};
}

ToolPtr NewGlob(std::string work_dir, std::shared_ptr<const PathResolver> paths,
                std::vector<std::string> forbid_roots) {
  return std::make_shared<GlobTool>(std::move(work_dir), std::move(paths), std::move(forbid_roots));
}

}  // namespace kestrune::tool::builtin
