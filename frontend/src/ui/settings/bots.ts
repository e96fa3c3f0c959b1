// The bots page: whether the chat bots run and why not, the settings a person edits
// by hand (saved whole against the revision the page was built from), each installed
// connection, the bot platforms' secrets as write-only fields, and the adding of a
// WeChat or Feishu/Lark connection by QR code. The page is not offered in a
// student-mode tab; a refusal that comes anyway replaces the page with a notice, so
// no empty form is left that a save could write.
import type { BotRuntimeConnectionFault, BotRuntimeConnectionView, BotRuntimeStatusView, BotSettingsConnectionView, BotSettingsPageView } from "../../api/types";
import { call } from "../../api/client";
import { button, h } from "../dom";
import { reasonOf, reportFailure } from "../notices";
import { confirmed } from "../confirm";
import { openBotInstall } from "../bot_install";
import type { SettingsContext, SettingsPage } from "./frame";
import { BotForm, type BotFormEdits } from "./bot_form";
import { connectionChecks } from "./bot_checks";
import { connectionPlatformName, pairingSection, platformName } from "./bot_pairing";
import { failureWords, lastFailureText } from "./bot_failure";
import { webhookSection } from "./bot_webhook";
import { labelled, secretInput, select } from "./fields";
import { BOT_SETTINGS_UNAVAILABLE, REVISION_CONFLICT, refusedAs, SCOPE_UNAVAILABLE } from "./refused";
import { sayInto, t, tf, timeLocale, type Saying } from "./words";

const APPROVAL_MODES: Array<[string, string]> = [
  ["ask", "Ask before tools run"],
  ["auto", "Run safe tools, ask for the rest"],
  ["yolo", "Run every tool without asking"],
];

// How long after a save the runtime's state is read again: the runtime restarts on
// the saved settings, and a read at once would show the state it is leaving.
const RUNTIME_SETTLE_MS = 1500;

interface BotSecret {
  label: string;
  env: string;
  set: boolean;
  // A bot switched on uses it: unset, that bot cannot start.
  needed: boolean;
}

function secretsOf(view: BotSettingsPageView): BotSecret[] {
  const all: BotSecret[] = [{ label: t("QQ app secret"), env: view.qq.appSecretEnv, set: view.qq.secretSet, needed: view.enabled && view.qq.enabled }];
  for (const c of view.connections) {
    const env = c.credential.appSecretEnv || c.credential.tokenEnv;
    const label = c.provider === "weixin" ? t("WeChat token") : t("Feishu/Lark app secret");
    const needed = view.enabled && c.enabled;
    const known = all.find((s) => s.env === env);
    if (known) known.needed ||= needed;
    else if (env) all.push({ label, env, set: c.credential.secretSet, needed });
  }
  return all.filter((s) => s.env.trim() !== "");
}

// The runtime's state by its code, as the line begins with it; a code the page has no
// word for as the back end named it.
function runtimeStatusWord(status: string): string {
  const words: Record<string, string> = { degraded: "Partly running", stopped: "Stopped", blocked: "Blocked", error: "Error" };
  return words[status] ? t(words[status]) : status;
}

// The runtime's own reasons not to run, by the name the back end gives each.
const RUNTIME_REASONS: Record<string, string> = {
  notStarted: "the bot runtime has not started",
  noConfig: "the settings could not be read",
  disabled: "the bots are turned off",
  blocked: "the bots need an allowlist, pairing, or allow_all = true",
  noChannels: "no bot platform is turned on",
  noAdapters: "no bot connection is set up",
};

const ADAPTER_STATES: Record<string, string> = {
  running: "Running",
  degraded: "Running, but a reply could not be delivered",
  error: "Not running",
  closed: "Closed",
  configured: "Starting",
  disabled: "Off",
};

// A running connection: what it is, how it fares, and its last failure in words.
function adapterWords(a: BotRuntimeConnectionView): HTMLElement {
  const platform = platformName(a.platform);
  const name = a.name && a.name !== a.id ? a.name : connectionPlatformName(a.platform, a.domain);
  const row = h(
    "li",
    { class: "bot-runtime-adapter", attrs: { "data-adapter": a.id, "data-status": a.status } },
    h("span", { class: "bot-runtime-adapter-name" }, name),
    h("span", { class: "bot-runtime-adapter-state" }, ADAPTER_STATES[a.status] ? t(ADAPTER_STATES[a.status]) : a.status),
  );
  if (a.lastError) {
    const when = a.lastErrorAt ? tf("Last error, {time}:", { time: new Date(a.lastErrorAt).toLocaleString(timeLocale()) }) : t("Last error:");
    row.append(h("span", { class: "bot-runtime-adapter-when" }, when), lastFailureText(a.lastError, a.lastErrorKind, platform, "bot-runtime-adapter-error"));
  }
  return row;
}

