// The workspace tree, @-completion, path inspection, opening and revealing, and the
// resolution of page paths that every file feature shares.
#include "desktop/settings/workspace_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/filepath.h"
#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "desktop/settings/workspace_files_internal.h"
#include "fileref/search.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

// Answers the page's requests about files by turning each path into one confined to a base folder,
// then listing, inspecting, opening or revealing it. The base comes from the current scope: an
// outside folder gets the first say where the operation allows it, then the active workspace,
// while the per-tab calls use that tab's workspace alone. Opening and revealing end in replaceable
// actions that the constructor points at the window. RevealPath is the exception and takes a path
// without confining it.
constexpr auto kDirEntryFields = json::Fields(
    json::Field{"name", &DirEntry::name}, json::Field{"path", &DirEntry::path, json::Omit::kEmpty},
    json::Field{"isDir", &DirEntry::is_dir},
    json::Field{"displayName", &DirEntry::display_name, json::Omit::kEmpty},
    json::Field{"displayPath", &DirEntry::display_path, json::Omit::kEmpty});
KESTRUNE_JSON_RECORD(DirEntry, kDirEntryFields, "DirEntry")
KESTRUNE_WIRE_RECORD(DirEntry, kDirEntryFields, "DirEntry");

constexpr auto kPathInfoFields = json::Fields(
    json::Field{"reference", &WorkspacePathInfo::reference, json::Omit::kEmpty},
    json::Field{"relativePath", &WorkspacePathInfo::relative_path, json::Omit::kEmpty},
    json::Field{"absolutePath", &WorkspacePathInfo::absolute_path, json::Omit::kEmpty},
    json::Field{"name", &WorkspacePathInfo::name, json::Omit::kEmpty},
    json::Field{"exists", &WorkspacePathInfo::exists}, json::Field{"isDir", &WorkspacePathInfo::is_dir},
    json::Field{"error", &WorkspacePathInfo::error, json::Omit::kEmpty});
KESTRUNE_JSON_RECORD(WorkspacePathInfo, kPathInfoFields, "WorkspacePathInfo")
KESTRUNE_WIRE_RECORD(WorkspacePathInfo, kPathInfoFields, "WorkspacePathInfo");

// The parameter is moved from first, so the clock is read from options_, which the class declares
// before media_tokens_; the clock pointer must not be null. The default actions ask for the window
// at each call because it may not exist yet, and answer with an error until it does.
WorkspaceFiles::WorkspaceFiles(Options options)
    : options_(std::move(options)),
      media_tokens_(*options_.clock),
      scope_(std::make_shared<CurrentWorkspaceScope>()) {
  open_action = [this](std::string_view path) -> Error {
    shell::Window* w = window();
    if (w == nullptr) return i18n::SayError(i18n::text::kErrWindowNotReady);
    return w->OpenExternal(path);
  };
  reveal_action = [this](std::string_view path) -> Error {
    shell::Window* w = window();
    if (w == nullptr) return i18n::SayError(i18n::text::kErrWindowNotReady);
    return w->RevealPath(path);
  };
  copy_image_action = [this](std::string_view path) { return CopyImageFileToClipboard(window(), path); };
}

// A null scope puts the default back, so scope_ is never null and callers may use Scope() without
// a check.
void WorkspaceFiles::SetScope(std::shared_ptr<WorkspaceScope> scope) {
  std::lock_guard lock(mu_);
  scope_ = scope ? std::move(scope) : std::make_shared<CurrentWorkspaceScope>();
}

// Returns a shared copy made under the lock, so a caller keeps its scope alive even if SetScope
// replaces it meanwhile. Two calls within one operation may therefore see different scopes.
std::shared_ptr<WorkspaceScope> WorkspaceFiles::Scope() const {
  std::lock_guard lock(mu_);
  return scope_;
}

Result<std::string> WorkspaceFiles::activeBase() {
  return WorkspaceBaseFromRoot(Scope()->ActiveWorkspaceRoot());
}

// Outside folders are asked first, and a path none of them claims is resolved in the active
// workspace. Once a folder claims the path, a failure to confine it there is returned as the
// error, with no second try in the workspace. The last field of the result tells the two cases
// apart.
Result<WorkspaceFiles::Resolved> WorkspaceFiles::workspaceOrExternalPath(std::string_view path) {
  if (auto folders = Scope()->ExternalFolders()) {
    if (auto local = folders->LocalPath(path)) {
      // An outside folder confines its paths as a workspace does.
      WorkspacePath p = TRY(WorkspacePathForBase(local->root, local->local));
      return Resolved{std::move(p), local->root, true};
    }
  }
  std::string base = TRY(activeBase());
  WorkspacePath p = TRY(WorkspacePathForBase(base, path));
  return Resolved{std::move(p), base, false};
}

