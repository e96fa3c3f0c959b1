// The workbench page: the tabs strip over the active tab's conversation, the
// composer and the status row; the sign-in view while a control-plane service waits
// for a signed-in account, or the onboarding view while no provider is usable.
import { KNOWLEDGE_CONTEXT, KNOWLEDGE_REQUEST, KNOWLEDGE_SENT, ORGANISE_KNOWLEDGE, type KnowledgeSentDetail } from "./ui/knowledge/names";
import type { AgentEvent } from "./api/wire";
import type { HistoryMessage, HistoryPage } from "./api/types";
import { call, on } from "./api/client";
import { Conversation } from "./ui/conversation";
import { HistoryLoader } from "./ui/history_view";
import { Composer } from "./ui/composer";
import { TabStrip } from "./ui/tabs";
import { StatusRow } from "./ui/status";
import { SessionControls } from "./ui/session";
import { offerMessageSaving } from "./ui/knowledge/messages";
import { OPEN_KNOWLEDGE_LIBRARY } from "./ui/knowledge/library_open";
import { LibrarySlot } from "./ui/knowledge/library_slot";
import { OPEN_SCHEDULED_RUN } from "./ui/scheduled_run";
import { RESUME_PAGE_TURNS, SessionSidebar } from "./ui/session_list";
import { ProjectTree } from "./ui/project_tree";
import { onboardingView } from "./ui/onboarding";
import { AccountGate } from "./ui/signin";
import { h, button } from "./ui/dom";
import { noticeArea, noticesFollowTab, noticesPassWith, reportFailure, showNotice, turnPassed } from "./ui/notices";
import { SettingsWindow } from "./ui/settings/frame";
import type { DynamicIslandFocusTask } from "./api/events";
import { focusIslandTask, islandNotice, settleIslandFocus } from "./ui/island_focus";
import { languageTag, onLanguage, t, tf } from "./ui/settings/words";
import { relabel, styleWords } from "./ui/relabel";
import { markdownFailed, markdownRenderer, whenMarkdownOrFailed } from "./markdown_lazy";

// The conversation of events that name no tab, before any tab is known.
const NO_TAB = "";
// Where no frames come (a hidden window), queued events are applied this often, so
// they do not pile up.
const EVENTS_LATEST_MS = 250;

