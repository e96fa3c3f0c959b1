// What the workbench does when the floating status window asks for a task: its tab is
// brought forward by the caller, and here the approval or question it waits for is
// scrolled to and given the focus (once its card is drawn, should the tab's events
// still be on their way), or the user is told how to pick a failed task up again.
import type { DynamicIslandFocusTask } from "../api/events";
import { showNotice } from "./notices";
import { t, tf } from "./settings/words";

// How long a card the island named may take to appear in its conversation.
const CARD_WAIT_MS = 10000;

const RESUME_HINTS: Record<string, string> = {
  retry_task: "This task failed. Send your message again to retry it.",
  continue_summary: "The final summary could not be written. Ask the agent to continue to get it.",
};

let watching: MutationObserver | null = null;
let unfocused: HTMLElement | null = null;
let holding: { stop: () => void; timer: number | undefined } | null = null;

export function focusIslandTask(conversation: HTMLElement, t: DynamicIslandFocusTask): void {
  watching?.disconnect();
  watching = null;
  const hint = RESUME_HINTS[t.resumeKind];
  if (hint) showNotice(() => tf(hint, {}), "info");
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
  if (target) holdFocus(target);
  return true;
}

// The card's tab may still be opening (inert, hidden, or about to focus its composer)
// when the island asks: the card gets the focus back whenever it lost it, until the
// user presses a key or a pointer, or the card's wait is over.
function holdFocus(target: HTMLElement): void {
  releaseFocus();
  const until = Date.now() + CARD_WAIT_MS;
  const stop = () => releaseFocus();
  document.addEventListener("pointerdown", stop, { capture: true });
  document.addEventListener("keydown", stop, { capture: true });
  const attempt = () => {
    if (!target.isConnected || Date.now() > until) return releaseFocus();
    if (document.activeElement !== target) target.focus();
    unfocused = document.activeElement === target ? null : target;
    if (holding) holding.timer = window.setTimeout(attempt, 100);
  };
  holding = { stop, timer: undefined };
  attempt();
}

function releaseFocus(): void {
  if (!holding) return;
  window.clearTimeout(holding.timer);
  document.removeEventListener("pointerdown", holding.stop, { capture: true });
  document.removeEventListener("keydown", holding.stop, { capture: true });
  holding = null;
}

// Gives the card the island brought forward the focus it could not take while the
// workbench was opening; whether such a card (or its field) holds the focus now.
export function settleIslandFocus(): boolean {
  const target = unfocused;
  unfocused = null;
  if (target?.isConnected) target.focus();
  return !!document.activeElement?.closest(".island-focused");
}

export function islandNotice(code: string): void {
  if (code === "target_unavailable") showNotice(() => t("That task is no longer available."), "warn");
}
