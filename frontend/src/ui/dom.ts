// Elements are built from text nodes only: no page code assigns HTML, so text from
// the model or a file can never become markup.
import { tf } from "./settings/words";

type Child = Node | string | null | undefined | false;

export function h<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  props: { class?: string; id?: string; title?: string; attrs?: Record<string, string> } = {},
  ...children: Child[]
): HTMLElementTagNameMap[K] {
  const el = document.createElement(tag);
  if (props.class) el.className = props.class;
  if (props.id) el.id = props.id;
  if (props.title) el.title = props.title;
  for (const [k, v] of Object.entries(props.attrs ?? {})) el.setAttribute(k, v);
  for (const c of children) if (c) el.append(c);
  return el;
}

export function button(label: string, onClick: () => void, props: { class?: string; title?: string } = {}) {
  const b = h("button", { class: props.class, title: props.title, attrs: { type: "button" } }, label);
  b.addEventListener("click", onClick);
  return b;
}

// The bytes of a blob as a data URL, as the back end takes files from the page; what
// names the blob in the error when it cannot be read.
export function readAsDataURL(blob: Blob, what: string): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error ?? new Error(tf("{what} could not be read", { what })));
    reader.readAsDataURL(blob);
  });
}

type TextField = HTMLInputElement | HTMLTextAreaElement;

// The field the person is in when the place it sits in is drawn anew (an answer, a
// change of the store, the tab learnt from the listing): the same field of the new
// drawing, found by its tag, classes and label, takes the focus and, holding the same
// text, the caret or selection. Without it what they go on typing lands nowhere.
// Call before replacing the place's children, and the returned function after.
export function keepFocusIn(place: HTMLElement): () => void {
  const was = document.activeElement;
  if (!(was instanceof HTMLInputElement || was instanceof HTMLTextAreaElement || was instanceof HTMLSelectElement) || !place.contains(was))
    return () => {};
  const label = was.getAttribute("aria-label");
  if (!was.classList.length && !label) return () => {};
  const selector =
    was.tagName.toLowerCase() +
    [...was.classList].map((c) => `.${CSS.escape(c)}`).join("") +
    (label ? `[aria-label="${CSS.escape(label)}"]` : "");
  const text = was instanceof HTMLSelectElement ? null : caretOf(was);
  return () => {
    if (document.activeElement !== document.body && document.activeElement !== null && place.contains(document.activeElement)) return;
    const found = place.querySelectorAll<HTMLElement>(selector);
    if (found.length !== 1) return;
    const next = found[0]!;
    next.focus({ preventScroll: true });
    if (!text || !(next instanceof HTMLInputElement || next instanceof HTMLTextAreaElement) || caretOf(next) === null) return;
    if (next.value === text.value) next.setSelectionRange(text.start, text.end, text.direction);
    else next.setSelectionRange(next.value.length, next.value.length);
  };
}

// Where the caret of a text field is; none for fields without one (a checkbox).
function caretOf(field: TextField): { value: string; start: number; end: number; direction: "forward" | "backward" | "none" } | null {
  if (field.selectionStart === null || field.selectionEnd === null) return null;
  return { value: field.value, start: field.selectionStart, end: field.selectionEnd, direction: field.selectionDirection ?? "none" };
}

// A button that opens a short list of further controls beside it; the list closes
// once one of its buttons was pressed or a choice made in it, on Escape and on a
// press anywhere else, so it never stays over what the person turns to next. label
// names it for a screen reader where its face is a symbol.
export function menu(face: string, items: Child[], props: { class?: string; label?: string; title?: string } = {}): HTMLDetailsElement {
  const summary = h("summary", { class: "menu-face", title: props.title, attrs: props.label ? { "aria-label": props.label } : {} }, face);
  const list = h("div", { class: "menu-list", attrs: { role: "menu" } }, ...items);
  const el = h("details", { class: props.class ? `menu ${props.class}` : "menu" }, summary, list);
  list.addEventListener("click", (e) => {
    if ((e.target as Element).closest("button")) el.open = false;
  });
  // A choice made in a list or a switch in it is done with, as a pressed button is.
  list.addEventListener("change", (e) => {
    const t = e.target;
    if (t instanceof HTMLSelectElement || (t instanceof HTMLInputElement && t.type === "checkbox")) el.open = false;
  });
  el.addEventListener("keydown", (e) => {
    if (e.key !== "Escape" || !el.open) return;
    e.preventDefault();
    el.open = false;
    summary.focus();
  });
  el.addEventListener("toggle", () => {
    if (el.open) openMenus.add(el);
    else openMenus.delete(el);
  });
  return el;
}

const openMenus = new Set<HTMLDetailsElement>();
document.addEventListener(
  "pointerdown",
  (e) => {
    for (const m of openMenus) if (!m.contains(e.target as Node)) m.open = false;
  },
  true,
);
