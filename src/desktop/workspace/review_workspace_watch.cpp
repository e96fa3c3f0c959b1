// The workspace watch of the changes and review panel (review_watch.h).
#include "desktop/workspace/review_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "fileutil/os_error.h"

namespace kestrune::desktop {
namespace {

// IN_ONLYDIR and IN_DONT_FOLLOW make the kernel refuse a path that has become a file or a link
// since it was listed; IN_EXCL_UNLINK ends events for files already removed but still open
// somewhere.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                IN_EXCL_UNLINK;

// The names in the repository's folder that a commit, checkout, reset, merge or
// staging rewrites; everything else there (objects, logs, locks, hooks) changes no
// file's state or comes with one of these.
const std::set<std::string, std::less<>> kGitStateNames = {"HEAD",       "index",           "packed-refs",
                                                           "ORIG_HEAD",  "MERGE_HEAD",      "CHERRY_PICK_HEAD",
                                                           "REVERT_HEAD"};

// A folder of the work tree that is not followed: hidden ones (the repository's
// own, editors' and tools' state, caches in a home folder) and installed packages.
bool SkippedTreeFolder(std::string_view name) {
  return name.starts_with('.') || name == "node_modules";
}

// lstat does not follow links, so a link to a folder is not a folder here, and a failed call
// counts as none.
bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

ReviewWorkspaceWatch::ReviewWorkspaceWatch(Changed changed, Options options)
    : changed_(std::move(changed)), options_(options) {}

ReviewWorkspaceWatch::~ReviewWorkspaceWatch() {
  if (thread_.joinable()) {
    // Stop is requested before the wake-up is written: in the other order the loop could drain the
    // eventfd, see no request and go back to sleep in poll, and the join would hang.
    thread_.request_stop();
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
  }
  // Closed only after the join, since the loop polls and reads both descriptors until it returns.
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

// The caller holds mu_. Both descriptors stay in locals until both exist, so a failure leaves fd_
// as it was and the next Watch tries again.
Error ReviewWorkspaceWatch::StartLocked() {
  if (fd_ >= 0) return {};
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Errorf("watch workspace files: %w", fileutil::SystemErrnoError(errno));
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    // Kept before close, which may overwrite errno.
    const int e = errno;
    ::close(fd);
    return Errorf("watch workspace files: %w", fileutil::SystemErrnoError(e));
  }
  // Set before the thread starts, because Loop hands both descriptors to poll without holding mu_.
  fd_ = fd;
  wake_ = wake;
  thread_ = std::jthread([this](std::stop_token stop) { Loop(std::move(stop)); });
  return {};
}

Error ReviewWorkspaceWatch::Watch(const std::string& root) {
  std::lock_guard lock(mu_);
  // Asking again only renews the root's place in the order of eviction; its folders are not walked
  // again.
  if (auto it = roots_.find(root); it != roots_.end()) {
    it->second.asked = ++asks_;
    return {};
  }
  if (!root.starts_with('/') || !IsFolder(root)) return Errorf("watch %q: not a folder", root);
  if (Error err = StartLocked()) return err;
  // Makes room for one more root by dropping those asked for longest ago. With room for two,
  // asking for A, B, A and then C drops B. The lower bound of 1 keeps a limit of 0 from taking the
  // minimum of an empty map.
  while (roots_.size() >= std::max<size_t>(options_.max_roots, 1)) {
    auto oldest = std::ranges::min_element(roots_, {}, [](const auto& r) { return r.second.asked; });
    DropRootLocked(oldest->first);
  }
  roots_[root].asked = ++asks_;
  AddTreeLocked(root, root, Kind::kTree);
  // The repository's own folder, when the root is a repository's top (a linked work
  // tree's or a submodule's ".git" file names a folder elsewhere, not followed).
  const std::string git = root + "/.git";
  if (IsFolder(git)) {
    AddFolderLocked(root, git, Kind::kGit);
    // Walked as a tree because a branch name with a slash lives in a subfolder; the repository's
    // folder itself is watched at its top level only.
    if (IsFolder(git + "/refs/heads")) AddTreeLocked(root, git + "/refs/heads", Kind::kGitRefs);
  }
  return {};
}

bool ReviewWorkspaceWatch::Watching(const std::string& root) {
  std::lock_guard lock(mu_);
  return roots_.contains(root);
}

// Returns whether a walk should go on: false once a limit is reached, the option's or the
// system's, and true when just this folder could not be watched. The option's limit counts the
// folders of all roots together.
bool ReviewWorkspaceWatch::AddFolderLocked(const std::string& root, const std::string& path, Kind kind) {
  Root& r = roots_[root];
  if (folders_.size() >= options_.max_folders) return false;
  const int wd = ::inotify_add_watch(fd_, path.c_str(), kWatchMask);
  if (wd < 0) {
    // Past the system's number of watches the rest of the tree goes unwatched; a
    // folder gone or unreadable meanwhile is simply not watched.
    const int e = errno;
    if (e == ENOSPC) log::Warn("desktop: workspace watch limit reached", {{"root", root}, {"folder", path}});
    return e != ENOSPC;
  }
  // inotify gives the same descriptor for a folder it already watches, so nested roots share one
  // entry: with /a and /a/b watched, the entry of /a/b names both. A root already in the entry is
  // not counted twice.
  Folder& f = folders_[wd];
  f.path = path;
  if (f.roots.emplace(root, kind).second) ++r.folders;
  return true;
}

void ReviewWorkspaceWatch::AddTreeLocked(const std::string& root, const std::string& folder, Kind kind) {
  namespace fs = std::filesystem;
  // Nearest the root first, so that a bound leaves out the deepest folders.
  std::deque<std::string> next{folder};
  while (!next.empty()) {
    const std::string path = std::move(next.front());
    next.pop_front();
    if (!AddFolderLocked(root, path, kind)) return;
    std::error_code ec;
    // The error_code overloads end the listing quietly when a folder vanishes during the walk,
    // instead of throwing on the watch's thread.
    for (fs::directory_iterator it(path, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
         it.increment(ec)) {
      std::error_code type_ec;
      // is_directory follows links, hence the second test: a linked folder could lead out of the
      // tree or back into it in a circle.
      if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
      const std::string name = it->path().filename().string();
      // Names are skipped in the work tree only; a branch folder may be called node_modules and is
      // still followed.
      if (kind == Kind::kTree && SkippedTreeFolder(name)) continue;
      next.push_back(it->path().string());
    }
  }
}

void ReviewWorkspaceWatch::DropRootLocked(const std::string& root) {
  for (auto it = folders_.begin(); it != folders_.end();) {
    // The kernel's watch goes only with the last root that uses the folder. The IN_IGNORED event
    // that the removal causes finds no entry later and is passed over.
    if (it->second.roots.erase(root) && it->second.roots.empty()) {
      ::inotify_rm_watch(fd_, it->first);
      it = folders_.erase(it);
    } else {
      ++it;
    }
  }
  roots_.erase(root);
}

// Drains the non-blocking descriptor, marks the roots concerned as pending and returns those
// already due. One time is taken for the whole batch.
std::vector<std::string> ReviewWorkspaceWatch::ReadEventsLocked() {
  const auto now = std::chrono::steady_clock::now();
  auto touch = [&](const std::string& root) {
    auto r = roots_.find(root);
    if (r == roots_.end()) return;
    // The first time is set only when a root becomes pending, the last time by each event;
    // DueLocked measures both waits from them.
    if (!r->second.pending) r->second.first = now;
    r->second.pending = true;
    r->second.last = now;
  };
  alignas(inotify_event) char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) break;
    for (const char* p = buf; p < buf + n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(p);
      // Records vary in length, as ev->len covers the name and its padding. The step comes before
      // the branches so that each continue lands on the next record.
      p += sizeof(inotify_event) + ev->len;
      // Tested before the lookup, since an overflow event belongs to no watch and its descriptor
      // is -1.
      if (ev->mask & IN_Q_OVERFLOW) {
        // Events were lost: every root may have changed.
        for (const auto& [root, r] : roots_) touch(root);
        continue;
      }
      auto f = folders_.find(ev->wd);
      if (f == folders_.end()) continue;
      if (ev->mask & IN_IGNORED) {
        // The folder is gone (its parent's event told the change).
        for (const auto& [root, kind] : f->second.roots)
          if (auto r = roots_.find(root); r != roots_.end() && r->second.folders > 0) --r->second.folders;
        folders_.erase(f);
        continue;
      }
      const std::string name = ev->len > 0 ? std::string(ev->name) : std::string();
      const std::string path = name.empty() ? f->second.path : f->second.path + "/" + name;
      // A folder created or moved in has no watch yet and may already hold subfolders, so it is
      // walked from here.
      const bool new_folder = (ev->mask & IN_ISDIR) && (ev->mask & (IN_CREATE | IN_MOVED_TO));
      // Copied: adding a folder may add to folders_ and move this entry.
      const std::map<std::string, Kind> roots = f->second.roots;
      for (const auto& [root, kind] : roots) {
        bool counts = true;
        // When index.lock is renamed to index, the event for the old name is ignored and the one
        // for the new name counts. An event on the folder itself has an empty name and does not
        // count.
        if (kind == Kind::kGit) counts = kGitStateNames.contains(name);
        if (kind == Kind::kGitRefs) counts = !name.ends_with(".lock");
        if (new_folder && kind != Kind::kGit && !(kind == Kind::kTree && SkippedTreeFolder(name)))
          AddTreeLocked(root, path, kind);
        if (counts) touch(root);
      }
    }
  }
  return DueLocked(now);
}

// A root is due once it has been quiet long enough or has waited the longest time allowed. With,
// say, 300 ms and 2 s, a root changing every 100 ms is still reported about 2 s after its first
// change. Clearing pending lets the next event start a new wait.
std::vector<std::string> ReviewWorkspaceWatch::DueLocked(std::chrono::steady_clock::time_point now) {
  std::vector<std::string> due;
  for (auto& [root, r] : roots_) {
    if (!r.pending) continue;
    if (now - r.last >= options_.quiet || now - r.first >= options_.longest) {
      r.pending = false;
      due.push_back(root);
    }
  }
  return due;
}

int ReviewWorkspaceWatch::TimeoutLocked(std::chrono::steady_clock::time_point now) {
  std::optional<std::chrono::steady_clock::time_point> soonest;
  for (const auto& [root, r] : roots_) {
    if (!r.pending) continue;
    const auto at = std::min(r.last + options_.quiet, r.first + options_.longest);
    if (!soonest || at < *soonest) soonest = at;
  }
  if (!soonest) return -1;
  // Rounded up: 0.4 ms left would otherwise become a timeout of 0, and the loop would spin until
  // the root is due. A wait cut to 60000 ms is worked out afresh on the next pass.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*soonest - now).count();
  return static_cast<int>(std::clamp<int64_t>(wait, 0, 60000));
}

void ReviewWorkspaceWatch::Loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    int timeout = 0;
    {
      std::lock_guard lock(mu_);
      timeout = TimeoutLocked(std::chrono::steady_clock::now());
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
      log::Warn("desktop: workspace watch stopped", {{"err", std::strerror(errno)}});
      return;
    }
    if (fds[1].revents & POLLIN) {
      // Reading resets the eventfd's counter; left unread, it would make each later poll return at
      // once.
      uint64_t count = 0;
      (void)!::read(wake_, &count, sizeof count);
    }
    std::vector<std::string> due;
    {
      std::lock_guard lock(mu_);
      // Without events the wake-up came from the timeout, a signal or the eventfd, and only the
      // clock decides what is due.
      due = (fds[0].revents & POLLIN) ? ReadEventsLocked() : DueLocked(std::chrono::steady_clock::now());
    }
    if (stop.stop_requested()) return;
    // Called with mu_ released, so the callback can call Watch or Watching without a deadlock.
    for (const std::string& root : due) changed_(root);
  }
}

}  // namespace kestrune::desktop
