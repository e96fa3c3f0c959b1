// The methods the floating status window's own process binds for its page, with
// their arguments and answers, and the page's one way to call them. The list is the
// island window's, not the workbench's: a name of one is never sent to the other.
import type { DesktopStartupSettingsView } from "./types";
import bound from "./island-bound-methods.json";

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

export interface IslandMethods {
  Action(
    name: IslandActionName,
    taskId: string,
    bindingId: string,
    submissionId: string,
    generation: number,
    runGeneration: number,
  ): null;
  EnsureTransparent(): null;
  MoveBy(dx: number, dy: number): null;
  RememberPosition(): null;
  ResetPosition(): null;
  Resize(width: number, height: number): null;
  // Whether a menu was shown: false where the window has no native menu.
  ShowContextMenu(view: IslandMenuView): boolean;
  SnapToEdge(velocityX: number): null;
  Snapshot(): IslandSnapshot;
  StartupSettings(): DesktopStartupSettingsView;
}

export type IslandMethodName = keyof IslandMethods;

const boundNow: ReadonlySet<string> = new Set(bound);

export function islandCall<K extends IslandMethodName>(
  name: K,
  ...args: Parameters<IslandMethods[K]>
): Promise<ReturnType<IslandMethods[K]>> {
  const b = window.kestrune;
  if (!boundNow.has(name) || !b) return Promise.reject(new Error(`${name} is not available in the island window`));
  return b.call(name, ...args) as Promise<ReturnType<IslandMethods[K]>>;
}
