// Knowledge for this turn, in three visible steps: assemble shows the numbered blocks
// found for the request, prepare shows the exact text the model will receive, and
// send submits that text unchanged as the tab's next turn. When the answer ends, the
// blocks whose markers it cites are recorded. Context is shown as plain text only,
// since it is material from the user's store that they must be able to judge as is.
import { KNOWLEDGE_SENT, type KnowledgeSentDetail } from "./names";
import type {
  KnowledgeAssembleResult,
  KnowledgeContextBlock,
  KnowledgeContextRequest,
  KnowledgePreparedDispatch,
  TabMeta,
} from "../../api/types";
import { call, on } from "../../api/client";
import { newSubmissionId } from "../composer";
import { h, button } from "../dom";
import { reasonOf, refusedWhileRunning, reportFailure, showNotice } from "../notices";
import { isSensitiveRefusal, SENSITIVE_NOT_SENT } from "./protected_sensitive";
import { sayInto, t, tf } from "../settings/words";
import { counted } from "./words";
import { label, text } from "./library_records";
import { joined, speakerName } from "./object_names";

// Where one tab's dispatch has got to; it outlives a refill of the panel.
export interface DispatchState {
  query: string;
  display: string;
  assembled?: KnowledgeAssembleResult;
  sourceTitles?: ReadonlyMap<string, string>; // the assembled blocks' sources by id
  prepared?: KnowledgePreparedDispatch;
  sent?: string; // the submission id
  refusal?: string;
  // The refusal in the window's language of the moment it is read, where the back end
  // gave its forms (reasonOf); its words as they came otherwise.
  refusalSaid?: () => string;
  // The refusal was because the tab's turn ran, known by its kind.
  refusalBusy?: boolean;
  // The refusal was because the prepared context was sent already, known by its kind.
  refusalSpent?: boolean;
  // Chosen on the page ("use my knowledge" in the composer or on a search result)
  // rather than phrased for the intent parser; a result's road names its sources.
  direct?: boolean;
  sourceIds?: string[];
  assembling?: boolean;
  about?: string; // the chosen result's title
}

type Redraw = () => void;

// The kind of the back end's refusal of a prepared context sent already; its words are
// in the interface's language.
const SPENT = "context_spent";

// Assembles the state's request anew; what was assembled before goes at once, so
// nothing of it may be prepared or sent.
// shown says on the screen that it is under way (the panel drawn anew, by default).
export function assembleContext(tab: string, sessionPath: string, state: DispatchState, redraw: Redraw, shown: () => void = redraw): void {
  Object.assign(state, { assembled: undefined, prepared: undefined, sent: undefined, refusal: undefined, refusalSaid: undefined, refusalBusy: undefined, refusalSpent: undefined, assembling: true });
  shown();
  const request: KnowledgeContextRequest = { tabId: tab, sessionPath, query: state.query };
  if (state.direct) request.direct = true;
  if (state.sourceIds?.length) request.sourceIds = state.sourceIds;
  call("KnowledgeAssembleTabContext", request).then(
    async (r) => {
      const sourceTitles = await titlesOfSources(blocksOf(r));
      Object.assign(state, {
        assembled: r,
        sourceTitles,
        prepared: undefined,
        sent: undefined,
        refusal: undefined,
        refusalSaid: undefined,
        refusalBusy: undefined,
        refusalSpent: undefined,
        assembling: false,
      });
      redraw();
    },
    (err) => {
      state.assembling = false;
      redraw();
      reportFailure("Finding knowledge for your message", err);
    },
  );
}

export function dispatchSection(tab: string, meta: TabMeta | undefined, state: DispatchState, redraw: Redraw): HTMLElement {
  const sessionPath = meta?.sessionPath ?? "";
  // Pressed in the panel, the section itself says so in place.
  const assemble: HTMLButtonElement = button(state.assembled ? t("Assemble again") : t("Assemble"), () =>
    assembleContext(tab, sessionPath, state, redraw, () => out.replaceChildren(out.firstChild!, h("div", { class: "knowledge-assembling" }, t("Finding knowledge…")))), {
    class: "knowledge-assemble",
  });
  assemble.disabled = !!state.assembling;
  const title = state.direct ? t("Knowledge for your next message") : t("Use knowledge for this turn");
  const out = h("div", { class: "knowledge-dispatch" }, h("div", { class: "card-title" }, title));
  if (state.direct) {
    out.append(h("div", { class: "knowledge-direct-about" }, state.sourceIds?.length
      ? tf("Only what “{name}” holds about your words is offered. Nothing is sent until you press Send.", { name: state.about ?? "" })
      : t("What your knowledge base holds about these words is shown below. Nothing is sent until you press Send."),
    ), h("div", { class: "knowledge-direct-query" }, state.query));
  }
  out.append(assemble);
  if (state.assembling) out.append(h("div", { class: "knowledge-assembling" }, t("Finding knowledge…")));
  if (state.assembled) out.append(assembledView(state.assembled, !!state.direct, state.sourceTitles), prepareStep(tab, sessionPath, state, redraw));
  if (state.prepared) out.append(preparedView(tab, sessionPath, state, redraw));
  if (state.sent) out.append(h("div", { class: "knowledge-sent" }, t("Sent as your next message; the answer's citations are recorded when it ends.")));
  if (state.refusal) {
    const { refusal, refusalSpent, refusalBusy } = state;
    const reason = state.refusalSaid ?? (() => refusal);
    const line = h("div", { class: "knowledge-refusal" });
    sayInto(line, () =>
      refusalSpent
        ? tf("This prepared context was already used up ({reason}); assemble it again to send.", { reason: reason() })
        : refusal === SENSITIVE_NOT_SENT
          ? t(SENSITIVE_NOT_SENT)
          : refusalBusy
            ? tf("Not sent, because this tab's turn is still running ({reason}). When it ends, assemble the context again to send it.", { reason: reason() })
            : tf("Not sent: {reason}", { reason: reason() }),
    );
    out.append(line);
  }
  return out;
}

