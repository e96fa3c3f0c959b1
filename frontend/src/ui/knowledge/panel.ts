// The tab's knowledge panel in the session panel: whether the tab's conversation is
// saved as knowledge, the item it became, its scope and its continuous-sync switch,
// the saving of the whole conversation, and the saving of one message of the
// transcript, and the way into the knowledge library with what it holds. A chat
// channel's tab is read only for knowledge, and its panel offers nothing. Texts of
// the store and of the transcript go in as text only.
import { KNOWLEDGE_PANEL } from "./names";
import type { KnowledgeCaptureRequest, KnowledgeConversationState, TabMeta } from "../../api/types";
import { call } from "../../api/client";
import { h, button } from "../dom";
import { reasonOf, reportFailure, showNotice } from "../notices";
import type { SavableMessage } from "./messages";
import { openKnowledgeLibrary } from "./library_open";
import { requestSection } from "./requests";
import { organiseSection } from "./organise";
import { setsSection } from "./sets";
import { sourcesPanel } from "./sources";
import { protectedPanel } from "./protected_items";
import { counted, kt, ktf } from "./words";
import { confirmedCall, ProtectedNotDone } from "./protected_calls";
import { t, tf } from "../settings/words";
import { captureDetails, firstWords, savedText, withDetails } from "./saved";
import { building, drawnWith, noteTyping, openView, reopen, rescroll } from "./kept_view";
import { refusedAs } from "../settings/refused";

type Fill = (...nodes: (Node | string)[]) => void;
type Scope = NonNullable<KnowledgeCaptureRequest["scope"]>;


// How often each place a panel fills was asked to show something else: every
// knowledge panel asked for, the message form and the panel's closing. An answer that
// comes after a newer one was asked for, or after the person opened the message form
// or closed the panel, is dropped instead of drawn over it. A panel asked for while
// another is being drawn (its plan, say) is the newer one.
const asked = new WeakMap<Fill, number>();
export function noteShown(fill: Fill): number {
  const n = (asked.get(fill) ?? 0) + 1;
  asked.set(fill, n);
  return n;
}
export function timesShown(fill: Fill): number {
  return asked.get(fill) ?? 0;
}

// The conversation form each place shows, for the tab it saves: what the person
// changed in it stays when the panel is drawn anew.
const shownForms = new WeakMap<Fill, { tab: string; form: HTMLElement }>();

// The panel each place shows now, for the tab it is of: a panel drawn anew over it
// takes over what the person has open in it.
const shownPanels = new WeakMap<Fill, { tab: string; root: HTMLElement }>();

// A panel drawn for the blank tab before the tab listing came is handed over to the
// tab the listing names; a redraw that still holds the blank tab (an answer that came
// after the handover) draws that tab's panel, never the blank tab's again.
const handedOver = new Map<string, TabMeta>();

export function handOverPanel(from: string, meta: TabMeta): void {
  if (from !== meta.id) handedOver.set(from, meta);
}

// What the panel of a tab not yet listed last reported failing; the panel drawn again
// for the tab it is handed to says the same failure only once.
const failedBeforeHandover = new Map<string, string>();

// The failure each tab's panel said last. The panel is drawn again on every change of
// the store or of the language, and a store that cannot open fails each drawing the
// same way: it is said once (its notice turns with the language itself) until the
// panel draws or fails otherwise.
const saidFailure = new Map<string, string>();

function failureKey(err: unknown): string {
  const forms = (err as { forms?: Record<string, unknown> } | null)?.forms;
  return typeof forms?.en === "string" ? forms.en : failureText(err);
}

function failureText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

function saidBeforeHandover(tab: string, err: unknown): boolean {
  for (const [from, to] of handedOver) {
    if (to.id !== tab || failedBeforeHandover.get(from) !== failureText(err)) continue;
    failedBeforeHandover.delete(from);
    return true;
  }
  return false;
}

