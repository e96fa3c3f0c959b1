// A restored tab's earlier conversation, read back from the back end a page of user
// turns at a time: the newest page when the tab is first shown, the next older one
// each time the user scrolls to the top, until there is none. The entries look as
// the live turns did (the same classes and the same safe Markdown), and archived
// tool arguments and results are fetched only when the user opens them.
import type { CheckpointMeta, HistoryMessage, HistoryPage, HistoryToolCall, RewindPreviewView, RewindScope } from "../api/types";
import { call, tabMoveMark } from "../api/client";
import { HISTORY_PAGE_TURNS, takeNewestPage } from "../main_startup";
import { markdownFailed, markdownNow, markdownRenderer, whenMarkdownOrFailed } from "../markdown_lazy";
import { formatAnswer, formatNow } from "./formatted_later";
import { compactedWords, type Conversation } from "./conversation";
import { button, h } from "./dom";
import { reasoningBlock } from "./preferences";
import { inEachForm, reportFailure, showNotice } from "./notices";
import { toolArgs } from "./tool_args";
import { diffView } from "./approval_view";
import { savable } from "./knowledge/messages";
import { rewindItemLine, rewindOutcome } from "./rewind_words";
import { sayInto, t, tf, type Saying } from "./settings/words";

// User turns a page asks for; the back end allows up to 200.
const PAGE_TURNS = HISTORY_PAGE_TURNS;
// How near the top the view must come before the next older page is read.
const NEAR_TOP_PX = 200;
// How long a page with answers waits for the Markdown renderer before it is shown with
// its answers as their text (formatted in place once it is in): the renderer is a file
// of the page's own and comes in milliseconds, so only one that never comes is waited
// for this long, well within the first view's own wait (STARTUP_WAIT_MS), so the first
// frame still holds the conversation.
const RENDERER_WAIT_MS = 4000;
// The entries at the end of the newest page whose answers are rendered before the page
// goes in: two chunks of the conversation, more of its end than a window shows. Those
// above wait as their text, and are rendered before the frame where they are near the
// view after all, else while the page is idle.
const END_ENTRIES = 24;

export class HistoryLoader {
  // The turn the oldest page shown starts at; what lies before it is read next.
  private oldest = 0;
  private hasOlder = false;
  private loading: Promise<void> | null = null;
  private started = false;
  // The first read of the newest page, shown or failed.
  private newest: Promise<void> = Promise.resolve();
  // A loader whose tab was resumed into another session reads nothing more.
  private stopped = false;
  // When the tab was first shown: turns the user began after it come as events, so
  // the newest page, which may be answered after they began, leaves them out.
  private since = 0;
  // Whether a turn was running when the tab was first shown: that turn is replayed as
  // events, so the newest page leaves it out.
  private running = false;

  // The offer to read every older turn at once, above the oldest page while there are more.
  private all: HTMLElement | null = null;

  // held tells whether the back end holds this loader's tab active: its reads then go
  // to the methods of the active tab.
  constructor(
    private readonly conv: Conversation,
    private readonly tabId: () => string,
    private readonly held: () => boolean = () => false,
  ) {}

  // Reads the newest page once, and from then on an older page whenever the user
  // scrolls the shown conversation near its top. Resolves once that newest page is
  // shown, scrolled to its end, or its read failed and was said so.
  // since: when the page began to take the tab's events, now by default.
  start(running = false, since = Date.now()): Promise<void> {
    if (this.started) return this.newest;
    this.started = true;
    this.since = since;
    this.running = running;
    this.newest = this.load(0).then(() => this.follow());
    return this.newest;
  }

  // A session resumed into the tab: the newest page the resume answered takes the
  // conversation's place, and older pages come as the user scrolls up.
  resumed(page: HistoryPage): void {
    this.started = true;
    this.since = Date.now();
    this.running = false;
    this.conv.reset();
    this.show(page, true);
    this.follow();
  }

  // A session resumed into the tab with its whole history, as its preview showed it.
  resumedWhole(messages: HistoryMessage[]): void {
    const turns = messages.filter((m) => m.role === "user").length;
    this.resumed({ messages, startTurn: 0, endTurn: turns, totalTurns: turns, hasOlder: false });
  }

  stop(): void {
    this.stopped = true;
  }

  private follow(): void {
    const scroller = this.conv.el.parentElement;
    scroller?.addEventListener("scroll", () => this.maybeOlder(), { passive: true });
  }

  private maybeOlder(): void {
    const scroller = this.conv.el.parentElement;
    if (this.stopped || !scroller || this.conv.el.hidden || !this.hasOlder || this.loading) return;
    if (scroller.scrollTop > NEAR_TOP_PX) return;
    this.load(this.oldest);
  }

