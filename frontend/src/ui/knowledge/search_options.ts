// The search options of the tab's knowledge panel: where to look (this project, all
// knowledge, or sources the person ticks), the tags every hit must carry, the kinds
// of knowledge, terms to leave out, a range of change dates, how many hits a page
// holds, whether conflicted knowledge shows and whether copies of one lineage fold
// together. The options outlive a refill of the panel; they are read into a request
// only when the person searches with them.
import type { KnowledgeIntentPlan, KnowledgeRecord, KnowledgeSearchRequest } from "../../api/types";
import { call } from "../../api/client";
import { h, button } from "../dom";
import { reportFailure } from "../notices";
import { field, input, label, splitList, text } from "./library_records";
import { kindName } from "./object_names";
import { kt, ktf } from "./words";

type Scope = NonNullable<KnowledgeSearchRequest["scope"]>;

export interface SearchOptions {
  scope: Scope;
  sourceIds: string[];
  tags: string;
  kinds: string[];
  exclude: string;
  after: string; // a day, YYYY-MM-DD, or ""
  before: string;
  limit: string;
  conflicted: boolean;
  lineage: boolean;
}

const SCOPES: [Scope, string][] = [
  ["current_project", "this tab's project"],
  ["all_knowledge", "all knowledge"],
  ["selected_sources", "only the sources ticked below"],
];

const KINDS: [string, string][] = [
  ["reference", "references"],
  ["fact", "facts"],
  ["decision", "decisions"],
  ["preference", "preferences"],
  ["concept", "concepts"],
  ["question", "questions"],
  ["note", "notes"],
];

// The most hits one page may ask for; the service caps it the same way.
export const MAX_LIMIT = 500;

// The options a plan starts from: its scope and its excluded terms, nothing else.
export function defaultOptions(plan: KnowledgeIntentPlan): SearchOptions {
  return {
    scope: plan.scope === "all_knowledge" ? "all_knowledge" : "current_project",
    sourceIds: [],
    tags: "",
    kinds: [],
    exclude: (plan.excludeTerms ?? []).join(", "),
    after: "",
    before: "",
    limit: "",
    conflicted: false,
    lineage: false,
  };
}

// A day picked in a date field as the start (or the end) of that day in UTC.
function day(value: string, end: boolean): string | undefined {
  return value ? `${value}T${end ? "23:59:59" : "00:00:00"}Z` : undefined;
}

// The request the options make for a query, or how to say why they cannot be used.
export function searchRequest(query: string, o: SearchOptions): KnowledgeSearchRequest | (() => string) {
  const limit = o.limit.trim();
  if (limit && !(/^\d+$/.test(limit) && Number(limit) >= 1 && Number(limit) <= MAX_LIMIT))
    return () => ktf("The number of hits must be a whole number from 1 to {max}.", { max: MAX_LIMIT });
  if (o.scope === "selected_sources" && !o.sourceIds.length) return () => kt("Tick at least one source to search only selected sources.");
  if (o.after && o.before && o.after > o.before) return () => kt("The first day of the date range comes after its last day.");
  return {
    query,
    scope: o.scope,
    sourceIds: o.scope === "selected_sources" ? [...o.sourceIds] : undefined,
    tags: splitList(o.tags),
    kinds: [...o.kinds],
    excludeTerms: splitList(o.exclude),
    updatedAfter: day(o.after, false),
    updatedBefore: day(o.before, true),
    limit: limit ? Number(limit) : undefined,
    includeConflicted: o.conflicted,
    groupByLineage: o.lineage,
  };
}

function bind(el: HTMLInputElement, read: () => void): HTMLInputElement {
  el.addEventListener(el.type === "checkbox" ? "change" : "input", read);
  return el;
}

