// The knowledge requests typed in the tab's panel: the page first asks for the plan
// of the request and shows what it will do, then offers only what the plan names,
// whether results to read, a set to keep, or knowledge for this turn. Hits show as
// text, with their focus graph, the archiving, trashing and restoring of their item,
// and the switch that stops their source for context.
import type { KnowledgeGraphResponse, KnowledgeIntentPlan, KnowledgeSearchHit, KnowledgeSearchRequest, KnowledgeSearchResponse, TabMeta } from "../../api/types";
import { call } from "../../api/client";
import { h, button } from "../dom";
import { reportFailure, showNotice } from "../notices";
import { assembleContext, dispatchSection, type DispatchState } from "./dispatch";
import { hitLifecycle, putAsideList, reconcilePutAside, type PutAsideState } from "./hit_lifecycle";
import { defaultOptions, optionsForm, searchRequest, type SearchOptions } from "./search_options";
import { openKnowledgeLibrary } from "./library_open";
import { t, tc } from "../settings/words";
import { joined, kindName, stateName, typeName } from "./object_names";
import { kt, ktf } from "./words";
import { drawnWith } from "./kept_view";
import { refusedAs } from "../settings/refused";

// What one tab's panel has asked; kept while the panel is filled again.
interface RequestState extends PutAsideState {
  text: string;
  plan?: KnowledgeIntentPlan;
  searched: boolean;
  dispatch?: DispatchState;
  // Knowledge the person chose for their next message on the page, not by a phrasing.
  direct?: DispatchState;
  options?: SearchOptions;
  pins: string[];
  // Each hit's focus graph once asked for, and the place it is drawn now. The panel
  // is filled anew on every change of the store, so a graph answering after that
  // is drawn into the row on screen, and a refill keeps the graphs already shown.
  graphs?: Map<string, KnowledgeGraphResponse>;
  graphAreas?: Map<string, HTMLElement>;
}

// The back end's refusal to search a text it no longer reads as a search, by its kind.
const NOT_SEARCH_ONLY = "not-search-only";

const byTab = new Map<string, RequestState>();

export function requestState(tab: string): RequestState {
  let s = byTab.get(tab);
  if (!s) byTab.set(tab, (s = { text: "", searched: false, pins: [], putAside: [] }));
  return s;
}

// A panel opened before the tab list came asked under the blank tab; once the tab is
// known, its request (typed, planned, searched or prepared) is the tab's. Both names
// keep the one state, since an answer still on its way was asked under the first.
export function adoptRequest(from: string, to: string): void {
  const s = byTab.get(from);
  if (from === to || !s || byTab.has(to)) return;
  byTab.set(to, s);
}

// The parts of the workbench that do what a plan may name; the panel fills them in.
export interface RequestPlaces {
  // The form that saves this conversation, its continuous sync set as given.
  conversation(continuousSync: boolean): HTMLElement;
  openImport(): void;
  openProtected(): void;
}

type Place = "library" | "import" | "protected" | "";

// Actions done elsewhere: the plan names them, the panel says where and leads there;
// nothing runs from the plan alone.
const ELSEWHERE: Record<string, [string, Place]> = {
  ai_organize_knowledge: ["Use \"Organise this tab's knowledge with AI\" below to organise this knowledge.", ""],
  audit_knowledge: ["Auditing knowledge is done in the knowledge library, whose health check reports what it finds.", "library"],
  import_external: ["Files, folders and web pages are added in \"Add to knowledge\".", "import"],
  send_protected: ["Protected secrets are sent only from the protected knowledge section.", "protected"],
  retrieve_protected: ["Protected secrets are found only in the protected knowledge section.", "protected"],
  save_protected: ["Secrets are saved only in the protected knowledge section.", "protected"],
};

// What each action of a plan is called, and what it does. The plan carries its
// explanation as the fixed words of its action; the page says them by the action, in
// the interface's language. A capture says whether it keeps the conversation in sync.
const ACTIONS: Record<string, [name: string, does: string]> = {
  search_only: ["search only", "Shows the results here in the knowledge panel; nothing is sent to the model."],
  use_this_turn: ["use knowledge in this turn", "Gathers the matching evidence for this turn only and sends it only once you allow it."],
  capture_conversation: ["save this conversation", "Saves a copy of this conversation to knowledge, without keeping it in sync."],
  attach_set_to_project: ["keep as a knowledge set", "Keeps the whole search as a knowledge set of this project, which follows what changes."],
  ai_organize_knowledge: ["organise with AI", "Runs the local checks first, then shows what would be sent and to which model before anything is organised."],
  audit_knowledge: ["check the knowledge's health", "Runs the local health check of the knowledge; nothing is sent to the model."],
  import_external: ["add files or web pages", "Opens the adding of outside material."],
  send_protected: ["send a protected secret", "Goes to the exact protected item and what the model may use it for; nothing is sent before you confirm."],
  retrieve_protected: ["find a protected secret", "Opens protected knowledge on this computer and finds items by what is known about them; no secret is sent to the model."],
  save_protected: ["save a protected secret", "Opens the protected entry on this computer; a secret never goes into an ordinary conversation or knowledge."],
};
const SYNCED_CAPTURE = "Saves this conversation to knowledge and keeps it in sync, as you asked.";

