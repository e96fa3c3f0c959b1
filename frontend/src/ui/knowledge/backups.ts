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
import { counted, kt, ktf } from "./words";
import { onLanguage } from "../settings/words";

export const KNOWLEDGE_BACKUPS = "knowledge-backups";

export function backupsSection(tab: () => string): HTMLElement {
  const outcome = h("div", { class: "knowledge-backups-outcome", attrs: { role: "status" } });
  const say = (...lines: string[]) =>
    outcome.replaceChildren(...lines.map((l) => h("div", { class: "knowledge-outcome-line" }, l)));

  const exporting: HTMLButtonElement = button(kt("Export a backup…"), () => {
    exporting.disabled = true;
    call("KnowledgeExportBackup")
      .then((path) => say(path ? ktf("The knowledge backup was written to {path}.", { path }) : kt("No file was chosen; nothing was written.")),
        (err) => reportFailure("Exporting the knowledge backup", err))
      .finally(() => (exporting.disabled = false));
  }, { class: "knowledge-export-backup" });

  const restoring: HTMLButtonElement = button(kt("Restore a backup…"), () => {
    restoring.disabled = true;
    call("KnowledgeRestoreBackup")
      .then((r) => say(r.cancelled ? kt("No file was chosen; nothing was restored.")
        : counted(r.imported, "Restored 1 object; {skipped} already here.", "Restored {n} objects; {skipped} already here.", { skipped: r.skipped })),
        (err) => reportFailure("Restoring the knowledge backup", err))
      .finally(() => (restoring.disabled = false));
  }, { class: "knowledge-restore-backup" });

  const review = h("div", { class: "knowledge-legacy-review" });
  const inventory: HTMLButtonElement = button(kt("Find saved memories"), () => {
    inventory.disabled = true;
    call("KnowledgeLegacyInventory", tab())
      .then((items) => {
        const fresh = items.filter((i) => !i.alreadySeen);
        say(items.length === 0 ? kt("There are no saved memories for this workspace.")
          : counted(items.length, "1 saved memory, {fresh} not yet in knowledge.", "{n} saved memories, {fresh} not yet in knowledge.", { fresh: fresh.length }),
          ...items.map((i) => ktf(i.alreadySeen ? "In knowledge: {name}" : "Not yet: {name}", { name: i.title || i.name })));
      }, (err) => reportFailure("Finding saved memories", err))
      .finally(() => (inventory.disabled = false));
  }, { class: "knowledge-legacy-inventory" });

  const shadow: HTMLButtonElement = button(kt("Copy them for review"), () => {
    shadow.disabled = true;
    call("KnowledgeShadowMigrateLegacy", tab())
      .then((r) => {
        say(counted(r.imported, "1 memory was copied for review; {skipped} already in knowledge.", "{n} memories were copied for review; {skipped} already in knowledge.", { skipped: r.skipped }));
        reviewJournals(review, r, say);
      }, (err) => reportFailure("Copying saved memories", err))
      .finally(() => (shadow.disabled = false));
  }, { class: "knowledge-legacy-shadow" });

  // The section is made once with the page: its fixed words follow a later change of
  // the interface's language; what an action answered stays as it was said.
  const title = h("div", { class: "card-title" });
  const label = () => {
    title.textContent = kt("Backups and saved memories");
    exporting.textContent = kt("Export a backup…");
    restoring.textContent = kt("Restore a backup…");
    inventory.textContent = kt("Find saved memories");
    shadow.textContent = kt("Copy them for review");
  };
  label();
  onLanguage(label);
  return h(
    "div",
    { class: KNOWLEDGE_BACKUPS },
    title,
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
  const complete: HTMLButtonElement = button(counted(ids.length, "Make the copy knowledge", "Make the {n} copies knowledge"), () => {
    complete.disabled = true;
    call("KnowledgeCompleteLegacyMigration", ids).then(
      (done) => {
        into.replaceChildren();
        say(counted(done.length, "1 saved memory is now knowledge.", "{n} saved memories are now knowledge."));
      },
      (err) => {
        complete.disabled = false;
        reportFailure("Completing the migration", err);
      },
    );
  }, { class: "knowledge-legacy-complete" });
  into.replaceChildren(
    ...r.journals.map((j) => h("div", { class: "knowledge-legacy-copy" }, ktf("{name} ({phase})", { name: j.legacyRef, phase: phaseWords(j.phase) }))),
    complete,
  );
}

// A copy's step of the move, said in words; a step this page does not know shows as
// the store names it.
const PHASES: Record<string, string> = {
  inventory: "found",
  shadow: "copied, waiting for your word",
  reconcile: "being compared with knowledge",
  cutover: "being made knowledge",
  complete: "now knowledge",
  failed: "not copied: it failed",
};

function phaseWords(phase: string): string {
  return Object.prototype.hasOwnProperty.call(PHASES, phase) ? kt(PHASES[phase]) : phase;
}
