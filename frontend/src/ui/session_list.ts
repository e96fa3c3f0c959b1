// The sessions of the active directory and the trash, read-only, in a fold beside
// the conversation: each row's title (or its first words), its last activity and
// whether it is the current session or open in a tab. The lists are fetched when the
// fold opens and again on every change of the project tree while it stays open.
import type { SessionListRow } from "../api/types";
import { call } from "../api/client";
import { h } from "./dom";
import { reportFailure } from "./notices";

// Local time to the minute, the same on every machine's locale.
export function sessionTime(ms: number): string {
  if (!ms) return "";
  const d = new Date(ms);
  const two = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

function sessionRow(r: SessionListRow, trashed: boolean): HTMLElement {
  const marks = [r.current ? "current" : "", r.open ? "open" : ""].filter(Boolean);
  return h(
    "li",
    { class: "session-row", title: r.path, attrs: { "data-path": r.path } },
    h("span", { class: "session-title" }, r.title || r.preview || "(empty session)"),
    " ",
    h("span", { class: "session-when" }, trashed ? `deleted ${sessionTime(r.deletedAt ?? 0)}` : sessionTime(r.lastActivityAt)),
    marks.length ? h("span", { class: "session-marks" }, ` ${marks.join(", ")}`) : "",
  );
}

export class SessionSidebar {
  readonly el = h("details", { id: "session-sidebar" });
  private sessions = h("ul", { class: "session-list" });
  private trash = h("ul", { class: "trash-list" });
  // Answers to an older fetch that arrive after a newer one are dropped.
  private asked = 0;

  constructor() {
    this.el.append(
      h("summary", {}, "Sessions"),
      this.sessions,
      h("div", { class: "card-title" }, "Trash"),
      this.trash,
    );
    this.el.addEventListener("toggle", () => this.refresh());
  }

  refresh(): void {
    if (!(this.el as HTMLDetailsElement).open) return;
    const n = ++this.asked;
    const fill = (list: HTMLElement, trashed: boolean) => (rows: SessionListRow[]) => {
      if (n !== this.asked) return;
      list.replaceChildren(
        ...(rows.length ? rows.map((r) => sessionRow(r, trashed)) : [h("li", { class: "session-none" }, trashed ? "The trash is empty." : "No sessions yet.")]),
      );
    };
    call("ListSessions").then(fill(this.sessions, false), (err) => reportFailure("The session list", err));
    call("ListTrashedSessions").then(fill(this.trash, true), (err) => reportFailure("The trash list", err));
  }
}
