// One tab's conversation: the agent events of the tab, in order, as the user reads
// them. Model text streams into the current answer, which is rendered as Markdown at
// most once a frame; tools, notices, phases, approvals and questions get cards.
// Everything shown goes into chunks of a few dozen entries, which the page lays out
// and paints only near the viewport, so a long conversation costs what is on screen.
import type { AgentEvent, AgentEventOf, WireApproval, WireAsk, WireTool } from "../api/wire";
import { call } from "../api/client";
import { StreamedMarkdown } from "./streamed_markdown";
import { MEDIA_PREFIX, safeImageSrc } from "../markdown_safe";
import { endOf, formatAnswer } from "./formatted_later";
import { h, button } from "./dom";
import { inEachForm, reasonOf, reportFailure } from "./notices";
import { toolArgs } from "./tool_args";
import { savable } from "./knowledge/messages";
import { diffView, isFileApproval, isShellApproval, persistentOffer, relativeTo, sessionOffer } from "./approval_view";
import { reasoningBlock } from "./preferences";
import { saidIn, sayInto, t, tf, type Saying } from "./settings/words";

// The count of a retry in the page's words, and what the back end said of the failure
// after it as it came; the join is the language's own (Chinese puts a full-width colon).
function retryWords(attempt: number, max: number, why: string): Saying {
  return () => (why ? tf("Retrying ({attempt}/{max}): {reason}", { attempt, max, reason: why }) : tf("Retrying ({attempt}/{max})", { attempt, max }));
}

// What a compaction folded, live or read back from the session.
export function compactedWords(messages: number): Saying {
  return () => (messages ? tf("Compacted {n} messages.", { n: messages }) : t("Compacted."));
}

// Where the tab's turn stands, as its events tell it.
export type TurnState = "ready" | "running" | "approval" | "question" | "cancelling";

// The tokens and cost of the turn, summed from its usage events; cost stays
// undefined once a request of the turn came without a price.
export interface TurnUsage {
  tokens: number;
  cost?: number;
  currency?: string;
}

// Entries a chunk holds before the next one begins: about a screenful, so that a
// chunk in view is laid out and rendered whole at little more than the cost of what
// shows, and the chunk at the end, laid out while the turn runs, stays cheap.
const CHUNK_ENTRIES = 12;
// Chunks a section holds. The browser checks each chunk of a section near the view
// for whether it is near the view, every frame; sections far from it are one check
// each, so a frame's checks grow with what is near, not with the conversation. The
// chunks of a section the view was once in stay among the checks, though (some
// microseconds each, in every pass of a frame): after jumps across a long
// conversation they are most of a frame's checks, and fewer chunks to a section
// keep them fewer.
const SECTION_CHUNKS = 16;
// How far beyond the viewport an answer that came whole is rendered ahead of being seen.
const NEAR_VIEW_PX = 600;
// The most an idle moment spends rendering answers near the view, where the browser
// cannot say how long the moment is.
const IDLE_BUDGET_MS = 6;
// Answers an idle moment renders together, a millisecond or so of work.
const SOON_BATCH = 6;
// The idle time putting a section's chunks back takes at most (see putBackSoon).
const PUT_BACK_MS = 4;
// How far from the view, in heights of the view, a section is surely one the browser
// skips: its own near-view margin is half a view.
const FAR_VIEWS = 2;

// Runs work once the page is idle, with the time it may take; where the browser has
// no idle callbacks, soon after the current frame with a fixed budget.
function whenIdle(work: (timeLeft: () => number) => void): void {
  if (typeof window.requestIdleCallback === "function") {
    window.requestIdleCallback((d) => work(() => d.timeRemaining()), { timeout: 500 });
    return;
  }
  setTimeout(() => {
    const end = performance.now() + IDLE_BUDGET_MS;
    work(() => end - performance.now());
  }, 0);
}

export class Conversation {
  readonly el: HTMLElement;
  private answer: { md: StreamedMarkdown; dirty: boolean } | null = null;
  // The answer the model streamed since its last whole message: that message holds
  // the same text again, complete, and replaces the pieces instead of adding to them.
  private roundAnswer: StreamedMarkdown | null = null;
  private reasoning: HTMLElement | null = null;
  private tools = new Map<string, HTMLElement>();
  private frame = 0;
  private scroll = 0;
  // The chunk that takes new entries, in the last section; the sections in order.
  private chunk: HTMLElement | null = null;
  private sections: HTMLElement[] = [];
  // Answers that came whole, shown as text until their chunk nears the viewport, by
  // chunk: a long conversation renders the Markdown of what the user sees.
  private deferred = new Map<Element, StreamedMarkdown[]>();
  private watching = false;
  private nearFrame = 0;
  // Answers near the view but not in it, rendered when the page is idle so that the
  // frame of a jump renders only what it shows.
  private soon = new Set<StreamedMarkdown>();
  private soonQueued = false;
  private putBackQueued = false;
  // The entry at the top of the view and where it was: what is around it gets its
  // real size some frames after a jump (laid out for the first time, rendered), and
  // the browser's own anchoring keeps it in place only where it anchored to it, not
  // to a box that was not laid out yet when the view moved.
  private kept: { el: Element; top: number } | null = null;
  private keptScroll = -1;
  private sizes = new ResizeObserver(() => this.keepPlace());
  // The boxes laid out because they are in the view, ahead of the browser.
  private laidOut = new Set<Element>();
  // While a restored page is kept at the end (showEnd): what watches its sizes, and
  // where the view was put.
  private atEnd: ResizeObserver | null = null;
  private endScroll = -1;
  // The sections whose chunks may have been styled since they were last put back. The
  // browser checks every chunk it ever styled for whether it nears the view, in every
  // pass of every frame, also in a section it skips again: after jumps across a long
  // conversation those stale checks are most of a frame's. A section far from the view
  // again is given its chunks back anew (see putBackSoon), which the browser forgets
  // until it shows the section again.
  private styled = new Set<Element>();
  // Messages queued behind the running turn wait here, always below its answer.
  private queue = h("div", { class: "queued-messages" });
  // Below the queue while it holds messages: taking them all out at once.
  private queueBar = h("div", { class: "queue-bar" });
  // The tools of the approvals the user declined, oldest first: their failed results
  // say so instead of the gate's refusal.
  private declined: string[] = [];
  private pendingApprovals = new Set<string>();
  // The model's questions shown and not answered yet: the turn waits on the person.
  private pendingQuestions = new Set<string>();
  private toolsRunning = new Map<string, string>();
  private cancelAsked = false;
  // The model's last whole answer of the running turn: a plan put to the user is it.
  private lastAnswer = "";
  running = false;
  usage: TurnUsage = { tokens: 0 };
  // A queued message taken back to be edited: its text goes back into the box.
  onEditQueued: (text: string) => void = () => {};
  // Sends a message of the person's to the tab, as the composer does.
  onContinue: (text: string) => void = () => {};
  // Applies the events that came before the person answers a card here (those held
  // until the renderer is in among them): what the answer changes comes after them.
  beforeAnswer: () => void = () => {};
  // Called once an event changed what the status row shows.
  onChange: (usageChanged: boolean) => void = () => {};
  // Whether a new approval card may take the focus: not while the user types.
  mayTakeFocus: () => boolean = () => false;
  // The folder the tab works in, which the tool's paths are shown relative to.
  root: () => string = () => "";
  // Called when the back end may have changed the tab's mode by itself (a plan
  // approved, a turn over), so the pickers read it again.
  onModeChange: () => void = () => {};
  // Whether the page showed the message the next turn begins with; a turn begun
  // elsewhere (a scheduled prompt, a chat) shows its message from the session.
  private userShown = false;
  private outside: { el: HTMLElement; since: number; reading: boolean; again?: boolean } | null = null;
  // Whether anything of this session was shown or reset since the page loaded: only
  // a session that was there before the page, unseen, has earlier messages to note.
  // Its events do not count: those of a tab not shown yet come after its earlier
  // messages, which are read up to when the page began to take them.
  seen = false;
  // Whether an event of the tab was applied: from then on they, not a listing, tell
  // where its turn stands.
  heard = false;
  // While the running turn a listing carried is shown: when it began, for its message.
  private replayedSince = 0;

