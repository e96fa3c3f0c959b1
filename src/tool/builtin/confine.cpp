#include "tool/builtin/confine.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/filepath.h"
#include "base/strings.h"
#include "fileutil/os_error.h"
#include "fileutil/root.h"
#include "sandbox/link_walk.h"
#include "sandbox/secrets.h"
#include "sandbox/write_roots.h"
#include "tool/builtin/dir_entries.h"

namespace kestrune::tool::builtin {

Result<std::string> realPath(std::string_view path) {
  return sandbox::ResolveLinks(path, nullptr);
}

std::vector<std::string> realRoots(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    if (auto real = realPath(p)) out.push_back(*std::move(real));
  }
  return out;
}

bool within(std::string_view root, std::string_view path) {
  return sandbox::Within(root, path);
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

std::vector<std::string> readRoots(const std::vector<std::string>& given_roots) {
  // The application's own secrets are forbidden whatever the configuration says.
  std::vector<std::string> roots;
  for (const auto& root : given_roots) roots.push_back(filepath::Clean(root));
  for (auto& secret : realRoots(sandbox::AppSecretPaths())) roots.push_back(std::move(secret));
  return roots;
}

namespace {

// within for a clean absolute path and clean roots, compared as they stand.
bool underAnyClean(const std::vector<std::string>& roots, std::string_view path) {
  return std::any_of(roots.begin(), roots.end(), [&](std::string_view root) {
    if (!path.starts_with(root)) return false;
    return path.size() == root.size() || root == "/" || path[root.size()] == '/';
  });
}

}  // namespace

Result<ReadCheck> checkRead(const std::vector<std::string>& given_roots, std::string_view path) {
  return checkReadIn(readRoots(given_roots), path);
}

ReadCheck checkEntry(const std::vector<std::string>& roots, const ReadCheck& dir, std::string_view dir_abs,
                     std::string_view name) {
  ReadCheck entry{childPath(dir.real, name), dir.forbidden};
  // The three tests of checkReadIn: the real path, the path as written (both one
  // name below the directory's) and the links on the way (the directory's own).
  entry.forbidden =
      entry.forbidden || underAnyClean(roots, entry.real) || underAnyClean(roots, childPath(dir_abs, name));
  return entry;
}

Result<ReadCheck> checkReadIn(const std::vector<std::string>& roots, std::string_view path) {
  std::vector<std::string> links;
  ReadCheck check{TRY(sandbox::ResolveLinks(path, &links)), false};
  auto abs = filepath::Abs(path);
  check.forbidden =
      withinAny(roots, check.real) || (abs && withinAny(roots, *abs)) ||
      std::any_of(links.begin(), links.end(), [&](const std::string& at) { return withinAny(roots, at); });
  return check;
}

bool confineRead(const std::vector<std::string>& roots, std::string_view path) {
  auto check = checkRead(roots, path);
  // A path that cannot be resolved because of a NUL byte is kept from the reader.
  if (!check) return path.find('\0') != std::string_view::npos;
  return check->forbidden;
}

namespace {

Error openError(std::string_view shown_as, const Error& err) {
  int errno_value = fileutil::ErrnoOf(err);
  // The kernel reports a link to an absolute target as an escape from the root;
  // for the caller both are the same: a link where none may be.
  if (errno_value == EXDEV) errno_value = ELOOP;
  return errno_value != 0 ? fileutil::PathError("open", shown_as, errno_value)
                          : Errorf("open %s: %w", shown_as, err);
}

}  // namespace

Result<fileutil::Root> OpenTopNoFollow() {
  auto top = fileutil::Root::Open("/", fileutil::RootLinks::kRefuse);
  if (!top) return Fail(openError("/", top.error()));
  return top;
}

Result<fileutil::File> OpenNoFollowFrom(const fileutil::Root& top, const std::string& real,
                                        std::string_view shown_as, int flags, mode_t perm) {
  if (!filepath::IsAbs(real)) return Fail(fileutil::PathError("open", shown_as, EINVAL));
  size_t start = real.find_first_not_of('/');
  auto file =
      top.OpenFile(start == std::string::npos ? "." : std::string_view(real).substr(start), flags, perm);
  if (!file) return Fail(openError(shown_as, file.error()));
  // Later read and write errors name the path as shown, too.
  return fileutil::File(file->Release(), std::string(shown_as));
}

Result<fileutil::File> OpenNoFollow(const std::string& real, std::string_view shown_as, int flags,
                                    mode_t perm) {
  if (!filepath::IsAbs(real)) return Fail(fileutil::PathError("open", shown_as, EINVAL));
  auto top = fileutil::Root::Open("/", fileutil::RootLinks::kRefuse);
  if (!top) return Fail(openError(shown_as, top.error()));
  return OpenNoFollowFrom(*top, real, shown_as, flags, perm);
}

}  // namespace kestrune::tool::builtin
