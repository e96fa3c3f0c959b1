// The status row: where the tab's turn stands (from its events), a working
// indicator, its mode, and the items the person chose in the order chosen (model,
// workspace, branch, cache, context, compaction, the turn's and the session's tokens
// and cost, the provider balance), with the window's own controls and zoom at the
// right. Each item is worded or marked with a symbol, as the settings say.
import type { BalanceInfo, ContextInfo, TabMeta } from "../api/types";
import type { TurnState, TurnUsage } from "./conversation";
import { call, isBound } from "../api/client";
import { h, button } from "./dom";
import { reportFailure } from "./notices";
import { onPreferences, preferences } from "./preferences";
import { t, tf, windowLanguage } from "./settings/words";
import { storedWord } from "./stored_words";
import { ReadsInOrder } from "./reads_in_order";

const ZOOM_STEP = 0.1;
const ZOOM_MIN = 0.5;
const ZOOM_MAX = 2;

export class StatusRow {
  readonly el = h("footer", { id: "status" });
  private ready = h("span", { class: "status-ready" }, t("Starting…"));
  private mode = h("span", { class: "status-mode" });
  private working = h("span", { class: "status-working", attrs: { role: "status" } });
  private items = h("span", { class: "status-items" });
  private model = h("span", { class: "status-item status-model" });
  private workspace = h("span", { class: "status-item status-workspace" });
  private branch = h("span", { class: "status-item status-branch" });
  private cache = h("span", { class: "status-item status-cache" });
  private cacheAvg = h("span", { class: "status-item status-cache-avg" });
  private gauge = h("span", { class: "status-item status-context" });
  private compact = h("span", { class: "status-item status-compact" });
  private usage = h("span", { class: "status-item status-usage" });
  private balance = h("span", { class: "status-item status-balance" });
  private turn: TurnUsage = { tokens: 0 };
  private meta: TabMeta | undefined;
  private context: ContextInfo | null = null;
  private modelRef = "";
  // The tab's model is none of those it may use (its provider has no key or is not
  // added): said in place of the model, before anything is typed.
  private modelUnusable = false;
  private balanceInfo: BalanceInfo | null = null;
  private tabId = "";
  // The tab's session whose usage is shown: New and Resume change it in the same tab.
  private sessionKey = "";
  private asked = 0;
  // The model and the balance are read again at each rebuild of the tab, and two
  // rebuilds close together (its model changed twice) have their reads answered side
  // by side: the model of the earlier one never replaces that of the later one.
  private modelReads = new ReadsInOrder();
  private balanceReads = new ReadsInOrder();
  private zoomLabel = h("span", { class: "zoom-label" });
  private zoom = 1;

  constructor() {
    this.el.append(
      this.ready,
      this.working,
      this.mode,
      this.items,
      h("span", { class: "spacer" }),
      button("−", () => this.setZoom(this.zoom - ZOOM_STEP), { title: t("Zoom out") }),
      this.zoomLabel,
      button("+", () => this.setZoom(this.zoom + ZOOM_STEP), { title: t("Zoom in") }),
      button("▁", () => call("MinimiseMainWindow").catch((e) => reportFailure("Minimising", e)), { title: t("Minimise") }),
      button("▢", () => call("ToggleMaximiseMainWindow").catch((e) => reportFailure("Maximising", e)), { title: t("Maximise") }),
      button("✕", () => call("CloseMainWindow").catch((e) => reportFailure("Closing", e)), { title: t("Close") }),
    );
    this.arrange();
    onPreferences(() => {
      const before = this.wanted();
      this.arrange();
      // An item chosen just now may need what was not read for the tab yet.
      if (this.tabId && this.wanted() !== before) this.refreshUsage(true);
      else this.draw();
    });
    call("GetDesktopZoomFactor").then((z) => this.showZoom(z), () => this.showZoom(1));
    // Ctrl with "+", "-" or "0", as browsers zoom.
    const keys: Record<string, () => number> = {
      "=": () => this.zoom + ZOOM_STEP,
      "+": () => this.zoom + ZOOM_STEP,
      "-": () => this.zoom - ZOOM_STEP,
      "0": () => 1,
    };
    document.addEventListener("keydown", (e) => {
      const next = e.ctrlKey && !e.altKey ? keys[e.key] : undefined;
      if (!next) return;
      e.preventDefault();
      this.setZoom(next());
    });
  }

