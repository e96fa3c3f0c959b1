// The providers on the models page: each configured provider with its models,
// whether it is added, and where its key comes from (never the key itself); the
// official provider and the curated presets with their status. A provider is edited
// and saved whole, its models can be listed from its service, and keys are typed into
// write-only fields that are emptied as soon as the key was handed to the back end.
// Deleting a provider (or taking the official one's access away) moves the tabs that
// used it to another provider's model; the page waits until they are built again.
import type { ProviderPresetView, ProviderView, SettingsView } from "../../api/types";
import { call } from "../../api/client";
import { h, button } from "../dom";
import { reasonOf, reportFailure, showNotice } from "../notices";
import { labelled, secretInput, select, textInput } from "./fields";
import { whenRebuilt } from "./rebuilt";
import { t, tf, type Saying } from "./words";
import { presetDescription } from "./preset_descriptions";

// The kind word of the official provider's template.
const OFFICIAL_KIND = "deepseek";

const PRESET_STATUS: Record<string, string> = {
  available: "Not added",
  installed: "Added",
  installed_modified: "Added, changed since",
  name_conflict: "A provider of the same name exists",
  similar_existing: "A similar provider exists",
};

// Where a key was found, by the kind of its source: the back end's label is English
// for the log, the page says the kind in its own words.
const KEY_SOURCE_WORDS: Record<string, string> = {
  credentials: "Kestrune credentials (.env)",
  environment: "environment variable",
};

// "Needs no key" only for a provider declared without one (no key variable): one that
// names a key which is not set yet may be asked without it, but is not keyless.
function keyWords(p: {
  keySet: boolean;
  requiresKey: boolean;
  apiKeyEnv?: string;
  keyEnv?: string;
  keySourceKind?: string;
  keySourcePath?: string;
}): string {
  const declared = (p.apiKeyEnv ?? p.keyEnv ?? "").trim();
  if (!declared && !p.requiresKey && !p.keySet) return t("Needs no key");
  if (!p.keySet) return t("No key");
  const source = KEY_SOURCE_WORDS[p.keySourceKind ?? ""];
  const path = p.keySourcePath ?? "";
  // The source's words go in as a value of their own, so a page turned to another
  // language says them again with the rest.
  if (source && path) return tf("Key from {source}, {path}", { source: t(source), path });
  if (source) return tf("Key from {where}", { where: t(source) });
  return path ? tf("Key from {where}", { where: path }) : t("Key set");
}

// The kind an address speaks, where it tells: a "/v1"-style or "/openai" path speaks
// the OpenAI chat API, an Anthropic host or "/anthropic" path the messages API.
export function kindForAddress(address: string, kinds: string[]): string | null {
  let url: URL;
  try {
    url = new URL(address.trim());
  } catch {
    return null;
  }
  const path = url.pathname.toLowerCase().replace(/\/+$/, "");
  const host = url.hostname.toLowerCase();
  const pick = (k: string) => (kinds.includes(k) ? k : null);
  if (host.includes("anthropic") || /\/anthropic(\/|$)/.test(path)) return pick("anthropic");
  if (/\/v\d+$/.test(path) || /\/openai(\/|$)/.test(path) || path.endsWith("/compatible-mode/v1")) return pick("openai");
  return null;
}

// An empty provider for the "Add a provider" form.
function blankProvider(kind: string): ProviderView {
  return {
    name: "", builtIn: false, added: false, kind, baseUrl: "", chatUrl: "", modelsUrl: "", apiKeyEnv: "", balanceUrl: "",
    models: [], visionModels: [], visionModelsConfigured: false, default: "", headers: {}, extraBody: {}, authHeader: false,
    keySet: false, requiresKey: false, configured: false, contextWindow: 0, reasoningProtocol: "", thinking: "",
    supportedEfforts: [], defaultEffort: "", modelOverrides: [],
  };
}

function lines(text: string): string[] {
  return text.split("\n").map((l) => l.trim()).filter(Boolean);
}

export class ProvidersSection {
  readonly el = h("section", { class: "settings-providers", attrs: { "aria-label": t("Providers") } });
  private kinds: string[] = [];

  // reload reads the page again after a change landed; say puts a line in the page's
  // status.
  constructor(
    private readonly reload: () => Promise<void>,
    private readonly say: (text: Saying, failed?: boolean) => void,
  ) {}