function runningCount(n: number): string {
  return tf(n === 1 ? "{n} bot connection running" : "{n} bot connections running", { n });
}

// A failure in the person's words where the back end said its kind (what happened and
// the next step), else in its platform's or adapter's own words as they came.
function faultWords(f: BotRuntimeConnectionFault): string {
  return failureWords(f.error, f.kind, f.platform ? platformName(f.platform) : "");
}

// The connection a failure is of, as its row names it: an older connection of the
// settings' one section per platform (or one the settings gave no id) carries its
// platform as its id, and is said by the platform's name; any other by the id the
// settings give it.
function faultOf(f: BotRuntimeConnectionFault): string {
  return f.platform && f.id === f.platform ? connectionPlatformName(f.platform, f.domain) : f.id;
}

// A failure with the connection it is of, where it names one.
function namedFault(f: BotRuntimeConnectionFault, error: string): string {
  return f.id ? tf("{id}: {error}", { id: faultOf(f), error }) : error;
}

// The connections that failed: the first three with their words, then how many more.
function faultList(faults: BotRuntimeConnectionFault[]): string {
  const shown = faults.slice(0, 3).map((f) => namedFault(f, faultWords(f)));
  if (faults.length > 3) shown.push(tf("{n} more", { n: faults.length - 3 }));
  return shown.reduce((first, then) => tf("{first}; {then}", { first, then }));
}

// What the runtime's state is, said from the parts the back end hands over: its reason
// not to run, or the count running and the connections that failed to start or stopped
// receiving, each with its platform's words as they came. Only an error's own text,
// which names no part the page knows, goes as the back end said it.
function runtimeDetails(view: BotRuntimeStatusView): string {
  const reason = RUNTIME_REASONS[view.reason ?? ""];
  if (reason) return t(reason);
  const failed = view.failedToStart ?? [];
  const quiet = view.notReceiving ?? [];
  // No connection started: each says its own failure, none runs.
  if (view.status === "error" && failed.length) return tf("{n} failed to start: {list}", { n: failed.length, list: faultList(failed) });
  if (view.status !== "degraded" || (failed.length === 0 && quiet.length === 0)) return view.message;
  // A connection that started but receives nothing is not running: counted among the
  // quiet ones only.
  const parts = [runningCount(Math.max(0, view.connections - quiet.length))];
  if (failed.length) parts.push(tf("{n} failed to start: {list}", { n: failed.length, list: faultList(failed) }));
  if (quiet.length) parts.push(tf("{n} not receiving: {list}", { n: quiet.length, list: faultList(quiet) }));
  return parts.reduce((first, then) => tf("{first}; {then}", { first, then }));
}

// The runtime's state, then what it means. A running runtime is said by its count of
// connections alone: the page puts the count in its plural, and the state word would
// only repeat "running".
function runtimeLine(view: BotRuntimeStatusView): string {
  if (view.status === "running") return runningCount(view.connections);
  return tf("{state}: {message}", { state: runtimeStatusWord(view.status), message: runtimeDetails(view) });
}

// The failures' texts as they came, where the line gave them in the person's words
// instead, for whoever looks further.
function faultDetails(view: BotRuntimeStatusView): HTMLElement[] {
  if (view.status !== "degraded" && view.status !== "error") return [];
  const faults = [...(view.failedToStart ?? []).slice(0, 3), ...(view.notReceiving ?? []).slice(0, 3)];
  return faults
    .filter((f) => !faultWords(f).includes(f.error))
    .map((f) => h("p", { class: "bot-runtime-fault-detail bot-failure-detail" }, tf("Details: {detail}", { detail: namedFault(f, f.error) })));
}

