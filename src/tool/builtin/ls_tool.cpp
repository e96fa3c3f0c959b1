/*
 * Answers a listing call in two stages: run decodes the arguments, resolves the path and has its
 * real location judged against the forbidden roots, then either prints that one directory or hands
 * the judged path to recursive. Both ways read directories through readCheckedDirSorted using the
 * real path, while error messages carry the path as the caller knows it. The object's fields are
 * set at construction and only read afterwards.
 */
#include "tool/builtin/ls_tool.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>

#include "base/filepath.h"
#include "base/json.h"
#include "fileutil/os_error.h"
#include "tool/builtin/confine.h"
#include "tool/builtin/dir_entries.h"
#include "tool/builtin/display_error.h"
#include "tool/tool_args.h"

namespace kestrune::tool::builtin {
namespace {

// Compared with the number of slashes in an entry's relative path: an entry with 50 is still
// shown, one with 51 is not.
constexpr size_t kLsMaxDepth = 50;
// Applied to directories in the recursive walk only; a plain file with one of these names is
// listed, and so is such a directory in a flat listing.
constexpr std::array<std::string_view, 6> kSkipped = {".git",     ".idea",       ".vscode",
                                                      ".DS_Store", "__pycache__", "node_modules"};

constexpr std::string_view kLsDescription =
    "List the entries of a directory. Directories are shown with a trailing slash; files show their byte size. "
    "Set recursive=true to list all nested files depth-first (skips .git/node_modules).";

std::string lsSchema() {
  Json properties = Json::object();
  properties["path"] = {{"type", "string"}, {"description", "Directory path (default \".\")"}};
  properties["recursive"] = {{"type", "boolean"},
                             {"description", "When true, recursively list all nested files (default false)"}};
  return MustMarshal(Json{{"type", "object"}, {"properties", properties}});
}

class ListDir final : public Tool, public SnipHinter {
 public:
  ListDir(std::string work_dir, std::shared_ptr<const PathResolver> paths, std::vector<std::string> forbid_roots)
      : work_dir_(std::move(work_dir)), paths_(std::move(paths)), forbid_roots_(std::move(forbid_roots)) {}

  std::string Description() const override { return std::string(kLsDescription); }
  std::string Name() const override { return std::string(kLsName); }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override {
    // Built on the first call and reused; C++ makes the initialization of a local static
    // thread-safe.
    static const std::string schema = lsSchema();
    return schema;
  }
  tool::SnipHint SnipHint() const override { return kListingSnipHint; }

  ExecuteResult Execute(const Context& ctx, std::string_view args) const override {
    return executeResult(run(ctx, args));
  }

 private:
  Result<std::string> run(const Context& ctx, std::string_view raw) const;
  Result<std::string> recursive(const Context& ctx, const ResolvedPath& where, const std::string& real) const;