  constructor(readonly tabId: string) {
    this.el = h("section", { class: "conversation", attrs: { "data-tab": tabId } });
    endOf(this.el, () => this.showEnd());
    this.el.append(this.queue, this.queueBar);
    this.queueBar.hidden = true;
  }

  get state(): TurnState {
    if (!this.running) return "ready";
    if (this.cancelAsked) return "cancelling";
    return this.pendingApprovals.size ? "approval" : this.pendingQuestions.size ? "question" : "running";
  }

  // What works right now while the turn runs: a tool, or else the model; empty
  // while the turn waits for the user or is not running.
  get working(): string {
    if (this.state !== "running") return "";
    const tool = [...this.toolsRunning.values()].pop();
    return tool ? tf("Running {tool}…", { tool }) : t("The model is answering…");
  }

  // The user asked the running turn to stop; it is cancelling until it ends.
  cancelling(): void {
    if (!this.running) return;
    this.cancelAsked = true;
    this.onChange(false);
  }

  // What the back end's listing says of a tab whose events the page may have missed
  // (a reload in the middle of a turn).
  adopt(running: boolean, cancelRequested: boolean): void {
    if (this.running === running && (!running || this.cancelAsked === cancelRequested)) return;
    this.running = running;
    this.cancelAsked = running && cancelRequested;
    this.onChange(false);
  }

  // A message queued behind the running turn, shown below it until its turn begins.
  addQueued(text: string): HTMLElement {
    // The turn it waited for is over already: it is the next message, not a queued one.
    if (!this.running) return this.addUser(text);
    this.seen = true;
    const el = h("div", { class: "msg msg-user queued", title: t("Waits for the running turn") }, text);
    savable(el, "user", text);
    this.queue.append(el);
    this.follow();
    return el;
  }

  // The queued message of that submission, once the back end holds it: it can be
  // taken out, or taken back into the box, before it starts.
  queuedAs(el: HTMLElement, submissionId: string, text: string): void {
    if (!el.classList.contains("queued") || !this.queue.contains(el)) return;
    el.dataset.submission = submissionId;
    // The actions stand beside the message, not in it: the message moves on as it is
    // once its turn begins.
    const item = h("div", { class: "queued-item", attrs: { "data-submission": submissionId } });
    el.replaceWith(item);
    item.append(el);
    const take = (edit: boolean) =>
      call("DropQueuedForTab", this.tabId, [submissionId]).then(
        (n) => {
          // It started meanwhile: it is the running turn's message now.
          if (!n) return;
          item.remove();
          this.queueChanged();
          if (edit) this.onEditQueued(text);
        },
        (err) => reportFailure("Taking the message out of the queue", err),
      );
    item.append(
      h(
        "span",
        { class: "queued-actions" },
        button(t("Edit"), () => void take(true), { class: "queued-edit", title: t("Take it back into the message box") }),
        button(t("Remove"), () => void take(false), { class: "queued-remove", title: t("Take it out of the queue") }),
      ),
    );
    this.queueChanged();
  }

  // How many messages wait; the bar that clears them is there while any does.
  get queuedCount(): number {
    return this.queue.childElementCount;
  }

  private queueChanged(): void {
    const ids = [...this.queue.children].map((e) => (e as HTMLElement).dataset.submission ?? "").filter(Boolean);
    this.queueBar.hidden = ids.length === 0;
    if (!ids.length) return;
    this.queueBar.replaceChildren(
      h("span", { class: "queue-count" }, ids.length === 1 ? t("1 message waits. ") : tf("{n} messages wait. ", { n: ids.length })),
      button(t("Clear queue"), () =>
        call("DropQueuedForTab", this.tabId, ids).then(
          () => {
            for (const e of [...this.queue.children]) if (ids.includes((e as HTMLElement).dataset.submission ?? "")) e.remove();
            this.queueChanged();
          },
          (err) => reportFailure("Clearing the queue", err),
        ),
        { class: "queue-clear", title: t("Take every waiting message out of the queue") },
      ),
    );
  }

  // Stop was pressed: what becomes of the queue is said where the turn ends.
  stoppedWithQueue(): void {
    const n = this.queuedCount;
    if (!this.running || !n) return;
    this.note(() =>
      n === 1
        ? t("Stopping. The queued message is kept and starts next; Remove takes it out.")
        : tf("Stopping. The {n} queued messages are kept and start one after another; Clear queue takes them all out.", { n }),
    );
  }

  // Forgets what was shown, for a conversation started afresh.
  reset(): void {
    this.seen = true;
    this.closeAnswer();
    this.roundAnswer = null;
    this.tools.clear();
    this.queue.replaceChildren();
    this.queueChanged();
    this.chunk = null;
    this.sections = [];
    this.kept = null;
    this.laidOut.clear();
    this.stopKeepingEnd();
    this.styled.clear();
    this.sizes.disconnect();
    this.deferred.clear();
    this.soon.clear();
    this.el.replaceChildren(this.queue, this.queueBar);
    // The turn counted was the other session's: the status row shows this one's.
    this.usage = { tokens: 0 };
    this.onChange(true);
  }

  // Forgets what was shown, as reset does, for a tab moved to another session, but the
  // notices said after its last message (what was said of the move itself) stay in
  // view below the turns of the session it moved to.
  resetKeepingLastNotices(): void {
    const entries = [...this.el.querySelectorAll<HTMLElement>(".msg, .notice, .phase")];
    const kept: { cls: string; text: Saying }[] = [];
    for (let i = entries.length - 1; i >= 0 && entries[i].classList.contains("notice"); i--)
      kept.unshift({ cls: entries[i].className, text: saidIn(entries[i]) });
    this.reset();
    for (const n of kept) this.addLine(n.cls, n.text);
  }

  note(text: Saying): void {
    this.seen = true;
    this.addLine("phase", text);
  }

  addUser(text: string): HTMLElement {
    this.seen = true;
    this.closeAnswer();
    // The answer streamed so far belongs to the turn before this message.
    this.roundAnswer = null;
    const el = h("div", { class: "msg msg-user" }, text);
    savable(el, "user", text);
    this.append(el);
    this.userShown = true;
    return el;
  }

  // The message of a turn this page did not send, read from the session once it is
  // there: at the turn's start it may not be written yet, so the turn's end tries again.
  private showOutsideUser(): void {
    const o = this.outside;
    if (!o) return;
    // Asked again while a read is under way: that read may have begun before the
    // message was written, so one more follows it if it finds none.
    if (o.reading) {
      o.again = true;
      return;
    }
    o.reading = true;
    o.again = false;
    call("HistoryPageForTab", this.tabId, 0, 1).then(
      (page) => {
        o.reading = false;
        const users = (page.messages ?? []).filter((m) => m.role === "user" && (m.createdAt ?? o.since) >= o.since - 60_000);
        const m = users[users.length - 1];
        if (!m && o.again && this.outside === o) {
          this.showOutsideUser();
          return;
        }
        if (!m || this.outside !== o) return;
        const text = m.submitText || m.content;
        o.el.textContent = text;
        o.el.hidden = false;
        savable(o.el, "user", text);
        this.outside = null;
      },
      () => {
        o.reading = false;
      },
    );
  }

