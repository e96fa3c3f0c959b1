// The view for a program without a usable model provider: where the configuration
// lives, the smallest provider entry to add, and two forms that write it for the
// user: a DeepSeek key, or any OpenAI-compatible service (a local one too). Each key
// is checked only against the service it is for.
import { call } from "../api/client";
import { h, button } from "./dom";
import { reportFailure, showNotice } from "./notices";

const PROVIDER_ENTRY = `[[providers]]
name = "local"
kind = "openai"
base_url = "http://127.0.0.1:11434/v1"
models = ["qwen2.5-coder"]
default = "qwen2.5-coder"
api_key_env = "LOCAL_API_KEY"   # leave out for a service that takes no key`;

function field(placeholder: string, label: string, type = "text", value = ""): HTMLInputElement {
  const input = h("input", { attrs: { type, placeholder, autocomplete: "off", "aria-label": label } });
  input.value = value;
  return input;
}

export function onboardingView(done: () => void): HTMLElement {
  const connected = (what: string) => {
    showNotice(`${what}; the workbench is ready.`);
    done();
  };

  const key = field("DeepSeek API key", "DeepSeek API key", "password");
  const connect = () => {
    const value = key.value.trim();
    if (!value) return;
    call("ConnectKey", value).then(
      () => {
        key.value = "";
        connected("The key is stored");
      },
      (err) => reportFailure("Connecting the key", err),
    );
  };

  const name = field("name", "Provider name", "text", "local");
  const baseUrl = field("base URL, e.g. http://127.0.0.1:11434/v1", "Base URL");
  const model = field("model", "Model");
  const serviceKey = field("API key (none for a service that takes none)", "Service API key", "password");
  const connectService = () => {
    if (!baseUrl.value.trim() || !model.value.trim()) return;
    call("ConnectProvider", name.value, baseUrl.value, model.value, serviceKey.value).then(
      () => {
        serviceKey.value = "";
        connected(`${name.value.trim()} is connected`);
      },
      (err) => reportFailure("Connecting the service", err),
    );
  };
  for (const input of [key]) input.addEventListener("keydown", (e) => e.key === "Enter" && connect());
  for (const input of [name, baseUrl, model, serviceKey])
    input.addEventListener("keydown", (e) => e.key === "Enter" && connectService());

  return h(
    "section",
    { id: "onboarding" },
    h("h1", {}, "Connect a model provider"),
    h(
      "p",
      {},
      "No usable model provider is configured. Providers are listed in config.toml in the configuration folder " +
        "($KESTRUNE_HOME, else ~/.config/Kestrune). An OpenAI-compatible or local service needs an entry like this:",
    ),
    h("pre", { class: "config-sample" }, PROVIDER_ENTRY),
    h(
      "p",
      {},
      "Its key is not written in config.toml: it is kept in the credentials file .env of the state folder, " +
        "under the name api_key_env gives. The forms below write both for you.",
    ),
    h("h2", {}, "DeepSeek"),
    h("p", {}, "The key is checked with DeepSeek and stored as DEEPSEEK_API_KEY."),
    h("div", { class: "key-form" }, key, button("Connect", connect)),
    h("h2", {}, "Any OpenAI-compatible service"),
    h(
      "p",
      {},
      "A hosted or local service that speaks the OpenAI chat API. The key is checked only by listing that " +
        "service's models, and is sent only over https or to this machine.",
    ),
    h(
      "div",
      { class: "service-form" },
      name,
      baseUrl,
      model,
      serviceKey,
      button("Connect service", connectService),
    ),
  );
}