export function knowledgePanel(tab: string, meta: TabMeta | undefined, fill: Fill): void {
  const to = handedOver.get(tab);
  if (to) [tab, meta] = [to.id, to];
  noteTopic(meta);
  if (meta?.readOnly) {
    noteShown(fill);
    fill(
      h(
        "div",
        { class: `${KNOWLEDGE_PANEL} knowledge-read-only` },
        kt("Knowledge actions are not offered in a chat channel's tab: its transcript is read only here."),
      ),
    );
    return;
  }
  const sessionPath = meta?.sessionPath ?? "";
  const redraw = () => knowledgePanel(tab, meta, fill);
  const ticket = noteShown(fill);
  call("KnowledgeConversationState", tab, sessionPath).then(
    (state) => {
      if (timesShown(fill) !== ticket) return;
      // Asked for the blank tab and answered after the listing handed the panel over
      // to its tab: the tab's own panel is asked for instead, whose calls name it.
      if (handedOver.has(tab)) return knowledgePanel(tab, meta, fill);
      const before = shownForms.get(fill);
      const form = conversationForm(tab, sessionPath, state, before?.tab === tab && before.form.isConnected ? editsOf(before.form) : {});
      const [root, drawn] = building(() =>
        h(
          "div",
          { class: KNOWLEDGE_PANEL },
          ...stateRows(state),
          form,
          requestSection(tab, meta, redraw, {
            conversation: (continuousSync) =>
              h("div", { class: "knowledge-plan-capture" }, conversationForm(tab, sessionPath, { ...state, continuousSync })),
            openImport: () => sourcesPanel(() => tab, meta, fill),
            openProtected: () => protectedPanel(tab, meta, fill),
          }),
          setsSection(tab),
          organiseSection(tab, meta),
          libraryRow(),
        ),
      );
      noteTyping(root);
      const show = () => {
        if (timesShown(fill) !== ticket) return;
        const shown = shownPanels.get(fill);
        const view = shown?.tab === tab && shown.root.isConnected ? openView(shown.root) : null;
        if (view) reopen(view, root);
        saidFailure.delete(tab);
        shownForms.set(fill, { tab, form });
        shownPanels.set(fill, { tab, root });
        fill(root);
        rescroll(view, root);
      };
      // Drawn anew over this tab's panel on screen (a change of the store or of the
      // language, a plan asked for), the old drawing stays until the new one's parts
      // have their answers: a set's matches, the search's hits and the library's line
      // are never taken away for the moment between.
      const over = shownPanels.get(fill);
      if (over?.tab === tab && over.root.isConnected) void drawn.then(show);
      else show();
    },
    (err) => {
      if (timesShown(fill) !== ticket) {
        // Superseded by the panel of the tab it was handed to, which says its own outcome.
        if (!handedOver.has(tab)) reportFailure(() => kt("The knowledge panel"), err);
        return;
      }
      if (handedOver.has(tab)) return knowledgePanel(tab, meta, fill);
      if (meta === undefined) failedBeforeHandover.set(tab, failureText(err));
      const key = failureKey(err);
      if (!saidBeforeHandover(tab, err) && saidFailure.get(tab) !== key) reportFailure(() => kt("The knowledge panel"), err);
      saidFailure.set(tab, key);
      // The library says what is wrong with the store and what to do next.
      fill(h("div", { class: KNOWLEDGE_PANEL }, libraryRow()));
    },
  );
}

// What the whole knowledge base holds, in one line, and the way into the library. The
// panel is drawn again on every change it follows, so the line starts from the counts
// last read instead of standing empty until the store answers again.
let lastCounts: { items: number; pages: number } | null = null;

function libraryRow(): HTMLElement {
  const summary = h("span", { class: "knowledge-library-summary" });
  const say = (c: { items: number; pages: number }) =>
    (summary.textContent = ktf("The knowledge library holds {items} and {pages}.", {
      items: counted(c.items, "1 item", "{n} items"),
      pages: counted(c.pages, "1 wiki page", "{n} wiki pages"),
    }));
  if (lastCounts) say(lastCounts);
  drawnWith(call("KnowledgeOverview")).then(
    (o) => {
      const n = (key: string) => (typeof o.stats?.[key] === "number" ? (o.stats[key] as number) : 0);
      lastCounts = { items: n("knowledgeItems"), pages: n("wikiPages") };
      say(lastCounts);
    },
    (err) => (summary.textContent = ktf("The knowledge library cannot be opened: {reason}", { reason: reasonOf(err)() })),
  );
  return h("div", { class: "knowledge-library-entry" }, summary, button(kt("Open the knowledge library"), openKnowledgeLibrary, { class: "knowledge-library-open" }));
}

