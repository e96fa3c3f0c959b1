// The message box: Enter sends (Shift+Enter adds a line). While the tab's turn runs a
// message is queued behind it, or steers it with Ctrl+Enter or the Steer button; a
// message starting with "!" runs as a shell command. The box is emptied as the
// message leaves, so what the user types meanwhile stays; a message the back end
// refuses comes back into an empty box. The microphone, where a provider transcribes,
// dictates into the box. A message goes to the tab shown as it is sent, and is shown
// in that tab's conversation; typed before the page knows any tab, it waits in the
// box until one is known. Escape in an empty box stops the running turn, and
// Shift+Tab in the box moves the approval mode on to its next word. Up and Down on the
// box's first or last line step through the prompts sent before. A word beginning with
// "/" opens the slash menu of commands and their arguments. A message holding a
// secret is sent only after the person confirmed that text in the back end's dialog.
import type { SubmissionReceipt } from "../api/types";
import { call } from "../api/client";
import { h, button, readAsDataURL } from "./dom";
import { reportFailure, showNotice } from "./notices";
import { PromptHistoryWalk } from "./prompt_history";
import { SlashMenu } from "./slash_menu";
import { VoiceButton } from "./voice";
import { sendTrackedWithConfirmation } from "./knowledge/protected_sensitive";
import { isKnowledgeRequest, KNOWLEDGE_CONTEXT, KNOWLEDGE_REQUEST } from "./knowledge/names";
import { t, tf } from "./settings/words";

let submissionCounter = 0;

export function newSubmissionId(): string {
  submissionCounter += 1;
  return `sub_${Date.now().toString(36)}_${submissionCounter}`;
}

export class Composer {
  readonly el = h("form", { id: "composer" });
  private input = h("textarea", {
    title: t("Enter sends, Shift+Enter adds a line, Ctrl+Enter steers the running turn, Escape in an empty box stops it, Shift+Tab cycles the approval mode"),
    attrs: { rows: "3", placeholder: t("Message the agent   (Enter sends, ! runs a shell command)") },
  });
  private voice = new VoiceButton((text) => this.dictated(text));
  private history = new PromptHistoryWalk();
  private slash = new SlashMenu(this.input);

  private waitingForTab = false;

  constructor(
    private tab: () => string,
    private tabKnown: () => Promise<unknown>,
    private running: (tab: string) => boolean,
    private shown: (tab: string, text: string, queued: boolean) => HTMLElement,
    private cancelling: (tab: string) => void,
    private cycleApproval: () => void,
    // The back end holds a shown queued message as that submission.
    private queued: (tab: string, el: HTMLElement, submissionId: string, text: string) => void = () => {},
  ) {
    this.input.addEventListener("keydown", (e) => {
      if (e.isComposing) return;
      if (this.slash.key(e)) return;
      if (e.key === "Enter" && !e.shiftKey) {
        e.preventDefault();
        this.send(e.ctrlKey || e.metaKey);
      } else if (e.key === "Tab" && e.shiftKey && !e.ctrlKey && !e.altKey && !e.metaKey) {
        e.preventDefault();
        this.cycleApproval();
      } else if ((e.key === "ArrowUp" || e.key === "ArrowDown") && !e.shiftKey && !e.ctrlKey && !e.altKey && !e.metaKey) {
        this.stepHistory(e);
      }
    });
    this.el.addEventListener("submit", (e) => {
      e.preventDefault();
      this.send(false);
    });
    this.input.addEventListener("paste", (e) => this.pasted(e));
    this.el.append(
      h("div", { class: "composer-box" }, this.slash.el, this.input),
      h(
        "div",
        { class: "composer-actions" },
        this.voice.el,
        button(t("Use my knowledge"), () => this.useKnowledge(), {
          class: "use-knowledge",
          title: t("Find what your knowledge base holds for this message and show it before anything is sent"),
        }),
        button(t("Stop"), () => this.stop(), { class: "cancel" }),
        button(t("Steer"), () => this.send(true), { class: "steer", title: t("Steer the running turn with this message") }),
        button(t("Send"), () => this.send(false), { class: "send" }),
      ),
    );
  }

  // Escape away from any other field or card: with nothing typed, it stops the tab's
  // running turn (typed words stay, and so does the turn).
  escape(): boolean {
    const tab = this.tab();
    if (this.input.value || !tab || !this.running(tab)) return false;
    this.stop();
    return true;
  }

  // Whether a new card may take the focus: the user is not in the middle of a message.
  idle(): boolean {
    return !this.input.value && document.activeElement !== this.input;
  }

  private stop(): void {
    const tab = this.tab();
    this.cancelling(tab);
    call("CancelTab", tab).catch((err) => reportFailure("Cancelling the turn", err, tab));
  }

  // A dropped or pasted attachment, referenced in the message as "@path".
  attach(path: string): void {
    const sep = this.input.value && !this.input.value.endsWith(" ") ? " " : "";
    this.input.value += `${sep}@${path} `;
  }

  focus(): void {
    this.input.focus();
  }

  // A queued message taken back to be edited: into the box, after what is typed there.
  // Sends the text as the person's message to the active tab, as Enter does.
  sendText(text: string): void {
    this.input.value = text;
    this.send(false);
  }

  putBack(text: string): void {
    this.input.value = this.input.value ? `${this.input.value}\n${text}` : text;
    this.input.focus();
  }

