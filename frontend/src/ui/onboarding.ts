// The view for a program without a usable model provider: where the configuration
// lives, the smallest provider entry to add, and two forms that write it for the
// user: a DeepSeek key, or any OpenAI-compatible service (a local one too). Each key
// is checked only against the service it is for.
import { call } from "../api/client";
import { h, button } from "./dom";
import { reportFailure, showNotice } from "./notices";
import { t, tf } from "./settings/words";
import { refusedAs } from "./settings/refused";

const PROVIDER_ENTRY = `[[providers]]
name = "local"
kind = "openai"
base_url = "http://127.0.0.1:11434/v1"
models = ["qwen2.5-coder"]
default = "qwen2.5-coder"
api_key_env = "LOCAL_API_KEY"   # leave out for a service that takes no key`;

function field(placeholder: string, label: string, type = "text", value = ""): HTMLInputElement {
  const input = h("input", { attrs: { type, placeholder: t(placeholder), autocomplete: "off", "aria-label": t(label) } });
  input.value = value;
  return input;
}

// A field with the line under it that says what is wrong with what it holds.
class Checked {
  readonly message = h("span", { class: "settings-field-error onboarding-field-error", attrs: { role: "alert" } });
  readonly el: HTMLElement;
  constructor(readonly input: HTMLInputElement) {
    this.el = h("div", { class: "onboarding-field" }, input, this.message);
    input.addEventListener("input", () => this.say(""));
  }
  say(text: string, ...choices: HTMLElement[]): void {
    this.message.replaceChildren(text, ...choices);
  }
  // Says that the field must be filled when it is blank; true when it is filled.
  required(what: string): boolean {
    if (this.input.value.trim()) return true;
    this.say(tf("{what} is required.", { what }));
    this.input.focus();
    return false;
  }
}

// The service's refusal of a model, by its kind; its values name the model, the
// service and the models it does list, one a line.
const NOT_OFFERED = "model-not-offered";

function named(err: unknown, name: string): string {
  const v = (err as { values?: Record<string, unknown> } | null)?.values?.[name];
  return typeof v === "string" ? v : "";
}

export function onboardingView(done: () => void): HTMLElement {
  const connected = (what: () => string) => {
    showNotice(() => tf("{what}; the workbench is ready.", { what: what() }));
    done();
  };

  const key = new Checked(field("DeepSeek API key", "DeepSeek API key", "password"));
  const connect = () => {
    if (!key.required(t("The key"))) return;
    call("ConnectKey", key.input.value.trim()).then(
      () => {
        key.input.value = "";
        connected(() => t("The key is stored"));
      },
      (err) => reportFailure("Connecting the key", err),
    );
  };

  const name = new Checked(field("name", "Provider name", "text", "local"));
  const baseUrl = new Checked(field("base URL, e.g. http://127.0.0.1:11434/v1", "Base URL"));
  const model = new Checked(field("model", "Model"));
  const serviceKey = field("API key (none for a service that takes none)", "Service API key", "password");
  // The models the service lists, offered under the Model field when it refused the
  // one typed: a click puts one in the field.
  const offer = (listed: string[]) =>
    listed.map((id) =>
      button(id, () => {
        model.input.value = id;
        model.say("");
        model.input.focus();
      }, { class: "onboarding-model-choice" }),
    );
  const connectService = () => {
    // Every blank required field says so, the first takes the focus.
    const filled = [
      model.required(t("The model")),
      baseUrl.required(t("The base URL")),
      name.required(t("The provider name")),
    ];
    if (filled.includes(false)) return;
    call("ConnectProvider", name.input.value, baseUrl.input.value, model.input.value, serviceKey.value).then(
      () => {
        serviceKey.value = "";
        const named = name.input.value.trim();
        connected(() => tf("{name} is connected", { name: named }));
      },
      (err) => {
        const listed = named(err, "models").split("\n").filter(Boolean);
        if (refusedAs(err, NOT_OFFERED) && listed.length)
          model.say(tf('model "{model}" is not offered by {service}. Pick one it lists: ', { model: named(err, "model"), service: named(err, "service") }), ...offer(listed));
        else reportFailure("Connecting the service", err);
      },
    );
  };
  key.input.addEventListener("keydown", (e) => e.key === "Enter" && connect());
  for (const input of [name.input, baseUrl.input, model.input, serviceKey])
    input.addEventListener("keydown", (e) => e.key === "Enter" && connectService());

  return h(
    "section",
    { id: "onboarding" },
    h("h1", {}, t("Connect a model provider")),
    h(
      "p",
      {},
      t(
        "No usable model provider is configured. Providers are listed in config.toml in the configuration folder ($KESTRUNE_HOME, else ~/.config/Kestrune). An OpenAI-compatible or local service needs an entry like this:",
      ),
    ),
    h("pre", { class: "config-sample" }, PROVIDER_ENTRY),
    h(
      "p",
      {},
      t("Its key is not written in config.toml: it is kept in the credentials file .env of the state folder, under the name api_key_env gives. The forms below write both for you."),
    ),
    h("h2", {}, t("DeepSeek")),
    h("p", {}, t("The key is checked with DeepSeek and stored as DEEPSEEK_API_KEY.")),
    h("div", { class: "key-form" }, key.el, button(t("Connect"), connect)),
    h("h2", {}, t("Any OpenAI-compatible service")),
    h(
      "p",
      {},
      t("A hosted or local service that speaks the OpenAI chat API. The key is checked only by listing that service's models, and is sent only over https or to this machine."),
    ),
    h(
      "div",
      { class: "service-form" },
      name.el,
      baseUrl.el,
      model.el,
      serviceKey,
      button(t("Connect service"), connectService),
    ),
  );
}
