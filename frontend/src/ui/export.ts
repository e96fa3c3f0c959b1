// The tab's conversation saved as a Markdown file where the person chooses: what each
// side said, the reasoning folded into quotes, and each tool call as one line with its
// outcome. Nothing is written until a place was chosen in the save dialog.
import type { HistoryMessage } from "../api/types";
import { call } from "../api/client";
import { button, h } from "./dom";
import { reportFailure } from "./notices";
import { t, tc, tf } from "./settings/words";

type Fill = (...nodes: (Node | string)[]) => void;

export function exportConversation(tab: string, label: string, fill: Fill): void {
  void (async () => {
    try {
      const messages = await call("HistoryForTab", tab);
      if (!messages.length) {
        fill(h("p", { class: "export-said" }, t("There is nothing to export yet.")));
        return;
      }
      const path = await call("PickExportFile", `${label || tc("export file name", "conversation")}.md`, "text/markdown");
      // A cancelled dialog chooses nothing and says nothing.
      if (!path) return;
      await call("SaveExportFile", path, conversationMarkdown(messages), false);
      fill(
        h("p", { class: "export-said" }, tf("Exported the conversation to {path}.", { path })),
        button(t("Show in folder"), () => call("RevealPath", path).catch((e) => reportFailure("Showing the export", e))),
      );
    } catch (err) {
      reportFailure("Exporting the conversation", err);
    }
  })();
}

// Its headings and tool lines are written in the interface's language of the export:
// the file is for the person to read, and what each side said stays as written.
export function conversationMarkdown(messages: HistoryMessage[]): string {
  const you = tc("export heading", "You");
  const assistant = tc("export heading", "Assistant");
  const out: string[] = [];
  const results = new Map<string, HistoryMessage>();
  for (const m of messages) if (m.role === "tool" && m.toolCallId) results.set(m.toolCallId, m);
  for (const m of messages) {
    switch (m.role) {
      case "user":
        out.push(`## ${you}\n\n${m.content.trim()}`);
        break;
      case "assistant": {
        const parts: string[] = [];
        if (m.reasoning?.trim()) parts.push(m.reasoning.trim().split("\n").map((l) => `> ${l}`).join("\n"));
        if (m.content.trim()) parts.push(m.content.trim());
        for (const c of m.toolCalls ?? []) {
          const r = results.get(c.id);
          const about = c.subject || c.summary;
          const line = about ? tf("- Tool `{name}`: {about}", { name: c.name, about }) : tf("- Tool `{name}`", { name: c.name });
          parts.push(r?.toolResultError ? tf("{line} — failed: {reason}", { line, reason: r.toolResultError }) : line);
        }
        if (parts.length) out.push(`## ${assistant}\n\n${parts.join("\n\n")}`);
        break;
      }
      case "system":
      case "tool":
        // The instructions the agent was given are not the conversation, and tool
        // results went into their calls' lines.
        break;
      default:
        // Notices and the summaries of compacted turns are kept as notes.
        if ((m.summary ?? m.content).trim()) out.push(`*${(m.summary ?? m.content).trim()}*`);
    }
  }
  return `${out.join("\n\n")}\n`;
}