  setZoom(z: number): void {
    const next = Math.round(Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, z)) * 100) / 100;
    call("SetDesktopZoomFactor", next).then(() => this.showZoom(next), (e) => reportFailure("Zoom", e));
  }

  private showZoom(z: number): void {
    this.zoom = z;
    this.zoomLabel.textContent = `${Math.round(z * 100)}%`;
  }

  // Shows the tab: its start-up, the state of its turn as its conversation's events
  // tell it, and the working indicator while the model streams or a tool runs.
  showTab(meta: TabMeta | undefined, state: TurnState, working: string, turn: TurnUsage): void {
    this.ready.dataset.state = meta?.ready && !meta.startupErr ? state : "";
    this.working.textContent = working;
    this.working.hidden = !working;
    this.meta = meta;
    if (!meta) {
      this.tabId = "";
      this.ready.textContent = isBound("ListTabs") ? t("No tab") : t("Workspace tabs are not available yet");
      this.ready.removeAttribute("data-error");
      this.ready.removeAttribute("data-unsaved");
      this.ready.removeAttribute("data-gone");
      this.ready.title = "";
      this.mode.textContent = "";
      this.context = null;
      this.modelRef = "";
      this.modelUnusable = false;
      this.balanceInfo = null;
      this.draw();
      return;
    }
    // A conversation whose save failed says so here for as long as it holds, with the
    // folder to free, after the tab's notice has been read and closed.
    const unsaved = !meta.startupErr && meta.ready && !!meta.unsaved;
    const stateText = meta.startupErr ? tf("Error: {error}", { error: meta.startupErr }) : !meta.ready ? t("Starting…") : t(STATE_TEXT[state]);
    // A project folder deleted under the tab is said before all else the tab does: its
    // tools find nothing there, and only putting it back or removing it mends that.
    const gone = !meta.startupErr && meta.ready && !!meta.workspaceGone;
    const said = gone ? goneWords(meta) : unsaved ? unsavedWords(meta) : null;
    this.ready.textContent = !said ? stateText : state === "ready" ? said.short : `${stateText} · ${said.short}`;
    // A start-up error or a folder's path can be longer than the row has room for
    // beside the window's controls: it gives way to them, cut, and its title holds it whole.
    this.ready.toggleAttribute("data-error", !!meta.startupErr || !!said);
    this.ready.toggleAttribute("data-unsaved", unsaved && !gone);
    this.ready.toggleAttribute("data-gone", gone);
    this.ready.title = meta.startupErr ? this.ready.textContent : said ? said.whole : "";
    this.mode.textContent = `${t(meta.mode)} · ${t(meta.toolApprovalMode)}`;
    const session = meta.sessionPath || meta.sessionId || "";
    const other = this.tabId !== meta.id || this.sessionKey !== session;
    this.tabId = meta.id;
    this.sessionKey = session;
    this.turn = turn;
    if (other) {
      this.context = null;
      this.modelRef = "";
      this.modelUnusable = false;
      this.balanceInfo = null;
      this.refreshUsage(true);
    } else this.draw();
  }

  // Reads the context and the session's usage again, after a usage event or a turn's
  // end; an answer for a tab no longer shown, or older than one asked for later, is
  // dropped. The model and the provider's balance are read only when the tab is shown
  // or the model may have changed (all: true), and only when their items are shown:
  // the balance asks the provider's service.
  refreshUsage(all = false): void {
    const id = this.tabId;
    if (!id) return;
    const asked = ++this.asked;
    const current = () => asked === this.asked && this.tabId === id;
    call("ContextUsageForTab", id).then(
      (c) => current() && ((this.context = c), this.draw()),
      () => current() && ((this.context = null), this.draw()),
    );
    if (!all) return;
    const shown = preferences().statusBarItems;
    if (shown.includes("model")) {
      const read = this.modelReads.ask();
      const newest = () => this.tabId === id && this.modelReads.take(read);
      call("ModelsForTab", id).then(
        (models) => {
          if (!newest()) return;
          this.modelRef = models.find((m) => m.current)?.ref ?? "";
          this.modelUnusable = !this.modelRef;
          this.draw();
        },
        () => newest() && ((this.modelRef = ""), (this.modelUnusable = false), this.draw()),
      );
    }
    if (shown.includes("balance") && isBound("BalanceForTab")) {
      const read = this.balanceReads.ask();
      const newest = () => this.tabId === id && this.balanceReads.take(read);
      call("BalanceForTab", id).then(
        (b) => newest() && ((this.balanceInfo = b), this.draw()),
        () => newest() && ((this.balanceInfo = null), this.draw()),
      );
    }
  }

  // The model was changed for the tab shown: its item reads it again.
  modelChanged(): void {
    this.refreshUsage(true);
  }

  // What of the model and the balance the chosen items need, to tell whether a new
  // choice needs a read.
  private wanted(): string {
    const shown = preferences().statusBarItems;
    return `${shown.includes("model")}${shown.includes("balance")}`;
  }

  // The item spans in the order chosen; the usage span stands where the first of its
  // four items stands.
  private arrange(): void {
    const p = preferences();
    this.el.dataset.style = p.statusBarStyle;
    const spans: Record<string, HTMLElement> = {
      model: this.model,
      workspace: this.workspace,
      git_branch: this.branch,
      cache: this.cache,
      cache_avg: this.cacheAvg,
      context: this.gauge,
      compact: this.compact,
      session_tokens: this.usage,
      turn_tokens: this.usage,
      turn_cost: this.usage,
      cost: this.usage,
      balance: this.balance,
    };
    const order: HTMLElement[] = [];
    for (const item of p.statusBarItems) {
      const span = spans[item];
      if (span && !order.includes(span)) order.push(span);
    }
    this.items.replaceChildren(...order);
  }

  private draw(): void {
    const p = preferences();
    const on = (item: string) => p.statusBarItems.includes(item);
    const icons = p.statusBarStyle === "icon";
    // An item with nothing true to say is left empty, never filled with a guess.
    const put = (el: HTMLElement, item: string, word: string, value: string) => {
      el.textContent = on(item) && value ? (icons ? `${ICONS[item]} ${value}` : word ? `${t(word)} ${value}` : value) : "";
      el.title = value ? t(TITLES[item] ?? "") : "";
      el.hidden = !el.textContent;
    };
    const m = this.meta;
    put(this.model, "model", "model", this.modelRef || (this.modelUnusable ? t("cannot be used — Settings › Models") : ""));
    put(this.workspace, "workspace", "", storedWord(m?.workspaceName ?? "", windowLanguage()));
    put(this.branch, "git_branch", "branch", m?.gitBranch ?? "");
    const c = this.context;
    const hit = c?.cacheHitTokens ?? 0;
    const miss = c?.cacheMissTokens ?? 0;
    put(this.cache, "cache", "cache", hit > 0 ? tokens(hit) : "");
    put(this.cacheAvg, "cache_avg", "cache avg", hit + miss > 0 ? `${Math.round((hit / (hit + miss)) * 100)}%` : "");
    put(this.gauge, "context", "context", c ? contextValue(c.used, c.window) : "");
    put(this.compact, "compact", "compacts at", c?.compactRatio && c.compactRatio > 0 ? `${Math.round(c.compactRatio * 100)}%` : "");
    const b = this.balanceInfo;
    put(this.balance, "balance", "balance", b?.available && b.display ? b.display : b?.status === "error" ? t("unavailable") : "");
    this.usage.textContent = c ? this.usageText(c, on, icons) : "";
    this.usage.title = this.usage.textContent ? t(TITLES.session_tokens ?? "") : "";
    this.usage.hidden = !this.usage.textContent;
  }

  // The turn's and the session's tokens and cost, each part as chosen.
  private usageText(c: ContextInfo, on: (item: string) => boolean, icons: boolean): string {
    // A session whose every request had a price shows what it cost; else tokens only.
    const priced = c.sessionCost > 0 && !c.pricingIncomplete && !c.mixedCurrency;
    const turn = this.turn;
    const turnParts = [
      on("turn_tokens") && turn.tokens > 0 ? tokens(turn.tokens) : "",
      on("turn_cost") && turn.tokens > 0 && turn.cost ? money(turn.cost, turn.currency) : "",
    ].filter(Boolean);
    const sessionParts = [on("session_tokens") ? tokens(c.sessionTokens) : "", on("cost") && priced ? money(c.sessionCost, c.sessionCurrency) : ""].filter(Boolean);
    const part = (label: string, icon: string, parts: string[]) => (parts.length ? `${icons ? icon : t(label)} ${parts.join(" · ")}` : "");
    return [part("turn", ICONS.turn_tokens, turnParts), part("session", ICONS.session_tokens, sessionParts)].filter(Boolean).join(" · ");
  }
}