function explanation(p: KnowledgeIntentPlan): string {
  if (p.action === "capture_conversation" && p.continuousSync) return kt(SYNCED_CAPTURE);
  const known = ACTIONS[p.action];
  return known ? kt(known[1]) : p.explanation;
}

function elsewhere(action: string, places: RequestPlaces): HTMLElement {
  const [words, place] = ELSEWHERE[action]!;
  const out = h("div", { class: "knowledge-elsewhere" }, h("span", {}, kt(words)));
  const go = (label: string, run: () => void) => out.append(" ", button(kt(label), run, { class: "knowledge-elsewhere-open" }));
  if (place === "library") go("Open the knowledge library", openKnowledgeLibrary);
  else if (place === "import") go("Open \"Add to knowledge\"", () => places.openImport());
  else if (place === "protected") go("Open protected knowledge", () => places.openProtected());
  return out;
}

export function planRequest(tab: string, text: string, redraw: () => void): void {
  const state = requestState(tab);
  state.text = text;
  call("KnowledgePlanIntent", tab, text).then(
    (p) => {
      Object.assign(state, { plan: p, searched: false, dispatch: undefined, options: defaultOptions(p), putAside: [], graphs: undefined, graphAreas: undefined });
      if (p.action === "use_this_turn") state.dispatch = { query: text, display: text };
      redraw();
    },
    (err) => reportFailure(() => kt("Planning the knowledge request"), err),
  );
}

// "Use my knowledge" for the words of a message, from the composer, or for what one
// search result holds: the panel shows what was found at once, and the person
// prepares and sends it as with a typed request.
export function useKnowledgeFor(tab: string, meta: TabMeta | undefined, query: string, redraw: () => void, chosen?: { title: string; sourceIds: string[]; display: string }): void {
  const state = requestState(tab);
  state.direct = { query, display: chosen ? chosen.display : query, direct: true, sourceIds: chosen?.sourceIds, about: chosen?.title };
  assembleContext(tab, meta?.sessionPath ?? "", state.direct, redraw);
}

export function requestSection(tab: string, meta: TabMeta | undefined, redraw: () => void, places: RequestPlaces): HTMLElement {
  const state = requestState(tab);
  const box = h("textarea", { class: "knowledge-request", attrs: { "aria-label": kt("Knowledge request"), rows: "2", placeholder: t("Ask the knowledge base, e.g. find what it holds about deployment") } });
  box.value = state.text;
  box.addEventListener("input", () => (state.text = box.value));
  const plan: HTMLButtonElement = button(tc("knowledge request", "Plan"), () => {
    plan.disabled = true;
    planRequest(tab, state.text, redraw);
  }, { class: "knowledge-plan" });
  const out = h("div", { class: "knowledge-requests" });
  if (state.direct) {
    out.append(dispatchSection(tab, meta, state.direct, redraw), button(t("Close"), () => {
      state.direct = undefined;
      redraw();
    }, { class: "knowledge-direct-close" }));
  }
  out.append(h("div", { class: "card-title" }, kt("Ask the knowledge base")), box, plan);
  if (state.plan) out.append(planView(tab, meta, state, redraw, places));
  return out;
}

function planView(tab: string, meta: TabMeta | undefined, state: RequestState, redraw: () => void, places: RequestPlaces): HTMLElement {
  const p = state.plan!;
  const view = h(
    "div",
    { class: "knowledge-plan-view" },
    h("div", { class: "knowledge-explanation" }, explanation(p)),
    h("div", { class: "knowledge-action" }, ktf("Action: {action}", { action: ACTIONS[p.action] ? kt(ACTIONS[p.action]![0]) : p.action.replace(/_/g, " ") })),
  );
  if (p.action === "search_only" || (p.action === "none" && p.cleanQuery)) view.append(resultsArea(tab, meta, state, redraw));
  else if (p.action === "attach_set_to_project") view.append(attachButton(tab, state));
  else if (p.action === "use_this_turn" && state.dispatch) view.append(dispatchSection(tab, meta, state.dispatch, redraw));
  else if (p.action === "capture_conversation") view.append(places.conversation(p.continuousSync));
  else if (ELSEWHERE[p.action]) view.append(elsewhere(p.action, places));
  return view;
}

