// Forms a person opens from a button in the knowledge library's lists: a new alias
// rule, a rule's edit, the merge of contradicting items, new scopes for two claims.
// The lists are drawn anew whenever the store changes or the back end takes a new
// language, at any moment after such a form was opened. Each form is opened under a
// key; the new drawing opens again every form the old one showed, from its own button
// of the same key (in the words of the language of the moment), and the library then
// carries over what was typed into it, as the knowledge panel does (kept_view).
import { button } from "../dom";

// On the button, the key of the form it opens; on the form, its own key.
const OPENS = "opens";
const OPENED = "opened";

// What each button does to open its form, without a click of its own.
const openers = new WeakMap<HTMLElement, () => void>();
// The form shown now under each key, and the keys whose form is being sent: the
// answer closes, or gives the buttons back to, the form shown when it comes, in
// whichever drawing that is, and a form drawn while its words are on their way waits
// with them.
const shown = new Map<string, HTMLElement>();
const sending = new Set<string>();

export interface OpenedForm {
  // Sends what the form holds: its buttons wait for the answer, and so do those of a
  // form drawn again meanwhile; sent, the form closes; refused, its buttons come
  // back, with what was typed still in it.
  send<T>(answer: Promise<T>): Promise<T>;
  close(): void;
}

function hold(form: HTMLElement | undefined, on: boolean): void {
  for (const b of form?.querySelectorAll("button") ?? []) b.disabled = on;
}

function close(key: string): void {
  shown.get(key)?.remove();
  shown.delete(key);
}

function openedForm(key: string): OpenedForm {
  return {
    send: <T>(answer: Promise<T>) => {
      sending.add(key);
      hold(shown.get(key), true);
      return answer.then(
        (v) => {
          sending.delete(key);
          close(key);
          return v;
        },
        (err: unknown) => {
          sending.delete(key);
          hold(shown.get(key), false);
          throw err;
        },
      );
    },
    close: () => close(key),
  };
}

// A button that opens the form make builds, put where place puts it. Pressed again
// while that form is open in the same drawing, it opens no second one.
export function formButton(
  words: string,
  key: string,
  place: (form: HTMLElement) => void,
  make: (opened: OpenedForm) => HTMLElement,
  props: { class?: string; title?: string } = {},
): HTMLButtonElement {
  const open = () => {
    const now = shown.get(key);
    if (now && now.parentNode && now.getRootNode() === b.getRootNode()) return now.scrollIntoView?.({ block: "nearest" });
    const form = make(openedForm(key));
    form.dataset[OPENED] = key;
    shown.set(key, form);
    place(form);
    if (sending.has(key)) hold(form, true);
  };
  const b = button(words, open, props);
  b.dataset[OPENS] = key;
  openers.set(b, open);
  return b;
}

// The keys of the forms open in a drawing.
export function openForms(root: HTMLElement): string[] {
  return [...root.querySelectorAll<HTMLElement>("[data-opened]")].map((e) => e.dataset[OPENED] ?? "");
}

// Opens in a new drawing, not yet shown, the forms of those keys whose buttons it
// still has; a form whose record went (a conflict settled elsewhere) stays closed.
export function openFormsAgain(keys: string[], root: HTMLElement): void {
  const wanted = new Set(keys);
  for (const b of root.querySelectorAll<HTMLElement>("[data-opens]")) {
    const key = b.dataset[OPENS] ?? "";
    if (!wanted.delete(key)) continue;
    openers.get(b)?.();
  }
}
