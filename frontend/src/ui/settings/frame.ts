// The settings window: the page list on the left, one page at a time beside it, and
// the way back to the workbench. It opens over the workbench, which stays as it was
// underneath; each page is built afresh from the back end's views when it is shown,
// so what it shows is what holds now, and said again in a language that changes while
// it is on show.
import type { SettingsScope, SettingsSummaryView } from "../../api/types";
import { call } from "../../api/client";
import { h, button } from "../dom";
import { reportFailure } from "../notices";
import { relabelPage } from "../relabel";
import { followLanguageRead, languageRead, languageTag, onLanguage, t, tf } from "./words";
import { onceTheTabSettles } from "./settle";

// What a page is given when it is shown.
export interface SettingsContext {
  // Every request of these pages names this scope.
  readonly scope: SettingsScope;
  // The summary read when the window opened or last refreshed.
  readonly summary: SettingsSummaryView;
  // Shows another page of the window (a diagnostic's action, say).
  open(page: string): void;
  // Whether the window offers that page here, so an action can lead to it or say
  // that it is not there.
  has(page: string): boolean;
  // Reads the summary again and redraws the page list and the current page: after a
  // change that can change which pages exist (student mode, a restored snapshot).
  refresh(): Promise<void>;
  // Closes the window.
  close(): void;
}

export interface SettingsPage {
  id: string;
  title: string;
  // Offered in a student-mode tab too.
  student?: boolean;
  // Offered only while the summary names this domain (the domain pages).
  domain?: boolean;
  // Builds the page's body. It may fill the element later, as its reads answer.
  render(ctx: SettingsContext): HTMLElement;
}

export const GLOBAL_SCOPE: SettingsScope = { kind: "global" };

export class SettingsWindow {
  readonly el = h("div", { id: "settings", attrs: { role: "dialog", "aria-label": t("Settings") } });
  private nav = h("nav", { class: "settings-nav", attrs: { "aria-label": t("Settings pages") } });
  private body = h("section", { class: "settings-page" });
  private heading = h("h1");
  private back = button("", () => this.close(), { class: "settings-back" });
  private pageTitle = h("h2");
  private summary: SettingsSummaryView | null = null;
  private current = "";
  private onClose: () => void = () => {};
  // The pages and their forms are a chunk of their own, fetched when the window first
  // opens rather than with the workbench's first frame.
  private pages: SettingsPage[] = [];
  private loading: Promise<SettingsPage[]> | null = null;

  constructor(private readonly loadPages: () => Promise<SettingsPage[]>) {
    const header = h("header", { class: "settings-header" }, this.heading, this.back);
    this.el.append(header, h("div", { class: "settings-columns" }, this.nav, this.body));
    this.el.hidden = true;
    this.drawWords();
    // The page on show is not drawn anew (that would lose what the person typed, chose
    // or opened in it): its texts are said again where they stand.
    onLanguage(() => {
      this.drawWords();
      if (this.el.hidden) return;
      relabelPage(this.body);
      // The words around the field the person is in may take more room in the new
      // language: the field stays in sight, where they were looking.
      const at = document.activeElement;
      if (at instanceof HTMLElement && at !== this.body && this.body.contains(at)) at.scrollIntoView({ block: "nearest" });
    });
    this.el.addEventListener("keydown", (e) => {
      if (e.key === "Escape" && !e.defaultPrevented) {
        e.preventDefault();
        this.close();
      }
    });
  }

  get isOpen(): boolean {
    return !this.el.hidden;
  }

  // Opens the window on a page (the first offered one by default); closed() runs once
  // it is closed again.
  async open(page = "", closed: () => void = () => {}): Promise<void> {
    this.onClose = closed;
    this.el.hidden = false;
    // Keys reach the window from its opening, while its pages are still being read:
    // Escape then closes it as it does once they are shown.
    this.back.focus();
    // The page list appears only with the page it opens on: a list drawn before the
    // language was read would let the user pick a page that the opening then replaced.
    const [read, , loaded] = await Promise.all([this.readSummary(false), this.readLanguage(), this.readPages()]);
    if (this.el.hidden) return;
    if (!read || !loaded) {
      // The window says why it has no pages; keys still reach it, Escape among them.
      this.focusPage();
      return;
    }
    this.drawNav();
    this.show(page || this.current);
    this.focusPage();
  }