function attachButton(tab: string, state: RequestState): HTMLElement {
  const keep: HTMLButtonElement = button(kt("Keep as a knowledge set"), () => {
    keep.disabled = true;
    call("KnowledgeAttachIntentToTab", tab, state.text).then(
      (r) => showNotice(() => ktf('Kept as the knowledge set "{name}", {state}.', { name: r.set.name, state: stateName(r.set.evaluationState ?? "") })),
      (err) => {
        keep.disabled = false;
        reportFailure(() => kt("Keeping the request as a knowledge set"), err);
      },
    );
  }, { class: "knowledge-attach" });
  return keep;
}

// The results of the plan's search; filled anew each time the panel is. A
// search-only plan is searched as the plan says; the options search the plan's
// query again with what the person chose, and "load more" goes on with whichever
// request was shown last.
function resultsArea(tab: string, meta: TabMeta | undefined, state: RequestState, redraw: () => void): HTMLElement {
  const p = state.plan!;
  const options = (state.options ??= defaultOptions(p));
  const list = h("div", { class: "knowledge-hits" });
  const more = h("div", { class: "knowledge-more" });
  let last: KnowledgeSearchRequest | undefined;
  const show = (r: KnowledgeSearchResponse, fresh: boolean) => {
    if (fresh) list.replaceChildren();
    reconcilePutAside(state, r.hits ?? []);
    for (const n of r.conflictNotices ?? []) list.append(h("div", { class: "knowledge-conflict" }, n.message));
    for (const hit of r.hits ?? []) list.append(hitRow(tab, hit, state, (title, sources) => useKnowledgeFor(tab, meta, p.cleanQuery || state.text, redraw, { title, sourceIds: sources, display: "" })));
    if (!list.querySelector(".knowledge-hit")) list.replaceChildren(h("div", { class: "knowledge-empty" }, kt("No knowledge matches.")));
    state.showPutAside?.();
    more.replaceChildren();
    const cursor = r.plan?.nextCursor;
    if (cursor && last) {
      const next = { ...last, cursor };
      more.append(button(kt("Load more"), () => {
        more.replaceChildren();
        search(next, false);
      }, { class: "knowledge-load-more" }));
    }
  };
  // Only the latest search's answer is shown: an earlier one answering late would
  // put back hits the person searched away from.
  let latest = 0;
  const answer = (found: Promise<KnowledgeSearchResponse>, fresh: boolean) => {
    const mine = ++latest;
    drawnWith(found).then((r) => mine === latest && show(r, fresh), (err) => reportFailure(() => kt("Searching knowledge"), err));
  };
  const search = (request: KnowledgeSearchRequest, fresh: boolean) => {
    last = request;
    answer(call("KnowledgeSearchTab", tab, request), fresh);
  };
  const withOptions = () => {
    const request = searchRequest(p.cleanQuery, options);
    if (typeof request === "function") {
      showNotice(request);
      return;
    }
    search(request, true);
  };
  const area = h("div", { class: "knowledge-results" }, optionsForm(options, withOptions), list, more, putAsideList(state, list));
  if (p.action === "search_only") {
    // What the intent search asked for, so that its next page asks the same.
    last = {
      query: p.cleanQuery,
      scope: p.scope === "all_knowledge" ? "all_knowledge" : "current_project",
      excludeTerms: p.excludeTerms ?? [],
      limit: p.recall === "exhaustive" ? 500 : 40,
    };
    // The back end plans the text again. When a panel drawn anew from this plan meets a
    // back end that no longer reads the text as search-only, it searches what the plan
    // shown asked for, instead of saying a failure the person did not cause.
    const asked = last;
    answer(
      call("KnowledgeSearchIntentTab", tab, state.text).catch((err) => {
        if (!refusedAs(err, NOT_SEARCH_ONLY)) throw err;
        return call("KnowledgeSearchTab", tab, asked);
      }),
      true,
    );
  } else {
    withOptions();
  }
  return area;
}

