#include "desktop/sessions/session_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "config/roots.h"
#include "control/session_api.h"
#include "fileutil/os_error.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

namespace {

// The texts of one validation: of a session directory or of its trash. A refusal's
// words are kept in English for the log and the callers that match them, and said in
// the reader's language wherever a person reads them.
struct SessionPathTexts {
  const i18n::Text* outside;
  const i18n::Text* escapes;
};
constexpr SessionPathTexts kSessionDirTexts{&i18n::text::kErrSessionPathOutsideSessionDirFmt,
                                            &i18n::text::kErrSessionPathEscapesSessionDirFmt};
constexpr SessionPathTexts kTrashDirTexts{&i18n::text::kErrSessionPathOutsideTrashDirFmt,
                                          &i18n::text::kErrSessionPathEscapesTrashDirFmt};

Error EmptySessionPath() { return i18n::KeptEnglishError(i18n::text::kErrEmptySessionPath); }
Error NotASessionFile(const std::string& quoted) {
  return i18n::KeptEnglishError(i18n::text::kErrNotASessionFileFmt, quoted);
}

// The relative path from dir to path, or nullopt when path is not strictly inside.
std::optional<std::string> SessionPathRelInside(const std::string& dir, const std::string& path) {
  auto rel = filepath::Rel(dir, path);
  if (!rel || *rel == "." || *rel == ".." || strings::HasPrefix(*rel, "../") || strings::HasPrefix(*rel, "/"))
    return std::nullopt;
  return *rel;
}

// The path with its links followed as far as it exists; a link whose target does not
// exist yet is followed too, since writing through it would create that target.
std::string SessionPathResolved(const std::string& path, int depth = 0) {
  if (auto real = filepath::EvalSymlinks(path)) return *real;
  struct stat st {};
  if (depth < 40 && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char buf[4096];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (n > 0) {
      std::string target(buf, static_cast<size_t>(n));
      if (!filepath::IsAbs(target)) target = filepath::Join(filepath::Dir(path), target);
      return SessionPathResolved(filepath::Clean(target), depth + 1);
    }
  }
  std::string parent = filepath::Dir(path);
  if (parent == path || depth >= 40) return path;
  return filepath::Join(SessionPathResolved(parent, depth + 1), filepath::Base(path));
}

struct SessionPathChecked {
  std::string path;
  std::string rel;
};

// The common steps of both validations against base (the session or trash
// directory); between the lexical and the link checks, extra judges the relative path.
// folder, when given, is set where a folder stands at the path, which then passes
// as a file would; without it a folder is no session file.
template <class Extra>
Result<SessionPathChecked> SessionPathCheck(const std::string& base, std::string_view given,
                                            const SessionPathTexts& texts, Extra extra, bool* folder = nullptr) {
  std::string quoted(given);
  std::string p(strings::TrimSpace(given));
  if (p.empty()) return Fail(EmptySessionPath());
  if (!strings::HasPrefix(p, "/")) p = filepath::Join(base, p);
  p = TRY(filepath::Abs(p));
  if (filepath::Ext(p) != ".jsonl") return Fail(NotASessionFile(quoted));
  auto rel = SessionPathRelInside(base, p);
  if (!rel) return Fail(i18n::KeptEnglishError(*texts.outside, quoted));
  TRY(extra(*rel));
  // The system would look at the name only up to a NUL byte, not at what is used.
  if (p.find('\0') != std::string::npos) return Fail(fileutil::PathError("lstat", p, EINVAL));
  struct stat st {};
  std::string real;
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(fileutil::PathError("lstat", p, errno));
    // Not there yet: what its nearest existing ancestor resolves to decides.
    real = SessionPathResolved(p);
  } else {
    if (S_ISDIR(st.st_mode)) {
      if (folder == nullptr) return Fail(NotASessionFile(quoted));
      *folder = true;
    }
    real = TRY(filepath::EvalSymlinks(p));
  }
  if (!SessionPathRelInside(SessionPathResolved(base), real))
    return Fail(i18n::KeptEnglishError(*texts.escapes, quoted));
  return SessionPathChecked{p, *rel};
}

}  // namespace

std::string DesktopSessionDir(std::string_view root) {
  std::string r(strings::TrimSpace(root));
  if (r.empty()) {
    auto cwd = filepath::Abs(".");
    if (!cwd) return config::SessionDir();
    r = *cwd;
  }
  std::string dir = config::ProjectSessionDir(r);
  return dir.empty() ? config::SessionDir() : dir;
}

std::string ControllerSessionDir(const control::SessionAPI* ctrl) {
  if (ctrl != nullptr && !ctrl->SessionDir().empty()) return ctrl->SessionDir();
  return DesktopSessionDir("");
}

Result<ValidatedSessionPath> ValidateSessionPath(std::string_view dir, std::string_view path) {
  if (strings::TrimSpace(path).empty()) return Fail(EmptySessionPath());
  std::string base = TRY(filepath::Abs(dir));
  SessionPathChecked c =
      TRY(SessionPathCheck(base, path, kSessionDirTexts, [](const std::string&) { return Error(); }));
  return ValidatedSessionPath{c.path, filepath::Base(c.path)};
}

std::optional<std::string> SessionFolderInPlace(std::string_view dir, std::string_view path) {
  if (strings::TrimSpace(path).empty()) return std::nullopt;
  auto base = filepath::Abs(dir);
  if (!base) return std::nullopt;
  bool folder = false;
  auto c = SessionPathCheck(*base, path, kSessionDirTexts, [](const std::string&) { return Error(); }, &folder);
  if (!c || !folder) return std::nullopt;
  return c->path;
}

Result<ValidatedTrashedSessionPath> ValidateTrashedSessionPath(std::string_view dir, std::string_view path) {
  if (strings::TrimSpace(path).empty()) return Fail(EmptySessionPath());
  std::string base = filepath::Join(TRY(filepath::Abs(dir)), std::string(kSessionTrashDirName));
  std::string quoted(path);
  SessionPathChecked c = TRY(SessionPathCheck(base, path, kTrashDirTexts, [&](const std::string& rel) {
    std::vector<std::string> parts = strings::Split(rel, "/");
    if (parts.size() != 2 || parts[0] != parts[1])
      return i18n::KeptEnglishError(i18n::text::kErrInvalidTrashSessionPathFmt, quoted);
    return Error();
  }));
  return ValidatedTrashedSessionPath{c.path, filepath::Base(c.path), filepath::Dir(c.path)};
}

std::string TelemetrySidecarPath(std::string_view session_path) {
  if (session_path.find_first_not_of(" \t\r\n") == std::string_view::npos) return "";
  constexpr std::string_view kSuffix = ".telemetry.json";
  if (session_path.ends_with(kSuffix)) return std::string(session_path);
  return std::string(session_path) + std::string(kSuffix);
}

}  // namespace kestrune::desktop
