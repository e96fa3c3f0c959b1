// The sidebar's tree: the global folder and every project with its colour and pin,
// their topics in the stored order (pinned first), a topic's live sessions under it
// when it has two or more, and whether each is open, running and what it is doing.
// The tree is only what the back end listed last: it is read again on every change,
// never patched here.
import type { ProjectNode, TabMeta } from "../api/types";
import { call, NotAvailable } from "../api/client";
import { h } from "./dom";
import { reportFailure } from "./notices";

const GLOBAL_KINDS = new Set(["global_folder", "global_topic", "global_session"]);

// Opens or activates the tab of a chosen topic or live session: the strip takes the
// tab the back end answers.
export type OpenTab = (open: () => Promise<TabMeta>, what: string) => void;

function marks(n: ProjectNode): HTMLElement | "" {
  const words = [n.pinned ? "pinned" : "", n.open ? "open" : "", n.running ? "running" : ""].filter(Boolean);
  return words.length ? h("span", { class: "tree-marks" }, ` ${words.join(", ")}`) : "";
}

function swatch(color: string | undefined): HTMLElement {
  const el = h("span", { class: "project-color", attrs: { "data-color": color ?? "" } });
  // The style property takes a colour or nothing: a stored value can never become
  // a rule of its own.
  if (color) el.style.backgroundColor = color;
  return el;
}

export class ProjectTree {
  readonly el = h("nav", { id: "project-tree", attrs: { "aria-label": "Projects" } });
  private list = h("ul", { class: "tree-projects" });
  private asked = 0;

  constructor(private open: OpenTab) {
    this.el.append(this.list);
  }

  refresh(): void {
    const n = ++this.asked;
    call("ListProjectTree").then(
      (nodes) => n === this.asked && this.render(nodes),
      // A back end without the tree (a test's) leaves the sidebar empty, unsaid.
      (err) => err instanceof NotAvailable || reportFailure("The project tree", err),
    );
  }

  private render(nodes: ProjectNode[]): void {
    this.list.replaceChildren(...nodes.map((p) => this.project(p)));
  }

  private project(p: ProjectNode): HTMLElement {
    const topics = h("ul", { class: "tree-topics" }, ...(p.children ?? []).map((t) => this.topic(t)));
    return h(
      "li",
      { class: "tree-project", title: p.root ?? "", attrs: { "data-key": p.key, "data-kind": p.kind } },
      h("div", { class: "tree-row" }, swatch(p.projectColor), h("span", { class: "tree-label" }, p.label), marks(p)),
      topics,
    );
  }

  private topic(t: ProjectNode): HTMLElement {
    const el = h("li", { class: "tree-topic", attrs: { "data-key": t.key, "data-kind": t.kind, "data-topic": t.topicId ?? "" } }, this.row(t));
    if (t.children?.length) el.append(h("ul", { class: "tree-sessions" }, ...t.children.map((s) => h("li", { class: "tree-session", attrs: { "data-key": s.key } }, this.row(s)))));
    return el;
  }

  // A row to choose: its label, its marks and its activity status.
  private row(n: ProjectNode): HTMLElement {
    const row = h(
      "div",
      { class: "tree-row tree-choose", attrs: { role: "button", tabindex: "0" } },
      h("span", { class: "tree-label" }, n.label),
      marks(n),
      n.status ? h("span", { class: "tree-status" }, ` ${n.status}`) : "",
    );
    const choose = () => this.choose(n);
    row.addEventListener("click", choose);
    row.addEventListener("keydown", (e) => {
      if (e.key !== "Enter" && e.key !== " ") return;
      e.preventDefault();
      choose();
    });
    return row;
  }

  private choose(n: ProjectNode): void {
    const global = GLOBAL_KINDS.has(n.kind);
    const scope = global ? "global" : "project";
    const root = global ? "" : (n.root ?? "");
    const topic = n.topicId ?? "";
    const session = n.sessionPath ?? "";
    this.open(async () => {
      // A single-surface layout keeps one tab: the topic takes it over.
      const settings = await call("DesktopStartupSettings");
      if (singleSurface(settings.desktopLayoutStyle)) return call("ActivateTopic", scope, root, topic, session);
      if (session) return call("OpenTopicSession", scope, root, topic, session);
      return global ? call("OpenGlobalTab", topic) : call("OpenProjectTab", root, topic);
    }, "Opening the topic");
  }
}

export function singleSurface(style: string): boolean {
  const s = style.trim().toLowerCase();
  return s === "workbench" || s === "creation";
}
