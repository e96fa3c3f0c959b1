/*
 * Replaces a memory document whole or adds one bullet to its notes. WriteDoc accepts only paths
 * that the Set names or has loaded, while AppendDoc takes the path it is given and confines it to
 * the surrounding repository or directory. Both resolve the path through writeTarget and finish in
 * an atomic write that keeps an existing file's mode. insertUnderHeading works on text alone and
 * touches no files.
 */
#include <sys/stat.h>

#include <cerrno>

#include "base/filepath.h"
#include "base/strings.h"
#include "fileutil/atomic_write.h"
#include "fileutil/mkdir.h"
#include "fileutil/os_error.h"
#include "memory/doc_read.h"
#include "memory/docs.h"
#include "memory/paths.h"
#include "memory/text.h"
#include "pathaudit/pathaudit.h"

namespace kestrune::memory {
namespace {

// AppendDoc also spells this heading out in the text it creates, so both must change together;
// otherwise each later note would miss the section and start another.
constexpr std::string_view kNotesHeading = "## Notes";

// Where the document at path may really be written: the file itself, or the target
// of a link that stays inside scope_root. Makes the file's directory first.
Result<std::string> writeTarget(const std::string& given, const std::string& scope_root) {
  // The kernel would refuse "sub/../AGENTS.md" while "sub" is missing; the lexical
  // form names the same document.
  std::string path = detail::absOf(given);
  std::string dir = filepath::Dir(path);
  TRY(fileutil::MkdirAllPath(dir, 0755));
  // lstat looks at the link itself, so a link whose target is missing counts as existing and is
  // resolved against scope_root instead of being taken for a new file.
  struct stat st {};
  bool exists = ::lstat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return Fail(fileutil::PathError("lstat", path, errno));
  auto real = detail::realPathWithin(exists ? path : dir, scope_root);
  if (!real) return Fail(Errorf("refusing to write %q: %w", given, real.error()));
  return exists ? *real : path;
}

// The mode an existing file keeps; 0644 for a new one.
mode_t modeFor(const std::string& path) {
  struct stat st {};
  // st_mode holds the file type as well as the permissions; the mask drops the type, so 0100600
  // gives 0600.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
  return 0644;
}

Error writeDocFile(const std::string& path, std::string_view content, const std::string& scope_root) {
  std::string target = TRY(writeTarget(path, scope_root));
  std::string text(strings::TrimRight(content, "\n"));
  text += "\n";
  return fileutil::AtomicWriteFile(target, text, modeFor(target));
}

// The directory a document may not lead out of: its repository, else its directory.
std::string scopeRootOf(const std::string& path) {
  std::string dir = filepath::Dir(detail::absOf(path));
  std::string root = detail::gitRoot(dir);
  return root.empty() ? dir : root;
}

}  // namespace

Result<std::string> WriteDoc(const Set* set, std::string_view path, std::string_view content) {
  if (set == nullptr) return Fail(Error::New("memory unavailable"));
  if (strings::TrimSpace(path).empty()) return Fail(Error::New("no path given"));
  std::string abs = detail::absOf(path);
  std::string user_doc = set->DocPath(kScopeUser);
  bool is_user = !user_doc.empty() && detail::absOf(user_doc) == abs;
  bool recognised = is_user;
  for (std::string_view scope : {kScopeProject, kScopeLocal}) {
    recognised = recognised || detail::absOf(set->DocPath(scope)) == abs;
  }
  // The loop does not stop at a match: a later entry for the same path may carry the user scope,
  // which decides scope_root below.
  for (const Source& doc : set->docs) {
    if (detail::absOf(doc.path) != abs) continue;
    recognised = true;
    is_user = is_user || doc.scope == kScopeUser;
  }
  if (!recognised) return Fail(Errorf("refusing to write %q: not a recognized memory file", path));
  std::string scope_root = is_user ? set->user_dir : detail::ancestorsToRoot(set->cwd).front();
  TRY(writeDocFile(std::string(path), content, scope_root));
  return std::string(path);
}

Error AppendDoc(std::string_view path_view, std::string_view note) {
  std::string line = detail::oneLine(note);
  if (line.empty()) return {};
  std::string path(path_view);
  std::string scope_root = scopeRootOf(path);
  std::string target = TRY(writeTarget(path, scope_root));
  std::string old;
  if (auto read = pathaudit::ReadFile(target)) {
    old = std::move(*read);
  } else if (!fileutil::IsNotExist(read.error())) {
    // Any failure but a missing file ends the call; going on with old empty would replace an
    // existing document with the template.
    return read.error();
  }
  std::string item = "- " + line;
  std::string text;
  if (strings::TrimSpace(old).empty()) {
    text = "# Project memory\n\n## Notes\n\n" + item + "\n";
  } else if (!strings::Contains(old, kNotesHeading)) {
    text = std::string(strings::TrimRight(old, "\n")) + "\n\n## Notes\n\n" + item + "\n";
  } else {
    text = detail::insertUnderHeading(old, kNotesHeading, item);
  }
  return fileutil::AtomicWriteFile(target, text, modeFor(target));
}

namespace detail {

std::string insertUnderHeading(std::string_view text, std::string_view heading, std::string_view item) {
  std::vector<std::string> lines = strings::Split(text, "\n");
  size_t at = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (strings::TrimSpace(lines[i]) == heading) {
      at = i;
      break;
    }
  }
  // AppendDoc gets here when the heading occurs only inside a longer line, as in "### Notes": its
  // substring test passes but no whole line matches, so the item goes last.
  if (at == lines.size()) return std::string(strings::TrimRight(text, "\n")) + "\n\n" + std::string(item) + "\n";
  // The section runs to the next line starting with "#", of whatever level, or to the end of the
  // text, and the item goes before its trailing blank lines. With "## Notes", "", "- a", "", "##
  // Next", end stops at 4 and steps back to 3, so the item lands right after "- a".
  size_t end = at + 1;
  while (end < lines.size() && !strings::HasPrefix(strings::TrimSpace(lines[end]), "#")) ++end;
  while (end > at + 1 && strings::TrimSpace(lines[end - 1]).empty()) --end;
  lines.insert(lines.begin() + static_cast<ptrdiff_t>(end), std::string(item));
  return strings::Join(lines, "\n");
}

}  // namespace detail
}  // namespace kestrune::memory
