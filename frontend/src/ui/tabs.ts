// The tabs strip: one entry per workspace tab, the active one marked, with the
// controls to open, close and reorder tabs. Tabs come from the back end's listing;
// a tab that only shows up in an event is added so that its conversation is visible.
//
// The strip's calls go to the back end one after another. Its calls are answered
// concurrently, so a listing asked for before a tab was opened, closed or moved
// could otherwise arrive after that change and put the strip back as it was, and
// the next reorder would then name other tabs than the back end holds.
import type { TabMeta } from "../api/types";
import { call, tabMoveMark } from "../api/client";
import { takeTabListing } from "../main_startup";
import { h, button } from "./dom";
import { reportFailure, tabPassed } from "./notices";
import { sayWhereFoldersOpen, singleSurface } from "./project_tree";
import { shownTitle } from "./stored_words";
import { t, windowLanguage } from "./settings/words";
import { goneWords, unsavedWords } from "./status";

export interface TabEntry {
  id: string;
  title: string;
  // The project folder's name, beside a topic title that does not say which folder.
  folder?: string;
  meta?: TabMeta;
}

function entryOf(m: TabMeta): TabEntry {
  const title = shownTitle(m.topicTitle ?? "", windowLanguage()) || m.workspaceName || m.label;
  const folder = m.scope === "project" && m.workspaceName && m.workspaceName !== title ? m.workspaceName : undefined;
  return { id: m.id, title, folder, meta: m };
}

export class TabStrip {
  readonly el = h("nav", { id: "tabs", attrs: { role: "tablist" } });
  private list = h("div", { class: "tab-list" });
  private tabs: TabEntry[] = [];
  // Tabs closed here: one that was busy goes on with its turn and may still send an
  // event, which must not bring it back into the strip.
  private closed = new Set<string>();
  private chain: Promise<unknown> = Promise.resolve();
  private listingQueued = false;
  // Counts the switches, moves and settings changes made here ahead of the back end:
  // a listing read before one of them shows the tabs as they were, and is read again
  // after it.
  private edits = 0;
  // Those waiting for the strip to know a tab to show.
  private waitingForActive: (() => void)[] = [];
  active = "";
  // The tab a listing named active, with the mark it was read at: while no tab was
  // switched, opened, closed or removed since, the back end still holds it active.
  private held = { id: "", mark: -1 };

  // onSaved runs once the back end has made a chosen tab the active one, for what it
  // marks by the active tab (the workspace list's "current"). onSelect hears whether
  // the tab was only learnt (a listing or an event naming the tab the back end holds
  // active) rather than chosen or opened here.
  // onListed hears every listing (whole) and opened tab's record before the strip
  // shows it, and a listing that could not be read (none, whole): the events of a tab
  // wait until its record tells where its turn stands.
  constructor(
    private onSelect: (id: string, learnt: boolean) => void,
    private onSaved: () => void = () => {},
    private onListed: (metas: TabMeta[], whole: boolean) => void = () => {},
  ) {
    const path = h("input", { class: "open-path", attrs: { type: "text", placeholder: t("Project folder path") } });
    // A typed folder opens as a chosen one does ("Open folder…" in the sidebar): in a
    // new tab, or in the layouts of one tab at a time in place of the tab in view.
    const open = () => {
      const root = path.value.trim();
      if (!root) return;
      call("DesktopStartupSettings").then(
        (s) => {
          if (!singleSurface(s.desktopLayoutStyle)) return this.opened(() => call("OpenProjectTab", root, ""), "Opening a project");
          call("SwitchWorkspace", root).then(
            () => this.refresh(),
            (err) => reportFailure("Opening a project", err),
          );
        },
        (err) => reportFailure("Opening a project", err),
      );
    };
    path.addEventListener("keydown", (e) => e.key === "Enter" && open());
    const openButton = button(t("Open"), open, { class: "open-path-go" });
    sayWhereFoldersOpen(openButton, path);
    this.el.append(
      this.list,
      path,
      openButton,
      button(t("Global"), () => this.opened(() => call("OpenGlobalTab", ""), "The global workspace"), {
        title: t("Open the global workspace"),
      }),
      button("+", () => this.opened(() => call("EnsureBlankTab", "global", ""), "A blank tab"), {
        title: t("New blank tab"),
      }),
    );
  }

