// A health check that could not finish, said as what went wrong and what to do; the
// knowledge base's own report (with the record and the file it names) stays under
// "Details", for whoever mends the store.
import { showNotice } from "../notices";
import { kt } from "./words";
import { withDetails } from "./saved";

// What the store's refusals say, the cause each names, first match wins.
const CAUSES: [RegExp, () => string][] = [
  [/knowledge store is corrupt|failed verification|hash collision/i,
    () => kt("The health check could not finish: a record of the knowledge base is damaged. Nothing was changed. Restore the knowledge base from a backup under “Backups and saved memories” and run the check again.")],
  [/permission denied|operation not permitted/i,
    () => kt("The health check could not finish: Kestrune may not read a file of the knowledge base. Make sure the knowledge folder belongs to you and can be read, then run the check again.")],
  [/no space left/i,
    () => kt("The health check could not finish: the disk is full, so its report could not be kept. Free some space and run the check again.")],
  [/read-only/i,
    () => kt("The health check could not finish: the knowledge base can only be read just now, so its report could not be kept. Run the check again once it can be written.")],
  [/deletion barrier/i,
    () => kt("The health check could not finish: a deletion is not finished yet. Resume it under Unfinished deletions, then run the check again.")],
  [/no such file|object not found/i,
    () => kt("The health check could not finish: a file of the knowledge base is missing. Restore the knowledge base from a backup under “Backups and saved memories” and run the check again.")],
];

const OTHER = () =>
  kt("The health check could not finish. Nothing was changed. Run it again; if it fails again, the details say what the knowledge base reported.");

export function lintFailureWords(err: unknown): string {
  const said = err instanceof Error ? err.message : String(err);
  const cause = CAUSES.find(([pattern]) => pattern.test(said));
  return cause ? cause[1]() : OTHER();
}

export function showLintFailure(err: unknown): HTMLElement {
  const said = err instanceof Error ? err.message : String(err);
  return withDetails(showNotice(() => lintFailureWords(err), "warn"), [said]);
}
