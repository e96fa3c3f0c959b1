// The pages of the settings window, in the order the page list shows them. Each page
// lives in a module of its own beside this one.
import type { SettingsPage } from "./frame";
import { modelsPage } from "./models";
import { generalPage } from "./general";
import { permissionsPage } from "./permissions";
import { sandboxPage } from "./sandbox";
import { networkPage } from "./network";
import { updatesPage } from "./updates";
import { appearancePage } from "./appearance";
import { islandPage } from "./island";
import { snapshotsPage } from "./snapshots";
import { diagnosticsPage } from "./diagnostics";
import { botsPage } from "./bots";
import { scheduledPromptsPage } from "../scheduled_prompts";
import { skillsPage } from "./skills";
import { mcpPage } from "./mcp";
import { hooksPage } from "./hooks";
import { pluginsPage } from "./plugins";
import { capabilitiesPage } from "./capabilities";
import { overviewPage } from "../overview";
import { protectedSettingsPage } from "../knowledge/protected_settings";

export const SETTINGS_PAGES: SettingsPage[] = [
  modelsPage,
  generalPage,
  permissionsPage,
  sandboxPage,
  networkPage,
  updatesPage,
  appearancePage,
  islandPage,
  snapshotsPage,
  diagnosticsPage,
  botsPage,
  scheduledPromptsPage,
  skillsPage,
  mcpPage,
  hooksPage,
  pluginsPage,
  capabilitiesPage,
  protectedSettingsPage,
  overviewPage,
];