  private load(before: number): Promise<void> {
    const held = this.held();
    // The active tab's newest page was asked for as the page's entry ran.
    const early = before === 0 && held ? takeNewestPage(this.tabId(), tabMoveMark()) : undefined;
    const page = early ?? (held ? call("HistoryPage", before, PAGE_TURNS) : call("HistoryPageForTab", this.tabId(), before, PAGE_TURNS));
    this.loading = page.then(formattable).then(
      (page: HistoryPage) => {
        this.loading = null;
        if (this.stopped) return;
        this.show(page, before === 0);
        // A view that shows all it holds has nothing to scroll: the next page is read now.
        const scroller = this.conv.el.parentElement;
        if (scroller && this.hasOlder && scroller.scrollHeight <= scroller.clientHeight + NEAR_TOP_PX) this.maybeOlder();
      },
      (err) => {
        this.loading = null;
        reportFailure("The earlier conversation", err);
      },
    );
    return this.loading;
  }

  // Every turn above the oldest page shown, from the whole history in one answer.
  private loadAll(): void {
    if (this.stopped || this.loading || !this.hasOlder) return;
    const upto = this.oldest;
    const whole = this.held() ? call("History") : call("HistoryForTab", this.tabId());
    this.loading = whole.then(
      (messages: HistoryMessage[]) => {
        this.loading = null;
        if (this.stopped || this.oldest !== upto) return;
        // The history counts its turns from the first, as the pages do: what lies
        // before the user message of the oldest turn shown is what is not shown yet.
        let users = 0;
        let cut = messages.findIndex((m) => m.role === "user" && users++ === upto);
        if (cut < 0) cut = messages.length;
        this.show({ messages: messages.slice(0, cut), startTurn: 0, endTurn: upto, totalTurns: users, hasOlder: false }, false);
      },
      (err) => {
        this.loading = null;
        reportFailure("The earlier conversation", err);
      },
    );
  }

  private show(page: HistoryPage, newest: boolean): void {
    // A page is read only once and each one ends where the one below it starts.
    this.oldest = page.startTurn;
    this.hasOlder = page.hasOlder;
    const messages = newest ? before(page.messages ?? [], this.since, this.running) : (page.messages ?? []);
    const entries = new HistoryEntries(this.tabId, page.startTurn, false, () => this.conv.root(), newest).build(messages);
    if (newest) formatNow(entries.slice(-END_ENTRIES));
    if (page.hasOlder === false && page.messages?.length) entries.unshift(h("div", { class: "phase history-start" }, t("Start of the conversation")));
    // The offer sits above the oldest page and in sight wherever the view is scrolled:
    // reaching it needs no scrolling to the top, which reads the next page on its own.
    // Taking it away with the last page must not move what the user reads. The newest
    // page goes to the end wherever the view was, so only an older page reads the
    // view's box before it goes in: that read lays the page out, and for the restored
    // page it was a layout of the whole workbench made only to be made again.
    const scroller = this.conv.el.parentElement;
    const fromBottom = scroller && !newest ? scroller.scrollHeight - scroller.scrollTop : 0;
    if (!page.hasOlder) {
      this.all?.remove();
      this.all = null;
    }
    this.conv.prependEntries(entries, !newest);
    if (page.hasOlder) {
      this.all ??= button(t("Show all earlier turns"), () => this.loadAll(), { class: "history-all" });
      this.conv.el.prepend(this.all);
    }
    this.conv.el.dataset.historyStart = String(page.startTurn);
    if (newest) this.conv.showEnd();
    else if (scroller) scroller.scrollTop = scroller.scrollHeight - fromBottom;
  }
}

// The page once the Markdown renderer is in, so that its answers go in formatted, or
// once its fetch failed or took too long, when they go in as their text.
function formattable(page: HistoryPage): Promise<HistoryPage> {
  if (markdownRenderer() || markdownFailed() || !holdsAnswers(page)) return Promise.resolve(page);
  markdownNow();
  return new Promise((shown) => {
    whenMarkdownOrFailed(() => shown(page));
    setTimeout(() => shown(page), RENDERER_WAIT_MS);
  });
}

// Whether a history page holds an answer, which is drawn as Markdown.
function holdsAnswers(page: HistoryPage): boolean {
  return (page.messages ?? []).some((m) => m.role === "assistant" && !!m.content);
}

// A line of the page's own words, said again after a change of language.
function phaseLine(words: Saying): HTMLElement {
  const line = h("div", { class: "phase" });
  sayInto(line, words);
  return line;
}

