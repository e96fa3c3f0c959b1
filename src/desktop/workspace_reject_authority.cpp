// What the desktop vouches for when one agent hunk is to be rejected: only a hunk of
// the tab's current change snapshot, in the very directory that snapshot pinned (two
// handles opened afresh and proven to be it), under the controller that made it.
#include <fcntl.h>
#include <unistd.h>

#include "base/filepath.h"
#include "base/strings.h"
#include "desktop/app.h"
#include "desktop/workspace_change_inventory.h"
#include "desktop/workspace_change_snapshots.h"
#include "desktop/workspace_changes_read.h"
#include "fileutil/encoding/encoding.h"
#include "fileutil/fileidentity/fileidentity.h"
#include "fileutil/os_error.h"
#include "fileutil/root.h"
#include "boot/options.h"
#include "provenance/reject_plan.h"
#include "provenance/reject_records.h"

namespace kestrune::desktop {

namespace {

// The identity of "." reached through the open directory, as any later open below
// the handle would reach it.
Result<std::string> WorkspaceRejectHandleIdentity(const fileutil::File& dir) {
  int fd = ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("open workspace root identity: %w", fileutil::PathError("openat", dir.Name(), errno)));
  fileutil::File dot(fd, dir.Name());
  auto identity = fileutil::fileidentity::File(dot.fd());
  if (!identity) return Fail(Errorf("identify workspace root handle: %w", identity.error()));
  return identity;
}

// A directory handle on path, the last element not followed when it is a link, that
// reaches the directory identified as want.
Result<fileutil::File> OpenWorkspaceRejectRoot(const std::string& path, const std::string& want,
                                               std::string_view role) {
  auto dir = fileutil::File::Open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!dir) return Fail(Errorf("open selective reject %s root: %w", role, dir.error()));
  auto identity = WorkspaceRejectHandleIdentity(*dir);
  if (!identity) return Fail(Errorf("selective reject %s root identity changed: %w", role, identity.error()));
  if (*identity != want) {
    return Fail(Errorf("selective reject %s root identity changed: %w", role, kErrWorkspaceGitProbeRootMismatch));
  }
  return std::move(*dir);
}

}  // namespace

Result<provenance::RejectSnapshotAuthority> App::ResolveRejectHunkAuthority(std::string_view tab_id,
                                                                            std::string_view snapshot_id,
                                                                            std::string_view hunk_id) {
  if (strings::TrimSpace(tab_id).empty() || strings::TrimSpace(snapshot_id).empty() ||
      strings::TrimSpace(hunk_id).empty()) {
    return Fail(kErrRejectAuthorityIdentifiers);
  }
  WorkspaceChangeSnapshotCache* cache = services_.workspace_changes ? services_.workspace_changes->Snapshots() : nullptr;
  if (!cache) return Fail(kErrRejectSnapshotStale);
  WorkspaceRejectAuthorityToken token = TRY(cache->RejectAuthorityToken(tab_id, snapshot_id, hunk_id));
  // The reject runs under the tab's controller of now: a snapshot that another
  // controller made, even one published while a replacement was being swapped in,
  // authorises nothing.
  WorkspaceChangesTargetInfo target = WorkspaceChangesTarget(tab_id);
  if (!target.found || WorkspaceControllerBootID(target.ctrl.get()) != token.controller_boot_id) {
    return Fail(kErrRejectSnapshotStale);
  }
  const std::string clean = filepath::Clean(token.file.path);
  if (!WorkspaceChangePathAllowed(token.file.path) || filepath::IsAbs(clean) || !fileutil::IsLocal(clean)) {
    return Fail(kErrWorkspaceChangePathProtected);
  }
  fileutil::File apply = TRY(OpenWorkspaceRejectRoot(token.root_path, token.root_handle_identity, "apply"));
  fileutil::File preview = TRY(OpenWorkspaceRejectRoot(token.root_path, token.root_handle_identity, "preview"));
  if (workspace_change_hooks_.reject_after_root_open) workspace_change_hooks_.reject_after_root_open();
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

TabSeams App::ProgramTabSeams() {
  TabSeams seams;
  seams.build_options = [this](WorkspaceTab&, boot::Options& o) {
    o.RejectSnapshotResolver = [this](std::string_view tab, std::string_view snapshot, std::string_view hunk) {
      return ResolveRejectHunkAuthority(tab, snapshot, hunk);
    };
  };
  return seams;
}

}  // namespace kestrune::desktop
