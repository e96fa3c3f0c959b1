// Organising a tab's knowledge with AI, in two visible steps: the preview shows the
// exact model, the sources and the amount of text that would leave the machine, and
// only then can the person send exactly that. The back end refuses a send whose
// content differs from the preview, so a changed store asks for a new preview. While
// the model works the panel says so; the result names the pages made, and a failure
// is said in the back end's own words. Texts of the store go in as text only.
import { ORGANISE_KNOWLEDGE } from "./names";
import type { KnowledgeAIOrganizePreview, KnowledgeAIOrganizeResult, KnowledgeCompilationCursor, TabMeta } from "../../api/types";
import { call } from "../../api/client";
import { h, button } from "../dom";
import { reasonOf, reportFailure, showNotice } from "../notices";
import { refusedAs } from "../settings/refused";
import { onBackEndLanguage } from "../settings/words";
import { joined, separated } from "./object_names";
import { counted, kt, ktf } from "./words";
import { bringIntoView } from "./kept_view";

// Where one tab's organisation has got to; it outlives a refill of the panel.
interface OrganiseState {
  goal: string;
  scope: "" | "project" | "global"; // "": the tab's own (its project, when it has one)
  cursor?: KnowledgeCompilationCursor;
  busy?: "previewing" | "organising";
  preview?: KnowledgeAIOrganizePreview;
  // What the preview shown was asked with, to ask it again once the back end speaks
  // another language: its scope and its notice are the back end's words.
  asked?: ReturnType<typeof request>;
  result?: KnowledgeAIOrganizeResult;
  // Said when the section is drawn: the section is drawn again after the answer (and
  // after a change of language), where words said before would stay as they were said.
  failure?: () => string;
  // Draws the section the panel shows now. A change event fills the panel anew while
  // a preview or an organisation is under way, so an answer must reach the section
  // shown when it arrives, not the one that asked.
  redraw?: () => void;
}

const byTab = new Map<string, OrganiseState>();


export function askToOrganise(): void {
  document.dispatchEvent(new CustomEvent(ORGANISE_KNOWLEDGE));
}

// The tab whose organisation starts the next time its section is drawn.
const startWhenShown = new Set<string>();
export function organiseWhenShown(tab: string): void {
  startWhenShown.add(tab);
}

// A panel opened before the page knew its tab kept its organisation under no tab; once
// the tab is known that organisation is the tab's, so its goal and a preview or an
// organisation under way are not lost to a fresh one.
export function adoptOrganisation(from: string, to: string): void {
  const s = byTab.get(from);
  if (from === to || !s || byTab.has(to)) return;
  byTab.delete(from);
  byTab.set(to, s);
}

function stateOf(tab: string): OrganiseState {
  let s = byTab.get(tab);
  if (!s) byTab.set(tab, (s = { goal: "", scope: "" }));
  return s;
}

// Why a source gives the model nothing, in words.
const REASONS: Record<string, string> = {
  snapshot_unavailable: "no readable copy is stored",
  vision_unavailable: "the chosen model does not read images",
  pdf_renderer_unavailable: "its PDF pages cannot be rendered here (pdftoppm is missing)",
  no_reliable_input: "its text could not be read reliably",
};
const MODES: Record<string, string> = { text: "text", image: "image", rendered_pdf_page: "PDF page images" };

// A preview on show holds the back end's words (what its scope covers, what goes where)
// in the language it was asked in. Once the back end speaks the new language it is
// asked again as it was, and shown in place of the old one when nothing was started
// meanwhile; one that cannot be made now stays as it was, and its send says why.
onBackEndLanguage(() => {
  for (const state of byTab.values()) {
    const shown = state.preview;
    const asked = state.asked;
    if (!shown || !asked || state.busy !== undefined) continue;
    call("KnowledgePreviewAIOrganization", asked).then(
      (p) => {
        if (state.preview !== shown || state.busy !== undefined) return;
        state.preview = p;
        state.redraw?.();
      },
      () => undefined,
    );
  }
});