  std::string work_dir_;
  std::shared_ptr<const PathResolver> paths_;
  std::vector<std::string> forbid_roots_;
};

Result<std::string> ListDir::run(const Context& ctx, std::string_view raw) const {
  std::string path = ".";
  bool recursive_flag = false;
  if (!raw.empty()) {
    Json args = TRY(parseToolArgs(raw));
    TRY(argsError(GetString(args, "path", &path)));
    TRY(argsError(GetBool(args, "recursive", &recursive_flag)));
  }
  // An explicitly empty path means the current directory too, like an absent one.
  if (path.empty()) path = ".";
  // Must come before the path reaches the system calls, which would take a NUL as its end and act
  // on a shorter path.
  TRY(refuseNulPath(path));
  ResolvedPath where = resolveReadablePath(work_dir_, path, paths_.get());
  // The real path judged here is the one listed, with no link followed on the way.
  auto check = checkRead(forbid_roots_, where.path);
  if (!check) return Fail(displayError(where, Sprintf("ls %s", where.display_path), check.error()));
  // A forbidden directory gets the same words as one that is really empty, so the answer does not
  // tell them apart.
  if (!forbid_roots_.empty() && check->forbidden) return std::string("(empty directory)");
  if (recursive_flag) return recursive(ctx, where, check->real);

  auto entries = readCheckedDirSorted(check->real, where.path, true);
  if (!entries) return Fail(displayError(where, Sprintf("ls %s", where.display_path), entries.error()));
  if (entries->empty()) return std::string("(empty directory)");
  std::string out;
  for (const auto& e : *entries) {
    if (e.is_dir) {
      out += e.name + "/\n";
    } else {
      out += Sprintf("%s\t%d\n", e.name, e.size);
    }
  }
  return out;
}

// Walks the real path, so every directory below is reached without a link and
// judged by the path it is listed under.
Result<std::string> ListDir::recursive(const Context& ctx, const ResolvedPath& where,
                                       const std::string& real) const {
  const std::string& root = real;
  auto fail = [&](const Error& err) { return displayError(where, Sprintf("ls -R %s", where.display_path), err); };
  // lstat does not follow a last link, so if the judged directory has since become a link, it is
  // not seen as a directory and the walk below does not start.
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) return Fail(fail(fileutil::PathError("lstat", where.path, errno)));

  std::string out;
  size_t listed = 0;
  bool truncated = false;
  Error stopped;
  // Lists each directory before its contents. A false return ends the walk at every level, and
  // either stopped or truncated tells why; it is a std::function so that it can call itself.
  std::function<bool(const std::string&)> walk = [&](const std::string& dir) {
    // Errors name the directory as given, not its real location.
    auto below = filepath::Rel(root, dir);
    auto entries = readCheckedDirSorted(dir, below ? filepath::Join(where.path, *below) : dir, true);
    if (!entries) {
      // One unreadable directory fails the whole listing: stopped is tested before out is used, so
      // lines gathered so far are dropped.
      stopped = entries.error();
      return false;
    }
    for (const auto& e : *entries) {
      if (ctx.Done()) {
        stopped = ctx.Err();
        return false;
      }
      std::string path = filepath::Join(dir, e.name);
      // These directories vanish without a line of their own, and since they are not entered,
      // nothing below them appears.
      if (e.is_dir && (std::find(kSkipped.begin(), kSkipped.end(), e.name) != kSkipped.end() ||
                       confineRead(forbid_roots_, path))) {
        continue;
      }
      auto rel_or = filepath::Rel(root, path);
      std::string rel = rel_or ? *rel_or : path;
      // A directory at the limit is printed and read, but its children have one slash more and are
      // dropped here, which ends the descent.
      if (static_cast<size_t>(std::count(rel.begin(), rel.end(), '/')) > kLsMaxDepth) continue;
      // Tested before counting, so exactly 5000 entries give no note; only a 5001st sets
      // truncated.
      if (listed == kMaxListEntries) {
        truncated = true;
        return false;
      }
      ++listed;
      if (e.is_dir) {
        out += rel + "/\n";
        if (!walk(path)) return false;
      } else if (e.size >= 0) {
        // A negative size is not printed; such an entry shows its name alone.
        out += Sprintf("%s\t%d\n", rel, e.size);
      } else {
        out += rel + "\n";
      }
    }
    return true;
  };
  // Anything but a directory, and a forbidden root, is left unwalked and ends in the empty tree
  // text.
  if (S_ISDIR(st.st_mode) && !confineRead(forbid_roots_, root)) walk(root);
  if (stopped) return Fail(fail(stopped));
  if (listed == 0) return std::string("(empty directory tree)");
  if (truncated) out += Sprintf("... (truncated at %d entries)\n", kMaxListEntries);
  return out;
}

}  // namespace

ToolPtr NewListDir(std::string work_dir, std::shared_ptr<const PathResolver> paths,
                   std::vector<std::string> forbid_roots) {
  return std::make_shared<ListDir>(std::move(work_dir), std::move(paths), std::move(forbid_roots));
}

}  // namespace kestrune::tool::builtin
