// The usage overview page of the settings window: how much a person worked with the
// agent over a range of days, what it cost, which models, tools, skills and servers
// they used, and what needs their attention. The page keeps no numbers of its own:
// everything it shows is the last view the back end gave for the request it shows,
// and a number the back end does not know is said to be unknown, never drawn as a
// smaller one. Names come from session files and go in as text only.
import type {
  SettingsOverviewGranularity,
  SettingsOverviewProfile,
  SettingsOverviewRange,
  SettingsActivityBucketView,
  SettingsHealthItemView,
  SettingsNullableFloat64View,
  SettingsNullableInt64View,
  SettingsOverviewProgressEvent,
  SettingsOverviewView,
  SettingsRankView,
} from "../api/types";
import { NotAvailable, call, on } from "../api/client";
import { button, h } from "./dom";
import { reportFailure, showNotice } from "./notices";
import type { SettingsContext, SettingsPage } from "./settings/frame";
import { errorText, labelled, select } from "./settings/fields";
import { languageTag, t, tf } from "./settings/words";
import { HEALTH_ITEMS, PARTIAL_REASONS, REFUSALS, VALUE_REASONS } from "./overview_words";

// The key the back end checks a request against: its range, granularity and profile.
export function overviewKey(range: SettingsOverviewRange, granularity: SettingsOverviewGranularity, profile: SettingsOverviewProfile): string {
  return `ov1:${range}:${granularity}:${profile}`;
}

// Whether next may replace the view shown. A view of another request always may
// (the caller has checked next is for the current one). For the same request, answers
// and events can arrive in any order, so an older computation, or the stale value a
// request was served while its refresh ran, never replaces a newer one.
export function replaces(shown: SettingsOverviewView | null, next: SettingsOverviewView): boolean {
  if (!shown || shown.requestKey !== next.requestKey) return true;
  if (next.generation !== shown.generation) return next.generation > shown.generation;
  if (next.generatedAt !== shown.generatedAt) return next.generatedAt > shown.generatedAt;
  return !next.refreshing || shown.refreshing;
}

const RANGES: Array<[SettingsOverviewRange, string]> = [
  ["30d", "Last 30 days"],
  ["90d", "Last 90 days"],
  ["365d", "Last 365 days"],
  ["all", "All time"],
];
const GRANULARITIES: Array<[SettingsOverviewGranularity, string]> = [
  ["day", "By day"],
  ["week", "By week"],
  ["month", "By month"],
];
const PROFILES: Array<[SettingsOverviewProfile, string]> = [
  ["all", "All profiles"],
  ["standard", "Standard"],
  ["student", "Student"],
];

function words(table: Record<string, string>, code: string): string {
  return Object.prototype.hasOwnProperty.call(table, code) ? t(table[code]) : code;
}

function integer(n: number): string {
  return new Intl.NumberFormat(languageTag()).format(n);
}

function percent(r: number): string {
  return new Intl.NumberFormat(languageTag(), { style: "percent", maximumFractionDigits: 1 }).format(r);
}

function days(n: number): string {
  return n === 1 ? t("1 day") : tf("{n} days", { n: integer(n) });
}

