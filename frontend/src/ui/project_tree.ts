// The sidebar's tree: the global folder and every project with its colour and pin,
// their topics in the stored order (pinned first), a topic's live sessions under it
// when it has two or more, and whether each is open, running and what it is doing.
// Each folder makes new topics, is renamed in place, takes a colour of the palette and
// moves up or down (by dragging, or Alt+Arrow on its row); projects are pinned; each
// topic is renamed, pinned, deleted (its sessions stay) or trashed with its sessions.
// The tree is only what the back end listed last: it is read again on every change,
// never patched here, so a refused change shows the tree as it still is.
import type { ProjectNode, Scope, TabMeta } from "../api/types";
import { call, NotAvailable } from "../api/client";
import { h, button, menu } from "./dom";
import { reportFailure } from "./notices";
import { confirmed } from "./confirm";
import { Workspaces } from "./workspaces";
import { shownTitle } from "./stored_words";
import { windowLanguage, t, tf } from "./settings/words";

const GLOBAL_KINDS = new Set(["global_folder", "global_topic", "global_session"]);
// The sidebar order's name for the global folder.
const GLOBAL_ENTRY = "__global__";
// The colours a folder may take, and how each is drawn.
export const PALETTE: Record<string, string> = {
  red: "#e5484d",
  blue: "#3e63dd",
  pink: "#d6409f",
  teal: "#12a594",
  amber: "#ffb224",
  green: "#30a46c",
  orange: "#f76b15",
  purple: "#8e4ec6",
};

// Opens or activates the tab of a chosen topic or live session: the strip takes the
// tab the back end answers.
export type OpenTab = (open: () => Promise<TabMeta>, what: string) => void;

// What the tree needs of the workbench: opening a tab, and a look at the tabs after a
// change that may have closed some (or, failing half-way, all of them).
export interface TreeHost {
  open: OpenTab;
  tabsChanged(): void;
}

// What a session is doing now, in words; the back end's word is the row's data.
const STATUS_WORDS: Record<string, string> = {
  error: "last turn failed",
  paused: "paused",
  thinking: "working",
  streaming: "answering",
  background_job: "background job running",
  waiting_confirmation: "waiting for you",
};

function marks(n: ProjectNode): HTMLElement | "" {
  const words = [n.gone ? t("folder gone") : "", n.pinned ? t("pinned") : "", n.open ? t("open") : "", n.running ? t("running") : "", n.unsaved ? t("not saved") : ""].filter(Boolean);
  if (!words.length) return "";
  const el = h("span", { class: "tree-marks" }, ` ${words.join(", ")}`);
  // What a row says by its words only, marked too for the views that follow it.
  el.toggleAttribute("data-unsaved", !!n.unsaved);
  el.toggleAttribute("data-gone", !!n.gone);
  return el;
}

function swatch(color: string | undefined): HTMLElement {
  const el = h("span", { class: "project-color", attrs: { "data-color": color ?? "" } });
  // Only a palette name has a colour: a stored value can never become a rule of its own.
  const drawn = color ? PALETTE[color] : undefined;
  if (drawn) el.style.backgroundColor = drawn;
  return el;
}

function scopeOf(n: ProjectNode): { scope: Scope; root: string } {
  const global = GLOBAL_KINDS.has(n.kind);
  return { scope: global ? "global" : "project", root: global ? "" : (n.root ?? "") };
}

// The name a folder has in the list ReorderProjects takes.
function orderEntry(li: HTMLElement): string {
  return li.dataset.kind === "global_folder" ? GLOBAL_ENTRY : (li.dataset.root ?? "");
}

export class ProjectTree {
  readonly el = h("nav", { id: "project-tree", attrs: { "aria-label": t("Projects") } });
  private list = h("ul", { class: "tree-projects" });
  private workspaces: Workspaces;
  private asked = 0;
  // The folder being dragged, while it is.
  private dragging: HTMLElement | null = null;

  constructor(private host: TreeHost) {
    this.workspaces = new Workspaces(host);
    const openFolder = button(t("Open folder…"), () => this.workspaces.pick(), { class: "open-folder" });
    sayWhereFoldersOpen(openFolder);
    this.el.append(
      h("div", { class: "tree-tools" }, openFolder),
      this.workspaces.el,
      this.list,
    );
    this.list.addEventListener("dragover", (e) => this.dragOver(e));
    this.list.addEventListener("drop", (e) => {
      e.preventDefault();
      this.dropped();
    });
  }

  // The workspace list alone, whose "current" follows the back end's active tab.
  workspacesChanged(): void {
    this.workspaces.refresh();
  }

