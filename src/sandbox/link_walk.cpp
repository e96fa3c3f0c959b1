#include "sandbox/link_walk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/filepath.h"
#include "base/strings.h"
#include "fileutil/os_error.h"

namespace kestrune::sandbox {
namespace {

// As many link expansions as Go's resolver allows before it calls it a loop.
constexpr int kMaxLinks = 255;

// Pushes the elements of p so that the first is popped first.
void pushElements(std::vector<std::string>& pending, std::string_view p) {
  auto elems = strings::Split(p, "/");
  for (auto it = elems.rbegin(); it != elems.rend(); ++it) {
    if (!it->empty() && *it != ".") pending.push_back(std::move(*it));
  }
}

Result<std::string> readLink(const std::string& p) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
    if (n < 0) return Fail(fileutil::PathError("readlink", p, errno));
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

}  // namespace

Result<std::string> ResolveLinks(std::string_view path, std::vector<std::string>* links) {
  // Judged as a whole but opened only up to the NUL: no answer would be sound.
  if (path.find('\0') != std::string_view::npos) return Fail(fileutil::PathError("lstat", "", EINVAL));
  std::string abs = TRY(filepath::Abs(path));
  std::vector<std::string> pending;
  pushElements(pending, abs);
  std::string resolved = "/";
  int followed = 0;
  while (!pending.empty()) {
    std::string elem = std::move(pending.back());
    pending.pop_back();
    if (elem == "..") {
      resolved = filepath::Dir(resolved);
      continue;
    }
    std::string next = filepath::Join(resolved, elem);
    struct stat st {};
    // What cannot be examined (missing, not a directory, not searchable) is taken as
    // written; opening the result without following links settles the rest.
    if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      resolved = std::move(next);
      continue;
    }
    if (++followed > kMaxLinks) return Fail(fileutil::PathError("lstat", abs, ELOOP));
    if (links != nullptr) links->push_back(next);
    std::string target = TRY(readLink(next));
    if (filepath::IsAbs(target)) resolved = "/";
    pushElements(pending, target);
  }
  return resolved;
}

}  // namespace kestrune::sandbox
