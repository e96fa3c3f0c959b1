#include "sessiontool/session_path.h"

#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"

namespace kestrune::sessiontool {
namespace {

bool within(std::string_view path, std::string_view dir) {
  if (path == dir) return true;
  std::string prefix(dir);
  if (!strings::HasSuffix(prefix, "/")) prefix += "/";
  return strings::HasPrefix(path, prefix);
}

Error outside(std::string_view arg) {
  return Errorf("path %q is outside the session directory", arg);
}

}  // namespace

Result<SessionPath> resolveSessionPath(std::string_view session_dir, std::string_view arg) {
  if (arg.find('\0') != std::string_view::npos) return Fail(Errorf("path %q contains a NUL byte", arg));
  const std::string dir = filepath::Clean(session_dir);
  SessionPath out;
  out.path = arg.find('/') == std::string_view::npos ? filepath::Join(dir, arg) : filepath::Clean(arg);
  if (!within(out.path, dir)) return Fail(outside(arg));

  // A link in the directory must not lead the read out of it.
  auto real = filepath::EvalSymlinks(out.path);
  if (!real) {
    out.real = out.path;  // nothing there to follow; the load reports what is missing
    return out;
  }
  auto real_dir = filepath::EvalSymlinks(dir);
  if (!real_dir || !within(*real, *real_dir)) return Fail(outside(arg));
  out.real = *std::move(real);
  return out;
}

}  // namespace kestrune::sessiontool
