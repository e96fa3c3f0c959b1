// Deleting knowledge from the library. "Delete…" on a row first shows everything the
// deletion would remove (the chosen object and all that exists only because of it)
// and what stays but is rewritten so that it no longer quotes it; only once the
// person confirms is anything changed. Confirmed, the objects are hidden at once and
// then removed from the store, its history, the search index and the managed files,
// each stage said as it is reached. A deletion that stopped (a failure recorded, or
// the program closed midway) keeps hiding its objects and is resumed from its row.
import type { DeletionJob, DeletionPreview, DeletionPreviewObject } from "../../api/types";
import { call } from "../../api/client";
import { h, button } from "../dom";
import { errorText, plural } from "./library_records";
import { counted, kt } from "./words";

// Where the library shows a view of its own.
export interface DeletionHost {
  show(view: HTMLElement): void;
  close(): void;
}

const TYPE_WORDS: Record<string, string> = {
  ai_raw_audit: "model exchange record",
  candidate: "candidate for review",
  claim: "claim",
  claim_conflict: "claim conflict",
  compilation_receipt: "compilation record",
  compilation_run: "compilation run",
  context_receipt: "context receipt",
  deletion_job: "finished deletion",
  derivation_run: "derivation run",
  entity: "entity",
  evidence_span: "quoted passage",
  knowledge_event: "knowledge event",
  knowledge_item: "knowledge item",
  knowledge_set: "knowledge set",
  policy_decision: "policy decision",
  relation: "relation",
  snapshot: "stored copy",
  source: "source",
  source_grant: "source grant",
  wiki_lint_report: "health check",
  wiki_page: "wiki page",
  wiki_revision: "wiki page revision",
};

function typeWords(type: string): string {
  return TYPE_WORDS[type] ?? type.replace(/_/g, " ");
}

// The objects as a person reads them: each one with a title by its title, the rest
// counted by their kind; the store's ids only in the details under the list.
function objectRows(list: DeletionPreviewObject[]): Node[] {
  const untitled = new Map<string, number>();
  const rows: Node[] = [];
  for (const o of list) {
    if (o.hidden) rows.push(h("li", { class: "knowledge-deletion-object", attrs: { "data-type": o.type } }, `${typeWords(o.type)}: already being deleted`));
    else if (o.title) rows.push(h("li", { class: "knowledge-deletion-object", attrs: { "data-type": o.type } }, `${typeWords(o.type)}: ${o.title}`));
    else untitled.set(o.type, (untitled.get(o.type) ?? 0) + 1);
  }
  for (const [type, n] of untitled)
    rows.push(h("li", { class: "knowledge-deletion-object", attrs: { "data-type": type } }, `${typeWords(type)}: ${counted(n, "1 without a title", "{n} without a title")}`));
  return rows;
}

function idDetails(list: DeletionPreviewObject[], cls: string): HTMLElement {
  return h(
    "details",
    { class: `knowledge-deletion-ids ${cls}` },
    h("summary", {}, kt("Details")),
    h("ul", {}, ...list.map((o) => h("li", { attrs: { "data-id": o.id, "data-type": o.type } }, `${typeWords(o.type)}: ${o.id}`))),
  );
}

// The button of a row: the preview of deleting id, which the person then confirms.
export function deleteButton(host: DeletionHost, id: string, label: string): HTMLButtonElement {
  const b: HTMLButtonElement = button(
    "Delete…",
    () => {
      b.disabled = true;
      call("KnowledgeDeletionPreview", [id]).then(
        (p) => {
          b.disabled = false;
          host.show(previewView(host, p, label));
        },
        (err) => {
          b.disabled = false;
          host.show(h("div", { class: "knowledge-deletion" }, h("p", { class: "knowledge-deletion-failed" }, `“${label}” cannot be deleted: ${errorText(err)}`)));
        },
      );
    },
    { class: "knowledge-delete", title: `Delete ${label}` },
  );
  return b;
}

