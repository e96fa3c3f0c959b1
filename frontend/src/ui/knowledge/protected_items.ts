// The protected knowledge section: the person's passwords and keys kept in the vault.
// Finding items lists their metadata only; a value reaches the page only through a
// confirmed reveal, into one hidden field that is emptied after 30 seconds, on "hide"
// or when the section closes; a copy goes from the back end straight to the
// clipboard. Nothing here asks for the device owner's password: the back end's own
// dialog does. Each action is confirmed on its own (protected_calls.ts), and a change
// announced meanwhile marks the list out of date instead of searching again, since a
// search is a confirmation the person did not ask for.
import { PROTECTED_PANEL } from "./names";
import type { KnowledgeProtectedSaveResult, ProtectedAccessEvent, ProtectedItem, TabMeta } from "../../api/types";
import { call } from "../../api/client";
import { h, button } from "../dom";
import { showNotice } from "../notices";
import { confirmedCall, ProtectedNotDone } from "./protected_calls";
import { type Saying, sayInto, t, tf, windowLanguage, timeLocale } from "../settings/words";
import { shownTag } from "../stored_words";
import { joined } from "./object_names";
import { ToolUse } from "./protected_handles";
import { knowProjectFolders, projectLine } from "./project_names";
import { ReadsInOrder } from "../reads_in_order";

type Fill = (...nodes: (Node | string)[]) => void;

export const REVEAL_SECONDS = 30;

const CATEGORIES: [string, string][] = [
  ["api_key", "API key"],
  ["password", "Password"],
  ["api_token", "API token"],
  ["private_key", "Private key"],
  ["user_marked", "Marked by me"],
  ["recovery_code", "Recovery code"],
  ["high_sensitive_pii", "Highly sensitive personal data"],
  ["payment_information", "Payment information"],
];
const LOCAL_MODES: [string, string][] = [
  ["", "the vault's setting"],
  ["local_open", "open on this computer"],
  ["user_first", "ask me first"],
  ["strict", "strict: confirm with my password"],
];
const MODEL_SEND: [string, string][] = [
  ["", "the vault's setting"],
  ["never", "never sent"],
  ["ask_every_time", "ask every time"],
  ["scoped_grants", "only with a grant"],
];
const UNVERIFIED = "committed_verification_incomplete";
// The vault's states that name the keyring as the reason it is closed.
const KEYRING_WORDS: Record<string, string> = {
  keyring_locked:
    "Protected knowledge cannot open: the keyring that keeps its key is locked. Unlock your login keyring (open Passwords and Keys and unlock “Login”), then try again.",
  no_keyring:
    "Protected knowledge cannot open: the keyring service is running but has no keyring to keep its key in. Make one (in Passwords and Keys, a new password keyring), then try again.",
  no_secret_service:
    "Protected knowledge cannot open: no keyring service, such as GNOME Keyring, is running for your session. Start it, or log in to a desktop that runs one, then try again.",
};

// The words of a policy's code, the code itself for one the page does not know.
function modeWords(options: [string, string][], code: string): string {
  return t(options.find(([c]) => c === code)?.[1] ?? code);
}

function picker(label: string, options: [string, string][]): HTMLSelectElement {
  const select = h("select", { attrs: { "aria-label": t(label) } });
  for (const [value, text] of options) select.append(h("option", { attrs: { value } }, t(text)));
  return select;
}

function field(label: string, placeholder: string): HTMLInputElement {
  return h("input", { attrs: { type: "text", "aria-label": t(label), placeholder: t(placeholder) } });
}

// A value field: never filled from storage, never offered for saving by the browser.
function secretField(label: string): HTMLInputElement {
  return h("input", { class: "protected-value", attrs: { type: "password", autocomplete: "off", "aria-label": t(label) } });
}

function when(at: string): string {
  const d = new Date(at);
  return Number.isNaN(d.getTime()) ? at : d.toLocaleString(timeLocale());
}