function duration(ms: number): string {
  if (ms < 1000) return `${integer(ms)} ms`;
  const s = Math.round(ms / 1000);
  if (s < 60) return `${new Intl.NumberFormat(languageTag(), { maximumFractionDigits: 1 }).format(ms / 1000)} s`;
  const hours = Math.floor(s / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  const seconds = s % 60;
  return [hours > 0 ? `${integer(hours)} h` : "", minutes > 0 ? `${minutes} min` : "", seconds > 0 ? `${seconds} s` : ""].filter(Boolean).join(" ");
}

// A cost in its currency: a symbol before the amount, a code after it.
function money(amount: number, currency: string): string {
  const n = new Intl.NumberFormat(languageTag(), { minimumFractionDigits: 2, maximumFractionDigits: 4 }).format(amount);
  if (!currency) return n;
  return /^[A-Za-z]{2,}$/.test(currency) ? `${n} ${currency}` : `${currency}${n}`;
}

// A known number as a number; an unknown one as a dash with its reason and, where
// part of it was counted, what it is at least.
function nullable(v: SettingsNullableInt64View | SettingsNullableFloat64View | undefined, show: (n: number) => string): HTMLElement {
  if (v && typeof v.value === "number") return h("span", { class: "overview-value" }, show(v.value));
  const reason = v?.unknownReason ?? "";
  // A number that does not apply (the failures of a model, the cost of a period
  // without runs) is not missing: it is said so, without calling it unknown.
  const why = [reason === "not_applicable" ? t(VALUE_REASONS[reason]) : reason ? tf("unknown: {why}", { why: words(VALUE_REASONS, reason) }) : t("unknown")];
  if (v && "lowerBound" in v && typeof v.lowerBound === "number") why.push(tf("at least {n}", { n: show(v.lowerBound) }));
  return h(
    "span",
    { class: "overview-value overview-unknown", attrs: { "data-reason": reason } },
    h("span", { class: "overview-dash", attrs: { "aria-hidden": "true" } }, "—"),
    h("span", { class: "overview-why" }, why.join("; ")),
  );
}

function drawTotals(view: SettingsOverviewView): HTMLElement {
  const x = view.totals;
  const rows: Array<[string, string, HTMLElement]> = [
    ["totalTokens", "Tokens", nullable(x.totalTokens, integer)],
    ["cacheHitRate", "Cache-hit rate", nullable(x.cacheHitRate, percent)],
    ["taskCount", "Sessions worked in", nullable(x.taskCount, integer)],
    ["longestTaskMs", "Longest turn", nullable(x.longestTaskMs, duration)],
    ["activeDays", "Active days", nullable(x.activeDays, integer)],
    ["currentStreakDays", "Current streak", nullable(x.currentStreakDays, days)],
    ["longestStreakDays", "Longest streak", nullable(x.longestStreakDays, days)],
    ["recoveryCount", "Recoveries", nullable(x.recoveryCount, integer)],
  ];
  return h(
    "section",
    { class: "overview-section" },
    h("h3", {}, t("Totals")),
    h(
      "dl",
      { class: "overview-totals" },
      ...rows.map(([key, label, value]) => h("div", { class: "overview-total", attrs: { "data-total": key } }, h("dt", {}, t(label)), h("dd", {}, value))),
    ),
  );
}

function periodName(b: SettingsActivityBucketView, granularity: SettingsOverviewGranularity): string {
  return granularity === "week" ? tf("Week of {key}", { key: b.key }) : b.key;
}

function costCell(b: SettingsActivityBucketView): HTMLElement {
  return nullable(b.cost, (n) => money(n, b.currency));
}

// Bars of the periods' tokens; a period whose tokens are unknown has a marker, not a
// bar that would read as a smaller number.
function drawChart(view: SettingsOverviewView, granularity: SettingsOverviewGranularity): HTMLElement {
  const known = view.buckets.map((b) => (typeof b.totalTokens.value === "number" ? b.totalTokens.value : 0));
  const top = Math.max(1, ...known);
  const chart = h("div", { class: "overview-chart", attrs: { role: "img", "aria-label": t("Tokens per period") } });
  for (const b of view.buckets) {
    const v = b.totalTokens.value;
    const bar = h("div", { class: "overview-bar", attrs: { "data-key": b.key } });
    if (typeof v === "number") {
      bar.style.height = `${(100 * v) / top}%`;
      bar.title = `${periodName(b, granularity)}: ${integer(v)}`;
    } else {
      bar.classList.add("overview-bar-unknown");
      bar.title = `${periodName(b, granularity)}: ${nullable(b.totalTokens, integer).textContent ?? ""}`;
    }
    chart.append(h("div", { class: "overview-bar-slot" }, bar));
  }
  return chart;
}

function table(cls: string, heads: string[], rows: HTMLElement[]): HTMLElement {
  return h("table", { class: cls }, h("thead", {}, h("tr", {}, ...heads.map((x) => h("th", {}, t(x))))), h("tbody", {}, ...rows));
}

function drawPeriods(view: SettingsOverviewView, granularity: SettingsOverviewGranularity): HTMLElement {
  const section = h("section", { class: "overview-section overview-activity" }, h("h3", {}, t("Activity")));
  if (view.buckets.length === 0) {
    section.append(h("p", { class: "settings-empty" }, t("No activity in this range.")));
    return section;
  }
  const rows = view.buckets.map((b) =>
    h(
      "tr",
      { class: "overview-period", attrs: { "data-key": b.key } },
      h("td", { class: "overview-period-name" }, periodName(b, granularity)),
      h("td", { class: "overview-period-tokens" }, nullable(b.totalTokens, integer)),
      h("td", { class: "overview-period-tasks" }, nullable(b.taskCount, integer)),
      h("td", { class: "overview-period-model" }, b.model),
      h("td", { class: "overview-period-cost" }, costCell(b)),
    ),
  );
  section.append(drawChart(view, granularity), table("overview-periods", ["Period", "Tokens", "Turns", "Model", "Cost"], rows));
  return section;
}

function drawRanking(kind: string, title: string, ranks: SettingsRankView[]): HTMLElement {
  const section = h("section", { class: "overview-rank", attrs: { "data-kind": kind } }, h("h4", {}, t(title)));
  if (ranks.length === 0) {
    section.append(h("p", { class: "settings-empty" }, t("None used.")));
    return section;
  }
  const rows = ranks.map((r) =>
    h(
      "tr",
      { class: "overview-rank-row" },
      h("td", { class: "overview-rank-name" }, r.name),
      h("td", { class: "overview-rank-count" }, integer(r.count)),
      h("td", { class: "overview-rank-failures" }, nullable(r.failures, integer)),
      h("td", { class: "overview-rank-success" }, nullable(r.successRate, percent)),
    ),
  );
  section.append(table("overview-rank-table", ["Name", "Uses", "Failures", "Success rate"], rows));
  return section;
}

function drawRankings(view: SettingsOverviewView): HTMLElement {
  return h(
    "section",
    { class: "overview-section overview-rankings" },
    h("h3", {}, t("Rankings")),
    drawRanking("model", "Models", view.models),
    drawRanking("tool", "Tools", view.tools),
    drawRanking("skill", "Skills", view.skills),
    drawRanking("mcp", "MCP servers", view.mcpServers),
  );
}

// An item's action leads to its page where this window has it, and otherwise says so.
function healthAction(item: SettingsHealthItemView, ctx: SettingsContext): HTMLElement | null {
  const page = item.action ?? "";
  if (!page) return null;
  if (ctx.has(page)) return button(page === "models" ? t("Open the models page") : page, () => ctx.open(page), { class: "overview-health-action" });
  return h("span", { class: "overview-health-later" }, tf("The {page} page comes with a later version.", { page }));
}

function drawHealth(view: SettingsOverviewView, ctx: SettingsContext): HTMLElement {
  const section = h("section", { class: "overview-section" }, h("h3", {}, t("Health")));
  if (view.health.length === 0) {
    section.append(h("p", { class: "settings-empty" }, t("Nothing needs your attention.")));
    return section;
  }
  section.append(
    h(
      "ul",
      { class: "overview-health" },
      ...view.health.map((item) =>
        h(
          "li",
          { class: `overview-health-item overview-health-${item.severity === "warning" ? "warning" : "info"}`, attrs: { "data-code": item.code, "data-severity": item.severity } },
          h("span", { class: "overview-health-severity" }, t(item.severity)),
          h("span", { class: "overview-health-text" }, words(HEALTH_ITEMS, item.code)),
          healthAction(item, ctx),
        ),
      ),
    ),
  );
  return section;
}

function drawPartial(view: SettingsOverviewView): HTMLElement | null {
  if (!view.partial && view.skippedRecords <= 0) return null;
  const box = h("div", { class: "overview-partial", attrs: { role: "note" } });
  if (view.partial) {
    box.append(
      h("p", {}, t("These numbers are partial.")),
      h("ul", { class: "overview-partial-reasons" }, ...view.partialReasons.map((r) => h("li", { attrs: { "data-reason": r } }, words(PARTIAL_REASONS, r)))),
    );
  }
  if (view.skippedRecords > 0)
    box.append(h("p", { class: "overview-skipped" }, view.skippedRecords === 1 ? t("1 record was skipped.") : tf("{n} records were skipped.", { n: integer(view.skippedRecords) })));
  return box;
}

type Pending = "" | "asking" | "forced";

class OverviewPage {
  readonly el = h("div", { class: "overview" });
  private range: SettingsOverviewRange = "30d";
  private granularity: SettingsOverviewGranularity = "day";
  private profile: SettingsOverviewProfile = "all";
  private shown: SettingsOverviewView | null = null;
  private asked = 0;
  private pending: Pending = "";
  private progress: { generation: number; records: number } | null = null;
  private refreshFailed = false;
  // While session files change under the overview, an answer waits for them.
  private waiting = false;
  private failure = "";
  private readonly state = h("p", { class: "settings-status overview-state", attrs: { role: "status", "aria-live": "polite" } });
  private readonly error = h("div", { class: "overview-error" });
  private readonly content = h("div", { class: "overview-content" });
  private readonly off: Array<() => void> = [];

  constructor(private readonly ctx: SettingsContext) {
    const choose = <V extends string>(label: string, options: Array<[V, string]>, value: V, set: (v: V) => void) => {
      const el = select(options.map(([v, text]) => [v, t(text)]), value);
      el.addEventListener("change", () => {
        set(el.value as V);
        void this.ask(false);
      });
      return labelled(t(label), el);
    };
    const controls = h(
      "div",
      { class: "overview-controls" },
      choose("Range", RANGES, this.range, (v) => (this.range = v)),
      choose("Period", GRANULARITIES, this.granularity, (v) => (this.granularity = v)),
      choose("Profile", PROFILES, this.profile, (v) => (this.profile = v)),
      button(t("Refresh"), () => void this.ask(true), { class: "overview-refresh" }),
    );
    this.el.append(controls, this.state, this.error, this.content);
    this.off.push(
      on("settings:overview-progress", (p) => this.alive() && this.onProgress(p)),
      on("settings:overview-updated", (v) => this.alive() && this.take(v)),
      on("settings:overview-waiting", (w) => this.alive() && this.onWaiting(w.waiting)),
    );
  }

  private key(): string {
    return overviewKey(this.range, this.granularity, this.profile);
  }

  // The window replaces a page's body when it shows another page or closes; a page
  // that is gone stops listening at the next event.
  private alive(): boolean {
    if (this.el.isConnected) return true;
    for (const f of this.off.splice(0)) f();
    return false;
  }

  async ask(force: boolean): Promise<void> {
    const key = this.key();
    const seq = ++this.asked;
    this.pending = force ? "forced" : "asking";
    this.progress = null;
    this.refreshFailed = false;
    this.failure = "";
    this.error.replaceChildren();
    // The figures of another request never stay on screen under this one's controls.
    if (this.shown && this.shown.requestKey !== key) this.drop();
    this.drawState();
    try {
      const view = await call("SettingsOverview", { requestKey: key, range: this.range, granularity: this.granularity, profile: this.profile, force });
      if (seq === this.asked) this.pending = "";
      this.take(view, seq === this.asked);
    } catch (err) {
      if (seq !== this.asked) return;
      this.pending = "";
      this.fail(err);
    }
  }

  private drop(): void {
    this.shown = null;
    this.content.replaceChildren();
    delete this.el.dataset.requestKey;
  }

  // A view for the request the page shows, unless it is older than the one shown.
  // A refusal stays until the answer of a request asked after it: a late answer or
  // event of an earlier computation is not the view of the request that failed.
  private take(view: SettingsOverviewView, answered = false): void {
    if (this.failure && !answered) return;
    if (view.requestKey !== this.key() || !replaces(this.shown, view)) return;
    this.shown = view;
    this.failure = "";
    this.error.replaceChildren();
    if (!view.refreshing) this.refreshFailed = false;
    if (this.progress && this.progress.generation <= view.generation && !view.refreshing) this.progress = null;
    this.el.dataset.requestKey = view.requestKey;
    this.el.dataset.generation = String(view.generation);
    this.el.dataset.cacheHit = String(view.cacheHit);
    this.el.dataset.refreshing = String(view.refreshing);
    const partial = drawPartial(view);
    this.content.replaceChildren(
      ...(partial ? [partial] : []),
      drawTotals(view),
      drawPeriods(view, this.granularity),
      drawRankings(view),
      drawHealth(view, this.ctx),
    );
    this.drawState();
  }

  private onProgress(p: SettingsOverviewProgressEvent): void {
    if (p.requestKey !== this.key()) return;
    const last = this.progress;
    if (last && (p.generation < last.generation || (p.generation === last.generation && p.processedRecords < last.records))) return;
    if (p.done) {
      this.progress = null;
      // A refresh that ended without a new view leaves the figures of before it.
      if (!p.updated && !this.pending && this.shown?.refreshing) this.refreshFailed = true;
    } else {
      this.progress = { generation: p.generation, records: p.processedRecords };
    }
    this.drawState();
  }

  private onWaiting(waiting: boolean): void {
    this.waiting = waiting;
    this.drawState();
  }

  // A refused request leaves no figure on screen as if it were current.
  private fail(err: unknown): void {
    this.drop();
    this.progress = null;
    const text = errorText(err);
    this.failure = err instanceof NotAvailable ? text : words(REFUSALS, text);
    // The notice says the refusal again in a new language, by the code it came as.
    const notice = err instanceof NotAvailable ? null : showNotice(() => tf("The usage overview could not be read: {why}", { why: words(REFUSALS, text) }), "warn");
    const retry = () => {
      notice?.remove();
      void this.ask(false);
    };
    if (notice) notice.insertBefore(button(t("Try again"), retry, { class: "overview-retry" }), notice.lastChild);
    else reportFailure("The usage overview", err);
    this.error.replaceChildren(h("p", { class: "settings-status-failed" }, this.failure), button(t("Try again"), retry, { class: "overview-retry" }));
    this.drawState();
  }

  // One line says where the figures stand: being read (with the count of records
  // the scan has read), shown from memory while a refresh runs, or computed when.
  private drawState(): void {
    let kind = "";
    let text = "";
    // A refresh's line is two texts, each written as said, so that a change of
    // language says both again.
    let parts: string[] = [];
    const read = this.progress ? tf("Reading the sessions: {n} records read…", { n: integer(this.progress.records) }) : "";
    if (this.pending && this.waiting) {
      kind = "waiting";
      text = t("Waiting for a session change to finish…");
    } else if (this.pending && (!this.shown || this.pending === "forced")) {
      kind = this.progress ? "progress" : "pending";
      text = read || (this.pending === "forced" ? t("Computing afresh…") : t("Reading the usage…"));
    } else if (this.failure) {
      kind = "failed";
    } else if (this.shown && this.refreshFailed) {
      kind = "refresh-failed";
      text = t("The refresh failed; the numbers shown are from before it.");
    } else if (this.shown?.refreshing) {
      kind = "refreshing";
      parts = [t("Shown from memory; refreshing…"), read].filter(Boolean);
    } else if (this.progress) {
      kind = "progress";
      text = read;
    } else if (this.shown) {
      kind = "ready";
      const time = new Date(this.shown.generatedAt).toLocaleString(languageTag());
      text = this.shown.cacheHit ? tf("Computed at {time}, kept from an earlier scan.", { time }) : tf("Computed at {time}.", { time });
    }
    this.el.dataset.state = kind;
    if (parts.length > 1) this.state.replaceChildren(...parts.flatMap((p, i) => (i ? [" ", p] : [p])));
    else this.state.textContent = parts[0] ?? text;
    this.state.classList.toggle("settings-status-failed", kind === "refresh-failed");
  }
}

export const overviewPage: SettingsPage = {
  id: "overview",
  title: "Overview",
  render: (ctx) => {
    const page = new OverviewPage(ctx);
    void page.ask(false);
    return page.el;
  },
};