export function organiseSection(tab: string, meta: TabMeta | undefined): HTMLElement {
  const state = stateOf(tab);
  const out = h("div", { class: "knowledge-organise" });
  const current = () => state.redraw?.();
  state.redraw = () => out.replaceChildren(...organiseContent(tab, meta, state, current));
  current();
  if (startWhenShown.delete(tab) && state.busy === undefined) {
    state.cursor = undefined;
    preview(tab, meta, state, current);
    queueMicrotask(() => bringIntoView(out));
  }
  return out;
}

function request(tab: string, meta: TabMeta | undefined, state: OrganiseState, hash?: string) {
  return {
    tabId: tab,
    sessionPath: meta?.sessionPath ?? "",
    scope: state.scope || undefined,
    query: state.goal.trim() || undefined,
    cursor: state.cursor,
    expectedPreviewManifestHash: hash,
  };
}

function organiseContent(tab: string, meta: TabMeta | undefined, state: OrganiseState, redraw: () => void): Node[] {
  const goal = h("input", {
    class: "knowledge-organise-goal",
    attrs: { type: "text", "aria-label": kt("Organisation goal"), placeholder: kt("What should be organised (optional)") },
  });
  goal.value = state.goal;
  goal.addEventListener("input", () => (state.goal = goal.value));
  const scope = h("select", { class: "knowledge-organise-scope", attrs: { "aria-label": kt("Organisation scope") } });
  scope.append(
    h("option", { attrs: { value: "" } }, kt("this tab's")),
    h("option", { attrs: { value: "project" } }, kt("this project")),
    h("option", { attrs: { value: "global" } }, kt("all knowledge")),
  );
  scope.value = state.scope;
  scope.addEventListener("change", () => (state.scope = scope.value as OrganiseState["scope"]));
  const start: HTMLButtonElement = button(kt("Organise this tab's knowledge with AI"), () => {
    state.cursor = undefined;
    preview(tab, meta, state, redraw);
  }, { class: "knowledge-organise-start" });
  start.disabled = state.busy !== undefined;
  const nodes: Node[] = [
    h("div", { class: "card-title" }, kt("Organise knowledge with AI")),
    goal,
    h("label", {}, kt("Scope "), scope),
    start,
  ];
  if (state.busy === "previewing") nodes.push(h("div", { class: "knowledge-organise-progress" }, kt("Preparing the preview of what would be sent…")));
  if (state.preview) nodes.push(previewView(tab, meta, state, redraw));
  if (state.busy === "organising")
    nodes.push(h("div", { class: "knowledge-organise-progress" }, kt("The model is organising the knowledge; this can take up to two minutes.")));
  if (state.result) nodes.push(resultView(tab, meta, state, state.result, redraw));
  if (state.failure) nodes.push(h("div", { class: "knowledge-organise-failure" }, state.failure()));
  return nodes;
}

// Asks for the preview of what the next organisation would send.
function preview(tab: string, meta: TabMeta | undefined, state: OrganiseState, redraw: () => void): void {
  Object.assign(state, { busy: "previewing", preview: undefined, result: undefined, failure: undefined });
  redraw();
  const asked = request(tab, meta, state);
  call("KnowledgePreviewAIOrganization", asked).then(
    (p) => Object.assign(state, { busy: undefined, preview: p, asked }),
    async (err) => {
      const reason = reasonOf(err);
      const failure = refusedAs(err, NOTHING_NEW) ? await nothingNew() : () => ktf("The preview could not be made: {reason}", { reason: reason() });
      Object.assign(state, { busy: undefined, failure });
    },
  ).finally(redraw);
}

