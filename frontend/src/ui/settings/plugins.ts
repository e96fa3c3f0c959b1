// The plugin packages page: what each installed package brings (skills, hooks, MCP
// servers) with its warnings and errors, and installs and updates that apply only the
// plan the page showed. The installer is asked for a plan first and the page shows
// everything in it, the hook and MCP server commands among its risks; "Install" then
// sends that plan's identity with the very source and options it was made from, and
// the back end asks the device owner in the window's own dialog before anything is
// written. A plan that no longer holds is refused by the installer: the page says so
// in the installer's words and shows the plan as it is now.
import type { PluginInstallOptions, PluginView } from "../../api/types";
import { call } from "../../api/client";
import { h, button } from "../dom";
import { inEachForm, reasonOf, reportFailure } from "../notices";
import { confirmed } from "../confirm";
import { checkbox, errorText, labelled, select, textInput } from "./fields";
import type { SettingsPage } from "./frame";
import { INSTALL_NOT_CONFIRMED, refusedAs } from "./refused";
import { sayInto, t, tc, tf, type Saying } from "./words";
import { transportWords } from "./mcp";
import { ReadsInOrder } from "../reads_in_order";

// One action of an installer's answer, as much of it as the page shows.
interface PlanAction {
  kind: string;
  action: string;
  status?: string;
  riskLevel?: string;
  riskReasons?: string[];
  name?: string;
  source?: string;
  target?: string;
  mode?: string;
  transport?: string;
  url?: string;
  command?: string;
  args?: string[];
  skillCount?: number;
  hookCount?: number;
  toolCount?: number;
  version?: string;
  warnings?: string[];
  error?: string;
  // The error in each interface language, beside the words said in the call's.
  errorForms?: Record<string, string>;
}

// The installer's answer to a plan or an install.
interface InstallAnswer {
  ok?: boolean;
  status?: string;
  source?: string;
  name?: string;
  planId?: string;
  actions?: PlanAction[] | null;
  warnings?: string[];
  // Beside each warning its words in each interface language, where it has them.
  warningForms?: Record<string, string>[];
  next?: string;
}

// A plan as shown, with what applying it sends: the planned source and options for an
// install, the package's name for an update. Fields typed since are not used.
interface ShownPlan {
  answer: InstallAnswer;
  verb: "Install" | "Update";
  apply: (planId: string) => Promise<string>;
  replan: () => Promise<string>;
}

function parseAnswer(text: string): InstallAnswer {
  try {
    const v: unknown = JSON.parse(text);
    if (v && typeof v === "object") return v as InstallAnswer;
  } catch {
    // Shown as the text it is below.
  }
  return { status: "unknown", warnings: [text] };
}

// The rebuild's failure after an applied answer, or "" when the text is no such pair.
function appliedBeforeFailure(text: string): string {
  const cut = text.indexOf("\n");
  if (cut < 0 || !text.startsWith("{")) return "";
  const answer = parseAnswer(text.slice(0, cut));
  return answer.status === "done" ? text.slice(cut + 1) : "";
}

function plural(n: number, one: string, many: string): string {
  return tf(n === 1 ? `{n} ${one}` : `{n} ${many}`, { n });
}

function list(cls: string, title: string, items: string[]): HTMLElement | null {
  if (!items.length) return null;
  return h("div", { class: cls }, h("div", { class: "plugin-list-title" }, t(title)), h("ul", {}, ...items.map((item) => h("li", {}, item))));
}

// The commands a plan's action would run, apart from its other risks: the installer
// words a hook as "hook <event> runs ..." and a server as "MCP server ... runs ..." or
// "... connects to ...".
function sortReasons(a: PlanAction): { hooks: string[]; mcp: string[]; risks: string[] } {
  const out = { hooks: [] as string[], mcp: [] as string[], risks: [] as string[] };
  for (const r of a.riskReasons ?? []) {
    if (/^hook \S+ runs /.test(r)) out.hooks.push(r);
    else if (/^MCP server .* (runs|connects to) /.test(r)) out.mcp.push(r);
    else out.risks.push(r);
  }
  if (a.command) out.mcp.push([a.command, ...(a.args ?? [])].join(" "));
  else if (a.url && a.kind === "mcp") out.mcp.push(a.url);
  return out;
}