  // Pasted files (a screenshot, a copied file) go into the tab's attachment store and
  // are referenced where the message is typed; pasted text is left to the box. The
  // references follow in the order pasted, each once its file is stored.
  private pasted(e: ClipboardEvent): void {
    const files = [...(e.clipboardData?.files ?? [])];
    if (!files.length) return;
    e.preventDefault();
    void (async () => {
      for (const file of files) {
        if (file.size > PASTE_LIMIT) {
          reportFailure("Attaching the pasted file", new Error(tf("{file} is larger than {limit} MiB", { file: file.name || t("the file"), limit: PASTE_LIMIT / (1 << 20) })));
          continue;
        }
        try {
          const data = await readAsDataURL(file, t("the pasted file"));
          const path = file.type.startsWith("image/") ? await call("SavePastedImage", data) : await call("SavePastedFile", file.name || "pasted", data);
          this.attach(path);
        } catch (err) {
          reportFailure("Attaching the pasted file", err);
        }
      }
    })();
  }

  // Whether the microphone is offered follows the configuration of the moment.
  refreshVoice(): void {
    this.voice.refresh();
  }

  // Dictated text goes where the cursor is, a space apart from the words around it.
  private dictated(text: string): void {
    const box = this.input;
    const before = box.value.slice(0, box.selectionStart);
    const after = box.value.slice(box.selectionEnd);
    const lead = before && !/\s$/.test(before) ? " " : "";
    const tail = after && !/^\s/.test(after) ? " " : "";
    box.value = before + lead + text + tail + after;
    const caret = before.length + lead.length + text.length;
    box.focus();
    box.setSelectionRange(caret, caret);
  }

  // Up on the first line shows the next older prompt, Down on the last line the next
  // newer one; elsewhere the arrows move the caret as usual.
  private stepHistory(e: KeyboardEvent): void {
    const box = this.input;
    const up = e.key === "ArrowUp";
    const caretLine = up ? box.value.slice(0, box.selectionStart) : box.value.slice(box.selectionEnd);
    if (caretLine.includes("\n")) return;
    const tab = this.tab();
    // Before the page knows its tab there is no walk to step back in, so Down does
    // nothing; Up still steps once the tab is known, as the user asked.
    if (!tab && !up) return;
    e.preventDefault();
    const show = (text: string | undefined) => {
      if (text === undefined) return;
      box.value = text;
      box.setSelectionRange(text.length, text.length);
    };
    if (!up) {
      show(this.history.newer());
      return;
    }
    const typed = box.value;
    const known = tab ? Promise.resolve() : this.tabKnown();
    known
      .then(() => this.tab())
      .then((now) => (now ? this.history.older(now, typed) : undefined))
      .then((text) => {
        // Words typed while the page was being fetched are not replaced.
        if (box.value === typed) show(text);
      });
  }

  // The typed words go to the tab's knowledge panel, which shows what the knowledge
  // base holds for them and the exact text that would be sent; the message leaves
  // only from there, so it is taken out of the box.
  private useKnowledge(): void {
    const text = this.input.value;
    if (!text.trim()) {
      showNotice(() => t("Type your message first; the knowledge base is searched for its words."));
      return;
    }
    const tab = this.tab();
    if (!tab) {
      this.tabKnown().then(() => this.useKnowledge());
      return;
    }
    this.input.value = "";
    this.slash.close();
    this.history.reset();
    document.dispatchEvent(new CustomEvent(KNOWLEDGE_CONTEXT, { detail: { tab, text } }));
  }

  private send(steer: boolean): void {
    const text = this.input.value;
    if (!text.trim()) return;
    const tab = this.tab();
    // Sent now, it would reach whichever tab the back end holds active while the
    // page could not tell which conversation it belongs in.
    if (!tab) {
      if (this.waitingForTab) return;
      this.waitingForTab = true;
      this.tabKnown().then(() => {
        this.waitingForTab = false;
        this.send(steer);
      });
      return;
    }
    this.input.value = "";
    this.slash.close();
    this.history.reset();
    const failed = (what: string) => (err: unknown) => {
      if (!this.input.value) this.input.value = text;
      reportFailure(what, err, tab);
    };
    if (isKnowledgeRequest(text)) {
      document.dispatchEvent(new CustomEvent(KNOWLEDGE_REQUEST, { detail: { tab, text } }));
      return;
    }
    if (text.startsWith("!")) {
      // Shown as it leaves, so that its output, which may come before the call's
      // answer, lands below it; it goes again if refused.
      const early = this.shown(tab, text, this.running(tab));
      call("RunShellForTab", tab, text.slice(1)).catch((err) => {
        early?.remove();
        failed("Running a shell command")(err);
      });
      return;
    }
    const request = { submissionId: newSubmissionId(), display: text, input: text };
    const method = !this.running(tab) ? "SubmitTrackedToTab" : steer ? "SteerTrackedForTab" : "QueueTrackedToTab";
    // A message or a queued one shows as it leaves, so the turn's first events, which
    // may come before the call's answer, land below it; it goes again if refused.
    const early = method === "SteerTrackedForTab" ? undefined : this.shown(tab, text, method === "QueueTrackedToTab");
    // Text holding a secret goes only once the person confirmed it for this model.
    const ids = new Set([request.submissionId]);
    const nextId = () => {
      const id = newSubmissionId();
      ids.add(id);
      return id;
    };
    sendTrackedWithConfirmation(method, tab, request, nextId).then(
      (r: SubmissionReceipt) => {
        // Guidance shows where the turn takes it in, from the back end's own event; a
        // steer the turn could not take is queued and shown as a message.
        const queuedEl = early ?? (ids.has(r.submissionId) && r.status !== "guidance" ? this.shown(tab, text, true) : undefined);
        if (queuedEl && r.status === "queued") this.queued(tab, queuedEl, r.submissionId, text);
      },
      (err) => {
        early?.remove();
        failed("Sending messages")(err);
      },
    );
  }
}

// The most of a pasted file the page reads into memory to hand over; the store has
// limits of its own, and says so in its words.
const PASTE_LIMIT = 64 << 20;