  refresh(): void {
    const n = ++this.asked;
    this.workspaces.refresh();
    call("ListProjectTree").then(
      (nodes) => n === this.asked && this.render(nodes),
      // A back end without the tree (a test's) leaves the sidebar empty, unsaid.
      (err) => err instanceof NotAvailable || reportFailure("The project tree", err),
    );
  }

  private render(nodes: ProjectNode[]): void {
    // The rows are made anew: the keyboard stays on the row of the same folder or
    // topic, so a key pressed during a refresh still reaches it.
    const focused = document.activeElement;
    const key =
      focused instanceof HTMLElement && focused.classList.contains("tree-row") && this.list.contains(focused)
        ? focused.closest<HTMLElement>("li[data-key]")?.dataset.key
        : undefined;
    // A row's menu the person has open stays open on the row drawn in its place.
    const opened = this.list.querySelector<HTMLDetailsElement>(".tree-menu[open]")?.closest<HTMLElement>("li[data-key]")?.dataset.key;
    this.list.replaceChildren(...nodes.map((p) => this.folder(p)));
    const row = (k: string) => [...this.list.querySelectorAll<HTMLElement>("li[data-key]")].find((e) => e.dataset.key === k);
    if (opened !== undefined) {
      const menu = row(opened)?.querySelector<HTMLDetailsElement>(":scope > .tree-row .tree-menu, :scope > .tree-line .tree-menu");
      if (menu) menu.open = true;
    }
    if (key === undefined) return;
    row(key)?.querySelector<HTMLElement>(":scope > .tree-row, :scope > .tree-line > .tree-row")?.focus();
  }

  // A refused change leaves the tree as the back end still has it.
  private failed(what: string) {
    return (err: unknown) => {
      reportFailure(what, err);
      this.refresh();
    };
  }

  private folder(p: ProjectNode): HTMLElement {
    const topics = h("ul", { class: "tree-topics" }, ...(p.children ?? []).map((t) => this.topic(t)));
    const named = shownTitle(p.label, windowLanguage());
    const label = h("span", { class: "tree-label", title: named }, named);
    const row = h("div", { class: "tree-row tree-folder", attrs: { tabindex: "0", "aria-label": tf("{name} (Alt+Up or Alt+Down moves it)", { name: named }) } }, swatch(p.projectColor), label, marks(p));
    const li = h("li", { class: "tree-project", title: p.root ?? "", attrs: { "data-key": p.key, "data-kind": p.kind, "data-root": p.root ?? "", "data-label": p.label, draggable: "true" } }, row, topics);
    const { scope, root } = scopeOf(p);
    // The folder's title keeps the row's width: a new topic is one press away, the
    // folder's other actions are in its menu.
    const more: HTMLElement[] = [
      button(t("Rename"), () => this.rename(label, p.label, (title) => call("RenameProject", root, title), t("Renaming the folder")), { class: "tree-rename" }),
      this.colourPicker(root, p.projectColor ?? ""),
    ];
    if (p.kind === "project")
      more.push(button(p.pinned ? t("Unpin") : t("Pin"), () => call("SetProjectPinned", root, !p.pinned).catch(this.failed("Pinning the project")), { class: "tree-pin" }));
    more.push(
      button(t("Move up"), () => this.move(li, -1), { class: "tree-up", title: t("Move up") }),
      button(t("Move down"), () => this.move(li, 1), { class: "tree-down", title: t("Move down") }),
    );
    row.append(
      h(
        "span",
        { class: "tree-actions" },
        button("+", () => this.newTopic(scope, root), { class: "tree-new-topic", title: t("New topic") }),
        menu("⋯", more, { class: "tree-menu", label: tf("Actions for {name}", { name: named }) }),
      ),
    );
    row.addEventListener("keydown", (e) => {
      if (e.target !== row || !e.altKey || (e.key !== "ArrowUp" && e.key !== "ArrowDown")) return;
      e.preventDefault();
      this.move(li, e.key === "ArrowUp" ? -1 : 1);
    });
    li.addEventListener("dragstart", (e) => {
      // Only the folder's own row drags it, not a topic inside.
      if (e.target !== li) return;
      this.dragging = li;
      e.dataTransfer?.setData("text/plain", p.key);
      if (e.dataTransfer) e.dataTransfer.effectAllowed = "move";
    });
    li.addEventListener("dragend", () => (this.dragging = null));
    return li;
  }

