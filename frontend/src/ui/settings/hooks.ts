// The hooks page: the shell commands that run on agent events, for everywhere (the
// global scope) or for the active project. A project's hooks run only once the person
// trusted that project, after the window's own dialog listed the commands the file
// holds; so trusting asks for the rows to be saved first.
import type { HookConfigView, HooksSettingsView } from "../../api/types";
import { call } from "../../api/client";
import { h, button } from "../dom";
import { reasonOf, reportFailure } from "../notices";
import { labelled, select, textInput } from "./fields";
import type { SettingsContext, SettingsPage } from "./frame";
import { sayInto, t, tf, type Saying } from "./words";
import { ReadsInOrder } from "../reads_in_order";

// One row's controls; its event is the group it sits in.
interface HookRow {
  event: string;
  el: HTMLElement;
  read(): HookConfigView;
}

// A match chooses among tools, so only the events that name a tool offer it; a match
// a file holds for another event is kept as it is, though it chooses nothing.
function hookRow(event: string, namesTool: boolean, hook: HookConfigView | null, changed: () => void, remove: (row: HookRow) => void): HookRow {
  const match = textInput(hook?.match ?? "");
  const command = textInput(hook?.command ?? "");
  const description = textInput(hook?.description ?? "");
  const timeout = textInput(hook?.timeout ? String(hook.timeout) : "", "number");
  timeout.min = "0";
  timeout.step = "1";
  const cwd = textInput(hook?.cwd ?? "");
  const el = h(
    "div",
    { class: "hook-row" },
    namesTool ? labelled(t("Match"), match, t("A tool name pattern; empty matches every call.")) : null,
    labelled(t("Command"), command),
    labelled(t("Description"), description),
    labelled(t("Time-out (ms)"), timeout),
    labelled(t("Working folder"), cwd),
  );
  const row: HookRow = {
    event,
    el,
    read: () => {
      const out: HookConfigView = { event, command: command.value };
      if (match.value.trim()) out.match = match.value;
      if (description.value.trim()) out.description = description.value;
      const ms = Number.parseInt(timeout.value, 10);
      if (Number.isFinite(ms) && ms > 0) out.timeout = ms;
      if (cwd.value.trim()) out.cwd = cwd.value;
      return out;
    },
  };
  el.append(button(t("Remove"), () => remove(row), { class: "hook-remove" }));
  el.addEventListener("input", changed);
  return row;
}

class HooksPage {
  readonly el = h("div", { class: "hooks-page" });
  private readonly scope = select(
    [
      ["global", t("Global (every workspace)")],
      ["project", t("This project")],
    ],
    "global",
  );
  private readonly status = h("p", { class: "settings-status", attrs: { role: "status", "aria-live": "polite" } });
  private readonly about = h("div", { class: "hooks-about" });
  private readonly groups = h("div", { class: "hooks-events" });
  private view: HooksSettingsView | null = null;
  private rows: HookRow[] = [];
  private tools = new Set<string>();
  private dirty = false;
  // The scope chosen again, or the page read again after a save, before the answer
  // came: the hooks of an earlier read never replace those of a later one, and never
  // become what a save writes.
  private reads = new ReadsInOrder();

  constructor(readonly ctx: SettingsContext) {
    this.scope.addEventListener("change", () => void this.load());
    const save = button(t("Save hooks"), () => void this.save(), { class: "hooks-save" });
    this.el.append(labelled(t("Scope"), this.scope), this.about, this.status, this.groups, save);
    void this.start();
  }

  // The page opens on the active tab's project when there is one: that is where a
  // person coming from a held-back server or a project's own work wants to be.
  private async start(): Promise<void> {
    const read = this.reads.ask();
    try {
      const project = await call("HooksSettings", "project");
      if (project.path) {
        if (!this.reads.take(read)) return;
        this.scope.value = "project";
        this.view = project;
        this.draw(project);
        return;
      }
    } catch {
      // The global scope's read below says what failed.
    }
    await this.load();
  }

  private say(text: Saying, failed = false): void {
    // The words in a span of their own: a button put after them stays when they are
    // said again in another language.
    const words = h("span", { class: "hooks-status-words" });
    this.status.replaceChildren(words);
    sayInto(words, text);
    this.status.classList.toggle("settings-status-failed", failed);
  }

  async load(): Promise<void> {
    const read = this.reads.ask();
    let view: HooksSettingsView;
    try {
      view = await call("HooksSettings", this.scope.value);
    } catch (err) {
      if (!this.reads.take(read)) return;
      this.say(reasonOf(err), true);
      reportFailure("Reading the hooks", err);
      return;
    }
    if (!this.reads.take(read)) return;
    this.view = view;
    this.dirty = false;
    this.draw(this.view);
  }

