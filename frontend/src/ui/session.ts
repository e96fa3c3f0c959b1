// The controls of the active tab's session above the composer: mode, approval word,
// model, effort and new in sight; in their menu the token mode, student mode, the
// goal, clear / compact, the checkpoints with rewind preview, apply, undo and fork,
// and the panels, which open in a side pane beside the conversation.
import type { CheckpointMeta, HistoryPage, RewindPreviewView, RewindResultView, RewindScope, TabMeta } from "../api/types";
import { call } from "../api/client";
import { h, button, keepFocusIn, menu } from "./dom";
import { inEachForm, reportFailure, showNotice } from "./notices";
import { contextPanel, filesPanel, jobsPanel, memoryPanel } from "./panels";
import { exportConversation } from "./export";
import { researchPanel } from "./research";
import { changesPanel } from "./changes";
import { whenRebuilt } from "./settings/rebuilt";
import { RESUME_PAGE_TURNS } from "./session_list";
import { KNOWLEDGE_PANEL, KNOWLEDGE_SOURCES, PROTECTED_PANEL } from "./knowledge/names";
import { watchWaitingTools } from "./knowledge/protected_handles";
import type { SavableMessage } from "./knowledge/messages";
import { onBackEndLanguage, t, tc, tf } from "./settings/words";
import { meaning } from "./relabel";
import { rewindItemLine, rewindOutcome } from "./rewind_words";
import { effortWord } from "./effort_words";
import { ReadsInOrder } from "./reads_in_order";

// A select of words; a change the back end refuses shows the word that holds again,
// and show() puts it on the word the shown tab holds.
class Picker<W extends string> {
  readonly el: HTMLElement;
  private select: HTMLSelectElement;
  private held: string;
  // Picks on their way to the back end. A listing read before one was taken would put
  // the select back on the word it replaces, and a quick second pick would start from
  // that; the listing read once it is taken shows the word that holds.
  private picking = 0;
  // The tab a refusal was about, read when the pick leaves.
  tab: () => string = () => "";

  // what names the change for its failure's notice: an entry's English, said in the
  // interface's language whenever the notice is.
  constructor(label: string, words: readonly W[], onPick: (word: W) => Promise<unknown>, what: string, title?: string) {
    this.select = h("select", { title, attrs: { "aria-label": label } });
    for (const w of words) this.select.append(h("option", { attrs: { value: w } }, t(w)));
    this.held = this.select.value;
    this.select.addEventListener("change", () => {
      this.picking++;
      const tab = this.tab();
      // The options are the only values the select can hold.
      onPick(this.select.value as W)
        .then(
          () => (this.held = this.select.value),
          (err) => {
            this.select.value = this.held;
            reportFailure(what, err, tab);
          },
        )
        .finally(() => this.picking--);
    });
    this.el = h("label", { class: "picker", title }, `${label} `, this.select);
  }

  // Picks the word after the one shown, the first after the last, as a user would.
  cycle(): void {
    const options = this.select.options.length;
    if (!options || this.select.disabled) return;
    this.select.selectedIndex = (this.select.selectedIndex + 1) % options;
    this.select.dispatchEvent(new Event("change"));
  }

  show(word: string | undefined): void {
    if (this.picking || !word || ![...this.select.options].some((o) => o.value === word)) return;
    this.select.value = this.held = word;
  }
}

// The code of the knowledge panels, a chunk fetched the first time one opens.
type KnowledgePanels = typeof import("./knowledge/session_panels");

