// The message box: Enter sends (Shift+Enter adds a line). While the tab's turn runs a
// message is queued behind it, or steers it with Ctrl+Enter or the Steer button; a
// message starting with "!" runs as a shell command. The box is emptied as the
// message leaves, so what the user types meanwhile stays; a message the back end
// refuses comes back into an empty box.
import type { SubmissionReceipt } from "../api/types";
import { call } from "../api/client";
import { h, button } from "./dom";
import { reportFailure } from "./notices";

let submissionCounter = 0;

export function newSubmissionId(): string {
  submissionCounter += 1;
  return `sub_${Date.now().toString(36)}_${submissionCounter}`;
}

export class Composer {
  readonly el = h("form", { id: "composer" });
  private input = h("textarea", { attrs: { rows: "3", placeholder: "Message the agent   (Enter sends, ! runs a shell command)" } });

  constructor(
    private tab: () => string,
    private running: () => boolean,
    private shown: (text: string) => void,
  ) {
    this.input.addEventListener("keydown", (e) => {
      if (e.key === "Enter" && !e.shiftKey) {
        e.preventDefault();
        this.send(e.ctrlKey || e.metaKey);
      }
    });
    this.el.addEventListener("submit", (e) => {
      e.preventDefault();
      this.send(false);
    });
    this.el.append(
      this.input,
      h(
        "div",
        { class: "composer-actions" },
        button("Stop", () => call("CancelTab", this.tab()).catch((err) => reportFailure("Cancelling the turn", err)), {
          class: "cancel",
        }),
        button("Steer", () => this.send(true), { class: "steer", title: "Steer the running turn with this message" }),
        button("Send", () => this.send(false), { class: "send" }),
      ),
    );
  }

  // A dropped or pasted attachment, referenced in the message as "@path".
  attach(path: string): void {
    const sep = this.input.value && !this.input.value.endsWith(" ") ? " " : "";
    this.input.value += `${sep}@${path} `;
  }

  focus(): void {
    this.input.focus();
  }

  private send(steer: boolean): void {
    const text = this.input.value;
    if (!text.trim()) return;
    const tab = this.tab();
    this.input.value = "";
    const failed = (what: string) => (err: unknown) => {
      if (!this.input.value) this.input.value = text;
      reportFailure(what, err);
    };
    if (text.startsWith("!")) {
      call("RunShellForTab", tab, text.slice(1)).then(() => this.shown(text), failed("Running a shell command"));
      return;
    }
    const request = { submissionId: newSubmissionId(), display: text, input: text };
    const method = !this.running() ? "SubmitTrackedToTab" : steer ? "SteerTrackedForTab" : "QueueTrackedToTab";
    call(method, tab, request).then(
      (r: SubmissionReceipt) => {
        // Guidance shows where the turn takes it in, from the back end's own event; a
        // steer the turn could not take is queued and shown as a message.
        if (r.submissionId === request.submissionId && r.status !== "guidance") this.shown(text);
      },
      failed("Sending messages"),
    );
  }
}
