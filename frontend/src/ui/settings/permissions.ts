// The permissions page: the mode and the three rule lists of the user settings, one
// rule added or removed at a time. Each change is saved with its revision (a snapshot
// before it, an entry in the history), and then handed to the active tab: the rule's
// own setter saves it again unchanged and rebuilds the tab, so the next turn already
// runs on it. A busy tab refuses that step; the reload applies it once the turn ended.
import type { SettingsDomainView, SettingsPermissionsDomainView } from "../../api/types";
import { call } from "../../api/client";
import { h, button } from "../dom";
import { reportFailure } from "../notices";
import type { SettingsContext, SettingsPage } from "./frame";
import { DomainForm, labelled, refusalWords, select, textInput } from "./fields";
import { t, tf } from "./words";

type RuleList = "allow" | "ask" | "deny";

const LISTS: Array<[RuleList, string, string]> = [
  ["allow", "Allow rules", "New allow rule"],
  ["ask", "Ask rules", "New ask rule"],
  ["deny", "Deny rules", "New deny rule"],
];

function render(ctx: SettingsContext): HTMLElement {
  const fields = h("div", { class: "settings-fields" });
  const form: DomainForm = new DomainForm(ctx, "permissions", (view) => draw(view));
  const reload = button(t("Reload the settings into the active tab"), () => void reloadTab());
  reload.dataset.field = "permissions-reload";
  const root = h(
    "div",
    { class: "settings-permissions" },
    fields,
    h("div", { class: "settings-actions" }, reload, h("small", { class: "settings-hint" }, t("A change here is applied to the active tab at once; a tab busy with a turn takes it when it is next built, or now with this reload."))),
    form.status,
  );

  // The whole list goes with one rule more or less: the list is the field.
  const sendList = (list: RuleList, rules: string[]) =>
    form.send({ fieldId: `permissions-${list}`, permissions: { [list]: rules } });

  // A saved change, then the active tab rebuilt on it by the change's own setter; the
  // page then reads the revision that second save left.
  const changeThenApply = (send: () => Promise<SettingsDomainView | null>, apply: (saved: SettingsDomainView) => Promise<unknown>) =>
    form.during(async () => {
      const saved = await send();
      if (!saved) return;
      let refused: { err: unknown } | null = null;
      try {
        await apply(saved);
      } catch (err) {
        refused = { err };
      }
      await form.load();
      // Not a failure of the change: it is saved and reaches the tab at its next build.
      if (refused) {
        const { err } = refused;
        form.say(() => tf("Saved. The active tab does not use it yet: {reason}", { reason: refusalWords(err) }), true);
      } else form.say(() => t("Saved. The active tab now runs on it."));
    });

  const addRule = (list: RuleList, rules: string[], rule: string) =>
    changeThenApply(() => sendList(list, [...rules, rule]), () => call("AddPermissionRule", list, rule));

  // The setter removes the first entry equal to the rule: after the saved list lost the
  // one the person removed, it may only be called when no equal entry stayed.
  const removeRule = (list: RuleList, rules: string[], at: number) =>
    changeThenApply(
      () => sendList(list, rules.filter((_, j) => j !== at)),
      (saved) => (saved.permissions?.[list].includes(rules[at]) ? call("ReloadSettings") : call("RemovePermissionRule", list, rules[at])),
    );

  function draw(view: SettingsDomainView): void {
    root.dataset.revision = view.revision;
    const p = view.permissions;
    if (!p) return;
    const mode = select(
      [
        ["ask", t("Ask")],
        ["allow", t("Allow")],
        ["deny", t("Deny")],
      ],
      p.mode,
    );
    mode.dataset.field = "permissions-mode";
    mode.addEventListener("change", () => {
      const v = mode.value;
      void changeThenApply(() => form.send({ fieldId: "permissions-mode", permissions: { mode: v } }), () => call("SetPermissionMode", v));
    });
    fields.replaceChildren(labelled(t("Mode"), mode), ...LISTS.map(([list, title, placeholder]) => ruleList(p, list, title, placeholder)));
  }

  function ruleList(p: SettingsPermissionsDomainView, list: RuleList, title: string, placeholder: string): HTMLElement {
    const rules = p[list];
    const items = rules.map((rule, i) =>
      h(
        "li",
        { class: "settings-rule" },
        h("code", {}, rule),
        button(t("Remove"), () => void removeRule(list, rules, i), { class: "settings-rule-remove" }),
      ),
    );
    const input = textInput("");
    input.placeholder = "Bash(git status)";
    input.dataset.field = `permissions-${list}-new`;
    const add = () => {
      const rule = input.value.trim();
      if (!rule) return;
      void addRule(list, rules, rule);
    };
    input.addEventListener("keydown", (e) => {
      if (e.key === "Enter" && !e.isComposing) add();
    });
    const addButton = button(t("Add"), add);
    addButton.dataset.field = `permissions-${list}-add`;
    return h(
      "section",
      { class: "settings-rules", attrs: { "data-list": list } },
      h("h3", {}, t(title)),
      items.length ? h("ul", {}, ...items) : h("p", { class: "settings-hint" }, t("No rules.")),
      h("div", { class: "settings-rule-add" }, labelled(t(placeholder), input), addButton),
    );
  }

  function reloadTab(): Promise<void> {
    return form.during(reloadNow);
  }

  async function reloadNow(): Promise<void> {
    reload.disabled = true;
    try {
      await call("ReloadSettings");
      await form.load();
      form.say(() => t("The active tab now runs on the saved settings."));
    } catch (err) {
      form.say(() => refusalWords(err), true);
      reportFailure("Reloading the settings", err);
    } finally {
      reload.disabled = false;
    }
  }

  void form.load();
  return root;
}

export const permissionsPage: SettingsPage = { id: "permissions", title: "Permissions", domain: true, render };
