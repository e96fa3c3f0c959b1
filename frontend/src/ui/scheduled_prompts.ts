// The scheduled prompts page of the settings window: every prompt the scheduler runs
// by itself, with its timing in words, where it runs, when it last ran and runs next;
// adding, changing, switching and deleting them, running one now, and reading the
// list again from its file. The scheduler keeps the whole list, so every change is
// made on the list as the scheduler holds it at that moment and saved whole against
// that list's revision: a run that finished meanwhile keeps the time it recorded,
// and a change made meanwhile elsewhere (another window or process, a hand edit) is
// never put back unseen.
import type { HeartbeatRunState, HeartbeatTask, HeartbeatTaskList, WorkspaceMeta } from "../api/types";
import { call, on } from "../api/client";
import { button, h } from "./dom";
import { reasonOf, reportFailure } from "./notices";
import { checkbox, labelled } from "./settings/fields";
import { refusedAs } from "./settings/refused";
import type { SettingsPage } from "./settings/frame";
import { languageTag, madeSaying, saidIn, sayInto, t, tf, windowLanguage, type Saying } from "./settings/words";
import { nextRunWords, timingWords } from "./scheduled_prompt_timing";
import { APPROVAL_MODES, TaskForm, type TaskEdit } from "./scheduled_prompt_form";
import { OPEN_SCHEDULED_RUN } from "./scheduled_run";
import { ReadsInOrder } from "./reads_in_order";

export const SIGNED_OUT = "Scheduled prompts start once you are signed in.";

// The scheduler's refusal of a save against a list that changed since it was read, by
// its kind: its words are the back end's, in whatever language it says them.
const TASKS_CHANGED = "scheduled-prompts-changed";

// What a person edits of a task: everything but what runs record.
function definition(task: HeartbeatTask | undefined): string {
  if (!task) return "";
  const { topicId: _topic, lastRunAt: _last, createdAt: _created, ...rest } = task;
  return JSON.stringify(Object.keys(rest).sort().map((k) => [k, rest[k as keyof typeof rest]]));
}

// The ids a change adds, removes or alters.
function touched(before: HeartbeatTask[], after: HeartbeatTask[]): string[] {
  const ids = new Set([...before, ...after].map((x) => x.id));
  const same = (id: string) => JSON.stringify(before.find((x) => x.id === id)) === JSON.stringify(after.find((x) => x.id === id));
  return [...ids].filter((id) => !same(id));
}

function runWords(run: HeartbeatRunState, task: HeartbeatTask): string {
  const since = when(run.since);
  const minutes = String(run.waitLimitMinutes);
  switch (run.state) {
    case "running":
      return t("Running now.");
    case "waiting_approval":
      return tf("Waiting for your approval since {when}. It stops if nobody answers within {minutes} minutes.", { when: since, minutes });
    case "waiting_answer":
      return tf("Waiting for your answer since {when}. It stops if nobody answers within {minutes} minutes.", { when: since, minutes });
    case "completed":
      return tf("The last run finished at {when}.", { when: since });
    case "failed":
      return tf("The last run failed at {when}; its conversation says why.", { when: since });
    case "cancelled":
      return tf("The last run was stopped at {when}.", { when: since });
    case "timed_out":
      return tf("The last run was stopped at {when}: nobody answered it within {minutes} minutes.", { when: since, minutes });
    case "not_started":
      // A folder that is gone stays gone: the person is told what mends it.
      return run.reason === "workspace-missing"
        ? tf("The run at {when} could not start: its project folder {folder} is gone. Choose another folder with “{change}”, or delete this prompt.", {
            when: since,
            folder: task.workspaceRoot ?? "",
            change: t("Change"),
          })
        : tf("The run at {when} could not start: its tab could not be opened. It tries again at its next time.", { when: since });
  }
  return "";
}

