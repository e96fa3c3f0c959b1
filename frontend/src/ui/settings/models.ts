// The models page: which model the current session runs on, the default model of new
// sessions, the knowledge model, the planner and sub-agent models with the sub-agent
// effort and depth, auto-plan, the memory compiler and the tool approval new tabs
// start with, and below them the providers those models come from.
//
// The model defaults go through their own setters, which rebuild the active tab on
// them; the page shows the change once that tab is ready again. The knowledge model
// has no setter and is sent as a typed change against the view's revision. A
// student-mode tab's view holds only the default and knowledge models and the
// providers, and the page offers only those.
import type { SettingsModelsDomainView, SettingsProviderSummaryView, SettingsView } from "../../api/types";
import { call } from "../../api/client";
import { h } from "../dom";
import { reasonOf, reportFailure } from "../notices";
import type { SettingsContext, SettingsPage } from "./frame";
import { checkbox, DomainForm, labelled, select } from "./fields";
import { ProvidersSection } from "./providers";
import { whenRebuilt } from "./rebuilt";
import { t, tf } from "./words";
import { effortWord } from "../effort_words";

const EFFORTS = ["auto", "disabled", "low", "medium", "high", "xhigh", "max"];
const APPROVALS: Array<[string, string]> = [
  ["ask", "Ask before each tool"],
  ["auto", "Approve safe tools"],
  ["yolo", "Approve every tool"],
];

// The models a default may name: those of providers with a key (or needing none)
// that the user added, or of every such provider while none is added.
export function selectableRefs(providers: SettingsProviderSummaryView[]): string[] {
  const anyAdded = providers.some((p) => p.added);
  return providers
    .filter((p) => p.configured && (p.added || !anyAdded))
    .flatMap((p) => p.models.map((m) => `${p.name}/${m}`));
}

function modelChoices(refs: string[], blank?: string): Array<[string, string]> {
  const out: Array<[string, string]> = blank === undefined ? [] : [["", blank]];
  return out.concat(refs.map((r): [string, string] => [r, r]));
}

class ModelsView {
  readonly el = h("div", { class: "settings-models" });
  private body = h("div", { class: "settings-model-defaults" });
  private form: DomainForm;
  private settings: SettingsView | null = null;
  private providers: ProvidersSection;

  constructor(private readonly ctx: SettingsContext) {
    this.form = new DomainForm(ctx, "models", () => this.draw());
    this.providers = new ProvidersSection(() => this.load(), (text, failed) => this.form.say(text, failed));
    this.el.append(this.form.status, this.body, this.providers.el);
    void this.load();
  }

  // Reads both views afresh: the typed view for the revision and the fields this
  // scope reaches, the settings view for the providers and the setter-only values.
  async load(): Promise<void> {
    try {
      this.settings = await call("Settings");
    } catch (err) {
      reportFailure("Reading the settings", err);
    }
    await this.form.load();
  }

  private get student(): boolean {
    return this.ctx.summary.studentMode;
  }

  private draw(): void {
    const m: SettingsModelsDomainView = this.form.view?.models ?? {};
    const refs = selectableRefs(m.providers ?? []);
    const s = this.settings;
    const rows: HTMLElement[] = [];
    if (m.currentSessionModel)
      rows.push(
        h("p", { class: "settings-current-model" }, t("Current session: "), h("strong", {}, m.currentSessionModel.ref || m.currentSessionModel.label || t("none"))),
      );
    if (m.defaultModel !== undefined)
      rows.push(this.picker("Default model (this tab and new sessions)", modelChoices(refs), m.defaultModel, (v) => whenRebuilt(() => call("SetDefaultModel", v))));
    if (m.knowledgeModelMode !== undefined) rows.push(this.knowledge(m, refs));
    if (m.plannerModel !== undefined)
      rows.push(this.picker("Planner model", modelChoices(refs, t("None")), m.plannerModel, (v) => whenRebuilt(() => call("SetPlannerModel", v))));
    if (m.subagentModel !== undefined)
      rows.push(this.picker("Sub-agent model", modelChoices(refs, t("Same as the session")), m.subagentModel, (v) => whenRebuilt(() => call("SetSubagentModel", v))));
    if (m.subagentEffort !== undefined)
      rows.push(this.picker("Sub-agent effort", EFFORTS.map((e): [string, string] => [e, effortWord(e)]), m.subagentEffort || "auto", (v) => whenRebuilt(() => call("SetSubagentEffort", v))));
    if (s && !this.student) {
      rows.push(
        this.picker("Sub-agent depth", [["1", t("1 (sub-agents start none)")], ["2", t("2 (sub-agents may start their own)")]], String(s.agent.maxSubagentDepth), (v) =>
          whenRebuilt(() => call("SetMaxSubagentDepth", Number(v))),
        ),
      );
    }
    if (m.autoPlan !== undefined) rows.push(this.toggle("Auto-plan", m.autoPlan === "on", (on) => call("SetAutoPlan", on ? "on" : "off")));
    if (s && !this.student) {
      rows.push(this.toggle("Memory compiler", s.memoryCompilerEnabled, (on) => call("SetMemoryCompilerEnabled", on)));
      rows.push(this.picker("Tool approval of new tabs", APPROVALS.map(([v, w]): [string, string] => [v, t(w)]), s.defaultToolApprovalMode, (v) => call("SetDefaultToolApprovalMode", v)));
    }
    this.body.replaceChildren(...rows);
    this.providers.draw(s);
  }

  // A select whose change is sent by send; the page is read again once it landed.
  private picker(label: string, options: Array<[string, string]>, value: string, send: (v: string) => Promise<unknown>): HTMLElement {
    const el = select(options, value);
    el.addEventListener("change", () => void this.apply(label, () => send(el.value)));
    return labelled(t(label), el);
  }

  private toggle(label: string, on: boolean, send: (on: boolean) => Promise<unknown>): HTMLElement {
    const el = checkbox(on);
    el.addEventListener("change", () => void this.apply(label, () => send(el.checked)));
    return labelled(t(label), el);
  }

  // Sends one change; a refusal (a busy tab, a model whose provider has no key) is
  // said as the back end gave it and the control keeps what the user picked.
  private async apply(what: string, send: () => Promise<unknown>): Promise<void> {
    this.form.say(() => tf("Saving {what}…", { what: t(what).toLowerCase() }));
    try {
      await send();
    } catch (err) {
      this.form.say(reasonOf(err), true);
      reportFailure(() => tf("Changing the {what}", { what: t(what).toLowerCase() }), err);
      return;
    }
    await this.load();
    this.form.say(() => tf("Saved {what}.", { what: t(what).toLowerCase() }));
  }

  // The knowledge model follows the session's model or stays on one model.
  private knowledge(m: SettingsModelsDomainView, refs: string[]): HTMLElement {
    const fixed = m.knowledgeModelMode === "fixed";
    const el = select(modelChoices(refs, t("Follow the session")), fixed ? (m.knowledgeModelRef ?? "") : "");
    el.addEventListener("change", () => {
      const ref = el.value;
      void this.form.send({
        fieldId: "knowledge-model",
        models: { knowledgeModel: ref ? { mode: "fixed", modelRef: ref } : { mode: "follow_session" } },
      });
    });
    return labelled(t("Knowledge model"), el);
  }
}

export const modelsPage: SettingsPage = {
  id: "models",
  title: "Models",
  student: true,
  domain: true,
  render: (ctx) => new ModelsView(ctx).el,
};