  // The running turn as the back end's listing carried it to a page that loaded in
  // its middle: its events so far, shown as they were live; what follows comes as
  // events. Its message is read from the session, which holds it from the turn's start.
  replayTurn(events: AgentEvent[], startedAt: number, running: boolean, cancelRequested: boolean): void {
    this.replayedSince = startedAt || Date.now();
    try {
      for (const e of events) this.handle(e);
    } finally {
      this.replayedSince = 0;
    }
    this.adopt(running, cancelRequested);
    // A card the turn waits on came before the page showed the tab, when it could not
    // take the focus: it takes it once the tab is in view, as it would have live.
    this.focusWaiting = true;
    this.focusOpenCard();
  }

  // The newest card still waiting for the person takes the focus, once, if it may.
  private focusWaiting = false;
  private focusOpenCard(): void {
    if (!this.focusWaiting || this.el.hidden || !this.mayTakeFocus()) return;
    this.focusWaiting = false;
    const open = [...this.el.querySelectorAll<HTMLElement>(".card.approval:not(.answered), .card.question:not(.answered)")].pop();
    const first = open?.classList.contains("approval") ? open.querySelector<HTMLElement>(".card-actions button") : open?.querySelector<HTMLElement>("button");
    first?.focus();
  }

  handle(e: AgentEvent): void {
    this.heard = true;
    const before = `${this.state}/${this.working}`;
    let usageChanged = false;
    switch (e.kind) {
      case "turn_started": {
        this.running = true;
        this.cancelAsked = false;
        this.toolsRunning.clear();
        this.pendingApprovals.clear();
        this.pendingQuestions.clear();
        this.usage = { tokens: 0, cost: 0 };
        this.lastAnswer = "";
        usageChanged = true;
        this.closeAnswer();
        this.roundAnswer = null;
        // The queued message this turn began with leaves the queue for its place.
        const first = this.queue.firstElementChild;
        const next = first?.classList.contains("queued-item") ? first.firstElementChild : first;
        if (next) {
          next.classList.remove("queued");
          next.removeAttribute("title");
          this.append(next as HTMLElement);
          if (first !== next) first?.remove();
          this.queueChanged();
        } else if (!this.userShown) {
          const el = h("div", { class: "msg msg-user msg-outside" });
          el.hidden = true;
          this.append(el);
          this.outside = { el, since: this.replayedSince || Date.now(), reading: false };
          this.showOutsideUser();
        }
        this.userShown = false;
        break;
      }
      case "reasoning":
        this.addReasoning(e.reasoning ?? e.text ?? "");
        break;
      case "text":
        this.addText(e.text ?? "");
        break;
      case "message":
        this.addMessage(e.text ?? "", e.reasoning ?? "");
        if (e.images?.length) this.addImages(e.images);
        break;
      case "tool_dispatch":
      case "tool_preview":
      case "tool_progress":
      case "tool_result":
        if (e.tool) {
          const key = e.tool.id || e.tool.name;
          if (e.kind === "tool_result") this.toolsRunning.delete(key);
          else this.toolsRunning.set(key, e.tool.name);
          this.addTool(e.kind, e.tool);
          if (e.kind === "tool_preview") this.previewToCard(e.tool);
        }
        break;
      case "usage":
        if (e.usage) {
          this.usage.tokens += e.usage.totalTokens || e.usage.promptTokens + e.usage.completionTokens;
          if (e.usage.cost === undefined || this.usage.cost === undefined) this.usage.cost = undefined;
          else {
            this.usage.cost += e.usage.cost;
            this.usage.currency = e.usage.currency ?? this.usage.currency;
          }
          usageChanged = true;
        }
        break;
      case "notice":
        // A command the back end refused, or how to use it, is its entry: it turns with
        // the language; any other notice's words stay as they came.
        this.addLine(`notice notice-${e.level ?? "info"}`, e.forms ? inEachForm(e.text ?? "", e.forms) : e.text ?? "");
        if (e.permissionRuleChange?.undoId) this.offerRuleUndo(e.permissionRuleChange.undoId);
        break;
      case "phase":
        this.addLine("phase", e.text ?? "");
        break;
      case "retrying":
        this.cutAnswer();
        this.addLine("retry", retryWords(e.retryAttempt ?? 0, e.retryMax ?? 0, e.text ?? ""));
        break;
      case "compaction_started":
        this.addLine("phase", () => t("Compacting the conversation…"));
        break;
      case "compaction_done":
        this.addLine("phase", compactedWords(e.compaction?.messages ?? 0));
        break;
      case "steer":
        this.addLine("msg msg-user msg-steer", e.text ?? "");
        break;
      // A turn begun elsewhere that now waits for the person has no end to read its
      // message at: by now the session holds it, so it is read again here.
      case "approval_request":
        if (e.approval) this.addApproval(e.approval);
        this.showOutsideUser();
        break;
      case "ask_request":
        if (e.ask) this.addQuestion(e.ask);
        this.showOutsideUser();
        break;
      case "turn_done":
        this.running = false;
        this.showOutsideUser();
        this.cancelAsked = false;
        // A denial whose call never reported back must not label a later refusal.
        this.declined = [];
        this.toolsRunning.clear();
        this.pendingApprovals.clear();
        this.pendingQuestions.clear();
        // An answer still open when the turn ends is what the turn ended with, even
        // where no whole message repeated it.
        if (this.answer) savable(this.answer.md.el, "assistant", this.answer.md.source);
        this.closeAnswer();
        this.closeOpenCards(e);
        this.addTurnEnd(e);
        usageChanged = true;
        this.onModeChange();
        break;
      // The conversation shows nothing for these.
      case "mcp_surface_ready":
      case "memory_compiler_stats":
      case "guardian_assessment":
      case "":
        break;
      default: {
        // Every kind the back end declares has its case above; one it adds later
        // fails here until it has.
        const unhandled: never = e;
        void unhandled;
      }
    }
    if (usageChanged || before !== `${this.state}/${this.working}`) this.onChange(usageChanged);
  }

  // Renders what the events handled since the last frame changed, now: the caller
  // applies events once a frame and this is that frame.
  renderNow(): void {
    if (this.frame) {
      cancelAnimationFrame(this.frame);
      this.flush();
    }
    if (this.scroll) {
      cancelAnimationFrame(this.scroll);
      this.scroll = 0;
      this.scrollToEnd();
    }
  }

  // The chunks at the end, where new entries go: their waiting answers in or near the
  // view are rendered at once, those above it wait. All geometry is read before
  // anything is rendered, so layout runs once.
  private renderDeferredAtEnd(): boolean {
    const scroller = this.el.parentElement;
    if (!scroller || this.deferred.size === 0) return false;
    // A tab not shown has no geometry: what would be in view at its end is its last
    // chunk, ready for when it is shown.
    if (this.el.hidden) {
      const waiting = this.chunk && this.deferred.get(this.chunk);
      if (!waiting || !this.chunk) return false;
      this.forget(this.chunk);
      StreamedMarkdown.renderDeferred(waiting);
      return true;
    }
    const top = scroller.getBoundingClientRect().top - NEAR_VIEW_PX;
    const near: StreamedMarkdown[] = [];
    for (let chunk: Element | null = this.chunk; chunk; chunk = previousChunk(chunk)) {
      if (chunk.getBoundingClientRect().bottom < top) break;
      const waiting = this.deferred.get(chunk);
      if (!waiting) continue;
      const keep = waiting.filter((md) => md.el.getBoundingClientRect().bottom < top);
      near.push(...waiting.filter((md) => !keep.includes(md)));
      if (keep.length) this.deferred.set(chunk, keep);
      else this.forget(chunk);
    }
    StreamedMarkdown.renderDeferred(near);
    return near.length > 0;
  }

