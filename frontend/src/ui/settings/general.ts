// The general page: the desktop's language, window and status-bar behaviour and
// layout through the typed changes with their revision, and the agent's own
// parameters, which only their setters reach.
import type { SettingsDomainView, SettingsGeneralDomainView, SettingsMutationRequest } from "../../api/types";
import { call } from "../../api/client";
import { h, button } from "../dom";
import { reportFailure } from "../notices";
import type { SettingsContext, SettingsPage } from "./frame";
import { DomainForm, checkbox, labelled, refusalWords, select, textInput } from "./fields";
import { chooseLanguage, followLanguageRead, setWindowLanguage, t, wordsOf } from "./words";
import { backEndTakesLanguage } from "./language_taken";
import { refreshPreferences } from "../preferences";

type General = NonNullable<SettingsMutationRequest["general"]>;

// What only the setters change, as the configuration view shows it.
interface AgentValues {
  temperature: number;
  maxSteps: number;
  plannerMaxSteps: number;
  systemPrompt: string;
  coldResumePrune: boolean;
  reasoningLanguage: string;
}

// The reasoning language as stored, in the words its select offers.
function reasoningWord(stored: string): string {
  const w = stored.trim().toLowerCase();
  return w === "zh" || w === "en" ? w : "auto";
}

function render(ctx: SettingsContext): HTMLElement {
  const fields = h("div", { class: "settings-fields" });
  const agentBox = h("div", { class: "settings-fields settings-agent" });
  let agent: AgentValues | null = null;
  const form: DomainForm = new DomainForm(ctx, "general", (view, read) => draw(view, read));
  const root = h("div", { class: "settings-general" }, fields, agentBox, form.status);

  // A typed change of one general field; `then` carries a change whose effect goes
  // beyond the file (the live tabs' language, the tab surfaces) to its setter, after
  // the typed change has proved the page's view current.
  // `chosen` ends the person's choice of a language (chooseLanguage) once it is answered.
  const change = (
    fieldId: string,
    value: General,
    then?: () => Promise<unknown>,
    first?: Promise<void>,
    chosen?: () => void,
  ): Promise<void> =>
    form.during(async () => {
      await first;
      return changeThen(fieldId, value, then, chosen);
    });
  const changeThen = async (
    fieldId: string,
    value: General,
    then?: () => Promise<unknown>,
    chosen?: () => void,
  ): Promise<void> => {
    let view: SettingsDomainView | null;
    try {
      view = await form.send({ fieldId, general: value }, chosen !== undefined);
    } finally {
      chosen?.();
    }
    // The workbench behind the settings shows the new choice at once.
    if (view) void refreshPreferences();
    if (!view || !then) return;
    try {
      await then();
    } catch (err) {
      form.say(() => refusalWords(err), true);
      reportFailure("Applying the setting", err);
    }
    // The setter wrote the file again: the page holds the revision it left.
    await form.load();
  };

  // A setter's change: saved by the back end at once; the page then reads the
  // revision it left, so the next typed change is not refused as outdated.
  const viaSetter = (run: () => Promise<unknown>): Promise<void> => form.during(() => setThen(run));
  const setThen = async (run: () => Promise<unknown>): Promise<void> => {
    try {
      await run();
    } catch (err) {
      form.say(() => refusalWords(err), true);
      reportFailure("Saving the setting", err);
      return;
    }
    await readAgent();
    await form.load();
    form.say(() => t("Saved."));
  };

  // The desktop's own behaviour back as it comes, each setting through its setter,
  // which takes the default's word (and an empty item list as every default item).
  // The first refusal ends it and is said in the back end's words; the page then
  // shows what the file holds, so a refusal part of the way shows what did change.
  const restoreDefaults = (): Promise<void> => form.during(restoreThen);
  const restoreThen = async (): Promise<void> => {
    let refusal: unknown = null;
    try {
      await call("SetCloseBehavior", "background");
      await call("SetDisplayMode", "standard");
      await call("SetStatusBarStyle", "text");
      await call("SetStatusBarItems", []);
      await call("SetExpandThinking", false);
    } catch (err) {
      refusal = err;
    }
    await form.load();
    void refreshPreferences();
    if (refusal) {
      form.say(() => refusalWords(refusal), true);
      reportFailure("Restoring the defaults", refusal);
    } else {
      form.say(() => t("Saved."));
    }
  };

  let latest: SettingsDomainView | null = null;
  function draw(view: SettingsDomainView, read?: number): void {
    const g = view.general;
    root.dataset.revision = view.revision;
    if (!g) return;
    // The window's texts follow the language before the page draws its own; where its
    // words must be fetched first, the page is drawn again once they are in. An answer
    // outdated by a later choice or read leaves the window's language as it is.
    const switching = read === undefined ? setWindowLanguage(g.language) : followLanguageRead(g.language, read);
    fields.replaceChildren(...generalFields(g, change), restoreRow(restoreDefaults));
    drawAgent();
    latest = view;
    void switching?.then(() => {
      if (latest === view) draw(view, read);
    });
  }

  function drawAgent(): void {
    if (!agent) {
      agentBox.replaceChildren();
      return;
    }
    const a = agent;
    const reasoning = select(
      [
        ["auto", t("As the model chooses")],
        ["zh", t("Chinese")],
        ["en", t("English")],
      ],
      reasoningWord(a.reasoningLanguage),
    );
    reasoning.addEventListener("change", () => void viaSetter(() => call("SetReasoningLanguage", reasoning.value)));
    const prune = checkbox(a.coldResumePrune);
    prune.addEventListener("change", () => void viaSetter(() => call("SetColdResumePrune", prune.checked)));
    const temperature = textInput(String(a.temperature), "number");
    temperature.step = "0.1";
    const steps = textInput(String(a.maxSteps), "number");
    const plannerSteps = textInput(String(a.plannerMaxSteps), "number");
    const prompt = h("textarea", { attrs: { rows: "4", spellcheck: "false" } });
    prompt.value = a.systemPrompt;
    const save = button(t("Save agent parameters"), () => {
      const numbers = [Number(temperature.value), Number(steps.value), Number(plannerSteps.value)];
      if (numbers.some((n) => temperature.value.trim() === "" || !Number.isFinite(n)) || !Number.isInteger(numbers[1]) || !Number.isInteger(numbers[2])) {
        form.say(() => t("Temperature and steps must be numbers."), true);
        return;
      }
      void viaSetter(() => call("SetAgentParams", numbers[0], numbers[1], numbers[2], prompt.value));
    });
    reasoning.dataset.field = "reasoning-language";
    prune.dataset.field = "cold-resume-prune";
    temperature.dataset.field = "agent-temperature";
    steps.dataset.field = "agent-max-steps";
    plannerSteps.dataset.field = "agent-planner-max-steps";
    prompt.dataset.field = "agent-system-prompt";
    save.dataset.field = "agent-save";
    agentBox.replaceChildren(
      labelled(t("Reasoning language"), reasoning),
      labelled(t("Prune old tool output on a cold resume"), prune),
      h("h3", {}, t("Agent parameters")),
      labelled(t("Temperature"), temperature),
      labelled(t("Maximum steps"), steps),
      labelled(t("Planner maximum steps"), plannerSteps),
      labelled(t("System prompt"), prompt),
      h("div", { class: "settings-actions" }, save, h("small", { class: "settings-hint" }, t("Saving these rebuilds the active tab."))),
    );
  }

  async function readAgent(): Promise<void> {
    try {
      const s = await call("Settings");
      // Only what this page shows is kept.
      agent = {
        temperature: s.agent.temperature,
        maxSteps: s.agent.maxSteps,
        plannerMaxSteps: s.agent.plannerMaxSteps,
        systemPrompt: s.agent.systemPrompt,
        coldResumePrune: s.agent.coldResumePrune,
        reasoningLanguage: s.agent.reasoningLanguage,
      };
    } catch (err) {
      agent = null;
      reportFailure("Reading the agent settings", err);
    }
  }

  void form.during(async () => {
    await readAgent();
    await form.load();
  });
  return root;
}