  draw(s: SettingsView | null): void {
    if (!s) {
      this.el.replaceChildren();
      return;
    }
    this.kinds = s.providerKinds ?? [];
    const providers = s.providers ?? [];
    const official = (s.officialProviders ?? []).filter((o) => !o.added);
    this.el.replaceChildren(
      h("h3", {}, t("Providers")),
      ...providers.map((p) => this.provider(p)),
      button(t("Add a provider"), () => this.editor(blankProvider(this.kinds.includes("openai") ? "openai" : (this.kinds[0] ?? "openai")), true), { class: "provider-new" }),
      ...(official.length ? [h("h3", {}, t("Official provider")), ...official.map((o) => this.official(o))] : []),
      h("h3", {}, t("Presets")),
      ...(s.providerPresets ?? []).map((p) => this.preset(p)),
    );
  }

  // Sends one change and reads the page again once it landed (and the tab it rebuilt
  // is ready); a refusal is said as it came.
  // what is how to say the change, said again by its failure's notice in a new language.
  private async act(what: () => string, change: () => Promise<unknown>, done: Saying): Promise<boolean> {
    this.say(() => `${what()}…`);
    try {
      await whenRebuilt(change);
    } catch (err) {
      this.say(reasonOf(err), true);
      reportFailure(what, err);
      return false;
    }
    await this.reload();
    this.say(done);
    return true;
  }

  private provider(p: ProviderView): HTMLElement {
    const card = h(
      "div",
      { class: "provider" },
      h("div", { class: "provider-head" }, h("strong", { class: "provider-name" }, p.name), p.builtIn ? h("span", { class: "provider-builtin" }, t(" (official)")) : null),
      h("div", { class: "provider-added" }, p.added ? t("Added") : t("Not added")),
      h("div", { class: "provider-key" }, keyWords(p)),
      h("div", { class: "provider-models" }, p.models.length ? tf("Models: {models}", { models: p.models.join(", ") }) : t("No models")),
    );
    card.dataset.provider = p.name;
    const actions = h("div", { class: "provider-actions" });
    actions.append(button(t("Edit"), () => card.querySelector(".provider-form") ?? card.append(this.editor(p, false)), { class: "provider-edit" }));
    if (p.builtIn)
      actions.append(
        button(t("Remove access"), () =>
          void this.act(() => tf("Removing the access to {name}", { name: p.name }), () => call("RemoveProviderAccess", p.name), () => tf("{name} is no longer added.", { name: p.name })),
        ),
      );
    else
      actions.append(
        button(t("Delete"), () => void this.act(() => tf("Deleting {name}", { name: p.name }), () => call("DeleteProvider", p.name), () => tf("{name} was deleted.", { name: p.name }))),
      );
    card.append(actions);
    if (p.apiKeyEnv) card.append(this.keyField(p.apiKeyEnv, p.keySet));
    return card;
  }

  // A key typed for the variable keyEnv: set, or the stored one cleared.
  private keyField(keyEnv: string, isSet: boolean): HTMLElement {
    const input = secretInput(isSet);
    const set = button(t("Set key"), () => {
      const key = input.value;
      input.value = "";
      if (!key.trim()) return this.say(() => t("Type the key first."), true);
      void this.act(() => tf("Setting the key in {env}", { env: keyEnv }), () => call("SetProviderKey", keyEnv, key), () => tf("The key in {env} was set.", { env: keyEnv }));
    });
    const clear = button(t("Clear key"), () =>
      void this.act(() => tf("Clearing the key in {env}", { env: keyEnv }), () => call("ClearProviderKey", keyEnv), () => tf("The key in {env} was cleared.", { env: keyEnv })),
    );
    clear.disabled = !isSet;
    return h("div", { class: "provider-keyfield" }, labelled(t("API key"), input, keyEnv), set, clear);
  }

  private official(o: ProviderView): HTMLElement {
    const key = secretInput(o.keySet);
    const card = h(
      "div",
      { class: "provider provider-official" },
      h("strong", { class: "provider-name" }, o.name),
      h("div", { class: "provider-key" }, keyWords(o)),
      h("div", { class: "provider-models" }, tf("Models: {models}", { models: o.models.join(", ") })),
      labelled(t("API key (optional)"), key),
      button(t("Add"), () => {
        const typed = key.value;
        key.value = "";
        void this.act(() => tf("Adding {name}", { name: o.name }), () => call("AddOfficialProviderAccess", OFFICIAL_KIND, typed), () => tf("{name} was added.", { name: o.name }));
      }),
    );
    card.dataset.official = o.name;
    return card;
  }

