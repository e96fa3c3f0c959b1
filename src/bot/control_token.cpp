// Where the control token lives when the configuration gives none: a file in the
// state home that only the owner can read, made once with a fresh random token.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/format.h"
#include "base/hash.h"
#include "base/random.h"
#include "base/strings.h"
#include "bot/control_server.h"
#include "config/roots.h"
#include "config/secret_paths.h"
#include "fileutil/mkdir.h"
#include "fileutil/os_error.h"

namespace kestrune::bot {
namespace {

// Whoever reads the token can drive every chat the gateway serves.
const config::SecretPathRegistration kControlTokenSecret(config::SecretRoot::kStateHome,
                                                         "bot/" + std::string(kControlTokenFile));

constexpr size_t kMaxTokenFile = 4096;

Error tokenFileNotPrivate(const std::string& path) {
  return Errorf("bot control token file %s must be private to its owner", path);
}

Result<std::string> readTokenFile(const std::string& path, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(fileutil::PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return Fail(tokenFileNotPrivate(path));
  }
  std::string out(kMaxTokenFile, '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(fileutil::PathError("read", path, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

// Writes a fresh token beside path and links it into place, so the file appears
// whole or not at all, and a file another starter made meanwhile wins.
Result<bool> createTokenFile(const std::string& path) {
  const std::string dir = path.substr(0, path.find_last_of('/'));
  TRY(fileutil::MkdirAllPath(dir, 0700));
  std::string tmp = dir + "/.control-token-XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // 0600
  if (fd < 0) return Fail(fileutil::PathError("create", tmp, errno));
  std::string raw = RandomBytes(32);
  const std::string text = Base64RawURLEncode(raw) + "\n";
  std::fill(raw.begin(), raw.end(), '\0');
  Error err;
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd) != 0) {
    err = fileutil::PathError("write", tmp, errno);
  }
  ::close(fd);
  if (!err && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) err = fileutil::PathError("link", path, errno);
  ::unlink(tmp.c_str());
  if (err) return Fail(err);
  return true;
}

}  // namespace

namespace detail {

Result<std::string> resolveControlToken(std::string_view configured) {
  if (!strings::IsBlank(configured)) return strings::Trimmed(configured);
  auto roots = config::ResolveUserRoots();
  if (!roots || roots->state_home.empty()) return Fail(Error::New("kestrune user state directory is unavailable"));
  return loadOrCreateControlTokenFile(roots->state_home + "/bot/" + std::string(kControlTokenFile));
}

Result<std::string> loadOrCreateControlTokenFile(const std::string& path) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      auto text = readTokenFile(path, fd);
      ::close(fd);
      return text;
    }
    if (errno == ELOOP) return Fail(tokenFileNotPrivate(path));
    if (errno != ENOENT) return Fail(fileutil::PathError("open", path, errno));
    TRY(createTokenFile(path));
  }
  return Fail(fileutil::PathError("open", path, ENOENT));
}

}  // namespace detail
}  // namespace kestrune::bot