export class Workbench {
  readonly el = h("div", { id: "workbench" });
  private conversations = new Map<string, Conversation>();
  private histories = new Map<string, HistoryLoader>();
  // The tabs whose unreadable session file their conversation has said.
  // The ids of the tabs' held notices this page showed: one that comes both on its
  // event and with the listing is said once.
  private noticesShown = new Set<string>();
  // Set once the page starts to unload (a reload): what it shows from then on may
  // never be painted, so it tells the back end nothing and the next page says it.
  private leaving = false;
  // Agent events that arrived since the last frame, applied together once a frame.
  private pending: AgentEvent[] = [];
  private eventsFrame = 0;
  private eventsTimer = 0;
  private applying = false;
  // Whether the events wait for the Markdown renderer, which comes after the first
  // frame: an answer streamed before it would be drawn as text and then again.
  private held = false;
  private statusChanged = false;
  private usageChanged = false;
  private stage = h("main", { id: "stage" });
  private tabs = new TabStrip(
    (id, learnt) => this.show(id, learnt),
    () => this.tree.workspacesChanged(),
  );
  private tree = new ProjectTree({ open: (open, what) => this.tabs.opened(open, what), tabsChanged: () => this.tabs.refresh() });
  private sidebar = new SessionSidebar({
    activeTab: () => this.tabs.active,
    holdsActive: (tab) => this.tabs.holdsActive(tab),
    resumed: (tab, page) => this.resumed(tab, page),
    resumedWhole: (tab, messages) => this.resumedWhole(tab, messages),
    tabsChanged: () => this.tabs.refresh(),
  });
  // In place of the composer while the tab shows a chat-bot session, which is read only
  // until the user resumes it to write.
  private readOnlyBar = h(
    "div",
    { id: "read-only-bar" },
    h("span", {}, t("This chat-bot session is read only. ")),
    button(t("Resume to write"), () => this.resumeToWrite(), { class: "resume-to-write" }),
  );
  private status = new StatusRow();
  private controls = new SessionControls(
    () => this.tabs.active,
    (tab) => this.tabs.holdsActive(tab),
    // A change of the tab's settings may be its model: the status row reads it again.
    () => (this.tabs.changed(), this.status.modelChanged()),
    () => this.current(this.tabs.active).reset(),
    (tab) => this.tabs.meta(tab),
    (tab, page) => this.resumed(tab, page),
  );
  private composer = new Composer(
    () => this.tabs.active,
    () => this.tabs.known(),
    (tab) => this.current(tab).running,
    (tab, text, queued) => (queued ? this.current(tab).addQueued(text) : this.current(tab).addUser(text)),
    (tab) => {
      const c = this.current(tab);
      c.stoppedWithQueue();
      c.cancelling();
    },
    () => this.controls.cycleApproval(),
    // The back end's answer to a queued message, which the person does not do: the
    // events waiting for the renderer keep waiting.
    (tab, el, id, text) => this.conversation(tab).queuedAs(el, id, text),
  );
  private account = new AccountGate(
    this.el,
    () => this.opened(),
    () => this.drewFirstView(Promise.resolve()),
  );
  // Its pages are loaded when it first opens.
  private settings = new SettingsWindow(() => import("./ui/settings/pages").then((m) => m.SETTINGS_PAGES));
  // In place of the conversation, its controls and the composer until "back" or
  // another tab is chosen. Its code is loaded when it first opens.
  private library = new LibrarySlot(
    () => {
      this.closeLibrary();
      this.show(this.tabs.active);
    },
    () => this.libraryTab,
  );
  // The tab that was shown when the library opened.
  private libraryTab = "";
  // What the open settings window hides, to be shown again when it closes.
  private covered: HTMLElement[] | null = null;
  // Resolves once the view the page opens on is drawn: the active tab's restored
  // conversation with its newest page shown and scrolled to where it restores (or
  // its read failed and said so), the tab itself where it has nothing to read, or
  // the sign-in view. The window keeps its cover until then.
  readonly firstView: Promise<void>;
  private firstViewDrawn: (() => void) | null = null;

  constructor() {
    this.firstView = new Promise((drawn) => (this.firstViewDrawn = drawn));
    // The notices sit above the workbench, not in it: the sign-in and onboarding pages
    // hide the workbench, and what the user asked for there must still answer.
    // The panels open in a pane beside the conversation (under it in a narrow window),
    // inside the body that the tab strip, the composer and the status row leave: they
    // never push those out of the window.
    this.el.append(
      this.tabs.el,
      h("div", { class: "workbench-body" }, h("aside", { id: "sidebar" }, this.tree.el, this.sidebar.el), h("div", { class: "workbench-main" }, this.stage, this.library.el, this.controls.pane)),
      this.controls.el,
      this.readOnlyBar,
      this.composer.el,
      this.status.el,
    );
    this.readOnlyBar.hidden = true;
    // File › Settings (Ctrl+,) opens the window from the window's menu; this opens it
    // where there is no menu.
    this.status.el.append(button("⚙", () => this.openSettings(), { class: "open-settings", title: t("Settings") }), this.account.chip);
  }