// The panel's names of its actions in the interface's language, for the sentences
// that begin with them.
function actionWords(what: string): string {
  const words: Record<string, string> = {
    "Copying the value": t("Copying the value"),
    "Deleting the item": t("Deleting the item"),
    "Reading the access history": t("Reading the access history"),
    "Revealing the value": t("Revealing the value"),
    "Saving the item": t("Saving the item"),
    "Starting protected knowledge": t("Starting protected knowledge"),
    "The search": t("The search"),
    "Giving the item to the waiting tool": t("Giving the item to the waiting tool"),
  };
  return words[what] ?? what;
}

export class ProtectedSection {
  readonly el = h("div", { class: PROTECTED_PANEL });
  // How many times the panel has said something: a late answer does not overwrite a newer word.
  private saying = 0;
  private vaultReads = new ReadsInOrder();
  private said = h("div", { class: "protected-said", attrs: { role: "status" } });
  private lost = h("div", { class: "protected-lost", attrs: { role: "alert", hidden: "" } });
  private keyring = h("div", { class: "protected-keyring", attrs: { role: "alert", hidden: "" } });
  private stale = h("div", { class: "protected-stale", attrs: { hidden: "" } });
  private list = h("div", { class: "protected-items" });
  // Until the person asks, no item is listed: a listing is an action confirmed on its own.
  private locked = h("div", { class: "protected-locked" });
  private audit = h("div", { class: "protected-audit" });
  private query = field("Protected search", "Service, account, project or tag");
  private reveals = new Set<{ field: HTMLInputElement; timer: number }>();
  private projectId = "";
  private toolUse: ToolUse;
  // Changes this section made itself, which its list already shows.
  private own = new Set<string>();

  constructor(private tab: string, meta: TabMeta | undefined) {
    this.toolUse = new ToolUse(tab, () => this.projectId);
    this.stale.append(t("Protected knowledge changed since this list was shown. "), button(t("Search again"), () => this.search()));
    this.locked.append(
      h("span", {}, t("Your protected items are not listed until you ask: each listing asks you first in a window of its own.")),
      " ",
      button(t("Show my protected items"), () => this.search(), { class: "protected-unlock" }),
    );
    this.el.append(
      h("div", { class: "card-title" }, t("Protected knowledge")),
      h("div", { class: "protected-intro" }, t("Passwords and keys kept apart from the rest of knowledge. Every action asks you first in a window of its own.")),
      this.lost,
      this.keyring,
      this.said,
      h("div", { class: "protected-search" }, this.query, button(t("Search"), () => this.search(), { class: "protected-search-go" })),
      this.stale,
      this.toolUse.el,
      this.locked,
      this.list,
      this.saveForm(meta),
      h("div", { class: "protected-audit-row" }, button(t("Access history"), () => this.readAudit(), { class: "protected-audit-go" })),
      this.audit,
    );
    if (!meta?.readOnly) this.readProject();
    this.readVaultState();
  }

  // A vault that existed and lost its state file waits for the person's choice: the
  // section says so with the two ways on, and hides it once the vault is ready.
  // The section reads the vault's state when it opens and again when the vault says
  // it started, and answers come side by side: one asked before the state the section
  // shows (a retry that opened the vault, say) is dropped.
  private readVaultState(): void {
    const read = this.vaultReads.ask();
    call("KnowledgeProtectedVaultState").then(
      (state) => {
        if (!this.vaultReads.take(read)) return;
        this.showLost(state === "state_lost");
        this.showKeyring(state);
      },
      () => {
        if (this.vaultReads.take(read)) this.showLost(false);
      },
    );
  }

  // The keyring that keeps the vault's key said why the vault did not open: the one
  // thing to do, and the retry once it is done.
  private showKeyring(state: string): void {
    const words = KEYRING_WORDS[state];
    this.keyring.hidden = !words;
    if (!words) {
      this.keyring.replaceChildren();
      return;
    }
    // A locked keyring is asked to unlock by its own window on the retry.
    const label = state === "keyring_locked" ? t("Unlock the keyring and try again") : t("Try again to start protected knowledge");
    this.keyring.replaceChildren(
      h("span", { class: "protected-keyring-text" }, t(words)),
      " ",
      button(label, () => this.retry(), { class: "protected-retry" }),
    );
  }

