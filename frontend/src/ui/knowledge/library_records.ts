// Reading the knowledge store's records on the library page: every field is read
// defensively (the back end passes records through as stored) and every text goes
// into the page as text only.
import type { KnowledgeRecord } from "../../api/types";
import { h } from "../dom";
import { storedWord } from "../stored_words";
import { languageTag, windowLanguage } from "../settings/words";
import { kt } from "./words";

// A list of declared records as the records these rows read by key: the rows read
// every field defensively whatever shape the list declares.
export function records(list: readonly object[] | null | undefined): KnowledgeRecord[] {
  return (list ?? []) as KnowledgeRecord[];
}

export function text(r: KnowledgeRecord | undefined | null, key: string): string {
  const v = r?.[key];
  return typeof v === "string" ? v : typeof v === "number" || typeof v === "boolean" ? String(v) : "";
}

export function texts(r: KnowledgeRecord | undefined | null, key: string): string[] {
  const v = r?.[key];
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
}

export function count(r: KnowledgeRecord | undefined | null, key: string): number {
  const v = r?.[key];
  return typeof v === "number" ? v : 0;
}

// The words a person reads for a record: its title, else what it says, else its id.
export function label(r: KnowledgeRecord): string {
  return text(r, "title") || text(r, "name") || text(r, "canonical") || text(r, "statement") || claimText(r) || text(r, "id");
}

export function claimText(r: KnowledgeRecord): string {
  return [text(r, "subject"), storedWord(text(r, "predicate"), windowLanguage()), text(r, "value")].filter(Boolean).join(" ");
}

// A comma- or newline-separated field as a list of its non-blank entries.
export function splitList(value: string): string[] {
  return value
    .split(/[,\n]/)
    .map((s) => s.trim())
    .filter(Boolean);
}

// A stored time as the person's local date and time, or "" when there is none.
// n with the word that fits it: "1 object", "2 objects".
export function plural(n: number, one: string, many: string): string {
  return `${n} ${n === 1 ? one : many}`;
}

export function when(iso: string): string {
  if (!iso || iso.startsWith("0001-")) return "";
  const t = new Date(iso);
  // In the interface's language, not the browser's: the day's parts and AM/PM are words too.
  return Number.isNaN(t.getTime()) ? iso : t.toLocaleString(languageTag());
}

// A titled section whose rows are given; "none" when empty.
// The title and the empty line are the catalogue's English; shown in the interface's language.
export function section(title: string, cls: string, rows: Node[], empty = "None."): HTMLElement {
  return h(
    "section",
    { class: `knowledge-section ${cls}` },
    h("h3", {}, `${kt(title)} (${rows.length})`),
    rows.length ? h("ul", { class: "knowledge-rows" }, ...rows) : h("p", { class: "knowledge-empty" }, kt(empty)),
  );
}

export function row(...children: (Node | string)[]): HTMLLIElement {
  return h("li", { class: "knowledge-row" }, ...children);
}

export function field(labelText: string, input: HTMLElement): HTMLLabelElement {
  return h("label", { class: "knowledge-field" }, h("span", {}, labelText), input);
}

export function input(aria: string, value = "", type = "text"): HTMLInputElement {
  const el = h("input", { attrs: { type, "aria-label": aria } });
  el.value = value;
  return el;
}

export function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}