  start(): void {
    // Beside the workbench rather than in it, as the onboarding view: the workbench is
    // hidden while the window is open.
    this.el.after(this.settings.el);
    on("agent:event", (e) => this.dispatch(e));
    for (const unload of ["beforeunload", "pagehide"]) window.addEventListener(unload, () => (this.leaving = true));
    noticesFollowTab(() => this.tabs.active);
    document.addEventListener(KNOWLEDGE_REQUEST, (e) => {
      const { tab, text } = (e as CustomEvent<{ tab: string; text: string }>).detail;
      this.controls.knowledgeRequest(tab, text);
    });
    document.addEventListener(KNOWLEDGE_CONTEXT, (e) => {
      const { tab, text } = (e as CustomEvent<{ tab: string; text: string }>).detail;
      this.controls.knowledgeContext(tab, text);
    });
    // A message the knowledge panel sends for a tab shows in that tab's transcript.
    document.addEventListener(KNOWLEDGE_SENT, (e) => {
      const detail = (e as CustomEvent<KnowledgeSentDetail>).detail;
      detail.shown = this.current(detail.tab).addUser(detail.text);
    });
    document.addEventListener("keydown", (e) => this.escape(e));
    // A tab that turns ready may hold prompts that were waiting for the page. A tab
    // turns ready again after every rebuild, which may have moved it to another model
    // (a default changed, a provider connected, edited or removed): the chip comes
    // with the tabs' listing, and the status row reads the model, the context window
    // and the balance again for the tab it shows.
    on("agent:ready", (id) => {
      if (!id || id === this.tabs.active) this.status.modelChanged();
      this.tabs.refresh();
      this.composer.refreshVoice();
      call("ReplayPendingPrompts").catch(() => {});
    });
    on("shell:file-drop", (drop) => this.attach(drop.paths));
    on("project-tree:changed", () => {
      this.tabs.refresh();
      this.tree.refresh();
      this.sidebar.refresh();
    });
    on("app:open-settings", (e) => this.openSettings(typeof e?.page === "string" ? e.page : ""));
    on("dynamic-island:focus-task", (t) => this.focusTask(t));
    on("dynamic-island:notice", (n) => islandNotice(typeof n?.code === "string" ? n.code : ""));
    // A command typed to a tab moved its session ("/new", "/clear", "/branch",
    // "/switch"): the tab shows the conversation of the session it is in now, and the
    // lists and the status row show that session.
    on("session:moved", (m) => this.moved(typeof m?.tabId === "string" ? m.tabId : ""));
    // Said until closed: the person saw the window go empty and come back, and may be
    // looking elsewhere as it does.
    on("shell:view-reloaded", () => showNotice(() => t("The window's view had stopped and was loaded again. Nothing of your work was lost."), "warn"));
    on("session:recovered", (r) => showNotice(() => tf("This session was saved as a recovery branch: {path}", { path: r.recoveryPath }), "warn"));
    on("session:recovery-failed", (r) => showNotice(() => tf("The session could not be recovered ({reason}).", { reason: r.reason ?? t("unknown") }), "warn"));
    on("account:session-ended", () => this.account.ended());
    on("knowledge:changed", (e) => {
      this.controls.knowledgeChanged(typeof e?.kind === "string" ? e.kind : "", typeof e?.id === "string" ? e.id : "");
      this.library.changed();
    });
    document.addEventListener(OPEN_KNOWLEDGE_LIBRARY, () => this.openLibrary());
    // A scheduled run's tab asked for from the settings' list: the window closes and the
    // tab comes forward with what it waits for in view, as from the floating window.
    document.addEventListener(OPEN_SCHEDULED_RUN, (e) => {
      const d = (e as CustomEvent<{ tabId?: string; pendingKind?: string; pendingId?: string }>).detail;
      if (typeof d?.tabId !== "string" || !d.tabId) return;
      this.settings.close();
      this.focusTask({ tabId: d.tabId, pendingKind: d.pendingKind ?? "", pendingId: d.pendingId ?? "", resumeKind: "none" });
    });
    // Organising asked for from the library happens in the tab's knowledge panel.
    document.addEventListener(ORGANISE_KNOWLEDGE, () => {
      if (this.library.isOpen) {
        this.closeLibrary();
        this.show(this.tabs.active);
      }
      this.controls.organiseKnowledge();
    });
    offerMessageSaving(this.stage, (m, selection) => this.controls.saveMessage(m, selection));
    call("Platform").then((p) => (document.body.dataset.platform = p), () => {});
    // The interface's language is set from the start-up settings' read; a change of it
    // redraws the views that show the back end's stored words by what they are.
    onLanguage(() => {
      document.documentElement.lang = languageTag();
      relabel(document.body);
      styleWords();
      this.tabs.refresh();
      this.showStatus(this.tabs.active);
      this.tree.refresh();
      this.sidebar.refresh();
      this.library.changed();
      // An open knowledge panel is drawn anew: its lines are made of the back end's
      // answers and words put together, which no relabelling can reach.
      this.controls.knowledgeChanged();
    });
    this.show(NO_TAB);
    // Drawn at once, but inert and saying so until the account check answers, so
    // nothing is typed into a workbench that waits for a sign-in.
    this.loading(true);
    this.account.start();
  }

