// The knowledge sets: saved retrieval rules whose matches the knowledge base keeps.
// The list is fetched again whenever the panel is filled (a change event does so),
// so the states shown are the store's own: queued, running, complete, stale,
// cancelled or failed. New sets are saved for the tab's project.
import type { KnowledgeSet } from "../../api/types";
import { call } from "../../api/client";
import { h, button } from "../dom";
import { reportFailure, showNotice } from "../notices";
import { requestState } from "./requests";

const terms = (s: string) => s.split(",").map((t) => t.trim()).filter(Boolean);

export function setsSection(tab: string): HTMLElement {
  const list = h("div", { class: "knowledge-sets" });
  const out = h("div", { class: "knowledge-sets-section" }, h("div", { class: "card-title" }, "Knowledge sets"), newSetForm(tab), list);
  // The page has no call naming the tab's project, so every set shows its own.
  call("KnowledgeWorkbench").then(
    (w) => {
      const sets = (w.sets ?? []) as unknown as KnowledgeSet[];
      list.replaceChildren(...(sets.length ? sets.map(setRow) : [h("div", { class: "knowledge-empty" }, "No knowledge sets yet.")]));
    },
    (err) => reportFailure("Listing the knowledge sets", err),
  );
  return out;
}

function field(label: string, cls: string): HTMLInputElement {
  return h("input", { class: cls, attrs: { type: "text", "aria-label": label, placeholder: label } });
}

function newSetForm(tab: string): HTMLElement {
  const name = field("Set name", "knowledge-set-name");
  const query = field("Set query", "knowledge-set-query");
  const include = field("Include terms (comma-separated)", "knowledge-set-include");
  const exclude = field("Exclude terms (comma-separated)", "knowledge-set-exclude");
  const sync = h("input", { attrs: { type: "checkbox", "aria-label": "Keep the set in sync" } });
  const save: HTMLButtonElement = button("Save set", () => {
    save.disabled = true;
    const pins = requestState(tab).pins;
    call("KnowledgeSaveSetForTab", tab, {
      name: name.value.trim(),
      query: query.value.trim(),
      include: terms(include.value),
      exclude: terms(exclude.value),
      pinnedItemIds: [...pins],
      continuousSync: sync.checked,
    }).then(
      (s) => {
        pins.length = 0;
        showNotice(`Saved the knowledge set "${s.name}", ${s.evaluationState}.`);
      },
      (err) => {
        save.disabled = false;
        reportFailure("Saving the knowledge set", err);
      },
    );
  }, { class: "knowledge-set-save" });
  return h("div", { class: "knowledge-set-form" }, name, query, include, exclude, h("label", {}, sync, " Continuous sync"), save);
}

function setRow(s: KnowledgeSet): HTMLElement {
  const coverage = s.evaluationCoverage !== undefined ? `, coverage ${Math.round(s.evaluationCoverage * 100)}%` : "";
  const row = h(
    "div",
    { class: "knowledge-set", attrs: { "data-set": s.id } },
    h("div", { class: "knowledge-set-title" }, `${s.name} — ${s.query}`),
    h("div", { class: "knowledge-set-state" }, s.evaluationState),
    h("div", { class: "knowledge-set-counts" }, `${s.evaluationMatched ?? 0} matched${coverage}`),
    h("div", { class: "knowledge-set-project" }, `Project: ${s.projectId || "none"}`),
    s.evaluationError ? h("div", { class: "knowledge-set-error" }, s.evaluationError) : "",
  );
  const act = (label: string, cls: string, run: () => Promise<KnowledgeSet>) =>
    button(label, () => void run().catch((err) => reportFailure(`${label} of the knowledge set`, err)), { class: cls });
  row.append(
    act("Evaluate", "knowledge-set-evaluate", () => call("KnowledgeEvaluateSet", s.id)),
    act("Cancel", "knowledge-set-cancel", () => call("KnowledgeCancelSetEvaluation", s.id)),
    act("Resume", "knowledge-set-resume", () => call("KnowledgeResumeSetEvaluation", s.id)),
    editForm(s),
  );
  return row;
}

function editForm(s: KnowledgeSet): HTMLElement {
  const name = field("Set name", "knowledge-set-edit-name");
  name.value = s.name;
  const query = field("Set query", "knowledge-set-edit-query");
  query.value = s.query;
  const sync = h("input", { attrs: { type: "checkbox", "aria-label": "Continuous sync of the set" } });
  sync.checked = s.continuousSync;
  const save = button("Save changes", () => {
    call("KnowledgeUpdateSet", s.id, name.value, query.value, sync.checked).catch((err) => reportFailure("Changing the knowledge set", err));
  }, { class: "knowledge-set-update" });
  return h("details", { class: "knowledge-set-edit" }, h("summary", {}, "Edit"), name, query, h("label", {}, sync, " Continuous sync"), save);
}