function stateRows(state: KnowledgeConversationState): (Node | string)[] {
  if (!state.saved || !state.sourceId)
    return [h("div", { class: "knowledge-state" }, kt("This conversation is not saved in knowledge."))];
  const sourceId = state.sourceId;
  const sync = h("input", { attrs: { type: "checkbox", "aria-label": kt("Continuous sync") } });
  sync.checked = state.continuousSync;
  // Saved when flipped: a panel drawn anew shows the store's, never the flip before it.
  sync.dataset.live = "";
  // The panel is filled again by the change event once the back end took it.
  sync.addEventListener("change", () => {
    const on = sync.checked;
    sync.disabled = true;
    call("KnowledgeSetConversationSync", sourceId, on).then(
      () => (sync.disabled = false),
      (err) => {
        sync.checked = !on;
        sync.disabled = false;
        reportFailure(() => kt("Switching continuous sync"), err);
      },
    );
  });
  return [
    h("div", { class: "knowledge-state" }, kt("This conversation is saved in knowledge.")),
    state.knowledgeId ? h("div", { class: "knowledge-item" }, ktf("Knowledge item: {id}", { id: state.knowledgeId })) : "",
    h("div", { class: "knowledge-scope" }, ktf("Scope: {scope}", { scope: kt(state.scope === "project" ? "this project" : "global") })),
    h("label", { class: "knowledge-sync", title: kt("Keep the saved knowledge following this conversation") }, sync, kt(" Continuous sync")),
  ];
}

function scopePicker(): HTMLSelectElement {
  const select = h("select", { attrs: { "aria-label": kt("Knowledge scope") } });
  select.append(h("option", { attrs: { value: "project" } }, kt("this project")), h("option", { attrs: { value: "global" } }, kt("global")));
  return select;
}

function titleField(): HTMLInputElement {
  return h("input", { class: "knowledge-title", attrs: { type: "text", placeholder: kt("Title (optional)"), "aria-label": kt("Knowledge title") } });
}

// What the person changed in a conversation form; the rest follows the state.
interface FormEdits {
  title?: string;
  scope?: string;
  sync?: boolean;
}

function editsOf(form: HTMLElement): FormEdits {
  const edited = <T extends HTMLElement>(selector: string) => {
    const e = form.querySelector<T>(selector);
    return e && e.dataset.edited !== undefined ? e : null;
  };
  return {
    title: edited<HTMLInputElement>(".knowledge-title")?.value,
    scope: edited<HTMLSelectElement>("select")?.value,
    sync: edited<HTMLInputElement>("input[type=checkbox]")?.checked,
  };
}

// Marks a field the person changed, from the first change on.
function markEdits(field: HTMLElement, event: string, edited: boolean): void {
  if (edited) field.dataset.edited = "";
  field.addEventListener(event, () => (field.dataset.edited = ""));
}

function conversationForm(tab: string, sessionPath: string, state: KnowledgeConversationState, edits: FormEdits = {}): HTMLElement {
  const title = titleField();
  const scope = scopePicker();
  if (state.scope) scope.value = state.scope;
  const sync = h("input", { attrs: { type: "checkbox", "aria-label": kt("Save with continuous sync") } });
  sync.checked = state.continuousSync;
  if (edits.title !== undefined) title.value = edits.title;
  if (edits.scope !== undefined) scope.value = edits.scope;
  if (edits.sync !== undefined) sync.checked = edits.sync;
  markEdits(title, "input", edits.title !== undefined);
  markEdits(scope, "change", edits.scope !== undefined);
  markEdits(sync, "change", edits.sync !== undefined);
  const save: HTMLButtonElement = button(kt(state.saved ? "Save the conversation again" : "Save the conversation"), () => {
    save.disabled = true;
    // Unnamed, the conversation is saved by the topic the page shows, so that the
    // notice and the store name it alike while the topic's first title is on its way.
    const named = title.value.trim() || topicOf(tab);
    capture("KnowledgeCaptureConversation", () => kt("Saving the conversation to knowledge"), named ? () => named : () => kt("this conversation"), {
      tabId: tab,
      sessionPath,
      content: "",
      title: named || undefined,
      scope: scope.value as Scope,
      continuousSync: sync.checked,
    }).finally(() => (save.disabled = false));
  }, { class: "knowledge-save-conversation" });
  return h(
    "div",
    { class: "knowledge-conversation-form" },
    title,
    h("label", {}, kt("Scope "), scope),
    h("label", { class: "knowledge-sync-choice" }, sync, kt(" Continuous sync")),
    save,
  );
}

