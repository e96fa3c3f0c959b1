/*
 * Walks the tree below a root depth first and gathers matches for a query. Names lists one
 * directory in sorted order, Dir counts each entry and passes it to Entry, and Entry sorts it into
 * a list or calls Dir again for a directory. All levels share one Walk, so its counter and done
 * flag bound the whole search, not one directory. Search checks the query, starts the walk, then
 * sorts the three lists and joins them up to limit.
 */
#include "fileref/search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "base/strings.h"

namespace kestrune::fileref {
namespace {

// Compared byte for byte and for files as well as directories, so a plain file called ".git" is
// skipped while "Node_Modules" is not.
constexpr std::array<std::string_view, 7> kSkipAnyName = {".codex",      ".DS_Store",    ".git",     ".npm",
                                                          ".pnpm-store", "node_modules", "Thumbs.db"};
// Skipped at any depth, but only as directories: a file called "build" can still match.
constexpr std::array<std::string_view, 2> kSkipDirName = {"build", "dist"};
// Relative to the searched root. The last one holds the bindings the window shell
// generates for the front end.
constexpr std::array<std::string_view, 6> kSkipDirPath = {"bin",   "npm/.stage", "site/.astro",
                                                          "stage", "tmp",        "desktop/frontend/bindings"};

template <size_t N>
bool In(const std::array<std::string_view, N>& table, std::string_view name) {
  return std::find(table.begin(), table.end(), name) != table.end();
}

struct Walk {
  std::string query;
  bool hidden = false;
  // Counts every entry met, including those skipped afterwards; done then unwinds all levels of
  // the recursion.
  int seen = 0;
  bool done = false;
  std::vector<SearchResult> dirs, names, paths;

  // Names of dir in byte order; an unreadable directory gives none.
  struct Name {
    std::string name;
    unsigned char type;
    bool operator<(const Name& o) const { return name < o.name; }
  };
  static std::vector<Name> Names(int dirfd) {
    std::vector<Name> out;
    // closedir closes the descriptor it was given, and the caller still needs dirfd for the
    // entries, hence the duplicate. Both share one read position, so a second listing of the same
    // dirfd would not start at the beginning.
    int fd = ::dup(dirfd);
    if (fd < 0) return out;
    DIR* d = ::fdopendir(fd);
    // Only a successful fdopendir takes over fd; on failure it has to be closed by hand.
    if (d == nullptr) {
      ::close(fd);
      return out;
    }
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") out.push_back({std::string(n), e->d_type});
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }

  // in_matching_dir: a directory on the way down already holds the query.
  void Dir(int dirfd, const std::string& rel_dir, bool in_matching_dir) {
    for (const Name& n : Names(dirfd)) {
      // Entry 10001 ends the walk; what was found among the first 10000 is still returned.
      if (++seen > kMaxSearchEntries) {
        done = true;
        return;
      }
      std::string rel = rel_dir.empty() ? n.name : rel_dir + "/" + n.name;
      Entry(dirfd, n, rel, in_matching_dir);
      if (done) return;
    }
  }

  // The entry's own type (a link is a link); the directory's listing tells it on most
  // file systems.
  static mode_t TypeOf(int dirfd, const Name& n) {
    switch (n.type) {
      case DT_DIR:
        return S_IFDIR;
      case DT_REG:
        return S_IFREG;
      case DT_UNKNOWN:
        break;
      default:
        return S_IFLNK;  // any other kind is passed over alike
    }
    struct stat st {};
    // A result of 0 stands for an entry that could not be examined, for instance one removed since
    // the listing; Entry passes over it.
    if (::fstatat(dirfd, n.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    return st.st_mode & S_IFMT;
  }

  void Entry(int dirfd, const Name& n, const std::string& rel, bool in_matching_dir) {
    const std::string& name = n.name;
    const mode_t type = TypeOf(dirfd, n);
    if (type == 0) return;
    const bool is_hidden = name.starts_with('.');
    std::string lower = strings::ToLower(name);
    const bool match = lower.find(query) != std::string::npos;
    if (type == S_IFDIR) {
      // Tested before the match, so a skipped directory is neither entered nor offered itself.
      if (In(kSkipAnyName, name) || In(kSkipDirName, name) || In(kSkipDirPath, rel)) return;
      if (is_hidden && !hidden) return;
      if (match) dirs.push_back({rel, true});
      // O_NOFOLLOW makes the open fail if the name has become a link since it was classified. A
      // directory that cannot be opened stays in dirs, having been added above.
      int sub = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return;
      Dir(sub, rel, in_matching_dir || match);
      ::close(sub);
      return;
    }
    if (In(kSkipAnyName, name) || (is_hidden && !hidden) || type != S_IFREG) return;
    // A path match is pathSegmentContains of rel, known from the way down.
    if (match) {
      // A file lands in one list only, and a match in its own name takes precedence over one in a
      // directory.
      names.push_back({rel, false});
    } else if (in_matching_dir) {
      paths.push_back({rel, false});
    }
  }
};

bool ByPath(const SearchResult& a, const SearchResult& b) {
  return a.Path < b.Path;
}

}  // namespace

namespace detail {
// lower_query must already be lower-case, since only the segments are converted.
bool pathSegmentContains(std::string_view rel_path, std::string_view lower_query) {
  for (const std::string& seg : strings::Split(rel_path, "/")) {
    if (strings::ToLower(seg).find(lower_query) != std::string::npos) return true;
  }
  return false;
}
}  // namespace detail

std::vector<SearchResult> Search(std::string_view root, std::string_view query, int limit) {
  Walk walk;
  walk.query = strings::ToLower(strings::TrimSpace(query));
  if (walk.query.size() < 2 || walk.query.find_first_of("/\\") != std::string::npos || limit <= 0) return {};
  walk.hidden = walk.query.starts_with('.');
  int fd = ::open(std::string(root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};
  walk.Dir(fd, "", false);
  ::close(fd);
  // The walk's order is not path order: it meets "a", "a/x", "a.b", while by bytes "a.b" sorts
  // before "a/x", because "." is less than "/".
  std::sort(walk.dirs.begin(), walk.dirs.end(), ByPath);
  std::sort(walk.names.begin(), walk.names.end(), ByPath);
  std::sort(walk.paths.begin(), walk.paths.end(), ByPath);
  std::vector<SearchResult> out;
  const size_t cap = static_cast<size_t>(limit);
  // Directories beyond the fifth are dropped, and the places left under limit go to files.
  for (size_t i = 0; i < walk.dirs.size() && i < static_cast<size_t>(kMaxSearchDirs) && out.size() < cap;
       ++i) {
    out.push_back(std::move(walk.dirs[i]));
  }
  for (auto* group : {&walk.names, &walk.paths}) {
    for (auto& r : *group) {
      if (out.size() >= cap) return out;
      out.push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace kestrune::fileref
