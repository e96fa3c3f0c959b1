// The skills page: the folders the active tab finds skills in, in their search order,
// and each folder's skills with a switch. Every change rebuilds the active tab, so the
// page shows the change once the rebuilt tab says it is ready. In a student-mode tab
// the same controls act on the student profile, whose refusals show as they come.
import type { CommandInfo, SkillRootView, SkillsSettingsView, SkillView } from "../../api/types";
import { call, on } from "../../api/client";
import { h, button } from "../dom";
import { reasonOf, reportFailure } from "../notices";
import { checkbox, failedLine, labelled, textInput } from "./fields";
import type { SettingsContext, SettingsPage } from "./frame";
import { sayInto, t, tf, type Saying } from "./words";
import { scopedSkillDescription } from "../bundled_skills";
import { ReadsInOrder } from "../reads_in_order";
import { factsLine, skillRootScopeWords, skillRootStatusWords, skillRunWords, skillScopeWords } from "../skill_words";

// How long a change waits for the rebuilt tab's announcement before the page reads
// the view anyway: the rebuild runs within the call, so the announcement is normally
// already on its way when the answer comes.
const READY_FALLBACK_MS = 10000;

// Runs a change that rebuilds the active tab and resolves once the tab announced
// itself ready again (or the announcement is overdue).
export async function afterRebuild<T>(change: () => Promise<T>): Promise<T> {
  let seen = false;
  let wake = () => {};
  const off = on("agent:ready", () => {
    seen = true;
    wake();
  });
  try {
    const result = await change();
    if (!seen) {
      await new Promise<void>((resolve) => {
        wake = resolve;
        setTimeout(resolve, READY_FALLBACK_MS);
      });
    }
    return result;
  } finally {
    off();
  }
}

class SkillsPage {
  readonly el = h("div", { class: "skills-settings" });
  private status = h("p", { class: "settings-status", attrs: { role: "status", "aria-live": "polite" } });
  private roots = h("div", { class: "skill-roots" });
  private commands = h("section", { class: "custom-commands" });
  private path = textInput("");
  private busy = false;
  // The page reads its folders and its commands again after each change and reload,
  // and may be changed before its first read answered: an earlier read's answer never
  // replaces a later one's.
  private reads = new ReadsInOrder();
  private commandReads = new ReadsInOrder();

  constructor(ctx: SettingsContext) {
    this.path.placeholder = t("/path/to/skills");
    this.path.addEventListener("keydown", (e) => {
      if (e.key === "Enter") {
        e.preventDefault();
        this.addTyped();
      }
    });
    const student = ctx.summary.studentMode
      ? h("p", { class: "settings-note skills-student" }, t("This tab is in student mode: changes go to the student Skill profile."))
      : null;
    this.el.append(
      this.studentSwitch(ctx),
      student ?? "",
      h(
        "div",
        { class: "skills-actions" },
        button(t("Add folder…"), () => this.pick()),
        labelled(t("Skill folder path"), this.path),
        button(t("Add path"), () => this.addTyped()),
        button(t("Refresh"), () => this.change(() => t("Refreshing the skills"), () => call("RefreshSkills"), () => t("Skills refreshed."))),
        button(t("Reload commands"), () => this.reloadCommands()),
      ),
      this.status,
      this.roots,
      this.commands,
    );
    void this.load();
  }

  // The active tab's student mode: its session goes on with the conversation kept,
  // under a teacher's tone and with only the student's skills (or back). The window
  // then offers the pages that mode allows; a busy tab refuses and the switch shows
  // the mode that still holds.
  private studentSwitch(ctx: SettingsContext): HTMLElement {
    const box = checkbox(ctx.summary.studentMode);
    box.dataset.field = "student-mode";
    box.addEventListener("change", () => void this.switchStudent(ctx, box));
    return h(
      "div",
      { class: "skills-mode" },
      labelled(t("Student mode in this tab"), box, t("A patient teacher's tone, and only the student's own skills; the conversation goes on.")),
    );
  }