  private showLost(lost: boolean): void {
    this.lost.hidden = !lost;
    if (!lost) {
      this.lost.replaceChildren();
      return;
    }
    const passphrase = secretField(t("Archive passphrase"));
    passphrase.placeholder = t("Archive passphrase");
    this.lost.replaceChildren(
      h("div", { class: "protected-lost-text" }, t("Protected knowledge cannot find its saved items: the file that holds them is missing or cannot be read. Nothing has been written over it. Restore your items from a sealed archive, or start a new, empty vault (what is left of the old one is kept aside).")),
      h(
        "div",
        { class: "protected-lost-actions" },
        passphrase,
        button(t("Restore from an archive…"), () => this.startNew(passphrase), { class: "protected-lost-restore" }),
        button(t("Start a new, empty vault"), () => this.startNew(null), { class: "protected-lost-new" }),
      ),
    );
  }

  // The new start the person chose, then, for a restore, the archive's import into it.
  private async startNew(passphrase: HTMLInputElement | null): Promise<void> {
    const pass = passphrase?.value ?? "";
    if (passphrase && !pass) {
      this.say(() => t("Type the archive's passphrase first."), "warn");
      return;
    }
    try {
      await confirmedCall({ purpose: "start_new_vault" }, (capability) => call("KnowledgeStartNewProtectedVault", { capability }));
    } catch (err) {
      this.say(
        () => err instanceof ProtectedNotDone && err.stage === "cancelled"
          ? t("No new vault was started: you cancelled it in the confirmation window. Nothing was changed.")
          : t("No new vault was started: it was not confirmed, or protected knowledge is not available. Nothing was changed."),
        "warn",
      );
      return;
    }
    this.showLost(false);
    if (!passphrase) {
      this.say(() => t("A new, empty vault was started."));
      return;
    }
    passphrase.value = "";
    try {
      const r = await confirmedCall({ purpose: "import" }, (capability) => call("KnowledgeImportProtected", { capability, passphrase: pass }));
      if (r.cancelled) throw new Error("cancelled");
      this.say(() => tf("A new vault was started and {n} items were restored from the archive.", { n: r.imported ?? 0 }));
    } catch {
      this.say(() => t("A new, empty vault was started, but nothing was imported: no file was chosen, the passphrase is not the archive's, or the file is not a sealed archive. Import the archive from the knowledge library's archive section when you are ready."), "warn");
    }
  }

  // The tab's project, for saving an item to it; the call opens the knowledge base. An
  // answer for a tab the section no longer belongs to is dropped.
  private readProject(): void {
    const tab = this.tab;
    call("KnowledgeSensitiveSubmissionTarget", tab).then(
      (t) => {
        if (tab === this.tab) this.projectId = t.projectId;
      },
      () => {
        if (tab === this.tab) this.projectId = "";
      },
    );
  }

  // The section was opened before the page knew the tab (its listing had not come):
  // the tool it watches and the project it saves to are the known tab's, and whatever
  // the person has already typed or found stays.
  known(meta: TabMeta): void {
    if (meta.id === this.tab) return;
    this.tab = meta.id;
    this.projectId = "";
    this.toolUse.retarget(meta.id);
    if (!meta.readOnly) this.readProject();
  }

  // The section leaves the page: any revealed value goes with it.
  close(): void {
    this.toolUse.close();
    for (const r of [...this.reveals]) this.dropReveal(r);
  }

  // A change of protected knowledge elsewhere: the list may be out of date.
  changed(id: string, kind = ""): void {
    if (kind === "protected_initialization_ready") this.readVaultState();
    if (id && this.own.delete(id)) return;
    if (this.list.childElementCount) this.stale.hidden = false;
  }

  // What the panel says turns with a later change of language while it is shown: a
  // saying made of the catalogue is said again then, words as they came stay.
  private say(text: Saying, level: "info" | "warn" = "info"): void {
    this.saying++;
    this.said.className = `protected-said protected-said-${level}`;
    const line = h("span", { class: "protected-said-text" });
    sayInto(line, text);
    this.said.replaceChildren(line);
    // The line sits above the list, while the control that led to it may be far down
    // a short pane, scrolled there for it: brought into sight, the line is read
    // without knowing to scroll back for it.
    if (this.said.isConnected) this.said.scrollIntoView?.({ block: "nearest" });
  }

