// The knowledge library: the view that replaces the conversation, opened from a
// tab's knowledge panel, where a person looks after everything kept in knowledge.
// It loads in one call (the overview, the latest health check and every list) and
// loads again after every change; it searches all knowledge, draws an object's focus
// graph, shows, edits and restores wiki pages, keeps the alias rules, withdraws what
// a model organised, and takes the person's verdicts: on wiki pages a model proposed
// and other proposals, on conflicting items and claims, and on an item's place
// (archived, trashed). What the store holds is shown as text only; wiki bodies go
// through the sanitising Markdown renderer.
import type { DeletionJob, KnowledgeConflictGroup, KnowledgeGraphRequest, KnowledgeRecord, KnowledgeWorkbench, WikiLintReport } from "../../api/types";
import { call } from "../../api/client";
import { h, button } from "../dom";
import { showLintFailure } from "./lint_failure";
import { reasonOf, reportFailure } from "../notices";
import { backupsSection } from "./backups";
import { deleteButton, resumeDeletion, type DeletionHost } from "./deletion";
import { aliasSection } from "./library_aliases";
import { graphView } from "./library_graph";
import { count, label, records, row, section, text, texts, when } from "./library_records";
import { LibrarySearch } from "./library_search";
import { openWikiPage } from "./library_wiki";
import { protectedArchiveSection } from "./protected_archive";
import { candidateSection } from "./review";
import { claimConflictSection, conflictActions, lifecycleButtons } from "./verdicts";
import { compilationSections } from "./compilations";
import { unorganisedNote } from "./organise_note";
import { counted, kt, ktf } from "./words";
import { conflictWord, deletionPhaseWord, evaluationWord, healthWord, itemKindWord, lifecycleWord, severityWord, sourceTypeWord, validityWord } from "./record_states";
import { onBackEndLanguage, onLanguage, sayInto, windowLanguage, type Saying } from "../settings/words";
import { relabelView } from "../relabel";
import { noteTyping, openView, reopen, rescroll, type OpenView } from "./kept_view";
import { openForms, openFormsAgain } from "./library_forms";
import { knowProjectFolders, projectsLine } from "./project_names";
import { refusedAs } from "../settings/refused";

// The refusal of every knowledge call once the store failed to open: the back end
// keeps that failure until Kestrune starts again, so no call made now can pass.
const KNOWLEDGE_UNOPENED = "knowledge-unopened";

// A load slower than this says it is waiting: an AI organisation holds the service's
// lock for as long as its model call takes.
const WAITING_AFTER_MS = 1000;

const STATS: [string, string][] = [
  ["knowledgeItems", "knowledge items"],
  ["wikiPages", "wiki pages"],
  ["usableKnowledge", "usable"],
  ["claims", "claims"],
  ["entities", "entities"],
  ["sources", "sources"],
  ["knowledgeSets", "knowledge sets"],
  ["candidates", "candidates for review"],
  ["conflicts", "conflicts"],
  ["pendingDeletes", "deletions under way"],
];

export class KnowledgeLibrary {
  readonly el = h("section", { id: "knowledge-library", class: "knowledge-library" });
  private status = h("div", { class: "knowledge-library-status", attrs: { role: "status" } });
  private view = h("div", { class: "knowledge-library-view" });
  private lists = h("div", { class: "knowledge-library-lists" });
  private search = new LibrarySearch({ page: (id) => this.page(id), graph: (id) => this.graph(id) });
  // Backups and the legacy memory migration, for the tab the library was opened
  // from; the section stays across reloads of the lists.
  readonly backupsSlot: HTMLElement;
  // The sealed archives of protected knowledge, last; also kept across reloads, so a
  // reload never drops what an export or import answered.
  readonly protectedSlot = h("div", { class: "knowledge-protected-slot" }, protectedArchiveSection());
  private loads = 0;
  // Deletions show their preview and progress in the library's own view.
  private deletions: DeletionHost = { show: (v) => this.show(v), close: () => this.closeView() };
  // Draws the view shown now again in a new language: a wiki page or a focus graph is
  // read again; any other view (a form being filled in, a deletion under way, what a
  // withdrawal answered) keeps what it holds and says its own words again.
  private redraw: (() => void) | undefined;
  // The language the lists shown were read and drawn in, while no other load is on
  // its way; empty otherwise.
  private listsIn = "";
  // What the person had open in the lists when a load failed, given to the next
  // drawing; and whether the next drawing starts afresh (the library just opened).
  private keptOver: { view: OpenView; forms: string[] } | null = null;
  private afresh = true;