  // Reads the back end's tabs; without a listing the strip keeps what events showed.
  // Asked for again while one waits its turn, the waiting one serves both.
  refresh(): void {
    if (this.listingQueued) return;
    this.listingQueued = true;
    const edits = this.edits;
    this.inTurn(() => {
      this.listingQueued = false;
      const mark = tabMoveMark();
      // The first listing was asked for as the page's entry ran, if no tab moved since.
      return (takeTabListing(mark) ?? call("ListTabs")).then((metas) => {
        this.onListed(metas, true);
        if (edits === this.edits) this.apply(metas, mark);
        else this.refresh();
      });
    }).catch(() => this.onListed([], true));
  }

  // The back end took a change of a tab's settings: a listing read before it would
  // show the settings it replaced, so that one is read again.
  changed(): void {
    this.edits++;
    this.refresh();
  }

  // Resolves once a tab is active here: at once, or when the listing or an event
  // names the first one.
  known(): Promise<void> {
    if (this.active) return Promise.resolve();
    return new Promise((resolve) => this.waitingForActive.push(resolve));
  }

  // Whether the back end holds this tab active and nothing on its way may change that:
  // its methods of the active tab then act on exactly this tab.
  holdsActive(id: string): boolean {
    const mark = tabMoveMark();
    return id !== "" && id === this.held.id && mark >= 0 && mark === this.held.mark;
  }

  meta(id: string): TabMeta | undefined {
    return this.tabs.find((t) => t.id === id)?.meta;
  }

  ensure(id: string): void {
    if (this.closed.has(id) || this.tabs.some((t) => t.id === id)) return;
    this.tabs.push({ id, title: id });
    if (!this.active) this.show(id, true);
    else this.render();
    // The back end's listing gives the tab its name and place, if it has the tab.
    this.refresh();
  }

  select(id: string): void {
    this.show(id);
    this.edits++;
    // A switch the back end could not keep (its session or the tabs file could not be
    // saved) did not happen: its listing shows the tab that is still active.
    this.inTurn(() => call('SetActiveTab', id)).then(
      () => this.onSaved(),
      (err) => {
        reportFailure("Switching tabs", err, id);
        this.refresh();
      },
    );
  }

  private inTurn<R>(f: () => Promise<R>): Promise<R> {
    const p = this.chain.then(f);
    this.chain = p.catch(() => {});
    return p;
  }

  private apply(metas: TabMeta[], mark: number): void {
    // A removal that failed half-way may leave no tab of those listed before: the user
    // gets a blank one, so there is always a composer.
    if (!metas.length && this.tabs.some((t) => t.meta)) {
      this.opened(() => call("DesktopStartupSettings").then((s) => (singleSurface(s.desktopLayoutStyle) ? call("EnsureBlankSurface", "global", "") : call("EnsureBlankTab", "global", ""))), "A blank tab");
      return;
    }
    const listed = new Set(metas.map((m) => m.id));
    for (const id of listed) this.closed.delete(id);
    // A tab the back end listed before and no longer has is closed, wherever it was
    // closed from: what was said about it goes with it.
    for (const t of this.tabs) if (t.meta && !listed.has(t.id)) tabPassed(t.id);
    // Tabs known only from their events stay, after the listed ones.
    const unlisted = this.tabs.filter((t) => !t.meta && !listed.has(t.id));
    this.tabs = [...metas.map(entryOf), ...unlisted];
    const active = metas.find((m) => m.active);
    if (active) this.active = active.id;
    // A listing answered across a change of tabs may show the tabs before it or after.
    this.held = active && mark >= 0 && tabMoveMark() === mark ? { id: active.id, mark } : { id: "", mark: -1 };
    this.render();
    if (this.active) this.onSelect(this.active, true);
    this.activeKnown();
  }

  private activeKnown(): void {
    if (!this.active) return;
    for (const resolve of this.waitingForActive.splice(0)) resolve();
  }

  // A tab the back end opened and made active, or found already open.
  opened(open: () => Promise<TabMeta>, what: string): void {
    this.inTurn(open).then(
      (m) => {
        this.onListed([m], false);
        const i = this.tabs.findIndex((t) => t.id === m.id);
        if (i < 0) this.tabs.push(entryOf(m));
        else this.tabs[i] = entryOf(m);
        this.show(m.id);
      },
      (err) => reportFailure(what, err),
    );
  }