// The messages up to the first user message sent at or after since, and, while a
// turn runs, up to that turn's user message.
function before(messages: HistoryMessage[], since: number, running: boolean): HistoryMessage[] {
  let live = messages.findIndex((m) => m.role === "user" && (m.createdAt ?? 0) >= since);
  if (live < 0) live = messages.length;
  if (running) {
    const last = messages.slice(0, live).map((m) => m.role).lastIndexOf("user");
    if (last >= 0) live = last;
  }
  return messages.slice(0, live);
}

// A session's history shown without opening it: the same entries as a restored tab,
// without the offers (rewind, archived parts) that need a tab holding the session.
export function previewEntries(messages: HistoryMessage[]): HTMLElement[] {
  return new HistoryEntries(() => "", 0, true).build(messages);
}

// The elements of one page's messages, in order: a tool's result goes into the card
// of its call, as it did live.
class HistoryEntries {
  private out: HTMLElement[] = [];
  private cards = new Map<string, HTMLElement>();
  private turn: number;

  constructor(
    private readonly tabId: () => string,
    startTurn: number,
    private readonly preview = false,
    private readonly root: () => string = () => "",
    // Whether the answers wait as their text to be rendered near the view (the newest
    // page, which goes in whole at the end).
    private readonly later = false,
  ) {
    this.turn = startTurn;
  }

  build(messages: HistoryMessage[]): HTMLElement[] {
    for (const m of messages) this.add(m);
    return this.out;
  }

  private add(m: HistoryMessage): void {
    switch (m.role) {
      case "user":
        this.user(m, this.turn++);
        break;
      case "assistant":
        this.assistant(m);
        break;
      case "tool":
        this.result(m);
        break;
      case "notice":
        // A steer stored with its arrow reads as the user's words, as it did live.
        if (m.content.startsWith("↪ ")) this.out.push(h("div", { class: "msg msg-user msg-steer" }, m.content.slice(2)));
        else this.out.push(h("div", { class: `notice notice-${m.level ?? "info"}` }, m.content));
        break;
      case "compaction":
        this.out.push(phaseLine(compactedWords(m.messages ?? 0)));
        break;
      case "phase":
        if (m.content) this.out.push(h("div", { class: "phase" }, m.content));
        break;
      default:
        // The system prompt and anything else the model alone reads was never shown.
        break;
    }
  }

  // The message is its text alone, as it was live; its rewind offer follows it.
  private user(m: HistoryMessage, ordinal: number): void {
    const el = h("div", { class: "msg msg-user", attrs: { "data-turn": String(ordinal) } }, m.content);
    savable(el, "user", m.content);
    this.out.push(el);
    if (m.checkpointTurn === undefined || this.preview) return;
    const row = h("div", { class: "turn-actions", attrs: { "data-turn": String(ordinal) } });
    row.append(button(t("Rewind…"), () => this.rewind(row, ordinal), { class: "history-rewind" }));
    this.out.push(row);
  }

  private assistant(m: HistoryMessage): void {
    if (m.reasoning)
      this.out.push(reasoningBlock(h("div", { class: "reasoning-body" }, m.reasoning)));
    if (m.content) {
      const el = h("div", { class: "msg msg-assistant markdown" });
      // Drawn as its text where the renderer is not in (its fetch failed, or is late),
      // and rendered in place once it is; on the newest page, rendered as it goes in
      // where it is at the end or near the view, else once the page is idle.
      formatAnswer(el, m.content, this.later);
      // An answer that called tools is a step of the turn, not what it ended with.
      if (!m.toolCalls?.length) savable(el, "assistant", m.content);
      this.out.push(el);
    }
    for (const c of m.toolCalls ?? []) this.out.push(this.call(c));
  }

  private call(c: HistoryToolCall): HTMLElement {
    const card = h("div", { class: "tool", attrs: { "data-tool": c.name, "data-state": "tool_result" } }, h("div", { class: "tool-name" }, c.name));
    if (c.subject) card.append(h("div", { class: "tool-subject" }, c.subject));
    // The change a file tool made is drawn as it was live; its line count is then
    // only a lesser way of saying the same.
    if (c.summary && !c.diff) card.append(h("div", { class: "tool-summary" }, c.summary));
    const args = c.arguments ? toolArgs(c.name, c.arguments) : null;
    if (args) card.append(args);
    else if (c.argumentsArchived && c.id) card.append(this.archived(() => t("Arguments"), c.id, card, "args"));
    if (c.diff) {
      const view = diffView(c.diff, this.root());
      view.classList.add("tool-diff");
      card.dataset.diff = c.diff;
      card.append(view);
    }
    if (c.id) this.cards.set(c.id, card);
    return card;
  }