// The installer's codes and fixed reasons in the interface's language: the installer
// writes them for the model as well, in these English words; one the page does not
// know shows as it came. A hook's or a server's command stays as the installer quoted it.
const PLAN_WORDS = new Set([
  "install_plugin_package",
  "copy",
  "link",
  "low",
  "medium",
  "high",
  "installs a plugin package that can add skills, hooks, and MCP servers",
  "links a plugin package from a mutable local directory",
  "registers shell hooks that execute during Kestrune sessions",
  "adds MCP servers that can change provider-visible tool schemas",
]);

function planWord(said: string): string {
  return PLAN_WORDS.has(said) ? t(said) : said;
}

// The installer's answer by its status code, which it writes for the model as well;
// one the page does not know shows as it came.
const STATUS_WORDS = new Set(["planned", "blocked", "denied", "done", "failed", "partial", "unknown"]);

function statusWord(status: string): string {
  return STATUS_WORDS.has(status) ? tc("installer status", status) : status;
}

// The package's manifest by the code of its kind, the format it is written in; one the
// page does not know shows as it came.
function manifestKindWord(kind: string): string {
  return kind === "kestrune" || kind === "codex" ? tc("manifest kind", kind) : kind;
}

// What the installer says next when it found nothing it could install: its one fixed
// sentence, in the interface's language; any other as it came.
const NOTHING_FOUND_NEXT =
  "No installable Kestrune skill, MCP server, or plugin package was detected. Ask the user for a direct SKILL.md, skill root, .mcp.json, plugin manifest, MCP endpoint, or package name.";

function nextWords(next: string): string {
  return next === NOTHING_FOUND_NEXT ? t(next) : next;
}

function planReason(said: string): string {
  let m = /^hook (\S+) runs (.+)$/.exec(said);
  if (m) return tf("hook {event} runs {command}", { event: m[1], command: m[2] });
  m = /^MCP server (.+?) runs (.+) with arguments (\[.*\])$/.exec(said);
  if (m) return tf("MCP server {name} runs {command} with arguments {args}", { name: m[1], command: m[2], args: m[3] });
  m = /^MCP server (.+?) connects to (.+)$/.exec(said);
  if (m) return tf("MCP server {name} connects to {address}", { name: m[1], address: m[2] });
  return planWord(said);
}

// The answer's warnings' forms by their words: an action's warnings are the same
// words, listed with the action and again in the answer's list.
type WarningForms = ReadonlyMap<string, Record<string, string>>;

function formsByWords(a: InstallAnswer): WarningForms {
  const out = new Map<string, Record<string, string>>();
  (a.warnings ?? []).forEach((w, i) => {
    const f = a.warningForms?.[i];
    if (f && Object.keys(f).length) out.set(w, f);
  });
  return out;
}

