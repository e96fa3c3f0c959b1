// Writing a new skill package. SKILL.md appears whole or not at all: the content goes
// to a temporary file first, which is then linked into place, and linking fails when
// the name is taken, so of two writers of one skill exactly one succeeds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/filepath.h"
#include "base/format.h"
#include "base/random.h"
#include "fileutil/mkdir.h"
#include "fileutil/os_error.h"
#include "skill/skill.h"

namespace kestrune::skill {
namespace {

// One write may take just part of the data. If 4 of 10 bytes go out, the view is moved forward and
// the next round writes the other 6. A call interrupted by a signal is repeated, not reported.
Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fileutil::ErrnoError(errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a symbolic link whose target is gone still counts as a taken
  // name.
  return ::lstat(path.c_str(), &st) == 0;
}

Error alreadyExists(std::string_view name, const std::string& path) {
  return Errorf("skill %q already exists at %s", name, path);
}

// The content in a fresh temporary file of dir, synced; its name, or an error with
// nothing left behind.
Result<std::string> writeTemp(const std::string& dir, std::string_view content, const ContentWriter& writer) {
  // Just a name collision leads to another try, up to 16 in all; other open errors are returned at
  // once.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string path = filepath::Join(dir, ".SKILL.md.tmp-" + RandomHex(8));
    // O_EXCL makes the open fail instead of reusing a file that is already there, so the later
    // unlink removes a file created here.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return Fail(fileutil::PathError("open", path, errno));
    Error err = writer ? writer(fd, content) : writeAll(fd, content);
    // The data is synced before the caller links the file, so the final name does not appear ahead
    // of its content. Close runs even after a failure, and the first error is the one kept.
    if (!err && ::fsync(fd) != 0) err = fileutil::PathError("sync", path, errno);
    if (::close(fd) != 0 && !err) err = fileutil::PathError("close", path, errno);
    if (err) {
      ::unlink(path.c_str());
      return Fail(err);
    }
    return path;
  }
  return Fail(Errorf("open %s: no free temporary name", dir));
}

}  // namespace

// On failure it sets *err and returns an empty string, so callers must look at err before using
// the path. A configured install folder goes before the default one. Any scope other than project
// is treated as global.
std::string Store::installRoot(std::string_view scope, Error* err) const {
  if (scope == kScopeProject) {
    if (!HasProjectScope()) {
      *err = Error::New(
          "project scope requires a workspace — run from a project directory, or use global scope");
      return "";
    }
    return project_install_.empty() ? filepath::Join(project_root_, ".kestrune", "skills") : project_install_;
  }
  if (!global_install_.empty()) return global_install_;
  if (kestrune_home_.empty()) {
    *err = Error::New("Kestrune skill root is unavailable");
    return "";
  }
  return filepath::Join(kestrune_home_, "skills");
}

Result<std::string> Store::CreateWithContent(std::string_view name, std::string_view scope,
                                             std::string_view content) const {
  if (!IsValidName(name))
    return Fail(Errorf("invalid skill name %q — use letters, digits, '_', '-', '.'", name));
  Error err;
  std::string root = installRoot(scope, &err);
  if (err) return Fail(err);
  // A skill can be a flat name.md or a folder with SKILL.md. Both forms are checked, because the
  // link below would notice a conflict with the second one alone.
  std::string flat = filepath::Join(root, std::string(name) + ".md");
  if (exists(flat)) return Fail(alreadyExists(name, flat));
  std::string dir = filepath::Join(root, std::string(name));
  std::string target = filepath::Join(dir, "SKILL.md");
  if (exists(target)) return Fail(alreadyExists(name, target));

  // Has to be asked before the folder is made; afterwards the answer would be no in every case and
  // undoDir would never clean up.
  bool made_dir = !exists(dir);
  if (Error e = fileutil::MkdirAllPath(dir, 0755)) return Fail(e);
  auto undoDir = [&] {
    if (made_dir) ::rmdir(dir.c_str());  // only when still empty: a concurrent writer may own it
  };
  // The temporary file lies in the skill's own folder because a hard link cannot cross file
  // systems.
  auto temp = writeTemp(dir, content, write_content_);
  if (!temp) {
    undoDir();
    return Fail(temp.error());
  }
  int rc = ::link(temp->c_str(), target.c_str());
  // Saved at once, since the unlink that follows may overwrite errno. Removing the temporary name
  // is right in both cases: after a successful link the content lives on under the target.
  int link_errno = errno;
  ::unlink(temp->c_str());
  if (rc != 0) {
    undoDir();
    // Another writer took the name after the check above. The caller gets the same message as if
    // it had been found there.
    if (link_errno == EEXIST) return Fail(alreadyExists(name, target));
    return Fail(fileutil::LinkError("link", *temp, target, link_errno));
  }
  return target;
}

Result<std::string> Store::Create(std::string_view name, std::string_view scope) const {
  // The template is built before the name is checked, but nothing reaches the disk until
  // CreateWithContent has accepted the name.
  return CreateWithContent(name, scope, StarterTemplate(name));
}

// The name goes in twice, as the frontmatter field and as the heading, without any quoting. The
// placeholder description is meant to be replaced along with the body.
std::string StarterTemplate(std::string_view name) {
  std::string n(name);
  return "---\nname: " + n + "\ndescription: One-liner — what does this skill do?\n---\n\n# " + n +
         "\n\nReplace this body with the playbook the model should follow when this skill is "
         "invoked.\n\nTips:\n"
         "- Reference tools by name (bash, edit_file, grep, read_file, ...)\n"
         "- Add `runAs: subagent` to frontmatter to spawn an isolated subagent loop\n"
         "- Add `allowed-tools: read_file, grep` to scope a subagent's tools\n";
}

}  // namespace kestrune::skill