function previewView(tab: string, meta: TabMeta | undefined, state: OrganiseState, redraw: () => void): HTMLElement {
  const p = state.preview!;
  const sources = (p.sources ?? []).map((s) => {
    const modes = (s.inputModes ?? []).map((m) => (MODES[m] ? kt(MODES[m]) : m));
    const reasons = (s.unavailableReasons ?? []).map((r) => (REASONS[r] ? kt(REASONS[r]) : r));
    const parts = [modes.length ? ktf("sends {what}", { what: joined(modes) }) : kt("sends nothing")];
    if (reasons.length) parts.push(ktf("left out because {why}", { why: separated(reasons) }));
    if (s.skippedUnits?.length) parts.push(counted(s.skippedUnits.length, "1 unreadable part skipped", "{n} unreadable parts skipped"));
    return h("li", { class: "knowledge-organise-source" }, h("span", { class: "knowledge-organise-source-title" }, s.title || s.id), ktf(" — {what}", { what: separated(parts) }));
  });
  const model = ktf(p.boundary === "local" ? "{model} (runs on this machine)" : "{model} (an external service)", { model: p.modelRef });
  const send: HTMLButtonElement = button(kt("Send exactly this to the model"), () => {
    Object.assign(state, { busy: "organising", result: undefined, failure: undefined });
    redraw();
    call("KnowledgeOrganizeTabKnowledgeWithAI", request(tab, meta, state, p.previewManifestHash)).then(
      (r) => {
        Object.assign(state, { busy: undefined, preview: undefined, result: r });
        showNotice(() => pagesText(r));
      },
      (err) => {
        // The back end's reason in the window's language of each drawing, where it gave its forms.
        const reason = reasonOf(err);
        Object.assign(state, { busy: undefined, preview: undefined, failure: () => ktf("Not organised: {reason}", { reason: reason() }) });
        reportFailure(() => kt("Organising knowledge with AI"), err);
      },
    ).finally(redraw);
  }, { class: "knowledge-organise-send" });
  const empty = p.characterCount === 0 && !(p.sources ?? []).some((s) => s.inputModes?.length);
  send.disabled = state.busy !== undefined || empty;
  return h(
    "div",
    { class: "knowledge-organise-preview" },
    h("div", { class: "knowledge-organise-model" }, ktf("Model: {model}", { model })),
    p.differsFromSession ? h("div", { class: "knowledge-organise-differs" }, ktf("This is not the tab's own model ({model}).", { model: p.sessionModelRef ?? "" })) : "",
    h("div", { class: "knowledge-organise-scope-label" }, p.scopeLabel),
    h(
      "div",
      { class: "knowledge-organise-amount" },
      joined([
        counted(p.sourceCount, "1 source", "{n} sources"),
        counted(p.evidenceCount, "1 piece of evidence", "{n} pieces of evidence"),
        counted(p.characterCount, "1 character of text", "{n} characters of text"),
      ]),
    ),
    h("ul", { class: "knowledge-organise-sources" }, ...sources),
    p.partial ? h("div", { class: "knowledge-organise-partial" }, kt("Only the first part fits one request; the rest can be organised afterwards.")) : "",
    h("div", { class: "knowledge-organise-notice" }, p.sensitivity),
    empty ? h("div", { class: "knowledge-organise-empty" }, kt("Nothing here can be read by this model, so there is nothing to send.")) : "",
    send,
  );
}

// The store's answer when every source in reach was organised already (or none is
// saved): not a failure, so it is said as what it means, with the step that helps. It
// is known by its kind; its words are the store's and never read.
const NOTHING_NEW = "nothing-to-organise";

async function nothingNew(): Promise<() => string> {
  const saved = await call("KnowledgeOverview").then(
    (o) => (typeof o.stats?.["sources"] === "number" ? (o.stats["sources"] as number) : 1),
    () => 1,
  );
  return saved > 0
    ? () => kt("There is nothing new to organise: everything saved here has been organised already.")
    : () => kt("Save a message, a conversation or a file to knowledge first, then organise it.");
}

function pagesText(r: KnowledgeAIOrganizeResult): string {
  const waiting = r.receipt.candidateIds?.length ?? 0;
  const values = {
    made: counted(r.receipt.pagesCreated, "1 wiki page made", "{n} wiki pages made"),
    updated: counted(r.receipt.pagesUpdated, "1 updated", "{n} updated"),
    waiting: counted(waiting, "1 change waits for your review", "{n} changes wait for your review"),
  };
  return waiting ? ktf("Knowledge organised: {made}, {updated}, {waiting}.", values) : ktf("Knowledge organised: {made}, {updated}.", values);
}

function resultView(tab: string, meta: TabMeta | undefined, state: OrganiseState, r: KnowledgeAIOrganizeResult, redraw: () => void): HTMLElement {
  const view = h("div", { class: "knowledge-organise-result" }, pagesText(r));
  const cursor = r.nextCursor;
  if (r.partial && cursor)
    view.append(
      button(kt("Preview the rest"), () => {
        state.cursor = cursor;
        preview(tab, meta, state, redraw);
      }, { class: "knowledge-organise-continue" }),
    );
  return view;
}
