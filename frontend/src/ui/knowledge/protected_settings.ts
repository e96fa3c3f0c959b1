// The protected knowledge page of the settings window: the vault's policy, the secret
// index and the scoped grants. Every read and every change is a protected action: the
// page asks the back end for a confirmation naming the exact scope built from the
// values about to be sent, the person answers in the program's own window (which the
// page cannot draw or press), and the one-time capability it yields is spent at once
// on that one call and never kept. A change answers with the vault's new view, which
// the page draws without reading again, since every read is another confirmation.
import type {
  KnowledgeProtectedGrantSummary,
  KnowledgeProtectedSettingsView,
} from "../../api/types";
import { call } from "../../api/client";
import { button, h } from "../dom";
import type { SettingsContext, SettingsPage } from "../settings/frame";
import { checkbox, labelled, select, textInput } from "../settings/fields";
import { reasonOf } from "../notices";
import { type Saying, sayInto, t, tf, timeLocale } from "../settings/words";
import {
  grantScope,
  indexEnableScope,
  INDEX_DISABLE_SCOPE,
  REVOKE_ALL_SCOPE,
  SETTINGS_READ_SCOPE,
  settingsUpdateScope,
  type ProtectedIndexScope,
} from "./scopes";
import { confirmationCancelled, refusalOf, systemSaid } from "./protected_calls";

const LOCAL_MODES: Array<[string, string]> = [
  ["user_first", "User first (user_first)"],
  ["local_open", "Open on this computer (local_open)"],
  ["strict", "Strict: every action asks for my password (strict)"],
];
const MODEL_SEND: Array<[string, string]> = [
  ["never", "Never send protected values to a model"],
  ["ask_every_time", "Ask me every time"],
  ["scoped_grants", "Only as the grants below allow"],
];
const INDEX_MODES: Array<[string, string]> = [
  ["exact", "Exact matches"],
  ["local_semantic", "Similar wording, on this computer only"],
];
export const PROTECTED_CATEGORIES = [
  "api_key",
  "api_token",
  "password",
  "private_key",
  "recovery_code",
  "payment_information",
  "high_sensitive_pii",
  "user_marked",
];
const MAX_GRANT_BYTES = 1048576;
const UNVERIFIED = "committed_verification_incomplete";

type ViewCall = (capability: string) => Promise<KnowledgeProtectedSettingsView>;

// Protected knowledge starts with the knowledge service, which the program opens on
// its first use. In a run whose first use is this page nothing has opened it yet, so
// the page opens it once (its failure is told by the confirmation that follows).
let started: Promise<unknown> | undefined;
const knowledgeStarted = (): Promise<unknown> => (started ??= call("KnowledgeOverview").catch(() => undefined));

function words(options: Array<[string, string]>): Array<[string, string]> {
  return options.map(([v, text]) => [v, t(text)]);
}

function lines(text: string): string[] {
  return text
    .split(/[\n,]/)
    .map((s) => s.trim())
    .filter((s) => s !== "");
}

function fact(cls: string, label: string, value: string): HTMLElement {
  return h("p", { class: `protected-fact ${cls}` }, h("span", { class: "settings-label" }, label), " ", h("span", { class: "protected-fact-value" }, value));
}

function onOff(on: boolean): string {
  return on ? t("on") : t("off");
}

function optionWords(options: Array<[string, string]>, value: string): string {
  const found = options.find(([v]) => v === value);
  return found ? t(found[1]) : value;
}

export function indexWords(view: KnowledgeProtectedSettingsView): string {
  const index = view.index;
  if (!index.enabled) return t("off");
  const parts: string[] = [];
  if (index.allItems) parts.push(t("all protected items"));
  if (index.categories.length > 0) parts.push(tf("categories {list}", { list: index.categories.join(", ") }));
  if (index.itemIds && index.itemIds.length > 0) parts.push(tf("items {list}", { list: index.itemIds.join(", ") }));
  if (index.projectIds && index.projectIds.length > 0) parts.push(tf("projects {list}", { list: index.projectIds.join(", ") }));
  return tf("on ({mode}) for {scope}", { mode: optionWords(INDEX_MODES, index.mode), scope: parts.join("; ") });
}