  private result(m: HistoryMessage): void {
    let card = m.toolCallId ? this.cards.get(m.toolCallId) : undefined;
    if (!card) {
      card = h("div", { class: "tool", attrs: { "data-tool": m.toolName ?? "", "data-state": "tool_result" } }, h("div", { class: "tool-name" }, m.toolName ?? t("tool")));
      this.out.push(card);
    }
    if (m.toolResultError !== undefined && m.toolResultError !== "") {
      const out = h("pre", { class: "tool-output failed" }, m.content || m.toolResultError);
      card.append(out);
    } else if (m.toolResultArchived && m.toolCallId) {
      card.append(this.archived(() => t("Result"), m.toolCallId, card, "output"));
    } else if (m.content) {
      card.append(h("pre", { class: "tool-output" }, m.content));
    }
  }

  // label says the part's name where it is written: the button's answer comes after an
  // await, when a name said before it is no longer known as the page's own.
  private archived(label: () => string, id: string, card: HTMLElement, part: "args" | "output"): HTMLElement {
    if (this.preview) return h("div", { class: "history-archived" }, tf("{what}: archived, shown once the session is open", { what: label() }));
    return this.fetchButton(label, id, card, part);
  }

  // Archived parts of a call are read once, when the user opens them.
  private fetchButton(label: () => string, id: string, card: HTMLElement, part: "args" | "output"): HTMLElement {
    const b = button(label(), () => {
      b.disabled = true;
      call("ToolResultForTab", this.tabId(), id).then(
        (r) => {
          if (!r) return void (b.textContent = tf("{what}: no longer stored", { what: label() }));
          if (part === "args") b.replaceWith(toolArgs(card.dataset.tool ?? "", r.args) ?? h("pre", { class: "tool-args" }, r.args));
          else b.replaceWith(h("pre", { class: "tool-output" }, r.output));
        },
        (err) => {
          b.disabled = false;
          reportFailure(part === "args" ? "The tool's arguments" : "The tool's result", err);
        },
      );
    }, { class: `history-fetch history-fetch-${part}` });
    return b;
  }

  // The rewind point of a restored turn is read when the user asks for it: the
  // checkpoints may have changed since the page was read.
  private rewind(el: HTMLElement, ordinal: number): void {
    const tab = this.tabId();
    Promise.all([
      call("HistoryCheckpointTurnsForTab", tab),
      call("CheckpointsForTab", tab),
      call("CheckpointsBlockedForTab", tab),
    ]).then(
      ([turns, checkpoints, blocked]: [number[], CheckpointMeta[], string]) => {
        // A journal that could not be read lists no checkpoint: the message has its
        // rewind point, only it cannot be read now, and the notice says why.
        if (blocked)
          return showNotice(
            () => tf("This session's checkpoints cannot be read: {reason}", { reason: blocked }),
            "warn",
            { tab },
          );
        const turn = turns[ordinal] ?? -1;
        const meta = checkpoints.find((c) => c.turn === turn);
        if (turn < 0 || !meta) return showNotice(() => t("This message has no rewind point."), "warn");
        el.querySelector(".rewind-offer")?.remove();
        el.append(rewindOffer(tab, meta));
      },
      (err) => reportFailure("The rewind point", err),
    );
  }
}

function rewindOffer(tab: string, c: CheckpointMeta): HTMLElement {
  const box = h("div", { class: "rewind-offer", attrs: { "data-checkpoint": String(c.turn) } });
  const scopes: [RewindScope, string][] = [];
  if (c.canCode) scopes.push(["code", t("Rewind code…")]);
  if (c.canConversation) scopes.push(["conversation", t("Rewind conversation…")]);
  if (c.canCode && c.canConversation) scopes.push(["both", t("Rewind both…")]);
  for (const [scope, label] of scopes)
    box.append(
      button(label, () =>
        call("PreviewRewindForTab", tab, c.turn, scope).then(
          (p) => {
            box.querySelector(".rewind-preview")?.remove();
            box.append(rewindPreview(tab, p));
          },
          (e) => reportFailure("The rewind preview", e),
        ),
      ),
    );
  return box;
}

function rewindPreview(tab: string, p: RewindPreviewView): HTMLElement {
  const box = h(
    "div",
    { class: "rewind-preview" },
    ...p.items.map((i) => h("div", {}, rewindItemLine(i))),
  );
  box.append(
    button(p.hasConflicts ? t("Apply anyway") : t("Apply"), () =>
      call("ApplyRewindForTab", tab, p.planID, p.hasConflicts).then(
        (r) => {
          box.append(h("div", { class: "rewind-result" }, tf("{outcome}: {written} written, {deleted} deleted", { outcome: rewindOutcome(r.outcome), written: r.written.length, deleted: r.deleted.length })));
          if (r.error) showNotice(inEachForm(r.error, r.errorForms), "warn");
        },
        (e) => reportFailure("The rewind", e),
      ),
    ),
  );
  return box;
}
