// Short messages at the top of the conversation: errors of calls, and "not available
// yet" where the back end does not offer what the user reached for. A notice of
// success or information leaves by itself after a few seconds; a warning stays until
// it is closed, or until what it is about has passed (its `until`). They stack in a
// small area that scrolls within itself, so however many come, the workbench keeps
// its room.
import { NotAvailable } from "../api/client";
import { h, button } from "./dom";
import { t, tf } from "./settings/words";

let area: HTMLElement | null = null;

// How long a notice of success or information stays in sight. A page that must read
// such a notice at its own pace (the browser tests) sets its own time as the global
// kestruneNoticeMs before the page loads; 0 keeps them until closed.
const LINGER_MS = 6000;
function lingerMs(): number {
  const set = (globalThis as { kestruneNoticeMs?: unknown }).kestruneNoticeMs;
  return typeof set === "number" && set >= 0 ? set : LINGER_MS;
}

// The view whose notices pass with it (the settings window while it is open): a notice
// shown meanwhile goes when the view does, unless the caller named its own end.
let viewEnd: AbortSignal | null = null;
export function noticesPassWith(end: AbortSignal): void {
  viewEnd = end;
  end.addEventListener("abort", () => viewEnd === end && (viewEnd = null), { once: true });
}

export function noticeArea(): HTMLElement {
  area ??= h("div", { id: "notices", attrs: { role: "status", "aria-live": "polite" } });
  return area;
}

export function showNotice(
  text: string,
  level: "info" | "warn" | "unavailable" = "info",
  options: { until?: AbortSignal } = {},
): HTMLElement {
  const item = h("div", { class: `notice notice-${level}`, attrs: { "data-notice": String(++shown) } }, h("span", {}, text));
  item.append(button("×", () => item.remove(), { class: "notice-close", title: t("Dismiss") }));
  noticeArea().append(item);
  // The newest is the one in sight when the area scrolls.
  item.scrollIntoView?.({ block: "nearest" });
  const until = options.until ?? viewEnd;
  until?.addEventListener("abort", () => leave(item, text), { once: true });
  const linger = lingerMs();
  if (level === "info" && linger > 0) leaveAfter(item, () => leave(item, text), linger);
  return item;
}

// Notices shown so far; each notice carries its number, in the order they came.
let shown = 0;

// Takes a notice away that nobody closed, and says so on the document with its number
// and text, for whoever keeps a record of what the page said (the browser tests).
function leave(item: HTMLElement, text: string): void {
  if (!item.isConnected) return;
  item.remove();
  document.dispatchEvent(new CustomEvent(NOTICE_LEFT, { detail: { seq: Number(item.dataset.notice), text } }));
}
export const NOTICE_LEFT = "kestrune:notice-left";

// Leaves once the time has passed while the pointer or the keyboard was not on it: a
// notice being read, or whose button is about to be pressed, stays for that.
function leaveAfter(item: HTMLElement, go: () => void, ms: number): void {
  let timer = 0;
  const start = () => {
    clearTimeout(timer);
    timer = window.setTimeout(go, ms);
  };
  const hold = () => clearTimeout(timer);
  item.addEventListener("pointerenter", hold);
  item.addEventListener("pointerleave", start);
  item.addEventListener("focusin", hold);
  item.addEventListener("focusout", start);
  start();
}

// What a failed call tells the user: the feature's name for a method not bound yet,
// the back end's own error text otherwise.
// What is named in the interface's language where the catalogue has it.
export function reportFailure(named: string, err: unknown): void {
  const what = t(named);
  if (err instanceof NotAvailable) showNotice(tf("{what} is not available yet.", { what }), "unavailable");
  else showNotice(tf("{what} failed: {reason}", { what, reason: err instanceof Error ? err.message : String(err) }), "warn");
}