  private forget(chunk: Element): void {
    this.deferred.delete(chunk);
  }

  // The conversation is shown again: what waits in its view is rendered, and the place
  // kept before it was hidden is no longer what the view shows.
  shown(): void {
    this.kept = null;
    this.nearSoon();
    this.focusOpenCard();
  }

  // Looks for waiting answers near the view in the next frame, once however often asked.
  private nearSoon(): void {
    this.nearFrame ||= requestAnimationFrame(() => {
      this.nearFrame = 0;
      // What the frame shows is laid out and rendered in it; each changes the heights
      // of what the view holds, and so what comes into it.
      const inView = new Set<Element>();
      for (let round = 0; round < 4; round++) {
        const opened = this.layOutView(inView);
        if (!this.renderDeferredNear() && !opened) break;
      }
      // The entry the person sees at the top once this frame is painted is what stays.
      this.pickKept();
      this.letGo(inView);
      this.putBackSoon();
    });
  }

  // The sections far from the view get their chunks anew: taken out and put back in
  // the same place, a chunk loses what the browser kept of it (its style, and its
  // place among the checks) but keeps its last size, and it is styled again only when
  // its section is shown again. A section is far when it is beyond the browser's own
  // margin by a good deal, so nothing the browser shows or is about to show is styled
  // or laid out twice; the browser's word that it skips a section is not waited for,
  // since it does not say so of a section only this page showed. What a person holds
  // in a section (the selection's ends, the focus) would be lost with its nodes, so
  // such a section stays as it is. Taking a section's boxes down costs some
  // milliseconds, so it is done while the page is idle, a section at a time, and laid
  // out there. Find-in-page searches the section as before: it holds the same nodes.
  private putBackSoon(): void {
    if (this.putBackQueued || this.styled.size === 0) return;
    this.putBackQueued = true;
    whenIdle((timeLeft) => {
      this.putBackQueued = false;
      const scroller = this.el.parentElement;
      if (!scroller || this.el.hidden) return;
      const view = scroller.getBoundingClientRect();
      const margin = view.height * FAR_VIEWS;
      let more = false;
      for (const section of this.styled) {
        if (!section.isConnected) {
          this.styled.delete(section);
          continue;
        }
        if (section.classList.contains("open") || section.classList.contains("in-view") || holdsPerson(section)) continue;
        const r = section.getBoundingClientRect();
        if (r.bottom >= view.top - margin && r.top <= view.bottom + margin) continue;
        if (timeLeft() < PUT_BACK_MS) {
          more = true;
          break;
        }
        this.styled.delete(section);
        section.replaceChildren(...section.children);
        void this.el.offsetHeight;
      }
      if (more) this.putBackSoon();
    });
  }

  // A section shown now, by this page or by the browser: the browser shows a section
  // beside it too where that is within its margin.
  private styledNow(section: Element): void {
    this.styled.add(section);
    const previous = section.previousElementSibling;
    const next = section.nextElementSibling;
    if (previous?.classList.contains("section")) this.styled.add(previous);
    if (next?.classList.contains("section")) this.styled.add(next);
  }

  // Lays out the sections and chunks in the view now. The browser finds what nears
  // the view only after the frame that moved it, so a jump far away would be painted
  // with empty boxes of the estimated size, then with the entries of the first boxes
  // it laid out, which grow or shrink and move the others into view empty, and so on
  // for a few frames. Each box in view is laid out here before the frame is painted,
  // until what shows is all laid out. The answers waiting in a chunk it lays out are
  // rendered with it, before the next read of a box: laid out as plain text first,
  // they would be shaped and laid out twice in the frame. The boxes found in view go
  // into inView, for letGo once the frame's reads are done. Says whether it laid out any.
  private layOutView(inView: Set<Element>): boolean {
    const scroller = this.el.parentElement;
    if (!scroller || this.el.hidden) return false;
    let opened = false;
    for (let round = 0; round < 4; round++) {
      const view = scroller.getBoundingClientRect();
      let more = false;
      const waiting: StreamedMarkdown[] = [];
      const mark = (box: Element) => {
        inView.add(box);
        if (box.classList.contains("in-view") || box.classList.contains("open")) return;
        box.classList.add("in-view");
        this.laidOut.add(box);
        more = true;
      };
      for (const section of within(this.sections, view.top, view.bottom)) {
        mark(section);
        this.styledNow(section);
        for (const chunk of within([...section.children], view.top, view.bottom)) {
          mark(chunk);
          const answers = this.deferred.get(chunk);
          if (!answers) continue;
          waiting.push(...answers);
          this.forget(chunk);
        }
      }
      StreamedMarkdown.renderDeferred(waiting);
      if (!more && !waiting.length) break;
      opened = true;
    }
    return opened;
  }

  // A box laid out ahead of the browser that left the view is the browser's again,
  // which keeps it at its last size while it is away. Done after the frame's last read
  // of a box, so that the style update it brings runs once, with the frame's own.
  private letGo(inView: Set<Element>): void {
    for (const box of this.laidOut) {
      if (inView.has(box)) continue;
      box.classList.remove("in-view");
      this.laidOut.delete(box);
    }
  }

  // Renders the waiting answers of the chunks in the viewport now, and those of the
  // chunks just beyond it once the page is idle. The chunks are found by halving,
  // sections first, so a frame reads the boxes of what is near and a few dozen more,
  // and no answer's own: what is not laid out yet stays so until it is rendered. A
  // section near the view that neither this page nor the browser laid out is passed
  // over: the boxes of its chunks are estimates, and reading one would make the
  // browser style and lay out the whole section in this frame, for answers not in
  // view. Its answers are found once a scroll brings it into view or the browser lays
  // it out.
  private renderDeferredNear(): boolean {
    const scroller = this.el.parentElement;
    if (!scroller || this.el.hidden || this.deferred.size === 0) return false;
    const view = scroller.getBoundingClientRect();
    const top = view.top - NEAR_VIEW_PX;
    const bottom = view.bottom + NEAR_VIEW_PX;
    const shown: StreamedMarkdown[] = [];
    for (const section of within(this.sections, top, bottom)) {
      if (!laidOut(section)) continue;
      this.styledNow(section);
      for (const chunk of within([...section.children], top, bottom)) {
        const waiting = this.deferred.get(chunk)?.filter((md) => md.deferred);
        if (!waiting) continue;
        const r = chunk.getBoundingClientRect();
        if (r.bottom >= view.top && r.top <= view.bottom) {
          shown.push(...waiting);
          this.forget(chunk);
        } else if (waiting.length) {
          this.deferred.set(chunk, waiting);
          waiting.forEach((md) => this.soon.add(md));
        } else this.forget(chunk);
      }
    }
    StreamedMarkdown.renderDeferred(shown);
    this.renderSoon();
    return shown.length > 0;
  }

  // The answers near the view, rendered a few at a time while the page is idle; one
  // the user scrolled away from meanwhile waits for the next time it is near.
  private renderSoon(): void {
    if (this.soonQueued || this.soon.size === 0) return;
    this.soonQueued = true;
    whenIdle((timeLeft) => {
      this.soonQueued = false;
      // The entry at the top is kept in place where what this renders above the view
      // changes its size, in the next frame.
      this.pickKept();
      while (this.soon.size && timeLeft() > 1) {
        const some: StreamedMarkdown[] = [];
        for (const md of this.soon) if (some.push(md) === SOON_BATCH) break;
        some.forEach((md) => this.soon.delete(md));
        StreamedMarkdown.renderDeferred(some);
        // Laid out now, in the idle moment and within its time, rather than by the
        // next frame (a jump's, as often as not) before it can begin its own work.
        void this.el.offsetHeight;
      }
      this.renderSoon();
    });
  }

