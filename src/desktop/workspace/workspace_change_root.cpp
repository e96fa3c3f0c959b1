#include "desktop/workspace/workspace_changes_root.h"

#include <fcntl.h>

#include <array>

#include "base/filepath.h"
#include "base/hash.h"
#include "base/strings.h"
#include "desktop/core/workspace_files_paths.h"
#include "desktop/sessions/topic_files.h"
#include "fileutil/fileidentity/fileidentity.h"
#include "fileutil/os_error.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

namespace {

// Never shown at any depth: the workspace's own state, backups, another agent's
// folder and the litter of archivers and file browsers.
constexpr std::array<std::string_view, 7> kChangePathHiddenSegments = {
    ".varnodex", "varnodex", ".grok", ".repair-backups", "__macosx", ".ds_store", "thumbs.db"};
// Hidden only as the file itself: a folder of that name may hold ordinary files.
constexpr std::array<std::string_view, 2> kChangePathHiddenLeaves = {"varnodex.toml", "varnodex.md"};

// The side files the desktop itself keeps in a project's own folder (this one's, or
// a project's inside it): its bookkeeping of topics, never a change of the user's.
// Only these exact names, since people keep files of their own in that folder.
bool ChangePathIsDesktopSideFile(const std::vector<std::string>& segments) {
  const size_t n = segments.size();
  if (n < 2 || segments[n - 2] != kProjectSideFolder) return false;
  for (std::string_view name :
       {kTopicTitlesFileName, kTopicTitleSourcesFileName, kTopicCreatedAtsFileName, kTopicAutoTitleMetaFileName})
    if (segments[n - 1] == name) return true;
  return false;
}

// A segment as the hidden names are written: trimmed and lower case.
std::string ChangePathSegmentFolded(std::string_view segment) {
  return strings::ToLower(strings::TrimSpace(segment));
}

bool ChangeRootAsciiLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

bool WorkspaceChangePathAllowed(std::string_view path) {
  std::string clean = filepath::Clean(strings::TrimSpace(path));
  if (clean.empty() || clean == ".") return false;
  std::vector<std::string> segments = strings::Split(clean, "/");
  if (ChangePathIsDesktopSideFile(segments)) return false;
  for (size_t i = 0; i < segments.size(); ++i) {
    // Folded once, not once per name: a listing of tens of thousands of paths spent
    // most of its check folding the same segments again.
    const std::string folded = ChangePathSegmentFolded(segments[i]);
    for (std::string_view name : kChangePathHiddenSegments) {
      if (folded == name) return false;
    }
    if (i + 1 == segments.size()) {
      for (std::string_view name : kChangePathHiddenLeaves) {
        if (folded == name) return false;
      }
    }
  }
  return true;
}

WindowsRootVerdict WorkspaceChangeWindowsAbsoluteRootAllowed(std::string_view root) {
  std::string p(strings::TrimSpace(root));
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  if (strings::HasPrefix(p, "\\\\") || p == "\\??" || strings::HasPrefix(p, "\\??\\")) return {true, false};
  if (p.size() < 2 || p[1] != ':') return {};
  if (!ChangeRootAsciiLetter(p[0])) return {true, false};
  if (p.size() < 3 || p[2] != '\\') return {true, false};
  std::string rest(strings::TrimLeft(std::string_view(p).substr(3), "\\"));
  if (rest.empty()) return {true, true};
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  return {true, WorkspaceChangePathAllowed(rest)};
}

bool WorkspaceChangeAbsoluteRootAllowed(std::string_view root) {
  std::string_view trimmed = strings::TrimSpace(root);
  if (WindowsRootVerdict w = WorkspaceChangeWindowsAbsoluteRootAllowed(trimmed); w.recognised) return w.allowed;
  std::string clean = filepath::Clean(trimmed);
  if (clean.empty() || clean == ".") return false;
  std::string_view rest = strings::TrimLeft(clean, "/\\");
  if (rest.empty()) return true;
  return WorkspaceChangePathAllowed(rest);
}

void WorkspaceChangeRoot::Close() {
  (void)dir_.Close();
}

bool WorkspaceChangeRoot::StillCurrent() const {
  if (identity_.empty()) return false;
  auto now = fileutil::fileidentity::Path(base_);
  return now && *now == identity_;
}

fileutil::File WorkspaceChangeRoot::ReleaseSnapshotRoot() {
  return std::move(dir_);
}

namespace {

// The folder that would not open, as the changes panel and the review's delivery say
// it: the folder as it is named and the system's cause in the interface's language,
// still the system's refusal by its cause (its errno among them). In English the
// words it always had.
Error WorkspaceRootOpenError(std::string_view root, const Error& err) {
  Error made = Errorf("open workspace root: %w", err);
  const int e = fileutil::ErrnoOf(err);
  if (e == 0 || err.Text() != fileutil::PathError("open", root, e).Text()) return made;
  std::string said = i18n::SayF(i18n::text::kWorkspaceRootOpenFmt, root, i18n::SaidErrno(e));
  if (said == made.Text()) return made;
  return Error::Wrap(std::move(said), {std::move(made)});
}

}  // namespace

Result<WorkspaceChangeRoot> OpenWorkspaceChangeRootWithOptions(std::string_view root,
                                                               const std::function<void()>& before_identify) {
  auto dir = fileutil::File::Open(std::string(root), O_RDONLY);
  if (!dir) return Fail(WorkspaceRootOpenError(root, dir.error()));
  if (before_identify) before_identify();
  auto identity = fileutil::fileidentity::File(dir->fd());
  if (!identity) return Fail(i18n::SayError(i18n::text::kWorkspaceIdentifyRootFmt, identity.error()));
  return WorkspaceChangeRoot(std::string(root), std::move(*dir), std::move(*identity));
}

Result<WorkspaceChangeRoot> OpenWorkspaceChangeRoot(std::string_view root) {
  return OpenWorkspaceChangeRootWithOptions(root, nullptr);
}

std::string WorkspaceRootToken(std::string_view identity) {
  return "root-" + HexEncode(Sha256(identity).substr(0, 16));
}

Result<std::string> WorkspaceRootHandleIdentity(const fileutil::Root* root) {
  if (root == nullptr) return Fail(Error::New("workspace root handle is nil"));
  auto dot = root->OpenFile(".", O_RDONLY);
  if (!dot) return Fail(Errorf("open workspace root identity: %w", dot.error()));
  auto identity = fileutil::fileidentity::File(dot->fd());
  if (!identity) return Fail(Errorf("identify workspace root handle: %w", identity.error()));
  return identity;
}

bool WorkspaceBindingMatchesRoot(std::string_view base, std::string_view identity,
                                 const control::CheckpointProvenanceSnapshot& snapshot) {
  if (!snapshot.Current) return false;
  if (strings::TrimSpace(identity).empty()) return false;
  auto journal_base = WorkspaceBaseFromRoot(snapshot.Journal.root);
  auto given_base = WorkspaceBaseFromRoot(base);
  if (!journal_base || !given_base) return false;
  if (filepath::Clean(*journal_base) != filepath::Clean(*given_base)) return false;
  return snapshot.Journal.root_identity == identity;
}

}  // namespace kestrune::desktop
