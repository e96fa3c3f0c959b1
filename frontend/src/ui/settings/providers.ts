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
import { reportFailure } from "../notices";
import { errorText, labelled, secretInput, select, textInput } from "./fields";
import { whenRebuilt } from "./rebuilt";

// The kind word of the official provider's template.
const OFFICIAL_KIND = "deepseek";

const PRESET_STATUS: Record<string, string> = {
  available: "Not added",
  installed: "Added",
  installed_modified: "Added, changed since",
  name_conflict: "A provider of the same name exists",
  similar_existing: "A similar provider exists",
};

function keyWords(p: { keySet: boolean; requiresKey: boolean; keySource?: string; keySourcePath?: string }): string {
  if (!p.requiresKey && !p.keySet) return "Needs no key";
  if (!p.keySet) return "No key";
  const where = [p.keySource, p.keySourcePath].filter(Boolean).join(", ");
  return where ? `Key from ${where}` : "Key set";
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
  readonly el = h("section", { class: "settings-providers", attrs: { "aria-label": "Providers" } });
  private kinds: string[] = [];

  // reload reads the page again after a change landed; say puts a line in the page's
  // status.
  constructor(
    private readonly reload: () => Promise<void>,
    private readonly say: (text: string, failed?: boolean) => void,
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
      h("h3", {}, "Providers"),
      ...providers.map((p) => this.provider(p)),
      button("Add a provider", () => this.editor(blankProvider(this.kinds[0] ?? "openai"), true), { class: "provider-new" }),
      ...(official.length ? [h("h3", {}, "Official provider"), ...official.map((o) => this.official(o))] : []),
      h("h3", {}, "Presets"),
      ...(s.providerPresets ?? []).map((p) => this.preset(p)),
    );
  }

  // Sends one change and reads the page again once it landed (and the tab it rebuilt
  // is ready); a refusal is said as it came.
  private async act(what: string, change: () => Promise<unknown>, done: string): Promise<boolean> {
    this.say(`${what}…`);
    try {
      await whenRebuilt(change);
    } catch (err) {
      this.say(errorText(err), true);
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
      h("div", { class: "provider-head" }, h("strong", { class: "provider-name" }, p.name), p.builtIn ? h("span", { class: "provider-builtin" }, " (official)") : null),
      h("div", { class: "provider-added" }, p.added ? "Added" : "Not added"),
      h("div", { class: "provider-key" }, keyWords(p)),
      h("div", { class: "provider-models" }, p.models.length ? `Models: ${p.models.join(", ")}` : "No models"),
    );
    card.dataset.provider = p.name;
    const actions = h("div", { class: "provider-actions" });
    actions.append(button("Edit", () => card.querySelector(".provider-form") ?? card.append(this.editor(p, false)), { class: "provider-edit" }));
    if (p.builtIn)
      actions.append(
        button("Remove access", () => void this.act(`Removing the access to ${p.name}`, () => call("RemoveProviderAccess", p.name), `${p.name} is no longer added.`)),
      );
    else
      actions.append(button("Delete", () => void this.act(`Deleting ${p.name}`, () => call("DeleteProvider", p.name), `${p.name} was deleted.`)));
    card.append(actions);
    if (p.apiKeyEnv) card.append(this.keyField(p.apiKeyEnv, p.keySet));
    return card;
  }

  // A key typed for the variable keyEnv: set, or the stored one cleared.
  private keyField(keyEnv: string, isSet: boolean): HTMLElement {
    const input = secretInput(isSet);
    const set = button("Set key", () => {
      const key = input.value;
      input.value = "";
      if (!key.trim()) return this.say("Type the key first.", true);
      void this.act(`Setting the key in ${keyEnv}`, () => call("SetProviderKey", keyEnv, key), `The key in ${keyEnv} was set.`);
    });
    const clear = button("Clear key", () => void this.act(`Clearing the key in ${keyEnv}`, () => call("ClearProviderKey", keyEnv), `The key in ${keyEnv} was cleared.`));
    clear.disabled = !isSet;
    return h("div", { class: "provider-keyfield" }, labelled("API key", input, keyEnv), set, clear);
  }

  private official(o: ProviderView): HTMLElement {
    const key = secretInput(o.keySet);
    const card = h(
      "div",
      { class: "provider provider-official" },
      h("strong", { class: "provider-name" }, o.name),
      h("div", { class: "provider-key" }, keyWords(o)),
      h("div", { class: "provider-models" }, `Models: ${o.models.join(", ")}`),
      labelled("API key (optional)", key),
      button("Add", () => {
        const typed = key.value;
        key.value = "";
        void this.act(`Adding ${o.name}`, () => call("AddOfficialProviderAccess", OFFICIAL_KIND, typed), `${o.name} was added.`);
      }),
    );
    card.dataset.official = o.name;
    return card;
  }

  private preset(p: ProviderPresetView): HTMLElement {
    const key = secretInput(p.keySet);
    const status = PRESET_STATUS[p.status] ?? p.status;
    const names = p.statusProviderNames?.length ? ` (${p.statusProviderNames.join(", ")})` : "";
    const card = h(
      "div",
      { class: "preset" },
      h("strong", { class: "preset-label" }, p.label),
      h("div", { class: "preset-description" }, p.description),
      h("div", { class: "preset-status" }, status + names),
      h("div", { class: "provider-key" }, keyWords(p)),
      h("div", { class: "preset-models" }, `Models: ${p.models.join(", ")}`),
    );
    card.dataset.preset = p.id;
    card.dataset.status = p.status;
    if (p.added)
      card.append(button("Reset", () => void this.act(`Resetting ${p.label}`, () => call("ResetProviderPresetAccess", p.id), `${p.label} was reset.`)));
    else
      card.append(
        labelled("API key (optional)", key, p.keyEnv),
        button("Add", () => {
          const typed = key.value;
          key.value = "";
          void this.act(`Adding ${p.label}`, () => call("AddProviderPresetAccess", p.id, typed), `${p.label} was added.`);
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
    const fetch = button("Fetch models", async () => {
      this.say(`Asking ${view().name || "the provider"} for its models…`);
      try {
        const listed = await call("FetchProviderModels", view());
        models.value = listed.join("\n");
        this.say(listed.length ? `The service lists ${listed.length} models; save to keep them.` : "The service lists no chat models.");
      } catch (err) {
        this.say(errorText(err), true);
        reportFailure("Fetching the models", err);
      }
    });
    const save = button("Save", () => {
      const v = view();
      void this.act(`Saving ${v.name}`, () => call("SaveProvider", v), `${v.name} was saved.`);
    });
    form.append(
      labelled("Name", name),
      labelled("Kind", kind),
      labelled("Base URL", baseUrl),
      labelled("Models URL", modelsUrl),
      labelled("Chat URL", chatUrl),
      labelled("Key variable", keyEnv),
      labelled("Models", models, "One per line."),
      labelled("Default model", def),
      labelled("Context window", context),
      h("div", { class: "provider-form-actions" }, fetch, save, button("Cancel", () => form.remove())),
    );
    if (fresh) this.el.querySelector(".provider-new")?.after(form);
    return form;
  }
}