  // What a refusal means; after one that may come from a failed start, the retry.
  private notDone(what: string, err: unknown): void {
    // A closed password window is the person's choice; protected knowledge itself is fine.
    if (err instanceof ProtectedNotDone && err.stage === "password-closed") {
      this.say(() => tf("{what} did not happen: the password window was closed without a password. Nothing was shown or changed.", { what: actionWords(what) }), "warn");
      return;
    }
    // So is a cancelled confirmation: the action's own control asks again.
    if (err instanceof ProtectedNotDone && err.stage === "cancelled") {
      this.say(() => `${actionWords(what)} ${err.words()}`, "warn");
      return;
    }
    const text = () =>
      `${actionWords(what)} ${err instanceof ProtectedNotDone ? err.words() : t("did not happen: protected knowledge is unavailable.")}`;
    // A refused password, a system that would not check one now or start a thread for
    // the call, or a full disk is mended by trying the action again (once space is freed
    // or programs closed), not by restarting the vault.
    if (err instanceof ProtectedNotDone && (err.cause === "password" || err.cause === "system" || err.cause === "no_thread" || err.cause === "disk_full")) {
      this.say(text, "warn");
      return;
    }
    // Restarting helps only a vault that did not start. With the vault open, what
    // failed (the device owner's check that this computer could not make, for one, which
    // its own window explained) is tried again with the action's own control. The
    // refusal is said with the answer, so it never shows an offer that is then taken back.
    const at = this.saying;
    const tell = (state: string) => {
      if (this.saying !== at) return;  // something newer was said meanwhile
      this.say(text, "warn");
      if (state !== "ready")
        this.said.append(" ", button(t("Try again to start protected knowledge"), () => this.retry(), { class: "protected-retry" }));
    };
    call("KnowledgeProtectedVaultState").then(tell, () => tell("unavailable"));
  }

  private retry(): void {
    confirmedCall({ purpose: "initialization_retry" }, (capability) =>
      call("KnowledgeRetryProtectedInitialization", { capability }),
    ).then(
      () => {
        // What the retry answered is newer than any read still on its way.
        this.vaultReads.take(this.vaultReads.ask());
        this.say(() => t("Protected knowledge is ready."));
        this.showKeyring("ready");
      },
      (err) => {
        // The keyring that stayed locked says so, with its way on again.
        const read = this.vaultReads.ask();
        call("KnowledgeProtectedVaultState").then(
          (state) => {
            if (this.vaultReads.take(read)) this.showKeyring(state);
            if (state === "keyring_locked")
              this.say(() => t("The keyring is still locked: its window asking for the keyring's password was closed or could not be shown. Unlock “Login” in Passwords and Keys, then try again."), "warn");
            else this.notDone("Starting protected knowledge", err);
          },
          () => this.notDone("Starting protected knowledge", err),
        );
      },
    );
  }

  private search(): void {
    const query = this.query.value.trim();
    // The projects' folders are asked for beside, so a project is named by its folder.
    Promise.all([
      confirmedCall({ purpose: "metadata_search" }, (capability) =>
        call("KnowledgeSearchProtected", { capability, query: query || undefined }),
      ),
      knowProjectFolders(),
    ]).then(
      ([items]) => {
        this.stale.hidden = true;
        this.locked.hidden = true;
        this.showItems(items);
        this.say(() => items.length === 0 ? t("No protected item found.") : items.length === 1 ? t("1 protected item found.") : tf("{n} protected items found.", { n: items.length }));
      },
      (err) => this.notDone("The search", err),
    );
  }

  private showItems(items: ProtectedItem[]): void {
    for (const r of [...this.reveals]) this.dropReveal(r);
    this.list.replaceChildren(...items.map((item) => this.itemRow(item)));
  }

