// The window's appearance as style properties on the document root: one function
// turns an appearance snapshot into the properties (colours of the theme and its
// style, contrast, fonts, sizes, spacing, motion, transparency), and the same
// properties can be saved and put back, so a change the back end does not keep leaves
// the window as it was. The start-up settings are set on the document here too,
// before the workbench is shown.
import { preferenceRead, setPreferences } from "./preferences";
import type { DesktopAppearanceSnapshot, DesktopStartupSettingsView } from "../api/types";
import { call } from "../api/client";
import { fontFamily } from "./fonts";
import { languageOutdated, languageRead, setWindowLanguage, shownOrFailed } from "./settings/words";

interface Palette {
  bg: string;
  panel: string;
  line: string;
  text: string;
  muted: string;
  warn: string;
  bad: string;
  chosen: string;
  field: string;
  code: string;
  notice: string;
  folder: string;
  add: string;
  del: string;
}

const DARK: Palette = {
  bg: "rgb(26, 26, 46)",
  panel: "#23233d",
  line: "#34345a",
  text: "#d8d8e8",
  muted: "#9a9ab8",
  warn: "#e0af68",
  bad: "#f7768e",
  chosen: "#2f3560",
  field: "#1c1c33",
  code: "#15152a",
  notice: "#2a2a48",
  folder: "#b8b8d4",
  add: "#b9e08c",
  del: "#ffa3b3",
};

// The light palette is also the style sheet's own (style.css :root): what the window
// shows before, or without, the start-up settings.
const LIGHT: Palette = {
  bg: "rgb(247, 247, 250)",
  panel: "#ffffff",
  line: "#c9cbd6",
  text: "#1f2330",
  muted: "#575c6c",
  warn: "#875400",
  bad: "#b3261e",
  chosen: "#dce5fa",
  field: "#ffffff",
  code: "#eef0f5",
  notice: "#ebebf2",
  folder: "#4a4f60",
  add: "#2b6a12",
  del: "#9b1c2c",
};

// Each theme style's accent, readable on its theme's panels.
const ACCENTS: Record<string, { dark: string; light: string }> = {
  slate: { dark: "#7aa2f7", light: "#2f5fd0" },
  graphite: { dark: "#a9b1c2", light: "#4a5160" },
  aurora: { dark: "#73daca", light: "#0b6e61" },
  carbon: { dark: "#ff9e64", light: "#a54a0c" },
  nocturne: { dark: "#bb9af7", light: "#6b3fb8" },
  amber: { dark: "#e0af68", light: "#875400" },
};

const SCALE: Record<string, string> = { small: "13px", default: "14px", large: "15px", xlarge: "16px", xxlarge: "18px" };
const SPACE: Record<string, string> = { compact: "4px", standard: "8px", comfortable: "12px" };

// Every property an appearance sets; saving and putting back covers exactly these.
export const APPEARANCE_PROPERTIES = [
  "color-scheme", "font-size", "font-family",
  "--bg", "--panel", "--line", "--text", "--muted", "--accent", "--warn", "--bad", "--chosen", "--field",
  "--code-bg", "--notice-bg", "--folder", "--diff-add", "--diff-del",
  "--ui-font", "--code-font", "--code-size", "--space", "--motion", "--solid",
] as const;

export type AppearanceProperties = Record<(typeof APPEARANCE_PROPERTIES)[number], string>;

function prefersDark(): boolean {
  return typeof matchMedia === "function" && matchMedia("(prefers-color-scheme: dark)").matches;
}

function isDark(theme: string): boolean {
  return theme === "dark" || (theme === "auto" && prefersDark());
}

// The style properties that show an appearance snapshot. Unknown values (a style of
// a later version, say) fall back to the defaults rather than to nothing.
export function appearanceProperties(s: DesktopAppearanceSnapshot): AppearanceProperties {
  const dark = isDark(s.theme);
  const p = dark ? DARK : LIGHT;
  const accent = (ACCENTS[s.themeStyle] ?? ACCENTS.slate)[dark ? "dark" : "light"];
  const more = s.contrast === "more";
  const code = Number.isFinite(s.codeSize) && s.codeSize >= 10 && s.codeSize <= 20 ? s.codeSize : 13;
  const ui = fontFamily("ui", s.uiFont, s.uiFontCustom);
  return {
    "color-scheme": dark ? "dark" : "light",
    "font-size": SCALE[s.scale] ?? SCALE.default,
    "font-family": ui,
    "--bg": more ? (dark ? "#000000" : "#ffffff") : p.bg,
    "--panel": more ? (dark ? "#101018" : "#ffffff") : p.panel,
    "--line": more ? (dark ? "#8a8ab0" : "#5a5f70") : p.line,
    "--text": more ? (dark ? "#ffffff" : "#000000") : p.text,
    "--muted": more ? (dark ? "#d0d0e4" : "#33384a") : p.muted,
    "--accent": accent,
    "--warn": p.warn,
    "--bad": p.bad,
    "--chosen": p.chosen,
    "--field": more ? (dark ? "#000000" : "#ffffff") : p.field,
    "--code-bg": p.code,
    "--notice-bg": p.notice,
    "--folder": more ? (dark ? "#ffffff" : "#000000") : p.folder,
    "--diff-add": p.add,
    "--diff-del": p.del,
    "--ui-font": ui,
    "--code-font": fontFamily("code", s.codeFont, s.codeFontCustom),
    "--code-size": `${code}px`,
    "--space": SPACE[s.density] ?? SPACE.standard,
    // Animations last this long: none where the user asked for less motion.
    "--motion": s.motion === "reduced" ? "0s" : "0.8s",
    // 1 draws translucent things (dimmed cards, tinted lines) solid.
    "--solid": s.transparency === "reduced" ? "1" : "0",
  };
}

