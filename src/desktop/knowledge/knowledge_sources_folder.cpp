/*
 * Imports a user-chosen folder in two phases: a walk collects eligible paths, then each path is
 * captured on its own. KnowledgeImportFolder gets the folder from the dialog and passes it to
 * CollectKnowledgeFolderFiles, which checks the root and runs one FolderWalk. The walk holds
 * paths, skip reasons and a running byte total, and exceeding a limit fails it as a whole. Since
 * capturing starts only after the walk succeeds, a folder over the limits imports nothing.
 */
#include "desktop/knowledge/knowledge_sources_folder.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/filepath.h"
#include "base/strings.h"
#include "desktop/knowledge/knowledge_host.h"
#include "desktop/knowledge/knowledge_sources_file.h"
#include "event/event.h"
#include "fileutil/os_error.h"
#include "platform/shell/window.h"
#include "i18n/shown.h"

namespace kestrune::desktop {
namespace {

const Error kErrFolderLink = Error::New("selected knowledge folder cannot be a symbolic link");
const Error kErrFolderEscaped = Error::New("folder import escaped the selected boundary");

constexpr std::string_view kFolderOnlyExtensions[] = {".pdf"};

// The names in dir, sorted; an error when it cannot be listed.
Result<std::vector<std::string>> SortedNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr)
    return Fail(i18n::SayError(i18n::text::kKnowledgeFolderOpenFmt, dir, fileutil::SystemErrnoError(errno)));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, so errno is cleared before each call to
  // tell them apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  // Saved before closedir, which may overwrite errno.
  int err = errno;
  ::closedir(d);
  if (err != 0)
    return Fail(i18n::SayError(i18n::text::kKnowledgeFileReadFmt, dir, fileutil::SystemErrnoError(err)));
  // readdir promises no order; sorting makes the walk, and so the result lists, repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// Depth-first walk with an explicit stack instead of recursion. Good for one Run, which moves the
// collected lists out.
class FolderWalk {
 public:
  FolderWalk(std::string root, bool recursive) : root_(std::move(root)), recursive_(recursive) {}

  Result<KnowledgeFolderFiles> Run() {
    struct Level {
      std::string dir;
      std::vector<std::string> names;
      // Index of the next name to visit, so a level resumes where it stopped once a subfolder is
      // finished.
      size_t next = 0;
    };
    std::vector<Level> stack;
    if (auto names = SortedNames(root_)) {
      stack.push_back(Level{root_, std::move(*names)});
    } else {
      // An unreadable root is a skip reason, not an error: the stack stays empty and the result
      // has no paths.
      out_.skipped.push_back(i18n::SayF(i18n::text::kSkippedUnreadableFmt, filepath::Base(root_)));
    }
    while (!stack.empty()) {
      Level& top = stack.back();
      if (top.next == top.names.size()) {
        stack.pop_back();
        continue;
      }
      std::string path = filepath::JoinElems({top.dir, top.names[top.next++]});
      Result<bool> enter = Visit(path);
      if (!enter) return Fail(enter.error());
      if (!*enter) continue;
      if (auto names = SortedNames(path)) {
        // This may reallocate the stack and invalidate top, so top must not be used after it.
        stack.push_back(Level{path, std::move(*names)});
      } else {
        out_.skipped.push_back(i18n::SayF(i18n::text::kSkippedUnreadableFmt, filepath::Base(path)));
      }
    }
    return std::move(out_);
  }