export function grantWords(g: KnowledgeProtectedGrantSummary): string {
  const what = g.itemId ? tf("item {id}", { id: g.itemId }) : tf("category {category}", { category: g.category ?? "" });
  const facts = [
    `${g.provider} / ${g.model}`,
    g.purpose === "send" ? t("may send") : t("may derive"),
    what,
    tf("project {project}", { project: g.projectId }),
    tf("up to {n} bytes", { n: g.maxBytes }),
    tf("until {time}", { time: new Date(g.expiresAt).toLocaleString(timeLocale()) }),
  ];
  if (g.sessionId) facts.push(tf("session {session}", { session: g.sessionId }));
  return facts.join(" · ");
}

// The back end's one answer for whatever stops a protected action, when it came with
// no kind the page knows and no forms of its own.
const UNAVAILABLE = "protected knowledge is unavailable";

// Why a confirmation or a call was refused, in the interface's language of each saying:
// known by the kind the back end named (with the system's own words, as text, where
// it gave them), else in the reply's forms where it has them, else as it came.
export function whyOf(err: unknown): () => string {
  const said = systemSaid(err);
  const reason = reasonOf(err);
  const text = err instanceof Error ? err.message : String(err);
  return () => {
    switch (refusalOf(err)) {
      case "password": return t("the password you typed was not accepted");
      case "system": return said ? tf("this computer would not check your password now; it said: “{said}”", { said }) : t("this computer would not check your password now");
      case "no_thread": return t("this computer would not start another thread for Kestrune now");
      case "disk_full": return t("the disk is full");
      default: return text === UNAVAILABLE ? t(UNAVAILABLE) : reason();
    }
  };
}

// A date-time field's value (local time) as Unix milliseconds; NaN when it is none.
function localTimeMillis(value: string): number {
  return value ? new Date(value).getTime() : Number.NaN;
}

