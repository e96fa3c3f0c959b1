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
import { reportFailure, showNotice } from "../notices";
import { errorText, labelled, select, textInput } from "./fields";
import { GLOBAL_SCOPE, type SettingsContext, type SettingsPage } from "./frame";

export const RECOVERY_REQUIRED = "desktop appearance recovery is required";
export const JOURNAL_NAME = ".kestrune-desktop-appearance.pending.json";

// What the user does when the start-up recovery could not close an earlier change.
export const RECOVERY_WORDS =
  `${RECOVERY_REQUIRED}: an appearance change of an earlier run left its journal "${JOURNAL_NAME}" beside ` +
  "config.toml in the configuration folder ($KESTRUNE_HOME, else ~/.config/Kestrune), and it cannot be read " +
  "safely (it must be your own file with mode 0600). Remove that file, or repair it, and start Kestrune again: " +
  "the next start recovers the change. Until then the appearance and the settings are not changed.";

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

// What a begin that opened nothing means to the user.
function transitionWords(t: DesktopAppearanceTransition): string {
  switch (t.status) {
    case "busy":
      return "Another appearance change is in progress, in this window or another Kestrune window. Try again once it has finished.";
    case "conflict":
      return "The settings were changed elsewhere; the page now shows them as they are. Make your change again.";
    case "validation":
      return t.errorCode === "invalid_font"
        ? "That font cannot be used: choose one of the fonts offered, or for a custom font a name of 1 to 128 characters without control characters. Nothing was changed."
        : "One of these values is not accepted. Nothing was changed.";
    case "failed":
      return "The change could not be recorded, so it was not made. Nothing was changed.";
    case "recovery_required":
      return RECOVERY_WORDS;
    default:
      return `The change was not made (${t.status}).`;
  }
}

// What a commit's answer other than "applied" means to the user.
function resultWords(r: DesktopAppearanceResult): string {
  switch (r.status) {
    case "conflict":
      return "config.toml was changed by another program while this change was being applied, so it was not saved; the window shows the settings as they are now.";
    case "expired":
      return "The change took longer than its 120 seconds and was not saved; the window was put back.";
    case "validation":
      return r.errorCode === "client_ack_required"
        ? "The window did not confirm the change in time, so it was not saved; the window was put back."
        : "One of these values is not accepted, so the change was not saved; the window was put back.";
    case "failed":
      return "The change could not be saved; config.toml was put back as it was, and so was the window.";
    case "aborted":
      return "The change was given up and not saved; the window was put back.";
    case "recovery_required":
      return `The change could not be finished or undone (${RECOVERY_REQUIRED}). The window was put back; the settings are recovered at the next start, or at the next change.`;
    default:
      return `The change was not saved (${r.status}); the window was put back.`;
  }
}

