// The capabilities page: what the active tab has in effect, in one view (its MCP
// servers, skills, skill folders and plugin packages), and the commands the
// composer's slash menu offers, each with its kind and argument hint. It only reads.
import type { CapabilitiesView, CommandInfo } from "../../api/types";
import { call } from "../../api/client";
import { h, button } from "../dom";
import { reasonOf, reportFailure } from "../notices";

import type { SettingsPage } from "./frame";
import { onBackEndLanguage, sayInto, t, tf } from "./words";
import { scopedSkillDescription, skillDescription } from "../bundled_skills";
import { ReadsInOrder } from "../reads_in_order";
import { commandKindWords, factsLine, skillRootScopeWords, skillRootStatusWords, skillRunWords, skillScopeWords } from "../skill_words";
import { serverStatusWords, transportWords } from "./mcp";

function section(cls: string, title: string, empty: string, rows: HTMLElement[]): HTMLElement {
  return h("section", { class: `capabilities-section ${cls}` }, h("h3", {}, title), ...(rows.length > 0 ? rows : [h("p", { class: "settings-empty" }, empty)]));
}

function row(cls: string, name: string, key: string, ...facts: Array<string | undefined | false>): HTMLElement {
  const el = h("div", { class: `capability ${cls}` }, h("span", { class: "capability-name" }, name), factsLine("capability-facts", facts));
  el.dataset.name = key;
  return el;
}

// "1 tool", "2 tools": each word's template for one and for many.
function count(n: number | undefined, word: string): string {
  return tf(n === 1 ? `{n} ${word}` : `{n} ${word}s`, { n: n ?? 0 });
}

function draw(view: CapabilitiesView, commands: CommandInfo[]): HTMLElement[] {
  return [
    section("capabilities-servers", t("MCP servers"), t("No MCP servers."), view.servers.map((s) => row("capability-server", s.name, s.name, transportWords(s.transport), serverStatusWords(s.status), count(s.tools, "tool"), count(s.prompts, "prompt"), count(s.resources, "resource"), s.error))),
    section("capabilities-skills", t("Skills"), t("No skills."), view.skills.map((s) => row("capability-skill", s.name, s.name, s.scope && skillScopeWords(s.scope), s.runAs && skillRunWords(s.runAs), s.enabled ? t("enabled") : t("disabled"), scopedSkillDescription(s.name, s.description, s.scope)))),
    section("capabilities-roots", t("Skill folders"), t("No skill folders."), view.skillRoots.map((r) => row("capability-root", r.dir, r.dir, skillRootScopeWords(r.scope), skillRootStatusWords(r.status), tf("priority {n}", { n: r.priority }), count(r.skills, "skill")))),
    section("capabilities-plugins", t("Plugin packages"), t("No plugin packages."), view.plugins.map((p) => row("capability-plugin", p.name, p.name, p.version, p.enabled === false ? t("disabled") : t("enabled"), count(p.skills, "skill"), count(p.hooks, "hook"), count(p.mcpServers, "MCP server"), p.error))),
    section("capabilities-commands", t("Commands"), t("No commands."), commands.map((c) => {
      const el = row("capability-command", `/${c.name}`, c.name, commandKindWords(c.kind), c.hint, c.kind === "skill" ? skillDescription(c.name, c.description, c.bundled === true) : c.description);
      el.dataset.kind = c.kind;
      return el;
    })),
  ];
}

export const capabilitiesPage: SettingsPage = {
  id: "capabilities",
  title: "Capabilities",
  render: () => {
    const body = h("div", { class: "capabilities-body" });
    const status = h("p", { class: "settings-status", attrs: { role: "status", "aria-live": "polite" } });
    // Refreshed again, or read again for a new language, before an answer came: the
    // answer of an earlier read never replaces that of a later one.
    const reads = new ReadsInOrder();
    const load = async () => {
      const read = reads.ask();
      try {
        const [view, commands] = await Promise.all([call("Capabilities"), call("Commands")]);
        if (!reads.take(read)) return;
        body.replaceChildren(...draw(view, commands));
        sayInto(status, "");
        status.classList.remove("settings-status-failed");
      } catch (err) {
        if (!reads.take(read)) return;
        sayInto(status, reasonOf(err));
        status.classList.add("settings-status-failed");
        reportFailure("Reading the capabilities", err);
      }
    };
    void load();
    const page = h("div", { class: "capabilities" }, h("div", { class: "capabilities-actions" }, button(t("Refresh"), () => void load())), status, body);
    // The built-in commands' descriptions are the back end's words in its language:
    // once it took a new one, the page on show reads them again.
    const stop = onBackEndLanguage(() => {
      if (!page.isConnected) return void stop();
      void load();
    });
    return page;
  },
};
