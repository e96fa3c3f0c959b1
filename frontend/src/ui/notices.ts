// Short messages at the top of the conversation: errors of calls, and "not available
// yet" where the back end does not offer what the user reached for.
import { NotAvailable } from "../api/client";
import { h, button } from "./dom";

let area: HTMLElement | null = null;

export function noticeArea(): HTMLElement {
  area ??= h("div", { id: "notices", attrs: { role: "status", "aria-live": "polite" } });
  return area;
}

export function showNotice(text: string, level: "info" | "warn" | "unavailable" = "info"): HTMLElement {
  const item = h("div", { class: `notice notice-${level}` }, h("span", {}, text));
  item.append(button("×", () => item.remove(), { class: "notice-close", title: "Dismiss" }));
  noticeArea().append(item);
  return item;
}

// What a failed call tells the user: the feature's name for a method not bound yet,
// the back end's own error text otherwise.
export function reportFailure(what: string, err: unknown): void {
  if (err instanceof NotAvailable) showNotice(`${what} is not available yet.`, "unavailable");
  else showNotice(`${what} failed: ${err instanceof Error ? err.message : String(err)}`, "warn");
}
