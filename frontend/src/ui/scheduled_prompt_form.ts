// The form of one scheduled prompt: its title and prompt, where it runs, its timing
// (a schedule at a clock time, or an interval with an optional daily window, or a
// custom text kept as it was written), its tool approval and what each run does.
// The form hands back only the fields the user could change here; a timing or an
// approval the user did not touch is left exactly as it was stored.
import type { HeartbeatTask, WorkspaceMeta } from "../api/types";
import { button, h } from "./dom";
import { checkbox, labelled, select, textInput } from "./settings/fields";
import {
  MONTH_NAMES,
  WEEKDAY_WORDS,
  clockText,
  parseClock,
  readTiming,
  timingProblem,
  writeTiming,
  type Schedule,
  type ScheduleKind,
  type Timing,
} from "./scheduled_prompt_timing";
import { sayInto, t, tf, type Saying } from "./settings/words";

export const APPROVAL_MODES: Array<[string, string]> = [
  ["ask", "Ask before tools run"],
  ["auto", "Run safe tools, ask for the rest"],
  ["yolo", "Run every tool without asking"],
];

type TimingChoice = ScheduleKind | "interval" | "custom";

const TIMING_CHOICES: Array<[TimingChoice, string]> = [
  ["daily", "Every day"],
  ["weekly", "Every week, on chosen days"],
  ["biweekly", "Every second week, on chosen days"],
  ["monthly", "Every month, on a day"],
  ["yearly", "Every year, on a date"],
  ["interval", "Every few minutes or hours"],
  ["custom", "Custom timing"],
];

// Monday first, as a week is read.
const DAY_ORDER = [1, 2, 3, 4, 5, 6, 0];
const DAY_LABELS = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];

// What a saved form changes of a task.
export type TaskEdit = Partial<HeartbeatTask> & { clear: Array<keyof HeartbeatTask> };

export interface FormHooks {
  save(edit: TaskEdit): void;
  cancel(): void;
}

function numberInput(value: number, min: number, max: number): HTMLInputElement {
  const input = textInput(String(value), "number");
  input.min = String(min);
  input.max = String(max);
  input.step = "1";
  return input;
}

function timeInput(value: string): HTMLInputElement {
  return textInput(value, "time");
}

function row(cls: string, ...children: HTMLElement[]): HTMLElement {
  return h("div", { class: `hb-row ${cls}` }, ...children);
}

export class TaskForm {
  readonly el = h("div", { class: "hb-form", attrs: { role: "group" } });
  private readonly error = h("p", { class: "hb-form-error settings-status settings-status-failed", attrs: { role: "alert" } });
  private readonly title: HTMLInputElement;
  private readonly prompt = h("textarea", { class: "hb-f-prompt", attrs: { rows: "4" } });
  private readonly where: HTMLSelectElement;
  private readonly kind: HTMLSelectElement;
  private readonly days = new Map<number, HTMLInputElement>();
  private readonly monthDay: HTMLInputElement;
  private readonly month: HTMLSelectElement;
  private readonly yearDay: HTMLInputElement;
  private readonly clock: HTMLInputElement;
  private readonly amount: HTMLInputElement;
  private readonly unit: HTMLSelectElement;
  private readonly windowStart: HTMLInputElement;
  private readonly windowEnd: HTMLInputElement;
  private readonly custom: HTMLInputElement;
  private readonly approval: HTMLSelectElement;
  private readonly newEach: HTMLInputElement;
  private readonly notify: HTMLInputElement;
  private readonly monthHint = h("small", { class: "settings-hint hb-month-hint" }, t("Shorter months use their last day."));
  private readonly yoloWarning = h(
    "p",
    { class: "hb-yolo-warning settings-status-failed" },
    t("Every tool this prompt's run asks for then runs without asking you, in a background tab you may not be looking at."),
  );
  private readonly rows: Record<string, HTMLElement> = {};
  // The id a new task was given at its first save.
  newId = "";
  private readonly storedRoot: string;
  private timingTouched = false;
  private approvalTouched = false;