export class SessionControls {
  readonly el = h("div", { id: "session-controls" });
  // Beside the conversation (under it in a narrow window), as wide as the person
  // drags it; it shares the window and never pushes the composer out of it.
  readonly pane = h("aside", { id: "side-pane", attrs: { "aria-label": t("Panel") } });
  private panel = h("div", { class: "session-panel" });
  // A knowledge panel opened before the page knew the shown tab's meta (its listing
  // had not come): the tab it was opened for ("" for none yet), the class of its
  // root, how what it keeps for the blank tab becomes the tab's (adopt: whether or
  // not its first answer was drawn yet) and how, still open, it takes the meta once
  // the listing brings it (known).
  private untold: { tab: string; root: string; known: (meta: TabMeta) => void; adopt?: (meta: TabMeta) => void } | null = null;
  // The knowledge panels' code once it is here, and its fetch while on its way.
  private panels: KnowledgePanels | null = null;
  private loadingPanels: Promise<KnowledgePanels> | null = null;
  // How often the pane was filled or closed: a knowledge panel asked for while its
  // code loads opens only if nothing else took the pane meanwhile.
  private filled = 0;
  // The model and effort lists are read again after each choice in them, and two
  // choices close together have their reads answered side by side: the list of the
  // earlier one never replaces that of the later one, whose bullet names what holds.
  private modelReads = new ReadsInOrder();
  private effortReads = new ReadsInOrder();

  private mode: Picker<"normal" | "plan" | "yolo" | "plan-yolo">;
  private approval: Picker<"ask" | "auto" | "yolo">;
  private tokens: Picker<"full" | "economy">;
  private student = h("input", { attrs: { type: "checkbox", "aria-label": t("Student mode") } });

  // changed runs after the back end took a change of the tab's settings, so that
  // what shows them is read again; emptied after it started the tab's conversation
  // afresh, so that the old one no longer shows.
  // holdsActive tells whether the back end holds the tab active, so that the methods of
  // its active tab act on exactly this one.
  constructor(
    private tab: () => string,
    private holdsActive: (tab: string) => boolean,
    private changed: () => void,
    private emptied: () => void,
    // The back end's latest listing of a tab: its session path and whether it is a
    // chat channel's read-only tab.
    private meta: (tab: string) => TabMeta | undefined = () => undefined,
    // The tab's session opened again from a panel: its conversation is drawn anew
    // from the page of history the back end answered.
    private reopened: (tab: string, page: HistoryPage) => void = () => {},
  ) {
    const tabNow = () => this.tab();
    // From the start, so that a tool waiting before the protected section opens is known.
    watchWaitingTools();
    // Taken when the call leaves: its notice is about the tab it was for.
    const fail = (what: string) => {
      const tab = tabNow();
      return (err: unknown) => reportFailure(what, err, tab);
    };
    const then = <R>(p: Promise<R>) => p.then((r) => (this.changed(), r));
    this.mode = new Picker(t("Mode"), ["normal", "plan", "yolo", "plan-yolo"] as const, (m) => then(call("SetModeForTab", tabNow(), m)), "Changing the mode");
    this.approval = new Picker(
      t("Approval"),
      ["ask", "auto", "yolo"] as const,
      (m) => then(call("SetToolApprovalModeForTab", tabNow(), m)),
      "Changing the approval mode",
      t("Approval mode (Shift+Tab in the message box cycles it)"),
    );
    this.tokens = new Picker(t("Tokens"), ["full", "economy"] as const, (m) => then(call("SetTokenModeForTab", tabNow(), m)), "Changing the token mode");
    for (const p of [this.mode, this.approval, this.tokens]) p.tab = tabNow;
    const goal = h("input", { class: "goal", attrs: { type: "text", placeholder: t("Goal"), "aria-label": t("Goal") } });
    goal.addEventListener("keydown", (e) => {
      if (e.key !== "Enter") return;
      const text = goal.value.trim();
      (text ? call("SetGoalForTab", tabNow(), text) : call("ClearGoalForTab", tabNow())).catch(fail("Setting the goal"));
    });
    // The tab's session goes on in student mode (or back) with its conversation kept;
    // a busy tab refuses, and the switch then shows the mode that holds.
    this.student.addEventListener("change", () => {
      const on = this.student.checked;
      const tab = tabNow();
      call("SetStudentModeForTab", tabNow(), on).then(
        () => this.changed(),
        (err) => {
          this.student.checked = !on;
          reportFailure("Switching student mode", err, tab);
        },
      );
    });
    // What a person sets for each turn stays in sight; what is used now and then, the
    // session's own steps and the panels, are one menu away at every window size.
    const more = menu(
      t("More ▾"),
      [
        h("div", { class: "menu-group", attrs: { role: "group", "aria-label": t("Session") } },
          this.tokens.el,
          h("label", { class: "session-switch", title: t("A patient teacher's tone, and only the student's skills") }, this.student, t(" Student mode")),
          goal,
          button(t("Clear"), () => call("ClearSession").then(() => (this.emptied(), this.changed()), fail("Clearing the session"))),
          meaning(button(tc("conversation", "Compact"), () => call("Compact").catch(fail("Compacting the session"))), "conversation"),
          button(t("Checkpoints"), () => this.checkpoints()),
          button(t("Export"), () => exportConversation(tabNow(), this.meta(tabNow())?.workspaceName ?? "", this.fill), { title: t("Save the conversation as a Markdown file") }),
        ),
        h("div", { class: "menu-group", attrs: { role: "group", "aria-label": t("Panels") } },
          button(t("Changes"), () => changesPanel(tabNow(), this.fill), { title: t("What changed in this workspace, its history and branches") }),
          button(t("Files"), () => filesPanel(tabNow(), this.fill)),
          button(t("Context"), () => contextPanel(tabNow(), this.fill)),
          button(t("Jobs"), () => jobsPanel(tabNow(), this.fill)),
          button(t("Research"), () => researchPanel(tabNow(), this.fill), { title: t("The research task behind the goal") }),
          button(t("Memory"), () => memoryPanel(tabNow(), this.fill, this.holdsActive)),
          button(t("Knowledge"), () => this.knowledge(), { title: t("Save this conversation to knowledge") }),
          button(t("Add to knowledge"), () => this.sources(), {
            title: t("Add files, a folder or a web page to knowledge; back it up or restore it"),
          }),
          button(t("Protected"), () => this.protectedSection(), { title: t("Passwords and keys kept in protected knowledge") }),
        ),
      ],
      { class: "session-more", title: t("The session's other controls and its panels") },
    );
    this.el.append(
      this.mode.el,
      this.approval.el,
      button(t("Model"), () => this.models(), { title: t("Choose the model") }),
      button(t("Effort"), () => this.effort(), { title: t("Choose the reasoning effort") }),
      button(t("New"), () => call("NewSession").then(() => (this.emptied(), this.changed()), fail("A new session")), {
        title: t("Start a new session"),
      }),
      more,
    );
    // The side pane the panels open in, beside the conversation.
    this.pane.append(this.resizer(), this.panel);
    this.pane.hidden = true;
    new MutationObserver(() => (this.pane.hidden = !this.panel.childElementCount)).observe(this.panel, { childList: true });
  }

