// The knowledge a model organised, and its withdrawal. Each compilation is listed with
// when it was made, by which model, from which sources and what it wrote; "Withdraw…"
// asks through the window's native confirmation and then removes what it made and
// puts back what it rewrote, all at once or not at all. A compilation something of
// which was changed since (a page edited by hand, say) is not withdrawn, so that
// change is never lost; the library says which object it is. The withdrawals carried
// out are listed apart.
import type { KnowledgeRecord, KnowledgeWorkbench, RollbackCompilationResult } from "../../api/types";
import { call } from "../../api/client";
import { h, button } from "../dom";
import { confirmed } from "../confirm";
import { reasonOf } from "../notices";
import { refusedAs } from "../settings/refused";
import { sayInto } from "../settings/words";
import { count, label, records, row, section, text, texts, when } from "./library_records";
import { joined, typeName } from "./object_names";
import { counted, kt, ktf } from "./words";

// Where the library shows a withdrawal's outcome.
export interface CompilationHost {
  show(view: HTMLElement): void;
}

// The store's refusals of a withdrawal, known by their kind (the rejection's `kind`),
// whose words are in the interface's language: one that would undo a later change
// (its `values` name the object), one that would leave something written later
// pointing at what it removes (a claim conflict a later compilation found with one of
// its claims, say, or a knowledge set that matched one of them; its `values` give that
// record's type), and one another change reached the store during (another withdrawal
// of the same compilation among them): asked again, it is made or said to be done.
const CHANGED_SINCE = "changed-since-compilation";
const LATER_RESTS_ON_IT = "later-record-rests-on-it";
const RACED = "changed-while-withdrawn";
const WITHDRAWAL_REFUSALS = [CHANGED_SINCE, LATER_RESTS_ON_IT, RACED];

// A text the refusal names, "" where it names none.
function named(err: unknown, name: string): string {
  const values = (err as { values?: Record<string, unknown> } | null)?.values;
  const v = values?.[name];
  return typeof v === "string" ? v : "";
}

// Titles of the records the ids name, as the workbench lists them.
function titles(wb: KnowledgeWorkbench): Map<string, string> {
  const out = new Map<string, string>();
  for (const list of [wb.sources, wb.pages, wb.items, wb.claims, wb.candidates])
    for (const r of list ?? []) if (text(r, "id")) out.set(text(r, "id"), label(r));
  return out;
}

function titled(ids: string[], names: Map<string, string>, gone: string): string {
  return joined(ids.map((id) => names.get(id) ?? kt(gone)));
}

function modelOf(r: KnowledgeRecord | undefined): string {
  return r ? [text(r, "provider"), text(r, "model")].filter(Boolean).join("/") : "";
}

// One of four texts, by whether a time and a model are known.
function byWhenAndModel(at: string, model: string, texts: [both: string, atOnly: string, modelOnly: string, neither: string]): string {
  const values = { when: at, model };
  return ktf(at && model ? texts[0] : at ? texts[1] : model ? texts[2] : texts[3], values);
}

// The withdrawal of each receipt's run, when the workbench lists it.
function withdrawals(wb: KnowledgeWorkbench): Map<string, KnowledgeRecord> {
  const out = new Map<string, KnowledgeRecord>();
  for (const b of wb.compilationRollbacks ?? []) if (text(b, "rolledBackAt")) out.set(text(b, "receiptId"), b);
  return out;
}

function undone(b: KnowledgeRecord): { restored: number; removed: number } {
  const objects = Array.isArray(b["objects"]) ? (b["objects"] as KnowledgeRecord[]) : [];
  const removed = objects.filter((o) => o?.["created"] === true).length;
  return { restored: objects.length - removed, removed };
}

// What a withdrawal did, in a person's words.
function outcomeWords(r: RollbackCompilationResult): string {
  if (r.duplicate) return kt("This compilation had already been withdrawn; nothing was changed now.");
  return ktf("Withdrawn: {removed} removed, and {restored} put back as they were before.", {
    removed: counted(r.removedObjects, "1 object it had made was", "{n} objects it had made were"),
    restored: counted(r.restoredObjects, "1 object it had changed was", "{n} objects it had changed were"),
  });
}

// Why a withdrawal was refused, naming the changed object by its title when the
// library knows it. Said again after a change of language, the store's own reason is
// said in its form of then.
function refusalWords(err: unknown, names: Map<string, string>): string {
  if (refusedAs(err, LATER_RESTS_ON_IT))
    return ktf("Not withdrawn: a {what} written after this compilation rests on what it made. Withdraw the later compilations first, or review it by hand. Nothing was changed.", {
      what: typeName(named(err, "type")),
    });
  if (refusedAs(err, RACED)) return kt("Not withdrawn: the knowledge changed while it was being withdrawn. Nothing was changed; try again.");
  if (!refusedAs(err, CHANGED_SINCE)) return ktf("Not withdrawn: {reason}", { reason: reasonOf(err)() });
  const id = named(err, "id");
  const name = names.get(id);
  return ktf("Not withdrawn: {what} was changed after this compilation, and withdrawing it would undo that change. Nothing was changed; review it by hand.", {
    what: name ? ktf("“{name}”", { name }) : ktf("the object {id}", { id }),
  });
}

// A line of what the withdrawal answered, said again after a change of language: the
// view it is in stays while the lists around it are drawn anew.
function saidLine(cls: string, words: () => string): HTMLElement {
  const line = h("p", { class: cls });
  sayInto(line, words);
  return line;
}