  // Runs after the layout of a frame and before its paint, when a section changed its
  // size: as much as the entry kept at the top moved, the view is scrolled, so the
  // person sees it stay. With none kept yet, the entry at the top now is.
  private keepPlace(): void {
    const scroller = this.el.parentElement;
    const k = this.kept;
    if (!scroller || this.el.hidden) return;
    const inView = new Set<Element>();
    if (!k?.el.isConnected) {
      this.kept = null;
      this.layOutView(inView);
      this.pickKept();
      return this.letGo(inView);
    }
    // What the change of size or the correction brings into view (the browser's own
    // anchoring moves the view too) is laid out before the paint, and moves the entry
    // again where it lies above it. The scroll offset is whole pixels and the boxes are
    // not, so the entry is brought back to within half a pixel of where it was picked,
    // and that place stays what it is measured against: measured anew after each
    // correction, the half pixels each leaves would add up over the changes a jump
    // brings.
    let clamped = false;
    for (let round = 0; round < 4; round++) {
      const step = Math.round(k.el.getBoundingClientRect().top - k.top);
      if (step) {
        const want = scroller.scrollTop + step;
        scroller.scrollTop = want;
        if (Math.abs(scroller.scrollTop - want) >= 1) clamped = true;
        this.keptScroll = scroller.scrollTop;
      }
      if (!this.layOutView(inView)) break;
    }
    // Where the scroll could not go all the way (the end), the entry is kept where it is.
    if (clamped) k.top = k.el.getBoundingClientRect().top;
    this.letGo(inView);
  }

  // The entry at the top of the view, once what is there is laid out: a chunk that
  // is not yet (away from the view a moment ago) is no place to keep. Found by halving,
  // by the boxes alone.
  private pickKept(): void {
    const scroller = this.el.parentElement;
    if (this.kept || !scroller || this.el.hidden) return;
    // What is kept is let go at the person's next scroll, which is heard from now on.
    this.watch();
    const view = scroller.getBoundingClientRect();
    const top = view.top;
    const bottom = Math.min(view.bottom, view.top + 64);
    const section = within(this.sections, top, bottom)[0];
    const chunk = section && within([...section.children], top, bottom)[0];
    // An entry can be hidden (the message of a turn begun elsewhere, until it is read),
    // and has no box to keep: only the entries shown count, and a chunk the browser
    // skips shows none.
    const entries = chunk ? [...chunk.children].filter((e) => e.checkVisibility({ contentVisibilityAuto: true })) : [];
    if (!entries.length) return;
    const entry = within(entries, top, bottom)[0];
    if (entry) this.kept = { el: entry, top: entry.getBoundingClientRect().top };
  }

  private defer(md: StreamedMarkdown): void {
    const chunk = md.el.parentElement;
    if (!md.deferred || !chunk) return;
    const waiting = this.deferred.get(chunk);
    if (waiting) return void waiting.push(md);
    this.deferred.set(chunk, [md]);
    this.watch();
  }

  private watch(): void {
    const scroller = this.el.parentElement;
    if (this.watching || !scroller) return;
    // Scrolling and a resized window bring waiting answers near the view. A scroll
    // moves what is kept where it is the person's: not the one that kept the place, nor
    // one that left the kept entry where it was, as the browser's own anchoring does
    // when a box above grows or shrinks in a layout outside the frame's (an idle
    // moment's rendering). Taken for the person's, such a scroll would let go of the
    // place, and what grows above the view next would move the entry at the top.
    this.watching = true;
    scroller.addEventListener(
      "scroll",
      () => {
        const k = this.kept;
        const ours =
          scroller.scrollTop === this.keptScroll || (!!k?.el.isConnected && Math.abs(k.el.getBoundingClientRect().top - k.top) < 1);
        if (!ours) this.kept = null;
        this.keptScroll = -1;
        this.nearSoon();
      },
      { passive: true },
    );
    window.addEventListener("resize", () => this.nearSoon(), { passive: true });
  }

  // Entries of an earlier page of the history, built elsewhere, go above everything
  // shown, in chunks of their own; the view stays on what the user was reading, unless
  // the caller moves it itself (the newest page goes to the end): keeping it reads the
  // view's box before the entries go in, a layout made only to be made again.
  prependEntries(nodes: HTMLElement[], keepPlace = true): void {
    if (!nodes.length) return;
    const scroller = keepPlace ? this.el.parentElement : null;
    const fromBottom = scroller ? scroller.scrollHeight - scroller.scrollTop : 0;
    this.kept = null;
    const first = this.el.firstElementChild;
    for (let i = 0; i < nodes.length; i += CHUNK_ENTRIES) {
      const chunk = h("div", { class: "chunk" }, ...nodes.slice(i, i + CHUNK_ENTRIES));
      this.el.insertBefore(chunk, first);
    }
    this.chunk ??= this.queue.previousElementSibling as HTMLElement | null;
    if (scroller) scroller.scrollTop = scroller.scrollHeight - fromBottom;
  }

  // Puts the view at the end with the chunks it then shows laid out before the frame
  // is painted: the browser lays out a chunk it skips only after the frame that
  // brought it into view, so a restored page scrolled to its end would be painted with
  // its last chunks at their estimated sizes, its newest rows below the view or not
  // drawn yet. Those chunks stay laid out: they are the end, the part in view when a
  // tab is shown again, and let go in view they could be skipped for a frame.
  // The view then stays at the end while what it holds settles (chunks beside the view
  // the browser lays out, answers rendered once the renderer is in, the view's own
  // height): each change of size puts it back before the frame is painted, until the
  // person scrolls or the conversation goes on below.
  showEnd(): void {
    const scroller = this.el.parentElement;
    if (!scroller) return;
    for (let round = 0; round < 4; round++) {
      scroller.scrollTop = scroller.scrollHeight;
      if (this.el.hidden) break;
      const view = scroller.getBoundingClientRect();
      let more = false;
      for (let box = this.el.lastElementChild; box; box = box.previousElementSibling) {
        if (!box.classList.contains("chunk")) continue;
        const r = box.getBoundingClientRect();
        if (r.bottom < view.top) break;
        if (r.top > view.bottom || box.classList.contains("in-view") || box.classList.contains("open")) continue;
        box.classList.add("in-view");
        more = true;
      }
      if (!more) break;
    }
    this.endScroll = scroller.scrollTop;
    if (this.atEnd) return;
    this.atEnd = new ResizeObserver(() => {
      if (this.atEnd && !this.el.hidden) this.showEnd();
    });
    this.atEnd.observe(this.el);
    this.atEnd.observe(scroller);
    scroller.addEventListener("scroll", this.leftEnd, { passive: true });
  }

  // A scroll that is not the one to the end, nor at the end, is the person's.
  private leftEnd = (): void => {
    const scroller = this.el.parentElement;
    if (!scroller || this.el.hidden) return;
    if (scroller.scrollTop === this.endScroll || scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight < 2) return;
    this.stopKeepingEnd();
  };

  private stopKeepingEnd(): void {
    this.atEnd?.disconnect();
    this.atEnd = null;
    this.el.parentElement?.removeEventListener("scroll", this.leftEnd);
  }

