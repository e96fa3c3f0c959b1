// Tells when the files of a workspace change on disk, whoever changed them (an
// editor, a build, a terminal's git), so that the changes and review panel shows
// them without a Refresh. Every folder of a watched root is watched with inotify,
// but hidden folders and node_modules (caches and installed packages, as the
// language servers' look at a workspace skips them) and folders past a bound;
// in the repository's own folder only what a commit, a checkout or a staging moves
// (HEAD, the index, packed refs and the branch refs) counts, never the objects git
// writes while it merely reads. A root's changes are told once it was quiet for a
// moment, or after a longest wait while it keeps changing.
//
//   ReviewWorkspaceWatch watch([](const std::string& root) { ... }, {});
//   Error err = watch.Watch("/home/me/project");  // later changes of it are told
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace kestrune::desktop {

class ReviewWorkspaceWatch {
 public:
  struct Options {
    // Told once the root was quiet this long...
    std::chrono::milliseconds quiet{250};
    // ...or once it has kept changing this long since its first change untold.
    std::chrono::milliseconds longest{2000};
    // The roots watched at once; the one asked for longest ago leaves first.
    size_t max_roots = 8;
    // The folders watched of all roots together, each root's nearest it first: the
    // system's watches are shared by every program of the user (8192 on some), and
    // an editor beside this one needs its own.
    size_t max_folders = 4096;
  };
  using Changed = std::function<void(const std::string& root)>;

  // changed runs on the watch's own thread, never under its lock.
  ReviewWorkspaceWatch(Changed changed, Options options);
  ~ReviewWorkspaceWatch();
  ReviewWorkspaceWatch(const ReviewWorkspaceWatch&) = delete;
  ReviewWorkspaceWatch& operator=(const ReviewWorkspaceWatch&) = delete;

  // Watches root (an absolute folder) unless it is watched already. Returns once its
  // folders are watched, so that every change made after it returns is told.
  Error Watch(const std::string& root);
  // Whether root is watched now.
  bool Watching(const std::string& root);

 private:
  enum class Kind { kTree, kGit, kGitRefs };
  // One watched folder; a folder inside two watched roots (a project inside the
  // global workspace) is one watch of both.
  struct Folder {
    std::string path;
    std::map<std::string, Kind> roots;
  };
  struct Root {
    int64_t asked = 0;
    size_t folders = 0;
    bool pending = false;
    std::chrono::steady_clock::time_point first, last;
  };

  Error StartLocked();
  void AddTreeLocked(const std::string& root, const std::string& folder, Kind kind);
  bool AddFolderLocked(const std::string& root, const std::string& path, Kind kind);
  void DropRootLocked(const std::string& root);
  // The roots events read now made due, taken from the pending ones.
  std::vector<std::string> ReadEventsLocked();
  std::vector<std::string> DueLocked(std::chrono::steady_clock::time_point now);
  int TimeoutLocked(std::chrono::steady_clock::time_point now);
  void Loop(std::stop_token stop);

  Changed changed_;
  Options options_;
  std::mutex mu_;
  int fd_ = -1;
  int wake_ = -1;
  int64_t asks_ = 0;
  std::map<std::string, Root> roots_;
  std::unordered_map<int, Folder> folders_;
  std::jthread thread_;
};

}  // namespace kestrune::desktop