  // Escape that no card or field took: with the message box empty, it stops the
  // running turn. A field of its own (the path, the goal) keeps its Escape.
  private escape(e: KeyboardEvent): void {
    if (e.key !== "Escape" || e.defaultPrevented || e.isComposing || this.el.inert || this.el.hidden) return;
    const t = e.target;
    const field = t instanceof HTMLInputElement || t instanceof HTMLTextAreaElement || t instanceof HTMLSelectElement;
    if (field && !this.composer.el.contains(t)) return;
    if (this.composer.escape()) e.preventDefault();
  }

  // The floating status window's task: its tab forward, then what it waits for.
  private focusTask(t: DynamicIslandFocusTask): void {
    if (typeof t?.tabId !== "string" || !t.tabId) return;
    this.tabs.ensure(t.tabId);
    if (this.tabs.active !== t.tabId) this.tabs.select(t.tabId);
    focusIslandTask(this.current(t.tabId).el, t);
  }

  // The settings window in place of whatever the page shows (the workbench, the
  // onboarding or the sign-in view), which comes back as it was once it closes.
  private openSettings(page = ""): void {
    if (this.settings.isOpen) return;
    const covered = [...document.body.children].filter(
      (e): e is HTMLElement => e instanceof HTMLElement && e !== this.settings.el && e !== noticeArea() && !e.hidden,
    );
    for (const e of covered) e.hidden = true;
    this.covered = covered;
    // What the window's pages said is about them: it goes when the window closes.
    const closed = new AbortController();
    noticesPassWith(closed.signal);
    void this.settings.open(page, () => {
      closed.abort();
      // What is to be shown now: the views it covered, as changed while it was open.
      const shown = this.covered ?? [];
      this.covered = null;
      for (const e of shown) if (e.isConnected) e.hidden = false;
      this.tabs.refresh();
      if (!this.el.hidden) this.composer.focus();
    });
  }

  // Shows or hides a view of the page; while the settings window is open, a view to
  // be shown waits under it until it closes.
  private reveal(e: HTMLElement, shown: boolean): void {
    if (!this.covered) {
      e.hidden = !shown;
      return;
    }
    e.hidden = true;
    this.covered = this.covered.filter((c) => c !== e);
    if (shown) this.covered.push(e);
  }

  private drewFirstView(drawn: Promise<void>): void {
    const done = this.firstViewDrawn;
    if (!done) return;
    this.firstViewDrawn = null;
    void drawn.then(done, done);
  }

  private loading(on: boolean): void {
    this.el.inert = on;
    this.el.classList.toggle("loading", on);
    this.el.setAttribute("aria-busy", String(on));
  }

  // The user may work now: at once, or once signed in (again).
  private opened(): void {
    this.loading(false);
    this.reveal(this.el, true);
    this.tabs.refresh();
    this.tree.refresh();
    this.composer.refreshVoice();
    call("ReplayPendingPrompts").catch(() => {});
    call("NeedsOnboarding").then(
      (needed) => needed && this.onboard(),
      () => {},
    );
    // What the floating status window brought forward while the page was opening (an
    // approval, a question) takes the focus it could not take then.
    if (!settleIslandFocus()) this.composer.focus();
  }

  private attach(paths: string[]): void {
    for (const path of paths)
      call("AttachDropped", path).then(
        (item) => this.composer.attach(item.displayPath || item.path),
        (err) => reportFailure("Attaching dropped files", err),
      );
  }

  private onboard(): void {
    const view = onboardingView(() => {
      view.remove();
      this.reveal(this.el, true);
      this.tabs.refresh();
    });
    this.reveal(this.el, false);
    this.el.after(view);
    this.reveal(view, true);
  }

  conversation(id: string): Conversation {
    let c = this.conversations.get(id);
    if (!c) {
      c = new Conversation(id);
      const conv = c;
      conv.mayTakeFocus = () => id === this.tabs.active && this.composer.idle();
      conv.root = () => this.tabs.meta(id)?.cwd || this.tabs.meta(id)?.workspaceRoot || "";
      conv.onModeChange = () => this.tabs.refresh();
      conv.onEditQueued = (text) => this.composer.putBack(text);
      conv.onContinue = (text) => this.composer.sendText(text);
      conv.beforeAnswer = () => this.applyEvents(true);
      conv.onChange = (usage) => {
        if (id !== this.tabs.active) return;
        // While a frame's events are applied, the status row is shown once after them.
        if (this.applying) {
          this.statusChanged = true;
          this.usageChanged ||= usage;
          return;
        }
        this.showStatus(id);
        if (usage) this.status.refreshUsage();
      };
      c.el.hidden = true;
      this.conversations.set(id, c);
      this.stage.append(c.el);
    }
    return c;
  }

