// What a person has open in a panel that is drawn anew: the knowledge panel and the
// library's lists are built again on every change of the store and every change of
// language, and a change
// event may come at any moment, long after the person opened a set's matches, began
// typing a set's name or scrolled to what they read. The new drawing takes over, in
// one step, the open sections, the fields the person typed in, where the focus and its
// selection were, and the scroll of the panel and of what scrolls inside it.
//
// Elements of the two drawings are matched by where they sit: the tag, classes and
// record ids (data-set, data-object, and data-opened, the key of a form opened from a
// button) of each element from the panel's root down, and the order among elements
// alike. Texts are left out, so a drawing in another language matches too.

type Field = HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement;

// A field the person typed in or changed carries this from the first change on; one
// whose text was just sent (a save pressed) loses it, so the drawing after the save
// starts from what the store holds.
const TYPED = "typed";

function isField(e: EventTarget | null): e is Field {
  return e instanceof HTMLInputElement || e instanceof HTMLTextAreaElement || e instanceof HTMLSelectElement;
}

// Marks, from now on, every field of the root the person changes. A field that shows
// the store's state and acts at once (a switch that is saved when flipped) says so
// with data-live and is never taken over: the new drawing shows the store.
export function noteTyping(root: HTMLElement): void {
  const mark = (e: Event) => {
    const f = e.target;
    if (isField(f) && f.dataset.live === undefined && root.contains(f)) f.dataset[TYPED] = "";
  };
  root.addEventListener("input", mark);
  root.addEventListener("change", mark);
}

// The fields whose text was just sent: their marks go, and come back with sent's
// answer when the sending failed, so a redraw meanwhile or later keeps what was typed.
export function sending(fields: Field[]): { failed(): void } {
  const had = fields.filter((f) => f.dataset[TYPED] !== undefined);
  for (const f of had) delete f.dataset[TYPED];
  return { failed: () => had.forEach((f) => (f.dataset[TYPED] = "")) };
}

function segment(e: Element): string {
  const ids = ["data-set", "data-object", "data-opened"].map((a) => (e.hasAttribute(a) ? `[${a}=${e.getAttribute(a)}]` : "")).join("");
  return e.tagName.toLowerCase() + [...e.classList].map((c) => `.${c}`).join("") + ids;
}

function pathOf(e: Element, root: Element): string {
  const parts: string[] = [];
  for (let at: Element | null = e; at && at !== root; at = at.parentElement) parts.push(segment(at));
  return parts.reverse().join(">");
}

// Each element of the root that the selector finds, by its place: its path and its
// number among the elements of the same path before it.
function places<E extends Element>(root: Element, selector: string): Map<string, E> {
  const seen = new Map<string, number>();
  const out = new Map<string, E>();
  for (const e of root.querySelectorAll<E>(selector)) {
    const path = pathOf(e, root);
    const n = seen.get(path) ?? 0;
    seen.set(path, n + 1);
    out.set(`${path}#${n}`, e);
  }
  return out;
}

function placeOf(e: Element, root: Element, selector: string): string | undefined {
  for (const [place, found] of places(root, selector)) if (found === e) return place;
  return undefined;
}

const FIELDS = "input, textarea, select";

interface Typed {
  value: string;
  checked: boolean;
  edited: boolean;
}

export interface OpenView {
  open: Map<string, boolean>;
  typed: Map<string, Typed>;
  scrolled: Map<string, [number, number]>;
  around: [Element, number, number][];
  focus?: { place: string; start: number | null; end: number | null; direction: "forward" | "backward" | "none" | null };
}

