// The updates page: whether the program looks for new versions.
import type { SettingsDomainView } from "../../api/types";
import { h } from "../dom";
import type { SettingsContext, SettingsPage } from "./frame";
import { DomainForm, checkbox, labelled } from "./fields";
import { t } from "./words";

function render(ctx: SettingsContext): HTMLElement {
  const fields = h("div", { class: "settings-fields" });
  const form: DomainForm = new DomainForm(ctx, "updates", (view) => draw(view));
  const root = h("div", { class: "settings-updates" }, fields, form.status);

  function draw(view: SettingsDomainView): void {
    root.dataset.revision = view.revision;
    if (!view.updates) return;
    const check = checkbox(view.updates.checkUpdates);
    check.dataset.field = "updates-check-updates";
    check.addEventListener("change", () => void form.send({ fieldId: "updates-check-updates", updates: { checkUpdates: check.checked } }));
    fields.replaceChildren(labelled(t("Check for updates"), check));
  }

  void form.load();
  return root;
}

export const updatesPage: SettingsPage = { id: "updates", title: "Updates", domain: true, render };
