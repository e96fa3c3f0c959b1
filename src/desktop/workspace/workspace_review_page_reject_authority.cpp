// What the desktop vouches for when one agent hunk is to be rejected: only a hunk of
// the tab's current change snapshot, in the very directory that snapshot pinned (two
// handles opened afresh and proven to be it), under the controller that made it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/filepath.h"
#include "base/strings.h"
#include "desktop/workspace/workspace_change_hooks.h"
#include "desktop/workspace/workspace_change_inventory.h"
#include "desktop/workspace/workspace_change_snapshots.h"
#include "desktop/workspace/workspace_changes_read.h"
#include "desktop/workspace/workspace_git_history.h"
#include "desktop/workspace/workspace_review_page.h"
#include "event/event.h"
#include "fileutil/encoding/encoding.h"
#include "fileutil/fileidentity/fileidentity.h"
#include "fileutil/os_error.h"
#include "fileutil/root.h"
#include "boot/options.h"
#include "i18n/shown.h"
#include "platform/shell/bridge.h"
#include "provenance/reject_plan.h"
#include "provenance/reject_records.h"

namespace kestrune::desktop {

namespace {

// The identity of "." reached through the open directory, as any later open below
// the handle would reach it.
Result<std::string> WorkspaceRejectHandleIdentity(const fileutil::File& dir) {
  int fd = ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return Fail(i18n::SayError(i18n::text::kRejectOpenRootIdentityFmt, fileutil::PathError("openat", dir.Name(), errno)));
  }
  fileutil::File dot(fd, dir.Name());
  auto identity = fileutil::fileidentity::File(dot.fd());
  if (!identity) return Fail(i18n::SayError(i18n::text::kRejectIdentifyRootHandleFmt, identity.error()));
  return identity;
}

// The words of one of the two root handles' failures: the one the reject writes
// through, or the one its preview holds.
struct WorkspaceRejectRootWords {
  const i18n::Text& open;
  const i18n::Text& changed;
};
const WorkspaceRejectRootWords kApplyRootWords{i18n::text::kRejectOpenApplyRootFmt, i18n::text::kRejectApplyRootChangedFmt};
const WorkspaceRejectRootWords kPreviewRootWords{i18n::text::kRejectOpenPreviewRootFmt,
                                                 i18n::text::kRejectPreviewRootChangedFmt};

// A directory handle on path, the last element not followed when it is a link, that
// reaches the directory identified as want.
Result<fileutil::File> OpenWorkspaceRejectRoot(const std::string& path, const std::string& want,
                                               const WorkspaceRejectRootWords& words) {
  auto dir = fileutil::File::Open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!dir) return Fail(i18n::SayError(words.open, dir.error()));
  auto identity = WorkspaceRejectHandleIdentity(*dir);
  if (!identity) return Fail(i18n::SayError(words.changed, identity.error()));
  if (*identity != want) {
    const Error mismatch = Error::Wrap(std::string(i18n::Say(i18n::text::kWorkspaceRootIdentityMismatch)),
                                       {kErrWorkspaceGitProbeRootMismatch});
    return Fail(i18n::SayError(words.changed, mismatch));
  }
  return std::move(*dir);
}

