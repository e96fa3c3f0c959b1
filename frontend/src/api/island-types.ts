// The records and words the floating status window's page exchanges with its own
// process, which its generated module of methods (island-methods.ts) names as T.;
// the start-up settings are the workbench's own record.
export type { DesktopStartupSettingsView } from "./types";

// What the island shows, as the main process last wrote it. Keys the main process
// leaves out when empty read as undefined.
export interface IslandSnapshot {
  protocolVersion: number;
  generation: number;
  enabled: boolean;
  autoSnap: boolean;
  awake: boolean;
  expanded: boolean;
  state: string;
  title: string;
  meta: string;
  badge: string;
  skin: string;
  taskId?: string;
  tabId?: string;
  bindingId?: string;
  submissionId?: string;
  runGeneration?: number;
  projectName?: string;
  taskTitle?: string;
  lifecycle: string;
  activity: string;
  stage: string;
  reachedStage: string;
  canCancel: boolean;
  canResume: boolean;
  outcome: string;
  targetAvailable: boolean;
  hasRetainedResult: boolean;
  resumeKind: string;
  pendingKind?: string;
  pendingId?: string;
  progress: number;
  updatedAt: number;
}

// The native menu's titles in the page's language, and the two states it shows.
export interface IslandMenuView {
  primary: string;
  wake: string;
  silence: string;
  autoSnap: string;
  reset: string;
  settings: string;
  disable: string;
  awake: boolean;
  autoSnapOn: boolean;
}

export type IslandActionName =
  | "open"
  | "wake"
  | "touch"
  | "cancel"
  | "expand"
  | "disable"
  | "primary"
  | "silence"
  | "collapse"
  | "settings"
  | "reset-position"
  | "enable-auto-snap"
  | "disable-auto-snap";
