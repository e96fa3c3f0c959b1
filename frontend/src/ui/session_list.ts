// The sessions of the active directory and the trash in a fold beside the
// conversation: each row's title (or its first words), its turns, its last activity,
// whether it is the current session or open in a tab, and a chat-bot session's
// channel. A session row resumes, previews (its history read from the file, no tab
// opened), renames or deletes its session; a trash row restores or purges it. The lists are fetched when the fold opens and again on every
// change of the project tree while it stays open: the page never patches them.
import type { HistoryMessage, HistoryPage, SessionListRow } from "../api/types";
import { call } from "../api/client";
import { h, button } from "./dom";
import { reportFailure } from "./notices";
import { confirmed } from "./confirm";
import { previewEntries } from "./history_view";
import { shownTitle } from "./stored_words";
import { windowLanguage, t, tf } from "./settings/words";

// User turns the newest history page holds when a session is resumed.
export const RESUME_PAGE_TURNS = 20;

// What the fold needs of the workbench: the active tab and whether the back end holds
// it active, a tab's conversation replaced by the resumed session's newest history
// page or its whole history, and a look at the tabs after a removal that may have
// closed some (or, failing half-way, all of them).
export interface SessionHost {
  activeTab(): string;
  holdsActive(tab: string): boolean;
  resumed(tab: string, page: HistoryPage, readOnly: boolean): void;
  resumedWhole(tab: string, messages: HistoryMessage[], readOnly: boolean): void;
  tabsChanged(): void;
}