bool WorkspaceRejectSameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The reject writes the file at clean below the apply handle. Never into a
// repository's own metadata, whose hooks and configuration start programs, whatever
// the name it is reached by (".git" itself, or a case-folded spelling on a folder
// that folds case: the walk compares each step with the ".git" beside it), and never
// through a link, which may lead anywhere its name does not say. A name not there
// yet is left to the reject's own rooted write, which creates nothing through links.
Error WorkspaceRejectPathWritable(const fileutil::File& root, const std::string& clean) {
  const std::vector<std::string> segments = strings::Split(clean, "/");
  for (const std::string& s : segments)
    if (s == ".git") return kErrWorkspaceChangePathProtected;
  int dir = root.fd();
  fileutil::File held;
  for (size_t i = 0; i < segments.size(); ++i) {
    struct stat st{};
    if (::fstatat(dir, segments[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return {};
      return i18n::SayError(i18n::text::kRejectInspectPathFmt, fileutil::PathError("fstatat", clean, errno));
    }
    struct stat git{};
    if (::fstatat(dir, ".git", &git, AT_SYMLINK_NOFOLLOW) == 0 && WorkspaceRejectSameFile(st, git))
      return kErrWorkspaceChangePathProtected;
    if (S_ISLNK(st.st_mode)) return kErrWorkspaceChangePathProtected;
    if (i + 1 == segments.size()) return S_ISREG(st.st_mode) ? Error() : kErrWorkspaceChangePathProtected;
    if (!S_ISDIR(st.st_mode)) return kErrWorkspaceChangePathProtected;
    int fd = ::openat(dir, segments[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return i18n::SayError(i18n::text::kRejectInspectPathFmt, fileutil::PathError("openat", clean, errno));
    held = fileutil::File(fd, segments[i]);
    dir = held.fd();
  }
  return {};
}

// A refusal because the snapshot or the hunk no longer holds, as the changes panel
// reads it: marked stale for the page, and in the interface's language where it is
// the refusal itself rather than a cause another step wrapped in words of its own
// (a hunk the snapshot does not hold is said where it is found, with its id). A
// protected path is said too, and is no refresh's matter.
Error SaidStale(Error err) {
  const shell::SaidRefusal kSaid[] = {
      {&kErrRejectSnapshotStaleAfterRootOpen, &i18n::text::kRejectSnapshotStaleAfterRootOpen, true},
      {&kErrRejectSnapshotStale, &i18n::text::kRejectSnapshotStale, true},
      {&kErrRejectHunkStale, &i18n::text::kRejectHunkStale, true},
      {&provenance::kErrRejectHunkNotInSnapshot, nullptr, true},
      {&kErrWorkspaceChangePathProtected, &i18n::text::kWorkspaceChangePathProtected, false},
  };
  return shell::SayRefusal(std::move(err), kSaid);
}

}  // namespace

Result<provenance::RejectSnapshotAuthority> WorkspaceReviewPage::ResolveRejectHunkAuthority(
    std::string_view tab_id, std::string_view snapshot_id, std::string_view hunk_id) {
  Result<provenance::RejectSnapshotAuthority> a = resolveRejectHunkAuthority(tab_id, snapshot_id, hunk_id);
  if (!a) return std::unexpected(SaidStale(std::move(a).error()));
  return a;
}

Result<provenance::RejectSnapshotAuthority> WorkspaceReviewPage::resolveRejectHunkAuthority(
    std::string_view tab_id, std::string_view snapshot_id, std::string_view hunk_id) {
  if (strings::TrimSpace(tab_id).empty() || strings::TrimSpace(snapshot_id).empty() ||
      strings::TrimSpace(hunk_id).empty()) {
    return Fail(kErrRejectAuthorityIdentifiers);
  }
  WorkspaceChangeSnapshotCache* cache = options_.change_snapshots();
  if (!cache) return Fail(kErrRejectSnapshotStale);
  WorkspaceRejectAuthorityToken token = TRY(cache->RejectAuthorityToken(tab_id, snapshot_id, hunk_id));
  // The reject runs under the tab's controller of now: a snapshot that another
  // controller made, even one published while a replacement was being swapped in,
  // authorises nothing.
  WorkspaceChangesTargetInfo target = WorkspaceChangesTarget(tab_id);
  if (!target.found || WorkspaceControllerBootID(target.ctrl.get()) != token.controller_boot_id) {
    return Fail(kErrRejectSnapshotStale);
  }
  // The reject service writes the path of the file's state: that is the one judged,
  // and the listed path must name the same file.
  const std::string clean = filepath::Clean(token.file.state.path);
  if (!WorkspaceChangePathAllowed(clean) || filepath::IsAbs(clean) || !fileutil::IsLocal(clean) ||
      filepath::Clean(token.file.path) != clean) {
    return Fail(kErrWorkspaceChangePathProtected);
  }
  fileutil::File apply = TRY(OpenWorkspaceRejectRoot(token.root_path, token.root_handle_identity, kApplyRootWords));
  if (Error err = WorkspaceRejectPathWritable(apply, clean)) return Fail(err);
  fileutil::File preview = TRY(OpenWorkspaceRejectRoot(token.root_path, token.root_handle_identity, kPreviewRootWords));
  if (workspace_change_hooks_->reject_after_root_open) workspace_change_hooks_->reject_after_root_open();
  if (!cache->RejectAuthorityTokenCurrent(token)) return Fail(kErrRejectSnapshotStaleAfterRootOpen);

  provenance::RejectSnapshotAuthority a;
  a.tab_id = std::string(tab_id);
  a.scope = {token.root_id, token.session_id, token.controller_epoch, token.journal_generation};
  a.file = std::move(token.file.state);
  a.before_bytes = std::move(token.file.before);
  // The reject is planned and proven against the before text the hunks were cut from.
  if (checkpoint::FileSnap* before = a.file.earliest_before ? &*a.file.earliest_before : nullptr) {
    before->content = before->encoding
                          ? fileutil::encoding::Decode(a.before_bytes, static_cast<fileutil::encoding::Kind>(*before->encoding))
                          : a.before_bytes;
  }
  a.current_bytes = std::move(token.file.current);
  a.hunk_result = std::move(token.file.hunk_result);
  a.root_identity = token.root_id;
  a.root_handle_identity = token.root_handle_identity;
  a.controller_boot_id = token.controller_boot_id;
  a.observed_at_unix_nano = token.created_at.UnixNano();
  a.expected_reject_result = TRY(provenance::ExpectedRejectResultFingerprint(hunk_id, a));
  a.root_handle = std::move(apply);
  a.preview_root_handle = std::move(preview);
  return a;
}

}  // namespace kestrune::desktop