  // A "@知识" request from the composer: the tab's knowledge panel opens with it planned.
  knowledgeRequest(tab: string, text: string): void {
    this.withPanels((p) => {
      const redraw = () => p.knowledgePanel(tab, this.meta(tab), this.fill);
      redraw();
      p.planRequest(tab, text, redraw);
    });
  }

  // The composer's "Use my knowledge": the tab's knowledge panel opens with what the
  // knowledge base holds for the typed words on its way.
  knowledgeContext(tab: string, text: string): void {
    this.withPanels((p) => {
      const redraw = () => p.knowledgePanel(tab, this.meta(tab), this.fill);
      p.useKnowledgeFor(tab, this.meta(tab), text, redraw);
    });
  }

  // The library asked for the shown tab's knowledge to be organised: its knowledge
  // panel opens with the organisation's preview on its way.
  organiseKnowledge(): void {
    const tab = this.tab();
    this.withPanels((p) => {
      p.organiseWhenShown(tab);
      this.knowledge();
    });
  }

  // Something in the knowledge store changed: an open knowledge panel shows it anew.
  // A panel whose code has not come was never open.
  knowledgeChanged(kind = "", id = ""): void {
    const p = this.panels;
    if (!p) return;
    p.protectedKnowledgeChanged(kind, id);
    if (this.panel.querySelector(`.${KNOWLEDGE_PANEL}`)) p.knowledgePanel(this.tab(), this.meta(this.tab()), this.fill);
  }

  // The form that saves one message of the shown tab's transcript.
  saveMessage(m: SavableMessage, selection: string): void {
    this.withPanels((p) => p.messageForm(this.tab(), this.meta(this.tab()), m, selection, this.fill));
  }

