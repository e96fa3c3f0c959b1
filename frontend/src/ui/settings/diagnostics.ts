// The diagnostics page: whether the settings file reads, whether the snapshot store
// is usable and whether automatic snapshots can protect the risky changes, each with
// the action that leads to the page that deals with it, and the store's capacity.
import type { SettingsDiagnosticItemView, SettingsSnapshotCapacityView } from "../../api/types";
import { call } from "../../api/client";
import { button, h } from "../dom";
import { reasonOf, reportFailure } from "../notices";
import type { SettingsContext, SettingsPage } from "./frame";

import { sayInto, t, tf } from "./words";

const ITEMS: Record<string, string> = {
  config_healthy: "The settings file reads correctly.",
  config_unreadable: "The settings file cannot be read; the program runs on its defaults until it is repaired.",
  snapshot_store_unsafe: "The snapshot store cannot be read safely; snapshots can be neither taken nor restored.",
  snapshots_ready: "Snapshots of the settings are kept and can be restored.",
  snapshots_empty: "No snapshot of the settings is kept yet.",
  recovery_coverage_ready: "Automatic snapshots protect permission, sandbox and network changes.",
  recovery_coverage_limited: "Automatic snapshots cannot protect every risky change: the store is full or a permission rule cannot be kept in a snapshot.",
};

const ACTIONS: Record<string, string> = {
  "review-settings": "Review the settings",
  "open-settings": "Open the settings",
  "repair-snapshot-storage": "Open the snapshots",
  "manage-snapshots": "Manage the snapshots",
  "create-snapshot": "Take a snapshot",
  "review-recovery-coverage": "Review the snapshots",
};

// The page an item's target names: the diagnostics page's snapshot section is the
// snapshots page of this window.
export function targetPage(item: SettingsDiagnosticItemView): string {
  if (item.target.fieldId === "settings-snapshots") return "snapshots";
  return item.target.page;
}

function capacityWords(c: SettingsSnapshotCapacityView): string {
  if (!c.known)
    return tf("The number of snapshots kept is not known; the store holds at most {limit}, {manualLimit} of them taken by hand.", { limit: c.limit, manualLimit: c.manualLimit });
  const words = [
    tf("{used} of {limit} snapshots kept: {manual} taken by hand (at most {manualLimit}), {automatic} automatic.", {
      used: c.used,
      limit: c.limit,
      manual: c.manual,
      manualLimit: c.manualLimit,
      automatic: c.automatic,
    }),
  ];
  if (!c.manualReady) words.push(t("No further snapshot can be taken by hand until one is deleted."));
  if (!c.automaticReady) words.push(t("No automatic snapshot can be kept until one is deleted."));
  return words.join(" ");
}

function render(ctx: SettingsContext): HTMLElement {
  const body = h("div", { class: "settings-diagnostics" });
  const list = h("ul", { class: "diagnostic-list" });
  const capacity = h("p", { class: "snapshot-capacity" });
  const status = h("p", { class: "settings-status", attrs: { role: "status" } });
  body.append(list, capacity, status);
  void (async () => {
    try {
      const view = await call("SettingsDiagnostics", ctx.scope);
      list.replaceChildren(
        ...view.items.map((item) =>
          h(
            "li",
            { class: `diagnostic diagnostic-${item.severity}`, attrs: { "data-code": item.code } },
            h("span", { class: "diagnostic-severity" }, t(item.severity)),
            h("span", { class: "diagnostic-text" }, ITEMS[item.code] !== undefined ? t(ITEMS[item.code]) : item.code),
            button(ACTIONS[item.action] !== undefined ? t(ACTIONS[item.action]) : item.action, () => ctx.open(targetPage(item)), { class: "diagnostic-action" }),
          ),
        ),
      );
      capacity.textContent = capacityWords(view.capacity);
    } catch (err) {
      sayInto(status, reasonOf(err));
      status.classList.add("settings-status-failed");
      reportFailure("Reading the diagnostics", err);
    }
  })();
  return body;
}

export const diagnosticsPage: SettingsPage = { id: "diagnostics", title: "Diagnostics", render };
