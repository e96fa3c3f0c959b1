// What a save into knowledge says to the person: what they saved by the name they know
// it by (its title, the file's name, the message's first words), and the store's ids
// folded away under "Details" for whoever needs to look them up.
import type { KnowledgeCaptureResult } from "../../api/types";
import { h } from "../dom";
import { sayInto, type Saying } from "../settings/words";
import { counted, kt, ktf } from "./words";

// The first words of a text, as a person recognises the message by them: at most
// eight words and sixty characters, with an ellipsis when more follows.
export function firstWords(text: string): string {
  const flat = text.replace(/[#*_`>\[\]]/g, " ").replace(/\s+/g, " ").trim();
  const words = flat.split(" ");
  let out = words.slice(0, 8).join(" ");
  if (out.length > 60) out = out.slice(0, 60).trimEnd();
  return out.length < flat.length ? `${out}…` : out;
}

// What a save tells the person: what they saved, by the name they know it by, whether
// it was there already, and how many secrets went to protected knowledge, never the
// secrets themselves. The store's ids are for the details under it.
export function savedText(r: KnowledgeCaptureResult, name: string): string {
  const parts = [r.duplicate ? ktf("“{name}” is already in knowledge; nothing new was saved.", { name }) : ktf("Saved “{name}” to knowledge.", { name })];
  const secrets = r.protectedItemIds?.length ?? 0;
  if (secrets) parts.push(counted(secrets, "1 secret was moved to protected knowledge.", "{n} secrets were moved to protected knowledge."));
  return parts.join(" ");
}

// The store's names of what a save made, for whoever needs to look them up: each id
// after what it names, in the reader's words.
export function captureDetails(r: KnowledgeCaptureResult): string[] {
  return [
    r.sourceId ? ktf("source: {id}", { id: r.sourceId }) : "",
    r.knowledgeId ? ktf("knowledge item: {id}", { id: r.knowledgeId }) : "",
    r.wikiPageId ? ktf("wiki page: {id}", { id: r.wikiPageId }) : "",
    ...(r.protectedItemIds ?? []).map((id) => ktf("protected item: {id}", { id })),
  ].filter(Boolean);
}

// Folds the lines into a closed "Details" part of the notice.
// A line given as how to say it (the back end's report, where it gave its forms) is
// said again after a change of language, as the notice's own words are.
export function withDetails(notice: HTMLElement, lines: Saying[]): HTMLElement {
  if (!lines.length) return notice;
  const line = (l: Saying) => {
    const d = h("div", { class: "notice-detail" });
    sayInto(d, l);
    return d;
  };
  const details = h("details", { class: "notice-details" }, h("summary", {}, kt("Details")), ...lines.map(line));
  notice.querySelector("span")?.after(details);
  return notice;
}