  // tab names the tab the library was opened from when an action starts.
  constructor(private back: () => void, tab: () => string) {
    this.backupsSlot = h("div", { class: "knowledge-backups-slot" }, backupsSection(tab));
    // Made once with the page: the header follows a later change of language.
    const backButton = button("", () => this.back(), { class: "knowledge-library-back" });
    const heading = h("h2", {});
    const label = () => {
      backButton.textContent = kt("← Back");
      heading.textContent = kt("Knowledge library");
    };
    label();
    onLanguage(() => {
      label();
      // The status line says itself; the button beside it (try again) is said anew.
      relabelView(this.status);
      if (this.isOpen) this.redraw?.();
    });
    // The lists and a wiki page hold texts the back end says in the interface's
    // language (an event's summary, a health check's findings, a revision's note): an
    // open library reads them again once the back end speaks the new language.
    // Lists already read in that language (a change of the store landed between the
    // window's switch and the back end's word) are not read again: a reload costs the
    // service's lock, and the lists are fine as they are.
    onBackEndLanguage(() => {
      if (!this.isOpen) return;
      this.redraw?.();
      if (this.listsIn !== windowLanguage()) this.reload();
    });
    noteTyping(this.lists);
    this.el.hidden = true;
    this.el.append(
      h("header", { class: "knowledge-library-header" }, backButton, heading),
      this.status,
      this.view,
      this.search.el,
      this.lists,
      this.backupsSlot,
      this.protectedSlot,
    );
  }

  get isOpen(): boolean {
    return !this.el.hidden;
  }

  open(): void {
    this.el.hidden = false;
    this.closeView();
    this.afresh = true;
    this.reload();
  }

  close(): void {
    this.el.hidden = true;
    this.loads++;
    this.lists.removeAttribute("aria-busy");
  }

  // Something in the knowledge base changed: an open library shows it anew.
  changed(): void {
    if (this.isOpen) this.reload();
  }

  reload(): void {
    const load = ++this.loads;
    this.listsIn = "";
    // Said to assistive technology, and to whoever waits for the lists to settle.
    this.lists.setAttribute("aria-busy", "true");
    const waiting = window.setTimeout(() => load === this.loads && this.say(() => kt("Waiting for the knowledge service…"), "knowledge-library-waiting"), WAITING_AFTER_MS);
    // The projects' folders are asked for beside, so a project is named by its folder.
    Promise.all([call("KnowledgeWorkbench"), knowProjectFolders()]).then(
      ([wb]) => {
        clearTimeout(waiting);
        if (load !== this.loads) return;
        this.lists.removeAttribute("aria-busy");
        this.status.replaceChildren();
        this.offerSections(true);
        this.render(wb);
        if (wb.language === windowLanguage()) this.listsIn = wb.language;
      },
      (err) => {
        clearTimeout(waiting);
        if (load !== this.loads) return;
        this.lists.removeAttribute("aria-busy");
        this.keptOver = this.kept();
        this.lists.replaceChildren();
        const reason = reasonOf(err);
        const failed = () => ktf("The knowledge library cannot be shown: {reason}", { reason: reason() });
        if (refusedAs(err, KNOWLEDGE_UNOPENED)) {
          // Trying again gets the same kept failure, and the search, backups and
          // archives would all answer with it: only the way out is offered.
          this.offerSections(false);
          this.say(failed, "knowledge-library-failed", this.line(() => kt("Asking again will not help: Kestrune keeps this failure until it is started again. Put right what is named above, then quit Kestrune and start it again."), "knowledge-library-next-step"));
          return;
        }
        this.offerSections(true);
        this.say(failed, "knowledge-library-failed", button(kt("Try again"), () => this.reload(), { class: "knowledge-library-retry" }));
      },
    );
  }

  // A line of the library's state, said again after a change of language: the back
  // end's reason in it too, where it gave its forms.
  private say(words: Saying, cls: string, ...more: Node[]): void {
    this.status.replaceChildren(this.line(words, cls), ...more);
  }

  private line(words: Saying, cls: string): HTMLElement {
    const line = h("p", { class: cls });
    sayInto(line, words);
    return line;
  }

  // The sections that need the store shown, or hidden while it cannot open.
  private offerSections(open: boolean): void {
    for (const s of [this.search.el, this.backupsSlot, this.protectedSlot]) s.hidden = !open;
  }

