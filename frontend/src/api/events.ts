// Every named event the desktop back end sends to the page, with its payload.
import type { AgentEvent } from "./wire";
import type {
  SessionRecoveryEvent,
  SessionRecoveryFailedEvent,
  SettingsOverviewProgressEvent,
  SettingsOverviewView,
  UpdateProgress,
} from "./types";

export interface Events {
  // One agent event of a tab.
  "agent:event": AgentEvent;
  // A tab's controller is built or failed to build (its ID), or every live tab was
  // rebuilt (no payload).
  "agent:ready": string | null | undefined;
  // The tabs, topics or their activity changed; the page lists them again.
  "project-tree:changed": unknown;
  // The Settings menu item (no payload), or another window naming the page to open
  // (the floating status window's "dynamic-island").
  "app:open-settings": { page?: string } | null | undefined;
  // A click on the floating status window brings its task's tab forward; a pending
  // approval or question ("approval" or "ask") is named by its id, and resumeKind is
  // "none", "retry_task" or "continue_summary".
  "dynamic-island:focus-task": DynamicIslandFocusTask;
  // The floating status window's task could not be reached any more
  // ("target_unavailable").
  "dynamic-island:notice": { code: string };
  // Items dropped on the window.
  "shell:file-drop": { paths: string[] };
  // The window loaded the page again because its renderer had ended (crashed or over
  // its memory); the page read its state afresh, as at start.
  "shell:view-reloaded": Record<string, never> | null | undefined;
  "updater:progress": UpdateProgress;
  // The account's sign-in ended; the text says so to the user.
  "account:session-ended": string;
  "session:recovered": SessionRecoveryEvent;
  "session:recovery-failed": SessionRecoveryFailedEvent;
  // A tab's session moved by a command typed to it ("/new", "/clear", "/branch",
  // "/switch"): the tab shows the session it is bound to now.
  "session:moved": { tabId: string };
  // A usage overview's scan went on (every 250 records) or ended; when it ended with
  // a new overview ("updated"), that overview follows as "settings:overview-updated".
  "settings:overview-progress": SettingsOverviewProgressEvent;
  "settings:overview-updated": SettingsOverviewView;
  // Session files are being deleted, restored or cleared: a request for the overview
  // waits until they are settled ("waiting" false again).
  "settings:overview-waiting": { waiting: boolean };
  // Something in the knowledge base changed: what ("message_saved", ...), the object
  // concerned, and when (Unix milliseconds).
  "knowledge:changed": { kind: string; id: string; at: number };
  // A scheduled prompt ran, or its run began to wait for the person, went on or
  // ended: the list and its runs' states are read again.
  "heartbeat:changed": null | undefined;
  // Files of these tabs' workspace changed on disk (whoever changed them): the
  // changes and review panel reads them again.
  "workspace:files-changed": { tabs: string[] };
}

export interface DynamicIslandFocusTask {
  tabId: string;
  pendingKind: string;
  pendingId: string;
  resumeKind: string;
}

export type EventName = keyof Events;
