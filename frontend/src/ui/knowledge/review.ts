// The library's candidates for review. A wiki page a model wrote that could not be
// applied at once (one source only, a page that exists already, a risk above low)
// waits here until the person accepts it, which writes the page, or rejects it;
// a proposal of one object is accepted (written as proposed) or rejected too. The
// library reloads on the change the back end announces, so a decided candidate
// leaves the list and an accepted page joins the wiki's pages.
import type { KnowledgeRecord } from "../../api/types";
import { call } from "../../api/client";
import { button, h } from "../dom";
import { reportFailure } from "../notices";
import { row, section, text } from "./library_records";
import { candidateButtons } from "./verdicts";

const SYNTHESIS = "ai_wiki_synthesis";

export function candidateSection(candidates: KnowledgeRecord[]): HTMLElement {
  return section("Candidates for review", "knowledge-candidates", candidates.map(candidateRow));
}

function proposal(c: KnowledgeRecord): KnowledgeRecord | undefined {
  const p = c["proposedObject"];
  return p && typeof p === "object" && !Array.isArray(p) ? (p as KnowledgeRecord) : undefined;
}

function candidateRow(c: KnowledgeRecord): HTMLLIElement {
  const synthesis = text(c, "workflow") === SYNTHESIS;
  const title = synthesis ? text(proposal(c), "title") : "";
  const what = synthesis ? `Wiki page “${title || "untitled"}” written by a model` : text(c, "proposedType") || text(c, "workflow");
  const li = row(h("strong", {}, what), ` ${text(c, "reason")}`, text(c, "risk") ? ` · risk ${text(c, "risk")}` : "");
  li.classList.add("knowledge-candidate");
  li.dataset["id"] = text(c, "id");
  // The library lists open candidates only; a decided one goes with the reload.
  if (!text(c, "resolution")) li.append(synthesis ? decisionButtons(text(c, "id")) : candidateButtons(text(c, "id")));
  return li;
}

function decisionButtons(id: string): HTMLElement {
  const box = h("span", { class: "knowledge-candidate-actions" });
  const decide = (accept: boolean) => {
    for (const b of box.querySelectorAll("button")) b.disabled = true;
    call("KnowledgeResolveAIWikiSynthesis", id, accept).then(
      () => undefined,
      (err) => {
        for (const b of box.querySelectorAll("button")) b.disabled = false;
        reportFailure(accept ? "Accepting the proposed wiki page" : "Rejecting the proposed wiki page", err);
      },
    );
  };
  box.append(
    button("Accept", () => decide(true), { class: "knowledge-candidate-accept", title: "Write this page into the wiki" }),
    button("Reject", () => decide(false), { class: "knowledge-candidate-reject", title: "Keep it out of the wiki" }),
  );
  return box;
}