function previewView(host: DeletionHost, p: DeletionPreview, label: string): HTMLElement {
  const removed = p.removed ?? [];
  const rewritten = p.rewritten ?? [];
  const view = h(
    "div",
    { class: "knowledge-deletion knowledge-deletion-preview" },
    h("h3", {}, `Delete “${label}”?`),
    h("p", { class: "knowledge-deletion-summary" }, `This removes ${plural(removed.length, "object", "objects")} for good: what you chose and everything that exists only because of it.`),
    h("ul", { class: "knowledge-deletion-removed" }, ...objectRows(removed)),
    idDetails(removed, "knowledge-deletion-removed-ids"),
  );
  if (rewritten.length) {
    view.append(
      h("p", { class: "knowledge-deletion-rewritten-summary" }, `${plural(rewritten.length, "object stays", "objects stay")} but ${rewritten.length === 1 ? "is" : "are"} rewritten so that nothing quotes it any more:`),
      h("ul", { class: "knowledge-deletion-rewritten" }, ...objectRows(rewritten)),
      idDetails(rewritten, "knowledge-deletion-rewritten-ids"),
    );
  }
  const confirm: HTMLButtonElement = button(
    "Delete permanently",
    () => {
      confirm.disabled = true;
      call("KnowledgeStartDeletion", p.targets).then(
        (job) => {
          const progress = progressView(host);
          host.show(progress.el);
          progress.resume(job);
        },
        (err) => {
          confirm.disabled = false;
          view.append(h("p", { class: "knowledge-deletion-failed" }, `Nothing was deleted: ${errorText(err)}`));
        },
      );
    },
    { class: "knowledge-delete-confirm" },
  );
  view.append(
    h("p", { class: "knowledge-deletion-warning" }, "From the moment you confirm, none of it can be read, and it cannot be brought back."),
    h("div", { class: "knowledge-deletion-actions" }, confirm, button("Cancel", () => host.close(), { class: "knowledge-delete-cancel" })),
  );
  return view;
}

// The stages of a job as a person reads them, and the job's own words once verified.
function progressView(host: DeletionHost): { el: HTMLElement; resume: (job: DeletionJob) => void } {
  const state = h("p", { class: "knowledge-deletion-state", attrs: { role: "status" } });
  const el = h("div", { class: "knowledge-deletion knowledge-deletion-progress" }, h("h3", {}, "Deleting"), state);
  const resume = (job: DeletionJob) => {
    const count = (job.objectIds ?? []).length;
    state.textContent = `Hidden: nothing of the ${plural(count, "object", "objects")} can be read any more. Removing ${count === 1 ? "it" : "them"} from the store, its history, the search index and the files…`;
    el.dataset.phase = job.phase;
    call("KnowledgeResumeDeletion", job.id).then(
      (done) => {
        el.dataset.phase = done.phase;
        if (done.phase !== "verified") {
          state.textContent = `The deletion reached “${done.phase}”; what it removes stays hidden.`;
          el.append(retryButton(host, done));
          return;
        }
        state.textContent = `Deleted for good: ${plural((done.objectIds ?? []).length, "object", "objects")} removed.`;
        el.append(h("ul", { class: "knowledge-deletion-verified" }, ...(done.verification ?? []).map((v) => h("li", {}, v))));
      },
      (err) => {
        el.dataset.phase = "failed";
        state.textContent = `The deletion stopped: ${errorText(err)}. What it removes stays hidden; resume it to finish.`;
        el.append(retryButton(host, job));
      },
    );
  };
  return { el, resume };
}

function retryButton(host: DeletionHost, job: DeletionJob): HTMLButtonElement {
  return button("Resume", () => resumeDeletion(host, job), { class: "knowledge-deletion-resume" });
}

// Takes up an unfinished job where it stopped.
export function resumeDeletion(host: DeletionHost, job: DeletionJob): void {
  const progress = progressView(host);
  host.show(progress.el);
  progress.resume(job);
}