  private show(id: string, learnt = false): void {
    this.active = id;
    this.render();
    this.onSelect(id, learnt);
    this.activeKnown();
  }

  // Only the tabs the back end listed are its to order.
  private move(id: string, by: number): void {
    const i = this.tabs.findIndex((t) => t.id === id);
    const j = i + by;
    if (i < 0 || j < 0 || j >= this.tabs.length) return;
    [this.tabs[i], this.tabs[j]] = [this.tabs[j], this.tabs[i]];
    this.edits++;
    this.render();
    this.list.querySelector<HTMLElement>(`[data-tab="${CSS.escape(id)}"]`)?.focus();
    const order = this.tabs.filter((t) => t.meta).map((t) => t.id);
    this.inTurn(() => call("ReorderTabs", order)).catch((err) => {
      reportFailure("Reordering tabs", err);
      this.refresh();
    });
  }

  private close(id: string): void {
    this.closed.add(id);
    this.inTurn(() => call("CloseTab", id)).then(
      () => {
        tabPassed(id);
        const at = this.tabs.findIndex((t) => t.id === id);
        this.tabs = this.tabs.filter((t) => t.id !== id);
        // The back end made the tab that took the closed one's place active, else the
        // last; its listing confirms it.
        if (this.active === id) this.show(this.tabs[Math.max(0, Math.min(at, this.tabs.length - 1))]?.id ?? "");
        else this.render();
        this.refresh();
      },
      (err) => {
        this.closed.delete(id);
        reportFailure("Closing a tab", err, id);
      },
    );
  }

  private render(): void {
    const modelWord = t("Model");
    const closeWord = t("Close tab");
    const lastWord = t("The last tab stays open");
    const unsavedWord = t("not saved");
    const goneWord = t("folder gone");
    this.list.replaceChildren(
      ...this.tabs.map((t) => {
        const tab = h(
          "div",
          { class: t.id === this.active ? "tab active" : "tab", attrs: { role: "tab", "data-tab": t.id } },
          h("span", { class: "tab-title" }, t.title),
        );
        // The model the tab runs on: a settings change can move a tab to another one
        // (its provider deleted, say) without the user touching the tab.
        if (t.meta?.label) tab.append(h("span", { class: "tab-model", title: modelWord }, t.meta.label));
        if (t.folder) {
          tab.append(h("span", { class: "tab-folder" }, t.folder));
          tab.title = `${t.title} — ${t.meta?.workspaceRoot || t.folder}`;
        }
        // A tab whose folder is gone, or whose conversation is not being saved, says
        // so wherever it stands in the strip, and on hover what to do.
        if (t.meta?.workspaceGone) {
          const said = goneWords(t.meta);
          tab.append(h("span", { class: "tab-gone", title: said.whole }, goneWord));
          tab.title = `${tab.title || t.title} — ${said.whole}`;
        }
        if (t.meta?.unsaved) {
          const said = unsavedWords(t.meta);
          tab.append(h("span", { class: "tab-unsaved", title: said.whole }, unsavedWord));
          tab.title = `${tab.title || t.title} — ${said.whole}`;
        }
        // A title cut to fit the strip is shown whole on hover.
        tab.title ||= t.title;
        tab.addEventListener("click", () => {
          if (t.id !== this.active) this.select(t.id);
        });
        tab.addEventListener("keydown", (e) => {
          if (e.altKey && e.key === "ArrowLeft") this.move(t.id, -1);
          if (e.altKey && e.key === "ArrowRight") this.move(t.id, 1);
          // Reached with Tab, a tab opens with Enter or Space as a button does.
          if ((e.key === "Enter" || e.key === " ") && e.target === tab) {
            e.preventDefault();
            if (t.id !== this.active) this.select(t.id);
          }
        });
        tab.tabIndex = 0;
        // The back end keeps one tab always open: the last one offers no close that
        // could only fail.
        const last = this.tabs.length === 1;
        const close = button("×", () => this.close(t.id), {
          class: "tab-close",
          title: last ? lastWord : closeWord,
        });
        close.disabled = last;
        // Closing a tab is not a switch to it.
        close.addEventListener("click", (e) => e.stopPropagation());
        tab.append(close);
        return tab;
      }),
    );
  }
}

