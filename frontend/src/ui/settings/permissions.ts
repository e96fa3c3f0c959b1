// The permissions page: the mode and the three rule lists of the user settings, one
// rule added or removed at a time, and the reload that puts the saved settings into
// the active tab (a typed change reaches a tab only at its next build).
import type { SettingsDomainView, SettingsPermissionsDomainView } from "../../api/types";
import { call } from "../../api/client";
import { h, button } from "../dom";
import { reportFailure } from "../notices";
import type { SettingsContext, SettingsPage } from "./frame";
import { DomainForm, labelled, refusalWords, select, textInput } from "./fields";
import { t } from "./words";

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
    h("div", { class: "settings-actions" }, reload, h("small", { class: "settings-hint" }, t("Changes here reach a tab when it is next built; reload to apply them to the active tab now."))),
    form.status,
  );

  // The whole list goes with one rule more or less: the list is the field.
  const sendList = (list: RuleList, rules: string[]) =>
    form.send({ fieldId: `permissions-${list}`, permissions: { [list]: rules } });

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
    mode.addEventListener("change", () => void form.send({ fieldId: "permissions-mode", permissions: { mode: mode.value } }));
    fields.replaceChildren(labelled(t("Mode"), mode), ...LISTS.map(([list, title, placeholder]) => ruleList(p, list, title, placeholder)));
  }

  function ruleList(p: SettingsPermissionsDomainView, list: RuleList, title: string, placeholder: string): HTMLElement {
    const rules = p[list];
    const items = rules.map((rule, i) =>
      h(
        "li",
        { class: "settings-rule" },
        h("code", {}, rule),
        button(t("Remove"), () => void sendList(list, rules.filter((_, j) => j !== i)), { class: "settings-rule-remove" }),
      ),
    );
    const input = textInput("");
    input.placeholder = "Bash(git status)";
    input.dataset.field = `permissions-${list}-new`;
    const add = () => {
      const rule = input.value.trim();
      if (!rule) return;
      void sendList(list, [...rules, rule]);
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
      form.say(t("The active tab now runs on the saved settings."));
    } catch (err) {
      form.say(refusalWords(err), true);
      reportFailure("Reloading the settings", err);
    } finally {
      reload.disabled = false;
    }
  }

  void form.load();
  return root;
}

export const permissionsPage: SettingsPage = { id: "permissions", title: "Permissions", domain: true, render };