  // Runs what opens a knowledge panel once the panels' code is here: at once when it
  // is, or else once it has come, the pane saying meanwhile that it is on its way. A
  // fetch that fails is said in words in the pane, with a way to try again.
  private withPanels(open: (p: KnowledgePanels) => void): void {
    if (this.panels) return open(this.panels);
    this.fill(h("p", { class: "knowledge-panel-loading", attrs: { role: "status" } }, t("Loading the knowledge panel…")));
    const asked = this.filled;
    this.loadingPanels ??= import("./knowledge/session_panels").then(
      (p) => (this.panels = p),
      (err) => {
        // Asked for again, the chunk is fetched again.
        this.loadingPanels = null;
        throw err;
      },
    );
    this.loadingPanels.then(
      (p) => {
        if (this.filled === asked) open(p);
      },
      (err) => {
        if (this.filled !== asked) return;
        const reason = err instanceof Error ? err.message : String(err);
        this.fill(
          h("div", { class: "knowledge-panel-status", attrs: { role: "status" } },
            h("p", { class: "knowledge-panel-failed" }, tf("The knowledge panel cannot be loaded: {reason}", { reason })),
            button(t("Try again"), () => this.withPanels(open), { class: "knowledge-panel-retry" })),
        );
      },
    );
  }

  cycleApproval(): void {
    this.approval.cycle();
  }

  // Puts the pickers on the words of the tab now shown; a knowledge panel opened
  // before its meta was known takes it now, if it is still open.
  show(meta: TabMeta | undefined): void {
    this.mode.show(meta?.mode);
    this.approval.show(meta?.toolApprovalMode);
    this.tokens.show(meta?.tokenMode);
    if (meta) this.student.checked = meta.studentMode;
    const untold = this.untold;
    if (!meta || !untold || (untold.tab !== "" && untold.tab !== meta.id)) return;
    this.untold = null;
    untold.adopt?.(meta);
    if (this.panel.querySelector(`.${untold.root}`)) untold.known(meta);
  }

  private knowledge(): void {
    this.withPanels((p) => this.knowledgeWith(p));
  }

  private knowledgeWith({ knowledgePanel, adoptOrganisation, adoptRequest, handOverPanel }: KnowledgePanels): void {
    const tab = this.tab();
    const meta = this.meta(tab);
    knowledgePanel(tab, meta, this.fill);
    // Filled anew for the tab, with the state of its conversation, once it is known.
    this.untold = meta
      ? null
      : {
          tab,
          root: KNOWLEDGE_PANEL,
          // Still waiting for its first answer, the panel is not drawn yet: that
          // answer, asked for the blank tab, is then drawn for the tab (see
          // knowledgePanel), so a later redraw for the shown tab finds the request.
          adopt: (m) => {
            adoptOrganisation(tab, m.id);
            adoptRequest(tab, m.id);
            handOverPanel(tab, m);
          },
          known: (m) => knowledgePanel(m.id, m, this.fill),
        };
  }

  // Opened before the tab's meta came, the section takes the tab once it is known:
  // until then it would watch the blank tab for a waiting tool that never comes.
  private protectedSection(): void {
    this.withPanels(({ protectedPanel }) => {
      const tab = this.tab();
      const meta = this.meta(tab);
      const section = protectedPanel(tab, meta, this.fill);
      this.untold = meta ? null : { tab, root: PROTECTED_PANEL, known: (m) => section.known(m) };
    });
  }

  private sources(): void {
    this.withPanels(({ sourcesPanel }) => {
      const meta = this.meta(this.tab());
      const known = sourcesPanel(() => this.tab(), meta, this.fill);
      this.untold = meta ? null : { tab: this.tab(), root: KNOWLEDGE_SOURCES, known };
    });
  }

