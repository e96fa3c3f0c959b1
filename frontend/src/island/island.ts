// The floating status window's page: a pill, a card or an asleep dot drawn from the
// last snapshot the main process wrote, the user's clicks filed back as actions, the
// window dragged, snapped and sized from here. The page keeps nothing of its own but
// the drag and that last snapshot, so every action names the task as the main
// process showed it, and the main process refuses one that is out of date.
import "./island.css";
import type { IslandActionName, IslandMenuView, IslandSnapshot } from "../api/island-types";
import { islandCall } from "../api/island-client";
import { h } from "../ui/dom";
import { type IslandLanguage, activityWords, islandLanguage, stageWords, word } from "./words";
import { shownTitle } from "../ui/stored_words";

const SNAPSHOT_EVERY_MS = 180;
const POSITION_EVERY_MS = 320;
// How many snapshot polls go by between two reads of the desktop language, which the
// island process answers from what it last read until the settings file changes.
const LANGUAGE_EVERY_POLLS = 5;
// A press that moves less than this is a click, not a drag.
const DRAG_FROM_PX = 4;
// The release speed is read over the pointer's last moves within this span.
const VELOCITY_SPAN_MS = 100;
const TITLE_CHARS = 24;

interface Drag {
  startX: number;
  startY: number;
  // Moved so far but not yet sent.
  dx: number;
  dy: number;
  lastX: number;
  lastY: number;
  dragging: boolean;
  samples: Array<{ t: number; x: number }>;
}

function shorten(text: string, most: number): string {
  const chars = [...text];
  return chars.length <= most ? text : chars.slice(0, most - 1).join("") + "…";
}

export class IslandSurface {
  readonly el = h("div", { id: "island", attrs: { "data-form": "starting" } });
  private lang: IslandLanguage = "en";
  private snap: IslandSnapshot | null = null;
  private drawn = "";
  private drag: Drag | null = null;
  // The window calls go one after another, so a release's snap follows the last move.
  private windowOps: Promise<unknown> = Promise.resolve();
  private sending = false;
  private lastSize = "";
  private lastScreen = "";
  // What the last action that did not reach the main process says, shown under the
  // island until one does.
  private failure: HTMLElement | null = null;
  private polls = 0;

  async start(): Promise<void> {
    document.documentElement.classList.add("island-page");
    document.body.append(this.el);
    try {
      this.lang = islandLanguage((await islandCall("StartupSettings")).desktopLanguage);
    } catch {
      // Without its settings the island still works, in English.
    }
    document.documentElement.lang = this.lang;
    await islandCall("EnsureTransparent").catch(() => {});
    this.listen();
    new ResizeObserver(() => this.fitWindow()).observe(this.el);
    await this.poll();
    window.setInterval(() => this.watchPosition(), POSITION_EVERY_MS);
  }

  // A change of the desktop language redraws the island in it at the next snapshot.
  private async followLanguage(): Promise<void> {
    const next = islandLanguage((await islandCall("StartupSettings")).desktopLanguage);
    if (next === this.lang) return;
    this.lang = next;
    document.documentElement.lang = this.lang;
  }

  // Each poll waits for the one before, so a slow answer never piles reads up.
  private async poll(): Promise<void> {
    try {
      if (++this.polls % LANGUAGE_EVERY_POLLS === 0) await this.followLanguage();
      this.show(await islandCall("Snapshot"));
    } catch {
      // The next poll tries again.
    }
    window.setTimeout(() => void this.poll(), SNAPSHOT_EVERY_MS);
  }

  private listen(): void {
    this.el.addEventListener("pointerdown", (e) => this.press(e));
    this.el.addEventListener("pointermove", (e) => this.move(e));
    this.el.addEventListener("pointerup", (e) => this.release(e));
    this.el.addEventListener("pointercancel", () => (this.drag = null));
    this.el.addEventListener("pointerenter", () => {
      const s = this.snap;
      if (s?.awake && !s.taskId) this.act("touch");
    });
    this.el.addEventListener("contextmenu", (e) => {
      e.preventDefault();
      void this.menu();
    });
    window.addEventListener("kestrune:dynamic-island-menu-action", (e) => {
      const action = (e as CustomEvent<{ action?: unknown }>).detail?.action;
      if (typeof action !== "string" || !action) return;
      if (action === "reset-position") void this.windowOp(() => islandCall("ResetPosition"));
      else this.act(action as IslandActionName);
    });
    window.addEventListener("kestrune:dynamic-island-outside-pointer", () => {
      if (this.snap?.expanded) this.act("collapse");
    });
  }

