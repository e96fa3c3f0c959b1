// The appearance page: theme, style, density, scale, fonts, code size, motion,
// contrast and transparency. "Apply" shows the change in the window before the back
// end saves it, and takes it back when the save does not go through: begin, show it,
// acknowledge, commit; any answer but "applied", or any error, puts the window back
// and aborts. The previous look is kept until the commit answered, so nothing is lost
// if the page stops in the middle: the back end's recovery then closes the change.
import type {
  DesktopAppearanceResult,
  DesktopAppearanceSnapshot,
  DesktopAppearanceTransition,
  DesktopAppearanceView,
  DesktopFontOption,
} from "../../api/types";
import { call } from "../../api/client";
import { applyAppearance, restoreAppearance, saveAppearance, type SavedAppearance } from "../appearance";
import { standIn, type FontKind } from "../fonts";
import { button, h } from "../dom";
import { reasonOf, reportFailure } from "../notices";
import { labelled, select, textInput } from "./fields";
import { GLOBAL_SCOPE, type SettingsContext, type SettingsPage } from "./frame";
import { saidIn, sayInto, t, tf, type Saying } from "./words";
import { RECOVERY_CODE, recoveryWords } from "./appearance_recovery";
import { RECOVERY_REQUIRED, refusedAs } from "./refused";

// The back end's time for a whole change, from the begin's answer.
const TRANSITION_MS = 120_000;

const THEMES: Array<[string, string]> = [["light", "Light"], ["dark", "Dark"], ["auto", "Follow the system"]];
const STYLES: Array<[string, string]> = [
  ["slate", "Slate"], ["graphite", "Graphite"], ["aurora", "Aurora"], ["carbon", "Carbon"], ["nocturne", "Nocturne"], ["amber", "Amber"],
];
const DENSITIES: Array<[string, string]> = [["compact", "Compact"], ["standard", "Standard"], ["comfortable", "Comfortable"]];
const SCALES: Array<[string, string]> = [
  ["small", "Small"], ["default", "Default"], ["large", "Large"], ["xlarge", "Larger"], ["xxlarge", "Largest"],
];
const MOTIONS: Array<[string, string]> = [["system", "As the system"], ["reduced", "Reduced"]];
const CONTRASTS: Array<[string, string]> = [["system", "As the system"], ["more", "More"]];
const TRANSPARENCIES: Array<[string, string]> = [["system", "As the system"], ["reduced", "Reduced"]];

// A select's choices in the window's language; the values stay.
function words(options: Array<[string, string]>): Array<[string, string]> {
  return options.map(([v, w]) => [v, t(w)]);
}

// What a begin that opened nothing means to the user.
function transitionWords(tr: DesktopAppearanceTransition): string {
  switch (tr.status) {
    case "busy":
      return t("Another appearance change is in progress, in this window or another Kestrune window. Try again once it has finished.");
    case "conflict":
      return t("The settings were changed elsewhere; the page now shows them as they are. Make your change again.");
    case "validation":
      return tr.errorCode === "invalid_font"
        ? t("That font cannot be used: choose one of the fonts offered, or for a custom font a name of 1 to 128 characters without control characters. Nothing was changed.")
        : t("One of these values is not accepted. Nothing was changed.");
    case "failed":
      return t("The change could not be recorded, so it was not made. Nothing was changed.");
    case "recovery_required":
      return recoveryWords();
    default:
      return tf("The change was not made ({status}).", { status: tr.status });
  }
}

// What a commit's answer other than "applied" means to the user.
function resultWords(r: DesktopAppearanceResult): string {
  switch (r.status) {
    case "conflict":
      return t("config.toml was changed by another program while this change was being applied, so it was not saved; the window shows the settings as they are now.");
    case "expired":
      return t("The change took longer than its 120 seconds and was not saved; the window was put back.");
    case "validation":
      return r.errorCode === "client_ack_required"
        ? t("The window did not confirm the change in time, so it was not saved; the window was put back.")
        : t("One of these values is not accepted, so the change was not saved; the window was put back.");
    case "failed":
      return t("The change could not be saved; config.toml was put back as it was, and so was the window.");
    case "aborted":
      return t("The change was given up and not saved; the window was put back.");
    case "recovery_required":
      return tf("The change could not be finished or undone ({code}). The window was put back; the settings are recovered at the next start, or at the next change.", { code: RECOVERY_CODE });
    default:
      return tf("The change was not saved ({status}); the window was put back.", { status: r.status });
  }
}

// Rejects once the deadline passed: a call that answers later does not count.
function beforeDeadline<T>(p: Promise<T>, deadline: number): Promise<T> {
  const left = deadline - Date.now();
  if (left <= 0) return Promise.reject(new Error(t("the appearance change ran out of its 120 seconds")));
  let timer = 0;
  const late = new Promise<never>((_, fail) => {
    timer = window.setTimeout(() => fail(new Error(t("the appearance change ran out of its 120 seconds"))), left);
  });
  return Promise.race([p, late]).finally(() => clearTimeout(timer));
}

