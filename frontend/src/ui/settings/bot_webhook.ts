// A Feishu/Lark bot that receives its events by webhook: the platform posts them to
// this computer's port, so no QR code is scanned; the person copies the app id, the
// app secret and the verification token from the app they made on the platform's
// console. The secret goes to the credential store (as every bot secret of the page
// does), the rest into the settings, and the bots restart on them.
import type { BotFeishuWebhookView } from "../../api/types";
import { call } from "../../api/client";
import { button, h } from "../dom";
import { checkbox, failedLine, labelled, secretInput, select, textInput } from "./fields";
import { reasonOf } from "../notices";
import { t, tf, type Saying } from "./words";

export interface WebhookCallbacks {
  // The settings changed: the page reads them again.
  saved(): Promise<void>;
  say(text: Saying, failed?: boolean): void;
}

function field<E extends HTMLElement>(name: string, control: E): E {
  control.dataset.field = name;
  return control;
}

export function webhookSection(callbacks: WebhookCallbacks): { el: HTMLElement; load(): Promise<void> } {
  const el = h("div", { class: "bot-webhook" });
  const draw = (v: BotFeishuWebhookView) => {
    const enabled = field("webhook-enabled", checkbox(v.enabled || !v.appId));
    const domain = field("webhook-domain", select([["feishu", t("Feishu")], ["lark", t("Lark")]], v.domain || "feishu"));
    const appId = field("webhook-app-id", textInput(v.appId));
    const env = field("webhook-secret-env", textInput(v.appSecretEnv));
    const secret = field("webhook-secret", secretInput(v.secretSet));
    const token = field("webhook-token", secretInput(v.verificationTokenSet));
    const port = field("webhook-port", textInput(v.webhookPort ? String(v.webhookPort) : "", "number"));
    port.placeholder = t("the default port");
    const mention = field("webhook-mention", checkbox(v.requireMention));
    const save = button(t("Save the webhook connection"), () => void (async () => {
      const n = Number(port.value.trim() || "0");
      const request: BotFeishuWebhookView = {
        enabled: enabled.checked,
        domain: domain.value,
        appId: appId.value.trim(),
        appSecretEnv: env.value.trim(),
        secretSet: false,
        verificationTokenSet: false,
        webhookPort: Number.isInteger(n) ? n : -1,
        requireMention: mention.checked,
        verificationToken: token.value,
      };
      let next: BotFeishuWebhookView;
      try {
        next = await call("SaveBotFeishuWebhook", request);
        // The section names the secret's variable now, so the store takes it.
        if (secret.value) await call("SetBotSecret", next.appSecretEnv, secret.value);
      } catch (err) {
        // Said again in a new language where the back end gave the other forms.
        callbacks.say(reasonOf(err), true);
        return;
      }
      secret.value = "";
      token.value = "";
      await load();
      await callbacks.saved();
      callbacks.say(() => next.enabled ? t("Saved. The bots restart and listen for the platform's events.") : t("Saved. The webhook connection is off."));
    })(), { class: "bot-webhook-save" });
    const where = v.webhookPort ? tf("The platform's event address: http://<this computer>:{port}/feishu/event", { port: String(v.webhookPort) }) : t("The platform's event address: http://<this computer>:<port>/feishu/event");
    el.replaceChildren(
      h("h3", {}, t("Feishu/Lark by webhook")),
      h("p", { class: "bot-webhook-about" }, t("For an app you made on the Feishu or Lark console that sends its events to this computer. Copy its app id, app secret and verification token here.")),
      h("p", { class: "bot-webhook-address" }, where),
      labelled(t("Run the webhook connection"), enabled),
      labelled(t("Platform"), domain),
      labelled(t("App id"), appId),
      labelled(t("Variable holding the app secret"), env),
      labelled(t("App secret"), secret),
      labelled(t("Verification token"), token),
      labelled(t("Port"), port),
      labelled(t("In groups, answer only when mentioned"), mention),
      save,
    );
    el.dataset.loaded = "true";
  };
  const load = async () => {
    try {
      draw(await call("BotFeishuWebhook"));
    } catch (err) {
      el.replaceChildren(failedLine(err));
      el.dataset.loaded = "true";
    }
  };
  return { el, load };
}
