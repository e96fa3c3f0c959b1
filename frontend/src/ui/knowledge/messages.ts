// Which messages of the transcript can be saved to knowledge, with the text they were
// shown from, and the one "Save to knowledge" action that follows the pointer (or the
// selection) onto such a message. The action sits beside the messages rather than in
// them, so a message's text stays exactly what was said.
import { button } from "../dom";
import { t } from "../settings/words";

export interface SavableMessage {
  role: "user" | "assistant";
  // The text the message was shown from: for an answer its Markdown, not the rendering.
  text: string;
}

const sources = new WeakMap<Element, SavableMessage>();

// Marks el as the message role said with text; a blank message has nothing to keep.
export function savable(el: Element, role: SavableMessage["role"], text: string): void {
  if (!text.trim()) return;
  sources.set(el, { role, text });
  // Keeps the corner the action shows in free of the message's text (style.css).
  el.classList.add("savable");
}

// The savable message holding node, if any.
function savableAt(node: EventTarget | Node | null): HTMLElement | null {
  let el: Element | null = node instanceof Element ? node : node instanceof Node ? node.parentElement : null;
  for (; el; el = el.parentElement) if (sources.has(el)) return el as HTMLElement;
  return null;
}

// The text the user selected inside msg; "" when the selection is empty or reaches
// beyond the message.
function selectedIn(msg: HTMLElement): string {
  const sel = document.getSelection();
  if (!sel || sel.isCollapsed || !sel.rangeCount) return "";
  return msg.contains(sel.getRangeAt(0).commonAncestorContainer) ? sel.toString() : "";
}

// Offers the action over the savable messages shown in scroller; open gets the message
// and the text selected in it.
export function offerMessageSaving(scroller: HTMLElement, open: (m: SavableMessage, selection: string) => void): void {
  let over: HTMLElement | null = null;
  const action = button(
    t("Save to knowledge"),
    () => {
      const m = over?.isConnected ? sources.get(over) : undefined;
      if (over && m) open(m, selectedIn(over));
    },
    { class: "knowledge-save-message", title: t("Save this message to knowledge (a selection inside it saves only that part)") },
  );
  action.hidden = true;
  // Pressing the action must not clear the selection it is about to save.
  action.addEventListener("mousedown", (e) => e.preventDefault());
  // The action stands in the scroller's own coordinates, so it stays where it was put
  // while its message moves: a long conversation's sections get their real heights
  // only once they are laid out, some frames after a jump or an idle moment later,
  // and an action left behind at an estimated place lies over another message, or
  // below the conversation's end, where it stretches the scrolled area, so a jump to
  // the end shows nothing but it. It is put again whenever the conversation under it
  // changes size, which it does whenever something above its message does.
  const follows = new ResizeObserver(() => {
    if (over?.isConnected) place(over);
    else hide();
  });
  const hide = () => {
    over = null;
    action.hidden = true;
    follows.disconnect();
  };
  const place = (msg: HTMLElement) => {
    over = msg;
    if (action.parentElement !== scroller) scroller.append(action);
    follows.observe(msg.closest(".conversation") ?? msg);
    // A message whose box the browser skips is far from the view and has no place
    // worth reading: asking it for one would lay out its part of the conversation
    // for an action no one sees. It is put back once the conversation changes size
    // with the message shown again, or at the next pointer over it.
    if (!msg.checkVisibility({ contentVisibilityAuto: true })) {
      action.hidden = true;
      return;
    }
    // In the interface's language of now: the action is off the page between messages.
    const words = t("Save to knowledge");
    const title = t("Save this message to knowledge (a selection inside it saves only that part)");
    if (action.textContent !== words) action.textContent = words;
    if (action.title !== title) action.title = title;
    action.hidden = false;
    // The corner kept free is as wide as the action in the interface's language.
    const room = `${action.offsetWidth + 4}px`;
    if (scroller.style.getPropertyValue("--save-room") !== room) scroller.style.setProperty("--save-room", room);
    const box = scroller.getBoundingClientRect();
    const r = msg.getBoundingClientRect();
    action.style.top = `${r.top - box.top + scroller.scrollTop}px`;
    action.style.left = `${Math.max(0, r.right - box.left + scroller.scrollLeft - action.offsetWidth)}px`;
  };
  // The window resized: the action follows its message.
  new ResizeObserver(() => {
    if (!action.hidden && over?.isConnected) place(over);
  }).observe(scroller);
  scroller.addEventListener("pointerover", (e) => {
    const msg = savableAt(e.target);
    if (msg) place(msg);
  });
  document.addEventListener("selectionchange", () => {
    const sel = document.getSelection();
    const msg = sel && !sel.isCollapsed ? savableAt(sel.anchorNode) : null;
    if (msg && scroller.contains(msg)) place(msg);
  });
}
