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
import { reasonOf } from "../notices";
import { typeName } from "./object_names";
import { sayInto, tc, type Saying } from "../settings/words";
import { counted, kt, ktf } from "./words";

// Where the library shows a view of its own.
export interface DeletionHost {
  show(view: HTMLElement): void;
  close(): void;
}

// A line of what a call answered, said again after a change of language with the back
// end's reason in it (where it gave its forms); the view it is in stays, the lists
// around it are drawn anew.
function said(cls: string, words: Saying): HTMLElement {
  const line = h("p", { class: cls });
  sayInto(line, words);
  return line;
}

function typeWords(type: string): string {
  return typeName(type);
}

// The objects as a person reads them: each one with a title by its title, the rest
// counted by their kind; the store's ids only in the details under the list.
function objectRows(list: DeletionPreviewObject[]): Node[] {
  const untitled = new Map<string, number>();
  const rows: Node[] = [];
  for (const o of list) {
    if (o.hidden) rows.push(h("li", { class: "knowledge-deletion-object", attrs: { "data-type": o.type } }, ktf("{type}: already being deleted", { type: typeWords(o.type) })));
    else if (o.title) rows.push(h("li", { class: "knowledge-deletion-object", attrs: { "data-type": o.type } }, ktf("{type}: {title}", { type: typeWords(o.type), title: o.title })));
    else untitled.set(o.type, (untitled.get(o.type) ?? 0) + 1);
  }
  for (const [type, n] of untitled)
    rows.push(h("li", { class: "knowledge-deletion-object", attrs: { "data-type": type } }, ktf("{type}: {title}", { type: typeWords(type), title: counted(n, "1 without a title", "{n} without a title") })));
  return rows;
}

function idDetails(list: DeletionPreviewObject[], cls: string): HTMLElement {
  return h(
    "details",
    { class: `knowledge-deletion-ids ${cls}` },
    h("summary", {}, kt("Details")),
    h("ul", {}, ...list.map((o) => h("li", { attrs: { "data-id": o.id, "data-type": o.type } }, ktf("{type}: {title}", { type: typeWords(o.type), title: o.id })))),
  );
}

// The button of a row: the preview of deleting id, which the person then confirms.
export function deleteButton(host: DeletionHost, id: string, label: string): HTMLButtonElement {
  const b: HTMLButtonElement = button(
    kt("Delete…"),
    () => {
      b.disabled = true;
      call("KnowledgeDeletionPreview", [id]).then(
        (p) => {
          b.disabled = false;
          host.show(previewView(host, p, label));
        },
        (err) => {
          b.disabled = false;
          const reason = reasonOf(err);
          host.show(h("div", { class: "knowledge-deletion" }, said("knowledge-deletion-failed", () => ktf("“{name}” cannot be deleted: {reason}", { name: label, reason: reason() }))));
        },
      );
    },
    { class: "knowledge-delete", title: ktf("Delete {name}", { name: label }) },
  );
  return b;
}

function previewView(host: DeletionHost, p: DeletionPreview, label: string): HTMLElement {
  const removed = p.removed ?? [];
  const rewritten = p.rewritten ?? [];
  const view = h(
    "div",
    { class: "knowledge-deletion knowledge-deletion-preview" },
    h("h3", {}, ktf("Delete “{name}”?", { name: label })),
    h(
      "p",
      { class: "knowledge-deletion-summary" },
      counted(
        removed.length,
        "This removes 1 object for good: what you chose and everything that exists only because of it.",
        "This removes {n} objects for good: what you chose and everything that exists only because of it.",
      ),
    ),
    h("ul", { class: "knowledge-deletion-removed" }, ...objectRows(removed)),
    idDetails(removed, "knowledge-deletion-removed-ids"),
  );
  if (rewritten.length) {
    view.append(
      h(
        "p",
        { class: "knowledge-deletion-rewritten-summary" },
        counted(
          rewritten.length,
          "1 object stays but is rewritten so that nothing quotes it any more:",
          "{n} objects stay but are rewritten so that nothing quotes it any more:",
        ),
      ),
      h("ul", { class: "knowledge-deletion-rewritten" }, ...objectRows(rewritten)),
      idDetails(rewritten, "knowledge-deletion-rewritten-ids"),
    );
  }
  const confirm: HTMLButtonElement = button(
    kt("Delete permanently"),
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
          const reason = reasonOf(err);
          view.append(said("knowledge-deletion-failed", () => ktf("Nothing was deleted: {reason}", { reason: reason() })));
        },
      );
    },
    { class: "knowledge-delete-confirm" },
  );
  view.append(
    h("p", { class: "knowledge-deletion-warning" }, kt("From the moment you confirm, none of it can be read, and it cannot be brought back.")),
    h("div", { class: "knowledge-deletion-actions" }, confirm, button(kt("Cancel"), () => host.close(), { class: "knowledge-delete-cancel" })),
  );
  return view;
}

