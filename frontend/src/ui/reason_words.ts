// The reasons the changes panel and the review give, in the person's words. The back
// end names most reasons by code; the rest are texts of their own.
import { t } from "./settings/words";

// What the back end's reason codes mean, for the person reading the panel. A reason
// not listed here is text (git's refusal, a failed write's cause) and is shown as it
// came: a path or name in it keeps its dashes.
export const REASONS: Record<string, string> = {
  "workspace-root-changed": "the workspace folder changed while the view was built",
  "checkpoint-root-mismatch": "the session's checkpoints belong to another folder",
  "git-root-mismatch": "git answered for another folder",
  "tab-authority-changed": "the tab changed while the view was built",
  "invalid-snapshot": "the view could not be kept for rejecting hunks",
  "checkpoint-binding-changed": "the session's checkpoints kept changing while the view was built",
  "workspace-detail-limited": "the workspace has more files than the view looks at",
  "git-output-limited": "git listed more than the view reads",
  "file-size-limit-exceeded": "the file is too large to show its hunks",
  "aggregate-byte-limit-exceeded": "the changed files together are too large to show more hunks",
  "rename-untrusted": "it was renamed in a way the view cannot follow",
  "incomplete-multi-path": "a change touched several paths and not all were recorded",
  "diff-parse-failed": "its change could not be cut into hunks",
  "diff-too-large": "its change is too large to cut into hunks",
  "encoding-mismatch": "its text encoding changed",
  binary: "it is a binary file",
  "git-only": "only git knows of this change",
  // What is known of a file the agent did not write: git's view of it, not the agent's.
  "missing-writer-receipt": "the agent did not write this file, so there is no record of what it held before",
  "no-writer-receipt": "the agent did not write this file, so there is no record of what it held before",
  "untrusted-writer-receipt": "the agent's last write of this file did not finish, so its earlier copy cannot be relied on",
  "history-incomplete": "part of the record of this file's changes is missing",
  "create-operation": "the agent made it as a new file",
  // Why a file's hunks cannot be shown or rejected.
  "hunk-ineligible": "its change is not one whose hunks can be rejected",
  "missing-before-state": "there is no copy of it from before the agent's change",
  "invalid-snapshot-scope": "the view does not know its folder or session",
  "eol-changed": "its line endings changed",
  "before-state-mismatch": "its copy from before does not match the record",
  "unsupported-encoding": "it is not UTF-8 text",
  "mixed-eol": "it mixes line endings",
  "delete-operation": "the agent deleted it",
  "rename-operation": "the agent renamed it",
  "unlink-operation": "the agent removed it",
  "unsupported-operation": "the agent changed it in a way hunks cannot show",
  "incomplete-operation": "the agent's last change of it did not finish",
  "multi-path-operation": "the agent's last change touched several paths at once",
  "after-state-missing": "there is no record of it after the agent's change",
  "history-discontinuous": "its record of changes has gaps",
  "current-observation-unknown": "its current state could not be read",
  "current-missing": "it no longer exists",
  // Why a previewed reject no longer holds.
  "stale-tab": "the tab changed since the preview",
  "stale-root": "the workspace folder changed since the preview",
  "stale-session": "the session changed since the preview",
  "stale-controller-boot": "the program restarted since the preview",
  "stale-controller-epoch": "the session was restarted since the preview",
  "stale-journal-generation": "the session's record of changes moved on since the preview",
  "stale-snapshot": "the file's view changed since the preview",
  "stale-hunk": "the hunk is no longer in the file's view",
  "stale-current-fingerprint": "the file changed since the preview",
  "stale-result-fingerprint": "what the reject would write changed since the preview",
  "stale-root-handle": "the workspace folder was replaced since the preview",
  "overlapping-edit": "the file was edited where the hunk lies",
  "context-shifted": "the lines around the hunk moved",
  "external-after-agent-force-required": "the file was changed outside the agent after its last write",
};

// A code through the catalogue by what it is; any other reason as it came.
export function reasonWords(reason: string): string {
  return Object.prototype.hasOwnProperty.call(REASONS, reason) ? t(REASONS[reason]) : reason;
}
