// What a rewind's preview and its outcome say. The back end names each file's action,
// the conflict found on it and the outcome by code; the page says them in words of the
// interface's language, and keeps a code it does not know as it came.
import type { RewindPreviewItemView, RewindResultView } from "../api/types";
import { t, tf } from "./settings/words";

// What a rewind found on a file since its checkpoint.
function conflictWords(conflict: string): string {
  switch (conflict) {
    case "created":
      return t("created since");
    case "modified":
      return t("changed since");
    case "deleted":
      return t("deleted since");
    case "unknown-post-state":
      return t("its state since is unknown");
    default:
      return conflict;
  }
}

// One file of a rewind's preview: what the rewind does to it, and what it found there.
export function rewindItemLine(i: RewindPreviewItemView): string {
  const does = i.action === "delete" ? tf("Delete {path}", { path: i.path }) : i.action === "write" ? tf("Write back {path}", { path: i.path }) : `${i.action} ${i.path}`;
  return i.conflict ? tf("{does} ({conflict})", { does, conflict: conflictWords(i.conflict) }) : does;
}

// A rewind's outcome in words.
export function rewindOutcome(outcome: RewindResultView["outcome"]): string {
  switch (outcome) {
    case "applied":
      return t("Applied");
    case "unchanged":
      return t("Unchanged");
    case "partial":
      return t("Partly applied");
    case "rejected":
      return t("Rejected");
    default:
      return outcome;
  }
}