// The form that saves one message (or the part of it the user selected).
export function messageForm(tab: string, meta: TabMeta | undefined, m: SavableMessage, selection: string, fill: Fill): void {
  if (meta?.readOnly) return knowledgePanel(tab, meta, fill);
  noteShown(fill);
  const title = titleField();
  const scope = scopePicker();
  const shown = selection || m.text;
  const save: HTMLButtonElement = button(kt("Save"), () => {
    save.disabled = true;
    const named = title.value.trim() || firstWords(shown);
    capture("KnowledgeCaptureMessage", () => kt("Saving the message to knowledge"), named ? () => named : () => kt(m.role === "user" ? "your message" : "the answer"), {
      tabId: tab,
      sessionPath: meta?.sessionPath ?? "",
      role: m.role,
      content: m.text,
      selection: selection || undefined,
      title: title.value.trim() || undefined,
      scope: scope.value as Scope,
      continuousSync: false,
    }).finally(() => (save.disabled = false));
  }, { class: "knowledge-save" });
  fill(
    h(
      "div",
      { class: "knowledge-message-form" },
      h(
        "div",
        { class: "card-title" },
        kt(
          m.role === "user"
            ? selection
              ? "Save your message (the selected text) to knowledge"
              : "Save your message to knowledge"
            : selection
              ? "Save the answer (the selected text) to knowledge"
              : "Save the answer to knowledge",
        ),
      ),
      h("blockquote", { class: "knowledge-excerpt" }, shown.length > 400 ? `${shown.slice(0, 400)}…` : shown),
      title,
      h("label", {}, kt("Scope "), scope),
      save,
    ),
  );
}

type CaptureMethod = "KnowledgeCaptureMessage" | "KnowledgeCaptureConversation";

// What is being done and what is saved are said in the language of the moment,
// again after a change of it; a name the person or the conversation gave stays as it is.
function capture(method: CaptureMethod, what: () => string, name: () => string, req: KnowledgeCaptureRequest): Promise<void> {
  return call(method, req).then(
    (r) => void withDetails(showNotice(() => savedText(r, name())), captureDetails(r)),
    (err) => (holdsSecret(err) ? offerProtectedSave(method, what, name, req) : captureFailure(what, err)),
  );
}

// The back end's refusals of a capture, by their kind (their words are the library's).
const HOLDS_SECRET = "holds-secret";
const PROTECTED_UNAVAILABLE = "protected-unavailable";

function holdsSecret(err: unknown): boolean {
  return refusedAs(err, HOLDS_SECRET);
}

// Text holding a secret is never kept in knowledge as it is. The way out is offered
// where the refusal is said: after the person confirms it in the window's own dialog,
// each secret goes into protected knowledge and the rest is saved without it.
function offerProtectedSave(method: CaptureMethod, what: () => string, name: () => string, req: KnowledgeCaptureRequest): void {
  const notice = showNotice(() => tf("“{name}” was not saved: it holds a secret, such as a key, a token or a password, which knowledge may not keep.", { name: name() }), "warn");
  const go: HTMLButtonElement = button(t("Keep the secret in protected knowledge and save the rest"), () => {
    go.disabled = true;
    confirmedCall({ purpose: "save" }, (capability) => call(method, { ...req, capability })).then(
      (r) => {
        notice.remove();
        withDetails(showNotice(() => savedText(r, name())), captureDetails(r));
      },
      (err) => {
        go.disabled = false;
        // The refusal's own words say what did not happen and why ("was not carried
        // out: it was not confirmed…"), in the language of each saying.
        const reason = () => (err instanceof ProtectedNotDone ? err.words() : err instanceof Error ? err.message : String(err));
        showNotice(() => ktf("{action} {reason}", { action: what(), reason: reason() }), "warn");
      },
    );
  }, { class: "knowledge-save-protected-rest" });
  notice.querySelector("span")?.after(" ", go);
}

// The topic the tab's conversation goes by, as the tab listing last gave it.
const topics = new Map<string, string>();
export function noteTopic(meta: TabMeta | undefined): void {
  if (meta?.id) topics.set(meta.id, meta.topicTitle ?? "");
}
function topicOf(tab: string): string {
  return (topics.get(tab) ?? "").trim();
}

// A save the protected side refused is said in a person's words, with the back end's
// own after them: nothing was kept in either case.
const PROTECTED_REFUSALS: [string, string][] = [
  [
    PROTECTED_UNAVAILABLE,
    "nothing was saved, because protected knowledge, which screens saved text for secrets and keeps them apart, is not available on this computer",
  ],
];

function captureFailure(what: () => string, err: unknown): void {
  const text = err instanceof Error ? err.message : String(err);
  const known = PROTECTED_REFUSALS.find(([kind]) => refusedAs(err, kind));
  if (known) showNotice(() => ktf("{action} failed: {why} ({reason}).", { action: what(), why: kt(known[1]), reason: text }), "warn");
  else reportFailure(what, err);
}
