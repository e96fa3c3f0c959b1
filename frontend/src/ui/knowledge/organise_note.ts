// What is saved but not organised yet. Search and the library's counts read knowledge
// items and wiki pages, which only organising makes from the saved sources; so a
// person who saved something and finds nothing is told why, and offered the step.
import type { KnowledgeRecord } from "../../api/types";
import { h, button } from "../dom";
import { text, texts } from "./library_records";
import { askToOrganise } from "./organise";
import { counted, kt } from "./words";

// The saved sources whose text is not organised yet: stopped ones (no longer to be
// read and indexed) are left out, since organising does not read them.
export function unorganised(sources: KnowledgeRecord[]): KnowledgeRecord[] {
  return sources.filter((s) => {
    const ops = texts(s, "authorizedOps");
    return text(s, "processingStatus") !== "compiled" && ops.includes("read") && ops.includes("index");
  });
}

// The note with its button, or an empty text when everything saved is organised.
export function unorganisedNote(sources: KnowledgeRecord[]): Node {
  const n = unorganised(sources).length;
  if (!n) return document.createTextNode("");
  return h(
    "div",
    { class: "knowledge-unorganised", attrs: { role: "note" } },
    h(
      "span",
      {},
      counted(
        n,
        "1 saved source is not organised yet: search finds only what organising has made into knowledge items and wiki pages.",
        "{n} saved sources are not organised yet: search finds only what organising has made into knowledge items and wiki pages.",
      ),
    ),
    " ",
    button(kt("Organise it now"), askToOrganise, { class: "knowledge-organise-now" }),
  );
}