  // Files an action about the task the last snapshot showed.
  private act(name: IslandActionName): void {
    const s = this.snap;
    void islandCall(
      "Action",
      name,
      s?.taskId ?? "",
      s?.bindingId ?? "",
      s?.submissionId ?? "",
      s?.generation ?? 0,
      s?.runGeneration ?? 0,
    ).then(
      () => this.sayFailed(null),
      (err) => this.sayFailed(`${word(this.lang, "Kestrune did not get that:")} ${err instanceof Error ? err.message : String(err)}`),
    );
  }

  // A click the main process never heard of is said so, not lost without a word.
  private sayFailed(text: string | null): void {
    this.failure?.remove();
    this.failure = text === null ? null : h("p", { class: "island-failed", attrs: { role: "alert" } }, text);
    if (this.failure) {
      this.el.dataset.failed = "";
      this.el.append(this.failure);
    } else delete this.el.dataset.failed;
  }

  private windowOp(op: () => Promise<unknown>): Promise<unknown> {
    this.windowOps = this.windowOps.then(op).catch(() => {});
    return this.windowOps;
  }

  private menu(): Promise<unknown> {
    const w = (english: string) => word(this.lang, english);
    const view: IslandMenuView = {
      primary: w("Open Kestrune"),
      wake: w("Wake"),
      silence: w("Put to sleep"),
      autoSnap: w("Snap to screen edges"),
      reset: w("Reset position"),
      settings: w("Island settings…"),
      disable: w("Turn the island off"),
      awake: !!this.snap?.awake,
      autoSnapOn: !!this.snap?.autoSnap,
    };
    return islandCall("ShowContextMenu", view).catch(() => false);
  }

  // --- The drag -----------------------------------------------------------------

  private press(e: PointerEvent): void {
    if (e.button !== 0) return;
    // The card's buttons are clicks of their own.
    if (e.target instanceof HTMLElement && e.target.closest("button")) return;
    this.el.setPointerCapture?.(e.pointerId);
    this.drag = {
      startX: e.screenX,
      startY: e.screenY,
      dx: 0,
      dy: 0,
      lastX: e.screenX,
      lastY: e.screenY,
      dragging: false,
      samples: [{ t: e.timeStamp, x: e.screenX }],
    };
  }

  private move(e: PointerEvent): void {
    const d = this.drag;
    if (!d) return;
    // Screen coordinates: the window moves under the pointer, the screen does not.
    d.dx += e.screenX - d.lastX;
    d.dy += e.screenY - d.lastY;
    d.lastX = e.screenX;
    d.lastY = e.screenY;
    d.samples.push({ t: e.timeStamp, x: e.screenX });
    while (d.samples.length > 2 && e.timeStamp - d.samples[0].t > VELOCITY_SPAN_MS) d.samples.shift();
    if (!d.dragging && Math.hypot(e.screenX - d.startX, e.screenY - d.startY) < DRAG_FROM_PX) return;
    d.dragging = true;
    this.sendMove();
  }

  // One move on its way at a time; what the pointer does meanwhile adds up.
  private sendMove(): void {
    const d = this.drag;
    if (!d || this.sending) return;
    const dx = Math.round(d.dx);
    const dy = Math.round(d.dy);
    if (dx === 0 && dy === 0) return;
    d.dx -= dx;
    d.dy -= dy;
    this.sending = true;
    void this.windowOp(() => islandCall("MoveBy", dx, dy)).then(() => {
      this.sending = false;
      this.sendMove();
    });
  }

  private release(e: PointerEvent): void {
    const d = this.drag;
    this.drag = null;
    if (!d || e.button !== 0) return;
    if (!d.dragging) {
      this.click();
      void this.windowOp(() => islandCall("RememberPosition"));
      return;
    }
    // What is still unsent goes before the release's snap.
    const dx = Math.round(d.dx + e.screenX - d.lastX);
    const dy = Math.round(d.dy + e.screenY - d.lastY);
    if (dx !== 0 || dy !== 0) void this.windowOp(() => islandCall("MoveBy", dx, dy));
    const first = d.samples[0];
    const span = e.timeStamp - first.t;
    const velocity = span > 0 ? Math.round(((e.screenX - first.x) / span) * 1000) : 0;
    if (this.snap?.autoSnap) void this.windowOp(() => islandCall("SnapToEdge", velocity));
    else void this.windowOp(() => islandCall("RememberPosition"));
  }

  // A click on the island itself (not on one of the card's buttons).
  private click(): void {
    const s = this.snap;
    if (!s) return;
    // Waking also expands it.
    if (!s.awake) this.act("wake");
    else if (s.taskId) this.act("open");
    else if (!s.expanded) this.act("expand");
  }