  // task is the stored task being changed, or null for a new one.
  constructor(
    private readonly task: HeartbeatTask | null,
    folders: WorkspaceMeta[],
    private readonly hooks: FormHooks,
  ) {
    const given = task;
    const timing = given ? readTiming(given) : null;
    const schedule: Schedule = timing?.form === "schedule" ? timing.schedule : { kind: "daily", weekdays: [], month: 1, day: 1, hour: 9, minute: 0 };

    this.title = textInput(given?.title ?? "");
    this.title.classList.add("hb-f-title");
    this.prompt.value = given?.prompt ?? "";
    const root = given?.scope === "project" ? (given.workspaceRoot ?? "") : "";
    this.storedRoot = root;
    const places: Array<[string, string]> = [["", t("Everywhere (a global conversation)")]];
    for (const f of folders) places.push([f.path, tf("Project folder {name}", { name: f.name || f.path })]);
    if (root && !folders.some((f) => f.path === root)) places.push([root, tf("Project folder {name}", { name: root })]);
    this.where = select(places, root);
    this.where.classList.add("hb-f-where");

    const choice: TimingChoice = !timing ? "daily" : timing.form === "schedule" ? timing.schedule.kind : timing.form;
    this.kind = select(TIMING_CHOICES.map(([v, w]): [string, string] => [v, t(w)]), choice);
    this.kind.classList.add("hb-f-kind");
    for (const d of DAY_ORDER) {
      const box = checkbox(schedule.weekdays.includes(d));
      box.dataset.day = WEEKDAY_WORDS[d];
      this.days.set(d, box);
    }
    this.monthDay = numberInput(schedule.kind === "monthly" ? schedule.day : 1, 1, 31);
    this.monthDay.classList.add("hb-f-month-day");
    this.month = select(MONTH_NAMES.map((m, i): [string, string] => [String(i + 1), t(m)]), String(schedule.kind === "yearly" ? schedule.month : 1));
    this.month.classList.add("hb-f-month");
    this.yearDay = numberInput(schedule.kind === "yearly" ? schedule.day : 1, 1, 31);
    this.yearDay.classList.add("hb-f-year-day");
    this.clock = timeInput(clockText(schedule.hour, schedule.minute));
    this.clock.classList.add("hb-f-clock");

    const interval = timing?.form === "interval" ? timing : null;
    const windowed = timing && timing.form !== "schedule" ? timing : null;
    this.amount = numberInput(interval?.amount ?? 30, 1, 100000);
    this.amount.classList.add("hb-f-amount");
    this.unit = select([["m", t("minutes")], ["h", t("hours")]], interval?.unit ?? "m");
    this.unit.classList.add("hb-f-unit");
    // Text rather than time fields: a window written by hand ("9:5") shows as it is.
    this.windowStart = textInput(windowed?.windowStart ?? "");
    this.windowStart.placeholder = t("HH:MM");
    this.windowStart.classList.add("hb-f-window-start");
    this.windowEnd = textInput(windowed?.windowEnd ?? "");
    this.windowEnd.placeholder = t("HH:MM");
    this.windowEnd.classList.add("hb-f-window-end");
    this.custom = textInput(timing?.form === "custom" ? timing.text : "");
    this.custom.classList.add("hb-f-custom");

    // A stored mode the three words do not name runs as "ask"; the form shows that,
    // with the stored text beside it, until the user picks one.
    const stored = given?.approvalMode ?? "ask";
    const known = APPROVAL_MODES.some(([v]) => v === stored);
    this.approval = select(APPROVAL_MODES.map(([v, w]): [string, string] => [v, t(w)]), known ? stored : "ask");
    this.approval.classList.add("hb-f-approval");
    const storedNote = known ? null : h("small", { class: "settings-hint hb-stored-approval" }, tf("Stored as “{mode}”, which runs as ask.", { mode: stored }));
    this.newEach = checkbox(given?.newConversationEachRun ?? false);
    this.newEach.classList.add("hb-f-new");
    this.notify = checkbox(given?.notifyChannels ?? false);
    this.notify.classList.add("hb-f-notify");

    const dayBoxes = h(
      "div",
      { class: "hb-days", attrs: { role: "group", "aria-label": t("Days of the week") } },
      ...DAY_ORDER.map((d) => labelled(t(DAY_LABELS[d]!), this.days.get(d)!)),
    );
    this.rows.days = row("hb-days-row", h("span", { class: "settings-label" }, t("On")), dayBoxes);
    this.rows.monthDay = row("hb-month-day-row", labelled(t("Day of the month"), this.monthDay), this.monthHint);
    this.rows.date = row("hb-date-row", labelled(t("Month"), this.month), labelled(t("Day"), this.yearDay));
    this.rows.clock = row("hb-clock-row", labelled(t("At"), this.clock));
    this.rows.amount = row("hb-amount-row", labelled(t("Every"), this.amount), labelled(t("Unit"), this.unit));
    this.rows.custom = row("hb-custom-row", labelled(t("Custom timing"), this.custom, t("As the scheduler reads it: 30m, 2h, 45 (minutes) or 24h|daily@09:00.")));
    this.rows.window = row(
      "hb-window-row",
      labelled(t("Only from"), this.windowStart),
      labelled(t("until"), this.windowEnd, t("Leave both empty to run at any time of day. A window may span midnight.")),
    );

    const timingFields = [this.kind, this.monthDay, this.month, this.yearDay, this.clock, this.amount, this.unit, this.windowStart, this.windowEnd, this.custom, ...this.days.values()];
    for (const f of timingFields)
      for (const ev of ["input", "change"])
        f.addEventListener(ev, () => {
          this.timingTouched = true;
          this.showTiming();
        });
    this.approval.addEventListener("change", () => {
      this.approvalTouched = true;
      this.showApproval();
    });

    this.el.append(
      h("h3", {}, given ? t("Change the scheduled prompt") : t("New scheduled prompt")),
      labelled(t("Title"), this.title),
      labelled(t("Prompt"), this.prompt),
      labelled(t("Runs in"), this.where),
      labelled(t("Timing"), this.kind),
      this.rows.days,
      this.rows.monthDay,
      this.rows.date,
      this.rows.clock,
      this.rows.amount,
      this.rows.custom,
      this.rows.window,
      row("hb-approval-row", labelled(t("Tools"), this.approval), ...(storedNote ? [storedNote] : [])),
      this.yoloWarning,
      labelled(t("Start a new conversation for every run"), this.newEach),
      labelled(t("Send its progress to the bot chats"), this.notify, t("Only direct chats of the bots' listed users receive it.")),
      this.error,
      h("div", { class: "hb-form-actions" }, button(t("Save"), () => this.submit(), { class: "hb-save" }), button(t("Cancel"), () => this.hooks.cancel(), { class: "hb-cancel" })),
    );
    this.showTiming();
    this.showApproval();
  }