function actionView(a: PlanAction, forms: WarningForms): HTMLElement {
  const sorted = sortReasons(a);
  const counts = [
    a.skillCount ? plural(a.skillCount, "skill", "skills") : "",
    a.hookCount ? plural(a.hookCount, "hook", "hooks") : "",
    a.toolCount ? plural(a.toolCount, "MCP server", "MCP servers") : "",
  ].filter(Boolean);
  const el = h(
    "div",
    { class: "plugin-plan-action", attrs: { "data-action": a.action, "data-status": a.status ?? "" } },
    h("div", { class: "plugin-plan-head" }, h("strong", {}, planWord(a.action)), a.name ? ` ${a.name}` : "", a.version ? ` ${a.version}` : "", a.mode ? ` (${planWord(a.mode)})` : "", a.riskLevel ? tf(" — risk {level}", { level: planWord(a.riskLevel) }) : ""),
    a.source ? h("div", {}, tf("From: {source}", { source: a.source })) : null,
    a.target ? h("div", {}, tf("Into: {target}", { target: a.target })) : null,
    counts.length ? h("div", {}, tf("Brings: {counts}", { counts: counts.join(t(", ")) })) : null,
    list("plugin-plan-risks", "Risks", sorted.risks.map(planReason)),
    list("plugin-plan-hooks", "Hook commands", sorted.hooks.map(planReason)),
    list("plugin-plan-mcp", "MCP commands", sorted.mcp.map(planReason)),
    warningsList("plugin-plan-warnings", a.warnings ?? [], (a.warnings ?? []).map((w) => forms.get(w) ?? {})),
    a.error ? failedLine(a) : null,
  );
  return el;
}

// What comes before a plan drawn again, said again after each change of language:
// the installer's reason in it too, where the back end gave its forms.
function leadLine(lead: () => string): HTMLElement {
  const line = h("p", { class: "plugin-plan-lead settings-status-failed" });
  sayInto(line, lead);
  return line;
}

// Why an action failed, in the window's language of each moment where the back end
// gave its forms.
function failedLine(a: PlanAction): HTMLElement {
  const line = h("div", { class: "plugin-plan-error settings-status-failed" });
  sayInto(line, inEachForm(a.error ?? "", a.errorForms));
  return line;
}

// Warnings, each turned with the window's language where the back end gave its forms,
// as they came otherwise.
function warningsList(cls: string, items: string[], forms?: Record<string, string>[]): HTMLElement | null {
  if (!items.length) return null;
  const lines = items.map((w, i) => {
    const line = h("li", {});
    sayInto(line, inEachForm(w, forms?.[i]));
    return line;
  });
  return h("div", { class: cls }, h("div", { class: "plugin-list-title" }, t("Warnings")), h("ul", {}, ...lines));
}

// A hook's description in the interface's language where it is one the program gave
// the hook it added to the package (its CLAUDE.md, its Codex session start script, a
// command of its Claude settings), known by the English the back end writes; any
// other as the package wrote it.
function hookDescriptionWords(description: string): string {
  if (description === "Claude-compatible hook from .claude/settings.json") return t(description);
  let m = /^Plugin CLAUDE\.md startup context from (.+)$/.exec(description);
  if (m) return tf("Plugin CLAUDE.md startup context from {name}", { name: m[1] });
  m = /^Codex-compatible session start hook from (.+)$/.exec(description);
  if (m) return tf("Codex-compatible session start hook from {name}", { name: m[1] });
  return description;
}

// A package's own error, turned with the window's language while the list shows.
function rowError(p: PluginView): HTMLElement {
  const line = h("div", { class: "plugin-error settings-status-failed" });
  sayInto(line, inEachForm(p.error ?? "", p.errorForms));
  return line;
}