  // Everything but a queued message goes above the queue, into the last chunk.
  private append(node: HTMLElement): void {
    // From now on the end is followed as the conversation goes on.
    this.stopKeepingEnd();
    if (!this.chunk || this.chunk.childElementCount >= CHUNK_ENTRIES) {
      // The section and the chunk being filled are laid out always: they hold the end,
      // which is in view while the turn runs, and a box the browser has not placed yet
      // would stand there at its estimated size in the frame that follows the end.
      let section = this.sections[this.sections.length - 1];
      if (!section || section.childElementCount >= SECTION_CHUNKS) {
        section?.classList.remove("open");
        section = h("div", { class: "section open" });
        this.el.insertBefore(section, this.queue);
        this.sections.push(section);
        this.sizes.observe(section);
        this.watch();
      }
      this.chunk?.classList.remove("open");
      this.chunk = h("div", { class: "chunk open" });
      section.append(this.chunk);
    }
    this.chunk.append(node);
    this.follow();
  }

  // Keeps the newest part in view, once a frame however many events arrived.
  private follow(): void {
    if (this.scroll) return;
    this.scroll = requestAnimationFrame(() => {
      this.scroll = 0;
      this.scrollToEnd();
    });
  }

  private scrollToEnd(): void {
    const scroller = this.el.parentElement;
    if (!scroller) return;
    // The end is what the view keeps now.
    this.kept = null;
    scroller.scrollTop = scroller.scrollHeight;
    // What became visible at the end is rendered before the frame is painted; that
    // changes its height, so the end is found again.
    if (this.renderDeferredAtEnd()) scroller.scrollTop = scroller.scrollHeight;
  }

  // A line the page says in the conversation keeps how it is said, so a change of
  // language says it again; the back end's and the user's words stay as they came.
  private addLine(cls: string, text: Saying): void {
    this.closeAnswer();
    const line = h("div", { class: cls });
    sayInto(line, text);
    this.append(line);
  }

  private addReasoning(text: string): void {
    if (!this.reasoning) {
      this.reasoning = h("div", { class: "reasoning-body" });
      this.append(reasoningBlock(this.reasoning));
    }
    // Appended as text, so a long stream costs each piece once.
    this.reasoning.append(text);
  }

  private addText(text: string): void {
    this.reasoning = null;
    if (!this.answer) {
      this.answer = { md: new StreamedMarkdown(), dirty: false };
      this.roundAnswer = this.answer.md;
      // The corner the save action takes is kept from the first frame: made at the
      // end, its float narrows what the answer begins with, and the engine lays the
      // whole answer out again, which for a long code block held the window for
      // seconds after the last token.
      this.answer.md.el.classList.add("savable");
      this.append(this.answer.md.el);
    }
    this.answer.md.append(text);
    this.answer.dirty = true;
    this.frame ||= requestAnimationFrame(() => this.flush());
  }

  private addMessage(text: string, reasoning: string): void {
    if (text) this.lastAnswer = text;
    const streamed = this.roundAnswer;
    this.roundAnswer = null;
    if (streamed) {
      if (this.answer?.md === streamed) this.closeAnswer();
      if (text) streamed.replace(text);
      savable(streamed.el, "assistant", text || streamed.source);
      streamed.renderFinal(true);
      this.defer(streamed);
      return;
    }
    // Nothing of it streamed: the message is the whole of what the model said.
    if (reasoning && !this.reasoning) this.addReasoning(reasoning);
    if (!text) return;
    this.addText(text);
    if (this.answer) savable(this.answer.md.el, "assistant", text);
    this.closeAnswer();
    this.roundAnswer = null;
  }

  // The images a reply generated, in its order. Each reference is only a name the back
  // end resolves: it answers with a media address for an image of the workspace's
  // attachment store and refuses anything else, and only such an address is loaded.
  private addImages(refs: string[]): void {
    this.closeAnswer();
    const box = h("div", { class: "msg msg-assistant msg-images" });
    this.append(box);
    for (const ref of refs) {
      const slot = h("figure", { class: "generated-image", attrs: { "data-ref": ref } });
      box.append(slot);
      // Why, in the window's language of each moment: the page's own words, or the
      // back end's refusal in each of its forms where it gave them.
      const failed = (why: () => string) => {
        slot.classList.add("failed");
        const caption = h("figcaption");
        sayInto(caption, () => tf("The image could not be shown: {why}", { why: why() }));
        slot.append(caption);
      };
      call("ConversationImageForTab", this.tabId, ref).then(
        (p) => {
          const src = p.kind === "image" && p.url ? safeImageSrc(p.url) : null;
          if (!src || !new URL(src).pathname.startsWith(MEDIA_PREFIX)) return failed(() => t("no media address"));
          const img = h("img", { attrs: { src, alt: t("Generated image") } });
          img.addEventListener("load", () => this.follow(), { once: true });
          slot.append(img);
        },
        (err) => failed(reasonOf(err)),
      );
    }
  }

  // Renders what the streamed answer received since the last frame.
  private flush(): void {
    this.frame = 0;
    const a = this.answer;
    if (a?.dirty) {
      a.md.renderStreaming();
      a.dirty = false;
      this.follow();
    }
  }

  private closeAnswer(): void {
    if (this.frame) cancelAnimationFrame(this.frame);
    this.frame = 0;
    const md = this.answer?.md;
    md?.renderFinal(true);
    // An answer with nothing in it to save gives its corner back.
    if (md && !md.source.trim()) md.el.classList.remove("savable");
    if (md) this.defer(md);
    this.answer = null;
    this.reasoning = null;
  }

  private addTool(kind: AgentEvent["kind"], tool: WireTool): void {
    this.closeAnswer();
    const key = tool.id || `${tool.name}:${this.tools.size}`;
    let card = this.tools.get(key);
    if (!card) {
      card = h("div", { class: "tool", attrs: { "data-tool": tool.name } }, h("div", { class: "tool-name" }, tool.name));
      this.tools.set(key, card);
      this.append(card);
    }
    card.dataset.state = kind;
    if (tool.args && !card.querySelector(".tool-args")) {
      const args = toolArgs(tool.name, tool.args);
      if (args) card.append(args);
    }
    if (tool.diff) {
      card.querySelector(".tool-diff")?.remove();
      const view = diffView(tool.diff, this.root());
      view.classList.add("tool-diff");
      card.dataset.diff = tool.diff;
      card.append(view);
    }
    if (kind === "tool_progress" && tool.output) this.setPart(card, "tool-progress", tool.output);
    if (kind === "tool_result") {
      // The streamed progress was the same output, partly: the result replaces it.
      card.querySelector(".tool-progress")?.remove();
      const out = this.setPart(card, "tool-output", this.resultText(tool));
      out.classList.toggle("failed", !!tool.err);
      card.querySelector(".tool-cut")?.remove();
      if (tool.truncated) {
        const cut = h("div", { class: "tool-cut" }, t("Output was cut: only part of it is shown. "));
        if (tool.id) cut.append(this.fullOutputButton(tool.id, out));
        card.append(cut);
      }
    }
  }

