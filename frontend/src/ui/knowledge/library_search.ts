// The knowledge library's search of all knowledge: the query with its scope (all
// knowledge, or the sources the person ticks), tags, kinds, excluded terms, dates,
// whether conflicted knowledge is shown and whether copies of one lineage are folded
// together; the hits with "load more" by the plan's cursor, each opening its wiki
// page or its focus graph.
import type { KnowledgeRecord, KnowledgeSearchHit, KnowledgeSearchRequest, KnowledgeSearchResponse } from "../../api/types";
import { call } from "../../api/client";
import { h, button } from "../dom";
import { reportFailure } from "../notices";
import { input, label, splitList, text } from "./library_records";
import { unorganisedNote } from "./organise_note";
import { ReadsInOrder } from "../reads_in_order";
import { followingAttribute as sayAttr, followingText as say, kt, ktf } from "./words";

export interface SearchHost {
  page(id: string): void;
  graph(id: string): void;
}

// A day picked in a date field as the start (or the end) of that day in UTC.
function day(value: string, end: boolean): string | undefined {
  return value ? `${value}T${end ? "23:59:59" : "00:00:00"}Z` : undefined;
}

// The search is made once with the page: its fixed words follow the interface's language.
function labelled(b: HTMLButtonElement, text: string): HTMLButtonElement {
  b.replaceChildren(say(text));
  return b;
}

function sayField(labelText: string, control: HTMLElement): HTMLLabelElement {
  return h("label", { class: "knowledge-field" }, h("span", {}, say(labelText)), control);
}

export class LibrarySearch {
  readonly el = h("section", { class: "knowledge-section knowledge-search" });
  private query = sayAttr(input("", "", "search"), "aria-label", "Search knowledge");
  private scope = sayAttr(h("select", {}), "aria-label", "Search scope");
  private sources = h("fieldset", { class: "knowledge-search-sources" });
  private tags = sayAttr(input(""), "aria-label", "Search tags");
  private kinds = sayAttr(input(""), "aria-label", "Search kinds");
  private exclude = sayAttr(input(""), "aria-label", "Excluded terms");
  private after = sayAttr(input("", "", "date"), "aria-label", "Updated after");
  private before = sayAttr(input("", "", "date"), "aria-label", "Updated before");
  private conflicted = sayAttr(input("", "", "checkbox"), "aria-label", "Include conflicted");
  private lineage = sayAttr(input("", "", "checkbox"), "aria-label", "Group by lineage");
  private results = h("div", { class: "knowledge-search-results" });
  private more = labelled(button("", () => this.run(true), { class: "knowledge-search-more" }), "Load more");
  private request: KnowledgeSearchRequest | null = null;
  private saved: KnowledgeRecord[] = [];
  private cursor = "";
  // A search asked again before the last one answered: the hits of the earlier one,
  // answering late, never replace the later one's, nor give "Load more" their cursor.
  private reads = new ReadsInOrder();

  constructor(private host: SearchHost) {
    this.scope.append(
      h("option", { attrs: { value: "all_knowledge" } }, say("all knowledge")),
      h("option", { attrs: { value: "selected_sources" } }, say("only the sources ticked below")),
    );
    this.scope.addEventListener("change", () => (this.sources.hidden = this.scope.value !== "selected_sources"));
    this.sources.hidden = true;
    this.more.hidden = true;
    this.query.addEventListener("keydown", (e) => e.key === "Enter" && this.run(false));
    this.el.append(
      h("h3", {}, say("Search all knowledge")),
      h("div", { class: "knowledge-search-row" }, this.query, labelled(button("", () => this.run(false), { class: "knowledge-search-go" }), "Search")),
      h(
        "details",
        { class: "knowledge-search-options" },
        h("summary", {}, say("Search options")),
        sayField("Scope", this.scope),
        this.sources,
        sayField("Tags, separated by commas", this.tags),
        sayField("Kinds, separated by commas", this.kinds),
        sayField("Leave out these terms", this.exclude),
        sayField("Updated on or after", this.after),
        sayField("Updated on or before", this.before),
        h("label", { class: "knowledge-check" }, this.conflicted, say(" Show conflicted knowledge")),
        h("label", { class: "knowledge-check" }, this.lineage, say(" Fold copies of one source lineage together")),
      ),
      this.results,
      this.more,
    );
  }

  // The sources that may be ticked for a search of selected sources.
  setSources(sources: KnowledgeRecord[]): void {
    this.saved = sources;
    const ticked = new Set([...this.sources.querySelectorAll<HTMLInputElement>("input:checked")].map((i) => i.value));
    this.sources.replaceChildren(h("legend", {}, kt("Sources")));
    for (const s of sources) {
      const id = text(s, "id");
      const box = input(ktf("Source {name}", { name: label(s) }), id, "checkbox");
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
    const read = this.reads.ask();
    call("KnowledgeSearch", { ...request, cursor: this.cursor || undefined }).then(
      (r) => this.reads.take(read) && this.show(r, more),
      (err) => {
        if (!this.reads.take(read)) return;
        this.more.disabled = false;
        reportFailure(() => kt("Searching knowledge"), err);
      },
    );
  }

  private show(r: KnowledgeSearchResponse, more: boolean): void {
    if (!more) this.results.replaceChildren(h("p", { class: "knowledge-search-plan" }, r.plan?.explanation ?? ""));
    const list = this.results.querySelector("ul") ?? this.results.appendChild(h("ul", { class: "knowledge-rows" }));
    for (const hit of r.hits ?? []) list.append(this.hitRow(hit));
    if (!list.children.length) this.results.append(h("p", { class: "knowledge-empty" }, kt("Nothing was found.")));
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
        page ? button(kt("Open the page"), () => this.host.page(page.id), { class: "knowledge-hit-open" }) : "",
        button(kt("Focus graph"), () => this.host.graph(hit.objectId), { class: "knowledge-hit-graph" }),
      ),
    );
  }
}
