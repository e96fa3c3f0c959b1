// The knowledge sets: saved retrieval rules whose matches the knowledge base keeps.
// The list is fetched again whenever the panel is filled (a change event does so),
// so the states shown are the store's own: queued, running, complete, stale,
// cancelled or failed, and so are those of the objects a set matched, whose items
// are archived, trashed and restored and whose sources are stopped and re-enabled
// here. New sets are saved for the tab's project.
import type { KnowledgeRecord, KnowledgeSet, KnowledgeWorkbench } from "../../api/types";
import { call } from "../../api/client";
import { h, button } from "../dom";
import { reportFailure, showNotice } from "../notices";
import { requestState, sourceSwitch } from "./requests";
import { claimText, label, records, text, texts } from "./library_records";
import { unorganised } from "./organise_note";
import { counted, kt, ktf } from "./words";
import { lifecycleButtons } from "./verdicts";
import { stateName } from "./object_names";
import { knowProjectFolders, projectLine } from "./project_names";
import { drawnWith, sending } from "./kept_view";

const terms = (s: string) => s.split(",").map((t) => t.trim()).filter(Boolean);

// The sets whose matched objects the person opened, kept open while the panel is
// filled again, so a change made there shows in place.
const opened = new Set<string>();

// The title and source of each matched item shown: an item whose source is stopped
// is no longer listed by the store, and its row must still say what it was and
// offer its source back.
const shownItems = new Map<string, { title: string; sourceId: string }>();

export function setsSection(tab: string): HTMLElement {
  const list = h("div", { class: "knowledge-sets" });
  const out = h("div", { class: "knowledge-sets-section" }, h("div", { class: "card-title" }, kt("Knowledge sets")), newSetForm(tab), list);
  // The tab's project is the one its sensitive-submission target names (a read-only
  // call); when that is refused, every set is listed with its own project.
  const project = call("KnowledgeSensitiveSubmissionTarget", tab).then(
    (t) => t.projectId,
    () => undefined,
  );
  drawnWith(Promise.all([call("KnowledgeWorkbench"), project, knowProjectFolders()])).then(
    ([w, projectId]) => {
      const all = (w.sets ?? []) as unknown as KnowledgeSet[];
      const sets = projectId === undefined ? all : all.filter((s) => (s.projectId ?? "") === projectId);
      const rows = sets.map((s) => setRow(s, w, projectId === undefined));
      list.replaceChildren(...(rows.length ? rows : [h("div", { class: "knowledge-empty" }, kt("No knowledge sets yet."))]));
    },
    (err) => reportFailure(() => kt("Listing the knowledge sets"), err),
  );
  return out;
}

function field(label: string, cls: string): HTMLInputElement {
  return h("input", { class: cls, attrs: { type: "text", "aria-label": kt(label), placeholder: kt(label) } });
}

function newSetForm(tab: string): HTMLElement {
  const name = field("Set name", "knowledge-set-name");
  const query = field("Set query", "knowledge-set-query");
  const include = field("Include terms (comma-separated)", "knowledge-set-include");
  const exclude = field("Exclude terms (comma-separated)", "knowledge-set-exclude");
  const sync = h("input", { attrs: { type: "checkbox", "aria-label": kt("Keep the set in sync") } });
  const save: HTMLButtonElement = button(kt("Save set"), () => {
    save.disabled = true;
    // Saved, the set is listed and the form drawn after it starts empty again.
    const sent = sending([name, query, include, exclude, sync]);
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
        showNotice(() => ktf('Saved the knowledge set "{name}", {state}.', { name: s.name, state: stateName(s.evaluationState ?? "") }));
      },
      (err) => {
        save.disabled = false;
        sent.failed();
        reportFailure(() => kt("Saving the knowledge set"), err);
      },
    );
  }, { class: "knowledge-set-save" });
  return h("div", { class: "knowledge-set-form" }, name, query, include, exclude, h("label", {}, sync, kt(" Continuous sync")), save);
}

function setRow(s: KnowledgeSet, w: KnowledgeWorkbench, withProject: boolean): HTMLElement {
  const coverage = s.evaluationCoverage !== undefined ? ktf(", coverage {percent}%", { percent: Math.round(s.evaluationCoverage * 100) }) : "";
  const row = h(
    "div",
    { class: "knowledge-set", attrs: { "data-set": s.id } },
    h("div", { class: "knowledge-set-title" }, `${s.name} — ${s.query}`),
    h("div", { class: "knowledge-set-state" }, stateName(s.evaluationState ?? "")),
    h("div", { class: "knowledge-set-counts" }, ktf("{n} matched{coverage}", { n: s.evaluationMatched ?? 0, coverage })),
    withProject ? projectLine("knowledge-set-project", s.projectId) : "",
    s.evaluationError ? h("div", { class: "knowledge-set-error" }, s.evaluationError) : "",
  );
  const act = (label: string, cls: string, run: () => Promise<KnowledgeSet>) =>
    button(kt(label), () => void run().catch((err) => reportFailure(() => ktf("{action} of the knowledge set", { action: kt(label) }), err)), { class: cls });
  row.append(
    act("Evaluate", "knowledge-set-evaluate", () => call("KnowledgeEvaluateSet", s.id)),
    act("Cancel", "knowledge-set-cancel", () => call("KnowledgeCancelSetEvaluation", s.id)),
    act("Resume", "knowledge-set-resume", () => call("KnowledgeResumeSetEvaluation", s.id)),
    editForm(s),
    matchedObjects(s, w),
  );
  return row;
}