function when(ms: number): string {
  return new Date(ms).toLocaleString(languageTag(), { weekday: "short", year: "numeric", month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" });
}

function folderName(root: string, folders: WorkspaceMeta[]): string {
  const known = folders.find((f) => f.path === root);
  return known?.name || root.replace(/\/+$/, "").split("/").pop() || root;
}

function whereWords(task: HeartbeatTask, folders: WorkspaceMeta[]): string {
  if (task.scope === "project" && task.workspaceRoot) return tf("In the project folder {name}", { name: folderName(task.workspaceRoot, folders) });
  return t("In a global conversation");
}

function approvalWords(mode: string): string {
  const known = APPROVAL_MODES.find(([v]) => v === mode);
  if (!known) return tf("Tools: ask before tools run (stored as “{mode}”)", { mode });
  // The mode's word inside the line, in lower case in English.
  return tf("Tools: {mode}", { mode: madeSaying(() => (windowLanguage() === "en" ? t(known[1]).toLowerCase() : t(known[1]))) });
}

function applyEdit(task: HeartbeatTask, edit: TaskEdit): HeartbeatTask {
  const { clear, ...fields } = edit;
  const next: HeartbeatTask = { ...task, ...fields };
  for (const key of clear) delete next[key];
  return next;
}

class ScheduledPromptsPage {
  readonly el = h("div", { class: "scheduled-prompts" });
  private readonly toolbar = h("div", { class: "hb-toolbar" });
  private readonly list = h("ul", { class: "hb-list" });
  private readonly formArea = h("div", { class: "hb-form-area" });
  private readonly status = h("p", { class: "settings-status", attrs: { role: "status", "aria-live": "polite" } });
  private folders: WorkspaceMeta[] = [];
  private runs = new Map<string, HeartbeatRunState>();
  private shown = false;
  private form: TaskForm | null = null;
  private pending = 0;
  private changes: Promise<void> = Promise.resolve();
  // The back end answers calls side by side, so the answer to a read can come after
  // that of a read asked later. Each read of the list is numbered when asked, and one
  // asked before the list that is drawn is dropped: a run's end said in the meantime
  // stays on the row, as no later event would put it back.
  private reads = new ReadsInOrder();

  constructor() {
    this.toolbar.append(
      button(t("Add a scheduled prompt"), () => this.openForm(null), { class: "hb-add" }),
      button(t("Read the list again"), () => void this.during(() => this.reload()), { class: "hb-reload", title: t("After editing heartbeat-tasks.json by hand") }),
    );
    this.toolbar.hidden = true;
    this.el.append(
      h("p", { class: "settings-hint" }, t("Prompts the agent runs by itself on a timetable, each in a background tab of its own conversation.")),
      this.toolbar,
      this.list,
      this.formArea,
      this.status,
    );
    void this.during(async () => {
      await Promise.all([this.read(), this.readFolders()]);
    });
    // The scheduler says when a run began, waits for the person, goes on or ends; the
    // list is read again then, so what it shows is what holds without a reload.
    const off = on("heartbeat:changed", () => {
      if (this.el.isConnected) this.shown = true;
      else if (this.shown) return off();
      void this.during(async () => void (await this.read()));
    });
  }

  // While a read, save or run is under way the status line carries data-pending, so
  // whoever waits for the page can tell a settled page from one still waiting.
  private async during(work: () => Promise<void>): Promise<void> {
    this.pending++;
    this.status.dataset.pending = "true";
    this.status.setAttribute("aria-busy", "true");
    try {
      await work();
    } finally {
      if (--this.pending === 0) {
        delete this.status.dataset.pending;
        this.status.removeAttribute("aria-busy");
      }
    }
  }

  private say(text: Saying, failed = false): void {
    sayInto(this.status, text);
    this.status.classList.toggle("settings-status-failed", failed);
  }

  private async readFolders(): Promise<void> {
    try {
      this.folders = await call("ListWorkspaces");
    } catch {
      // Without the folders' names the page shows their paths.
      this.folders = [];
    }
  }

  // The scheduler's list; null before it runs (not signed in yet), undefined when
  // the read failed.
  private async fetch(method: "HeartbeatListTasks" | "HeartbeatReloadTasks"): Promise<HeartbeatTask[] | null | undefined> {
    try {
      return await call(method);
    } catch (err) {
      this.say(reasonOf(err), true);
      reportFailure("Reading the scheduled prompts", err);
      return undefined;
    }
  }

  private async read(): Promise<boolean> {
    const asked = this.reads.ask();
    const [tasks, runs] = await Promise.all([this.fetch("HeartbeatListTasks"), this.fetchRuns()]);
    if (tasks === undefined) return false;
    this.draw(asked, tasks, runs);
    return true;
  }

  private async fetchRuns(): Promise<Map<string, HeartbeatRunState>> {
    try {
      const runs = await call("HeartbeatRunStates");
      return new Map((runs ?? []).map((r) => [r.taskId, r]));
    } catch {
      // Without them the rows show what the list holds.
      return new Map();
    }
  }

  // Draws the list a read numbered asked found (with the runs' states it read beside
  // it), unless a read asked later was drawn already.
  private draw(asked: number, tasks: HeartbeatTask[] | null, runs?: Map<string, HeartbeatRunState>): void {
    if (!this.reads.take(asked)) return;
    if (runs) this.runs = runs;
    this.show(tasks);
  }

  private runLine(task: HeartbeatTask): HTMLElement | null {
    const run = this.runs.get(task.id);
    if (!run) return null;
    // A run that never started has no tab to open.
    if (run.state === "not_started") return h("div", { class: "hb-run-state", attrs: { "data-state": run.state, role: "alert" } }, h("p", { class: "hb-run-words" }, runWords(run, task)));
    const waiting = run.state === "waiting_approval" || run.state === "waiting_answer";
    const open = button(waiting ? (run.state === "waiting_approval" ? t("Open its tab to approve or deny") : t("Open its tab to answer")) : t("Open its tab"), () =>
      document.dispatchEvent(
        new CustomEvent(OPEN_SCHEDULED_RUN, {
          detail: { tabId: run.tabId, pendingKind: waiting ? (run.state === "waiting_approval" ? "approval" : "ask") : "", pendingId: run.pendingId },
        }),
      ),
      { class: "hb-open-run" },
    );
    return h("div", { class: "hb-run-state", attrs: { "data-state": run.state, role: waiting ? "alert" : "status" } }, h("p", { class: "hb-run-words" }, runWords(run, task)), open);
  }

  private async reload(): Promise<void> {
    const asked = this.reads.ask();
    const tasks = await this.fetch("HeartbeatReloadTasks");
    if (tasks === undefined) return;
    this.draw(asked, tasks);
    if (tasks) this.say(() => tasks.length === 1 ? t("The list was read again from its file: 1 scheduled prompt.") : tf("The list was read again from its file: {n} scheduled prompts.", { n: tasks.length }));
  }

  private show(tasks: HeartbeatTask[] | null): void {
    this.el.dataset.state = tasks ? "ready" : "signed-out";
    this.toolbar.hidden = !tasks;
    if (!tasks) {
      this.closeForm();
      this.list.replaceChildren();
      this.say(() => t(SIGNED_OUT));
      return;
    }
    this.list.replaceChildren(...(tasks.length ? tasks.map((task) => this.row(task)) : [h("li", { class: "hb-none" }, t("No scheduled prompts yet."))]));
  }

  private row(task: HeartbeatTask): HTMLElement {
    const on = checkbox(task.enabled);
    on.classList.add("hb-enabled");
    on.addEventListener("change", () =>
      void this.change((list) => list.map((x) => (x.id === task.id ? { ...x, enabled: on.checked } : x)), on.checked ? () => tf("“{title}” is on.", { title: task.title }) : () => tf("“{title}” is off: it runs only when you run it now.", { title: task.title })),
    );
    const now = new Date();
    const li = h(
      "li",
      { class: "hb-task", attrs: { "data-task": task.id, "data-enabled": String(task.enabled) } },
      h("div", { class: "hb-task-head" }, h("strong", { class: "hb-title" }, task.title), labelled(t("On"), on)),
      h("p", { class: "hb-timing" }, timingWords(task)),
      h("p", { class: "hb-where" }, whereWords(task, this.folders)),
      h("p", { class: "hb-last-run" }, tf("Last ran: {when}", { when: task.lastRunAt ? when(task.lastRunAt) : t("never") })),
      h("p", { class: "hb-next-run" }, tf("Next run: {when}", { when: nextRunWords(task, now, (d) => when(d.getTime())) })),
      h("p", { class: "hb-approval" }, approvalWords(task.approvalMode)),
      this.runLine(task),
      h(
        "div",
        { class: "hb-task-actions" },
        button(t("Run now"), () => void this.during(() => this.runNow(task)), { class: "hb-run" }),
        button(t("Change"), () => this.openForm(task), { class: "hb-edit" }),
        button(t("Delete"), () => void this.remove(task), { class: "hb-delete" }),
      ),
    );
    return li;
  }

  private openForm(task: HeartbeatTask | null): void {
    const form = new TaskForm(task, this.folders, {
      save: (edit) => void this.during(() => this.saveForm(form, task, edit)),
      cancel: () => this.closeForm(),
    });
    this.form = form;
    this.formArea.replaceChildren(form.el);
    form.focus();
  }

  private closeForm(): void {
    this.form = null;
    this.formArea.replaceChildren();
  }

  private async saveForm(form: TaskForm, task: HeartbeatTask | null, edit: TaskEdit): Promise<void> {
    if (task) {
      const title = edit.title ?? "";
      const saved = await this.change((list) => {
        if (!list.some((x) => x.id === task.id)) return null;
        return list.map((x) => (x.id === task.id ? applyEdit(x, edit) : x));
      }, () => tf("Saved “{title}”.", { title }));
      if (saved === "gone") form.refused(() => t("This prompt is no longer in the list (it was deleted or the file was changed); the list shows it as it is now."));
      else if (saved === "changed") {
        const words = () =>
          tf("“{title}” was changed elsewhere (in another Kestrune window or in its file) after this page read it, so your change was not saved. The list now shows it as it is; your change is still in the form: save again to put it over theirs.", { title: task.title });
        form.refused(words);
        this.say(words, true);
      }
      else if (saved === "failed") form.refused(saidIn(this.status));
      if (saved === "saved" && this.form === form) this.closeForm();
      return;
    }
    // A form saved again after a failed save keeps its task's id: the scheduler may
    // hold the task from the first try, and it must not be added twice.
    if (!form.newId) {
      try {
        form.newId = await call("HeartbeatGenerateID");
      } catch (err) {
        form.refused(reasonOf(err));
        reportFailure("Making a scheduled prompt", err);
        return;
      }
    }
    const id = form.newId;
    const fresh = applyEdit({ id, title: "", prompt: "", interval: "", enabled: true, approvalMode: "ask", createdAt: Date.now() }, edit);
    // The next run as it was when the prompt was added, in whatever language it is said.
    const added = new Date();
    const saved = await this.change((list) => [...list.filter((x) => x.id !== id), fresh], () => tf("Added “{title}”.", { title: fresh.title }) + " " + nextRunSentence(fresh, added));
    if (saved === "failed" || saved === "changed") form.refused(saidIn(this.status));
    if (saved === "saved" && this.form === form) this.closeForm();
  }

  private async remove(task: HeartbeatTask): Promise<void> {
    let yes = false;
    try {
      yes = await call("ConfirmAction", {
        title: t("Delete the scheduled prompt"),
        message: tf("Delete “{title}”?", { title: task.title }),
        detail: t("It no longer runs. The conversations of its past runs stay."),
        confirmLabel: t("Delete"),
        cancelLabel: t("Cancel"),
        destructive: true,
      });
    } catch (err) {
      reportFailure("The confirmation", err);
      return;
    }
    if (!yes) return;
    await this.during(async () => void (await this.change((list) => list.filter((x) => x.id !== task.id), () => tf("Deleted “{title}”.", { title: task.title }))));
  }

  // Makes one change on the list as the scheduler holds it now and saves the whole
  // list against its revision; a failing save is said and the list read again, so the
  // page shows what holds. A save refused because the list changed elsewhere meanwhile
  // is made again on the new list while the tasks it changes are as they were (the
  // other change was to other tasks), and otherwise refused in words ("changed"), the
  // list showing the other change. Changes go one after the other: two made at once
  // would each save the list without the other's change.
  private change(edit: (list: HeartbeatTask[]) => HeartbeatTask[] | null, done: Saying): Promise<"saved" | "gone" | "changed" | "failed"> {
    const next = this.changes.then(() => this.changeNow(edit, done));
    this.changes = next.then(() => undefined);
    return next;
  }

  private async fetchList(): Promise<HeartbeatTaskList | null | undefined> {
    try {
      return await call("HeartbeatTaskList");
    } catch (err) {
      this.say(reasonOf(err), true);
      reportFailure("Reading the scheduled prompts", err);
      return undefined;
    }
  }

  private async changeNow(edit: (list: HeartbeatTask[]) => HeartbeatTask[] | null, done: Saying): Promise<"saved" | "gone" | "changed" | "failed"> {
    let asked = this.reads.ask();
    let current = await this.fetchList();
    for (let attempt = 0; ; attempt++) {
      if (current === undefined) return "failed";
      if (current === null) {
        this.draw(asked, null);
        return "failed";
      }
      const next = edit(current.tasks);
      if (!next) {
        this.draw(asked, current.tasks);
        return "gone";
      }
      try {
        await call("HeartbeatSaveTasks", next, current.revision);
        break;
      } catch (err) {
        if (!refusedAs(err, TASKS_CHANGED)) {
          await this.read();
          const said = reasonOf(err);
          this.say(() => tf("The scheduled prompts were not saved: {reason}", { reason: said() }), true);
          reportFailure("Saving the scheduled prompts", err);
          return "failed";
        }
        const before = current.tasks;
        asked = this.reads.ask();
        current = await this.fetchList();
        if (!current) continue;
        const now = current.tasks;
        const moved = touched(before, next).find((id) => definition(before.find((x) => x.id === id)) !== definition(now.find((x) => x.id === id)));
        if (moved === undefined && attempt < 5) continue;
        this.draw(asked, now);
        const task = before.find((x) => x.id === moved) ?? now.find((x) => x.id === moved);
        if (task)
          this.say(() => tf("“{title}” was changed elsewhere (in another Kestrune window or in its file) after this page read it, so it was not changed here. The list now shows it as it is: make your change again if you still want it.", { title: task.title }), true);
        else this.say(() => t("The scheduled prompts kept changing elsewhere while this page saved, so your change was not saved. The list now shows them as they are: try again."), true);
        return "changed";
      }
    }
    if (!(await this.read())) return "failed";
    this.say(done);
    return "saved";
  }

  private async runNow(task: HeartbeatTask): Promise<void> {
    this.say(() => tf("Running “{title}”…", { title: task.title }));
    try {
      await call("HeartbeatTriggerNow", task.id);
    } catch (err) {
      this.say(() => tf("“{title}” did not run: {reason}", { title: task.title, reason: reasonOf(err)() }), true);
      reportFailure("Running the scheduled prompt", err);
      return;
    }
    const asked = this.reads.ask();
    const [tasks, runs] = await Promise.all([this.fetch("HeartbeatReloadTasks"), this.fetchRuns()]);
    if (tasks === undefined) return;
    this.draw(asked, tasks, runs);
    const after = tasks?.find((x) => x.id === task.id);
    const run = runs.get(task.id);
    if (after && run?.state === "not_started" && (after.lastRunAt ?? 0) !== (task.lastRunAt ?? 0))
      this.say(() => runWords(run, after), true);
    else if (after && (after.lastRunAt ?? 0) !== (task.lastRunAt ?? 0))
      this.say(() => tf("“{title}” was sent; its conversation “Scheduled: {title}” is in the sidebar.", { title: task.title }));
    else
      this.say(() => tf("“{title}” did not start now: its conversation was busy or not ready. It runs at its next time.", { title: task.title }), true);
  }
}

function nextRunSentence(task: HeartbeatTask, from = new Date()): string {
  return tf("Next run: {when}.", { when: nextRunWords(task, from, (d) => when(d.getTime())) });
}

export const scheduledPromptsPage: SettingsPage = {
  id: "scheduled-prompts",
  title: "Scheduled prompts",
  render: () => new ScheduledPromptsPage().el,
};
