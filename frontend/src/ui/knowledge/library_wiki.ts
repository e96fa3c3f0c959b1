// One wiki page in the knowledge library: its title, summary, body (Markdown through
// the sanitising renderer: raw HTML stays text, links go only to safe places), tags,
// claims with their conflict state, sources and revisions newest first; the edit of
// the page, the restore of an older revision, and its archive, trash and restore.
import type { KnowledgeRecord, WikiLifecycleState, WikiPageDetail, WikiRevision } from "../../api/types";
import { call } from "../../api/client";
import { renderMarkdown } from "../../markdown";
import { h, button } from "../dom";
import { reportFailure, showNotice } from "../notices";
import { claimText, field, input, splitList, text, when } from "./library_records";
import { confirmed } from "../confirm";
import { kt, ktf } from "./words";
import { shownTag, storedTags } from "../stored_words";
import { windowLanguage } from "../settings/words";
import { refusedAs } from "../settings/refused";
import { conflictWord, editorWord, sourceTypeWord } from "./record_states";

// The refusal of an edit that landed although its page could not be read back, known by
// its kind (its words are the library's): sending it again would add a second
// revision, so the page is read again instead.
const EDIT_COMMITTED = "wiki-edit-committed";

// Where the page is, said whole.
const LIFECYCLE_SENTENCES: Record<string, () => string> = {
  active: () => kt("This page is active."),
  archived: () => kt("This page is archived."),
  trashed: () => kt("This page is in the trash."),
  draft: () => kt("This page is a draft."),
};

function lifecycleSentence(state: string): string {
  return Object.prototype.hasOwnProperty.call(LIFECYCLE_SENTENCES, state) ? LIFECYCLE_SENTENCES[state]() : ktf("This page is {state}.", { state });
}

export interface WikiHost {
  // Shows what is given in the library's page area.
  show(view: HTMLElement): void;
  // The focus graph around an object.
  graph(id: string): void;
}

export function openWikiPage(host: WikiHost, pageId: string): void {
  call("KnowledgeWikiPage", pageId).then(
    (detail) => host.show(pageView(host, detail)),
    (err) => reportFailure(() => kt("Opening the wiki page"), err),
  );
}

function pageView(host: WikiHost, d: WikiPageDetail): HTMLElement {
  const p = d.page;
  const state = p.lifecycleState || "active";
  // Shown as a person reads them; the edit starts from the stored ones.
  const summary = d.shownSummary || p.summary;
  const body = h("div", { class: "knowledge-wiki-body markdown" });
  body.append(renderMarkdown(d.shownBody || p.body || ""));
  return h(
    "article",
    { class: "knowledge-wiki-page", attrs: { "data-page-id": p.id } },
    h("h2", { class: "knowledge-wiki-title" }, p.title || p.id),
    summary ? h("p", { class: "knowledge-wiki-summary" }, summary) : "",
    h(
      "p",
      { class: "knowledge-wiki-state" },
      lifecycleSentence(state),
      p.conflictState && p.conflictState !== "clear" ? ktf(" Conflict: {state}.", { state: conflictWord(p.conflictState) }) : "",
    ),
    (p.tags ?? []).length ? h("p", { class: "knowledge-wiki-tags" }, ktf("Tags: {tags}", { tags: (p.tags ?? []).map((t) => shownTag(t, windowLanguage())).join(", ") })) : "",
    body,
    h(
      "div",
      { class: "knowledge-wiki-actions" },
      button(kt("Edit"), () => host.show(editForm(host, d)), { class: "knowledge-wiki-edit" }),
      ...lifecycleButtons(host, p.id, state),
      button(kt("Focus graph"), () => host.graph(p.id), { class: "knowledge-wiki-graph" }),
    ),
    claimList(d.claims ?? []),
    sourceList(d.sources ?? []),
    revisionList(host, d),
  );
}

function lifecycleButtons(host: WikiHost, pageId: string, state: string): HTMLButtonElement[] {
  const move = (to: WikiLifecycleState, what: string, doing: () => string) =>
    button(what, () =>
      call("KnowledgeSetWikiLifecycle", pageId, to).then(
        () => openWikiPage(host, pageId),
        (err) => reportFailure(doing, err),
      ),
      { class: `knowledge-wiki-${to}` },
    );
  const out: HTMLButtonElement[] = [];
  if (state !== "archived") out.push(move("archived", kt("Archive"), () => kt("Archiving the wiki page")));
  if (state !== "trashed") out.push(move("trashed", kt("Move to trash"), () => kt("Moving the wiki page to the trash")));
  if (state !== "active") out.push(move("active", kt("Make active again"), () => kt("Making the wiki page active again")));
  return out;
}

