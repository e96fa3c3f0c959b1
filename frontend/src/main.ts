// The page is the workbench, or, in the floating status window's own process, the
// island surface: the window's flag or the query names it, and nothing of the other
// loads.
function isIslandPage(): boolean {
  const flagged = (window as unknown as { __KESTRUNE_DYNAMIC_ISLAND__?: unknown }).__KESTRUNE_DYNAMIC_ISLAND__ === true;
  return flagged || new URLSearchParams(location.search).get("surface") === "dynamic-island";
}

if (isIslandPage()) void import("./island/island").then((m) => m.mountIsland());
else void import("./workbench_main");
