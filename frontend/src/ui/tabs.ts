// The tabs strip: one entry per workspace tab, the active one marked, with the
// controls to open, close and reorder tabs. Tabs come from the back end's listing;
// a tab that only shows up in an event is added so that its conversation is visible.
import type { TabMeta } from "../api/types";
import { call } from "../api/client";
import { h, button } from "./dom";
import { reportFailure } from "./notices";

export interface TabEntry {
  id: string;
  title: string;
  meta?: TabMeta;
}

export class TabStrip {
  readonly el = h("nav", { id: "tabs", attrs: { role: "tablist" } });
  private list = h("div", { class: "tab-list" });
  private tabs: TabEntry[] = [];
  active = "";

  constructor(private onSelect: (id: string) => void) {
    const path = h("input", { class: "open-path", attrs: { type: "text", placeholder: "Project folder path" } });
    const open = () => {
      const root = path.value.trim();
      if (!root) return;
      call("OpenProjectTab", root, "").then((m) => this.adopt(m), (err) => reportFailure("Opening a project", err));
    };
    path.addEventListener("keydown", (e) => e.key === "Enter" && open());
    this.el.append(
      this.list,
      path,
      button("Open", open, { title: "Open the project at the typed path (a folder dialog comes later)" }),
      button("Global", () => call("OpenGlobalTab", "").then((m) => this.adopt(m), (err) => reportFailure("The global workspace", err)), {
        title: "Open the global workspace",
      }),
      button("+", () => call("EnsureBlankTab", "global", "").then((m) => this.adopt(m), (err) => reportFailure("A blank tab", err)), {
        title: "New blank tab",
      }),
    );
  }

  // Reads the back end's tabs; without a listing the strip keeps what events showed.
  refresh(): void {
    call("ListTabs").then(
      (metas) => {
        this.tabs = metas.map((m) => ({ id: m.id, title: m.topicTitle || m.workspaceName || m.label, meta: m }));
        const active = metas.find((m) => m.active);
        if (active) this.active = active.id;
        this.render();
        if (this.active) this.onSelect(this.active);
      },
      () => {},
    );
  }

  meta(id: string): TabMeta | undefined {
    return this.tabs.find((t) => t.id === id)?.meta;
  }

  ensure(id: string): void {
    if (this.tabs.some((t) => t.id === id)) return;
    this.tabs.push({ id, title: id });
    if (!this.active) this.select(id);
    this.render();
  }

  private adopt(m: TabMeta): void {
    const i = this.tabs.findIndex((t) => t.id === m.id);
    const entry = { id: m.id, title: m.topicTitle || m.workspaceName || m.label, meta: m };
    if (i < 0) this.tabs.push(entry);
    else this.tabs[i] = entry;
    this.select(m.id);
  }

  select(id: string): void {
    this.active = id;
    this.render();
    this.onSelect(id);
    call("SetActiveTab", id).catch(() => {});
  }

  private move(id: string, by: number): void {
    const i = this.tabs.findIndex((t) => t.id === id);
    const j = i + by;
    if (i < 0 || j < 0 || j >= this.tabs.length) return;
    [this.tabs[i], this.tabs[j]] = [this.tabs[j], this.tabs[i]];
    this.render();
    call("ReorderTabs", this.tabs.map((t) => t.id)).catch((err) => reportFailure("Reordering tabs", err));
  }

  private close(id: string): void {
    call("CloseTab", id).then(
      () => {
        this.tabs = this.tabs.filter((t) => t.id !== id);
        if (this.active === id) this.select(this.tabs[0]?.id ?? "");
        this.render();
      },
      (err) => reportFailure("Closing a tab", err),
    );
  }

  private render(): void {
    this.list.replaceChildren(
      ...this.tabs.map((t) => {
        const tab = h(
          "div",
          { class: t.id === this.active ? "tab active" : "tab", attrs: { role: "tab", "data-tab": t.id } },
          h("span", { class: "tab-title" }, t.title),
        );
        tab.addEventListener("click", () => this.select(t.id));
        tab.addEventListener("keydown", (e) => {
          if (e.altKey && e.key === "ArrowLeft") this.move(t.id, -1);
          if (e.altKey && e.key === "ArrowRight") this.move(t.id, 1);
        });
        tab.tabIndex = 0;
        tab.append(button("×", () => this.close(t.id), { class: "tab-close", title: "Close tab" }));
        return tab;
      }),
    );
  }
}