  // The pane's edge toward the conversation: dragged, it makes the pane wider or
  // narrower, within what leaves the conversation room; the keyboard's arrows do
  // the same in steps.
  private resizer(): HTMLElement {
    const edge = h("div", { class: "pane-resizer", attrs: { role: "separator", tabindex: "0", "aria-label": t("Panel size") } });
    // In a narrow window the pane lies under the conversation and its edge is its top.
    const below = () => getComputedStyle(this.pane.parentElement ?? this.pane).flexDirection === "column";
    const set = (px: number) => {
      const room = this.pane.parentElement?.getBoundingClientRect() ?? new DOMRect(0, 0, window.innerWidth, window.innerHeight);
      const [name, most, least] = below() ? ["--pane-height", room.height * 0.7, 120] : ["--pane-width", room.width * 0.7, 240];
      this.pane.style.setProperty(name, `${Math.round(Math.min(Math.max(px, least), most))}px`);
    };
    edge.addEventListener("pointerdown", (e) => {
      e.preventDefault();
      edge.setPointerCapture(e.pointerId);
      const box = this.pane.getBoundingClientRect();
      const move = (m: PointerEvent) => set(below() ? box.bottom - m.clientY : box.right - m.clientX);
      const up = () => {
        edge.removeEventListener("pointermove", move);
        edge.removeEventListener("pointerup", up);
      };
      edge.addEventListener("pointermove", move);
      edge.addEventListener("pointerup", up);
    });
    edge.addEventListener("keydown", (e) => {
      const step = { ArrowLeft: 40, ArrowUp: 40, ArrowRight: -40, ArrowDown: -40 }[e.key];
      if (step === undefined) return;
      e.preventDefault();
      const box = this.pane.getBoundingClientRect();
      set((below() ? box.height : box.width) + step);
    });
    return edge;
  }

  private fill = (...nodes: (Node | string | null)[]): void => {
    const refocus = keepFocusIn(this.panel);
    this.filled++;
    const close = () => {
      this.filled++;
      this.panels?.noteShown(this.fill);
      this.panel.replaceChildren();
    };
    this.panel.replaceChildren(...nodes.filter((n) => n !== null), button(t("Close"), close, { class: "panel-close" }));
    refocus();
  };

  // Each model switches the tab to it; "Set as default" also makes it the model new
  // sessions start on, as the models page does (it acts on the active tab, the one
  // these controls belong to).
  // said says what the last choice did, once the list is drawn after the models' read:
  // words said before the read would no longer be known as the page's own then, and a
  // change of language would leave them as they were.
  private models(said?: () => string): void {
    const read = this.modelReads.ask();
    call("ModelsForTab", this.tab()).then(
      (models) =>
        this.modelReads.take(read) &&
        this.fill(
          said ? h("p", { class: "model-said" }, said()) : null,
          ...models.map((m) =>
            h(
              "div",
              { class: "model-choice" },
              button(m.current ? `• ${m.ref}` : m.ref, () => {
                const tab = this.tab();
                call("SetModelForTab", tab, m.ref).then(
                  () => (this.changed(), this.models()),
                  (e) => reportFailure("Changing the model", e, tab),
                );
              }),
              button(
                t("Set as default"),
                () =>
                  whenRebuilt(() => call("SetDefaultModel", m.ref)).then(
                    () => (this.changed(), this.models(() => tf("New sessions start on {model}.", { model: m.ref }))),
                    (e) => reportFailure("Setting the default model", e),
                  ),
                { class: "model-default", title: tf("Start new sessions on {model}", { model: m.ref }) },
              ),
            ),
          ),
        ),
      (err) => reportFailure("The model picker", err),
    );
  }

  private effort(): void {
    const read = this.effortReads.ask();
    call("EffortForTab", this.tab()).then(
      (info) =>
        this.effortReads.take(read) &&
        this.fill(
          ...(info.supported ? info.levels : []).map((l) =>
            button(l === info.current ? `• ${effortWord(l)}` : effortWord(l), () => {
              const tab = this.tab();
              call("SetEffortForTab", tab, l).then(
                () => (this.changed(), this.effort()),
                (e) => reportFailure("Changing the effort", e, tab),
              );
            }),
          ),
          info.supported ? "" : t("This model has no effort levels."),
        ),
      (err) => reportFailure("The effort picker", err),
    );
  }

  private checkpoints(): void {
    const tab = this.tab();
    Promise.all([call("CheckpointsForTab", tab), call("CheckpointsBlockedForTab", tab)]).then(
      ([list, blocked]) => {
        if (blocked) return this.fill(this.unreadCheckpoints(tab, blocked));
        this.fill(...(list.length ? list.map((c) => this.checkpoint(c)) : [t("No checkpoints yet.")]));
      },
      (err) => reportFailure("Checkpoints", err),
    );
  }