class AppearanceForm {
  readonly el = h("div", { class: "appearance-form" });
  readonly status = h("p", { class: "settings-status", attrs: { role: "status", "aria-live": "polite" } });
  private view: DesktopAppearanceView | null = null;
  private busy = false;
  private controls: {
    theme: HTMLSelectElement;
    themeStyle: HTMLSelectElement;
    density: HTMLSelectElement;
    scale: HTMLSelectElement;
    uiFont: HTMLSelectElement;
    uiFontCustom: HTMLInputElement;
    codeFont: HTMLSelectElement;
    codeFontCustom: HTMLInputElement;
    codeSize: HTMLInputElement;
    motion: HTMLSelectElement;
    contrast: HTMLSelectElement;
    transparency: HTMLSelectElement;
  } | null = null;
  private apply = button(t("Apply"), () => void this.change(), { class: "appearance-apply" });
  private restore = button(t("Restore the default theme"), () => void this.restoreTheme(), { class: "appearance-restore" });

  constructor(private readonly ctx: SettingsContext) {}

  async load(): Promise<void> {
    try {
      this.view = await call("DesktopAppearance", this.ctx.scope);
    } catch (err) {
      this.view = null;
      if (refusedAs(err, RECOVERY_REQUIRED)) {
        this.el.replaceChildren(h("p", { class: "settings-error appearance-recovery" }, recoveryWords()));
      } else {
        const line = h("p", { class: "settings-error" });
        const reason = reasonOf(err);
        sayInto(line, () => tf("The appearance cannot be read now: {reason}", { reason: reason() }));
        this.el.replaceChildren(line);
        reportFailure("Reading the appearance", err);
      }
      return;
    }
    this.draw(this.view);
  }

  private draw(v: DesktopAppearanceView): void {
    const s = v.persisted;
    const c = {
      theme: select(words(THEMES), s.theme),
      themeStyle: select(words(STYLES), s.themeStyle),
      density: select(words(DENSITIES), s.density),
      scale: select(words(SCALES), s.scale),
      uiFont: this.fontSelect("ui", v.availableFonts, s.uiFont, s.uiFontCustom),
      uiFontCustom: textInput(s.uiFontCustom),
      codeFont: this.fontSelect("code", v.availableFonts, s.codeFont, s.codeFontCustom),
      codeFontCustom: textInput(s.codeFontCustom),
      codeSize: textInput(String(s.codeSize), "number"),
      motion: select(words(MOTIONS), s.motion),
      contrast: select(words(CONTRASTS), s.contrast),
      transparency: select(words(TRANSPARENCIES), s.transparency),
    };
    c.codeSize.min = "10";
    c.codeSize.max = "20";
    this.controls = c;
    const uiCustom = labelled(t("Custom interface font"), c.uiFontCustom);
    const codeCustom = labelled(t("Custom code font"), c.codeFontCustom);
    const showCustom = () => {
      uiCustom.hidden = c.uiFont.value !== "custom";
      codeCustom.hidden = c.codeFont.value !== "custom";
    };
    c.uiFont.addEventListener("change", showCustom);
    c.codeFont.addEventListener("change", showCustom);
    showCustom();
    this.el.replaceChildren(
      labelled(t("Theme"), c.theme),
      labelled(
        t("Style"),
        c.themeStyle,
        v.legacyTheme ? tf("Shown as {shown}, which took the place of {stored}.", { shown: v.runtime.themeStyle, stored: s.themeStyle }) : "",
      ),
      labelled(t("Density"), c.density),
      labelled(t("Scale"), c.scale),
      labelled(t("Interface font"), c.uiFont),
      uiCustom,
      labelled(t("Code font"), c.codeFont),
      codeCustom,
      labelled(t("Code size"), c.codeSize),
      labelled(t("Motion"), c.motion),
      labelled(t("Contrast"), c.contrast),
      labelled(t("Transparency"), c.transparency),
      h("div", { class: "settings-actions" }, this.apply),
      h(
        "div",
        { class: "settings-actions" },
        this.restore,
        h("small", { class: "settings-hint" }, t("Light, in the default style; the other appearance settings stay as they are.")),
      ),
    );
  }

  // The font choices of one kind, each with the installed family that draws it here;
  // those the back end does not offer are shown but cannot be chosen.
  private fontSelect(kind: FontKind, fonts: DesktopFontOption[], value: string, custom: string): HTMLSelectElement {
    const options = fonts.filter((f) => f.kind === kind);
    const el = select(
      options.map((f) => {
        if (f.custom) return [f.id, f.label];
        const family = standIn(kind, f.id);
        return [f.id, f.available ? `${f.label} (${family})` : tf("{font} (not available)", { font: f.label })];
      }),
      value,
    );
    for (const o of el.options) {
      const f = options.find((x) => x.id === o.value);
      o.disabled = !!f && !f.available;
      o.dataset.family = f && !f.custom ? standIn(kind, f.id) : custom;
    }
    return el;
  }