// The marks of the icon style; each item's title says what it is in words.
const ICONS: Record<string, string> = {
  model: "◆",
  workspace: "▣",
  git_branch: "⎇",
  cache: "⚡",
  cache_avg: "⚡⌀",
  context: "◔",
  compact: "⇲",
  turn_tokens: "↳",
  session_tokens: "Σ",
  balance: "¤",
};

const TITLES: Record<string, string> = {
  model: "The tab's model",
  workspace: "The tab's workspace",
  git_branch: "The workspace's git branch",
  cache: "Input tokens of this session read from the provider's cache",
  cache_avg: "The share of this session's input tokens read from the provider's cache",
  context: "How much of the model's context window the conversation takes, estimated from its text",
  compact: "The share of the context window at which the conversation is compacted",
  session_tokens: "Tokens and cost of the turn and of the session",
  balance: "What is left on the provider account",
};

const STATE_TEXT: Record<TurnState, string> = {
  ready: "Ready",
  running: "Running",
  approval: "Waiting for approval",
  question: "Waiting for your answer",
  cancelling: "Cancelling…",
};

// How a tab whose conversation is not being saved says so: in short where room is
// scarce, whole on hover, with the folder to free when the back end names one.
export function unsavedWords(meta: TabMeta): { short: string; whole: string } {
  const folder = meta.unsavedFolder ?? "";
  if (!folder) return { short: t("Not saved"), whole: t("This conversation is not being saved.") };
  return {
    short: tf("Not saved: free the folder {folder}", { folder }),
    whole: tf("This conversation is not being saved. Free the folder {folder} and the next turn saves it; closing it before then loses it.", { folder }),
  };
}