function withdraw(host: CompilationHost, r: KnowledgeRecord, names: Map<string, string>, b: HTMLButtonElement): void {
  const made = when(text(r, "committedAt"));
  b.disabled = true;
  confirmed(
    kt("Withdraw this compilation?"),
    byWhenAndModel(made, modelOf(r), [
      "Withdraw the knowledge organised on {when} by {model}?",
      "Withdraw the knowledge organised on {when}?",
      "Withdraw the knowledge organised by {model}?",
      "Withdraw the knowledge organised?",
    ]),
    kt("The pages and claims it made are removed and the pages it rewrote go back to what they were before. This cannot be undone."),
    kt("Withdraw"),
  ).then((yes) => {
    if (!yes) {
      b.disabled = false;
      return;
    }
    call("KnowledgeRollbackCompilation", text(r, "runId")).then(
      (result) => {
        b.disabled = false;
        host.show(h("div", { class: "knowledge-rollback" }, saidLine("knowledge-rollback-result", () => outcomeWords(result))));
      },
      (err) => {
        b.disabled = false;
        const reason = reasonOf(err);
        host.show(
          h(
            "div",
            { class: "knowledge-rollback" },
            saidLine("knowledge-rollback-refused", () => refusalWords(err, names)),
            WITHDRAWAL_REFUSALS.some((kind) => refusedAs(err, kind)) ? saidLine("knowledge-rollback-said", () => ktf("The store said: {said}", { said: reason() })) : "",
          ),
        );
      },
    );
  });
}

function compilationRow(host: CompilationHost, r: KnowledgeRecord, names: Map<string, string>, withdrawn: KnowledgeRecord | undefined): HTMLLIElement {
  const made = when(text(r, "committedAt"));
  const sources = texts(r, "sourceIds");
  const pages = texts(r, "pageIds");
  const candidates = texts(r, "candidateIds");
  const wrote = [
    counted(count(r, "pagesCreated"), "1 page made", "{n} pages made"),
    counted(count(r, "pagesUpdated"), "1 updated", "{n} updated"),
    counted(count(r, "claimsCommitted"), "1 claim", "{n} claims"),
    candidates.length ? counted(candidates.length, "1 proposal left for review", "{n} proposals left for review") : "",
  ].filter(Boolean);
  const li = row(
    h("strong", { class: "knowledge-compilation-what" }, byWhenAndModel(made, modelOf(r), ["Organised {when} by {model}", "Organised {when}", "Organised by {model}", "Organised"])),
    h("div", { class: "knowledge-compilation-wrote" }, ktf("Wrote {what}.", { what: joined(wrote) })),
    pages.length ? h("div", { class: "knowledge-compilation-pages" }, ktf("Pages: {names}", { names: titled(pages, names, "a page no longer in the wiki") })) : "",
    sources.length ? h("div", { class: "knowledge-compilation-sources" }, ktf("From: {names}", { names: titled(sources, names, "a source no longer kept") })) : "",
  );
  li.classList.add("knowledge-compilation");
  li.dataset.id = text(r, "id");
  li.dataset.run = text(r, "runId");
  if (withdrawn) {
    const at = when(text(withdrawn, "rolledBackAt"));
    li.append(h("div", { class: "knowledge-compilation-withdrawn" }, at ? ktf("Withdrawn {when}.", { when: at }) : kt("Withdrawn.")));
  } else {
    const b: HTMLButtonElement = button(kt("Withdraw…"), () => withdraw(host, r, names, b), { class: "knowledge-compilation-withdraw" });
    li.append(b);
  }
  return li;
}

function rollbackRow(b: KnowledgeRecord, receipts: Map<string, KnowledgeRecord>): HTMLLIElement {
  const at = when(text(b, "rolledBackAt"));
  const receipt = receipts.get(text(b, "receiptId"));
  const made = receipt ? when(text(receipt, "committedAt")) : "";
  const { restored, removed } = undone(b);
  const what = byWhenAndModel(made, modelOf(receipt), [
    "the compilation of {when} by {model}",
    "the compilation of {when}",
    "the compilation by {model}",
    "the compilation",
  ]);
  const li = row(
    at ? ktf("Withdrawn {when}: {what}", { when: at, what }) : ktf("Withdrawn: {what}", { what }),
    ktf(" · {removed}, {restored}", {
      removed: counted(removed, "1 object removed", "{n} objects removed"),
      restored: counted(restored, "1 put back", "{n} put back"),
    }),
  );
  li.classList.add("knowledge-rollback-row");
  li.dataset.id = text(b, "id");
  li.dataset.run = text(b, "runId");
  return li;
}

// The compilations and, apart, the withdrawals of the workbench.
export function compilationSections(host: CompilationHost, wb: KnowledgeWorkbench): HTMLElement[] {
  const names = titles(wb);
  const withdrawn = withdrawals(wb);
  const receipts = new Map(records(wb.compilationReceipts).map((r) => [text(r, "id"), r]));
  return [
    section(
      "Compilations",
      "knowledge-compilations",
      records(wb.compilationReceipts).map((r) => compilationRow(host, r, names, withdrawn.get(text(r, "id")))),
      "No knowledge has been organised with AI yet.",
    ),
    section("Withdrawn compilations", "knowledge-rollbacks", (wb.compilationRollbacks ?? []).map((b) => rollbackRow(b, receipts)), "No compilation has been withdrawn."),
  ];
}
