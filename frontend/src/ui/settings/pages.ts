// The pages of the settings window, in the order the page list shows them. Each page
// lives in a module of its own beside this one.
import type { SettingsPage } from "./frame";
import { skillsPage } from "./skills";
import { capabilitiesPage } from "./capabilities";

export const SETTINGS_PAGES: SettingsPage[] = [skillsPage, capabilitiesPage];
