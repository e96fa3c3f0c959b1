// A health check that could not finish, said as what went wrong and what to do; the
// knowledge base's own report (with the record and the file it names) stays under
// "Details", for whoever mends the store.
import { reasonOf, showNotice } from "../notices";
import { refusedAs } from "../settings/refused";
import { kt } from "./words";
import { withDetails } from "./saved";

// The causes the back end gives a failed check, by the kind of its refusal (the words
// are in the interface's language, so the page never reads them to tell one from
// another).
const CAUSES: [string, () => string][] = [
  ["store-damaged",
    () => kt("The health check could not finish: a record of the knowledge base is damaged. Nothing was changed. Restore the knowledge base from a backup under “Backups and saved memories” and run the check again.")],
  ["store-not-permitted",
    () => kt("The health check could not finish: Kestrune may not read or write a file of the knowledge base. Make sure the knowledge folder belongs to you and can be read and written, then run the check again.")],
  ["disk-full",
    () => kt("The health check could not finish: the disk is full, so its report could not be kept. Free some space and run the check again.")],
  ["store-read-only",
    () => kt("The health check could not finish: the knowledge base can only be read just now, so its report could not be kept. Run the check again once it can be written.")],
  ["deletion-unfinished",
    () => kt("The health check could not finish: a deletion is not finished yet. Resume it under Unfinished deletions, then run the check again.")],
  ["store-file-missing",
    () => kt("The health check could not finish: a file of the knowledge base is missing. Restore the knowledge base from a backup under “Backups and saved memories” and run the check again.")],
];

const OTHER = () =>
  kt("The health check could not finish. Nothing was changed. Run it again; if it fails again, the details say what the knowledge base reported.");

export function lintFailureWords(err: unknown): string {
  const cause = CAUSES.find(([kind]) => refusedAs(err, kind));
  return cause ? cause[1]() : OTHER();
}

export function showLintFailure(err: unknown): HTMLElement {
  // The store's report in the window's language where the back end gave its forms.
  return withDetails(showNotice(() => lintFailureWords(err), "warn"), [reasonOf(err)]);
}
