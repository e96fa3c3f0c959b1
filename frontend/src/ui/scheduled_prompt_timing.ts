// The timing texts of scheduled prompts: reading a task's "interval" (and its daily
// window) into what the page's forms show, writing the forms back into the text the
// scheduler reads, and saying in words when a task runs. The reading follows the
// scheduler's own grammar rule by rule, so the page refuses exactly what the
// scheduler could not run and never shows a timing the scheduler reads otherwise.
import type { HeartbeatTask } from "../api/types";
import { t, tf, windowLanguage } from "./settings/words";

export type ScheduleKind = "daily" | "weekly" | "biweekly" | "monthly" | "yearly";

export interface Schedule {
  kind: ScheduleKind;
  // 0 Sunday .. 6 Saturday, as written (weekly and every second week).
  weekdays: number[];
  month: number;
  day: number;
  hour: number;
  minute: number;
}

// What the page's forms hold. A custom timing is a text the forms cannot show,
// kept as it is.
export type Timing =
  | { form: "schedule"; schedule: Schedule }
  | { form: "interval"; amount: number; unit: "m" | "h"; windowStart: string; windowEnd: string }
  | { form: "custom"; text: string; windowStart: string; windowEnd: string };

export const WEEKDAY_WORDS = ["sun", "mon", "tue", "wed", "thu", "fri", "sat"];
const DAY_NAMES = ["Sundays", "Mondays", "Tuesdays", "Wednesdays", "Thursdays", "Fridays", "Saturdays"];
export const MONTH_NAMES = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November", "December"];
// The period written before the bar: what the scheduler falls back to if it ever
// could not read the schedule.
const PERIOD: Record<ScheduleKind, string> = { daily: "24h", weekly: "168h", biweekly: "336h", monthly: "720h", yearly: "8760h" };

// A decimal number of digits only, surrounding blanks allowed; otherwise the fallback.
export function parsePositiveInt(text: string, fallback: number): number {
  const s = text.trim();
  if (s === "" || !/^[0-9]+$/.test(s)) return fallback;
  return Number(s);
}

export function parseClock(text: string): { hour: number; minute: number } | null {
  const s = text.trim();
  const colon = s.indexOf(":");
  if (colon < 0) return null;
  const hour = parsePositiveInt(s.slice(0, colon), -1);
  const minute = parsePositiveInt(s.slice(colon + 1), -1);
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59) return null;
  return { hour, minute };
}

export function parseWeekday(text: string): number | null {
  const i = WEEKDAY_WORDS.indexOf(text.trim().toLowerCase());
  return i < 0 ? null : i;
}

const UNIT_NS: Record<string, number> = { ns: 1, us: 1e3, "µs": 1e3, "μs": 1e3, ms: 1e6, s: 1e9, m: 60e9, h: 3600e9 };

// A duration of numbers with units ("1h30m", "90s", "1.5h"), in nanoseconds, or the
// error the scheduler gives for it, in the window's language (English as the
// scheduler words it).
function parseDuration(text: string): { ns: number } | { error: string } {
  const quoted = JSON.stringify(text);
  const invalid = { error: tf("time: invalid duration {text}", { text: quoted }) };
  let s = text;
  let sign = 1;
  if (s[0] === "-" || s[0] === "+") {
    sign = s[0] === "-" ? -1 : 1;
    s = s.slice(1);
  }
  if (s === "0") return { ns: 0 };
  if (s === "") return invalid;
  let total = 0;
  while (s !== "") {
    const m = /^([0-9]*)(?:\.([0-9]*))?/.exec(s);
    const whole = m?.[1] ?? "";
    const frac = m?.[2];
    if (whole === "" && !frac) return invalid;
    s = s.slice(m![0].length);
    const unit = /^[^0-9.]*/.exec(s)![0];
    if (unit === "") return { error: tf("time: missing unit in duration {text}", { text: quoted }) };
    if (!(unit in UNIT_NS))
      return { error: tf("time: unknown unit {unit} in duration {text}", { unit: JSON.stringify(unit), text: quoted }) };
    s = s.slice(unit.length);
    total += Number(`${whole || "0"}.${frac || "0"}`) * UNIT_NS[unit];
    if (total > 2 ** 63) return invalid;
  }
  return { ns: sign * total };
}

// The interval before the bar, in milliseconds; a bare number counts minutes, an
// empty text is zero (never runs by itself).
export function parseInterval(interval: string): { ms: number } | { error: string } {
  const bar = interval.indexOf("|");
  const head = bar < 0 ? interval : interval.slice(0, bar);
  if (head === "") return { ms: 0 };
  const last = head[head.length - 1];
  const d = parseDuration(last === "h" || last === "m" || last === "s" ? head : head + "m");
  return "error" in d ? d : { ms: d.ns / 1e6 };
}