// Rejects once the deadline passed: a call that answers later does not count.
function beforeDeadline<T>(p: Promise<T>, deadline: number): Promise<T> {
  const left = deadline - Date.now();
  if (left <= 0) return Promise.reject(new Error("the appearance change ran out of its 120 seconds"));
  let timer = 0;
  const late = new Promise<never>((_, fail) => {
    timer = window.setTimeout(() => fail(new Error("the appearance change ran out of its 120 seconds")), left);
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
  private apply = button("Apply", () => void this.change(), { class: "appearance-apply" });

  constructor(private readonly ctx: SettingsContext) {}

  async load(): Promise<void> {
    try {
      this.view = await call("DesktopAppearance", this.ctx.scope);
    } catch (err) {
      this.view = null;
      const text = errorText(err);
      if (text.includes(RECOVERY_REQUIRED)) {
        this.el.replaceChildren(h("p", { class: "settings-error appearance-recovery" }, RECOVERY_WORDS));
      } else {
        this.el.replaceChildren(h("p", { class: "settings-error" }, `The appearance cannot be read now: ${text}`));
        reportFailure("Reading the appearance", err);
      }
      return;
    }
    this.draw(this.view);
  }

  private draw(v: DesktopAppearanceView): void {
    const s = v.persisted;
    const c = {
      theme: select(THEMES, s.theme),
      themeStyle: select(STYLES, s.themeStyle),
      density: select(DENSITIES, s.density),
      scale: select(SCALES, s.scale),
      uiFont: this.fontSelect("ui", v.availableFonts, s.uiFont, s.uiFontCustom),
      uiFontCustom: textInput(s.uiFontCustom),
      codeFont: this.fontSelect("code", v.availableFonts, s.codeFont, s.codeFontCustom),
      codeFontCustom: textInput(s.codeFontCustom),
      codeSize: textInput(String(s.codeSize), "number"),
      motion: select(MOTIONS, s.motion),
      contrast: select(CONTRASTS, s.contrast),
      transparency: select(TRANSPARENCIES, s.transparency),
    };
    c.codeSize.min = "10";
    c.codeSize.max = "20";
    this.controls = c;
    const uiCustom = labelled("Custom interface font", c.uiFontCustom);
    const codeCustom = labelled("Custom code font", c.codeFontCustom);
    const showCustom = () => {
      uiCustom.hidden = c.uiFont.value !== "custom";
      codeCustom.hidden = c.codeFont.value !== "custom";
    };
    c.uiFont.addEventListener("change", showCustom);
    c.codeFont.addEventListener("change", showCustom);
    showCustom();
    this.el.replaceChildren(
      labelled("Theme", c.theme),
      labelled("Style", c.themeStyle, v.legacyTheme ? `Shown as ${v.runtime.themeStyle}, which took the place of ${s.themeStyle}.` : ""),
      labelled("Density", c.density),
      labelled("Scale", c.scale),
      labelled("Interface font", c.uiFont),
      uiCustom,
      labelled("Code font", c.codeFont),
      codeCustom,
      labelled("Code size", c.codeSize),
      labelled("Motion", c.motion),
      labelled("Contrast", c.contrast),
      labelled("Transparency", c.transparency),
      h("div", { class: "settings-actions" }, this.apply),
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
        return [f.id, f.available ? `${f.label} (${family})` : `${f.label} (not available)`];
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
    this.say("Applying…");
    const saved = saveAppearance();
    let token = "";
    try {
      const t = await call("BeginDesktopAppearance", { scope: GLOBAL_SCOPE, expectedRevision: this.view.revision, appearance: target });
      if (t.status !== "pending" || !t.token) {
        await this.refused(t);
        return;
      }
      token = t.token;
      const deadline = Math.min(t.expiresAt ?? Infinity, Date.now() + TRANSITION_MS);
      applyAppearance(t.runtime);
      await beforeDeadline(call("AcknowledgeDesktopAppearance", token), deadline);
      const r = await beforeDeadline(call("CommitDesktopAppearance", token), deadline);
      if (r.status !== "applied") {
        this.putBack(saved, r);
        await this.abort(token);
        await this.reload();
        this.say(resultWords(r), true);
        return;
      }
      await this.reload();
      this.say("Applied and saved.");
    } catch (err) {
      this.putBack(saved, null);
      if (token) await this.abort(token);
      this.say(`The change was not saved, and the window was put back: ${errorText(err)}`, true);
      reportFailure("Changing the appearance", err);
    } finally {
      this.busy = false;
      this.apply.disabled = false;
    }
  }

  private async refused(t: DesktopAppearanceTransition): Promise<void> {
    if (t.status === "conflict") await this.reload();
    this.say(transitionWords(t), true);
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
    const said = [this.status.textContent ?? "", this.status.classList.contains("settings-status-failed")] as const;
    await this.load();
    this.say(said[0], said[1]);
  }

  say(text: string, failed = false): void {
    this.status.textContent = text;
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

// At start-up: a closed appearance gate leaves the window without tabs, so the user
// is told at once what to do rather than only once they open the settings.
export function checkAppearanceRecovery(): void {
  call("DesktopAppearance", GLOBAL_SCOPE).then(
    () => {},
    (err) => {
      if (errorText(err).includes(RECOVERY_REQUIRED)) showNotice(RECOVERY_WORDS, "warn");
    },
  );
}