  private proposed(): DesktopAppearanceSnapshot | null {
    const c = this.controls;
    if (!c) return null;
    return {
      theme: c.theme.value,
      themeStyle: c.themeStyle.value,
      density: c.density.value,
      scale: c.scale.value,
      uiFont: c.uiFont.value,
      uiFontCustom: c.uiFont.value === "custom" ? c.uiFontCustom.value : "",
      codeFont: c.codeFont.value,
      codeFontCustom: c.codeFont.value === "custom" ? c.codeFontCustom.value : "",
      codeSize: Math.trunc(Number(c.codeSize.value)),
      motion: c.motion.value,
      contrast: c.contrast.value,
      transparency: c.transparency.value,
    };
  }

  // One change from begin to commit, or back to where the window was.
  private async change(): Promise<void> {
    const target = this.proposed();
    if (!this.view || !target || this.busy) return;
    this.busy = true;
    this.apply.disabled = true;
    this.say(() => t("Applying…"));
    const saved = saveAppearance();
    let token = "";
    try {
      const tr = await call("BeginDesktopAppearance", { scope: GLOBAL_SCOPE, expectedRevision: this.view.revision, appearance: target });
      if (tr.status !== "pending" || !tr.token) {
        await this.refused(tr);
        return;
      }
      token = tr.token;
      const deadline = Math.min(tr.expiresAt ?? Infinity, Date.now() + TRANSITION_MS);
      applyAppearance(tr.runtime);
      await beforeDeadline(call("AcknowledgeDesktopAppearance", token), deadline);
      const r = await beforeDeadline(call("CommitDesktopAppearance", token), deadline);
      if (r.status !== "applied") {
        this.putBack(saved, r);
        await this.abort(token);
        await this.reload();
        this.say(() => resultWords(r), true);
        return;
      }
      await this.reload();
      this.say(() => t("Applied and saved."));
    } catch (err) {
      this.putBack(saved, null);
      if (token) await this.abort(token);
      this.say(() => tf("The change was not saved, and the window was put back: {reason}", { reason: reasonOf(err)() }), true);
      reportFailure("Changing the appearance", err);
    } finally {
      this.busy = false;
      this.apply.disabled = false;
    }
  }

  // Theme and style back to how they come, through their setter: one save of the
  // file, refused while another appearance change is open; the window then shows
  // the look the back end reads back.
  private async restoreTheme(): Promise<void> {
    if (!this.view || this.busy) return;
    this.busy = true;
    this.apply.disabled = true;
    this.restore.disabled = true;
    this.say(() => t("Applying…"));
    try {
      await call("SetDesktopAppearance", "light", "");
      await this.load();
      if (this.view) applyAppearance(this.view.runtime);
      this.say(() => t("Applied and saved."));
    } catch (err) {
      this.say(() => tf("The theme was not changed: {reason}", { reason: reasonOf(err)() }), true);
      reportFailure("Restoring the theme", err);
    } finally {
      this.busy = false;
      this.apply.disabled = false;
      this.restore.disabled = false;
    }
  }

  private async refused(tr: DesktopAppearanceTransition): Promise<void> {
    if (tr.status === "conflict") await this.reload();
    this.say(() => transitionWords(tr), true);
  }

  // The window as it was, and then what the back end says the window should show
  // when that differs (another writer's appearance, say).
  private putBack(saved: SavedAppearance, r: DesktopAppearanceResult | null): void {
    restoreAppearance(saved);
    if (r?.webviewShouldRevert && r.runtime?.theme) applyAppearance(r.runtime);
  }

  // Closes a change the page gives up; its outcome changes nothing the page does.
  private async abort(token: string): Promise<void> {
    try {
      await call("AbortDesktopAppearance", token);
    } catch {
      // The back end's recovery closes what an abort could not.
    }
  }

  // The view as it is now, keeping what the status says.
  private async reload(): Promise<void> {
    const said = [saidIn(this.status), this.status.classList.contains("settings-status-failed")] as const;
    await this.load();
    this.say(said[0], said[1]);
  }

  say(text: Saying, failed = false): void {
    sayInto(this.status, text);
    this.status.classList.toggle("settings-status-failed", failed);
  }
}

export const appearancePage: SettingsPage = {
  id: "appearance",
  title: "Appearance",
  domain: true,
  render(ctx) {
    const form = new AppearanceForm(ctx);
    void form.load();
    return h("div", { class: "appearance-page" }, form.el, form.status);
  },
};
