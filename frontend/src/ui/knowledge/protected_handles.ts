// Letting a waiting tool use one protected item once. "The current tool" is the tool
// call of this tab that waits for the person's approval in the conversation: the
// agent is stopped on it, it is the one call the person can see and judge, and its
// approval card names it. The person confirms in the back end's own dialog, and the
// handle that comes back stands for the item in that one call for 30 seconds; the
// value itself never comes to the page. The handle is shown with its end in plain
// words and taken away when it ends.
import type { AgentEvent } from "../../api/wire";
import type { ProtectedItem } from "../../api/types";
import { call, on } from "../../api/client";
import { h } from "../dom";
import { confirmedCall } from "./protected_calls";
import { type Saying, t, tf, timeLocale } from "../settings/words";

// A tool call waiting for approval, with what names the turn and session it belongs
// to. The handle binds the approval's id as its argument (the one call it is for),
// the tab's run binding as its run and the user's message as its request.
export interface WaitingTool {
  approvalId: string;
  tool: string;
  subject: string;
  sessionId: string;
  bindingId: string;
  submissionId: string; // of the user's message that started the turn
}

// The byte limit a handle carries, as the vault allows it.
export const HANDLE_MAX_BYTES = 1_048_576;
const DEFAULT_MAX_BYTES = "4096";

const turnOf = new Map<string, string>();
const waitingIn = new Map<string, WaitingTool[]>();
const watchers = new Set<() => void>();
let watching = false;

// Follows every tab's turns from the start, so that a tool that began waiting before
// the protected section opened is known to it.
export function watchWaitingTools(): void {
  if (watching) return;
  watching = true;
  on("agent:event", note);
}

function note(ev: AgentEvent): void {
  const tab = ev.tabId;
  const list = waitingIn.get(tab) ?? [];
  switch (ev.kind) {
    case "turn_started":
      turnOf.set(tab, ev.submissionId ?? "");
      return;
    case "approval_request":
      if (!ev.approval || ev.approval.tool === "exit_plan_mode") return;
      list.push({
        approvalId: ev.approval.id,
        tool: ev.approval.tool,
        subject: ev.approval.subject,
        sessionId: ev.sessionId,
        bindingId: ev.bindingId,
        // An approval carries no submission of its own: it belongs to the turn it came in.
        submissionId: turnOf.get(tab) || "",
      });
      waitingIn.set(tab, list);
      break;
    case "tool_result": {
      // The call ended, allowed or not: it waits no more. Results name the tool, not
      // the approval, and a tool's calls end in the order they were asked.
      const gone = list.findIndex((w) => w.tool === ev.tool?.name);
      if (gone < 0) return;
      list.splice(gone, 1);
      break;
    }
    case "turn_done":
      turnOf.delete(tab);
      if (!waitingIn.delete(tab)) return;
      break;
    default:
      return;
  }
  for (const w of watchers) w();
}

// The tab's current tool: the latest call still waiting for approval.
export function waitingTool(tab: string): WaitingTool | undefined {
  const list = waitingIn.get(tab);
  return list?.[list.length - 1];
}

function clock(ms: number): string {
  return new Date(ms).toLocaleTimeString(timeLocale());
}

// The subject of a call in one short line, for the person to recognise it.
function shortSubject(subject: string): string {
  const line = subject.replace(/\s+/g, " ").trim();
  return line.length > 80 ? `${line.slice(0, 79)}…` : line;
}

export class ToolUse {
  readonly el = h("div", { class: "protected-tool-use" });
  private line = h("div", { class: "protected-tool-waiting" });
  private maxBytes = h("input", {
    attrs: { type: "number", min: "1", max: String(HANDLE_MAX_BYTES), "aria-label": t("Most bytes the tool may receive") },
  });
  private timers = new Set<number>();
  private readonly off: () => void;

  constructor(private tab: string, private projectId: () => string) {
    this.maxBytes.value = DEFAULT_MAX_BYTES;
    this.el.append(this.line, h("label", {}, t("The value may be at most "), this.maxBytes, t(" bytes long for the tool")));
    // Once shown and then taken off the page (the panel closed), it stops listening.
    let shown = false;
    const show = () => {
      if (this.el.isConnected) shown = true;
      else if (shown) return this.close();
      this.showWaiting();
    };
    watchers.add(show);
    this.off = () => watchers.delete(show);
    show();
  }

