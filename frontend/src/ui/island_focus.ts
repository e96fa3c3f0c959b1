// What the workbench does when the floating status window asks for a task: its tab is
// brought forward by the caller, and here the approval or question it waits for is
// scrolled to and given the focus (once its card is drawn, should the tab's events
// still be on their way), or the user is told how to pick a failed task up again.
import type { DynamicIslandFocusTask } from "../api/events";
import { showNotice } from "./notices";

// How long a card the island named may take to appear in its conversation.
const CARD_WAIT_MS = 10000;

const RESUME_HINTS: Record<string, string> = {
  retry_task: "This task failed. Send your message again to retry it.",
  continue_summary: "The final summary could not be written. Ask the agent to continue to get it.",
};

let watching: MutationObserver | null = null;

export function focusIslandTask(conversation: HTMLElement, t: DynamicIslandFocusTask): void {
  watching?.disconnect();
  watching = null;
  const hint = RESUME_HINTS[t.resumeKind];
  if (hint) showNotice(hint, "info");
  const attr = t.pendingKind === "approval" ? "data-approval" : t.pendingKind === "ask" ? "data-question" : "";
  if (!attr || !t.pendingId) return;
  const selector = `[${attr}="${CSS.escape(t.pendingId)}"]`;
  if (bringForward(conversation, selector)) return;
  const observer = new MutationObserver(() => {
    if (bringForward(conversation, selector)) observer.disconnect();
  });
  observer.observe(conversation, { childList: true, subtree: true });
  watching = observer;
  window.setTimeout(() => observer.disconnect(), CARD_WAIT_MS);
}

function bringForward(conversation: HTMLElement, selector: string): boolean {
  const card = conversation.querySelector<HTMLElement>(selector);
  if (!card) return false;
  card.scrollIntoView({ block: "center" });
  card.classList.add("island-focused");
  // An approval card takes the focus itself (Enter allows from it); a question's first
  // field or button does.
  const target = card.hasAttribute("tabindex") ? card : card.querySelector<HTMLElement>("input, textarea, button");
  target?.focus();
  return true;
}

export function islandNotice(code: string): void {
  if (code === "target_unavailable") showNotice("That task is no longer available.", "warn");
}