function blocksOf(r: KnowledgeAssembleResult): KnowledgeContextBlock[] {
  return r.blocks ?? [];
}

// The blocks' sources by their titles, as the library's list of sources names them. A
// source that list does not hold, or a list that could not be read, leaves its id as
// it came: the blocks are still worth showing.
async function titlesOfSources(blocks: KnowledgeContextBlock[]): Promise<ReadonlyMap<string, string>> {
  if (!blocks.some((b) => b.sourceIds?.length)) return new Map();
  try {
    const wb = await call("KnowledgeWorkbench");
    return new Map((wb.sources ?? []).map((s) => [text(s, "id"), label(s)]));
  } catch {
    return new Map();
  }
}

function assembledView(r: KnowledgeAssembleResult, direct: boolean, titles: ReadonlyMap<string, string> = new Map()): HTMLElement {
  const blocks = blocksOf(r);
  const view = h("div", { class: "knowledge-blocks" });
  if (!blocks.length)
    view.append(h("div", { class: "knowledge-empty" }, direct
      ? t("Nothing in your knowledge base matches these words, so there is nothing to add. Send your message from the message box as usual.")
      : t("Nothing in knowledge matches this request; there is nothing to send.")));
  blocks.forEach((b, i) => {
    view.append(
      h(
        "div",
        { class: "knowledge-block" },
        h("div", { class: "knowledge-block-title" }, `[K${i + 1}] ${b.title}`),
        h("div", { class: "knowledge-block-sources" }, tf("Sources: {sources}", { sources: joined((b.sourceIds ?? []).map((id) => titles.get(id) || id)) || t("none") })),
        h("div", { class: "knowledge-block-roles" }, tf("Said by: {roles}", { roles: joined((b.speakerRoles ?? []).map(speakerName)) || t("unknown") })),
        // The library's own words in it read in the interface's language; Prepare shows the very text sent.
        h("pre", { class: "knowledge-block-content" }, b.shownContent || b.content),
      ),
    );
  });
  for (const n of r.conflictNotices ?? []) view.append(h("div", { class: "knowledge-conflict" }, n.message));
  view.append(h("div", { class: "knowledge-tokens" }, tf("Tokens used: {used} of {max}", { used: r.usedTokens, max: r.maxTokens })));
  return view;
}

function prepareStep(tab: string, sessionPath: string, state: DispatchState, redraw: Redraw): HTMLElement {
  const receiptId = state.assembled?.receipt?.id ?? "";
  const display = h("textarea", { class: "knowledge-display", attrs: { "aria-label": t("Message shown in the transcript"), rows: "2" } });
  display.value = state.display;
  // An edited display is a different message: it must be prepared again.
  display.addEventListener("input", () => {
    state.display = display.value;
    if (state.prepared) {
      state.prepared = undefined;
      redraw();
    }
  });
  const prepare: HTMLButtonElement = button(t("Prepare"), () => {
    prepare.disabled = true;
    call("KnowledgePrepareTabContextDispatch", { tabId: tab, sessionPath, receiptId, purpose: "answer", display: state.display }).then(
      (p) => {
        Object.assign(state, { prepared: p, refusal: undefined, refusalSaid: undefined, refusalBusy: undefined, refusalSpent: undefined });
        redraw();
      },
      (err) => {
        prepare.disabled = false;
        reportFailure("Preparing the knowledge context", err);
      },
    );
  }, { class: "knowledge-prepare" });
  prepare.disabled = !receiptId;
  return h("div", { class: "knowledge-prepare-step" }, h("label", {}, t("Your message "), display), prepare);
}