  private show(view: HTMLElement): void {
    const close = button(kt("Close"), () => this.closeView(), { class: "knowledge-view-close" });
    this.view.replaceChildren(close, view);
    const page = view.matches(".knowledge-wiki-page") ? view.dataset["pageId"] : undefined;
    const centre = view.matches(".knowledge-graph") ? view.dataset["centre"] : undefined;
    this.redraw = page ? () => this.page(page) : centre ? () => this.graph(centre) : () => relabelView(this.view);
    // A view taller than the library's window (a deletion's preview listing many
    // objects) is brought in from its start, where it says what it is about.
    const tall = this.view.getBoundingClientRect().height > this.el.clientHeight;
    this.view.scrollIntoView?.({ block: tall ? "start" : "nearest" });
  }

  private closeView(): void {
    this.view.replaceChildren();
    this.redraw = undefined;
  }

  private page(id: string): void {
    openWikiPage({ show: (v) => this.show(v), graph: (g) => this.graph(g) }, id);
  }

  private graph(centerId: string): void {
    const request: KnowledgeGraphRequest = { centerId, detail: 1 };
    call("KnowledgeFocusGraph", request).then(
      (g) => this.show(graphView(g, (id) => this.graph(id))),
      (err) => reportFailure(() => kt("Drawing the focus graph"), err),
    );
  }

  // What the person has open in the lists shown now: the forms opened from buttons,
  // what was typed in them, the focus and the scroll. After a failed load the lists are
  // empty and what they had open then is still to be given back.
  private kept(): { view: OpenView; forms: string[] } | null {
    if (this.afresh) return null;
    if (!this.lists.hasChildNodes()) return this.keptOver;
    return { view: openView(this.lists), forms: openForms(this.lists) };
  }

  // The lists drawn anew, with what the person had open in the old drawing opened again
  // and filled with what they typed, in one step on screen.
  private render(wb: KnowledgeWorkbench): void {
    this.search.setSources(wb.sources ?? []);
    const kept = this.kept();
    this.afresh = false;
    this.keptOver = null;
    const next = h("div", {});
    next.append(
      backfillNote(wb.backfillProblems ?? []),
      unorganisedNote(wb.sources ?? []),
      overviewSection(wb),
      this.healthSection(wb.health),
      this.pagesSection(wb.pages ?? []),
      aliasSection(wb.aliases ?? []),
      section("Knowledge items", "knowledge-items", (wb.items ?? []).map((i) => itemRow(i, this.del(i)))),
      section("Sources", "knowledge-sources", (wb.sources ?? []).map((s) => row(label(s), ktf(" ({state})", { state: sourceTypeWord(text(s, "type")) }), this.del(s)))),
      section(
        "Knowledge sets",
        "knowledge-sets",
        records(wb.sets).map((s) => row(label(s), text(s, "evaluationState") ? ktf(" ({state})", { state: evaluationWord(text(s, "evaluationState")) }) : "", this.del(s))),
      ),
      conflictSection(wb),
      claimConflictSection(wb.claimConflicts ?? [], wb.claims ?? []),
      candidateSection(wb.candidates ?? []),
      section("Unfinished deletions", "knowledge-deletions", records(wb.deletionJobs).map((j) => this.unfinished(j))),
      section("Recent context receipts", "knowledge-receipts", records(wb.receipts).map((r) => receiptRow(r))),
      section("Recent knowledge events", "knowledge-events", (wb.events ?? []).map((e) => eventRow(e))),
      ...compilationSections({ show: (v) => this.show(v) }, wb),
    );
    if (kept) {
      openFormsAgain(kept.forms, next);
      reopen(kept.view, next);
    }
    this.lists.replaceChildren(...next.childNodes);
    rescroll(kept?.view ?? null, this.lists);
  }

  private healthSection(health: KnowledgeRecord | undefined): HTMLElement {
    const s = h("section", { class: "knowledge-section knowledge-health" }, h("h3", {}, kt("Health")));
    const report = health as WikiLintReport | undefined;
    const shown = h("div", { class: "knowledge-health-report" });
    const fill = (r: WikiLintReport | undefined) => shown.replaceChildren(...reportRows(r));
    fill(report);
    const run: HTMLButtonElement = button(
      kt("Run check"),
      () => {
        run.disabled = true;
        call("KnowledgeRunLint").then(
          (r) => {
            run.disabled = false;
            fill(r);
          },
          (err) => {
            run.disabled = false;
            showLintFailure(err);
          },
        );
      },
      { class: "knowledge-run-check" },
    );
    s.append(shown, run);
    return s;
  }

