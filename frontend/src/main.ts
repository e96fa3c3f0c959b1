// The page is the workbench, or, in the floating status window's own process, the
// island surface: the window's flag or the query names it, and nothing of the other
// loads.
import { askStartupSettings } from "./main_startup";

function isIslandPage(): boolean {
  const flagged = (window as unknown as { __KESTRUNE_DYNAMIC_ISLAND__?: unknown }).__KESTRUNE_DYNAMIC_ISLAND__ === true;
  return flagged || new URLSearchParams(location.search).get("surface") === "dynamic-island";
}

if (isIslandPage()) void import("./island/island").then((m) => m.mountIsland());
else {
  // The workbench is drawn once its start-up settings are read, after the page's load:
  // the window's cover waits for its word ("kestrune:drawn") instead of uncovering an
  // empty page in the meantime.
  (window as unknown as { __kestruneDrawnLater?: boolean }).__kestruneDrawnLater = true;
  askStartupSettings();
  void import("./workbench_main");
}
