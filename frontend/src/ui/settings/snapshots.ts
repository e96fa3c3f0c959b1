// The snapshots page: the saved states of the global settings, newest first, each
// with why and when it was taken and what restoring it would change now. A restore
// is sent only after the window's own confirmation has shown that list; it rewrites
// the settings file, which open tabs read at their next build, and the look and the
// language it brings back are the window's at once.
import type { SettingsSnapshotChangeView, SettingsSnapshotView } from "../../api/types";
import { call } from "../../api/client";
import { applyAppearance } from "../appearance";
import { button, h } from "../dom";
import { reasonOf, reportFailure, showNotice } from "../notices";
import { confirmed } from "../confirm";
import type { SettingsContext, SettingsPage } from "./frame";
import { REVISION_CONFLICT, refusedAs } from "./refused";
import { sayInto, setWindowLanguage, t, tf, timeLocale, wordsOf, type Saying } from "./words";
import { backEndTakesLanguage } from "./language_taken";
import { ReadsInOrder } from "../reads_in_order";

const REASONS: Record<string, string> = {
  manual: "Taken by hand",
  automatic: "Taken automatically",
  "before-permissions-change": "Before a permissions change",
  "before-sandbox-change": "Before a sandbox change",
  "before-network-change": "Before a network change",
  "before-provider-delete": "Before a provider was deleted",
  "before-profile-root-change": "Before a skill profile's folder changed",
  "before-bulk-restore": "Before a snapshot was restored",
};

export const RESTORED_WORDS = "The settings were restored. Open tabs take the restored settings at their next build.";

function reasonWords(reason: string): string {
  return REASONS[reason] !== undefined ? t(REASONS[reason]) : reason;
}

// A field id such as "network-proxy-mode" as words: "proxy mode".
function fieldWords(domain: string, field: string): string {
  const rest = field.startsWith(domain + "-") ? field.slice(domain.length + 1) : field;
  return rest.replaceAll("-", " ");
}

// A state comes as "<kind>:<value>" ("close:quit", "boolean:on"); the value is what
// the user knows.
function stateWords(state: string | undefined): string {
  const value = state === undefined ? "" : state.slice(state.indexOf(":") + 1);
  if (value === "") return t("nothing");
  if (state?.startsWith("boolean:")) return value;
  return tf("“{value}”", { value });
}

export function changeWords(c: SettingsSnapshotChangeView): string {
  const what = `${c.domain} › ${fieldWords(c.domain, c.field)}`;
  if (c.valuesHidden) return tf("{what}: differs from now (the values are not shown)", { what });
  return tf("{what}: now {before}, restored {after}", { what, before: stateWords(c.beforeState), after: stateWords(c.afterState) });
}