// Outside folders are not consulted here: the path has to lie in the workspace of the given tab.
Result<WorkspaceFiles::Resolved> WorkspaceFiles::pathForTab(std::string_view tab_id, std::string_view path) {
  std::string base = TRY(Scope()->WorkspaceBaseForTab(tab_id));
  WorkspacePath p = TRY(WorkspacePathForBase(base, path));
  return Resolved{std::move(p), base, false};
}

namespace detail {

// Compares the whole name, with case, at any depth: ".git" is hidden everywhere, ".github" is
// shown.
bool hiddenWorkspaceName(std::string_view name) {
  static constexpr std::string_view kNames[] = {".codex",      ".DS_Store",    ".git",     ".npm",
                                                ".pnpm-store", "node_modules", "Thumbs.db"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// Compares the whole path from the listed base, not the last name: "dist" at the top is hidden
// while "web/dist" is shown.
bool hiddenWorkspaceDir(std::string_view rel) {
  // "desktop/frontend/bindings" is where the window shell's generated page
  // bindings would live.
  static constexpr std::string_view kDirs[] = {
      "bin", "desktop/build", "desktop/frontend/dist", "desktop/frontend/bindings", "dist", "stage", "tmp"};
  return std::find(std::begin(kDirs), std::end(kDirs), rel) != std::end(kDirs);
}

// Builds the key that hiddenWorkspaceDir compares, so slashes around the folder must go:
// "/desktop/" with "build" gives "desktop/build", and "." with "dist" gives "dist".
std::string workspaceEntryRel(std::string_view dir, std::string_view name) {
  std::string_view trimmed = strings::Trim(dir, "/");
  if (trimmed.empty() || trimmed == ".") return std::string(name);
  return std::string(trimmed) + "/" + std::string(name);
}

}  // namespace detail

namespace {

std::vector<DirEntry> FromFolderEntries(const std::vector<control::ExternalFolderRefEntry>& entries) {
  std::vector<DirEntry> out;
  for (const auto& e : entries) out.push_back({e.Name, e.Path, e.IsDir, e.DisplayName, e.DisplayPath});
  return out;
}

// The entries of an open folder, hidden ones and anything but folders and regular
// files (links among them, never followed) left out, folders first, each group by
// lower-cased name.
std::vector<DirEntry> ReadListing(fileutil::File dir, std::string_view arg) {
  std::vector<DirEntry> dirs, files;
  DIR* d = ::fdopendir(dir.fd());
  if (d == nullptr) return {};
  // The stream owns the descriptor once fdopendir has succeeded, and closedir closes it. Without
  // the release the File would close it a second time; on the failure path above the File still
  // owns it.
  dir.Release();
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || detail::hiddenWorkspaceName(name)) continue;
    // The lookup is relative to the open folder, so it stays in that folder even if its path is
    // renamed meanwhile. An entry that vanished since readdir is skipped and does not end the
    // listing.
    struct stat st {};
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (!detail::hiddenWorkspaceDir(detail::workspaceEntryRel(arg, name)))
        dirs.push_back({name, "", true, "", ""});
    } else if (S_ISREG(st.st_mode)) {
      files.push_back({name, "", false, "", ""});
    }
  }
  ::closedir(d);
  // Names that differ only in case, such as "A.md" and "a.md", compare equal, and std::sort
  // promises no order between them.
  auto by_lower = [](const DirEntry& a, const DirEntry& b) {
    return strings::ToLower(a.name) < strings::ToLower(b.name);
  };
  std::sort(dirs.begin(), dirs.end(), by_lower);
  std::sort(files.begin(), files.end(), by_lower);
  dirs.insert(dirs.end(), files.begin(), files.end());
  return dirs;
}

}  // namespace

// An outside folder that recognises the argument answers alone, even with an empty list. For the
// workspace, "" means its root, and every failure (no base, a path outside it, not a folder) gives
// an empty list, which looks the same as an empty folder.
std::vector<DirEntry> WorkspaceFiles::ListDir(std::string_view dir) {
  if (auto folders = Scope()->ExternalFolders()) {
    if (auto entries = folders->ListDir(dir)) return FromFolderEntries(*entries);
  }
  auto base = activeBase();
  if (!base) return {};
  auto p = WorkspacePathForBase(*base, dir.empty() ? std::string_view(".") : dir);
  if (!p) return {};
  auto opened = p->Reopen(O_RDONLY | O_DIRECTORY);
  if (!opened) return {};
  // The folder is passed on as the page named it, since the hidden-folder check works on paths
  // relative to the base.
  return ReadListing(std::move(*opened), dir);
}

