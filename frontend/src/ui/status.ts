// The status row: where the tab's turn stands (from its events), a working
// indicator, its mode, the context share the agent reports, the turn's and the
// session's tokens and cost, with the window's own controls and zoom at the right.
import type { ContextInfo, TabMeta } from "../api/types";
import type { TurnState, TurnUsage } from "./conversation";
import { call, isBound } from "../api/client";
import { h, button } from "./dom";
import { reportFailure } from "./notices";

const ZOOM_STEP = 0.1;
const ZOOM_MIN = 0.5;
const ZOOM_MAX = 2;

export class StatusRow {
  readonly el = h("footer", { id: "status" });
  private ready = h("span", { class: "status-ready" }, "Starting…");
  private mode = h("span", { class: "status-mode" });
  private working = h("span", { class: "status-working", attrs: { role: "status" } });
  private gauge = h("span", { class: "status-context" });
  private usage = h("span", { class: "status-usage" });
  private turn: TurnUsage = { tokens: 0 };
  private tabId = "";
  private asked = 0;
  private zoomLabel = h("span", { class: "zoom-label" });
  private zoom = 1;

  constructor() {
    this.el.append(
      this.ready,
      this.working,
      this.mode,
      this.gauge,
      this.usage,
      h("span", { class: "spacer" }),
      button("−", () => this.setZoom(this.zoom - ZOOM_STEP), { title: "Zoom out" }),
      this.zoomLabel,
      button("+", () => this.setZoom(this.zoom + ZOOM_STEP), { title: "Zoom in" }),
      button("▁", () => call("MinimiseMainWindow").catch((e) => reportFailure("Minimising", e)), { title: "Minimise" }),
      button("▢", () => call("ToggleMaximiseMainWindow").catch((e) => reportFailure("Maximising", e)), { title: "Maximise" }),
      button("✕", () => call("CloseMainWindow").catch((e) => reportFailure("Closing", e)), { title: "Close" }),
    );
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
    if (!meta) {
      this.tabId = "";
      this.ready.textContent = isBound("ListTabs") ? "No tab" : "Workspace tabs are not available yet";
      this.mode.textContent = "";
      this.gauge.textContent = "";
      this.usage.textContent = "";
      return;
    }
    this.ready.textContent = meta.startupErr ? `Error: ${meta.startupErr}` : !meta.ready ? "Starting…" : STATE_TEXT[state];
    this.mode.textContent = `${meta.mode} · ${meta.toolApprovalMode}`;
    const other = this.tabId !== meta.id;
    this.tabId = meta.id;
    this.turn = turn;
    if (other) this.refreshUsage();
  }

  // Reads the context and the session's usage again, after a usage event or a turn's
  // end; an answer for a tab no longer shown, or older than one asked for later, is
  // dropped.
  refreshUsage(): void {
    const id = this.tabId;
    if (!id) return;
    const asked = ++this.asked;
    call("ContextUsageForTab", id).then(
      (c) => asked === this.asked && this.tabId === id && this.showContext(c),
      () => asked === this.asked && (this.gauge.textContent = this.usage.textContent = ""),
    );
  }

  private showContext(c: ContextInfo): void {
    this.gauge.textContent = contextText(c.used, c.window);
    // A session whose every request had a price shows what it cost; else tokens only.
    const priced = c.sessionCost > 0 && !c.pricingIncomplete && !c.mixedCurrency;
    const session = `session ${tokens(c.sessionTokens)}${priced ? ` · ${money(c.sessionCost, c.sessionCurrency)}` : ""}`;
    const t = this.turn;
    const turn = t.tokens > 0 ? `turn ${tokens(t.tokens)}${t.cost ? ` · ${money(t.cost, t.currency)}` : ""} · ` : "";
    this.usage.textContent = `${turn}${session}`;
  }
}

const STATE_TEXT: Record<TurnState, string> = {
  ready: "Ready",
  running: "Running",
  approval: "Waiting for approval",
  cancelling: "Cancelling…",
};

function tokens(n: number): string {
  return `${n.toLocaleString("en-US")} tokens`;
}

// The currency comes as the price's own symbol.
function money(cost: number, symbol: string | undefined): string {
  return `${symbol || "$"}${cost.toFixed(cost < 0.01 ? 4 : 2)}`;
}

// The share of the model's window the conversation takes, as the agent counts it;
// a window the agent does not know gives the count alone, never a made-up share.
export function contextText(used: number, window: number): string {
  if (window > 0) return `context ${Math.round((used / window) * 100)}% (${tokens(used)} of ${window.toLocaleString("en-US")})`;
  return `context ${tokens(used)} (window unknown)`;
}
