#include "permission/kernel_path.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "base/filepath.h"
#include "base/strings.h"

namespace kestrune::permission::detail {
namespace {

// The kernel's own bound on the links one walk follows.
constexpr int kMaxLinks = 40;

void PushComponents(std::deque<std::string>& pending, std::string_view path) {
  std::vector<std::string> parts;
  for (auto& part : strings::Split(path, "/")) {
    if (!part.empty()) parts.push_back(std::move(part));
  }
  pending.insert(pending.begin(), parts.begin(), parts.end());
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

std::optional<std::string> ReadLink(const std::string& path) {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

class Walk {
 public:
  Walk(std::string_view dir, ProcView view) : dir_(dir), view_(view) {}

  std::optional<std::string> Run(std::string_view path) {
    // Each push goes in front of what is pending: the path, then the folder before it.
    PushComponents(pending_, path);
    if (!filepath::IsAbs(path)) {
      if (dir_.empty() || !filepath::IsAbs(dir_)) return std::nullopt;
      auto start = KernelPath(dir_, "", ProcView::kThisProcess);
      if (!start) return std::nullopt;
      PushComponents(pending_, *start);
    }
    while (!pending_.empty()) {
      std::string c = std::move(pending_.front());
      pending_.pop_front();
      if (!Step(c)) return std::nullopt;
    }
    std::vector<std::string> all = cur_;
    all.insert(all.end(), self_.begin(), self_.end());
    return Joined(all);
  }

 private:
  // One component; false when what the path names cannot be told.
  bool Step(const std::string& c) {
    if (in_self_) return ChildSelf(c);
    if (c == ".") return true;
    if (c == "..") {
      if (!cur_.empty()) cur_.pop_back();
      return true;
    }
    if (missing_) {
      cur_.push_back(c);
      return true;
    }
    if (view_ == ProcView::kChild && cur_.size() == 1 && cur_[0] == "proc" && (c == "self" || c == "thread-self")) {
      in_self_ = true;
      cur_.push_back("self");
      if (c == "thread-self") self_ = {"task", "?"};
      return true;
    }
    std::string at = Joined(cur_) == "/" ? "/" + c : Joined(cur_) + "/" + c;
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0) {
      // A process that is not there now may be the one that runs the command.
      if (!cur_.empty() && cur_[0] == "proc") return false;
      missing_ = true;
      cur_.push_back(c);
      return true;
    }
    if (!S_ISLNK(st.st_mode)) {
      cur_.push_back(c);
      return true;
    }
    if (++links_ > kMaxLinks) return false;
    auto target = ReadLink(at);
    if (!target) return false;
    // A /proc link to what has no path (a pipe, a socket) names nothing to match.
    if (!cur_.empty() && cur_[0] == "proc" && !filepath::IsAbs(*target) &&
        target->find(':') != std::string::npos) {
      missing_ = true;
      cur_.push_back(c);
      return true;
    }
    if (filepath::IsAbs(*target)) cur_.clear();
    PushComponents(pending_, *target);
    return true;
  }

  // Inside the command's own /proc/self, which cannot be read from here: its root
  // is "/" and its cwd the directory it starts in, also through task/<tid>/ (what
  // /proc/thread-self is); ".." climbs back out; anything else there is its own and
  // is kept as written.
  bool ChildSelf(const std::string& c) {
    if (c == ".") return true;
    if (c == "..") {
      if (self_.empty()) {
        in_self_ = false;
        cur_.pop_back();
      } else {
        self_.pop_back();
      }
      return true;
    }
    bool process_level = self_.empty() || (self_.size() == 2 && self_[0] == "task");
    if (process_level && (c == "root" || c == "cwd")) {
      in_self_ = false;
      self_.clear();
      cur_.clear();
      if (c == "root") return true;
      if (dir_.empty()) return false;
      auto start = KernelPath(dir_, "", ProcView::kThisProcess);
      if (!start) return false;
      PushComponents(pending_, *start);
      return true;
    }
    self_.push_back(c);
    return true;
  }

  std::string dir_;
  ProcView view_;
  std::vector<std::string> cur_;
  std::deque<std::string> pending_;
  bool missing_ = false;
  int links_ = 0;
  // Inside the command's own /proc/self (cur_ ends in "proc", "self"), at self_.
  bool in_self_ = false;
  std::vector<std::string> self_;
};

}  // namespace

std::optional<std::string> KernelPath(std::string_view path, std::string_view dir, ProcView view) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  return Walk(dir, view).Run(path);
}

std::string KernelRuleSubject(std::string_view subject, bool literal) {
  if (!filepath::IsAbs(subject)) return std::string(subject);
  size_t wild = literal ? std::string_view::npos : subject.find_first_of("*?");
  if (wild == std::string_view::npos) {
    auto whole = KernelPath(subject, "", ProcView::kThisProcess);
    return whole ? *whole : std::string(subject);
  }
  size_t slash = subject.rfind('/', wild);
  auto dir = KernelPath(subject.substr(0, slash + 1), "", ProcView::kThisProcess);
  if (!dir) return std::string(subject);
  std::string rest(subject.substr(slash + 1));
  return *dir == "/" ? "/" + rest : *dir + "/" + rest;
}

}  // namespace kestrune::permission::detail
