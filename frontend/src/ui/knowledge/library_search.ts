// The knowledge library's search of all knowledge: the query with its scope (all
// knowledge, or the sources the person ticks), tags, kinds, excluded terms, dates,
// whether conflicted knowledge is shown and whether copies of one lineage are folded
// together; the hits with "load more" by the plan's cursor, each opening its wiki
// page or its focus graph.
import type { KnowledgeRecord, KnowledgeSearchHit, KnowledgeSearchRequest, KnowledgeSearchResponse } from "../../api/types";
import { call } from "../../api/client";
import { h, button } from "../dom";
import { reportFailure } from "../notices";
import { field, input, label, splitList, text } from "./library_records";
import { unorganisedNote } from "./organise_note";

export interface SearchHost {
  page(id: string): void;
  graph(id: string): void;
}

// A day picked in a date field as the start (or the end) of that day in UTC.
function day(value: string, end: boolean): string | undefined {
  return value ? `${value}T${end ? "23:59:59" : "00:00:00"}Z` : undefined;
}

export class LibrarySearch {
  readonly el = h("section", { class: "knowledge-section knowledge-search" });
  private query = input("Search knowledge", "", "search");
  private scope = h("select", { attrs: { "aria-label": "Search scope" } });
  private sources = h("fieldset", { class: "knowledge-search-sources" });
  private tags = input("Search tags");
  private kinds = input("Search kinds");
  private exclude = input("Excluded terms");
  private after = input("Updated after", "", "date");
  private before = input("Updated before", "", "date");
  private conflicted = input("Include conflicted", "", "checkbox");
  private lineage = input("Group by lineage", "", "checkbox");
  private results = h("div", { class: "knowledge-search-results" });
  private more = button("Load more", () => this.run(true), { class: "knowledge-search-more" });
  private request: KnowledgeSearchRequest | null = null;
  private saved: KnowledgeRecord[] = [];
  private cursor = "";

  constructor(private host: SearchHost) {
    this.scope.append(
      h("option", { attrs: { value: "all_knowledge" } }, "all knowledge"),
      h("option", { attrs: { value: "selected_sources" } }, "only the sources ticked below"),
    );
    this.scope.addEventListener("change", () => (this.sources.hidden = this.scope.value !== "selected_sources"));
    this.sources.hidden = true;
    this.more.hidden = true;
    this.query.addEventListener("keydown", (e) => e.key === "Enter" && this.run(false));
    this.el.append(
      h("h3", {}, "Search all knowledge"),
      h("div", { class: "knowledge-search-row" }, this.query, button("Search", () => this.run(false), { class: "knowledge-search-go" })),
      h(
        "details",
        { class: "knowledge-search-options" },
        h("summary", {}, "Search options"),
        field("Scope", this.scope),
        this.sources,
        field("Tags, separated by commas", this.tags),
        field("Kinds, separated by commas", this.kinds),
        field("Leave out these terms", this.exclude),
        field("Updated on or after", this.after),
        field("Updated on or before", this.before),
        h("label", { class: "knowledge-check" }, this.conflicted, " Show conflicted knowledge"),
        h("label", { class: "knowledge-check" }, this.lineage, " Fold copies of one source lineage together"),
      ),
      this.results,
      this.more,
    );
  }

  // The sources that may be ticked for a search of selected sources.
  setSources(sources: KnowledgeRecord[]): void {
    this.saved = sources;
    const ticked = new Set([...this.sources.querySelectorAll<HTMLInputElement>("input:checked")].map((i) => i.value));
    this.sources.replaceChildren(h("legend", {}, "Sources"));
    for (const s of sources) {
      const id = text(s, "id");
      const box = input(`Source ${label(s)}`, id, "checkbox");
      box.checked = ticked.has(id);
      this.sources.append(h("label", { class: "knowledge-check" }, box, ` ${label(s)}`));
    }
  }

  private build(): KnowledgeSearchRequest {
    const scope = this.scope.value as KnowledgeSearchRequest["scope"];
    return {
      query: this.query.value.trim(),
      scope,
      sourceIds: scope === "selected_sources" ? [...this.sources.querySelectorAll<HTMLInputElement>("input:checked")].map((i) => i.value) : undefined,
      tags: splitList(this.tags.value),
      kinds: splitList(this.kinds.value),
      excludeTerms: splitList(this.exclude.value),
      updatedAfter: day(this.after.value, false),
      updatedBefore: day(this.before.value, true),
      includeConflicted: this.conflicted.checked,
      groupByLineage: this.lineage.checked,
    };
  }

  // A new search, or the next page of the one shown (the same request with its cursor).
  private run(more: boolean): void {
    if (!more) {
      this.request = this.build();
      this.cursor = "";
    }
    const request = this.request;
    if (!request) return;
    this.more.disabled = true;
    call("KnowledgeSearch", { ...request, cursor: this.cursor || undefined }).then(
      (r) => this.show(r, more),
      (err) => {
        this.more.disabled = false;
        reportFailure("Searching knowledge", err);
      },
    );
  }

  private show(r: KnowledgeSearchResponse, more: boolean): void {
    if (!more) this.results.replaceChildren(h("p", { class: "knowledge-search-plan" }, r.plan?.explanation ?? ""));
    const list = this.results.querySelector("ul") ?? this.results.appendChild(h("ul", { class: "knowledge-rows" }));
    for (const hit of r.hits ?? []) list.append(this.hitRow(hit));
    if (!list.children.length) this.results.append(h("p", { class: "knowledge-empty" }, "Nothing was found."));
    // What is saved but not organised cannot be found yet: the search says so.
    if (!more) this.results.append(unorganisedNote(this.saved));
    this.cursor = r.plan?.nextCursor ?? "";
    this.more.hidden = !this.cursor;
    this.more.disabled = false;
  }

  private hitRow(hit: KnowledgeSearchHit): HTMLLIElement {
    const page = hit.wikiPage;
    const title = page?.title || label(hit.item ?? {}) || text(hit.source, "title") || hit.objectId;
    return h(
      "li",
      { class: "knowledge-row knowledge-hit", attrs: { "data-id": hit.objectId } },
      h("strong", {}, title),
      ` ${hit.objectType}`,
      hit.excerpt ? h("div", { class: "knowledge-hit-excerpt" }, hit.excerpt) : "",
      h(
        "div",
        { class: "knowledge-row-actions" },
        page ? button("Open the page", () => this.host.page(page.id), { class: "knowledge-hit-open" }) : "",
        button("Focus graph", () => this.host.graph(hit.objectId), { class: "knowledge-hit-graph" }),
      ),
    );
  }
}