  private itemRow(item: ProtectedItem): HTMLElement {
    const known = CATEGORIES.find(([c]) => c === item.category)?.[1];
    const category = known ? t(known) : item.category;
    const row = h("div", { class: "protected-item", attrs: { "data-id": item.id } });
    const revealSlot = h("div", { class: "protected-reveal-slot" });
    const handleSlot = h("div", { class: "protected-handle-slot" });
    row.append(
      h("div", { class: "protected-item-title" }, tf("{kind}: {service}", { kind: category, service: item.service || t("no service named") })),
      h(
        "div",
        { class: "protected-item-meta" },
        tf("Account: {account} · Tags: {tags}", {
          account: item.accountAlias || t("none named"),
          tags: item.tags.length ? joined(item.tags.map((tag) => shownTag(tag, windowLanguage()))) : t("none"),
        }),
      ),
      projectLine("protected-item-project", item.projectId),
      h(
        "div",
        { class: "protected-item-policy" },
        tf("On this computer: {local} · To a model: {model}", {
          local: modeWords(LOCAL_MODES, item.policy.localMode ?? ""),
          model: modeWords(MODEL_SEND, item.policy.modelSend ?? ""),
        }),
      ),
      h("div", { class: "protected-item-dates" }, tf("Saved {saved} · changed {changed}", { saved: when(item.createdAt), changed: when(item.updatedAt) })),
      h(
        "div",
        { class: "protected-item-actions" },
        button(t("Reveal"), () => this.reveal(item, revealSlot), { class: "protected-reveal" }),
        button(t("Copy"), () => this.copy(item), { class: "protected-copy" }),
        button(t("Delete"), () => this.remove(item, row), { class: "protected-delete" }),
        button(t("Let the waiting tool use it once"), () => this.toolUse.issue(item, handleSlot, (text, l) => this.say(text, l), (w, e) => this.notDone(w, e)), {
          class: "protected-handle-go",
          title: t("Give this item to the tool call waiting for your approval, for that one call"),
        }),
      ),
      revealSlot,
      handleSlot,
    );
    return row;
  }

  private reveal(item: ProtectedItem, slot: HTMLElement): void {
    confirmedCall({ purpose: "reveal", itemId: item.id }, (capability) =>
      call("KnowledgeRevealProtected", { capability, id: item.id }),
    ).then(
      (shown) => {
        const value = secretField("Revealed value");
        value.readOnly = true;
        value.value = shown.value;
        const entry = { field: value, timer: 0 };
        const show = button(t("Show"), () => (value.type = value.type === "password" ? "text" : "password"), { class: "protected-show" });
        const hide = button(t("Hide"), () => this.dropReveal(entry), { class: "protected-hide" });
        const box = h("div", { class: "protected-revealed" }, value, show, hide);
        entry.timer = window.setTimeout(() => this.dropReveal(entry), REVEAL_SECONDS * 1000);
        this.reveals.add(entry);
        slot.replaceChildren(box);
        this.say(() => tf("The value is shown for {n} seconds.", { n: REVEAL_SECONDS }));
      },
      (err) => this.notDone("Revealing the value", err),
    );
  }

  private dropReveal(entry: { field: HTMLInputElement; timer: number }): void {
    window.clearTimeout(entry.timer);
    entry.field.value = "";
    entry.field.closest(".protected-revealed")?.remove();
    this.reveals.delete(entry);
  }

  private copy(item: ProtectedItem): void {
    confirmedCall({ purpose: "copy", itemId: item.id }, (capability) => call("KnowledgeCopyProtected", { capability, id: item.id })).then(
      (r) => void showNotice(() => tf("The value was copied. The clipboard will be cleared in {n} seconds.", { n: r.clearAfterSeconds })),
      (err) => this.notDone("Copying the value", err),
    );
  }

  private remove(item: ProtectedItem, row: HTMLElement): void {
    confirmedCall({ purpose: "delete", itemId: item.id }, (capability) =>
      call("KnowledgeDeleteProtected", { capability, id: item.id }),
    ).then(
      (r) => {
        this.own.add(item.id);
        row.remove();
        if (r.status === UNVERIFIED) this.say(() => t("The item was deleted, but the vault's final check did not finish."), "warn");
        else this.say(() => t("The item was deleted."));
      },
      (err) => this.notDone("Deleting the item", err),
    );
  }