 private:
  // Whether path is a directory to enter; an error ends the walk.
  Result<bool> Visit(const std::string& path) {
    std::string name = filepath::Base(path);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      out_.skipped.push_back(i18n::SayF(i18n::text::kSkippedUnreadableFmt, name));
      return false;
    }
    Result<std::string> rel = filepath::Rel(root_, path);
    // Only a whole ".." component counts as leaving the root; an entry named "..notes" passes.
    if (!rel || *rel == ".." || rel->starts_with("../")) return Fail(kErrFolderEscaped);
    if (S_ISLNK(st.st_mode)) {
      out_.skipped.push_back(i18n::SayF(i18n::text::kSkippedSymlinkFmt, name));
      return false;
    }
    // Without recursion a subfolder is passed over with no skip reason.
    if (S_ISDIR(st.st_mode)) return recursive_;
    // Unsupported extensions and non-regular files are left out silently; a FIFO named fifo.txt
    // stops here despite its extension.
    if (!KnowledgeFolderExtension(KnowledgeExtension(path)) || !S_ISREG(st.st_mode)) return false;
    // Tested before the folder limits, so an oversized file uses up neither count nor bytes.
    if (st.st_size > kKnowledgeFileLimit) {
      out_.skipped.push_back(i18n::SayF(i18n::text::kSkippedTooLargeFmt, name));
      return false;
    }
    // Checked before adding, so both limits are inclusive: with 2000 allowed, the 2000th file sees
    // a size of 1999 and passes, and the next one fails the walk.
    if (static_cast<int64_t>(out_.paths.size()) >= kKnowledgeFolderFiles ||
        total_ + st.st_size > kKnowledgeFolderBytes)
      return Fail(i18n::SayError(i18n::text::kKnowledgeFolderTooLargeFmt, kKnowledgeFolderFiles));
    total_ += st.st_size;
    out_.paths.push_back(path);
    return false;
  }

  std::string root_;
  bool recursive_;
  int64_t total_ = 0;
  KnowledgeFolderFiles out_;
};

}  // namespace

bool KnowledgeFolderExtension(std::string_view ext) {
  return KnowledgeTextFileExtension(ext) || IsKnowledgeImageExtension(ext) ||
         std::find(std::begin(kFolderOnlyExtensions), std::end(kFolderOnlyExtensions), ext) !=
             std::end(kFolderOnlyExtensions);
}

Result<KnowledgeFolderFiles> CollectKnowledgeFolderFiles(std::string_view folder, bool recursive) {
  // Cleaned before lstat, because a trailing slash on a link would make lstat report its target.
  std::string root = filepath::Clean(strings::TrimSpace(folder));
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0)
    return Fail(i18n::SayError(i18n::text::kKnowledgeFileLookFmt, root, fileutil::SystemErrnoError(errno)));
  if (!S_ISDIR(st.st_mode))
    return Fail(SaidKnowledgeRefusal(i18n::text::kKnowledgeFolderLink, kErrFolderLink));
  return FolderWalk(std::move(root), recursive).Run();
}

Result<DesktopKnowledgeImportResult> KnowledgeImportFolder(KnowledgeDesktop& bridge,
                                                           const DesktopKnowledgeImportRequest& request) {
  shell::Window* window = bridge.host().KnowledgeWindow();
  if (window == nullptr) return Fail(SaidKnowledgeRefusal(i18n::text::kKnowledgeDesktopRuntimeUnavailable, kErrDesktopRuntime));
  std::shared_ptr<knowledge::Service> service = TRY(bridge.OrvelKnowledge());
  shell::FolderDialogOptions options;
  options.title = std::string(i18n::Say(i18n::text::kKnowledgeFolderTitle));
  std::optional<std::string> folder = TRY(window->FolderDialog(options));
  // A cancelled dialog is a success with unset lists, unlike a finished import, whose lists are
  // present even when empty.
  if (!folder || strings::IsBlank(*folder)) return DesktopKnowledgeImportResult{};
  std::optional<KnowledgeTabSnapshot> tab = TRY(KnowledgeImportTab(bridge, request.tab_id));
  KnowledgeFolderFiles files = TRY(CollectKnowledgeFolderFiles(*folder, request.recursive));
  const std::string project_id = bridge.ProjectIDFor(tab ? &*tab : nullptr, request.scope);
  DesktopKnowledgeImportResult result = NewDesktopKnowledgeImportResult();
  *result.skipped = std::move(files.skipped);
  const Context ctx = bridge.BootContext();
  // A file that fails to capture is recorded in the result and the loop goes on to the next.
  for (const std::string& path : files.paths)
    RecordKnowledgeFileOutcome(result, path, CaptureKnowledgeFile(ctx, bridge, *service, path, project_id, request.tags));
  if (!result.imported->empty())
    bridge.EmitKnowledgeChanged("folder_imported", std::to_string(result.imported->size()));
  return result;
}

}  // namespace kestrune::desktop
