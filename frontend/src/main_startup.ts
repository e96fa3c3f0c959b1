// The workbench's start-up settings asked for as the page's entry runs, before the
// workbench's own script is fetched and evaluated: the back end reads them meanwhile,
// and the workbench takes the answer (or the failure) once it starts.
import type { DesktopStartupSettingsView } from "./api/types";
import { call } from "./api/client";

let asked: Promise<DesktopStartupSettingsView> | undefined;

export function askStartupSettings(): void {
  asked ??= call("DesktopStartupSettings");
  // Taken by the workbench later; a failure is its to handle, not an unhandled one.
  asked.catch(() => {});
}

// The read asked for early, once; a second start reads afresh.
export function takeStartupSettings(): Promise<DesktopStartupSettingsView> {
  const read = asked ?? call("DesktopStartupSettings");
  asked = undefined;
  return read;
}