  close(): void {
    if (this.el.hidden) return;
    this.el.hidden = true;
    // The list goes too: opened again, the window shows it only with the page it opens
    // on, so no page picked from an old list is replaced by the opening.
    this.nav.replaceChildren();
    this.body.replaceChildren();
    this.onClose();
  }

  // The pages the summary allows: the student pages in a student-mode tab, and the
  // domain pages only for the domains it names.
  offered(): SettingsPage[] {
    const s = this.summary;
    if (!s) return [];
    return this.pages.filter((p) => (!s.studentMode || p.student) && (!p.domain || s.domains.includes(p.id as never)));
  }

  // The window speaks the desktop language from the start; a language that cannot be
  // read leaves the one the window last had.
  private async readLanguage(): Promise<void> {
    const read = languageRead();
    try {
      followLanguageRead((await call("DesktopStartupSettings")).desktopLanguage ?? "", read);
    } catch {
      // The texts stay readable in the language they are in.
    }
  }

  // A load that failed (the page's files could not be read) is said in the window and
  // tried again the next time it opens.
  private async readPages(): Promise<boolean> {
    try {
      this.pages = await (this.loading ??= this.loadPages());
      return true;
    } catch (err) {
      this.loading = null;
      this.nav.replaceChildren();
      this.body.replaceChildren(h("p", { class: "settings-error settings-load-failed" }, tf("The settings pages cannot be loaded: {reason}", { reason: err instanceof Error ? err.message : String(err) })));
      return false;
    }
  }

  // The window's own texts in the current language: the header, the page list and
  // the current page's title.
  private drawWords(): void {
    this.el.lang = languageTag();
    this.el.setAttribute("aria-label", t("Settings"));
    this.nav.setAttribute("aria-label", t("Settings pages"));
    this.heading.textContent = t("Settings");
    this.back.textContent = t("Back to the workbench");
    const page = this.pages.find((p) => p.id === this.current);
    if (page) this.pageTitle.textContent = t(page.title);
    for (const b of this.nav.querySelectorAll<HTMLButtonElement>(".settings-nav-item")) {
      const p = this.pages.find((x) => x.id === b.dataset.page);
      if (p) b.textContent = t(p.title);
    }
  }

  // Keyboard users land in the window, not on the hidden workbench behind it: on the
  // page open, or on the way back when no page could be shown.
  private focusPage(): void {
    (this.nav.querySelector<HTMLButtonElement>(".settings-nav-item.active") ?? this.back).focus();
  }

  private async readSummary(drawList = true): Promise<boolean> {
    try {
      this.summary = await onceTheTabSettles(() => call("SettingsSummary", GLOBAL_SCOPE));
    } catch (err) {
      this.summary = null;
      this.nav.replaceChildren();
      this.body.replaceChildren(h("p", { class: "settings-error" }, t("The settings cannot be read now.")));
      reportFailure("Reading the settings", err);
      return false;
    }
    if (drawList) this.drawNav();
    return true;
  }

  private drawNav(): void {
    this.nav.replaceChildren(
      ...this.offered().map((p) => {
        const b = button(t(p.title), () => this.show(p.id), { class: "settings-nav-item" });
        b.dataset.page = p.id;
        return b;
      }),
    );
  }

  private show(id: string): void {
    const offered = this.offered();
    const page = offered.find((p) => p.id === id) ?? offered[0];
    if (!page || !this.summary) {
      delete this.body.dataset.page;
      this.body.replaceChildren(h("p", {}, t("No settings pages are offered here.")));
      return;
    }
    this.current = page.id;
    for (const b of this.nav.querySelectorAll<HTMLButtonElement>(".settings-nav-item")) {
      const on = b.dataset.page === page.id;
      b.classList.toggle("active", on);
      b.setAttribute("aria-current", on ? "page" : "false");
    }
    const ctx: SettingsContext = {
      scope: GLOBAL_SCOPE,
      summary: this.summary,
      open: (other) => this.show(other),
      has: (other) => this.offered().some((p) => p.id === other),
      refresh: async () => {
        if (await this.readSummary()) this.show(this.current);
      },
      close: () => this.close(),
    };
    this.body.dataset.page = page.id;
    this.pageTitle.textContent = t(page.title);
    this.body.replaceChildren(this.pageTitle, page.render(ctx));
  }
}

