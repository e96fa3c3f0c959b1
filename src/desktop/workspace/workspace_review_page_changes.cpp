// A tab's change list: the workspace pinned once, the journal bound to one state,
// git, the candidate reads and attribution in between, and both re-checked before the
// list and its snapshot are published. Whatever changed underneath gives a stale
// list with its reason, never a list that mixes two states.
#include <typeinfo>

#include "base/format.h"
#include "base/hash.h"
#include "base/strings.h"
#include "desktop/core/workspace_files_paths.h"
#include "desktop/workspace/workspace_change_hooks.h"
#include "desktop/workspace/workspace_change_inventory.h"
#include "desktop/workspace/workspace_change_selection.h"
#include "desktop/workspace/workspace_change_views.h"
#include "desktop/workspace/workspace_changes_git.h"
#include "desktop/workspace/workspace_changes_read.h"
#include "desktop/workspace/workspace_git_history.h"
#include "desktop/workspace/workspace_review_page.h"
#include "event/event.h"
#include "provenance/attribution.h"

namespace kestrune::desktop {

// With a reader the live journal binding is returned as it is. Without one a binding is built here
// from constants and the arguments: epoch 0, generation 0, Current true and the caller's own root
// and identity, so two of them for the same root and controller compare as the same state.
control::CheckpointProvenanceSnapshot WorkspaceCheckpointBinding(const control::SessionAPI* ctrl,
                                                                 const control::ProvenanceReader* reader,
                                                                 std::string_view base, std::string_view identity) {
  if (ctrl && reader) return reader->CheckpointProvenanceSnapshot();
  control::CheckpointProvenanceSnapshot b;
  b.ControllerEpoch = 0;
  b.Current = true;
  checkpoint::JournalView& j = b.Journal;
  j.generation = 0;
  j.root = std::string(base);
  j.root_identity = std::string(identity);
  j.retention_floor = 0;
  j.history_authority_version = 0;
  j.high_watermark = 0;
  j.history_gap_through = 0;
  j.session_id = ctrl ? "legacy-checkpoint-view" : "workspace-only";
  // A workspace without a controller has no session history that could be lacking, so its empty
  // journal counts as complete. The view built from a controller without a reader is marked
  // incomplete.
  j.history_complete = ctrl == nullptr;
  if (!ctrl) return b;
  for (const checkpoint::Meta& m : ctrl->HistoryGroup().Checkpoints()) {
    checkpoint::Checkpoint cp;
    cp.turn = m.turn;
    cp.time = m.time;
    cp.prompt = m.prompt;
    for (const std::string& p : m.paths) {
      // Just the path is known from the checkpoint metadata; the other fields of the snap keep
      // their defaults.
      checkpoint::FileSnap snap;
      snap.path = p;
      cp.files.push_back(std::move(snap));
    }
    j.turns.push_back(std::move(cp));
  }
  return b;
}

// Two bindings are the same state when both are current and epoch, generation and session agree.
// The root is not compared, so callers check it separately with WorkspaceBindingMatchesRoot.
bool SameWorkspaceCheckpointBinding(const control::CheckpointProvenanceSnapshot& a,
                                    const control::CheckpointProvenanceSnapshot& b) {
  return a.Current && b.Current && a.ControllerEpoch == b.ControllerEpoch &&
         a.Journal.generation == b.Journal.generation && a.Journal.session_id == b.Journal.session_id;
}

std::string WorkspaceSnapshotCacheID(std::string_view root_token, std::string_view session_id, uint64_t epoch,
                                     uint64_t generation) {
  // The NUL between the fields keeps their borders in the hash: without it the pairs "ab", "c" and
  // "a", "bc" would give one id. The same four values give the same id again.
  std::string joined = std::string(root_token) + '\0' + std::string(session_id) + '\0' + std::to_string(epoch) +
                       '\0' + std::to_string(generation);
  return "workspace-" + Sha256Hex(joined).substr(0, 32);
}

std::string WorkspaceControllerBootID(const control::SessionAPI* ctrl) {
  if (!ctrl) return "";
  // The type name comes from the implementation, so the id is good for comparison within one build
  // and not as a lasting name.
  std::string text = Sprintf("%s:%d", typeid(*ctrl).name(), static_cast<int64_t>(ctrl->ObjectSequence()));
  return "controller-" + Sha256Hex(text).substr(0, 32);
}

namespace {

WorkspaceChangesView WorkspaceChangesUnavailable(WorkspaceChangesView v, std::string err) {
  v.git_available = false;
  v.git_state = "unavailable";
  v.git_err = std::move(err);
  return v;
}

// Drops the files and everything said about omissions, but keeps the git fields, so a git error
// set just before still reaches the page.
WorkspaceChangesView MarkWorkspaceChangesStale(WorkspaceChangesView v, std::string reason) {
  v.files.clear();
  v.partial = false;
  v.partial_reason.clear();
  v.omitted_count = 0;
  v.omitted_groups.clear();
  v.stale = true;
  v.stale_reason = std::move(reason);
  return v;
}

// The first reason wins while the groups pile up: "git-output-limited" from the probe stays even
// if the selection is cut as well. Duplicate groups are left for the caller to merge.
void WorkspaceChangesAddPartial(WorkspaceChangesView& v, std::string_view reason,
                                const std::vector<WorkspaceChangeOmittedGroup>& groups) {
  v.partial = true;
  if (v.partial_reason.empty()) v.partial_reason = std::string(reason);
  v.omitted_groups.insert(v.omitted_groups.end(), groups.begin(), groups.end());
}

// The git fields of a view from what the probe said.
void WorkspaceChangesApplyProbe(WorkspaceChangesView& v, const WorkspaceGitProbe& probe) {
  const WorkspaceChangeOmittedGroup uncounted{"", 0, "untracked", false};
  // The two limit errors and a folder without a repository leave git_available alone, since git
  // did answer; any other error marks git unavailable and keeps its text.
  if (!probe.err) {
    v.git_branch = probe.result.branch;
  } else if (probe.err.Is(kErrWorkspaceChangeCandidateLimit)) {
    WorkspaceChangesAddPartial(v, "workspace-detail-limited", {uncounted});
  } else if (probe.err.Is(kErrWorkspaceGitStatusOutputLimit)) {
    WorkspaceChangesAddPartial(v, "git-output-limited", {uncounted});
  } else if (probe.err.Is(kErrWorkspaceNotGitRepository)) {
    v.git_state = "not_repository";
  } else {
    v.git_available = false;
    v.git_state = "unavailable";
    v.git_err = probe.err.Text();
  }
  // Looked at even after an error, because a probe that failed on a limit can still carry omitted
  // groups; the reason set above then stays.
  if (probe.result.partial) WorkspaceChangesAddPartial(v, probe.result.partial_reason, probe.result.omitted_groups);
}

}  // namespace

WorkspaceChangesView WorkspaceReviewPage::WorkspaceChanges(std::string_view tab_id) {
  return WorkspaceChangesScoped(tab_id, "workspace");
}

void WorkspaceReviewPage::SetWorkspaceChangeHooks(WorkspaceChangeHooks hooks) {
  *workspace_change_hooks_ = std::move(hooks);
}

WorkspaceChangesView WorkspaceReviewPage::WorkspaceChangesScoped(std::string_view tab_id, std::string_view scope) {
  const bool session_scope = strings::ToLower(strings::TrimSpace(scope)) == "session";
  const WorkspaceChangesView initial;
  const std::string id(strings::TrimSpace(tab_id));
  WorkspaceChangesTargetInfo target = WorkspaceChangesTarget(id);
  if (!target.found) return WorkspaceChangesUnavailable(initial, Sprintf("tab %q not found", id));
  const std::string root_text(strings::TrimSpace(target.root));
  const auto protected_text = kErrWorkspaceChangePathProtected.Text();
  // The root is checked as the tab states it and again once resolved, as resolving may lead to a
  // different folder. Blank and "." skip the first check because the base then comes from the tab.
  if (!root_text.empty() && root_text != "." && !WorkspaceChangeAbsoluteRootAllowed(root_text)) {
    return WorkspaceChangesUnavailable(initial, protected_text);
  }
  auto base = root_text.empty() || root_text == "." ? WorkspaceBaseForTab(target.tab_id)
                                                     : WorkspaceBaseFromRoot(root_text);
  if (!base) return WorkspaceChangesUnavailable(initial, base.error().Text());
  if (!WorkspaceChangeAbsoluteRootAllowed(*base)) return WorkspaceChangesUnavailable(initial, protected_text);
  WorkspaceChangeSnapshotCache* cache = options_.change_snapshots();
  // Taken before anything is read and handed back when publishing, so the cache can judge the list
  // by when its request began. Both attempts share it.
  const WorkspaceChangeRequest begun = cache ? cache->BeginRequest(target.tab_id) : WorkspaceChangeRequest{};
  const WorkspaceChangeHooks& hooks = *workspace_change_hooks_;
  // ctrl and reader are borrowed from target, which has to stay in scope until the method returns.
  const control::SessionAPI* ctrl = target.ctrl.get();
  const control::ProvenanceReader* reader = ctrl ? ctrl->ProvenanceSnapshots() : nullptr;
  auto target_current = [&] { return WorkspaceChangesTargetCurrent(target.tab_id, target.root, ctrl); };

  WorkspaceChangesView v;
  // Only a moved checkpoint binding earns the second attempt; a changed root or tab returns at
  // once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Starts from a blank view so that partial reasons and groups of a dropped attempt do not leak
    // into the next.
    v = initial;
    auto opened = hooks.open_root ? hooks.open_root(*base) : OpenWorkspaceChangeRoot(*base);
    if (!opened) return WorkspaceChangesUnavailable(v, opened.error().Text());
    WorkspaceChangeRoot root = std::move(*opened);
    if (hooks.after_root_open) hooks.after_root_open();
    // The tab may have been given another root or controller between the lookup of the target and
    // the opening of the folder.
    if (!root.StillCurrent() || !target_current()) return MarkWorkspaceChangesStale(v, "workspace-root-changed");
    control::CheckpointProvenanceSnapshot binding = WorkspaceCheckpointBinding(ctrl, reader, *base, root.Identity());
    if (!binding.Current) continue;
    if (!WorkspaceBindingMatchesRoot(*base, root.Identity(), binding)) {
      return MarkWorkspaceChangesStale(v, "checkpoint-root-mismatch");
    }
    // The filtered copy feeds selection and classification; binding keeps the full journal until
    // the snapshot has taken its ids from it.
    checkpoint::JournalView journal = FilterWorkspaceChangeJournal(*base, binding.Journal);
    WorkspaceGitProbe probe = session_scope   ? WorkspaceGitMetadataForRoot(&root)
                              : hooks.git_status ? hooks.git_status(&root)
                                                 : WorkspaceGitStatusForRoot(&root);
    if (probe.result.root_identity != root.Identity()) {
      v = WorkspaceChangesUnavailable(v, kErrWorkspaceGitProbeRootMismatch.Text());
      return MarkWorkspaceChangesStale(v, "git-root-mismatch");
    }
    WorkspaceChangesApplyProbe(v, probe);
    if (!root.StillCurrent()) return MarkWorkspaceChangesStale(v, "workspace-root-changed");
    WorkspaceChangeSelection sel =
        SelectWorkspaceChangeInventory(*base, probe.result.entries, kWorkspaceChangeSelectLimit, journal);
    if (sel.partial) WorkspaceChangesAddPartial(v, sel.partial_reason, sel.omitted_groups);
    // Merged before counting, since the probe and the selection may both have added the same
    // group.
    v.omitted_groups = MergeWorkspaceChangeOmittedGroups(v.omitted_groups);
    v.omitted_count = WorkspaceChangeOmittedCount(v.omitted_groups);

    const std::string token = WorkspaceRootToken(root.Identity());
    WorkspaceCandidates read = ReadWorkspaceCandidates(&root, sel.paths, kWorkspaceCandidateFileLimit,
                                                       kWorkspaceCandidateTotalBudget, hooks.before_candidate_open);
    std::vector<provenance::FileState> states = provenance::ClassifyObserved(read.observations, sel.git, journal);
    // Without a reader the binding is made of constants, so reading it again could show no change.
    if (reader) {
      control::CheckpointProvenanceSnapshot again = WorkspaceCheckpointBinding(ctrl, reader, *base, root.Identity());
      // If the generation was 7 before the reads and is 8 now, the files and the journal belong to
      // different moments; the list is thrown away and built anew from 8.
      if (!SameWorkspaceCheckpointBinding(binding, again) ||
          !WorkspaceBindingMatchesRoot(*base, root.Identity(), again)) {
        continue;
      }
    }
    if (hooks.before_publish) hooks.before_publish();
    // The last check before the root's handle moves into the snapshot; from here on a change can
    // be noticed only by the cache.
    if (!root.StillCurrent() || !target_current()) return MarkWorkspaceChangesStale(v, "tab-authority-changed");

    auto snapshot = std::make_unique<WorkspaceChangeSnapshot>();
    snapshot->id = WorkspaceSnapshotCacheID(token, binding.Journal.session_id, binding.ControllerEpoch,
                                            binding.Journal.generation);
    snapshot->tab_id = target.tab_id;
    snapshot->root_id = token;
    snapshot->root_path = *base;
    snapshot->root_handle_identity = root.Identity();
    snapshot->session_id = binding.Journal.session_id;
    snapshot->controller_boot_id = WorkspaceControllerBootID(ctrl);
    snapshot->controller_epoch = binding.ControllerEpoch;
    snapshot->journal_generation = binding.Journal.generation;
    snapshot->root = root.ReleaseSnapshotRoot();
    // Must follow the snapshot fields above, which read binding.Journal; the views then see the
    // filtered journal.
    binding.Journal = std::move(journal);
    WorkspaceChangeViewsInput views;
    views.root_token = token;
    views.states = std::move(states);
    views.contents = &read.contents;
    views.reasons = &read.reasons;
    // The input points at locals, and the snapshot is still owned here, so the views have to be
    // built before it moves into the cache.
    views.snapshot = snapshot.get();
    views.binding = &binding;
    v.files = WorkspaceChangeViews(views);
    root.Close();
    // With no cache no snapshot could authorise a reject, so the list is withheld as stale.
    if (!cache) return MarkWorkspaceChangesStale(v, "invalid-snapshot");
    WorkspaceChangePublication pub = cache->ReplaceAtRequest(std::move(snapshot), begun);
    if (!pub.published) return MarkWorkspaceChangesStale(v, pub.reason);
    return v;
  }
  // Reached when both attempts met a binding that was not current or moved during the reads.
  return MarkWorkspaceChangesStale(v, "checkpoint-binding-changed");
}

}  // namespace kestrune::desktop
