// The pages of the settings window, in the order the page list shows them. Each page
// lives in a module of its own beside this one.
import type { SettingsPage } from "./frame";
import { modelsPage } from "./models";

export const SETTINGS_PAGES: SettingsPage[] = [
  modelsPage,
];