  // A conversation with every event that arrived applied: what the user does next
  // comes after them. That holds too for the events held until the renderer is in,
  // which are applied now, their answers shown as their text until it is: the person's
  // message, stop or reset drawn before them would show out of the order it happened
  // in (a message sent to a running turn as a new one, not queued behind it), and a
  // renderer that keeps failing would keep the conversation from what it holds.
  private current(id: string): Conversation {
    this.applyEvents(true);
    return this.conversation(id);
  }

  // Events are applied once a frame however many arrive, and what they changed is
  // rendered in that same frame.
  private dispatch(e: AgentEvent): void {
    this.pending.push(e);
    this.applySoon();
  }

  // Until the renderer is in, the events wait in the order they came, and are applied
  // together in the first frame after it, or before what the person does next. A
  // failed fetch of it ends the wait: the next may fail too, and the conversation is
  // not kept from what happens while it does; they are drawn from then on, their
  // answers as text, rendered in place once it is in.
  private applySoon(): void {
    if (this.eventsFrame || this.held) return;
    if (!markdownRenderer() && !markdownFailed()) {
      this.held = true;
      whenMarkdownOrFailed(() => {
        this.held = false;
        if (this.pending.length) this.applySoon();
      });
      return;
    }
    this.eventsFrame = requestAnimationFrame(() => this.applyEvents());
    this.eventsTimer = window.setTimeout(() => this.applyEvents(), EVENTS_LATEST_MS);
  }

  // With held, also the events held for the renderer.
  private applyEvents(held = false): void {
    if (!this.eventsFrame && !(held && this.pending.length)) return;
    cancelAnimationFrame(this.eventsFrame);
    clearTimeout(this.eventsTimer);
    this.eventsFrame = this.eventsTimer = 0;
    const events = this.pending;
    this.pending = [];
    const touched = new Set<Conversation>();
    this.applying = true;
    for (const e of events) {
      try {
        const id = e.tabId ?? NO_TAB;
        if (id) this.tabs.ensure(id);
        if (e.kind === "notice" && e.noticeId && !this.noticeFirstShown(id, [e.noticeId])) continue;
        const c = this.conversation(id);
        touched.add(c);
        c.handle(e);
        // A refusal because this turn was running no longer holds.
        if (e.kind === "turn_done") turnPassed(id);
      } catch (err) {
        // One event that cannot be shown does not keep the others from the page.
        console.error(err);
      }
    }
    this.applying = false;
    for (const c of touched) c.renderNow();
    if (this.statusChanged) this.showStatus(this.tabs.active);
    if (this.usageChanged) this.status.refreshUsage();
    this.statusChanged = this.usageChanged = false;
  }

  private openLibrary(): void {
    this.libraryTab = this.tabs.active;
    this.coverForLibrary();
    this.library.open();
  }

  private coverForLibrary(): void {
    for (const e of [this.stage, this.controls.el, this.composer.el, this.readOnlyBar]) e.hidden = true;
  }

  private closeLibrary(): void {
    this.library.close();
    this.stage.hidden = this.controls.el.hidden = false;
  }

  // Another tab chosen closes the library; a listing of the tabs that shows the same
  // one again (they are listed anew after many changes) leaves it open. A library
  // opened before the page knew its tab was opened from the tab the back end holds
  // active: the first listing (or event) that names that tab names the library's tab,
  // and the library stays open for it.
  private show(id: string, learnt = false): void {
    if (this.library.isOpen && learnt && this.libraryTab === NO_TAB) this.libraryTab = id;
    if (this.library.isOpen && id !== this.libraryTab) this.closeLibrary();
    this.showTab(id);
    if (this.library.isOpen) this.coverForLibrary();
  }

