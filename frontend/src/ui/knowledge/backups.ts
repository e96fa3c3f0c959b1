// Backups of the knowledge and the move of older saved memories into it, as one
// section any page can mount: backupsSection(tab) gives the element, acting for the
// legacy memories of the tab that tab() names when an action starts (a page without
// tabs passes () => "": the active tab). Export and restore choose
// their file in the system's dialogs; the migration goes inventory, copy for review,
// then the person's confirmation.
import type { LegacyMigrationResult, MigrationJournal } from "../../api/types";
import { call } from "../../api/client";
import { h, button } from "../dom";
import { reportFailure } from "../notices";

export const KNOWLEDGE_BACKUPS = "knowledge-backups";

export function backupsSection(tab: () => string): HTMLElement {
  const outcome = h("div", { class: "knowledge-backups-outcome", attrs: { role: "status" } });
  const say = (...lines: string[]) =>
    outcome.replaceChildren(...lines.map((l) => h("div", { class: "knowledge-outcome-line" }, l)));

  const exporting: HTMLButtonElement = button("Export a backup…", () => {
    exporting.disabled = true;
    call("KnowledgeExportBackup")
      .then((path) => say(path ? `The knowledge backup was written to ${path}.` : "No file was chosen; nothing was written."),
        (err) => reportFailure("Exporting the knowledge backup", err))
      .finally(() => (exporting.disabled = false));
  }, { class: "knowledge-export-backup" });

  const restoring: HTMLButtonElement = button("Restore a backup…", () => {
    restoring.disabled = true;
    call("KnowledgeRestoreBackup")
      .then((r) => say(r.cancelled ? "No file was chosen; nothing was restored."
        : `Restored ${r.imported} ${r.imported === 1 ? "object" : "objects"}; ${r.skipped} already here.`),
        (err) => reportFailure("Restoring the knowledge backup", err))
      .finally(() => (restoring.disabled = false));
  }, { class: "knowledge-restore-backup" });

  const review = h("div", { class: "knowledge-legacy-review" });
  const inventory: HTMLButtonElement = button("Find saved memories", () => {
    inventory.disabled = true;
    call("KnowledgeLegacyInventory", tab())
      .then((items) => {
        const fresh = items.filter((i) => !i.alreadySeen);
        say(items.length === 0 ? "There are no saved memories for this workspace."
          : `${items.length} saved ${items.length === 1 ? "memory" : "memories"}, ${fresh.length} not yet in knowledge.`,
          ...items.map((i) => `${i.alreadySeen ? "In knowledge" : "Not yet"}: ${i.title || i.name}`));
      }, (err) => reportFailure("Finding saved memories", err))
      .finally(() => (inventory.disabled = false));
  }, { class: "knowledge-legacy-inventory" });

  const shadow: HTMLButtonElement = button("Copy them for review", () => {
    shadow.disabled = true;
    call("KnowledgeShadowMigrateLegacy", tab())
      .then((r) => {
        say(`${r.imported} ${r.imported === 1 ? "memory was" : "memories were"} copied for review; ${r.skipped} already in knowledge.`);
        reviewJournals(review, r, say);
      }, (err) => reportFailure("Copying saved memories", err))
      .finally(() => (shadow.disabled = false));
  }, { class: "knowledge-legacy-shadow" });

  return h(
    "div",
    { class: KNOWLEDGE_BACKUPS },
    h("div", { class: "card-title" }, "Backups and saved memories"),
    h("div", { class: "knowledge-add-row" }, exporting, restoring),
    h("div", { class: "knowledge-add-row" }, inventory, shadow),
    review,
    outcome,
  );
}

// The copies waiting for the person's word, and the one button that makes them
// knowledge.
function reviewJournals(into: HTMLElement, r: LegacyMigrationResult, say: (...lines: string[]) => void): void {
  const ids = r.journals.map((j: MigrationJournal) => j.id);
  if (ids.length === 0) return into.replaceChildren();
  const complete: HTMLButtonElement = button(`Make the ${ids.length} ${ids.length === 1 ? "copy" : "copies"} knowledge`, () => {
    complete.disabled = true;
    call("KnowledgeCompleteLegacyMigration", ids).then(
      (done) => {
        into.replaceChildren();
        say(`${done.length} saved ${done.length === 1 ? "memory is" : "memories are"} now knowledge.`);
      },
      (err) => {
        complete.disabled = false;
        reportFailure("Completing the migration", err);
      },
    );
  }, { class: "knowledge-legacy-complete" });
  into.replaceChildren(
    ...r.journals.map((j) => h("div", { class: "knowledge-legacy-copy" }, `${j.legacyRef} (${j.phase})`)),
    complete,
  );
}