// Gives nullopt when there is no workspace, as distinct from an empty list when nothing matches.
// The limit of 20 goes to each search separately, so outside folders' hits follow the workspace's
// and do not compete with them. A workspace hit carries its path in the name field.
std::optional<std::vector<DirEntry>> WorkspaceFiles::SearchFileRefs(std::string_view query) {
  auto base = activeBase();
  if (!base) return std::nullopt;
  std::vector<DirEntry> out;
  for (const auto& r : fileref::Search(*base, query, 20)) out.push_back({r.Path, "", r.IsDir, "", ""});
  if (auto folders = Scope()->ExternalFolders()) {
    auto more = FromFolderEntries(folders->Search(query, 20));
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

// Reports failure in the error field of the result, with exists left false. The trimmed reference
// is echoed in every case, so the page can match an answer to its question.
WorkspacePathInfo WorkspaceFiles::InspectWorkspacePath(std::string_view reference) {
  WorkspacePathInfo info;
  info.reference = std::string(strings::TrimSpace(reference));
  if (info.reference.empty()) {
    info.error = "invalid_path";
    return info;
  }
  auto resolved = workspaceOrExternalPath(info.reference);
  if (!resolved) {
    const Error& err = resolved.error();
    info.error = err.Is(kErrOutsideWorkspace) ? "outside_workspace"
                 : fileutil::IsNotExist(err)  ? "not_found"
                                              : "invalid_path";
    return info;
  }
  // Resolving the path does not settle that it can be read, so a failure here gets its own code:
  // "not_found" when it is missing, "unavailable" for anything else.
  auto st = resolved->path.Stat();
  if (!st) {
    info.error = fileutil::IsNotExist(st.error()) ? "not_found" : "unavailable";
    return info;
  }
  info.exists = true;
  info.is_dir = S_ISDIR(st->st_mode);
  info.absolute_path = resolved->path.abs;
  info.name = filepath::Base(resolved->path.abs);
  // The reference stands in unless the path lies in the active workspace. With a base of /w,
  // /w/docs/a.md gives "docs/a.md" and /w itself gives ".", while a file in an outside folder
  // keeps the reference as typed.
  info.relative_path = info.reference;
  if (auto base = activeBase()) {
    auto in = detail::workspaceRelativeIn(resolved->path.abs, *base);
    if (in.inside) info.relative_path = in.rel;
  }
  return info;
}

// Every failure to resolve becomes the same refusal, so the page does not learn the cause here;
// InspectWorkspacePath is the call that tells. The action gets the real path, not the abs one that
// the inspection reports.
Error WorkspaceFiles::OpenWorkspacePath(std::string_view path) {
  auto resolved = workspaceOrExternalPath(path);
  if (!resolved) return SaidFilesRefusal(kErrInvalidArgument);
  return open_action(resolved->path.real);
}

Error WorkspaceFiles::RevealWorkspacePath(std::string_view path) {
  auto resolved = workspaceOrExternalPath(path);
  if (!resolved) return SaidFilesRefusal(kErrInvalidArgument);
  return reveal_action(resolved->path.real);
}

Error WorkspaceFiles::RevealWorkspacePathForTab(std::string_view tab_id, std::string_view path) {
  auto base = Scope()->WorkspaceBaseForTab(tab_id);
  // An error about the tab is passed on as it is, while a path that does not resolve becomes the
  // general refusal.
  if (!base) return base.error();
  auto p = WorkspacePathForBase(*base, strings::TrimSpace(path));
  if (!p) return SaidFilesRefusal(kErrInvalidArgument);
  return reveal_action(p->real);
}

Error WorkspaceFiles::RevealPath(std::string_view path) {
  std::string_view trimmed = strings::TrimSpace(path);
  if (trimmed.empty()) return SaidFilesRefusal(kErrInvalidArgument);
  // A relative path is taken from the process's working directory, not from a workspace. If it
  // cannot be made absolute, the trimmed text is passed on unchanged.
  auto abs = filepath::Abs(trimmed);
  return reveal_action(abs ? *abs : std::string(trimmed));
}

}  // namespace kestrune::desktop