  private async switchStudent(ctx: SettingsContext, box: HTMLInputElement): Promise<void> {
    const on = box.checked;
    box.disabled = true;
    this.say(() => on ? t("Switching this tab to student mode…") : t("Switching this tab back to the standard mode…"));
    try {
      await call("SetStudentMode", on);
    } catch (err) {
      box.checked = !on;
      box.disabled = false;
      this.say(reasonOf(err), true);
      reportFailure("Switching student mode", err);
      return;
    }
    // The page list and this page are drawn again for the mode the tab is in now.
    await ctx.refresh();
  }

  async load(): Promise<void> {
    void this.loadCommands();
    const read = this.reads.ask();
    let view: SkillsSettingsView;
    try {
      view = await call("SkillsSettings");
    } catch (err) {
      if (!this.reads.take(read)) return;
      this.say(reasonOf(err), true);
      reportFailure("Reading the skills", err);
      return;
    }
    if (this.reads.take(read)) this.draw(view);
  }

  // The custom commands the active tab loaded, as "/" offers them: the list that
  // "Reload commands" reads again.
  private async loadCommands(): Promise<void> {
    const read = this.commandReads.ask();
    let list: CommandInfo[];
    try {
      list = await call("Commands");
    } catch (err) {
      if (!this.commandReads.take(read)) return;
      this.commands.replaceChildren(h("h3", {}, t("Custom commands")), failedLine(err));
      return;
    }
    if (!this.commandReads.take(read)) return;
    const custom = list.filter((c) => c.kind === "custom").sort((a, b) => a.name.localeCompare(b.name));
    this.commands.replaceChildren(
      h("h3", {}, t("Custom commands")),
      custom.length === 0
        ? h("p", { class: "settings-empty" }, t("No custom commands. A Markdown file in a commands folder becomes one; reload the commands after adding it."))
        : h(
            "ul",
            { class: "custom-command-list" },
            ...custom.map((c) => {
              const row = h(
                "li",
                { class: "custom-command" },
                h("code", { class: "custom-command-name" }, `/${c.name}`),
                c.hint ? h("span", { class: "custom-command-hint" }, c.hint) : null,
                c.description ? h("span", { class: "custom-command-description" }, c.description) : null,
              );
              row.dataset.command = c.name;
              return row;
            }),
          ),
    );
  }

  private draw(view: SkillsSettingsView): void {
    const byName = new Map<string, SkillView>();
    for (const s of view.skills) if (!byName.has(s.name)) byName.set(s.name, s);
    const placed = new Set<string>();
    // A place searched by default (or a profile's folder) that does not exist holds
    // nothing to manage: it is named under one folded line, not drawn as a folder of
    // its own. A folder the person added stays listed, missing or not, so it can be
    // removed.
    const absent = view.skillRoots.filter((r) => r.status === "missing" && !(r.configured && r.removable) && (r.skillItems ?? []).length === 0);
    const shown = view.skillRoots.filter((r) => !absent.includes(r));
    const blocks = shown.map((r) => {
      for (const s of r.skillItems ?? []) placed.add(s.name);
      return this.rootBlock(r, byName);
    });
    // Skills the roots do not list (built-in ones, say) keep their switches too.
    const others = view.skills.filter((s) => !placed.has(s.name));
    if (others.length > 0)
      blocks.push(h("section", { class: "skill-root skill-others" }, h("h3", {}, t("Other skills")), ...others.map((s) => this.skillRow(s.name, s.description, s.scope, s.runAs, s.enabled))));
    if (blocks.length === 0) blocks.push(h("p", { class: "settings-empty" }, absent.length ? t("No skill folder exists yet.") : t("No skill folders are searched in this tab.")));
    if (absent.length > 0)
      blocks.push(
        h(
          "details",
          { class: "skill-roots-absent" },
          h("summary", {}, absent.length === 1 ? t("1 more place is searched once it exists") : tf("{n} more places are searched once they exist", { n: absent.length })),
          h("ul", {}, ...absent.map((r) => h("li", {}, h("code", {}, r.dir)))),
        ),
      );
    this.roots.replaceChildren(...blocks);
  }