  // A failed call shows why in its own words: the tool's message (the output the
  // model got) rather than the gate's short headline, and a refusal the user gave
  // as theirs.
  private resultText(tool: WireTool): string {
    if (!tool.err) return tool.output ?? "";
    const declined = this.declined.indexOf(tool.name);
    if (declined >= 0 && tool.err.startsWith("blocked")) {
      this.declined.splice(declined, 1);
      return t("Declined by the user.");
    }
    const output = (tool.output ?? "").trim();
    // "blocked: <what refused> (<the tool's error>)": the tool's error is the news.
    const wrapped = /^blocked: [^(]*\((.+)\)$/s.exec(output);
    const own = wrapped ? wrapped[1] : output.replace(/^blocked: /, "");
    return own || tool.err;
  }

  private setPart(card: HTMLElement, cls: string, text: string): HTMLElement {
    let el = card.querySelector<HTMLElement>(`.${cls}`);
    if (!el) card.append((el = h("pre", { class: cls })));
    el.textContent = text;
    return el;
  }

  private fullOutputButton(callId: string, out: HTMLElement): HTMLElement {
    return button(t("Full output"), () => {
      call("ToolResultForTab", this.tabId, callId).then(
        (r) => (out.textContent = r?.output ?? out.textContent),
        (err) => reportFailure("Full tool output", err),
      );
    });
  }

  // A prompt shown again (the back end replays pending prompts when the page loads
  // and when a tab turns ready) keeps its one card.
  private hasCard(attr: string, id: string): boolean {
    return [...this.el.querySelectorAll<HTMLElement>(`[${attr}]`)].some((c) => c.getAttribute(attr) === id);
  }

  private answered(card: HTMLElement): void {
    card.classList.add("answered");
    card.querySelectorAll("button, input").forEach((b) => ((b as HTMLButtonElement).disabled = true));
  }

  // A rule saved for good can be taken back from the notice that says where it went.
  private offerRuleUndo(undoId: string): void {
    const line = this.chunk?.lastElementChild;
    if (!(line instanceof HTMLElement)) return;
    const undo = button(t("Undo"), () =>
      call("UndoPermissionRuleForTab", this.tabId, undoId).then(
        () => ((undo.disabled = true), (undo.textContent = t("Undone"))),
        (err) => reportFailure("Taking the rule back", err),
      ),
    );
    line.append(" ", undo);
  }

  private addApproval(a: WireApproval): void {
    if (this.hasCard("data-approval", a.id)) return;
    this.pendingApprovals.add(a.id);
    this.closeAnswer();
    const plan = a.tool === "exit_plan_mode";
    // The card itself takes the focus (not in the Tab order, its buttons are), so that
    // Enter allows and Escape declines from the card as from its buttons.
    const card = h("div", {
      class: plan ? "card approval plan" : "card approval",
      attrs: { "data-approval": a.id, "data-tool": a.tool, tabindex: "-1" },
    });
    if (plan) this.planBody(card);
    else this.approvalBody(card, a);
    if (a.reason) card.append(h("div", { class: "card-reason" }, a.reason));
    // One answer at a time: a key held down or pressed again while the first answer
    // is on its way sends no second one.
    let answering = false;
    const answer = (allow: boolean, session: boolean, persist: boolean) => {
      if (answering) return;
      answering = true;
      this.beforeAnswer();
      // Noted before the call: the refused result can arrive before its answer. A
      // plan kept for more planning is no refused call.
      const declined = !allow && !plan;
      if (declined) this.declined.push(a.tool);
      // An approved plan goes on in a turn of its own that this page began: its message
      // to the model is the program's, never one to show as the person's.
      const carriedOut = plan && allow;
      if (carriedOut) this.userShown = true;
      call("ApproveTab", this.tabId, a.id, allow, session, persist).then(
        () => {
          this.answered(card);
          if (this.pendingApprovals.delete(a.id)) this.onChange(false);
          // An approved plan ends plan mode in the back end.
          if (plan) this.onModeChange();
        },
        (err) => {
          answering = false;
          if (carriedOut) this.userShown = false;
          if (declined) this.declined.splice(this.declined.lastIndexOf(a.tool), 1);
          reportFailure("Answering the approval", err);
        },
      );
    };
    const row = h("div", { class: "card-actions" });
    if (plan) {
      row.append(button(t("Approve plan"), () => answer(true, false, false), { title: t("Leave plan mode and carry the plan out") }));
      row.append(button(t("Keep planning"), () => answer(false, false, false), { title: t("Stay in plan mode and say more") }));
    } else {
      // A remembered answer is offered only where a rule can be made, and says which.
      const session = sessionOffer(a);
      const always = persistentOffer(a);
      row.append(button(t("Allow"), () => answer(true, false, false), { title: t("Allow this call only") }));
      if (session) row.append(button(t("Allow for this session"), () => answer(true, true, false), { title: session }));
      if (always) row.append(button(t("Always allow"), () => answer(true, true, true), { title: always }));
      row.append(button(t("Deny"), () => answer(false, false, false), { class: "deny" }));
      const rules = h("div", { class: "card-rules" });
      if (session) rules.append(h("div", { class: "card-rule rule-session" }, tf("Allow for this session: {rule}", { rule: session })));
      if (always) rules.append(h("div", { class: "card-rule rule-always" }, tf("Always allow: {rule}", { rule: always })));
      if (session || always) card.append(rules);
    }
    card.append(row);
    // Enter on a button is that button's own click; on the card, it allows.
    card.addEventListener("keydown", (e) => {
      if (card.classList.contains("answered") || e.ctrlKey || e.metaKey || e.altKey) return;
      if (e.key === "Enter" && e.target === card) {
        e.preventDefault();
        answer(true, false, false);
      } else if (e.key === "Escape") {
        // Declined here, the Escape does not go on to stop the turn.
        e.preventDefault();
        answer(false, false, false);
      }
    });
    this.placeApproval(card, a);
    if (!this.el.hidden && this.mayTakeFocus()) row.querySelector("button")?.focus();
  }

  // Where its call stands: inside the card of the call waiting for it, before the
  // result that follows the answer; a call not shown yet comes below the card.
  private placeApproval(card: HTMLElement, a: WireApproval): void {
    const call = [...this.tools.values()]
      .filter((c) => c.dataset.tool === a.tool && c.dataset.state !== "tool_result" && c.isConnected && !c.querySelector(".card.approval"))
      .pop();
    if (!call) {
      this.append(card);
      return;
    }
    call.append(card);
    this.follow();
  }

  // The turn is over: nothing it asked can be answered any more. Each card still
  // open says how the turn ended instead of offering buttons that could only fail.
  private closeOpenCards(e: AgentEventOf<"turn_done">): void {
    const open = [...this.el.querySelectorAll<HTMLElement>(".card.approval:not(.answered), .card.question:not(.answered)")];
    if (!open.length) return;
    const cancelled = e.runOutcome === "cancelled";
    const failed = !cancelled && !!(e.err || e.failureCode);
    const why = cancelled
      ? t("Closed: the turn was stopped before this was answered.")
      : failed
        ? t("Closed: the turn failed before this was answered.")
        : t("Closed: the turn ended without this answer.");
    for (const card of open) {
      this.answered(card);
      card.classList.add("closed");
      card.append(h("div", { class: "card-closed" }, why));
    }
  }

  // What the call will do: the command and where it runs, the change to a file, or
  // the subject as the back end words it.
  private approvalBody(card: HTMLElement, a: WireApproval): void {
    const root = this.root();
    if (isShellApproval(a)) {
      card.append(
        h("div", { class: "card-title" }, t("Run this command?")),
        h("pre", { class: "card-subject card-command" }, a.subject),
        h("div", { class: "card-folder" }, tf("in {folder}", { folder: root || t("the workspace") })),
      );
      return;
    }
    if (isFileApproval(a)) {
      card.append(
        h("div", { class: "card-title" }, tf("{tool} wants to change {file}", { tool: a.tool, file: relativeTo(root, a.subject) })),
        h("pre", { class: "card-subject" }, relativeTo(root, a.subject)),
      );
      // The change comes as the call's preview, just before its approval.
      const preview = this.previewOf(a.tool);
      if (preview) card.append(diffView(preview, root));
      return;
    }
    card.append(h("div", { class: "card-title" }, tf("{tool} wants to run", { tool: a.tool })), h("pre", { class: "card-subject" }, a.subject));
  }

  // The plan is the answer the model gave in this turn, rendered as its answers are.
  private planBody(card: HTMLElement): void {
    card.append(h("div", { class: "card-title" }, t("The plan is ready: approve it to carry it out")));
    const text = h("div", { class: "card-plan markdown" });
    // Its text until the renderer is in, where the person answered before it was.
    if (this.lastAnswer) formatAnswer(text, this.lastAnswer);
    else text.textContent = t("The plan is the agent's last answer in this session.");
    card.append(text);
  }

  // The diff of the newest preview of a call of that tool that has no result yet.
  private previewOf(tool: string): string {
    const cards = [...this.tools.values()].filter(
      (c) => c.dataset.tool === tool && c.dataset.state !== "tool_result" && c.dataset.diff,
    );
    return cards.pop()?.dataset.diff ?? "";
  }

  // A preview that came after its approval card goes into the card still waiting.
  private previewToCard(tool: WireTool): void {
    if (!tool.diff) return;
    const waiting = [...this.el.querySelectorAll<HTMLElement>(".card.approval:not(.answered)")].filter(
      (c) => c.dataset.tool === tool.name && !c.querySelector(".diff"),
    );
    const card = waiting.pop();
    if (!card) return;
    card.querySelector(".card-subject")?.after(diffView(tool.diff, this.root()));
  }

  private addQuestion(ask: WireAsk): void {
    if (this.hasCard("data-question", ask.id)) return;
    this.pendingQuestions.add(ask.id);
    this.closeAnswer();
    const card = h("div", { class: "card question", attrs: { "data-question": ask.id } });
    const picks = ask.questions.map((q) => {
      const chosen = new Set<string>();
      const block = h("div", { class: "question-item" }, q.header ? h("div", { class: "card-title" }, q.header) : null);
      block.append(h("div", {}, q.prompt));
      for (const o of q.options) {
        const b = button(o.label, () => {
          if (!q.multi) chosen.clear();
          chosen.has(o.label) ? chosen.delete(o.label) : chosen.add(o.label);
          block.querySelectorAll("button").forEach((x) => x.classList.toggle("chosen", chosen.has(x.textContent ?? "")));
        }, { title: o.description });
        block.append(b);
      }
      const typed = h("input", { attrs: { type: "text", placeholder: t("Or type an answer") } });
      block.append(typed);
      card.append(block);
      return () => ({ questionId: q.id, selected: typed.value.trim() ? [...chosen, typed.value.trim()] : [...chosen] });
    });
    card.append(
      button(t("Answer"), () => {
        this.beforeAnswer();
        call("AnswerQuestionForTab", this.tabId, ask.id, picks.map((p) => p())).then(
          () => {
            this.answered(card);
            if (this.pendingQuestions.delete(ask.id)) this.onChange(false);
          },
          (err) => reportFailure("Answering the question", err),
        );
      }),
    );
    this.append(card);
    // As an approval's card does: the question is what the turn waits for, so a person
    // at the keyboard (a page loaded in the middle of the turn too) starts on it.
    if (!this.el.hidden && this.mayTakeFocus()) card.querySelector("button")?.focus();
  }

  // The answer this round streamed so far broke off with its stream: it stays, for the
  // model goes on from it, but reads as cut, and the retry's answer stands apart.
  private cutAnswer(): void {
    const cut = this.roundAnswer;
    if (!cut || !cut.source.trim()) return;
    if (this.answer?.md === cut) this.closeAnswer();
    this.roundAnswer = null;
    cut.el.classList.add("cut");
    this.addLine("notice notice-warn answer-cut", () => t("The answer above was cut off: the model's stream broke, and Kestrune asked it again."));
  }

  // A plan whose steps the model never ticked off: the work stays, the steps still
  // open are named, and Continue asks the model to finish them.
  private addOpenSteps(e: AgentEventOf<"turn_done">): void {
    const steps = (e.text ?? "").split("\n").filter((s) => s.trim());
    const card = h(
      "div",
      { class: "turn-end open-steps" },
      h("div", { class: "card-title" }, t("The work ran, but these plan steps are still open:")),
      h("ul", { class: "open-steps-list" }, ...steps.map((s) => h("li", {}, s))),
      h("div", { class: "open-steps-note" }, t("The model stopped before ticking them off. Continue asks it to finish them.")),
    );
    const go = button(t("Continue"), () => {
      go.disabled = true;
      this.onContinue(t("Continue with the open plan steps."));
    }, { class: "open-steps-continue" });
    card.append(go);
    card.dataset.outcome = e.runOutcome ?? "";
    this.append(card);
  }

  private addTurnEnd(e: AgentEventOf<"turn_done">): void {
    if (e.failureCode === "readiness_incomplete" && e.runOutcome !== "cancelled") return this.addOpenSteps(e);
    const cancelled = e.runOutcome === "cancelled";
    const failed = !cancelled && !!(e.err || e.failureCode);
    const text = cancelled
      ? t("Cancelled")
      : failed
        ? turnFailed(e.failureCode ?? "", e.err ?? "")
        : "";
    const end = h("div", { class: cancelled ? "turn-end cancelled" : failed ? "turn-end failed" : "turn-end" }, text);
    end.dataset.outcome = e.runOutcome ?? "";
    this.append(end);
  }
}

// The words of the kinds of failure the back end names a failed turn by, for a turn
// whose end carries no reason of its own; null for a kind it has no words for.
function failureWords(code: string): string | null {
  switch (code) {
    case "auth":
      return t("the model service refused the key");
    case "timeout":
      return t("the model service took too long to answer");
    case "context_length":
      return t("the conversation is longer than the model's context window");
    case "tool_mismatch":
      return t("the model service refused the tool calls and their results as sent");
    case "rate_limit":
      return t("the model service is limiting requests; try again later");
    case "server_busy":
      return t("the model service is busy or failing; try again later");
    case "connection":
      return t("the model service could not be reached");
    case "cancelled":
      return t("the turn was stopped");
    case "unknown":
      return "";
    default:
      return null;
  }
}

// The line a failed turn ends with. A kind the page knows is said in words where the
// turn's own reason is missing, and is not repeated beside the reason, which already
// says it; a kind it does not know is shown as the back end named it.
function turnFailed(code: string, err: string): string {
  const words = code ? failureWords(code) : "";
  if (words === null) return t("Turn failed") + ` (${code})` + (err ? `: ${err}` : "");
  const why = err || words;
  return why ? tf("Turn failed: {why}", { why }) : t("Turn failed");
}

// Whether the browser lays out what is in a section now: one this page opened or
// marked in view, or one it found near the view itself.
function laidOut(section: Element): boolean {
  if (section.classList.contains("open") || section.classList.contains("in-view")) return true;
  return !!section.firstElementChild?.checkVisibility({ contentVisibilityAuto: true });
}

// Whether the person holds something in the box: an end of the selection, or the focus.
function holdsPerson(box: Element): boolean {
  if (box.contains(document.activeElement)) return true;
  const sel = document.getSelection();
  for (let i = 0; sel && i < sel.rangeCount; i++) {
    const r = sel.getRangeAt(i);
    if (box.contains(r.startContainer) || box.contains(r.endContainer)) return true;
  }
  return false;
}

// The chunk before this one, across the end of its section.
function previousChunk(chunk: Element): Element | null {
  return chunk.previousElementSibling ?? chunk.parentElement?.previousElementSibling?.lastElementChild ?? null;
}

// The boxes of a list in document order that reach into the band from top to bottom,
// found by halving: the first whose bottom is in the band, and those after it that
// begin above its end.
function within(list: Element[], top: number, bottom: number): Element[] {
  let lo = 0;
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (list[mid].getBoundingClientRect().bottom < top) lo = mid + 1;
    else hi = mid;
  }
  const out: Element[] = [];
  for (let i = lo; i < list.length && list[i].getBoundingClientRect().top <= bottom; i++) out.push(list[i]);
  return out;
}
