#include "tool/builtin/confine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/filepath.h"
#include "base/strings.h"
#include "fileutil/os_error.h"
#include "fileutil/root.h"

namespace kestrune::tool::builtin {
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

// realPath, also noting in links (when given) where each link met on the way lies.
Result<std::string> resolve(std::string_view path, std::vector<std::string>* links) {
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

}  // namespace

Result<std::string> realPath(std::string_view path) {
  return resolve(path, nullptr);
}

std::vector<std::string> realRoots(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    if (auto real = realPath(p)) out.push_back(*std::move(real));
  }
  return out;
}

bool within(std::string_view root, std::string_view path) {
  auto rel = filepath::Rel(root, path);
  if (!rel) return false;
  return !(*rel == ".." || rel->starts_with("../"));
}

bool withinAny(const std::vector<std::string>& roots, std::string_view real) {
  for (const auto& root : roots) {
    if (within(root, real)) return true;
  }
  return false;
}

Result<std::string> confinedRealPath(const std::vector<std::string>& roots, std::string_view path) {
  auto real = realPath(path);
  if (!real) return Fail(Errorf("resolve %s: %w", path, real.error()));
  if (roots.empty() || withinAny(roots, *real)) return real;
  return Fail(Errorf(
      "path %q is outside the writable roots (writes are confined to %s); write inside the workspace or a "
      "configured allow_write root, or widen [sandbox] workspace_root / allow_write in the Kestrune "
      "project/user "
      "config",
      path, strings::Join(roots, ", ")));
}

Error confine(const std::vector<std::string>& roots, std::string_view path) {
  if (roots.empty()) return {};
  auto real = confinedRealPath(roots, path);
  return ErrorOf(real);
}

Result<ReadCheck> checkRead(const std::vector<std::string>& roots, std::string_view path) {
  std::vector<std::string> links;
  ReadCheck check{TRY(resolve(path, &links)), false};
  auto abs = filepath::Abs(path);
  check.forbidden =
      withinAny(roots, check.real) || (abs && withinAny(roots, *abs)) ||
      std::any_of(links.begin(), links.end(), [&](const std::string& at) { return withinAny(roots, at); });
  return check;
}

bool confineRead(const std::vector<std::string>& roots, std::string_view path) {
  if (roots.empty()) return false;
  auto check = checkRead(roots, path);
  // A path that cannot be resolved because of a NUL byte is kept from the reader.
  if (!check) return path.find('\0') != std::string_view::npos;
  return check->forbidden;
}

Result<fileutil::File> OpenNoFollow(const std::string& real, std::string_view shown_as, int flags,
                                    mode_t perm) {
  auto open_error = [&](const Error& err) {
    int errno_value = fileutil::ErrnoOf(err);
    // The kernel reports a link to an absolute target as an escape from the root;
    // for the caller both are the same: a link where none may be.
    if (errno_value == EXDEV) errno_value = ELOOP;
    return errno_value != 0 ? fileutil::PathError("open", shown_as, errno_value)
                            : Errorf("open %s: %w", shown_as, err);
  };
  if (!filepath::IsAbs(real)) return Fail(fileutil::PathError("open", shown_as, EINVAL));
  auto top = fileutil::Root::Open("/", fileutil::RootLinks::kRefuse);
  if (!top) return Fail(open_error(top.error()));
  size_t start = real.find_first_not_of('/');
  auto file =
      top->OpenFile(start == std::string::npos ? "." : std::string_view(real).substr(start), flags, perm);
  if (!file) return Fail(open_error(file.error()));
  // Later read and write errors name the path as shown, too.
  return fileutil::File(file->Release(), std::string(shown_as));
}

}  // namespace kestrune::tool::builtin