  private preset(p: ProviderPresetView): HTMLElement {
    const key = secretInput(p.keySet);
    const status = PRESET_STATUS[p.status] !== undefined ? t(PRESET_STATUS[p.status]) : p.status;
    const names = p.statusProviderNames?.length ? ` (${p.statusProviderNames.join(", ")})` : "";
    const card = h(
      "div",
      { class: "preset" },
      h("strong", { class: "preset-label" }, p.label),
      h("div", { class: "preset-description" }, presetDescription(p.id, p.description)),
      h("div", { class: "preset-status" }, status + names),
      h("div", { class: "provider-key" }, keyWords(p)),
      h("div", { class: "preset-models" }, tf("Models: {models}", { models: p.models.join(", ") })),
    );
    card.dataset.preset = p.id;
    card.dataset.status = p.status;
    if (p.added)
      card.append(
        button(t("Reset"), () => void this.act(() => tf("Resetting {name}", { name: p.label }), () => call("ResetProviderPresetAccess", p.id), () => tf("{name} was reset.", { name: p.label }))),
      );
    else
      card.append(
        labelled(t("API key (optional)"), key, p.keyEnv),
        button(t("Add"), () => {
          const typed = key.value;
          key.value = "";
          void this.act(() => tf("Adding {name}", { name: p.label }), () => call("AddProviderPresetAccess", p.id, typed), () => tf("{name} was added.", { name: p.label }));
        }),
      );
    return card;
  }

  // The form of one provider; what it does not show (headers, extra body fields,
  // overrides, the vision list) goes back as the view brought it.
  private editor(p: ProviderView, fresh: boolean): HTMLElement {
    const form = h("div", { class: "provider-form" });
    const name = textInput(p.name);
    name.readOnly = !fresh;
    const kind = select(this.kinds.map((k): [string, string] => [k, k]), p.kind);
    const baseUrl = textInput(p.baseUrl, "url");
    // In a new provider's form the kind follows the address until the user picks one.
    let kindPicked = !fresh;
    kind.addEventListener("change", () => (kindPicked = true));
    baseUrl.addEventListener("input", () => {
      const follows = kindPicked ? null : kindForAddress(baseUrl.value, this.kinds);
      if (follows) kind.value = follows;
    });
    const modelsUrl = textInput(p.modelsUrl, "url");
    const chatUrl = textInput(p.chatUrl, "url");
    const keyEnv = textInput(p.apiKeyEnv);
    const models = h("textarea", { attrs: { rows: "4", spellcheck: "false" } });
    models.value = p.models.join("\n");
    const def = textInput(p.default);
    const context = textInput(p.contextWindow ? String(p.contextWindow) : "", "number");
    const view = (): ProviderView => ({
      ...p,
      name: name.value.trim(),
      kind: kind.value,
      baseUrl: baseUrl.value.trim(),
      modelsUrl: modelsUrl.value.trim(),
      chatUrl: chatUrl.value.trim(),
      apiKeyEnv: keyEnv.value.trim(),
      models: lines(models.value),
      default: def.value.trim(),
      contextWindow: Number(context.value) || 0,
    });
    const fetch = button(t("Fetch models"), async () => {
      const name = view().name;
      this.say(() => (name ? tf("Asking {name} for its models…", { name }) : t("Asking the provider for its models…")));
      try {
        const listed = await call("FetchProviderModels", view());
        models.value = listed.join("\n");
        this.say(() => listed.length ? tf("The service lists {count} models; save to keep them.", { count: listed.length }) : t("The service lists no chat models."));
      } catch (err) {
        const reason = reasonOf(err);
        this.say(reason, true);
        // The back end's refusal names the step itself ("fetch models: …"): framed
        // again as "Fetching the models failed: …" it would say it twice.
        showNotice(reason, "warn");
      }
    });
    const save = button(t("Save"), () => {
      const v = view();
      void this.act(() => tf("Saving {name}", { name: v.name }), () => call("SaveProvider", v), () => tf("{name} was saved.", { name: v.name }));
    });
    form.append(
      labelled(t("Name"), name),
      labelled(t("Kind"), kind),
      labelled(t("Base URL"), baseUrl),
      labelled(t("Models URL"), modelsUrl),
      labelled(t("Chat URL"), chatUrl),
      labelled(t("Key variable"), keyEnv),
      labelled(t("Models"), models, t("One per line.")),
      labelled(t("Default model"), def),
      labelled(t("Context window"), context),
      h("div", { class: "provider-form-actions" }, fetch, save, button(t("Cancel"), () => form.remove())),
    );
    if (fresh) this.el.querySelector(".provider-new")?.after(form);
    return form;
  }
}