// The way back to the desktop's defaults, saying what they are.
function restoreRow(restore: () => Promise<void>): HTMLElement {
  const b = button(t("Restore the defaults"), () => void restore());
  b.dataset.field = "general-restore-defaults";
  return h(
    "div",
    { class: "settings-actions" },
    b,
    h(
      "small",
      { class: "settings-hint" },
      t("Close behaviour, display mode, status bar and thinking go back to how they come: keep running in the background, standard display, a text status bar with every default item, thinking folded. The language and layout stay."),
    ),
  );
}

// The typed fields of the general view, each sent alone when it changes.
function generalFields(
  g: SettingsGeneralDomainView,
  change: (id: string, v: General, then?: () => Promise<unknown>, first?: Promise<void>, chosen?: () => void) => void,
): HTMLElement[] {
  const language = select(
    [
      ["auto", t("Follow the system")],
      ["en", "English"],
      ["zh", "简体中文"],
      ["zh-TW", "繁體中文"],
    ],
    g.language || "auto",
  );
  language.dataset.field = "general-language";
  language.addEventListener("change", () => {
    const v = language.value;
    // The chosen language's words first: the page the answer draws, and its "Saved.",
    // are then in that language. No read answered meanwhile turns the window back.
    change("general-language", { language: v }, () => backEndTakesLanguage(v), wordsOf(v), chooseLanguage());
  });
  const close = select(
    [
      ["quit", t("Quit the program")],
      ["background", t("Keep running in the background")],
    ],
    g.closeBehavior,
  );
  close.dataset.field = "general-close-behavior";
  close.addEventListener("change", () => change("general-close-behavior", { closeBehavior: close.value }));
  const display = select(
    [
      ["standard", t("Standard")],
      ["compact", t("Compact")],
    ],
    g.displayMode,
  );
  display.dataset.field = "general-display-mode";
  display.addEventListener("change", () => change("general-display-mode", { displayMode: display.value }));
  const barStyle = select(
    [
      ["icon", t("Icons")],
      ["text", t("Text")],
    ],
    g.statusBarStyle,
  );
  barStyle.dataset.field = "general-status-bar-style";
  barStyle.addEventListener("change", () => change("general-status-bar-style", { statusBarStyle: barStyle.value }));
  const items = textInput(g.statusBarItems.join(", "));
  items.dataset.field = "general-status-bar-items";
  items.addEventListener("change", () => {
    const list = items.value.split(",").map((s) => s.trim()).filter((s) => s !== "");
    change("general-status-bar-items", { statusBarItems: list });
  });
  const layout = select(
    [
      ["classic", t("Classic")],
      ["workbench", t("Workbench (one tab)")],
      ["creation", t("Creation")],
    ],
    g.layoutStyle,
  );
  // The setter also gathers the open tabs onto one surface for the single-surface
  // layouts; the typed change alone would only save the word.
  layout.dataset.field = "general-layout-style";
  layout.addEventListener("change", () => {
    const v = layout.value;
    change("general-layout-style", { layoutStyle: v }, () => call("SetDesktopLayoutStyle", v));
  });
  const thinking = checkbox(g.expandThinking);
  thinking.dataset.field = "general-expand-thinking";
  thinking.addEventListener("change", () => change("general-expand-thinking", { expandThinking: thinking.checked }));
  return [
    labelled(t("Desktop language"), language),
    labelled(t("Close behaviour"), close, t("Kept running, closing the window only hides it and the tabs' work goes on; quitting ends the program and its work.")),
    labelled(t("Display mode"), display),
    labelled(t("Status bar style"), barStyle),
    labelled(t("Status bar items"), items, t("Names separated by commas; empty shows every default item.")),
    labelled(t("Layout style"), layout),
    labelled(t("Expand thinking"), thinking),
  ];
}

export const generalPage: SettingsPage = { id: "general", title: "General", domain: true, render };