function packageView(p: PluginView, actions: HTMLElement): HTMLElement {
  const counts = [plural(p.skills ?? 0, "skill", "skills"), plural(p.hooks ?? 0, "hook", "hooks"), plural(p.mcpServers ?? 0, "MCP server", "MCP servers")].join(t(", "));
  return h(
    "div",
    { class: "plugin-row", attrs: { "data-name": p.name, "data-enabled": String(!!p.enabled) } },
    h("div", { class: "plugin-head" }, h("strong", { class: "plugin-name" }, p.name || t("(unreadable package store)")), p.version ? ` ${p.version}` : "", " ", h("span", { class: "plugin-state" }, p.enabled ? t("enabled") : t("disabled"))),
    p.description ? h("div", { class: "plugin-description" }, p.description) : null,
    h("div", { class: "plugin-counts" }, counts),
    p.source ? h("div", {}, tf("Source: {source}", { source: p.source })) : null,
    p.root ? h("div", {}, tf("Folder: {path}", { path: p.root })) : null,
    p.manifestKind ? h("div", {}, tf("Manifest: {kind}", { kind: manifestKindWord(p.manifestKind) })) : null,
    list("plugin-skills", "Skills", (p.skillDetails ?? []).map((s) => [s.name, s.description, s.invocation ? `(${s.invocation})` : ""].filter(Boolean).join(" — "))),
    list("plugin-hooks", "Hooks", (p.hookDetails ?? []).map((k) => [k.event, k.match ? tf("matching {match}", { match: k.match }) : "", k.command ? tf("runs {command}", { command: k.command }) : "", k.contextFile ? tf("adds {file}", { file: k.contextFile }) : "", hookDescriptionWords(k.description ?? "")].filter(Boolean).join(" "))),
    list("plugin-servers", "MCP servers", (p.mcpServerDetails ?? []).map((m) => [m.name, m.transport ? transportWords(m.transport) : "", m.command ? tf("runs {command}", { command: m.command }) : "", m.url ? tf("at {url}", { url: m.url }) : ""].filter(Boolean).join(" "))),
    warningsList("plugin-warnings", p.warnings ?? [], p.warningForms),
    p.error ? rowError(p) : null,
    actions,
  );
}

class PluginsPage {
  readonly el = h("div", { class: "plugins" });
  private readonly status = h("p", { class: "settings-status plugins-status", attrs: { role: "status", "aria-live": "polite" } });
  private readonly planBox = h("div", { class: "plugin-plan", attrs: { role: "region", "aria-label": t("Plan") } });
  private readonly packages = h("div", { class: "plugin-list" });
  private readonly source = textInput("");
  private readonly mode = select([["copy", t("Copy")], ["link", t("Link")]], "copy");
  private readonly name = textInput("");
  private readonly replace = checkbox(false);
  // The list is read again on Refresh and after each change, and those reads are
  // answered side by side: an earlier read's packages never replace a later one's.
  private readonly reads = new ReadsInOrder();

  constructor() {
    this.source.placeholder = t("folder, package or repository address");
    const form = h(
      "div",
      { class: "plugin-install" },
      h("h3", {}, t("Install a package")),
      labelled(t("Source"), this.source),
      h("div", { class: "settings-field" }, button(t("Choose folder…"), () => void this.pickFolder())),
      labelled(t("Install by"), this.mode, t("A linked package follows its folder; a copied one stays as installed.")),
      labelled(t("Name"), this.name, t("Optional: the name to install it under.")),
      labelled(t("Replace an installed package of this name"), this.replace),
      h("div", { class: "settings-field" }, button(t("Plan install"), () => void this.planInstall())),
    );
    const head = h("div", { class: "plugin-list-head" }, h("h3", {}, t("Installed packages")), button(t("Refresh"), () => void this.load()));
    this.el.append(this.status, form, this.planBox, head, this.packages);
    void this.load();
  }

  private say(text: Saying, failed = false): void {
    sayInto(this.status, text);
    this.status.classList.toggle("settings-status-failed", failed);
  }

  async load(): Promise<void> {
    const read = this.reads.ask();
    let rows: PluginView[];
    try {
      rows = await call("Plugins");
    } catch (err) {
      if (!this.reads.take(read)) return;
      reportFailure("Reading the plugin packages", err);
      return;
    }
    if (!this.reads.take(read)) return;
    this.packages.replaceChildren(...(rows.length ? rows.map((p) => this.row(p)) : [h("p", { class: "plugin-none" }, t("No plugin packages are installed."))]));
  }

  private row(p: PluginView): HTMLElement {
    const check = h("div", { class: "plugin-check" });
    const actions = h(
      "div",
      { class: "plugin-actions" },
      button(p.enabled ? t("Disable") : t("Enable"), () => void this.setEnabled(p.name, !p.enabled)),
      button(t("Update"), () => void this.planUpdate(p.name)),
      button(t("Check"), () => void this.check(p.name, check)),
      button(t("Remove"), () => void this.remove(p.name)),
      check,
    );
    // A row for an unreadable store has no package to act on.
    if (!p.name) actions.replaceChildren();
    return packageView(p, actions);
  }