// What the person has open in the drawing shown now; read just before it is replaced.
export function openView(root: HTMLElement): OpenView {
  const view: OpenView = { open: new Map(), typed: new Map(), scrolled: new Map(), around: [] };
  for (const [place, d] of places<HTMLDetailsElement>(root, "details")) view.open.set(place, d.open);
  for (const [place, f] of places<Field>(root, FIELDS)) {
    if (f.dataset[TYPED] === undefined) continue;
    const checked = f instanceof HTMLInputElement && f.checked;
    view.typed.set(place, { value: f.value, checked, edited: f.dataset.edited !== undefined });
  }
  for (const [place, e] of places<HTMLElement>(root, "*"))
    if (e.scrollTop || e.scrollLeft) view.scrolled.set(place, [e.scrollTop, e.scrollLeft]);
  for (let at = root.parentElement; at; at = at.parentElement) if (at.scrollTop || at.scrollLeft) view.around.push([at, at.scrollTop, at.scrollLeft]);
  const focused = document.activeElement;
  if (isField(focused) && root.contains(focused)) {
    const place = placeOf(focused, root, FIELDS);
    const text = focused instanceof HTMLSelectElement ? null : focused;
    if (place)
      view.focus = {
        place,
        start: text?.selectionStart ?? null,
        end: text?.selectionEnd ?? null,
        direction: text?.selectionDirection ?? null,
      };
  }
  return view;
}

// Puts what was open into the new drawing, before it is shown: open sections and the
// fields typed in. No change event is sent: what a field's changes are written into
// (a request's text, the search options) already holds them, and the new drawing
// started from it.
export function reopen(view: OpenView, root: HTMLElement): void {
  for (const [place, d] of places<HTMLDetailsElement>(root, "details")) {
    const open = view.open.get(place);
    if (open !== undefined && d.open !== open) d.open = open;
  }
  for (const [place, f] of places<Field>(root, FIELDS)) {
    const typed = view.typed.get(place);
    if (!typed || f.dataset.live !== undefined) continue;
    if (f instanceof HTMLInputElement && (f.type === "checkbox" || f.type === "radio")) f.checked = typed.checked;
    else f.value = typed.value;
    f.dataset[TYPED] = "";
    if (typed.edited) f.dataset.edited = "";
  }
}

// A part that asked to be brought into view while its drawing waited to be shown
// (an organisation started from the library) is brought there once it is shown,
// over the scroll the drawing took over.
const BRING = "bringIntoView";

export function bringIntoView(e: HTMLElement): void {
  if (e.isConnected) e.scrollIntoView?.({ block: "nearest" });
  else e.dataset[BRING] = "";
}

function broughtIntoView(root: HTMLElement): void {
  for (const e of root.querySelectorAll<HTMLElement>("[data-bring-into-view]")) {
    delete e.dataset[BRING];
    e.scrollIntoView?.({ block: "nearest" });
  }
}

// Once the new drawing is shown: the scroll where it was, and the focus with its
// selection in the same field, unless the focus already went somewhere.
export function rescroll(view: OpenView | null, root: HTMLElement): void {
  if (!view) return broughtIntoView(root);
  for (const [place, e] of places<HTMLElement>(root, "*")) {
    const at = view.scrolled.get(place);
    if (at) [e.scrollTop, e.scrollLeft] = at;
  }
  for (const [e, top, left] of view.around) [e.scrollTop, e.scrollLeft] = [top, left];
  broughtIntoView(root);
  const focus = view.focus;
  if (!focus) return;
  const now = document.activeElement;
  if (now && now !== document.body) return;
  const f = places<Field>(root, FIELDS).get(focus.place);
  if (!f) return;
  f.focus({ preventScroll: true });
  if (!(f instanceof HTMLSelectElement) && focus.start !== null && focus.end !== null) {
    try {
      f.setSelectionRange(focus.start, focus.end, focus.direction ?? "none");
    } catch {
      // A field without a selection (a number field) keeps only the focus.
    }
  }
}

// What a drawing waits for before it replaces one on screen: the answers its parts
// fill themselves from. Shown at once, a part empty until its answer comes would take
// away, until then, what the person had open there (and the scroll below it).
let waiting: Promise<void>[] | null = null;

export function drawnWith<T>(answer: Promise<T>): Promise<T> {
  waiting?.push(answer.then(
    () => {},
    () => {},
  ));
  return answer;
}

// Builds a drawing and says when the answers its parts asked for while it was built
// have all come (or failed, which the parts say themselves).
export function building<T>(make: () => T): [T, Promise<void>] {
  const outer = waiting;
  const mine: Promise<void>[] = [];
  waiting = mine;
  try {
    const made = make();
    return [made, Promise.all(mine).then(() => {})];
  } finally {
    waiting = outer;
  }
}