export function parseSchedule(interval: string): Schedule | null {
  const bar = interval.indexOf("|");
  if (bar < 0) return null;
  const rest = interval.slice(bar + 1).trim();
  if (rest === "") return null;
  const at = rest.indexOf("@");
  const left = at < 0 ? rest : rest.slice(0, at);
  const clock = parseClock(at < 0 ? "09:00" : rest.slice(at + 1));
  if (!clock) return null;
  const colon = left.indexOf(":");
  const kind = colon < 0 ? left : left.slice(0, colon);
  const args = colon < 0 ? "" : left.slice(colon + 1);
  const s: Schedule = { kind: "daily", weekdays: [], month: 0, day: 0, ...clock };
  switch (kind) {
    case "daily":
      break;
    case "weekly":
    case "biweekly":
      for (const part of args.split(",")) {
        const wd = parseWeekday(part);
        if (wd !== null) s.weekdays.push(wd);
      }
      if (s.weekdays.length === 0) return null;
      break;
    case "monthly":
      s.day = parsePositiveInt(args, 1);
      break;
    case "yearly": {
      const dash = args.indexOf("-");
      s.month = Math.min(12, Math.max(1, parsePositiveInt(dash < 0 ? args : args.slice(0, dash), 1)));
      s.day = dash < 0 ? 1 : parsePositiveInt(args.slice(dash + 1), 1);
      break;
    }
    default:
      return null;
  }
  s.kind = kind;
  return s;
}

export function clockText(hour: number, minute: number): string {
  return `${String(hour).padStart(2, "0")}:${String(minute).padStart(2, "0")}`;
}

// The days in the week's order as a person reads it, Monday first.
function weekOrder(days: number[]): number[] {
  return [...new Set(days)].sort((a, b) => ((a + 6) % 7) - ((b + 6) % 7));
}

function scheduleText(s: Schedule): string {
  const at = `@${clockText(s.hour, s.minute)}`;
  switch (s.kind) {
    case "daily":
      return `daily${at}`;
    case "weekly":
    case "biweekly":
      return `${s.kind}:${weekOrder(s.weekdays).map((d) => WEEKDAY_WORDS[d]).join(",")}${at}`;
    case "monthly":
      return `monthly:${s.day}${at}`;
    case "yearly":
      return `yearly:${s.month}-${s.day}${at}`;
  }
}

// The fields of a task that carry its timing.
export type TimingFields = Pick<HeartbeatTask, "interval" | "timeWindowStart" | "timeWindowEnd">;

export function writeTiming(t: Timing): TimingFields {
  if (t.form === "schedule") return { interval: `${PERIOD[t.schedule.kind]}|${scheduleText(t.schedule)}` };
  const out: TimingFields = { interval: t.form === "interval" ? `${t.amount}${t.unit}` : t.text };
  // A window time is written as HH:MM; one that is not a clock time stays as it is,
  // for timingProblem to refuse.
  const clock = (text: string) => {
    const c = parseClock(text);
    return c ? clockText(c.hour, c.minute) : text;
  };
  if (t.windowStart) out.timeWindowStart = clock(t.windowStart);
  if (t.windowEnd) out.timeWindowEnd = clock(t.windowEnd);
  return out;
}

// The forms' reading of a task's timing: a text the forms would write back to the
// same bytes, or else a custom timing shown as it is.
export function readTiming(task: TimingFields): Timing {
  const windowStart = task.timeWindowStart ?? "";
  const windowEnd = task.timeWindowEnd ?? "";
  const text = task.interval;
  const custom: Timing = { form: "custom", text, windowStart, windowEnd };
  const schedule = parseSchedule(text);
  let timing: Timing | null = null;
  if (schedule) {
    if (!windowStart && !windowEnd) timing = { form: "schedule", schedule };
  } else {
    const m = /^([1-9][0-9]*)([mh])$/.exec(text);
    const windowsRead = (!windowStart || parseClock(windowStart)) && (!windowEnd || parseClock(windowEnd));
    if (m && windowsRead) timing = { form: "interval", amount: Number(m[1]), unit: m[2] as "m" | "h", windowStart, windowEnd };
  }
  if (!timing) return custom;
  const back = writeTiming(timing);
  const same = back.interval === text && (back.timeWindowStart ?? "") === windowStart && (back.timeWindowEnd ?? "") === windowEnd;
  return same ? timing : custom;
}