  private colourPicker(root: string, current: string): HTMLSelectElement {
    const select = h("select", { class: "tree-color", attrs: { "aria-label": t("Colour") } });
    select.append(h("option", { attrs: { value: "" } }, t("No colour")));
    for (const name of Object.keys(PALETTE)) select.append(h("option", { attrs: { value: name } }, name));
    select.value = PALETTE[current] ? current : "";
    select.addEventListener("change", () => call("SetProjectColor", root, select.value).catch(this.failed("Colouring the folder")));
    return select;
  }

  private topic(t: ProjectNode): HTMLElement {
    const el = h("li", { class: "tree-topic", attrs: { "data-key": t.key, "data-kind": t.kind, "data-topic": t.topicId ?? "", "data-label": t.label } }, this.row(t));
    if (t.children?.length) el.append(h("ul", { class: "tree-sessions" }, ...t.children.map((s) => h("li", { class: "tree-session", attrs: { "data-key": s.key } }, this.row(s)))));
    return el;
  }

  // A row to choose: its label, its marks and its activity status; beside it, a
  // topic's actions.
  private row(n: ProjectNode): HTMLElement {
    const shown = shownTitle(n.label, windowLanguage());
    const label = h("span", { class: "tree-label", title: shown }, shown);
    const choose = h(
      "div",
      { class: "tree-row tree-choose", attrs: { role: "button", tabindex: "0" } },
      label,
      marks(n),
      n.status ? h("span", { class: "tree-status", attrs: { "data-status": n.status } }, ` ${STATUS_WORDS[n.status] ? t(STATUS_WORDS[n.status]!) : n.status}`) : "",
    );
    choose.addEventListener("click", (e) => {
      // The title being edited is no choice of the topic.
      if ((e.target as HTMLElement).closest(".tree-rename-field")) return;
      this.choose(n);
    });
    choose.addEventListener("keydown", (e) => {
      if (e.target !== choose || (e.key !== "Enter" && e.key !== " ")) return;
      e.preventDefault();
      this.choose(n);
    });
    const id = n.topicId ?? "";
    if ((n.kind !== "topic" && n.kind !== "global_topic") || !id) return choose;
    // The row's actions wait in its menu, so the title keeps the row's width at any
    // text size; a title still too long is cut, and shown whole on hover.
    const actions = h(
      "span",
      { class: "tree-actions" },
      menu(
        "⋯",
        [
          button(t("Rename"), () => this.rename(label, n.label, (title) => call("RenameTopic", id, title), t("Renaming the topic")), { class: "tree-rename" }),
          button(n.pinned ? t("Unpin") : t("Pin"), () => call("SetTopicPinned", id, !n.pinned).catch(this.failed("Pinning the topic")), { class: "tree-pin" }),
          button(t("Delete"), () => call("DeleteTopic", id).catch(this.failed("Deleting the topic")), { class: "tree-delete", title: t("Take the topic out of the sidebar; its sessions stay") }),
          button(t("Trash"), () => this.trash(n), { class: "tree-trash", title: t("Move the topic's sessions to the trash") }),
        ],
        { class: "tree-menu", label: tf("Actions for {name}", { name: shown }) },
      ),
    );
    return h("div", { class: "tree-line" }, choose, actions);
  }

  private choose(n: ProjectNode): void {
    const { scope, root } = scopeOf(n);
    this.openTopic(scope, root, n.topicId ?? "", n.sessionPath ?? "");
  }

  private openTopic(scope: Scope, root: string, topic: string, session: string): void {
    this.host.open(async () => {
      // A single-surface layout keeps one tab: the topic takes it over.
      const settings = await call("DesktopStartupSettings");
      if (singleSurface(settings.desktopLayoutStyle)) return call("ActivateTopic", scope, root, topic, session);
      if (session) return call("OpenTopicSession", scope, root, topic, session);
      return scope === "global" ? call("OpenGlobalTab", topic) : call("OpenProjectTab", root, topic);
    }, t("Opening the topic"));
  }

  // The new topic comes first in its folder (the tree event shows it) and opens.
  private newTopic(scope: Scope, root: string): void {
    call("CreateTopic", scope, root, "").then((t) => this.openTopic(scope, root, t.id, ""), this.failed("Creating a topic"));
  }