// Local time to the minute, the same on every machine's locale.
export function sessionTime(ms: number): string {
  if (!ms) return "";
  const d = new Date(ms);
  const two = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

function rowTitle(r: SessionListRow): string {
  return shownTitle(r.title ?? "", windowLanguage()) || r.preview || t("(empty session)");
}

function sessionRow(r: SessionListRow, trashed: boolean): HTMLElement {
  const marks = [r.current ? t("current") : "", r.open ? t("open") : ""].filter(Boolean);
  return h(
    "li",
    { class: "session-row", title: r.path, attrs: { "data-path": r.path } },
    h("span", { class: "session-title", title: rowTitle(r) }, rowTitle(r)),
    " ",
    r.kind === "channel" ? h("span", { class: "session-channel" }, r.channelLabel || r.channel || t("channel")) : "",
    trashed ? "" : h("span", { class: "session-turns" }, (r.turns === 1 ? t("1 turn ") : tf("{n} turns ", { n: r.turns }))),
    h("span", { class: "session-when" }, trashed ? tf("deleted {when}", { when: sessionTime(r.deletedAt ?? 0) }) : sessionTime(r.lastActivityAt)),
    marks.length ? h("span", { class: "session-marks" }, ` ${marks.join(", ")}`) : "",
  );
}

export class SessionSidebar {
  readonly el = h("details", { id: "session-sidebar" });
  private sessions = h("ul", { class: "session-list" });
  private trash = h("ul", { class: "trash-list" });
  // A session's history read from its file, shown until closed or another is shown.
  private preview = h("section", { class: "session-preview", attrs: { "aria-label": t("Session preview") } });
  // Answers to an older fetch that arrive after a newer one are dropped.
  private asked = 0;
  // The session whose title is being edited, if any.
  private editing: { path: string; field: HTMLInputElement; title: HTMLElement; finish: (save: boolean) => void } | null = null;

  constructor(private host: SessionHost) {
    this.el.append(
      h("summary", {}, t("Sessions")),
      this.sessions,
      this.preview,
      h("div", { class: "card-title" }, t("Trash")),
      this.trash,
    );
    this.preview.hidden = true;
    this.el.addEventListener("toggle", () => this.refresh());
  }

  refresh(): void {
    if (!(this.el as HTMLDetailsElement).open) return;
    const n = ++this.asked;
    const fill = (list: HTMLElement, trashed: boolean) => (rows: SessionListRow[]) => {
      if (n !== this.asked) return;
      list.replaceChildren(
        ...(rows.length ? rows.map((r) => this.withActions(sessionRow(r, trashed), r, trashed)) : [h("li", { class: "session-none" }, trashed ? t("The trash is empty.") : t("No sessions yet."))]),
      );
      if (!trashed) this.keepEditing();
    };
    call("ListSessions").then(fill(this.sessions, false), (err) => reportFailure("The session list", err));
    call("ListTrashedSessions").then(fill(this.trash, true), (err) => reportFailure("The trash list", err));
  }

  private withActions(row: HTMLElement, r: SessionListRow, trashed: boolean): HTMLElement {
    const actions = h("span", { class: "session-actions" });
    if (trashed)
      actions.append(
        button(t("Restore"), () => call("RestoreSession", r.path).catch((err) => reportFailure("Restoring the session", err)), { class: "session-restore" }),
        button(t("Purge"), () => this.purge(r), { class: "session-purge" }),
      );
    else
      actions.append(
        button(t("Resume"), () => this.resume(r), { class: "session-resume" }),
        button(t("Preview"), () => this.showPreview(r), { class: "session-preview-open" }),
        button(t("Rename"), () => this.rename(row, r), { class: "session-rename" }),
        button(t("Delete"), () => this.remove(r), { class: "session-delete" }),
      );
    row.append(" ", actions);
    return row;
  }

  // Into the active tab; a chat-bot session opens there read-only.
  private resume(r: SessionListRow): void {
    const tab = this.host.activeTab();
    if (!tab) return;
    const channel = r.kind === "channel";
    const page = channel
      ? call("OpenChannelSessionPageForTab", tab, r.path, RESUME_PAGE_TURNS)
      : this.host.holdsActive(tab)
        ? call("ResumeSessionPage", r.path, RESUME_PAGE_TURNS)
        : call("ResumeSessionPageForTab", tab, r.path, RESUME_PAGE_TURNS);
    page.then(
      (p) => this.host.resumed(tab, p, channel),
      (err) => reportFailure("Resuming the session", err),
    );
  }

  // From its preview, which showed the whole history: the active tab takes the session
  // with all of it; a chat-bot session opens there read-only.
  private resumeWhole(r: SessionListRow): void {
    const tab = this.host.activeTab();
    if (!tab) return;
    const channel = r.kind === "channel";
    const whole = channel
      ? call("OpenChannelSessionForTab", tab, r.path)
      : this.host.holdsActive(tab)
        ? call("ResumeSession", r.path)
        : call("ResumeSessionForTab", tab, r.path);
    whole.then(
      (messages) => {
        this.preview.hidden = true;
        this.host.resumedWhole(tab, messages, channel);
      },
      (err) => reportFailure("Resuming the session", err),
    );
  }

  // Read-only and in the fold: the session stays where it is, no tab changes.
  private showPreview(r: SessionListRow): void {
    call("PreviewSession", r.path).then(
      (messages) => {
        const body = h("div", { class: "preview-body" }, ...previewEntries(messages));
        if (!body.childElementCount) body.append(h("div", { class: "phase" }, t("Nothing to show yet.")));
        this.preview.replaceChildren(
          h(
            "div",
            { class: "preview-head" },
            h("span", { class: "preview-title" }, rowTitle(r)),
            " ",
            button(t("Resume"), () => this.resumeWhole(r), { class: "preview-resume" }),
            " ",
            button(t("Close"), () => (this.preview.hidden = true), { class: "preview-close" }),
          ),
          body,
        );
        this.preview.dataset.path = r.path;
        this.preview.hidden = false;
      },
      (err) => reportFailure("The session preview", err),
    );
  }

  // In place: Enter saves (a blank title clears it), Escape keeps the title as it
  // was. The field outlives a fetch of the list in the meantime: it moves into the
  // row of the same session.
  private rename(row: HTMLElement, r: SessionListRow): void {
    const title = row.querySelector<HTMLElement>(".session-title");
    if (!title) return;
    this.editing?.finish(false);
    const field = h("input", { class: "session-rename-field", attrs: { type: "text", "aria-label": t("Session title") } });
    field.value = r.title ?? "";
    const editing = {
      path: r.path,
      field,
      title,
      finish: (save: boolean) => {
        if (this.editing !== editing) return;
        this.editing = null;
        field.replaceWith(editing.title);
        if (save) call("RenameSession", r.path, field.value.trim()).catch((err) => reportFailure("Renaming the session", err));
      },
    };
    field.addEventListener("keydown", (e) => {
      if (e.key === "Enter") editing.finish(true);
      if (e.key === "Escape") {
        e.preventDefault();
        editing.finish(false);
      }
    });
    this.editing = editing;
    title.replaceWith(field);
    field.focus();
  }

  private keepEditing(): void {
    const e = this.editing;
    if (!e) return;
    const row = [...this.sessions.querySelectorAll<HTMLElement>(".session-row")].find((r) => r.dataset.path === e.path);
    const title = row?.querySelector<HTMLElement>(".session-title");
    if (!title) {
      this.editing = null;
      return;
    }
    e.title = title;
    // Taking the old rows out took the focus from the field with them.
    title.replaceWith(e.field);
    e.field.focus();
  }

  private async remove(r: SessionListRow): Promise<void> {
    const ok = await confirmed(t("Delete session"), tf("Delete the session \"{title}\"?", { title: rowTitle(r) }), t("Its tabs close and it moves to the trash, from where it can be restored."), t("Delete"));
    if (!ok) return;
    call("DeleteSession", r.path).then(
      () => this.host.tabsChanged(),
      (err) => {
        reportFailure("Deleting the session", err);
        // A deletion that failed half-way may have closed the session's tabs all the same.
        this.host.tabsChanged();
      },
    );
  }

  private async purge(r: SessionListRow): Promise<void> {
    const ok = await confirmed(t("Purge session"), tf("Purge the session \"{title}\" for good?", { title: rowTitle(r) }), t("It cannot be restored afterwards."), t("Purge"));
    // Purging changes no topic, so no tree event follows: the lists are read here.
    if (ok)
      call("PurgeTrashedSession", r.path).then(
        () => this.refresh(),
        (err) => reportFailure("Purging the session", err),
      );
  }
}
