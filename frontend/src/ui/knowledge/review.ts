// The library's candidates for review. A wiki page a model wrote that could not be
// applied at once (one source only, a page that exists already, a risk above low)
// waits here until the person accepts it, which writes the page, or rejects it;
// a proposal of one object is accepted (written as proposed) or rejected too. Before
// the verdict a proposed page shows its text and, when it would change a page that
// exists, the difference line by line to that page as it stands. The library reloads
// on the change the back end announces, so a decided candidate leaves the list and
// an accepted page joins the wiki's pages.
import type { KnowledgeRecord } from "../../api/types";
import { call } from "../../api/client";
import { button, h } from "../dom";
import { reasonOf, reportFailure } from "../notices";
import { row, section, text, texts } from "./library_records";
import { candidateButtons } from "./verdicts";
import { riskName, typeName } from "./object_names";
import { kt, ktf } from "./words";
import { shownTag } from "../stored_words";
import { sayInto, windowLanguage } from "../settings/words";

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
  const what = synthesis
    ? ktf("Wiki page “{title}” written by a model", { title: title || kt("untitled") })
    : text(c, "proposedType")
      ? typeName(text(c, "proposedType"))
      : ktf("a proposal of {workflow}", { workflow: text(c, "workflow").replace(/_/g, " ") });
  const li = row(h("strong", {}, what), ` ${text(c, "reason")}`, text(c, "risk") ? ktf(" · risk {risk}", { risk: riskName(text(c, "risk")) }) : "");
  li.classList.add("knowledge-candidate");
  li.dataset["id"] = text(c, "id");
  const p = proposal(c);
  if (synthesis && p) li.append(proposedPage(p));
  // The library lists open candidates only; a decided one goes with the reload.
  if (!text(c, "resolution")) li.append(synthesis ? decisionButtons(text(c, "id")) : candidateButtons(text(c, "id")));
  return li;
}

// The page a proposal would write: its text, and the change to the page it would
// replace, read as that page stands now.
function proposedPage(p: KnowledgeRecord): HTMLElement {
  const target = text(p, "targetPageId");
  const body = text(p, "body");
  const view = h(
    "div",
    { class: "knowledge-proposal" },
    h("p", { class: "knowledge-proposal-kind" }, target ? "" : kt("It would make a new page.")),
    text(p, "summary") ? h("p", { class: "knowledge-proposal-summary" }, text(p, "summary")) : "",
    h("pre", { class: "knowledge-proposal-body" }, body),
    texts(p, "tags").length ? h("p", { class: "knowledge-proposal-tags" }, ktf("Tags: {tags}", { tags: texts(p, "tags").map((t) => shownTag(t, windowLanguage())).join(", ") })) : "",
  );
  if (target) {
    const kind = view.querySelector<HTMLElement>(".knowledge-proposal-kind")!;
    const change = h("div", { class: "knowledge-proposal-diff" });
    view.append(change);
    // Written once the page is read: these lines say themselves again after a change
    // of language, the reason with them where the back end gave its forms.
    call("KnowledgeWikiPage", target).then(
      (d) => {
        const title = d.page.title || target;
        sayInto(kind, () => ktf("It would change the page “{title}”.", { title }));
        change.replaceChildren(...diffView(d.page.body ?? "", body));
      },
      (err) => {
        const why = reasonOf(err);
        sayInto(change, () => ktf("The current page cannot be read now ({why}).", { why: why() }));
      },
    );
  }
  return view;
}

// The lines of the current text against the proposed one: kept, taken out, added.
function diffView(before: string, after: string): Node[] {
  const ops = lineDiff(before.split("\n"), after.split("\n"));
  if (!ops.some((o) => o.op !== "same")) return [h("p", { class: "knowledge-diff-none" }, kt("The proposed text is the same as the current page."))];
  return [
    h("h4", {}, kt("Changes to the current page")),
    h(
      "div",
      { class: "knowledge-diff" },
      ...ops.map((o) => h("div", { class: `knowledge-diff-${o.op}` }, `${o.op === "add" ? "+" : o.op === "del" ? "−" : " "} ${o.line}`)),
    ),
  ];
}

type DiffOp = { op: "same" | "add" | "del"; line: string };

// The longest common run of lines decides what stayed; pages are small enough for
// the plain table.
export function lineDiff(a: string[], b: string[]): DiffOp[] {
  const n = a.length, m = b.length;
  const keep: number[][] = Array.from({ length: n + 1 }, () => new Array<number>(m + 1).fill(0));
  for (let i = n - 1; i >= 0; i--)
    for (let j = m - 1; j >= 0; j--) keep[i][j] = a[i] === b[j] ? keep[i + 1][j + 1] + 1 : Math.max(keep[i + 1][j], keep[i][j + 1]);
  const out: DiffOp[] = [];
  let i = 0, j = 0;
  while (i < n && j < m) {
    if (a[i] === b[j]) out.push({ op: "same", line: a[i++] }), j++;
    else if (keep[i + 1][j] >= keep[i][j + 1]) out.push({ op: "del", line: a[i++] });
    else out.push({ op: "add", line: b[j++] });
  }
  while (i < n) out.push({ op: "del", line: a[i++] });
  while (j < m) out.push({ op: "add", line: b[j++] });
  return out;
}

function decisionButtons(id: string): HTMLElement {
  const box = h("span", { class: "knowledge-candidate-actions" });
  const decide = (accept: boolean) => {
    for (const b of box.querySelectorAll("button")) b.disabled = true;
    call("KnowledgeResolveAIWikiSynthesis", id, accept).then(
      () => undefined,
      (err) => {
        for (const b of box.querySelectorAll("button")) b.disabled = false;
        reportFailure(() => kt(accept ? "Accepting the proposed wiki page" : "Rejecting the proposed wiki page"), err);
      },
    );
  };
  box.append(
    button(kt("Accept"), () => decide(true), { class: "knowledge-candidate-accept", title: kt("Write this page into the wiki") }),
    button(kt("Reject"), () => decide(false), { class: "knowledge-candidate-reject", title: kt("Keep it out of the wiki") }),
  );
  return box;
}