function hitRow(tab: string, hit: KnowledgeSearchHit, state: RequestState, use: (title: string, sources: string[]) => void): HTMLElement {
  const title = hit.item?.title || hit.objectId;
  const graph = h("div", { class: "knowledge-graph" });
  (state.graphAreas ??= new Map()).set(hit.objectId, graph);
  const shown = state.graphs?.get(hit.objectId);
  if (shown) {
    // What was shown stays while the graph of the changed store is asked for.
    drawGraph(hit.objectId, shown, graph);
    focusGraph(tab, hit.objectId, state);
  }
  const row = h(
    "div",
    { class: "knowledge-hit", attrs: { "data-object": hit.objectId } },
    h("div", { class: "knowledge-hit-title" }, title),
    h("div", { class: "knowledge-hit-kind" }, hit.item?.kind ? ktf("{type} · {kind}", { type: typeName(hit.objectType), kind: kindName(hit.item.kind) }) : typeName(hit.objectType)),
    h("div", { class: "knowledge-hit-snippet" }, hit.excerpt ?? ""),
    conflictNote(hit),
  );
  row.append(
    button(kt("Graph"), () => focusGraph(tab, hit.objectId, state), { class: "knowledge-hit-graph" }),
    hitLifecycle(hit, title, state),
    button(kt("Pin to a new set"), () => {
      const id = hit.item?.id;
      if (id && !state.pins.includes(id)) state.pins.push(id);
      showNotice(() => ktf('Pinned "{title}" for the next knowledge set you save here.', { title }));
    }, { class: "knowledge-hit-pin" }),
  );
  const sources = hitSources(hit);
  if (sources.length) {
    row.append(button(t("Use in my next message"), () => use(title, sources), {
      class: "knowledge-hit-use",
      title: t("Show what this result holds for your next message; nothing is sent until you press Send"),
    }));
  }
  const source = hit.item?.sourceIds?.[0];
  if (source) {
    row.append(
      button(kt("Stop its source"), () => sourceSwitch(source, false), { class: "knowledge-hit-stop", title: kt("Stop this source from being used in context") }),
      button(kt("Re-enable its source"), () => sourceSwitch(source, true), { class: "knowledge-hit-enable" }),
    );
  }
  row.append(graph);
  return row;
}

// The sources a hit comes from: its item's, its wiki page's, or the source it is.
function hitSources(hit: KnowledgeSearchHit): string[] {
  if (hit.item?.sourceIds?.length) return hit.item.sourceIds;
  if (hit.wikiPage?.sourceIds?.length) return hit.wikiPage.sourceIds;
  const id = hit.source?.["id"];
  return typeof id === "string" && id ? [id] : [];
}

// A hit shown although it contradicts other knowledge (the search was asked to
// include such hits) says so, and where the contradiction is settled.
function conflictNote(hit: KnowledgeSearchHit): HTMLElement | "" {
  const state = typeof hit.item?.["conflictState"] === "string" ? (hit.item["conflictState"] as string) : "";
  if (state !== "suspected" && state !== "confirmed_conflict") return "";
  return h(
    "div",
    { class: "knowledge-hit-conflict" },
    kt(state === "suspected" ? "This may contradict other knowledge; the knowledge library settles it." : "This contradicts other knowledge; the knowledge library settles it."),
  );
}

export function sourceSwitch(source: string, enabled: boolean): void {
  call("KnowledgeSetSourceAuthorization", source, enabled).then(
    () => showNotice(() => kt(enabled ? "The source may be used in context again." : "The source is no longer used in context.")),
    (err) => reportFailure(() => kt("Changing the source"), err),
  );
}

// The hit's neighbours, grouped by how they relate to it: its sources and evidence
// are the first level of detail, which the graph leaves out at level 0.
function focusGraph(tab: string, center: string, state: RequestState): void {
  call("KnowledgeFocusGraphTab", tab, { centerId: center, scope: "current_project", detail: 1 }).then(
    (g) => {
      (state.graphs ??= new Map()).set(center, g);
      const into = state.graphAreas?.get(center);
      if (into) drawGraph(center, g, into);
    },
    (err) => reportFailure(() => kt("Showing the focus graph"), err),
  );
}

function drawGraph(center: string, g: KnowledgeGraphResponse, into: HTMLElement): void {
  const titles = new Map((g.nodes ?? []).map((n) => [n.id, n.label || n.id]));
  const groups = new Map<string, string[]>();
  for (const e of g.edges ?? []) {
    const from = e.fromId, to = e.toId;
    const other = from === center ? to : to === center ? from : "";
    if (!other) continue;
    const rel = e.label || (e.type ? e.type.replace(/_/g, " ") : kt("related"));
    groups.set(rel, [...(groups.get(rel) ?? []), titles.get(other) ?? other]);
  }
  into.replaceChildren(
    ...(groups.size ? [...groups].map(([rel, names]) => h("div", { class: "knowledge-graph-group" }, ktf("{relation}: {names}", { relation: rel, names: joined(names) }))) : [h("div", { class: "knowledge-graph-group" }, kt("No neighbours."))]),
    g.truncated ? h("div", { class: "knowledge-graph-truncated" }, kt("Only part of the graph is shown.")) : "",
  );
}