  private pagesSection(pages: KnowledgeRecord[]): HTMLElement {
    return section(
      "Wiki pages",
      "knowledge-pages",
      pages.map((p) =>
        h(
          "li",
          { class: "knowledge-row knowledge-page-row", attrs: { "data-id": text(p, "id") } },
          button(label(p), () => this.page(text(p, "id")), { class: "knowledge-page-open" }),
          text(p, "summary") ? h("span", { class: "knowledge-page-summary" }, ` ${text(p, "summary")}`) : "",
          stateWords(p),
          this.del(p),
        ),
      ),
      "No wiki pages yet.",
    );
  }

  private del(r: KnowledgeRecord): HTMLButtonElement {
    return deleteButton(this.deletions, text(r, "id"), label(r));
  }

  // A deletion that has not reached its verification: its objects stay hidden
  // until it is resumed.
  private unfinished(j: KnowledgeRecord): HTMLLIElement {
    const job = j as unknown as DeletionJob;
    const li = row(
      counted(texts(j, "objectIds").length, "1 object hidden · {phase}", "{n} objects hidden · {phase}", { phase: deletionPhaseWord(text(j, "phase")) }),
      text(j, "error") ? ktf(" · stopped: {reason}", { reason: text(j, "error") }) : "",
      button(kt("Resume"), () => resumeDeletion(this.deletions, job), { class: "knowledge-deletion-resume" }),
    );
    li.dataset.id = text(j, "id");
    return li;
  }
}

// What happened, in words: the kind of the event, then what it was about.
const EVENT_WORDS: Record<string, () => string> = {
  ingest: () => kt("Saved"),
  compiled: () => kt("Organised"),
  ai_synthesized: () => kt("A model wrote a wiki page"),
  user_edited: () => kt("Edited by you"),
  query: () => kt("Searched"),
  lint: () => kt("Health check"),
  conflict_resolved: () => kt("Conflict settled"),
  schema_changed: () => kt("Rules changed"),
  compilation_rolled_back: () => kt("An organisation was withdrawn"),
  proposal_rejected: () => kt("A proposed wiki page was rejected"),
};

function eventRow(e: KnowledgeRecord): HTMLLIElement {
  const kind = text(e, "kind");
  const li = row(
    Object.prototype.hasOwnProperty.call(EVENT_WORDS, kind) ? EVENT_WORDS[kind]() : kind,
    // The summary is the back end's, written in the language of the moment it happened.
    text(e, "summary") ? h("span", { class: "knowledge-event-summary" }, kt(": "), text(e, "summary")) : "",
    text(e, "createdAt") ? ` · ${when(text(e, "createdAt"))}` : "",
  );
  li.classList.add("knowledge-event");
  li.dataset["kind"] = kind;
  return li;
}

// How far a receipt of model context went: assembled, prepared for one turn, sent.
function receiptStage(r: KnowledgeRecord): string {
  if (text(r, "dispatchDecisionId")) return kt("sent to the model");
  if (text(r, "preparedInputHash")) return kt("prepared for a turn");
  return kt("assembled");
}

// A receipt: what was asked, how far its context went and the model it went to,
// whose name is the provider's own.
function receiptRow(r: KnowledgeRecord): HTMLLIElement {
  const li = row(
    text(r, "query") || text(r, "id"),
    ` · ${receiptStage(r)}`,
    text(r, "model") ? h("span", { class: "knowledge-receipt-model" }, ` · ${text(r, "provider")}/${text(r, "model")}`) : "",
  );
  li.classList.add("knowledge-receipt");
  return li;
}

function itemRow(i: KnowledgeRecord, del: HTMLButtonElement): HTMLLIElement {
  // The kind a word of its own, which a line that wraps does not break (a Chinese one
  // may break between any two characters).
  const li = row(h("strong", {}, label(i)), " ", h("span", { class: "knowledge-item-kind" }, itemKindWord(text(i, "kind"))), stateWords(i), lifecycleButtons(i), del);
  li.classList.add("knowledge-item");
  li.dataset["id"] = text(i, "id");
  return li;
}

