// Elements are built from text nodes only: no page code assigns HTML, so text from
// the model or a file can never become markup.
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
    reader.onerror = () => reject(reader.error ?? new Error(`${what} could not be read`));
    reader.readAsDataURL(blob);
  });
}