  private showTab(id: string): void {
    this.sidebar.refresh();
    this.applyEvents();
    for (const [key, c] of this.conversations) c.el.hidden = key !== id;
    const c = this.conversation(id);
    c.el.hidden = false;
    c.shown();
    const meta = this.tabs.meta(id);
    // A session that was there before the page shows its earlier turns, read back
    // page by page; what happens from now on comes as events, below them.
    let restored = Promise.resolve();
    if (meta?.sessionPath && !c.seen) {
      let loader = this.histories.get(id);
      if (!loader) this.histories.set(id, (loader = this.loaderFor(c, id)));
      restored = loader.start(!!meta.running);
    }
    // What the tab said while it was built (a model gone and another taken, an earlier
    // conversation that could not be read, and the like): its events may have come
    // before the page listened, so the listing carries what the page has not shown yet.
    // They come after the events the page heard before them, drawn first where they
    // wait for the renderer (their answers as text until it is in).
    if (meta?.notices?.some((n) => !this.noticesShown.has(n.id))) this.applyEvents(true);
    const held = (meta?.notices ?? []).filter((n) => !this.noticesShown.has(n.id));
    if (held.length && this.noticeFirstShown(id, held.map((n) => n.id))) {
      for (const n of held)
        c.handle({ kind: "notice", level: n.level, text: n.text, forms: n.forms, tabId: id, noticeId: n.id } as AgentEvent);
    }
    // The first tab the back end lists decides what the first frame holds.
    if (meta) this.drewFirstView(restored);
    // A turn that began before the page loaded is known from the listing.
    if (meta && !c.seen) c.adopt(meta.running, !!meta.cancelRequested);
    this.showStatus(id);
    this.controls.show(meta);
    const readOnly = !!meta?.readOnly;
    this.readOnlyBar.hidden = !readOnly;
    this.composer.el.hidden = readOnly;
  }

  // Marks held notices shown and tells the back end, which lets them go, so that a
  // reload does not say them again; false when all of them were shown already.
  private noticeFirstShown(tab: string, ids: string[]): boolean {
    const fresh = ids.filter((n) => !this.noticesShown.has(n));
    if (!fresh.length) return false;
    for (const n of fresh) this.noticesShown.add(n);
    if (!this.leaving) call("TabNoticesShown", tab, fresh).catch(() => {});
    return true;
  }

  // A session resumed (or opened read only) in a tab: its newest history page through
  // the same loader a restored tab reads its pages with, which reads older ones as the
  // user scrolls up.
  private resumed(tab: string, page: HistoryPage): void {
    this.freshLoader(tab).resumed(page);
    this.tabs.changed();
  }

  private resumedWhole(tab: string, messages: HistoryMessage[]): void {
    this.freshLoader(tab).resumedWhole(messages);
    this.tabs.changed();
  }

  private moved(tab: string): void {
    if (!tab) return;
    const c = this.current(tab);
    this.histories.get(tab)?.stop();
    c.resetKeepingLastNotices();
    const loader = this.loaderFor(c, tab);
    this.histories.set(tab, loader);
    void loader.start(false);
    this.tabs.refresh();
    this.tree.refresh();
    this.sidebar.refresh();
    if (tab === this.tabs.active) this.status.modelChanged();
  }

  // The loader of a tab that was resumed into another session: the old one reads no more.
  private freshLoader(tab: string): HistoryLoader {
    const c = this.current(tab);
    this.histories.get(tab)?.stop();
    const loader = this.loaderFor(c, tab);
    this.histories.set(tab, loader);
    return loader;
  }

  private loaderFor(c: Conversation, tab: string): HistoryLoader {
    return new HistoryLoader(c, () => tab, () => this.tabs.holdsActive(tab));
  }

  private resumeToWrite(): void {
    const tab = this.tabs.active;
    const path = this.tabs.meta(tab)?.sessionPath;
    if (!tab || !path) return;
    const page = this.tabs.holdsActive(tab)
      ? call("ResumeSessionPage", path, RESUME_PAGE_TURNS)
      : call("ResumeSessionPageForTab", tab, path, RESUME_PAGE_TURNS);
    page.then(
      (page) => this.resumed(tab, page),
      (err) => reportFailure("Resuming the session to write", err),
    );
  }

  private showStatus(id: string): void {
    const c = this.conversation(id);
    this.status.showTab(this.tabs.meta(id), c.state, c.working, c.usage);
  }
}