// Where a job that did not finish stopped, by the stage it had reached.
const PHASES: Record<string, string> = {
  barrier: "after hiding what it removes",
  planned: "after planning what to remove",
  committed: "after removing it from the store",
  failed: "on a failure",
};

function phaseName(phase: string): string {
  return PHASES[phase] ? kt(PHASES[phase]) : ktf("at “{phase}”", { phase });
}

// The checks a verified job records, kept in the job as these fixed statements.
const VERIFIED: Record<string, string> = {
  "live canonical state has no target references": "Nothing kept refers to what was deleted.",
  "canonical history compacted": "The knowledge history no longer holds it.",
  "unreferenced payload objects removed": "The stored contents nothing uses any more are removed.",
  "managed search projection purged": "The search index no longer holds it.",
  "managed source assets removed": "The files kept for its sources are removed.",
};

function verifiedWords(statement: string): string {
  return VERIFIED[statement] ? kt(VERIFIED[statement]) : statement;
}

// The stages of a job as a person reads them, and the job's own words once verified.
function progressView(host: DeletionHost): { el: HTMLElement; resume: (job: DeletionJob) => void } {
  const state = h("p", { class: "knowledge-deletion-state", attrs: { role: "status" } });
  const el = h("div", { class: "knowledge-deletion knowledge-deletion-progress" }, h("h3", {}, kt("Deleting")), state);
  const resume = (job: DeletionJob) => {
    const count = (job.objectIds ?? []).length;
    sayInto(state, () =>
      counted(
        count,
        "Hidden: nothing of the 1 object can be read any more. Removing it from the store, its history, the search index and the files…",
        "Hidden: nothing of the {n} objects can be read any more. Removing them from the store, its history, the search index and the files…",
      ),
    );
    el.dataset.phase = job.phase;
    call("KnowledgeResumeDeletion", job.id).then(
      (done) => {
        el.dataset.phase = done.phase;
        if (done.phase !== "verified") {
          sayInto(state, () => ktf("The deletion stopped {phase}; what it removes stays hidden.", { phase: phaseName(done.phase) }));
          el.append(retryButton(host, done));
          return;
        }
        const removed = (done.objectIds ?? []).length;
        sayInto(state, () => counted(removed, "Deleted for good: 1 object removed.", "Deleted for good: {n} objects removed."));
        el.append(h("ul", { class: "knowledge-deletion-verified" }, ...(done.verification ?? []).map((v) => h("li", {}, verifiedWords(v)))));
      },
      (err) => {
        el.dataset.phase = "failed";
        const reason = reasonOf(err);
        sayInto(state, () => ktf("The deletion stopped: {reason}. What it removes stays hidden; resume it to finish.", { reason: reason() }));
        el.append(retryButton(host, job));
      },
    );
  };
  return { el, resume };
}

function retryButton(host: DeletionHost, job: DeletionJob): HTMLButtonElement {
  return button(tc("deletion", "Resume"), () => resumeDeletion(host, job), { class: "knowledge-deletion-resume" });
}

// Takes up an unfinished job where it stopped.
export function resumeDeletion(host: DeletionHost, job: DeletionJob): void {
  const progress = progressView(host);
  host.show(progress.el);
  progress.resume(job);
}