  // A session whose checkpoint journal could not be read when it opened lists none:
  // the panel says so and why, in the back end's words of the interface's language
  // (read again when it changes), and offers what reads the journal again: opening
  // the session anew once what the reason names is put right.
  private unreadCheckpoints(tab: string, reason: string): HTMLElement {
    const box = h(
      "div",
      { class: "checkpoints-unread", attrs: { role: "alert" } },
      h("p", { class: "checkpoints-unread-what" }, t("This session's checkpoints cannot be read, so none are listed.")),
      h("p", { class: "checkpoints-unread-why" }, reason),
      h(
        "p",
        { class: "checkpoints-unread-next" },
        t("Put back what the reason names (the session's checkpoint folder beside its transcript), then open the session again."),
      ),
    );
    const path = this.meta(tab)?.sessionPath;
    if (path)
      box.append(
        button(t("Open the session again"), () => {
          const opened = this.holdsActive(tab)
            ? call("ResumeSessionPage", path, RESUME_PAGE_TURNS)
            : call("ResumeSessionPageForTab", tab, path, RESUME_PAGE_TURNS);
          opened.then(
            (page) => (this.reopened(tab, page), this.changed(), this.checkpoints()),
            (e) => reportFailure("Opening the session again", e, tab),
          );
        }, { class: "checkpoints-reopen" }),
      );
    const stop = onBackEndLanguage(() => {
      if (!box.isConnected) return stop();
      stop();
      this.checkpoints();
    });
    return box;
  }

  private checkpoint(c: CheckpointMeta): HTMLElement {
    const row = h("div", { class: "checkpoint" }, h("span", {}, tf("Turn {n}: {prompt}", { n: c.turn, prompt: c.prompt })));
    // One entry per part the checkpoint can take back: the files, the conversation
    // or both.
    const scopes: [RewindScope, string][] = [];
    if (c.canCode) scopes.push(["code", t("Rewind code…")]);
    if (c.canConversation) scopes.push(["conversation", t("Rewind conversation…")]);
    if (c.canCode && c.canConversation) scopes.push(["both", t("Rewind both…")]);
    for (const [scope, label] of scopes)
      row.append(
        button(label, () => {
          const tab = this.tab();
          call("PreviewRewindForTab", tab, c.turn, scope).then(
            (p) => {
              row.querySelector(".rewind-preview")?.remove();
              row.append(this.preview(p));
            },
            (e) => reportFailure("The rewind preview", e, tab),
          );
        }),
      );
    row.append(
      button(t("Fork"), () => {
        const tab = this.tab();
        call("Fork", c.turn).catch((e) => reportFailure("Forking", e, tab));
      }),
    );
    return row;
  }

  private preview(p: RewindPreviewView): HTMLElement {
    const box = h(
      "div",
      { class: "rewind-preview" },
      ...p.items.map((i) => h("div", {}, rewindItemLine(i))),
    );
    box.append(
      button(p.hasConflicts ? t("Apply anyway") : t("Apply"), () => {
        const tab = this.tab();
        call("ApplyRewindForTab", tab, p.planID, p.hasConflicts).then(
          (r) => box.append(this.result(r, tab)),
          (e) => reportFailure("The rewind", e, tab),
        );
      }),
    );
    return box;
  }

  private result(r: RewindResultView, tab: string): HTMLElement {
    const out = h("div", { class: "rewind-result" }, tf("{outcome}: {written} written, {deleted} deleted", { outcome: rewindOutcome(r.outcome), written: r.written.length, deleted: r.deleted.length }));
    if (r.error) showNotice(inEachForm(r.error, r.errorForms), "warn", { tab });
    if (r.undoID) {
      const undo = r.undoID;
      out.append(
        button(t("Undo"), () =>
          call("UndoRewindForTab", tab, undo).then(
            (u) => out.replaceWith(this.result({ ...u, undoID: undefined }, tab)),
            (e) => reportFailure("Undoing the rewind", e, tab),
          ),
        ),
      );
    }
    return out;
  }
}