function preparedView(tab: string, sessionPath: string, state: DispatchState, redraw: Redraw): HTMLElement {
  const p = state.prepared!;
  const decision = p.decision.allowed === false ? tf("Refused: {reason}", { reason: p.decision.reason ?? "" }) : tf("Allowed (decision {id})", { id: p.decision.id });
  const send: HTMLButtonElement = button(t("Send"), () => {
    send.disabled = true;
    sendPrepared(tab, sessionPath, state, p).then(redraw);
  }, { class: "knowledge-send" });
  if (state.sent) send.disabled = true;
  return h(
    "div",
    { class: "knowledge-prepared" },
    h("div", {}, t("Shown in the transcript:")),
    h("pre", { class: "knowledge-prepared-display" }, p.display),
    h("div", {}, t("Exactly what the model will receive:")),
    h("pre", { class: "knowledge-prepared-input" }, p.input),
    h("div", { class: "knowledge-decision" }, decision),
    send,
  );
}

// Sends the prepared texts once. When the gate finds a secret in them, the person is
// asked in the back end's own dialog whether this exact input may go to the tab's
// model; only on their yes is the same input sent again, under a new submission id,
// with that one authorisation. The gate refuses before the receipt is touched, so a
// "no" sends nothing and leaves the prepared texts and their receipt for a later Send,
// which asks again.
async function sendPrepared(tab: string, sessionPath: string, state: DispatchState, p: KnowledgePreparedDispatch): Promise<void> {
  const attempt = (sensitiveAuthorization?: string) => {
    const submissionId = newSubmissionId();
    // Listening before the call: the turn may run and end before its admission is
    // answered.
    const stopWatching = watchCitations(tab, submissionId, p.receipt.id, blocksOf(state.assembled!));
    const shown: KnowledgeSentDetail = { tab, text: p.display };
    document.dispatchEvent(new CustomEvent(KNOWLEDGE_SENT, { detail: shown }));
    // Byte for byte as prepared: the back end compares them with what it fixed.
    return call("KnowledgeSubmitPreparedContextToTab", {
      tabId: tab,
      // The tab list may not know the session a new tab has just begun; the receipt
      // names the one it was assembled in, which the back end checks against the tab.
      sessionPath: sessionPath || p.receipt.sessionPath || "",
      receiptId: p.receipt.id,
      policyDecisionId: p.decision.id,
      submissionId,
      display: p.display,
      input: p.input,
      sensitiveAuthorization,
    }).then(
      () => submissionId,
      (err) => {
        stopWatching();
        shown.shown?.remove();
        throw err;
      },
    );
  };
  const refused = (err: unknown) => {
    // Whatever refused it, the receipt may be spent: the page never resends it.
    Object.assign(state, {
      refusal: err instanceof Error ? err.message : String(err),
      refusalSaid: reasonOf(err),
      refusalBusy: refusedWhileRunning(err),
      refusalSpent: (err as { kind?: unknown } | null)?.kind === SPENT,
      prepared: undefined,
    });
  };
  const sent = (submissionId: string) =>
    Object.assign(state, { sent: submissionId, refusal: undefined, refusalSaid: undefined, refusalBusy: undefined, refusalSpent: undefined, prepared: undefined });
  try {
    sent(await attempt());
    return;
  } catch (err) {
    if (!isSensitiveRefusal(err)) return refused(err);
  }
  let authorization: string;
  try {
    authorization = (await call("KnowledgeAuthorizeSensitiveSubmission", { tabId: tab, input: p.input })).authorization;
  } catch {
    state.refusal = SENSITIVE_NOT_SENT;
    return;
  }
  try {
    sent(await attempt(authorization));
  } catch (err) {
    refused(isSensitiveRefusal(err) ? new Error(SENSITIVE_NOT_SENT) : err);
  }
}

// Once the sent turn's answer has ended, records the blocks whose markers it names.
function watchCitations(tab: string, submissionId: string, receiptId: string, blocks: KnowledgeContextBlock[]): () => void {
  let answer = "";
  const ours = (id?: string) => !id || id === submissionId;
  const stop = on("agent:event", (ev) => {
    if (ev.tabId !== tab || !ours("submissionId" in ev ? ev.submissionId : undefined)) return;
    if ((ev.kind === "text" || ev.kind === "message") && ev.text) answer += ev.text;
    if (ev.kind !== "turn_done") return;
    stop();
    const cited = blocks.filter((_, i) => answer.includes(`[K${i + 1}]`)).map((b) => b.objectId);
    if (!cited.length) return;
    call("KnowledgeRecordContextCited", { receiptId, objectIds: cited }).then(
      () => showNotice(() => counted(cited.length, "The answer cited 1 knowledge block; recorded.", "The answer cited {n} knowledge blocks; recorded.")),
      (err) => reportFailure("Recording the cited knowledge", err),
    );
  });
  return stop;
}
