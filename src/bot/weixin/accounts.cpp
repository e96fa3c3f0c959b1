// The saved accounts: one private file per bot account under the state root, and the
// account "default" that the latest login also writes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "bot/weixin/weixin.h"
#include "config/paths.h"
#include "config/secret_paths.h"
#include "fileutil/atomic_write.h"
#include "fileutil/mkdir.h"
#include "fileutil/os_error.h"
#include "i18n/shown.h"

namespace kestrune::bot::weixin {
namespace {

// Made at each use: a person reads it in the interface's language of then.
Error errNoStateRoot() { return i18n::SayError(i18n::text::kBotWeixinNoStateRoot); }

// The accounts' folder below the state home. Its files hold the bots' tokens and the
// chats' context tokens, so the whole folder is a secret of the application.
constexpr std::string_view kAccountDir = "weixin/accounts";
const config::SecretPathRegistration kAccountDirSecret(config::SecretRoot::kStateHome, kAccountDir);

// Account files are small; anything larger is not one.
constexpr size_t kMaxAccountFile = 1 << 20;

Error unsafeFile(const std::string& path) {
  return i18n::SayError(i18n::text::kBotWeixinAccountUnsafeFmt, path);
}

}  // namespace

std::string weixinAccountDir() {
  const std::string root = config::MemoryUserDir();
  if (root.empty()) return {};
  return filepath::Join(root, kAccountDir);
}

bool plainFileName(const std::string& id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
         id.find('\0') == std::string::npos;
}

std::string savedAccountPath(const std::string& account_id) {
  const std::string dir = weixinAccountDir();
  if (dir.empty() || !plainFileName(account_id)) return {};
  return filepath::Join(dir, account_id + ".json");
}

Result<std::string> readPrivateFile(const std::string& path) {
  // O_NONBLOCK keeps a fifo planted under the name from holding the reader.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) return Fail(unsafeFile(path));
    return Fail(i18n::SayError(i18n::text::kBotWeixinAccountOpenFmt, path, fileutil::SystemErrnoError(errno)));
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    return Fail(unsafeFile(path));
  }
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return Fail(i18n::SayError(i18n::text::kBotWeixinAccountReadFmt, path, fileutil::SystemErrnoError(e)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxAccountFile) {
      ::close(fd);
      return Fail(i18n::SayError(i18n::text::kBotWeixinAccountTooLargeFmt, path));
    }
  }
  ::close(fd);
  return data;
}

Result<savedAccount> loadSavedAccount(const std::string& account_id) {
  const std::string path = savedAccountPath(account_id);
  if (path.empty()) return Fail(errNoStateRoot());
  std::string data = TRY(readPrivateFile(path));
  Json j = TRY(ParseJson(data));
  if (!j.is_object() && !j.is_null())
    return Fail(i18n::SayError(i18n::text::kBotWeixinAccountNotObjectFmt, std::string(JsonTypeName(j))));
  savedAccount a;
  if (Error err = GetString(j, "token", &a.token)) return Fail(err);
  if (Error err = GetString(j, "base_url", &a.base_url)) return Fail(err);
  if (Error err = GetString(j, "user_id", &a.user_id)) return Fail(err);
  if (Error err = GetString(j, "saved_at", &a.saved_at)) return Fail(err);
  return a;
}

Result<savedAccount> loadAnySavedAccount(std::string* account_id) {
  const std::string dir = weixinAccountDir();
  if (dir.empty()) return Fail(errNoStateRoot());
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr)
    return Fail(i18n::SayError(i18n::text::kBotWeixinAccountDirOpenFmt, dir, fileutil::SystemErrnoError(errno)));
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (!strings::HasSuffix(name, ".json") || name.find("context-tokens") != std::string::npos) continue;
    struct stat st{};
    // Not followed: a link is refused by the reader anyway, a directory is skipped.
    if (::lstat(filepath::Join(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    const std::string id = name.substr(0, name.size() - 5);
    auto a = loadSavedAccount(id);
    if (a && !a->token.empty()) {
      if (account_id) *account_id = id;
      return a;
    }
  }
  return Fail(i18n::SayError(i18n::text::kBotWeixinNoSavedAccount));
}

bool HasSavedAccount(const std::string& account_id) {
  if (!account_id.empty()) {
    auto a = loadSavedAccount(account_id);
    return a && !a->token.empty();
  }
  if (auto a = loadSavedAccount("default"); a && !a->token.empty()) return true;
  return loadAnySavedAccount().has_value();
}

Error saveAccount(const std::string& account_id, const savedAccount& account) {
  const std::string path = savedAccountPath(account_id);
  if (path.empty()) return errNoStateRoot();
  const std::string dir = weixinAccountDir();
  if (Error err = fileutil::MkdirAllPath(dir, 0700)) return err;
  Json j = Json::object();
  j["token"] = account.token;
  j["base_url"] = account.base_url;
  j["user_id"] = account.user_id;
  j["saved_at"] = account.saved_at;
  std::string data = TRY(MarshalIndent(j, "", "  "));
  return fileutil::AtomicWriteFile(path, data, 0600);
}

}  // namespace kestrune::bot::weixin
