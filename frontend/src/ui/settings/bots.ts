// The bots page: each chat-bot connection's tool approval, and the bot platforms'
// secrets as write-only fields that show only whether a secret is set. The page is
// not offered in a student-mode tab, and the back end refuses its changes from one
// ("bot settings unavailable"), which the page says as it comes.
import type { BotRuntimeStatusView, BotSettingsView } from "../../api/types";
import { call } from "../../api/client";
import { button, h } from "../dom";
import { reportFailure } from "../notices";
import type { SettingsContext, SettingsPage } from "./frame";
import { errorText, labelled, secretInput, select } from "./fields";
import { t, tf } from "./words";

const APPROVAL_MODES: Array<[string, string]> = [
  ["ask", "Ask before tools run"],
  ["auto", "Run safe tools, ask for the rest"],
  ["yolo", "Run every tool without asking"],
];

interface BotSecret {
  label: string;
  env: string;
  set: boolean;
}

function secretsOf(bot: BotSettingsView): BotSecret[] {
  const all: BotSecret[] = [
    { label: t("QQ app secret"), env: bot.qq.appSecretEnv, set: bot.qq.secretSet },
    { label: t("Feishu/Lark app secret"), env: bot.feishu.appSecretEnv, set: bot.feishu.secretSet },
    { label: t("WeChat token"), env: bot.weixin.tokenEnv, set: bot.weixin.tokenSet },
  ];
  return all.filter((s) => s.env.trim() !== "");
}

function render(ctx: SettingsContext): HTMLElement {
  void ctx;
  const body = h("div", { class: "settings-bots" });
  const runtime = h("div", { class: "bot-runtime" });
  const connections = h("div", { class: "bot-connections" });
  const secrets = h("div", { class: "bot-secrets" });
  const status = h("p", { class: "settings-status", attrs: { role: "status", "aria-live": "polite" } });
  const say = (text: string, failed = false) => {
    status.textContent = text;
    status.classList.toggle("settings-status-failed", failed);
  };

  const act = async (what: string, done: string, run: () => Promise<unknown>) => {
    try {
      await run();
    } catch (err) {
      say(errorText(err), true);
      reportFailure(what, err);
      return;
    }
    await load();
    say(done);
  };

  const load = async () => {
    let bot: BotSettingsView;
    try {
      bot = (await call("Settings")).bot;
    } catch (err) {
      say(errorText(err), true);
      reportFailure("Reading the bot settings", err);
      return;
    }
    // The runtime's state first, so the page is whole once its connections show.
    await loadRuntime();
    draw(bot);
  };

  // Whether the bots run and why not; the back end's message says it plainly.
  const loadRuntime = async () => {
    let view: BotRuntimeStatusView;
    try {
      view = await call("BotRuntimeStatus");
    } catch (err) {
      say(errorText(err), true);
      reportFailure("Reading the bot runtime status", err);
      return;
    }
    runtime.replaceChildren(
      h("h3", {}, t("Bot runtime")),
      h("p", { class: "bot-runtime-state", attrs: { "data-status": view.status } }, `${view.status}: ${view.message}`),
    );
  };

  function draw(bot: BotSettingsView): void {
    connections.replaceChildren(
      h("h3", {}, t("Connections")),
      ...(bot.connections.length
        ? bot.connections.map((c) => {
            const id = c.id || (c.domain ? `${c.provider}-${c.domain}` : c.provider);
            const mode = select(APPROVAL_MODES.map(([v, w]): [string, string] => [v, t(w)]), c.toolApprovalMode);
            mode.addEventListener("change", () =>
              void act("Saving the tool approval", t("Saved. A running connection uses it at once."), () => call("SetBotConnectionToolApprovalMode", id, mode.value)),
            );
            const row = labelled(tf("Tool approval of {name}", { name: c.label || id }), mode);
            row.dataset.connection = id;
            return row;
          })
        : [h("p", { class: "bot-none" }, t("No bot connections are set up."))]),
    );
    secrets.replaceChildren(
      h("h3", {}, t("Secrets")),
      ...secretsOf(bot).map((s) => {
        const input = secretInput(s.set);
        const set = button(tf("Set {secret}", { secret: s.label }), () => {
          const value = input.value;
          input.value = "";
          if (!value) {
            say(t("Type the secret first."), true);
            return;
          }
          void act("Saving the bot secret", t("Saved. The bots restart to use it."), () => call("SetBotSecret", s.env, value));
        });
        const clear = button(tf("Clear {secret}", { secret: s.label }), () => void act("Clearing the bot secret", t("Cleared. The bots restart without it."), () => call("ClearBotSecret", s.env)));
        return h(
          "div",
          { class: "bot-secret", attrs: { "data-env": s.env } },
          labelled(s.label, input),
          h("span", { class: "bot-secret-state" }, s.set ? t("set") : t("not set")),
          set,
          clear,
        );
      }),
    );
  }

  body.append(runtime, connections, secrets, status);
  void load();
  return body;
}

export const botsPage: SettingsPage = { id: "bots", title: "Bots", render };
