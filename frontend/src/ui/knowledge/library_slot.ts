// The knowledge library's place in the workbench, held before the library's own code
// is: that code (the library's lists, forms, wiki and graph views) is a chunk of its
// own, fetched the first time the library opens, not with the workbench's first
// frame. Until it arrives the place says it is loading; a load that fails is said in
// words with a way to try again.
import type { KnowledgeLibrary } from "./library";
import { h, button } from "../dom";
import { kt, ktf } from "./words";
import { onLanguage } from "../settings/words";

export class LibrarySlot {
  // The place in the page; the library's own element takes it once loaded.
  el: HTMLElement = h("section", { id: "knowledge-library", class: "knowledge-library" });
  private library: KnowledgeLibrary | null = null;
  private loading: Promise<KnowledgeLibrary> | null = null;
  // Whether the person asked for the library and has not gone back since.
  private wanted = false;
  private failure: unknown = null;

  // back and tab as the library takes them.
  constructor(
    private back: () => void,
    private tab: () => string,
  ) {
    this.el.hidden = true;
    // Until the library is here, its place says what it says in the new language.
    onLanguage(() => {
      if (!this.library) this.say();
    });
  }

  get isOpen(): boolean {
    return this.library ? this.library.isOpen : this.wanted;
  }

  open(): void {
    this.wanted = true;
    if (this.library) return this.library.open();
    this.el.hidden = false;
    if (this.loading) return;
    this.failure = null;
    this.say();
    this.load().then(
      (library) => {
        if (this.wanted) library.open();
      },
      (err) => {
        this.failure = err;
        this.say();
      },
    );
  }

  close(): void {
    this.wanted = false;
    if (this.library) return this.library.close();
    this.el.hidden = true;
  }

  // Something in the knowledge base changed: only a library already drawn has
  // anything to show anew.
  changed(): void {
    this.library?.changed();
  }

  private load(): Promise<KnowledgeLibrary> {
    this.loading ??= import("./library").then(
      ({ KnowledgeLibrary }) => {
        const library = new KnowledgeLibrary(this.back, this.tab);
        this.el.replaceWith(library.el);
        this.el = library.el;
        this.library = library;
        return library;
      },
      (err) => {
        // Asked for again, the chunk is fetched again.
        this.loading = null;
        throw err;
      },
    );
    return this.loading;
  }

  private say(): void {
    const back = button(kt("← Back"), () => this.back(), { class: "knowledge-library-back" });
    const header = h("header", { class: "knowledge-library-header" }, back, h("h2", {}, kt("Knowledge library")));
    if (this.failure === null) {
      this.el.replaceChildren(header, h("p", { class: "knowledge-library-loading", attrs: { role: "status" } }, kt("Loading the knowledge library…")));
      return;
    }
    const reason = this.failure instanceof Error ? this.failure.message : String(this.failure);
    this.el.replaceChildren(
      header,
      h("div", { class: "knowledge-library-status", attrs: { role: "status" } },
        h("p", { class: "knowledge-library-failed" }, ktf("The knowledge library cannot be loaded: {reason}", { reason })),
        button(kt("Try again"), () => this.open(), { class: "knowledge-library-retry" })),
    );
  }
}