function render(ctx: SettingsContext): HTMLElement {
  const body = h("div", { class: "settings-snapshots" });
  const list = h("ol", { class: "snapshot-list" });
  const status = h("p", { class: "settings-status", attrs: { role: "status", "aria-live": "polite" } });
  let revision = ctx.summary.revision;
  // The revision the window opened with may be older than the settings now (a page
  // saved since): an action waits for the page's own first read.
  let firstRead: Promise<void> = Promise.resolve();
  // Each change reads the list again, and two changes close together (a snapshot
  // taken twice) have their reads answered side by side: the list and revision of the
  // earlier read never replace those of the later one.
  const reads = new ReadsInOrder();

  const say = (text: Saying, failed = false) => {
    sayInto(status, text);
    status.classList.toggle("settings-status-failed", failed);
  };
  const refused = (what: string, err: unknown) => {
    say(reasonOf(err), true);
    reportFailure(what, err);
  };

  // The settings changed since the list was read: read it again, so that what the
  // user acts on next is what holds now.
  const refusedOrStale = async (what: string, err: unknown) => {
    if (!refusedAs(err, REVISION_CONFLICT)) {
      refused(what, err);
      return;
    }
    await load();
    say(() => t("The settings were changed elsewhere; the list was read again. Try once more."), true);
    showNotice(() => t("The settings were changed elsewhere; the snapshots were read again."), "warn");
  };

  const load = async () => {
    const read = reads.ask();
    try {
      const [summary, snapshots] = await Promise.all([call("SettingsSummary", ctx.scope), call("ListSettingsSnapshots", ctx.scope)]);
      if (!reads.take(read)) return;
      revision = summary.revision;
      draw(snapshots);
    } catch (err) {
      if (!reads.take(read)) return;
      list.replaceChildren();
      refused("Reading the snapshots", err);
    }
  };

  const create = async () => {
    await firstRead;
    try {
      await call("CreateSettingsSnapshot", { scope: ctx.scope, reason: "manual", expectedRevision: revision });
    } catch (err) {
      await refusedOrStale("Taking a snapshot", err);
      return;
    }
    await load();
    say(() => t("A snapshot of the current settings was taken."));
  };

  const restore = async (s: SettingsSnapshotView) => {
    const changes = s.changes.map(changeWords);
    const detail = changes.length ? changes.join("\n") : t("Restoring it changes nothing: the settings are as it holds them.");
    const question = tf("Restore the snapshot “{reason}” of {time}?", { reason: reasonWords(s.reason), time: when(s) });
    if (!(await confirmed(t("Restore settings"), question, detail, t("Restore")))) return;
    await firstRead;
    try {
      const summary = await call("RestoreSettingsSnapshot", { scope: ctx.scope, id: s.id, expectedRevision: revision });
      revision = summary.revision;
    } catch (err) {
      await refusedOrStale("Restoring the snapshot", err);
      return;
    }
    // The look restored is the look from now on: the window shows it at once, not
    // at the next start. The settings were restored whatever this read finds.
    try {
      applyAppearance((await call("DesktopAppearance", ctx.scope)).runtime);
    } catch (err) {
      reportFailure("Showing the restored appearance", err);
    }
    // So is the language restored: the window, the back end and the tabs take it as
    // they take one chosen on the general page, not at the next start.
    if (s.changes.some((c) => c.domain === "general" && c.field === "general-language")) {
      try {
        const language = (await call("DesktopStartupSettings")).desktopLanguage ?? "";
        await wordsOf(language);
        setWindowLanguage(language);
        await backEndTakesLanguage(language);
      } catch (err) {
        reportFailure("Taking the restored language", err);
      }
    }
    await load();
    say(() => t(RESTORED_WORDS));
  };

  const remove = async (s: SettingsSnapshotView) => {
    await firstRead;
    try {
      await call("DeleteSettingsSnapshot", { scope: ctx.scope, id: s.id, expectedRevision: revision });
    } catch (err) {
      await refusedOrStale("Deleting the snapshot", err);
      return;
    }
    await load();
    say(() => t("The snapshot was deleted."));
  };

  function draw(snapshots: SettingsSnapshotView[]): void {
    const newest = [...snapshots].sort((a, b) => b.createdAt - a.createdAt);
    if (!newest.length) {
      list.replaceChildren(h("li", { class: "snapshot-none" }, t("No snapshots yet.")));
      return;
    }
    list.replaceChildren(
      ...newest.map((s) => {
        const item = h(
          "li",
          { class: "snapshot", attrs: { "data-id": s.id } },
          h(
            "div",
            { class: "snapshot-head" },
            h("span", { class: "snapshot-reason" }, reasonWords(s.reason)),
            timeOf(s),
            h("span", { class: "snapshot-kind" }, s.automatic ? t("automatic") : t("manual")),
          ),
          s.changes.length
            ? h("ul", { class: "snapshot-changes" }, ...s.changes.map((c) => h("li", {}, changeWords(c))))
            : h("p", { class: "snapshot-same" }, t("Same as the current settings.")),
          h("div", { class: "settings-actions" }, button(t("Restore…"), () => void restore(s), { class: "snapshot-restore" }), button(t("Delete"), () => void remove(s), { class: "snapshot-delete" })),
        );
        return item;
      }),
    );
  }

  // Said again in a language a restore brings back while the page is shown; the
  // list is drawn anew by the read after it.
  const take = button("", () => void create(), { class: "snapshot-create" });
  sayInto(take, () => t("Take a snapshot now"));
  body.append(h("div", { class: "settings-actions" }, take), list, status);
  firstRead = load();
  return body;
}

// A snapshot's time as the list shows it, written again in a language that changes
// while the list is on show: it is no entry of the catalogue the relabelling could
// say again, and the list is drawn anew only by a read.
function timeOf(s: SettingsSnapshotView): HTMLElement {
  const time = h("time", { class: "snapshot-time", attrs: { datetime: new Date(s.createdAt).toISOString() } });
  sayInto(time, () => when(s));
  return time;
}

function when(s: SettingsSnapshotView): string {
  // Dated as the window's other times are: an English window on a Chinese system would
  // otherwise say the system's "上午" in its question.
  return new Date(s.createdAt).toLocaleString(timeLocale());
}

export const snapshotsPage: SettingsPage = { id: "snapshots", title: "Snapshots", render };