// Why a timing the user gave cannot run by itself; "" when it can. The same rules the
// scheduler reads it by: a valid schedule, or else an interval above zero.
export function timingProblem(t: Timing): string {
  if (t.form === "schedule") {
    const s = t.schedule;
    if ((s.kind === "weekly" || s.kind === "biweekly") && s.weekdays.length === 0) return tf("Pick at least one day of the week.", {});
    if (s.kind === "monthly" && !(Number.isInteger(s.day) && s.day >= 1 && s.day <= 31)) return tf("The day of the month must be 1 to 31.", {});
    if (s.kind === "yearly" && !(Number.isInteger(s.day) && s.day >= 1 && s.day <= daysInMonth(2024, s.month))) return tf("That day is not in that month.", {});
    const written = writeTiming(t).interval;
    return parseSchedule(written) ? "" : tf("The time {time} is not a clock time.", { time: JSON.stringify(clockText(s.hour, s.minute)) });
  }
  if (t.form === "interval" && !(Number.isInteger(t.amount) && t.amount > 0)) return tf("The interval must be a whole number above zero.", {});
  for (const [word, text] of [["start", t.windowStart], ["end", t.windowEnd]])
    if (text && !parseClock(text)) return tf(word === "start" ? "The window's start {time} is not a clock time (HH:MM)." : "The window's end {time} is not a clock time (HH:MM).", { time: JSON.stringify(text) });
  const fields = writeTiming(t);
  if (parseSchedule(fields.interval)) return "";
  const parsed = parseInterval(fields.interval);
  if ("error" in parsed) return tf("This timing cannot be read: {reason}", { reason: parsed.error });
  if (parsed.ms <= 0) return tf("This timing never runs by itself: the interval must be above zero.", {});
  return "";
}

function listWords(items: string[]): string {
  if (items.length <= 1) return items.join("");
  return tf("{items} and {last}", { items: items.slice(0, -1).join(t(", ")), last: items[items.length - 1]! });
}

function ordinal(n: number): string {
  const tens = n % 100;
  if (tens >= 11 && tens <= 13) return `${n}th`;
  return `${n}${["th", "st", "nd", "rd"][n % 10] ?? "th"}`;
}

function durationWords(ms: number): string {
  const minutes = ms / 60000;
  if (minutes >= 60 && minutes % 60 === 0) return minutes === 60 ? t("hour") : tf("{n} hours", { n: minutes / 60 });
  if (Number.isInteger(minutes)) return minutes === 1 ? t("minute") : tf("{n} minutes", { n: minutes });
  const seconds = ms / 1000;
  return tf("{n} seconds", { n: Number.isInteger(seconds) ? seconds : seconds.toFixed(3) });
}

function scheduleWords(s: Schedule): string {
  const at = clockText(s.hour, s.minute);
  switch (s.kind) {
    case "daily":
      return tf("Every day at {at}", { at });
    case "weekly":
      return tf("{days} at {at}", { days: listWords(weekOrder(s.weekdays).map((d) => t(DAY_NAMES[d]!))), at });
    case "biweekly":
      return tf("{days} of every second week at {at}", { days: listWords(weekOrder(s.weekdays).map((d) => t(DAY_NAMES[d]!))), at });
    case "monthly": {
      const day = Math.max(1, s.day);
      // Chinese counts the day as it is; English says its ordinal.
      const nth = windowLanguage() === "en" ? ordinal(day) : String(day);
      return tf("Every month on the {nth} at {at}", { nth, at }) + (day > 28 ? t(" (the last day in shorter months)") : "");
    }
    case "yearly": {
      const month = t(MONTH_NAMES[s.month - 1]!);
      const day = Math.min(Math.max(1, s.day), daysInMonth(2024, s.month));
      const common = daysInMonth(2023, s.month);
      return tf("Every year on {day} {month} at {at}", { day, month, at }) + (day > common ? tf(" ({day} {month} in other years)", { day: common, month }) : "");
    }
  }
}

// The timing in words, as the scheduler reads it.
export function timingWords(task: TimingFields): string {
  const schedule = parseSchedule(task.interval);
  if (schedule) return scheduleWords(schedule);
  const parsed = parseInterval(task.interval);
  if ("error" in parsed) return tf("Never by itself (the timing cannot be read: {reason})", { reason: parsed.error });
  if (parsed.ms <= 0) return t("Never by itself (no interval)");
  const start = parseClock(task.timeWindowStart ?? "");
  const end = parseClock(task.timeWindowEnd ?? "");
  let window = "";
  if (start && end) window = tf(" between {start} and {end}", { start: clockText(start.hour, start.minute), end: clockText(end.hour, end.minute) });
  else if (start) window = tf(" from {start} until midnight", { start: clockText(start.hour, start.minute) });
  else if (end) window = tf(" from midnight until {end}", { end: clockText(end.hour, end.minute) });
  return tf("Every {duration}", { duration: durationWords(parsed.ms) }) + window;
}