  private draw(view: HooksSettingsView): void {
    this.about.replaceChildren(...this.aboutScope(view));
    const tools = new Set(view.toolEvents ?? []);
    this.tools = tools;
    this.rows = view.hooks.map((hk) => hookRow(hk.event, tools.has(hk.event), hk, () => (this.dirty = true), (r) => this.removeRow(r)));
    this.groups.replaceChildren(
      ...view.events.map((event) => {
        const group = h("fieldset", { class: "hook-event" }, h("legend", {}, event));
        group.dataset.event = event;
        for (const r of this.rows) if (r.event === event) group.append(r.el);
        group.append(button(t("Add hook"), () => this.addRow(event, group), { class: "hook-add", title: tf("Add a {event} hook", { event }) }));
        return group;
      }),
    );
  }

  private aboutScope(view: HooksSettingsView): Node[] {
    if (view.scope !== "project") return [h("p", { class: "hooks-path" }, tf("Saved in {path}. These hooks run in every workspace.", { path: view.path }))];
    if (!view.path) return [h("p", { class: "hooks-no-project" }, t("No project is open in the active tab: open a project to edit its hooks."))];
    const out: Node[] = [h("p", { class: "hooks-path" }, tf("Saved in {path}.", { path: view.path }))];
    if (view.trusted) {
      out.push(h("p", { class: "hooks-trusted" }, tf("{root} is trusted: its hooks run.", { root: view.projectRoot })));
    } else {
      out.push(
        h(
          "div",
          { class: "hooks-untrusted", attrs: { role: "note" } },
          h("p", {}, tf("{root} is not trusted: its hooks do not run, and its MCP servers, providers, the models it chooses (among them one that would approve calls in your place) and other held-back settings do not take effect.", { root: view.projectRoot })),
          button(t("Trust this project…"), () => void this.trust(view)),
        ),
      );
    }
    return out;
  }

  private addRow(event: string, group: HTMLElement): void {
    const row = hookRow(event, this.tools.has(event), null, () => (this.dirty = true), (r) => this.removeRow(r));
    this.rows.push(row);
    group.insertBefore(row.el, group.querySelector(".hook-add"));
    this.dirty = true;
    row.el.querySelector<HTMLInputElement>("input")?.focus();
  }

  private removeRow(row: HookRow): void {
    this.rows = this.rows.filter((r) => r !== row);
    row.el.remove();
    this.dirty = true;
  }

  private async save(): Promise<void> {
    const view = this.view;
    if (!view) return;
    const hooks = this.rows.map((r) => r.read());
    try {
      // A project's rows go to the root the page showed, even if the active tab
      // changed meanwhile.
      if (view.scope === "project") await call("SaveHooksSettingsForRoot", "project", view.projectRoot, hooks);
      else await call("SaveHooksSettings", "global", hooks);
    } catch (err) {
      this.say(() => tf("Saving the hooks failed: {reason}", { reason: reasonOf(err)() }), true);
      reportFailure("Saving the hooks", err);
      return;
    }
    await this.load();
    if (view.scope === "project" && !view.trusted) {
      this.say(() => t("Saved. They run once you trust this project."));
      return;
    }
    await this.applyToTab(() => t("Saved."));
  }

  // A tab reads its hooks when its session is built, so the active tab is rebuilt for
  // its next turn to run what was just saved or trusted. A tab that is busy refuses;
  // the person can apply it once the turn is over.
  private async applyToTab(done: () => string): Promise<void> {
    try {
      await call("ReloadSettings");
    } catch (err) {
      this.say(() => tf("{done} The active tab does not use them yet: {reason}", { done: done(), reason: reasonOf(err)() }), true);
      // Said again in a new language, as the words before it are.
      const apply = button("", () => void this.applyToTab(done), { class: "hooks-apply" });
      sayInto(apply, () => t("Apply to the active tab"));
      this.status.append(" ", apply);
      return;
    }
    this.say(() => tf("{done} The active tab uses them from its next turn.", { done: done() }));
  }

  private async trust(view: HooksSettingsView): Promise<void> {
    if (this.dirty) {
      this.say(() => t("Save the hooks first: trusting covers what the file holds, which the window's dialog lists."), true);
      return;
    }
    try {
      // Trust goes to the active tab's project, which the back end names in its own
      // dialog; it must still be the one this page shows, or the person would trust a
      // project whose hooks they have not seen here.
      const now = await call("HooksSettings", "project");
      if (now.projectRoot !== view.projectRoot) {
        this.scope.value = "project";
        await this.load();
        this.say(() => t("The active tab now shows another project; the page shows its hooks. Trust it there if you mean to."), true);
        return;
      }
      await call("TrustProjectHooks");
    } catch (err) {
      this.say(() => tf("Trusting the project failed: {reason}", { reason: reasonOf(err)() }), true);
      reportFailure("Trusting the project", err);
      return;
    }
    await this.load();
    const root = view.projectRoot;
    await this.applyToTab(() => tf("{root} is trusted.", { root }));
  }
}

export const hooksPage: SettingsPage = {
  id: "hooks",
  title: "Hooks",
  render: (ctx) => new HooksPage(ctx).el,
};