  focus(): void {
    this.title.focus();
  }

  private showTiming(): void {
    const k = this.kind.value as TimingChoice;
    const show: Record<string, boolean> = {
      days: k === "weekly" || k === "biweekly",
      monthDay: k === "monthly",
      date: k === "yearly",
      clock: k !== "interval" && k !== "custom",
      amount: k === "interval",
      custom: k === "custom",
      window: k === "interval" || k === "custom",
    };
    for (const [name, el] of Object.entries(this.rows)) el.hidden = !show[name];
    this.monthHint.hidden = !(Number(this.monthDay.value) > 28);
  }

  private showApproval(): void {
    this.yoloWarning.hidden = this.approval.value !== "yolo";
  }

  // The timing the form shows now, or why it cannot be one.
  private timing(): Timing | Saying {
    const k = this.kind.value as TimingChoice;
    const windowStart = this.windowStart.value;
    const windowEnd = this.windowEnd.value;
    if (k === "custom") return { form: "custom", text: this.custom.value, windowStart, windowEnd };
    if (k === "interval") {
      const amount = Number(this.amount.value);
      return { form: "interval", amount: this.amount.value.trim() === "" ? NaN : amount, unit: this.unit.value as "m" | "h", windowStart, windowEnd };
    }
    const clock = parseClock(this.clock.value);
    if (!clock) return () => t("Pick the time of day it runs at.");
    const weekdays = [...this.days].filter(([, box]) => box.checked).map(([d]) => d);
    const day = Number(k === "monthly" ? this.monthDay.value : this.yearDay.value);
    return { form: "schedule", schedule: { kind: k, weekdays, month: Number(this.month.value), day, ...clock } };
  }

  private submit(): void {
    // Said again in a new language for as long as the form is open.
    const problem = (text: Saying) => sayInto(this.error, text);
    const title = this.title.value.trim();
    if (!title) return problem(() => t("Give the prompt a title."));
    if (!this.prompt.value.trim()) return problem(() => t("Write the prompt it sends."));
    const edit: TaskEdit = { title, prompt: this.prompt.value, clear: [] };
    if (!this.task || this.where.value !== this.storedRoot) {
      if (this.where.value) {
        edit.scope = "project";
        edit.workspaceRoot = this.where.value;
      } else if (this.task) edit.clear.push("scope", "workspaceRoot");
    }
    if (!this.task || this.timingTouched) {
      const timing = this.timing();
      if (typeof timing === "string" || typeof timing === "function") return problem(timing);
      if (timingProblem(timing)) return problem(() => timingProblem(timing));
      const fields = writeTiming(timing);
      edit.interval = fields.interval;
      if (fields.timeWindowStart) edit.timeWindowStart = fields.timeWindowStart;
      else edit.clear.push("timeWindowStart");
      if (fields.timeWindowEnd) edit.timeWindowEnd = fields.timeWindowEnd;
      else edit.clear.push("timeWindowEnd");
    }
    if (!this.task || this.approvalTouched) edit.approvalMode = this.approval.value;
    if (this.newEach.checked !== (this.task?.newConversationEachRun ?? false)) {
      if (this.newEach.checked) edit.newConversationEachRun = true;
      else edit.clear.push("newConversationEachRun");
    }
    if (this.notify.checked !== (this.task?.notifyChannels ?? false)) {
      if (this.notify.checked) edit.notifyChannels = true;
      else edit.clear.push("notifyChannels");
    }
    sayInto(this.error, "");
    this.hooks.save(edit);
  }

  // A refusal, said where the user is looking: the page's own words follow the
  // language, the back end's stay as they came.
  refused(text: Saying): void {
    sayInto(this.error, text);
  }
}
