/*
 * Builds the ignore text for the program's folder, recognises the paths it covers, and installs it
 * where it is absent or outdated. The text and the path check draw on the same constants, so a new
 * state file or folder added to the arrays reaches both. Installing reads the present file first
 * and writes only over nothing or over a text that starts with the program's marker.
 */
#include "fileutil/program_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "base/filepath.h"
#include "base/strings.h"
#include "fileutil/atomic_write_at.h"
#include "fileutil/root.h"

namespace kestrune::fileutil {
namespace {

// This line is also how an existing file is recognised as the program's. If it changes, files
// written with the old wording are taken for the user's and no longer updated.
constexpr std::string_view kIgnoreMarker =
    "# Kestrune's own lock and state files, kept out of commits; Kestrune rewrites this file.";
constexpr std::string_view kLockSuffix = ".kestrune.lock";
// The topics' side files the desktop keeps for each project.
constexpr std::array<std::string_view, 4> kStateFiles = {
    "desktop-topic-titles.json", "desktop-topic-title-sources.json", "desktop-topic-created-at.json",
    "desktop-topic-auto-title-meta.json"};
// Folders whose whole content is the program's: what conversations were handed and
// the research runs' own state.
constexpr std::array<std::string_view, 2> kStateFolders = {"attachments", "autoresearch"};

// A leading "/" ties a pattern to the folder itself, a trailing "/" limits it to directories, and
// the lock pattern has neither, so it matches at any depth.
std::string ignoreText() {
  std::string out(kIgnoreMarker);
  out += "\n/" + std::string(kProgramFolderIgnoreName) + "\n*" + std::string(kLockSuffix) + "\n";
  for (std::string_view f : kStateFiles) out += "/" + std::string(f) + "\n";
  for (std::string_view d : kStateFolders) out += "/" + std::string(d) + "/\n";
  return out;
}

// The ignore file's bytes, nullopt when there is none; an error for anything but a
// small regular file under its name.
Result<std::optional<std::string>> readIgnore(const File& folder) {
  const std::string name(kProgramFolderIgnoreName);
  // O_NONBLOCK keeps a fifo planted under the name from holding the reader.
  int fd = ::openat(folder.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // Only a missing file reads as nullopt; a symlink, refused by O_NOFOLLOW, is an error.
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(Error::New("program folder ignore file is not a plain file"));
  }
  File f(fd, name);
  struct stat st {};
  if (::fstat(f.fd(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (1 << 16))
    return Fail(Error::New("program folder ignore file is not a plain file"));
  return std::optional<std::string>(TRY(f.ReadAll()));
}

}  // namespace

std::string_view ProgramFolderIgnoreText() {
  // The static string outlives the call, which keeps the returned view valid.
  static const std::string text = ignoreText();
  return text;
}

bool IsProgramStatePath(std::string_view path) {
  const std::string clean = filepath::Clean(strings::TrimSpace(path));
  const std::vector<std::string> segments = strings::Split(clean, "/");
  if (segments.empty() || segments.back().empty()) return false;
  // Lock files count wherever they lie, even outside the program folder.
  if (strings::HasSuffix(segments.back(), kLockSuffix)) return true;
  for (size_t i = 0; i + 1 < segments.size(); ++i) {
    if (segments[i] != kProgramFolder) continue;
    const std::string& first = segments[i + 1];
    // The last segment can only be a state file, while a state folder needs something below it.
    // ".kestrune/attachments" is therefore false, and ".kestrune/attachments/a.png" true.
    if (i + 2 == segments.size()) {
      for (std::string_view f : kStateFiles)
        if (first == f) return true;
    } else {
      for (std::string_view d : kStateFolders)
        if (first == d) return true;
    }
  }
  return false;
}

Error EnsureProgramFolderIgnore(const File& folder) {
  auto existing = readIgnore(folder);
  // An unreadable or unusual file is left alone, and that counts as success.
  if (!existing) return {};
  const std::string_view want = ProgramFolderIgnoreText();
  if (*existing && (**existing == want || !strings::HasPrefix(**existing, kIgnoreMarker))) return {};
  return AtomicWriteFileAt(folder, std::string(kProgramFolderIgnoreName), want, nullptr, 0644);
}

Error EnsureProgramFolderIgnoreAbove(std::string_view path) {
  std::string dir = filepath::Clean(path);
  // The climb works on the text alone, so path need not exist. "/w/.kestrune/skills/s" stops at
  // "/w/.kestrune"; Dir returning its own input means the top was reached.
  while (filepath::Base(dir) != kProgramFolder) {
    const std::string up = filepath::Dir(dir);
    if (up == dir) return {};
    dir = up;
  }
  auto parent = Root::Open(filepath::Dir(dir));
  if (!parent) return {};
  auto folder = parent->OpenDir(kProgramFolder);
  if (!folder) return {};
  return EnsureProgramFolderIgnore(*folder);
}

}  // namespace kestrune::fileutil