  // The shell moves the window on its own too (a window manager, the snap's glide):
  // a changed place on the screen is remembered.
  private watchPosition(): void {
    const at = `${window.screenX},${window.screenY}`;
    if (at === this.lastScreen) return;
    const first = this.lastScreen === "";
    this.lastScreen = at;
    if (!first && !this.drag) void this.windowOp(() => islandCall("RememberPosition"));
  }

  private fitWindow(): void {
    const box = this.el.getBoundingClientRect();
    const width = Math.ceil(box.width + 10);
    const height = Math.ceil(box.height + 10);
    const size = `${width}x${height}`;
    if (size === this.lastSize) return;
    this.lastSize = size;
    void this.windowOp(() => islandCall("Resize", width, height));
  }

  // --- What it shows --------------------------------------------------------------

  private show(s: IslandSnapshot): void {
    this.snap = s;
    const form = !s.awake ? "asleep" : s.expanded ? "expanded" : "compact";
    const key = JSON.stringify([form, this.lang, s.state, s.badge, s.skin, s.taskId, s.projectName, s.taskTitle, s.activity,
      s.stage, s.pendingKind, s.canCancel, s.canResume, s.resumeKind, s.lifecycle]);
    const d = this.el.dataset;
    d.form = form;
    d.state = s.state;
    d.skin = s.skin === "vorl" ? "vorl" : "icy";
    d.generation = String(s.generation);
    d.badge = s.badge;
    if (key === this.drawn) return;
    this.drawn = key;
    if (form === "asleep") this.el.replaceChildren(this.asleep(s));
    else if (form === "compact") this.el.replaceChildren(this.pill(s));
    else this.el.replaceChildren(this.pill(s), this.card(s));
    if (this.failure) this.el.append(this.failure);
  }

  private asleep(s: IslandSnapshot): HTMLElement {
    return h("div", { class: "island-pill island-asleep", title: word(this.lang, "Asleep") },
      h("span", { class: "island-dot" }),
      s.badge ? h("span", { class: "island-badge" }, s.badge) : null);
  }

  private pill(s: IslandSnapshot): HTMLElement {
    const w = (english: string) => word(this.lang, english);
    const label = s.taskId
      ? [s.projectName, s.taskTitle].filter(Boolean).map((t) => shorten(shownTitle(t!, this.lang), TITLE_CHARS)).join(" · ") ||
        activityWords(this.lang, s.activity)
      : w("Ready");
    const pill = h("div", { class: s.taskId ? "island-pill island-task" : "island-pill" },
      h("span", { class: "island-dot" }),
      s.badge ? h("span", { class: "island-badge" }, s.badge) : null,
      h("span", { class: "island-label" }, label));
    if (s.taskId && !s.expanded) {
      const more = this.button("⌄", () => this.act("expand"), "island-more");
      more.title = w("Details");
      pill.append(more);
    }
    return pill;
  }

  private card(s: IslandSnapshot): HTMLElement {
    const w = (english: string) => word(this.lang, english);
    if (!s.taskId) return h("div", { class: "island-card" }, h("p", { class: "island-activity" }, w("No running task")));
    const waiting = s.pendingKind === "approval" ? w("Needs your approval") : s.pendingKind === "ask" ? w("Has a question for you") : "";
    const resume = s.resumeKind === "retry_task" ? w("Open it to retry") : s.resumeKind === "continue_summary" ? w("Open it to continue the summary") : "";
    const buttons = h("div", { class: "island-actions" }, this.button(w("Open"), () => this.act("open"), "island-open"));
    if (s.canCancel) buttons.append(this.button(w("Stop"), () => this.act("cancel"), "island-stop"));
    if (s.canResume) buttons.append(this.button(w("Resume"), () => this.act("open"), "island-resume"));
    return h("div", { class: "island-card" },
      s.projectName ? h("p", { class: "island-project" }, s.projectName) : null,
      s.taskTitle ? h("p", { class: "island-title" }, shownTitle(s.taskTitle, this.lang)) : null,
      h("p", { class: "island-activity" }, activityWords(this.lang, s.activity)),
      h("p", { class: "island-stage" }, `${w("Stage:")} ${stageWords(this.lang, s.stage)}`),
      waiting ? h("p", { class: "island-waiting" }, waiting) : null,
      resume ? h("p", { class: "island-resume-hint" }, resume) : null,
      buttons);
  }

  private button(label: string, onClick: () => void, cls: string): HTMLButtonElement {
    const b = h("button", { class: cls, attrs: { type: "button" } }, label);
    b.addEventListener("click", (e) => {
      e.stopPropagation();
      onClick();
    });
    return b;
  }
}

export function mountIsland(): void {
  void new IslandSurface().start();
}