function claimList(claims: KnowledgeRecord[]): HTMLElement {
  return h(
    "section",
    { class: "knowledge-wiki-claims" },
    h("h3", {}, ktf("Claims ({n})", { n: claims.length })),
    h(
      "ul",
      {},
      ...claims.map((c) => {
        const conflict = text(c, "conflictState");
        return h("li", { class: "knowledge-claim" }, claimText(c), conflict && conflict !== "clear" ? h("span", { class: "knowledge-claim-conflict" }, ktf(" ({state})", { state: conflictWord(conflict) })) : "");
      }),
    ),
  );
}

function sourceList(sources: KnowledgeRecord[]): HTMLElement {
  return h(
    "section",
    { class: "knowledge-wiki-sources" },
    h("h3", {}, ktf("Sources ({n})", { n: sources.length })),
    h("ul", {}, ...sources.map((s) => h("li", { class: "knowledge-source" }, text(s, "title") || text(s, "id"), ktf(" ({state})", { state: sourceTypeWord(text(s, "type")) })))),
  );
}

function revisionList(host: WikiHost, d: WikiPageDetail): HTMLElement {
  const current = d.page.currentRevisionId ?? "";
  return h(
    "section",
    { class: "knowledge-wiki-revisions" },
    h("h3", {}, kt("Revisions, newest first")),
    h(
      "ol",
      {},
      ...(d.revisions ?? []).map((r) =>
        h(
          "li",
          { class: "knowledge-revision", attrs: { "data-revision": String(r.revision) } },
          ktf("Revision {n}", { n: r.revision }),
          r.createdAt ? ` · ${when(r.createdAt)}` : "",
          r.editor ? ` · ${editorWord(r.editor)}` : "",
          // The note is the editor's own, or the back end's written in the language of its moment.
          r.changeSummary ? h("span", { class: "knowledge-revision-note" }, ` · ${r.changeSummary}`) : "",
          r.id === current ? h("span", { class: "knowledge-revision-current" }, kt(" (shown now)")) : restoreButton(host, d.page.id, r),
        ),
      ),
    ),
  );
}

// A restore writes the page anew, so it asks first, naming the revision; declined, it
// sends nothing.
function restoreButton(host: WikiHost, pageId: string, r: WikiRevision): HTMLButtonElement {
  const b: HTMLButtonElement = button(
    kt("Restore this revision"),
    async () => {
      b.disabled = true;
      const n = { n: r.revision };
      const ok = await confirmed(
        ktf("Restore revision {n}?", n),
        ktf("The page will show the text of revision {n} again, as a new revision; the revisions in between stay in its history.", n),
        r.changeSummary ?? "",
        kt("Restore"),
      );
      if (!ok) {
        b.disabled = false;
        return;
      }
      call("KnowledgeRestoreWikiRevision", pageId, r.id).then(
        (detail) => host.show(pageView(host, detail)),
        (err) => {
          b.disabled = false;
          reportFailure(() => kt("Restoring the revision"), err);
        },
      );
    },
    { class: "knowledge-revision-restore" },
  );
  return b;
}

function editForm(host: WikiHost, d: WikiPageDetail): HTMLElement {
  const p = d.page;
  const title = input(kt("Wiki title"), p.title);
  const summary = input(kt("Wiki summary"), p.summary ?? "");
  const body = h("textarea", { class: "knowledge-wiki-body-field", attrs: { "aria-label": kt("Wiki body"), rows: "14" } });
  body.value = p.body ?? "";
  const lang = windowLanguage();
  const tags = input(kt("Wiki tags"), (p.tags ?? []).map((t) => shownTag(t, lang)).join(", "));
  const note = input(kt("Change note"));
  const save: HTMLButtonElement = button(
    kt("Save the page"),
    () => {
      save.disabled = true;
      call("KnowledgeUpdateWikiPage", {
        pageId: p.id,
        title: title.value,
        summary: summary.value,
        body: body.value,
        tags: storedTags(splitList(tags.value), p.tags ?? [], lang),
        changeSummary: note.value.trim() || undefined,
      }).then(
        (detail) => host.show(pageView(host, detail)),
        (err) => {
          save.disabled = false;
          if (refusedAs(err, EDIT_COMMITTED)) {
            showNotice(() => kt("The edit was saved, but the page could not be read back; it is shown again as stored."));
            openWikiPage(host, p.id);
          } else reportFailure(() => kt("Saving the wiki page"), err);
        },
      );
    },
    { class: "knowledge-wiki-save" },
  );
  return h(
    "div",
    { class: "knowledge-wiki-form" },
    h("h2", {}, ktf("Editing “{title}”", { title: p.title || p.id })),
    field(kt("Title"), title),
    field(kt("Summary (blank: taken from the body)"), summary),
    field(kt("Body (Markdown)"), body),
    field(kt("Tags, separated by commas"), tags),
    field(kt("What changed"), note),
    h("div", { class: "knowledge-wiki-actions" }, save, button(kt("Cancel"), () => host.show(pageView(host, d)), { class: "knowledge-wiki-cancel" })),
  );
}