export function daysInMonth(year: number, month: number): number {
  return new Date(year, month, 0).getDate();
}

function at(day: Date, hour: number, minute: number): Date {
  return new Date(day.getFullYear(), day.getMonth(), day.getDate(), hour, minute, 0, 0);
}

// The same clock time n calendar days later (earlier for n below zero).
function addDays(day: Date, n: number): Date {
  return new Date(day.getFullYear(), day.getMonth(), day.getDate() + n, day.getHours(), day.getMinutes(), day.getSeconds());
}

function monthly(year: number, month: number, day: number, hour: number, minute: number): Date {
  const d = Math.min(Math.max(day, 1), daysInMonth(year, month));
  return new Date(year, month - 1, d, hour, minute, 0, 0);
}

// Whole weeks between the Mondays that start the two moments' weeks, counted in
// calendar days as the scheduler counts them.
function weekParity(anchor: Date, day: Date): number {
  const monday = (d: Date) => addDays(d, -((d.getDay() + 6) % 7));
  const a = monday(anchor);
  const b = monday(day);
  const days = Math.round((Date.UTC(b.getFullYear(), b.getMonth(), b.getDate()) - Date.UTC(a.getFullYear(), a.getMonth(), a.getDate())) / 86400000);
  return Math.floor(Math.abs(days) / 7) % 2;
}

// The schedule's slots around now: the latest not later than now (step -1) or the
// first later than now (step +1).
function slot(s: Schedule, now: Date, anchor: Date, step: 1 | -1): Date {
  const later = (d: Date) => (step > 0 ? d > now : d <= now);
  if (s.kind === "monthly" || s.kind === "yearly") {
    // This month's (year's) slot, else the one before (after) it.
    for (let i = 0; ; i++) {
      const d = s.kind === "monthly" ? monthSlot(now, step * i, s) : monthly(now.getFullYear() + step * i, s.month, s.day, s.hour, s.minute);
      if (later(d) || i >= 2) return d;
    }
  }
  for (let i = 0; i <= 15; i++) {
    const day = addDays(now, step * i);
    const d = at(day, s.hour, s.minute);
    if (!later(d)) continue;
    if (s.kind !== "daily" && !s.weekdays.includes(day.getDay())) continue;
    if (s.kind === "biweekly" && weekParity(anchor, d) !== 0) continue;
    return d;
  }
  return now;
}

function monthSlot(now: Date, shift: number, s: Schedule): Date {
  const first = new Date(now.getFullYear(), now.getMonth() + shift, 1);
  return monthly(first.getFullYear(), first.getMonth() + 1, s.day, s.hour, s.minute);
}

// When the scheduler next starts the task, in words: a time, or that it runs at its
// next check (every 30 seconds) because a slot or interval is due already.
export function nextRunWords(task: HeartbeatTask, now: Date, when: (d: Date) => string): string {
  if (!task.enabled) return t("Off: runs only when you run it now");
  const created = task.createdAt ?? 0;
  const last = task.lastRunAt ?? 0;
  const s = parseSchedule(task.interval);
  if (s) {
    const anchor = new Date(created || last || now.getTime());
    const previous = slot(s, now, anchor, -1);
    const served = (created && previous.getTime() < created) || (last && last >= previous.getTime());
    return served ? when(slot(s, now, anchor, 1)) : t("Within a minute (a slot is due)");
  }
  const parsed = parseInterval(task.interval);
  if ("error" in parsed || parsed.ms <= 0) return t("Never by itself");
  const ref = last || created;
  let next = new Date(ref ? Math.max(ref + parsed.ms, now.getTime()) : now.getTime());
  const start = parseClock(task.timeWindowStart ?? "");
  const end = parseClock(task.timeWindowEnd ?? "");
  if (start && !inWindow(next, task)) {
    const open = at(next, start.hour, start.minute);
    next = open >= next ? open : addDays(open, 1);
  } else if (!start && end && !inWindow(next, task)) next = at(addDays(next, 1), 0, 0);
  return next.getTime() <= now.getTime() ? t("Within a minute") : when(next);
}

function inWindow(d: Date, task: HeartbeatTask): boolean {
  const start = parseClock(task.timeWindowStart ?? "");
  const end = parseClock(task.timeWindowEnd ?? "");
  const m = d.getHours() * 60 + d.getMinutes();
  const s = start ? start.hour * 60 + start.minute : 0;
  const e = end ? end.hour * 60 + end.minute : 0;
  if (!start && !end) return true;
  if (!end) return m >= s;
  if (!start) return m < e;
  if (s < e) return s <= m && m < e;
  return m >= s || m < e;
}