// How a project tab whose folder is gone says so, and what mends it.
export function goneWords(meta: TabMeta): { short: string; whole: string } {
  const folder = meta.workspaceRoot;
  return {
    short: tf("Folder gone: {folder}", { folder }),
    whole: tf("The folder {folder} of this tab is no longer on disk: nothing can be read or written there. Put the folder back, or remove the workspace from the sidebar.", { folder }),
  };
}

function tokens(n: number): string {
  return tf("{n} tokens", { n: n.toLocaleString("en-US") });
}

// The currency comes as the price's own symbol.
function money(cost: number, symbol: string | undefined): string {
  return `${symbol || "$"}${cost.toFixed(cost < 0.01 ? 4 : 2)}`;
}

// The share of the model's window the conversation takes, as the agent estimates it;
// a window the agent does not know gives the count alone, never a made-up share.
export function contextText(used: number, window: number): string {
  return tf("context {value}", { value: contextValue(used, window) });
}

// The count is the back end's estimate of the conversation from its text, the same
// before and after a restart: it is marked "≈" (its title says "estimated").
function contextValue(used: number, window: number): string {
  if (window > 0) return tf("{share}% (≈{used} of {window})", { share: Math.round((used / window) * 100), used: tokens(used), window: window.toLocaleString("en-US") });
  return tf("≈{used} (window unknown)", { used: tokens(used) });
}