  // The tab became known after the section opened (it was opened for the blank tab
  // before the listing came): the waiting tool is the known tab's from now on.
  retarget(tab: string): void {
    this.tab = tab;
    this.showWaiting();
  }

  close(): void {
    this.off();
    for (const t of this.timers) window.clearTimeout(t);
    this.timers.clear();
  }

  private showWaiting(): void {
    const w = waitingTool(this.tab);
    this.line.replaceChildren(
      w
        ? tf("Waiting for your approval in this tab: {tool} ({subject}). “Let the waiting tool use it once” gives this call one item, once.", { tool: w.tool, subject: shortSubject(w.subject) })
        : t("No tool waits for your approval in this tab; a protected item can be given to a tool only while its call waits."),
    );
  }

  // Why no handle can be asked for now, or "" when one can.
  private blocked(w: WaitingTool | undefined, maxBytes: number): string {
    if (!w) return t("No tool waits for your approval in this tab, so there is no tool to give the item to.");
    if (!w.submissionId || !w.sessionId || !w.bindingId || !w.approvalId)
      return t("The waiting tool's turn cannot be named, so no handle can be bound to it.");
    if (!this.projectId()) return t("A tool can use a protected item only in a tab with a project, and this tab has none.");
    if (!Number.isInteger(maxBytes) || maxBytes < 1 || maxBytes > HANDLE_MAX_BYTES)
      return tf("The most bytes must be a whole number from 1 to {n}.", { n: HANDLE_MAX_BYTES });
    return "";
  }

  // Confirms and issues the handle for the item, then shows it in slot until it ends.
  // say reports a plain outcome; notDone a refusal of the protected frame.
  issue(item: ProtectedItem, slot: HTMLElement, say: (text: Saying, level?: "info" | "warn") => void, notDone: (what: string, err: unknown) => void): void {
    const w = waitingTool(this.tab);
    const maxBytes = Number(this.maxBytes.value);
    const why = this.blocked(w, maxBytes);
    if (why) {
      say(why, "warn");
      return;
    }
    const tool = w!;
    const projectId = this.projectId();
    confirmedCall({ purpose: "handle_issue", itemId: item.id }, (capability) =>
      call("KnowledgeIssueProtectedHandle", {
        capability,
        itemId: item.id,
        userRequestId: tool.submissionId,
        runId: tool.bindingId,
        sessionId: tool.sessionId,
        tool: tool.tool,
        argument: tool.approvalId,
        purpose: "act",
        projectId,
        maxBytes,
      }),
    ).then(
      (r) => this.showHandle(slot, tool, r.handle, r.expiresAt, say),
      (err) => notDone("Giving the item to the waiting tool", err),
    );
  }

  private showHandle(slot: HTMLElement, tool: WaitingTool, handle: string, expiresAt: number, say: (text: Saying, level?: "info" | "warn") => void): void {
    const ended = () => {
      slot.replaceChildren(
        h("div", { class: "protected-handle-expired" }, tf("The handle for {tool} ended at {time}. To give the item to a tool again, allow it again.", { tool: tool.tool, time: clock(expiresAt) })),
      );
    };
    const left = expiresAt - Date.now();
    if (left <= 0) {
      ended();
      say(() => tf("The handle for {tool} had already ended when it arrived.", { tool: tool.tool }), "warn");
      return;
    }
    const seconds = Math.round(left / 1000);
    slot.replaceChildren(
      h(
        "div",
        { class: "protected-handle" },
        h(
          "div",
          { class: "protected-handle-words" },
          tf("{tool} may use this item once, within {n} seconds: the handle works until {time} and then no more. The value itself stays in the vault.", { tool: tool.tool, n: seconds, time: clock(expiresAt) }),
        ),
        h("code", { class: "protected-handle-text" }, handle),
      ),
    );
    const timer = window.setTimeout(() => {
      this.timers.delete(timer);
      ended();
    }, left);
    this.timers.add(timer);
    say(() => tf("A one-time handle was issued for {tool}.", { tool: tool.tool }));
  }
}