  private async pickFolder(): Promise<void> {
    try {
      const folder = await call("PickPluginFolder");
      if (folder) this.source.value = folder;
    } catch (err) {
      reportFailure("Choosing the plugin folder", err);
    }
  }

  private options(): PluginInstallOptions {
    const o: PluginInstallOptions = {};
    if (this.mode.value === "link") o.link = true;
    if (this.replace.checked) o.replace = true;
    const name = this.name.value.trim();
    if (name) o.name = name;
    return o;
  }

  private async planInstall(): Promise<void> {
    const source = this.source.value.trim();
    if (!source) {
      this.say(() => t("Type a source or choose a folder first."), true);
      return;
    }
    const options = this.options();
    const plan = (): Promise<string> => call("PlanPluginInstall", source, options);
    await this.showPlan("Install", plan, (planId) => call("InstallPlugin", source, { ...options, planId }), "Planning the install");
  }

  private async planUpdate(name: string): Promise<void> {
    const plan = (): Promise<string> => call("UpdatePlugin", name);
    await this.showPlan("Update", plan, (planId) => call("UpdatePlugin", name, planId), "Planning the update");
  }

  // Asks for a plan and shows it; nothing is applied here.
  // lead says what comes before the plan when the plan is drawn, after the installer's
  // answer: said before it, the page would no longer know the words as its own.
  private async showPlan(verb: ShownPlan["verb"], replan: () => Promise<string>, apply: ShownPlan["apply"], what: string, lead?: () => string): Promise<void> {
    let text: string;
    try {
      text = await replan();
    } catch (err) {
      this.clearPlan();
      this.say(reasonOf(err), true);
      reportFailure(what, err);
      return;
    }
    this.drawPlan({ answer: parseAnswer(text), verb, apply, replan }, lead);
  }

  private clearPlan(): void {
    this.planBox.replaceChildren();
    delete this.planBox.dataset.planId;
    delete this.planBox.dataset.status;
  }

  private drawPlan(plan: ShownPlan, lead?: () => string): void {
    const a = plan.answer;
    const planId = a.planId ?? "";
    const applicable = a.status === "planned" && planId !== "";
    this.planBox.dataset.planId = planId;
    this.planBox.dataset.status = a.status ?? "";
    const actions = a.actions ?? [];
    const forms = formsByWords(a);
    const parts = [
      h("h3", {}, applicable ? t(`${plan.verb} plan`) : tf("Installer's answer: {status}", { status: statusWord(a.status ?? "") })),
      lead ? leadLine(lead) : null,
      a.source ? h("div", {}, tf("Source: {source}", { source: a.source })) : null,
      ...actions.map((x) => actionView(x, forms)),
      actions.length ? null : h("p", {}, t("Nothing to install was found.")),
      warningsList("plugin-plan-warnings", a.warnings ?? [], a.warningForms),
      a.status === "blocked" && a.next ? h("p", {}, nextWords(a.next)) : null,
      h(
        "div",
        { class: "plugin-plan-buttons" },
        applicable ? button(t(plan.verb), () => void this.applyPlan(plan, planId)) : null,
        button(applicable ? t("Discard plan") : t("Close"), () => this.clearPlan()),
      ),
    ];
    this.planBox.replaceChildren(...parts.filter((x): x is HTMLElement => x !== null));
    if (applicable) this.say(() => tf('Read the plan, then press "{verb}" to apply exactly this plan.', { verb: t(plan.verb) }));
  }

