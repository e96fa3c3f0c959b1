// The view for a program without a usable model provider: where the configuration
// lives, the smallest provider entry to add, and a form that stores a key.
import { call } from "../api/client";
import { h, button } from "./dom";
import { reportFailure, showNotice } from "./notices";

const PROVIDER_ENTRY = `[[providers]]
name = "deepseek"
kind = "openai"
base_url = "https://api.deepseek.com"
models = ["deepseek-chat"]
default = "deepseek-chat"
api_key_env = "DEEPSEEK_API_KEY"`;

export function onboardingView(done: () => void): HTMLElement {
  const key = h("input", { attrs: { type: "password", placeholder: "API key", autocomplete: "off" } });
  const connect = () => {
    const value = key.value.trim();
    if (!value) return;
    call("ConnectKey", value).then(
      () => {
        key.value = "";
        showNotice("The key is stored; the workbench is ready.");
        done();
      },
      (err) => reportFailure("Connecting the key", err),
    );
  };
  return h(
    "section",
    { id: "onboarding" },
    h("h1", {}, "Connect a model provider"),
    h(
      "p",
      {},
      "No usable model provider is configured. Providers are listed in config.toml in the configuration folder " +
        "($KESTRUNE_HOME, else ~/.config/Kestrune). This is the smallest entry:",
    ),
    h("pre", { class: "config-sample" }, PROVIDER_ENTRY),
    h(
      "p",
      {},
      "Its key is not written in config.toml: it is kept in the credentials file .env of the state folder, " +
        "which the form below writes for you.",
    ),
    h("div", { class: "key-form" }, key, button("Connect", connect)),
  );
}
