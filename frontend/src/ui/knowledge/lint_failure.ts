// A health check that could not finish, said as what went wrong and what to do; the
// knowledge base's own report (with the record and the file it names) stays under
// "Details", for whoever mends the store.
import { reasonOf, showNotice } from "../notices";
import { kt } from "./words";
import { withDetails } from "./saved";

// What the store's refusals say, the cause each names, first match wins. The back end
// says the store's refusals, and the system's words of an errno inside them, in the
// interface's language, so each is known by its English, Simplified and Traditional
// forms (the back end's catalogue entries of the same name).
const CAUSES: [RegExp, () => string][] = [
  [/knowledge store is corrupt|failed verification|hash collision|知识库已损坏|知識庫已損壞|未通过校验|未通過校驗/i,
    () => kt("The health check could not finish: a record of the knowledge base is damaged. Nothing was changed. Restore the knowledge base from a backup under “Backups and saved memories” and run the check again.")],
  [/permission denied|operation not permitted|权限不够|權限不足|不允许的操作|不允許的操作/i,
    () => kt("The health check could not finish: Kestrune may not read a file of the knowledge base. Make sure the knowledge folder belongs to you and can be read, then run the check again.")],
  [/no space left|设备上没有空间|裝置上已無空間/i,
    () => kt("The health check could not finish: the disk is full, so its report could not be kept. Free some space and run the check again.")],
  [/read-only|只读|唯讀/i,
    () => kt("The health check could not finish: the knowledge base can only be read just now, so its report could not be kept. Run the check again once it can be written.")],
  [/deletion barrier|正在删除中|正在刪除中|正在进行的删除|正在進行的刪除/i,
    () => kt("The health check could not finish: a deletion is not finished yet. Resume it under Unfinished deletions, then run the check again.")],
  [/no such file|object not found|没有那个文件或目录|沒有此一檔案或目錄|找不到这条知识|找不到這筆知識/i,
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
  // The store's report in the window's language where the back end gave its forms.
  return withDetails(showNotice(() => lintFailureWords(err), "warn"), [reasonOf(err)]);
}
