// The updates page: whether the program looks for new versions.
import type { SettingsDomainView } from "../../api/types";
import { call } from "../../api/client";
import { button, h } from "../dom";
import { reportFailure } from "../notices";
import type { SettingsContext, SettingsPage } from "./frame";
import { DomainForm, checkbox, labelled, refusalWords } from "./fields";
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
    const restore = button(t("Restore the default"), () => void form.during(restoreDefault));
    restore.dataset.field = "updates-restore-default";
    fields.replaceChildren(
      labelled(t("Check for updates"), check),
      h("div", { class: "settings-actions" }, restore, h("small", { class: "settings-hint" }, t("By default the program looks for new versions."))),
    );
  }

  // The default through its setter, which stores the switch as on rather than
  // leaving it out; the page then reads the revision the setter left.
  async function restoreDefault(): Promise<void> {
    try {
      await call("SetDesktopCheckUpdates", true);
    } catch (err) {
      form.say(refusalWords(err), true);
      reportFailure("Restoring the default", err);
      return;
    }
    await form.load();
    form.say(t("Saved."));
  }

  void form.load();
  return root;
}

export const updatesPage: SettingsPage = { id: "updates", title: "Updates", domain: true, render };
