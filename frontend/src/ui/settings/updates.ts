// The updates page: whether the program looks for new versions, which version runs,
// and a check now, with what it found and the way to the new version: installed by the
// program where this build may install itself, else its download page.
import type { SettingsDomainView, UpdateInfo, UpdateProgress } from "../../api/types";
import { call, isBound, on } from "../../api/client";
import { button, h } from "../dom";
import { inEachForm, reportFailure } from "../notices";
import type { SettingsContext, SettingsPage } from "./frame";
import { DomainForm, checkbox, labelled, refusalWords } from "./fields";
import { sayInto, t, tf } from "./words";

function render(ctx: SettingsContext): HTMLElement {
  const fields = h("div", { class: "settings-fields" });
  const form: DomainForm = new DomainForm(ctx, "updates", (view) => draw(view));
  const release = releaseBox();
  const root = h("div", { class: "settings-updates" }, fields, release, form.status);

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
      form.say(() => refusalWords(err), true);
      reportFailure("Restoring the default", err);
      return;
    }
    await form.load();
    form.say(() => t("Saved."));
  }

  void form.load();
  return root;
}

// The version that runs, "Check now", and what the check found.
function releaseBox(): HTMLElement {
  const version = h("div", { class: "update-version" });
  const found = h("div", { class: "update-found", attrs: { role: "status" } });
  const box = h("div", { class: "settings-release" }, version, found);
  if (isBound("Version"))
    call("Version").then(
      (v) => (version.textContent = tf("This is version {version}.", { version: v })),
      () => {},
    );
  if (!isBound("CheckUpdate")) return box;
  const check = button(t("Check now"), () => {
    check.disabled = true;
    found.textContent = t("Checking…");
    call("CheckUpdate").then(
      (info) => {
        check.disabled = false;
        found.replaceChildren(...foundWords(info));
      },
      (err) => {
        check.disabled = false;
        found.replaceChildren(refusedLine(err));
      },
    );
  });
  check.classList.add("update-check");
  box.append(check);
  return box;
}

// A refused call's line in the box its answer would fill: said again in each language
// the back end gave its reason in, for as long as it shows. A line of its own, so the
// box can later take a check's findings or the install's progress in its place.
function refusedLine(err: unknown): HTMLElement {
  const line = h("span", { class: "update-refused" });
  sayInto(line, () => refusalWords(err));
  return line;
}

// A line the back end's words fill, said again in the window's language while it shows:
// each in an element of its own, so the box or the progress can take another line instead.
function saidLine(tag: "span" | "p", cls: string, s: () => string): HTMLElement {
  const line = h(tag, { class: cls });
  sayInto(line, s);
  return line;
}

// The reasons the back end gives, as codes, for a check it did not make.
const DISABLED: Record<string, string> = {
  local: "it was built here, not published on a release channel",
  manifest_missing: "no release has been published on its channel yet",
};

// What a check found, in words; every problem comes inside the answer. The release
// notes are the publisher's text and stay text.
function foundWords(info: UpdateInfo): (Node | string)[] {
  if (info.disabledReason) return [tf("This build does not look for updates: {reason}", { reason: t(DISABLED[info.disabledReason] ?? info.disabledReason) })];
  if (info.err) {
    const reason = inEachForm(info.err, info.errForms);
    return [saidLine("span", "update-check-failed", () => tf("The check failed: {reason}", { reason: reason() }))];
  }
  if (!info.available) return [tf("Version {version} is the latest.", { version: info.current })];
  const out: (Node | string)[] = [h("p", {}, tf("Version {latest} is available (this is {current}).", { latest: info.latest, current: info.current }))];
  if (info.notes) out.push(h("pre", { class: "update-notes" }, info.notes));
  const progress = h("div", { class: "update-progress" });
  if (info.canSelfUpdate && !info.manualOnly) {
    const install = button(t("Download and install"), () => {
      install.disabled = true;
      const off = on("updater:progress", (p) => progress.replaceChildren(saidLine("span", "update-phase", () => progressWords(p))));
      // On success the program ends and starts the new version. Where the swap is
      // handed on and the call answers, the answer can come before the progress events
      // sent ahead of it, which the listener then never hears: the answer says the
      // install is done.
      call("ApplyUpdate").then(
        () => {
          off();
          progress.replaceChildren(saidLine("span", "update-phase", () => progressWords({ phase: "done", received: 0, total: 0 })));
        },
        (err) => {
          off();
          install.disabled = false;
          progress.replaceChildren(refusedLine(err));
          reportFailure("Installing the update", err);
        },
      );
    });
    out.push(install);
  } else {
    if (info.manualReason) out.push(saidLine("p", "update-manual-reason", inEachForm(info.manualReason, info.manualReasonForms)));
    out.push(button(t("Open the download page"), () => call("OpenDownloadPage").catch((e) => reportFailure("Opening the download page", e))));
  }
  out.push(progress);
  return out;
}

function progressWords(p: UpdateProgress): string {
  switch (p.phase) {
    case "downloading":
      return p.total > 0 ? tf("Downloading… {percent}%", { percent: Math.floor((p.received / p.total) * 100) }) : t("Downloading…");
    case "verifying":
      return t("Checking the download's signature…");
    case "downloaded":
      return t("Downloaded.");
    case "installing":
      return t("Installing; the program restarts…");
    case "done":
      return t("Installed.");
    case "error":
      return tf("The update failed: {reason}", { reason: inEachForm(p.err ?? "", p.errForms)() });
  }
}

export const updatesPage: SettingsPage = { id: "updates", title: "Updates", domain: true, render };