// The options as a form; every change is written into o at once.
export function optionsForm(o: SearchOptions, onSearch: () => void): HTMLElement {
  const scope = h("select", { class: "knowledge-search-scope", attrs: { "aria-label": kt("Search scope") } });
  for (const [value, words] of SCOPES) scope.append(h("option", { attrs: { value } }, kt(words)));
  scope.value = o.scope;
  const sources = h("fieldset", { class: "knowledge-search-sources" }, h("legend", {}, kt("Sources")));
  const showSources = () => {
    sources.hidden = o.scope !== "selected_sources";
    if (!sources.hidden && !sources.querySelector("input, .knowledge-sources-loading")) fillSources(sources, o);
  };
  scope.addEventListener("change", () => {
    o.scope = scope.value as Scope;
    showSources();
  });
  showSources();
  const kinds = h("fieldset", { class: "knowledge-search-kinds" }, h("legend", {}, kt("Kinds (none ticked: every kind)")));
  for (const [kind, words] of KINDS) {
    const box = input(ktf("Kind {kind}", { kind: kindName(kind) }), kind, "checkbox");
    box.checked = o.kinds.includes(kind);
    bind(box, () => (o.kinds = box.checked ? [...o.kinds, kind] : o.kinds.filter((k) => k !== kind)));
    kinds.append(h("label", { class: "knowledge-check" }, box, ` ${kt(words)}`));
  }
  const tags = bind(input(kt("Search tags"), o.tags), () => (o.tags = tags.value));
  const exclude = bind(input(kt("Excluded terms"), o.exclude), () => (o.exclude = exclude.value));
  const after = bind(input(kt("Updated after"), o.after, "date"), () => (o.after = after.value));
  const before = bind(input(kt("Updated before"), o.before, "date"), () => (o.before = before.value));
  const limit = bind(input(kt("Hits per page"), o.limit, "number"), () => (o.limit = limit.value));
  limit.min = "1";
  limit.max = String(MAX_LIMIT);
  limit.placeholder = kt("the service's default");
  const conflicted = bind(input(kt("Include conflicted"), "", "checkbox"), () => (o.conflicted = conflicted.checked));
  conflicted.checked = o.conflicted;
  const lineage = bind(input(kt("Group by lineage"), "", "checkbox"), () => (o.lineage = lineage.checked));
  lineage.checked = o.lineage;
  return h(
    "details",
    { class: "knowledge-search-options" },
    h("summary", {}, kt("Search options")),
    field(kt("Look in"), scope),
    sources,
    kinds,
    field(kt("Tags every hit must carry, separated by commas"), tags),
    field(kt("Leave out these terms, separated by commas"), exclude),
    field(kt("Changed on or after"), after),
    field(kt("Changed on or before"), before),
    field(kt("Hits per page"), limit),
    h("label", { class: "knowledge-check" }, conflicted, kt(" Show knowledge marked as conflicting")),
    h("label", { class: "knowledge-check" }, lineage, kt(" Fold copies of one source lineage together")),
    button(kt("Search with these options"), onSearch, { class: "knowledge-search-options-go" }),
  );
}

// The sources that may be ticked, read when the person first asks for them.
function fillSources(into: HTMLElement, o: SearchOptions): void {
  into.append(h("div", { class: "knowledge-sources-loading" }, kt("Reading the sources…")));
  call("KnowledgeWorkbench").then(
    (wb) => {
      into.querySelector(".knowledge-sources-loading")?.remove();
      const all: KnowledgeRecord[] = wb.sources ?? [];
      if (!all.length) into.append(h("div", { class: "knowledge-empty" }, kt("There are no sources yet.")));
      for (const s of all) {
        const id = text(s, "id");
        const box = input(ktf("Source {name}", { name: label(s) }), id, "checkbox");
        box.checked = o.sourceIds.includes(id);
        bind(box, () => (o.sourceIds = box.checked ? [...o.sourceIds, id] : o.sourceIds.filter((x) => x !== id)));
        into.append(h("label", { class: "knowledge-check" }, box, ` ${label(s)}`));
      }
    },
    (err) => {
      into.querySelector(".knowledge-sources-loading")?.remove();
      reportFailure(() => kt("Reading the knowledge sources"), err);
    },
  );
}