function render(_ctx: SettingsContext): HTMLElement {
  const status = h("p", { class: "settings-status", attrs: { role: "status", "aria-live": "polite" } });
  const shown = h("div", { class: "protected-settings-view" });
  let pending = 0;

  // The line says its outcome again in each new language while it is shown.
  const say = (words: Saying, level: "ok" | "failed" | "warn" = "ok") => {
    sayInto(status, words);
    status.classList.toggle("settings-status-failed", level !== "ok");
    status.dataset.level = level;
  };

  // One protected action: the confirmation for exactly this scope, then at once the
  // one call it pays for. A refused confirmation (the person pressed "取消", or
  // protected knowledge is not ready) and a refused call both leave things as they were.
  // done says the outcome each time the line is said, in the language of then.
  const act = async (purpose: string, scope: string, done: () => string, send: ViewCall): Promise<void> => {
    pending++;
    status.dataset.pending = "true";
    try {
      await knowledgeStarted();
      let capability: string;
      try {
        capability = (await call("KnowledgeConfirmProtectedAction", { purpose, scope })).capability;
      } catch (err) {
        const why = whyOf(err);
        if (confirmationCancelled(err)) say(() => t("Not carried out: you cancelled it in the confirmation window. Nothing was shown or changed."), "failed");
        else say(() => tf("Not carried out: it was not confirmed, or protected knowledge is not available now ({why}).", { why: why() }), "failed");
        return;
      }
      let view: KnowledgeProtectedSettingsView;
      try {
        view = await send(capability);
      } catch (err) {
        const why = whyOf(err);
        say(() => tf("The action did not happen ({why}). Nothing was changed by the page; a new attempt asks for a new confirmation.", { why: why() }), "failed");
        return;
      }
      draw(view);
      if (view.status === UNVERIFIED) say(() => tf("{done} The change was saved, but its final check did not finish.", { done: done() }), "warn");
      else say(done);
    } finally {
      if (--pending === 0) delete status.dataset.pending;
    }
  };

  // The page's own refusals, by their English entry.
  const refuse = (entry: string) => say(() => t(entry), "failed");

  const policySection = (view: KnowledgeProtectedSettingsView): HTMLElement => {
    const localMode = select(words(LOCAL_MODES), view.localMode);
    const reveal = checkbox(view.requireAuthenticationReveal);
    const copy = checkbox(view.requireAuthenticationCopy);
    const seconds = textInput(String(view.clipboardTimeoutSeconds), "number");
    seconds.min = "5";
    seconds.max = "3600";
    const modelSend = select(words(MODEL_SEND), view.modelSend);
    const save = button(t("Save the policy"), () => {
      const n = Number(seconds.value.trim());
      if (seconds.value.trim() === "" || !Number.isInteger(n) || n < 5 || n > 3600) {
        refuse("The clipboard time must be a whole number of seconds from 5 to 3600.");
        return;
      }
      const values = {
        localMode: localMode.value,
        requireAuthenticationReveal: reveal.checked,
        requireAuthenticationCopy: copy.checked,
        clipboardTimeoutSeconds: n,
        modelSend: modelSend.value,
      };
      void act("settings_change", settingsUpdateScope(values), () => t("The policy was saved."), (capability) =>
        call("KnowledgeUpdateProtectedSettings", { capability, ...values }),
      );
    }, { class: "protected-policy-save" });
    return h(
      "section",
      { class: "protected-policy" },
      h("h3", {}, t("Policy")),
      fact("protected-local-mode", t("Local mode"), optionWords(LOCAL_MODES, view.localMode)),
      fact("protected-reveal", t("Password before showing a value"), onOff(view.requireAuthenticationReveal)),
      fact("protected-copy", t("Password before copying a value"), onOff(view.requireAuthenticationCopy)),
      fact("protected-clipboard", t("Copied values are cleared after"), tf("{n} seconds", { n: view.clipboardTimeoutSeconds })),
      fact("protected-model-send", t("Sending to a model"), optionWords(MODEL_SEND, view.modelSend)),
      fact("protected-epoch", t("Policy epoch"), String(view.epoch)),
      h(
        "div",
        { class: "protected-policy-form" },
        labelled(t("Local mode"), localMode),
        labelled(t("Ask for my password before showing a value"), reveal),
        labelled(t("Ask for my password before copying a value"), copy),
        labelled(t("Clear copied values after (seconds)"), seconds, t("5 to 3600 seconds.")),
        labelled(t("Sending protected values to a model"), modelSend),
        h("p", { class: "settings-hint" }, t("Saving the policy starts a new policy epoch: every grant ends and the secret index is turned off.")),
        save,
      ),
    );
  };

  const indexSection = (view: KnowledgeProtectedSettingsView): HTMLElement => {
    const mode = select(words(INDEX_MODES), view.index.mode);
    const all = checkbox(view.index.allItems);
    const categories = PROTECTED_CATEGORIES.map((c) => {
      const box = checkbox(view.index.categories.includes(c));
      box.value = c;
      return box;
    });
    const items = h("textarea", { attrs: { rows: "2", spellcheck: "false" } });
    items.value = (view.index.itemIds ?? []).join("\n");
    const projects = h("textarea", { attrs: { rows: "2", spellcheck: "false" } });
    projects.value = (view.index.projectIds ?? []).join("\n");
    const turnOn = button(t("Turn the index on"), () => {
      const scope: ProtectedIndexScope = all.checked
        ? { allItems: true }
        : { itemIds: lines(items.value), categories: categories.filter((c) => c.checked).map((c) => c.value), projectIds: lines(projects.value) };
      if (!scope.allItems && !scope.itemIds?.length && !scope.categories?.length && !scope.projectIds?.length) {
        refuse("Choose all items, or at least one item, category or project, for the index.");
        return;
      }
      void act("settings_change", indexEnableScope(mode.value, scope), () => t("The secret index is on."), (capability) =>
        call("KnowledgeEnableProtectedIndex", {
          capability,
          mode: mode.value,
          allItems: scope.allItems ?? false,
          itemIds: scope.itemIds ?? [],
          categories: scope.categories ?? [],
          projectIds: scope.projectIds ?? [],
        }),
      );
    }, { class: "protected-index-on" });
    const turnOff = button(t("Turn the index off"), () => {
      void act("settings_change", INDEX_DISABLE_SCOPE, () => t("The secret index is off and its file was removed."), (capability) =>
        call("KnowledgeDisableProtectedIndex", { capability }),
      );
    }, { class: "protected-index-off" });
    return h(
      "section",
      { class: "protected-index" },
      h("h3", {}, t("Secret index")),
      fact("protected-index-state", t("Index"), indexWords(view)),
      h(
        "div",
        { class: "protected-index-form" },
        labelled(t("Index mode"), mode),
        labelled(t("All protected items"), all),
        h("fieldset", { class: "protected-index-categories" }, h("legend", {}, t("Categories")), ...categories.map((c) => labelled(c.value, c))),
        labelled(t("Item ids, one per line"), items),
        labelled(t("Project ids, one per line"), projects),
        turnOn,
        turnOff,
      ),
    );
  };

  const grantsSection = (view: KnowledgeProtectedSettingsView): HTMLElement => {
    const rows = view.grants.map((g) => {
      // The grant is named back exactly as the view listed it.
      const summary: KnowledgeProtectedGrantSummary = { ...g };
      const revoke = button(t("Revoke"), () => {
        void act("grant_change", grantScope("revoke", summary), () => t("The grant was revoked."), (capability) =>
          call("KnowledgeRevokeProtectedGrant", { capability, ...summary }),
        );
      }, { class: "protected-grant-revoke" });
      return h("li", { class: "protected-grant" }, h("span", { class: "protected-grant-words" }, grantWords(g)), revoke);
    });
    const list = rows.length > 0 ? h("ul", { class: "protected-grant-list" }, ...rows) : h("p", { class: "settings-empty protected-no-grants" }, t("No grants."));
    const revokeAll = button(t("Revoke all grants"), () => {
      void act("settings_change", REVOKE_ALL_SCOPE, () => t("Every grant was revoked."), (capability) =>
        call("KnowledgeRevokeAllProtectedGrants", { capability }),
      );
    }, { class: "protected-revoke-all" });

    const item = textInput("");
    const category = select([["", t("none")], ...PROTECTED_CATEGORIES.map((c): [string, string] => [c, c])], "");
    const project = textInput("");
    const provider = textInput("");
    const model = textInput("");
    const purpose = select([["send", t("send the value")], ["derive", t("derive from the value")]], "send");
    const maxBytes = textInput("4096", "number");
    const expires = textInput("", "datetime-local");
    const session = textInput("");
    const create = button(t("Create the grant"), () => {
      const bytes = Number(maxBytes.value.trim());
      const expiresAt = localTimeMillis(expires.value);
      const summary: KnowledgeProtectedGrantSummary = {
        projectId: project.value.trim(),
        provider: provider.value.trim(),
        model: model.value.trim(),
        purpose: purpose.value === "derive" ? "derive" : "send",
        maxBytes: bytes,
        expiresAt,
      };
      if (item.value.trim()) summary.itemId = item.value.trim();
      if (category.value) summary.category = category.value;
      if (session.value.trim()) summary.sessionId = session.value.trim();
      if (!summary.itemId && !summary.category) return refuse("A grant names an item or a category.");
      if (!summary.projectId || !summary.provider || !summary.model) return refuse("A grant names its project, provider and model.");
      if (!Number.isInteger(bytes) || bytes < 1 || bytes > MAX_GRANT_BYTES) return refuse("The most bytes must be a whole number from 1 to 1048576.");
      if (!Number.isFinite(expiresAt) || expiresAt <= Date.now()) return refuse("A grant needs an expiry in the future.");
      void act("grant_change", grantScope("create", summary), () => t("The grant was created."), (capability) =>
        call("KnowledgeCreateProtectedGrant", { capability, ...summary }),
      );
    }, { class: "protected-grant-create" });

    return h(
      "section",
      { class: "protected-grants" },
      h("h3", {}, t("Grants")),
      list,
      revokeAll,
      h(
        "div",
        { class: "protected-grant-form" },
        h("h4", {}, t("New grant")),
        labelled(t("Item id"), item),
        labelled(t("Category"), category),
        labelled(t("Project"), project),
        labelled(t("Provider"), provider),
        labelled(t("Model"), model),
        labelled(t("Purpose"), purpose),
        labelled(t("Most bytes"), maxBytes, t("1 to 1048576 bytes.")),
        labelled(t("Expires"), expires),
        labelled(t("Session (optional)"), session),
        create,
      ),
    );
  };

  const draw = (view: KnowledgeProtectedSettingsView) => {
    shown.replaceChildren(policySection(view), indexSection(view), grantsSection(view));
  };

  const show = button(t("Show the settings"), () => {
    void act("settings_read", SETTINGS_READ_SCOPE, () => t("These are the settings now."), (capability) =>
      call("KnowledgeProtectedSettings", { capability }),
    );
  }, { class: "protected-settings-show" });

  return h(
    "div",
    { class: "protected-settings" },
    h("p", { class: "settings-hint" }, t("Protected knowledge keeps passwords and keys apart from everything else. Reading or changing its settings asks you to confirm in a window of the program each time.")),
    show,
    status,
    shown,
  );
}

export const protectedSettingsPage: SettingsPage = {
  id: "protected-knowledge",
  title: "Protected knowledge",
  render,
};
