// The pages of the settings window, in the order the page list shows them. Each page
// lives in a module of its own beside this one.
import type { SettingsPage } from "./frame";
import { networkPage } from "./network";
import { snapshotsPage } from "./snapshots";
import { diagnosticsPage } from "./diagnostics";
import { botsPage } from "./bots";

export const SETTINGS_PAGES: SettingsPage[] = [networkPage, snapshotsPage, diagnosticsPage, botsPage];