// What the root's style holds for the appearance properties now.
export interface SavedAppearance {
  values: Array<[name: string, value: string]>;
  shown: DesktopAppearanceSnapshot | null;
}

// The appearance shown last, for a theme that follows the system.
let shown: DesktopAppearanceSnapshot | null = null;
// Counts the changes of the root's appearance, so a late start-up read does not undo
// a change made since.
let changes = 0;

export function saveAppearance(): SavedAppearance {
  const style = document.documentElement.style;
  return { values: APPEARANCE_PROPERTIES.map((n) => [n, style.getPropertyValue(n)]), shown };
}

// Puts the root's style back as it was saved: a property it did not have is removed.
export function restoreAppearance(saved: SavedAppearance): void {
  const style = document.documentElement.style;
  for (const [name, value] of saved.values) {
    if (value) style.setProperty(name, value);
    else style.removeProperty(name);
  }
  shown = saved.shown;
  changes++;
  document.documentElement.dataset.theme = shown?.theme ?? "";
}

export function applyAppearance(s: DesktopAppearanceSnapshot): void {
  const style = document.documentElement.style;
  for (const [name, value] of Object.entries(appearanceProperties(s))) style.setProperty(name, value);
  shown = s;
  changes++;
  document.documentElement.dataset.theme = s.theme;
}

// A theme that follows the system changes with it.
if (typeof matchMedia === "function")
  matchMedia("(prefers-color-scheme: dark)").addEventListener?.("change", () => {
    if (shown?.theme === "auto") applyAppearance(shown);
  });

// The start-up settings on the document: the appearance as style properties, the
// language, the layout as data the page's parts can read, and the view preferences.
// `read` numbers the read that gave them (preferenceRead), and `language` the same
// read of the language (languageRead), so that a late answer does not undo a choice
// saved meanwhile. Resolves once the window shows the language, whose words may have
// to be fetched first.
export function applyStartupSettings(v: DesktopStartupSettingsView, read?: number, language?: number): Promise<void> {
  if (v.appearance?.runtime) applyAppearance(v.appearance.runtime);
  const root = document.documentElement;
  if (v.desktopLanguage && (language === undefined || !languageOutdated(language))) root.lang = v.desktopLanguage;
  // The interface's language from the same read, before the first views are drawn.
  const shown = setWindowLanguage(v.desktopLanguage ?? "", language);
  root.dataset.layoutStyle = v.desktopLayoutStyle ?? "";
  setPreferences({ displayMode: v.displayMode ?? "", statusBarStyle: v.statusBarStyle ?? "", statusBarItems: v.statusBarItems ?? [] }, read);
  return shown ? shownOrFailed(shown) : Promise.resolve();
}

// How long the first paint waits for the start-up settings and the chosen script's
// words: as long as the window's cover waits for the restored conversation. A loaded
// machine answers in seconds, not in the moment a fixed short wait allowed, and a
// window painted before then showed the default look and English, then redrew in the
// person's look and language. A back end that answers later still sets them when it
// does; the window merely shows the default look, in the system's language, first.
export const STARTUP_WAIT_MS = 10000;

// Reads the start-up settings and sets them; resolves once they are set, or once the
// wait is over, or at once when the read fails (the defaults stay). `answer` is the
// read when it was asked for before (as the page's entry does). A window shown before
// the answer, or without one, is in the system's language the page reads, as the
// back end's is where no desktop language is stored, not in English whatever the
// system: a person on a Chinese system reads the window that shows while the back end
// is slow, and the stored language follows when its answer comes.
export function startupSettings(
  answer: Promise<DesktopStartupSettingsView> = call("DesktopStartupSettings"),
): Promise<void> {
  const before = changes;
  const asked = preferenceRead();
  const language = languageRead();
  let answered = false;
  const read = answer.then(
    (v) => {
      answered = true;
      return changes === before ? applyStartupSettings(v, asked, language) : undefined;
    },
    () => systemLanguage(language),
  );
  const waited = new Promise<void>((done) => setTimeout(done, STARTUP_WAIT_MS)).then(() =>
    answered ? undefined : systemLanguage(language),
  );
  return Promise.race([read, waited]);
}

// The window in the system's language, unless the answer of that read, or a choice
// made since, set one; resolves once it shows (or its words failed to come).
function systemLanguage(read: number): Promise<void> {
  const shown = setWindowLanguage("", read);
  return shown ? shownOrFailed(shown) : Promise.resolve();
}
