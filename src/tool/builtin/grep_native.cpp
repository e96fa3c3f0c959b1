#include "tool/builtin/grep_native.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/filepath.h"
#include "base/task_group.h"
#include "tool/builtin/confine.h"
#include "tool/builtin/dir_entries.h"
#include "tool/builtin/grep_lines.h"
#include "tool/builtin/walk_ignore.h"

namespace kestrune::tool::builtin {
namespace {

constexpr unsigned kMaxWorkers = 8;

// A file the walk let through: its path, and the real path its check judged.
struct Target {
  std::string path;
  std::string real;
};

// The files under a directory, listed by the calling thread in walk order while
// workers search them, each taking the next file not yet taken; matches are kept
// per file and joined in walk order. Everything stops once the files finished in
// order from the first hold enough matches.
class TreeSearch {
 public:
  TreeSearch(const Context& ctx, const NativeGrep& grep) : ctx_(ctx), grep_(grep) {}

  GrepHits Run(const std::string& root) {
    const unsigned workers = std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, kMaxWorkers);
    {
      TaskGroup group(ctx_);
      for (unsigned i = 0; i < workers; ++i) group.Go([this](const Context&) { work(); });
      list(root);
      {
        std::lock_guard lock(mu_);
        listed_ = true;
      }
      ready_.notify_all();
      (void)group.Wait();
    }
    return joined();
  }

 private:
  enum State : char { kPending, kWhole, kCut };

  bool stopped() const { return stop_.load(std::memory_order_relaxed) || ctx_.Done(); }

  void add(std::vector<Target>& batch) {
    if (batch.empty()) return;
    {
      std::lock_guard lock(mu_);
      for (auto& t : batch) {
        targets_.push_back(std::move(t));
        found_.emplace_back();
        state_.push_back(kPending);
      }
    }
    batch.clear();
    ready_.notify_all();
  }

  // Every directory is listed through the real path it was judged by, never
  // following a link, so an entry that is not a link is judged from its
  // directory's verdict; a link is resolved in full.
  void list(const std::string& root) {
    const std::vector<std::string> roots = readRoots(grep_.forbid_roots);
    auto top = checkReadIn(roots, root);
    auto top_abs = filepath::Abs(root);
    if (!top || !top_abs) return;
    // Forbidden directories are judged here, from each listing's verdict.
    WalkIgnorer ig(root, {});
    std::vector<Target> batch;
    std::function<bool(const ReadCheck&, const std::string&, const std::string&)> walk =
        [&](const ReadCheck& judged, const std::string& dir, const std::string& abs) {
          auto entries = readCheckedDirSorted(judged.real, dir);
          if (!entries) return true;
          for (const auto& e : *entries) {
            if (stopped()) return false;
            std::string path = childPath(dir, e.name);
            if (ig.Skip(path, e.name, e.is_dir)) continue;
            if (e.is_dir) {
              ReadCheck sub = checkEntry(roots, judged, abs, e.name);
              if (!grep_.forbid_roots.empty() && sub.forbidden) continue;
              add(batch);
              ig.Enter(path);
              if (!walk(sub, path, childPath(abs, e.name))) return false;
            } else if (e.is_link) {
              auto link = checkReadIn(roots, path);
              if (link && !link->forbidden) batch.push_back({std::move(path), std::move(link->real)});
            } else if (ReadCheck file = checkEntry(roots, judged, abs, e.name); !file.forbidden) {
              batch.push_back({std::move(path), std::move(file.real)});
            }
          }
          add(batch);
          return true;
        };
    ig.Skip(root, filepath::Base(root), true);
    walk(*top, filepath::Clean(root), *top_abs);
  }

  void work() {
    GrepMatcher matcher(grep_.pattern);
    for (;;) {
      const Target* t = nullptr;
      size_t i = 0;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return stop_ || listed_ || next_ < targets_.size(); });
        if (stopped() || next_ >= targets_.size()) return;
        i = next_++;
        t = &targets_[i];  // a deque keeps it in place while the list grows
      }
      std::vector<std::string> lines;
      const bool whole = grepLines(
          matcher, t->real, t->path, grep_.where->DisplayFor(t->path), grep_.max_matches,
          [this] { return stopped(); }, lines);
      std::lock_guard lock(mu_);
      found_[i] = std::move(lines);
      state_[i] = whole ? kWhole : kCut;
      while (frontier_ < state_.size() && state_[frontier_] == kWhole) matched_ += found_[frontier_++].size();
      if (matched_ >= grep_.max_matches && !stop_) {
        stop_ = true;
        ready_.notify_all();
      }
    }
  }

  // The matches of the files finished in order, and of the one cut short after
  // them (a search that timed out reports what it had found), up to the limit.
  GrepHits joined() {
    GrepHits hits;
    const size_t last = frontier_ < state_.size() && state_[frontier_] == kCut ? frontier_ + 1 : frontier_;
    for (size_t i = 0; i < last && !hits.truncated; ++i) {
      for (auto& line : found_[i]) {
        hits.lines.push_back(std::move(line));
        if (hits.lines.size() >= grep_.max_matches) {
          hits.truncated = true;
          break;
        }
      }
    }
    return hits;
  }

  const Context& ctx_;
  const NativeGrep& grep_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable ready_;
  bool listed_ = false;
  std::deque<Target> targets_;
  std::deque<std::vector<std::string>> found_;
  std::deque<State> state_;
  size_t next_ = 0;      // the next file to take
  size_t frontier_ = 0;  // files before it are finished whole
  size_t matched_ = 0;   // the matches of those files
};

}  // namespace

GrepHits grepTree(const Context& ctx, const NativeGrep& grep, const std::string& root) {
  return TreeSearch(ctx, grep).Run(root);
}

GrepHits grepFile(const Context& ctx, const NativeGrep& grep, const std::string& path) {
  GrepHits hits;
  auto check = checkRead(grep.forbid_roots, path);
  if (!check || check->forbidden) return hits;
  GrepMatcher matcher(grep.pattern);
  (void)grepLines(
      matcher, check->real, path, grep.where->DisplayFor(path), grep.max_matches, [&] { return ctx.Done(); },
      hits.lines);
  hits.truncated = hits.lines.size() >= grep.max_matches;
  return hits;
}

}  // namespace kestrune::tool::builtin