  private readAudit(): void {
    confirmedCall({ purpose: "audit_review" }, (capability) => call("KnowledgeProtectedAudit", { capability })).then(
      (events) => {
        this.audit.replaceChildren(this.auditTable(events));
        this.say(() => events.length === 1 ? t("1 access event recorded.") : tf("{n} access events recorded.", { n: events.length }));
      },
      (err) => this.notDone("Reading the access history", err),
    );
  }

  private auditTable(events: ProtectedAccessEvent[]): HTMLElement {
    const head = h("tr", {}, ...[t("Who"), t("What"), t("Item"), t("Purpose"), t("Decision"), t("Result"), t("When")].map((w) => h("th", {}, w)));
    const rows = events.map((e) =>
      h("tr", {}, ...[e.actor, e.operation, e.itemId, e.purpose, e.decision, e.result, when(e.at)].map((w) => h("td", {}, w))),
    );
    return h("table", { class: "protected-audit-table" }, head, ...rows);
  }

  private saveForm(meta: TabMeta | undefined): HTMLElement {
    const category = picker("Protected category", CATEGORIES);
    const service = field("Protected service", "Service (optional)");
    const account = field("Protected account", "Account (optional)");
    const tags = field("Protected tags", "Tags, comma separated (optional)");
    const project = h("input", { attrs: { type: "checkbox", "aria-label": t("Save to this tab's project") } });
    const localMode = picker("Protected local mode", LOCAL_MODES);
    const modelSend = picker("Protected model sending", MODEL_SEND);
    const value = secretField("Protected value");
    const save: HTMLButtonElement = button(
      t("Save protected item"),
      () => {
        const secret = value.value;
        // The value leaves the page with this one call, whatever its answer.
        value.value = "";
        if (!secret) {
          this.say(() => t("Type the value to protect first."), "warn");
          return;
        }
        save.disabled = true;
        confirmedCall({ purpose: "save" }, (capability) =>
          call("KnowledgeSaveProtected", {
            capability,
            category: category.value,
            service: service.value.trim() || undefined,
            accountAlias: account.value.trim() || undefined,
            tags: tags.value.split(",").map((t) => t.trim()).filter(Boolean),
            projectId: project.checked && this.projectId ? this.projectId : undefined,
            secret,
            localMode: localMode.value || undefined,
            modelSend: modelSend.value || undefined,
          }),
        )
          .then(
            (r) => this.saved(r),
            (err) => this.notDone("Saving the item", err),
          )
          .finally(() => (save.disabled = false));
      },
      { class: "protected-save" },
    );
    const projectRow = meta?.readOnly ? "" : h("label", { class: "protected-project" }, project, " ", t("Save to this tab's project"));
    return h(
      "div",
      { class: "protected-save-form" },
      h("div", { class: "card-title" }, t("Save a protected item")),
      h("label", {}, t("Kind"), " ", category),
      service,
      account,
      tags,
      projectRow,
      h("label", {}, t("On this computer"), " ", localMode),
      h("label", {}, t("To a model"), " ", modelSend),
      h("label", { class: "protected-value-label" }, t("Value to protect"), " ", value),
      save,
    );
  }

  private saved(r: KnowledgeProtectedSaveResult): void {
    this.own.add(r.item.id);
    this.list.prepend(this.itemRow(r.item));
    if (r.status === UNVERIFIED) this.say(() => t("The item was saved, but the vault's final check did not finish."), "warn");
    else this.say(() => t("The item was saved."));
  }
}

let open: ProtectedSection | null = null;

// Opens the section in the session panel; the one open before leaves with its values.
export function protectedPanel(tab: string, meta: TabMeta | undefined, fill: Fill): ProtectedSection {
  open?.close();
  const section = new ProtectedSection(tab, meta);
  open = section;
  fill(section.el);
  return section;
}

// A "knowledge:changed" of a protected kind reaches the open section.
export function protectedKnowledgeChanged(kind: string, id: string): void {
  if (!kind.startsWith("protected_")) return;
  if (open && open.el.isConnected) open.changed(id, kind);
  else open = null;
}