// What differs from a live, uncontested, current record: archived or trashed, a
// conflict's state, and "superseded" for what a verdict replaced.
function stateWords(r: KnowledgeRecord): string {
  const lifecycle = text(r, "lifecycleState");
  const conflict = text(r, "conflictState");
  const validity = text(r, "validityState");
  const parts = [
    lifecycle && lifecycle !== "active" ? lifecycleWord(lifecycle) : "",
    conflict && conflict !== "clear" ? conflictWord(conflict) : "",
    validity && validity !== "current" ? validityWord(validity) : "",
  ].filter(Boolean);
  return parts.length ? ktf(" ({state})", { state: parts.join(kt(", ")) }) : "";
}

// What this load could not bring up to date, one sentence each as the back end says
// it in the interface's language; nothing when everything went through.
function backfillNote(problems: string[]): Node {
  if (!problems.length) return document.createTextNode("");
  return h("div", { class: "knowledge-backfill-problems", attrs: { role: "status" } }, ...problems.map((p) => h("p", {}, p)));
}

function overviewSection(wb: KnowledgeWorkbench): HTMLElement {
  const stats = wb.overview?.stats ?? {};
  const status = wb.overview?.status ?? {};
  const issue = text(status, "issue");
  return h(
    "section",
    { class: "knowledge-section knowledge-overview" },
    h("h3", {}, kt("Overview")),
    h("ul", { class: "knowledge-stats" }, ...STATS.map(([key, words]) => h("li", { attrs: { "data-stat": key } }, `${count(stats, key)} ${kt(words)}`))),
    h(
      "p",
      { class: "knowledge-store-status" },
      status["readOnly"] === true ? kt("The store is read only. ") : kt("The store is open. "),
      counted(count(status, "objectCount"), "1 object after {changes}.", "{n} objects after {changes}.", {
        changes: counted(count(status, "operationCount"), "1 change", "{n} changes"),
      }),
      issue ? ktf(" Issue: {issue}", { issue }) : "",
    ),
  );
}

function reportRows(r: WikiLintReport | undefined): Node[] {
  if (!r || !r.id) return [h("p", { class: "knowledge-health-none" }, kt("No check has run yet."))];
  const findings = r.findings ?? [];
  return [
    h(
      "p",
      { class: "knowledge-health-score" },
      ktf("Health {score} of 100 ({status}): {errors}, {warnings}, {information}.", {
        score: r.healthScore,
        status: healthWord(r.status),
        errors: counted(r.errors, "1 error", "{n} errors"),
        warnings: counted(r.warnings, "1 warning", "{n} warnings"),
        information: counted(r.information, "1 information", "{n} information"),
      }),
      r.createdAt ? ktf(" Checked {when}.", { when: when(r.createdAt) }) : "",
    ),
    h(
      "ul",
      { class: "knowledge-findings" },
      ...findings.map((f) => h("li", { class: `knowledge-finding finding-${f.severity}` }, h("strong", {}, ktf("{severity}: {title}", { severity: severityWord(f.severity), title: f.title })), f.explanation ? ` ${f.explanation}` : "", f.action ? ` ${f.action}` : "")),
    ),
  ];
}

// Each group of conflicting items side by side: their titles, projects and sources,
// and the verdicts on them.
function conflictSection(wb: KnowledgeWorkbench): HTMLElement {
  const items = new Map((wb.items ?? []).map((i) => [text(i, "id"), i]));
  // Sources are named by their titles, as the library's list of them names them; the
  // store's id only for one that list does not hold.
  const sources = new Map((wb.sources ?? []).map((s) => [text(s, "id"), label(s)]));
  const groups = (wb.conflictGroups ?? []) as KnowledgeConflictGroup[];
  return section(
    "Conflicts",
    "knowledge-conflicts",
    groups.map((g) =>
      h(
        "li",
        { class: "knowledge-row knowledge-conflict-group", attrs: { "data-id": g.id } },
        h(
          "div",
          { class: "knowledge-conflict-items" },
          ...(g.itemIds ?? []).map((id) => {
            const item = items.get(id);
            return h(
              "div",
              { class: "knowledge-conflict-item" },
              h("strong", {}, item ? label(item) : id),
              item ? h("div", {}, text(item, "body")) : "",
              item && texts(item, "projectIds").length ? projectsLine("knowledge-conflict-projects", texts(item, "projectIds")) : "",
              item && texts(item, "sourceIds").length ? h("div", {}, ktf("Sources: {sources}", { sources: texts(item, "sourceIds").map((id) => sources.get(id) ?? id).join(", ") })) : "",
            );
          }),
        ),
        conflictActions(g, items),
      ),
    ),
  );
}
