// The status row: whether the tab is ready, its mode, the context gauge, the cost
// and its jobs, with the window's own controls and zoom at the right.
import type { ContextInfo, TabMeta } from "../api/types";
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
  private gauge = h("span", { class: "status-context" });
  private zoomLabel = h("span", { class: "zoom-label" });
  private zoom = 1;

  constructor() {
    this.el.append(
      this.ready,
      this.mode,
      this.gauge,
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

  showTab(meta: TabMeta | undefined, running: boolean): void {
    if (!meta) {
      this.ready.textContent = isBound("ListTabs") ? "No tab" : "Workspace tabs are not available yet";
      this.mode.textContent = "";
      this.gauge.textContent = "";
      return;
    }
    this.ready.textContent = meta.startupErr ? `Error: ${meta.startupErr}` : !meta.ready ? "Starting…" : running ? "Working…" : "Ready";
    this.mode.textContent = `${meta.mode} · ${meta.toolApprovalMode}`;
    call("ContextUsageForTab", meta.id).then((c) => this.showContext(c), () => (this.gauge.textContent = ""));
  }

  private showContext(c: ContextInfo): void {
    const pct = c.window > 0 ? Math.round((c.used / c.window) * 100) : 0;
    const cost = c.sessionCost ? ` · ${c.sessionCurrency ?? ""}${c.sessionCost.toFixed(4)}` : "";
    this.gauge.textContent = `context ${pct}%${cost}`;
  }
}