// Why a set that was evaluated holds nothing: it reads the knowledge items and wiki
// pages of its project only, and what is saved but not organised is neither.
function emptyWhy(s: KnowledgeSet, w: KnowledgeWorkbench): string {
  if (s.evaluationState !== "complete") return kt("Nothing yet.");
  const waiting = unorganised(records(w.sources).filter((src) => !s.projectId || texts(src, "projectIds").includes(s.projectId))).length;
  const why = kt("Nothing matched: a set reads only the knowledge items and wiki pages of its project, and none of them holds these words.");
  return waiting ? `${why} ${counted(waiting, "1 saved source of it is not organised yet.", "{n} saved sources of it are not organised yet.")}` : why;
}

// What the set matched when it was last evaluated, each object as the store holds it
// now: an item with its state, its lifecycle buttons and its source's switch; a
// wiki page by its title.
function matchedObjects(s: KnowledgeSet, w: KnowledgeWorkbench): HTMLElement {
  const ids = s.materializedObjectIds ?? [];
  const byId = (records: KnowledgeRecord[]) => new Map(records.map((r) => [text(r, "id"), r]));
  const items = byId(w.items ?? []), pages = byId(w.pages ?? []), sources = byId(w.sources ?? []), claims = byId(w.claims ?? []);
  const sourceSwitchOf = (sourceId: string): (Node | string)[] => {
    const source = sources.get(sourceId);
    const used = texts(source, "authorizedOps").includes("read");
    return [
      h("span", { class: "knowledge-set-object-source" }, ` ${ktf("Source: {name}", { name: source ? label(source) : sourceId })}${used ? "" : kt(" (stopped)")} `),
      used
        ? button(kt("Stop its source"), () => sourceSwitch(sourceId, false), { class: "knowledge-set-source-stop", title: kt("Stop this source from being used in context") })
        : button(kt("Re-enable its source"), () => sourceSwitch(sourceId, true), { class: "knowledge-set-source-enable" }),
    ];
  };
  const rows = ids.map((id) => {
    const item = items.get(id);
    const li = h("li", { class: "knowledge-set-object", attrs: { "data-object": id } });
    if (!item) {
      const page = pages.get(id);
      const seen = shownItems.get(id);
      const claim = claims.get(id);
      const source = sources.get(id);
      if (page) li.append(ktf("{name} (wiki page)", { name: label(page) }));
      else if (claim) li.append(ktf("{name} (claim)", { name: claimText(claim) || label(claim) }));
      else if (source) li.append(ktf("{name} (source)", { name: label(source) }));
      else if (seen) li.append(h("span", { class: "knowledge-set-object-title" }, seen.title), h("span", { class: "knowledge-set-object-state" }, kt(" (cannot be read now)")), ...(seen.sourceId ? sourceSwitchOf(seen.sourceId) : []));
      else li.append(ktf("{name} (cannot be read now)", { name: id }));
      return li;
    }
    const sourceId = texts(item, "sourceIds")[0] ?? "";
    shownItems.set(id, { title: label(item), sourceId });
    const state = text(item, "lifecycleState") || "active";
    li.append(h("span", { class: "knowledge-set-object-title" }, label(item)), h("span", { class: "knowledge-set-object-state" }, ktf(" ({state})", { state: stateName(state) })), " ", lifecycleButtons(item));
    if (sourceId) li.append(...sourceSwitchOf(sourceId));
    return li;
  });
  const box = h("details", { class: "knowledge-set-objects" }, h("summary", {}, ktf("What it matched ({n})", { n: ids.length })), rows.length ? h("ul", {}, ...rows) : h("div", { class: "knowledge-empty" }, emptyWhy(s, w)));
  box.open = opened.has(s.id);
  box.addEventListener("toggle", () => (box.open ? opened.add(s.id) : opened.delete(s.id)));
  return box;
}

function editForm(s: KnowledgeSet): HTMLElement {
  const name = field("Set name", "knowledge-set-edit-name");
  name.value = s.name;
  const query = field("Set query", "knowledge-set-edit-query");
  query.value = s.query;
  const sync = h("input", { attrs: { type: "checkbox", "aria-label": kt("Continuous sync of the set") } });
  sync.checked = s.continuousSync;
  const save = button(kt("Save changes"), () => {
    // Saved, the form drawn after it shows the set as the store holds it.
    const sent = sending([name, query, sync]);
    call("KnowledgeUpdateSet", s.id, name.value, query.value, sync.checked).catch((err) => {
      sent.failed();
      reportFailure(() => kt("Changing the knowledge set"), err);
    });
  }, { class: "knowledge-set-update" });
  return h("details", { class: "knowledge-set-edit" }, h("summary", {}, kt("Edit")), name, query, h("label", {}, sync, kt(" Continuous sync")), save);
}