  private rootBlock(r: SkillRootView, byName: Map<string, SkillView>): HTMLElement {
    const facts = [
      tf("priority {n}", { n: r.priority }),
      skillRootScopeWords(r.scope),
      skillRootStatusWords(r.status),
      r.configured ? t("configured") : t("not configured"),
      r.removable ? t("removable") : t("not removable"),
      tf(r.skills === 1 ? "{n} skill" : "{n} skills", { n: r.skills }),
    ];
    const block = h(
      "section",
      { class: "skill-root" },
      h(
        "header",
        { class: "skill-root-header" },
        h("code", { class: "skill-root-dir" }, r.dir),
        factsLine("skill-root-facts", facts),
        r.removable ? button(t("Remove"), () => this.remove(r.dir), { title: t("Stop searching this folder for skills") }) : null,
      ),
      r.warning ? h("p", { class: "settings-status-failed" }, r.warning) : null,
      ...(r.skillItems ?? []).map((s) => this.skillRow(s.name, s.description, s.scope, s.runAs, byName.get(s.name)?.enabled ?? true)),
    );
    block.dataset.dir = r.dir;
    block.dataset.status = r.status;
    block.dataset.configured = String(r.configured);
    block.dataset.removable = String(r.removable);
    return block;
  }

  private skillRow(name: string, description: string, scope: string, runAs: string, enabled: boolean): HTMLElement {
    const toggle = checkbox(enabled);
    toggle.addEventListener("change", () => {
      const on = toggle.checked;
      void this.change(() => on ? t("Enabling the skill") : t("Disabling the skill"), () => call("SetSkillEnabled", name, on), () => tf(on ? "{name} enabled." : "{name} disabled.", { name }));
    });
    const row = h(
      "div",
      { class: "skill-row" },
      labelled(name, toggle),
      factsLine("skill-facts", [scope && skillScopeWords(scope), runAs && skillRunWords(runAs)]),
      description ? h("span", { class: "skill-description" }, scopedSkillDescription(name, description, scope)) : null,
    );
    row.dataset.skill = name;
    row.dataset.enabled = String(enabled);
    return row;
  }

  private async pick(): Promise<void> {
    let chosen: string;
    try {
      chosen = await call("PickSkillFolder");
    } catch (err) {
      this.say(reasonOf(err), true);
      reportFailure("Choosing a skills folder", err);
      return;
    }
    if (chosen) await this.add(chosen);
  }

  private async addTyped(): Promise<void> {
    const path = this.path.value.trim();
    if (!path) {
      this.say(() => t("Type the folder's path first."), true);
      return;
    }
    if (await this.add(path)) this.path.value = "";
  }

  private add(path: string): Promise<boolean> {
    return this.change(() => t("Adding the skills folder"), () => call("AddSkillPath", path), () => tf("Added {path}.", { path }));
  }

  private remove(dir: string): Promise<boolean> {
    return this.change(() => t("Removing the skills folder"), () => call("RemoveSkillPath", dir), () => tf("Removed {path}.", { path: dir }));
  }

  // A change that rebuilds the tab; the page reads the view again after it, and after
  // a refusal too, so a switch the back end did not take shows as it is.
  // what is how to say the change, said again by its failure's notice in a new language.
  private async change(what: () => string, send: () => Promise<unknown>, done: Saying): Promise<boolean> {
    if (this.busy) return false;
    this.setBusy(true);
    this.say(() => `${what()}…`);
    let ok = true;
    try {
      await afterRebuild(send);
      this.say(done);
    } catch (err) {
      ok = false;
      this.say(reasonOf(err), true);
      reportFailure(what, err);
    }
    await this.load();
    this.setBusy(false);
    return ok;
  }

  // Reloading the commands rebuilds nothing; it is refused while a turn runs.
  private async reloadCommands(): Promise<void> {
    try {
      await call("ReloadCommands");
      await this.loadCommands();
      this.say(() => t("Custom commands reloaded."));
    } catch (err) {
      this.say(reasonOf(err), true);
      reportFailure("Reloading the commands", err);
    }
  }

  private setBusy(on: boolean): void {
    this.busy = on;
    this.el.setAttribute("aria-busy", String(on));
    for (const c of this.el.querySelectorAll<HTMLButtonElement | HTMLInputElement>("button, input")) c.disabled = on;
  }

  private say(text: Saying, failed = false): void {
    sayInto(this.status, text);
    this.status.classList.toggle("settings-status-failed", failed);
  }
}

export const skillsPage: SettingsPage = {
  id: "skills",
  title: "Skills",
  student: true,
  render: (ctx) => new SkillsPage(ctx).el,
};