  // In place: Enter saves (a blank title is the back end's to fill), Escape or leaving
  // the field keeps the title as it was.
  private rename(label: HTMLElement, title: string, save: (title: string) => Promise<null>, what: string): void {
    const field = h("input", { class: "tree-rename-field", attrs: { type: "text", "aria-label": t("Title") } });
    field.value = title;
    // The folder does not drag while its text is being selected.
    const folder = label.closest<HTMLElement>(".tree-project");
    folder?.setAttribute("draggable", "false");
    let done = false;
    const finish = (keep: boolean) => {
      if (done) return;
      done = true;
      folder?.setAttribute("draggable", "true");
      field.replaceWith(label);
      if (keep) save(field.value.trim()).catch(this.failed(what));
    };
    field.addEventListener("keydown", (e) => {
      e.stopPropagation();
      if (e.key === "Enter") {
        e.preventDefault();
        finish(true);
      } else if (e.key === "Escape") {
        e.preventDefault();
        finish(false);
      }
    });
    field.addEventListener("blur", () => finish(false));
    label.replaceWith(field);
    field.focus();
    field.select();
  }

  // The topic's sessions in the session list, when that list is the topic's folder's.
  private async sessionCount(n: ProjectNode): Promise<number | null> {
    const [tabs, rows] = await Promise.all([call("ListTabs"), call("ListSessions")]);
    const active = tabs.find((t) => t.active);
    const { scope, root } = scopeOf(n);
    const same = active && active.scope === scope && (scope === "global" || active.workspaceRoot === root);
    return same ? rows.filter((r) => r.topicId === n.topicId).length : null;
  }

  private async trash(n: ProjectNode): Promise<void> {
    const id = n.topicId ?? "";
    let count: number | null = null;
    try {
      count = await this.sessionCount(n);
    } catch {
      count = null;
    }
    const sessions = count === null ? t("its sessions") : count === 1 ? t("its 1 session") : tf("its {n} sessions", { n: count });
    const ok = await confirmed(
      t("Trash topic"),
      tf("Trash the topic \"{title}\" and {sessions}?", { title: n.label, sessions }),
      t("Its tabs close and its sessions move to the trash, from where each can be restored."),
      t("Trash"),
    );
    if (!ok) return;
    call("TrashTopic", id).then(
      () => this.host.tabsChanged(),
      (err) => {
        reportFailure("Trashing the topic", err);
        this.refresh();
        // A trash that failed half-way may have closed the topic's tabs all the same.
        this.host.tabsChanged();
      },
    );
  }

  // One step up or down among the folders, then the whole order to the back end.
  private move(li: HTMLElement, by: number): void {
    const folders = [...this.list.children] as HTMLElement[];
    const i = folders.indexOf(li);
    const j = i + by;
    if (i < 0 || j < 0 || j >= folders.length) return;
    if (by < 0) folders[j].before(li);
    else folders[j].after(li);
    li.querySelector<HTMLElement>(".tree-folder")?.focus();
    this.sendOrder();
  }

  private dragOver(e: DragEvent): void {
    const li = this.dragging;
    if (!li) return;
    e.preventDefault();
    const over = (e.target as HTMLElement).closest<HTMLElement>(".tree-project");
    if (!over || over === li || over.parentElement !== this.list) return;
    const box = over.getBoundingClientRect();
    if (e.clientY < box.top + box.height / 2) over.before(li);
    else over.after(li);
  }

  private dropped(): void {
    if (!this.dragging) return;
    this.dragging = null;
    this.sendOrder();
  }

  // Every folder shown, in the order shown: the roots of the projects, and the
  // global folder's entry where it stands.
  private sendOrder(): void {
    const order = ([...this.list.children] as HTMLElement[]).map(orderEntry);
    // A tree asked for before the move would put the folders back as they were; the
    // back end's answer to the order refreshes the tree instead.
    ++this.asked;
    call("ReorderProjects", order).catch(this.failed("Reordering the folders"));
  }
}

export function singleSurface(style: string): boolean {
  const s = style.trim().toLowerCase();
  return s === "workbench" || s === "creation";
}

// Where an opened folder goes, said on the controls that open one: the layouts of one
// tab at a time put it in place of the tab in view, the classic one beside it.
export function sayWhereFoldersOpen(...controls: HTMLElement[]): void {
  const say = (one: boolean) => {
    const words = one
      ? t("Opens the folder in place of the tab in view: this layout shows one tab at a time (the classic layout in Settings puts tabs side by side).")
      : t("Opens the folder in a new tab.");
    for (const c of controls) {
      c.title = words;
      c.setAttribute("aria-description", words);
      c.dataset.opens = one ? "in-place" : "new-tab";
    }
  };
  // The layout comes with the page's one read of its start-up settings (and again with
  // a change of it), onto the document's root: the words follow it from there.
  const root = document.documentElement;
  const follow = () => {
    if (root.dataset.layoutStyle !== undefined) say(singleSurface(root.dataset.layoutStyle));
  };
  follow();
  new MutationObserver(follow).observe(root, { attributes: true, attributeFilter: ["data-layout-style"] });
}