function runtimeWords(view: BotRuntimeStatusView): HTMLElement[] {
  const parts: HTMLElement[] = [
    h("p", { class: "bot-runtime-state", attrs: { "data-status": view.status } }, runtimeLine(view)),
    ...faultDetails(view),
    h("p", { class: "bot-runtime-connections" }, tf("Connections: {n}", { n: view.connections })),
  ];
  if (view.startedAt) parts.push(h("p", { class: "bot-runtime-since" }, tf("Running since {time}", { time: new Date(view.startedAt).toLocaleString(timeLocale()) })));
  if (view.adapters?.length) parts.push(h("ul", { class: "bot-runtime-adapters" }, ...view.adapters.map(adapterWords)));
  return parts;
}

function render(ctx: SettingsContext): HTMLElement {
  const body = h("div", { class: "settings-bots" });
  const runtime = h("div", { class: "bot-runtime" });
  const settings = h("div", { class: "bot-settings" });
  const connections = h("div", { class: "bot-connections" });
  const secrets = h("div", { class: "bot-secrets" });
  const status = h("p", { class: "settings-status", attrs: { role: "status", "aria-live": "polite" } });
  let form: BotForm | null = null;
  let pending = 0;
  let runtimeTimer = 0;
  // The user's edits kept from a save that met a change made elsewhere.
  let kept: BotFormEdits | null = null;

  const say = (text: Saying, failed = false) => {
    sayInto(status, text);
    status.classList.toggle("settings-status-failed", failed);
  };
  // The status line carries data-pending while a read or save runs, so whoever waits
  // for the page can tell a settled page from one still waiting for its answer.
  const during = async <T>(work: () => Promise<T>): Promise<T> => {
    pending++;
    status.dataset.pending = "true";
    try {
      return await work();
    } finally {
      if (--pending === 0) delete status.dataset.pending;
    }
  };
  // The back end's refusals that mean this tab has no bot settings at all.
  const unavailable = (what: Saying, err: unknown): boolean => {
    if (!refusedAs(err, BOT_SETTINGS_UNAVAILABLE) && !refusedAs(err, SCOPE_UNAVAILABLE)) return false;
    form = null;
    window.clearTimeout(runtimeTimer);
    const notice = h("p", { class: "settings-status settings-status-failed bot-unavailable", attrs: { role: "status" } });
    const reason = reasonOf(err);
    sayInto(notice, () => tf("The bot settings are not offered here: {reason}", { reason: reason() }));
    body.replaceChildren(notice);
    reportFailure(what, err);
    return true;
  };

  const loadRuntime = async () => {
    let view: BotRuntimeStatusView;
    try {
      view = await call("BotRuntimeStatus");
    } catch (err) {
      if (unavailable("Reading the bot runtime status", err)) return;
      say(reasonOf(err), true);
      reportFailure("Reading the bot runtime status", err);
      return;
    }
    runtime.replaceChildren(h("h3", {}, t("Bot runtime")), ...runtimeWords(view), button(t("Refresh"), () => void during(loadRuntime), { class: "bot-runtime-refresh" }));
  };

  const load = async (): Promise<boolean> => {
    let view: BotSettingsPageView;
    try {
      view = await call("BotSettings", ctx.scope);
    } catch (err) {
      if (unavailable("Reading the bot settings", err)) return false;
      say(reasonOf(err), true);
      reportFailure("Reading the bot settings", err);
      return false;
    }
    // The runtime's state first, so the page is whole once its connections show.
    await loadRuntime();
    draw(view);
    return true;
  };

  const save = async () => {
    if (!form) return;
    const edits = form.edits();
    const draft = edits.draft;
    const revision = form.el.dataset.revision ?? "";
    form.clearErrors();
    let view: BotSettingsPageView;
    try {
      view = await call("SaveBotSettings", { scope: ctx.scope, expectedRevision: revision, settings: draft });
    } catch (err) {
      if (unavailable("Saving the bot settings", err)) return;
      if (refusedAs(err, REVISION_CONFLICT)) {
        kept = edits;
        await load();
        say(() => t("The bot settings were changed elsewhere; the page now shows them as they are. Your edits are kept: reapply them to save them again."), true);
        return;
      }
      if (!form.showError(err)) say(reasonOf(err), true);
      else say(() => t("Not saved: see the setting marked below."), true);
      return;
    }
    kept = null;
    draw(view);
    say(() => t("Saved. The bots restart on the new settings."));
    window.clearTimeout(runtimeTimer);
    runtimeTimer = window.setTimeout(() => {
      if (body.isConnected) void during(loadRuntime);
    }, RUNTIME_SETTLE_MS);
  };

  // A one-setting change beside the form; the page is read again afterwards, and the
  // edits not yet saved are put back into it.
  // what is how to say the change, said again by its failure's notice in a new language.
  const act = async (what: () => string, done: Saying, run: () => Promise<unknown>) => {
    const edits = form?.edits() ?? null;
    try {
      await run();
    } catch (err) {
      if (unavailable(what, err)) return;
      say(reasonOf(err), true);
      reportFailure(what, err);
      return;
    }
    if ((await load()) && edits && form) form.apply(edits);
    say(done);
  };

  const connectionActions = (c: BotSettingsConnectionView): HTMLElement => {
    const name = c.label || c.id;
    const mode = select(APPROVAL_MODES.map(([v, w]): [string, string] => [v, t(w)]), c.toolApprovalMode);
    mode.addEventListener("change", () =>
      void during(() => act(() => t("Saving the tool approval"), () => t("Saved. A running connection uses it at once."), () => call("SetBotConnectionToolApprovalMode", c.id, mode.value))),
    );
    return h("div", { class: "bot-connection-actions" }, labelled(tf("Tool approval of {name}", { name }), mode), connectionChecks(c));
  };

  function draw(view: BotSettingsPageView): void {
    form = new BotForm(view, {
      confirmRemove: (c) => confirmed(t("Remove the connection"), tf("Remove {name}?", { name: c.label || c.id }), t("The bot stops answering there once the settings are saved."), t("Remove")),
      connectionActions,
    });
    const saveButton = button(t("Save"), () => void during(save), { class: "bot-save" });
    saveButton.dataset.field = "bot-save";
    const reapply = kept
      ? button(t("Reapply my edits"), () => {
          if (kept && form) form.apply(kept);
          kept = null;
          reapply?.remove();
          say(() => t("Your edits are back in the form; save to keep them."));
        }, { class: "bot-reapply" })
      : null;
    settings.replaceChildren(h("h3", {}, t("Bot settings")), form.el, h("div", { class: "bot-save-row" }, saveButton, reapply));
    const add = button(t("Add a connection"), () => openBotInstall(body, () => void during(async () => {
      const edits = form?.edits() ?? null;
      if ((await load()) && edits && form) form.apply(edits);
    })), { class: "bot-add-connection" });
    connections.replaceChildren(h("h3", {}, t("Connections")), add);
    secrets.replaceChildren(
      h("h3", {}, t("Secrets")),
      ...secretsOf(view).map((s) => {
        const input = secretInput(s.set);
        const set = button(tf("Set {secret}", { secret: s.label }), () => {
          const value = input.value;
          input.value = "";
          if (!value) {
            say(() => t("Type the secret first."), true);
            return;
          }
          void during(() => act(() => t("Saving the bot secret"), () => t("Saved. The bots restart to use it."), () => call("SetBotSecret", s.env, value)));
        });
        const clear = button(tf("Clear {secret}", { secret: s.label }), () => void during(() => act(() => t("Clearing the bot secret"), () => t("Cleared. The bots restart without it."), () => call("ClearBotSecret", s.env))));
        return h(
          "div",
          { class: "bot-secret", attrs: { "data-env": s.env } },
          labelled(s.label, input),
          h("span", { class: "bot-secret-state" }, s.set ? t("set") : t("not set")),
          set,
          clear,
          s.needed && !s.set
            ? h("p", { class: "bot-secret-missing", attrs: { role: "alert" } }, tf("{secret} is not set: the bot that uses it cannot start until you set it here.", { secret: s.label }))
            : "",
        );
      }),
    );
  }

  const pairing = pairingSection({
    approved: () => during(async () => {
      const edits = form?.edits() ?? null;
      if ((await load()) && edits && form) form.apply(edits);
    }),
    say,
  });
  const webhook = webhookSection({
    saved: () => during(async () => {
      const edits = form?.edits() ?? null;
      if ((await load()) && edits && form) form.apply(edits);
      window.clearTimeout(runtimeTimer);
      runtimeTimer = window.setTimeout(() => {
        if (body.isConnected) void during(loadRuntime);
      }, RUNTIME_SETTLE_MS);
    }),
    say,
  });
  body.append(runtime, connections, webhook.el, pairing.el, settings, secrets, status);
  void during(async () => {
    if (await load()) await Promise.all([pairing.load(), webhook.load()]);
  });
  return body;
}

export const botsPage: SettingsPage = { id: "bots", title: "Bots", render };