  // Applies the plan shown, by its identity. A refusal keeps nothing the user did not
  // see: the installer's words, and the plan as it now stands. The plan's buttons are
  // off while the answer is awaited, so one press applies once; every later drawing
  // brings buttons of its own.
  private async applyPlan(plan: ShownPlan, planId: string): Promise<void> {
    for (const b of this.planBox.querySelectorAll("button")) b.disabled = true;
    const done = plan.verb === "Install" ? "Installed" : "Updated";
    let text: string;
    try {
      text = await plan.apply(planId);
    } catch (err) {
      const why = errorText(err);
      // Applied, but the active tab could not be rebuilt on it: the back end gives
      // the installer's answer on the first line and the rebuild's failure after it.
      const applied = appliedBeforeFailure(why);
      if (applied) {
        this.clearPlan();
        this.say(() => tf(`${done}, but the tab was not rebuilt: {reason}`, { reason: applied }), true);
        reportFailure("Rebuilding the tab", err);
        await this.load();
        return;
      }
      if (refusedAs(err, INSTALL_NOT_CONFIRMED)) {
        this.drawPlan(plan);
        this.say(() => t(`Not ${done.toLowerCase()}: the ${plan.verb.toLowerCase()} was not confirmed.`));
        return;
      }
      reportFailure(plan.verb === "Install" ? "Installing the plugin" : "Updating the plugin", err);
      await this.load();
      const said = reasonOf(err);
      await this.showPlan(plan.verb, plan.replan, plan.apply, "Planning again", () => tf("The installer refused: {reason}. This is the plan as it is now.", { reason: said() }));
      this.say(said, true);
      return;
    }
    const answer = parseAnswer(text);
    await this.load();
    if (answer.status === "done") {
      this.clearPlan();
      const name = answer.name;
      this.say(() => (name ? tf(`${done} {name}.`, { name }) : t(`${done}.`)));
      return;
    }
    this.drawPlan({ ...plan, answer });
    const failing = (answer.actions ?? []).find((x) => x.error);
    const failed = failing ? inEachForm(failing.error ?? "", failing.errorForms) : null;
    const code = answer.status ?? "";
    this.say(() => {
      const status = statusWord(code);
      return failed ? tf('The installer answered "{status}": {reason}', { status, reason: failed() }) : tf('The installer answered "{status}".', { status });
    }, answer.status !== "planned");
  }

  private async setEnabled(name: string, enabled: boolean): Promise<void> {
    try {
      await call("SetPluginEnabled", name, enabled);
      this.say(() => tf(enabled ? "{name} is enabled." : "{name} is disabled.", { name }));
    } catch (err) {
      this.say(reasonOf(err), true);
      reportFailure(enabled ? "Enabling the plugin" : "Disabling the plugin", err);
    }
    await this.load();
  }

  // The name is quoted as JSON in the dialog: a stored name's line breaks or control
  // characters cannot reword what the owner is asked.
  private async remove(name: string): Promise<void> {
    const question = tf("Remove the plugin package {name}?", { name: JSON.stringify(name) });
    if (!(await confirmed(t("Remove plugin package"), question, t("Its skills, hooks and MCP servers leave the sessions built after this."), t("Remove")))) return;
    try {
      await call("RemovePlugin", name);
      this.say(() => tf("{name} was removed.", { name }));
    } catch (err) {
      this.say(reasonOf(err), true);
      reportFailure("Removing the plugin", err);
    }
    await this.load();
  }

  private async check(name: string, into: HTMLElement): Promise<void> {
    try {
      const v = await call("PluginDoctor", name);
      into.classList.toggle("settings-status-failed", !!v.error);
      // Said again with each change of language while the line shows, the finding in
      // the back end's form of that language.
      const reason = inEachForm(v.error ?? "", v.errorForms);
      sayInto(into, v.error ? () => tf("Check: {reason}", { reason: reason() }) : () => t("Check: no problems found."));
    } catch (err) {
      reportFailure("Checking the plugin", err);
    }
  }
}

export const pluginsPage: SettingsPage = {
  id: "plugins",
  title: "Plugins",
  render: () => new PluginsPage().el,
};
