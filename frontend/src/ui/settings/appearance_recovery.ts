// The appearance gate's recovery at start-up, apart from the appearance page: the
// workbench checks it as it opens, and the page with its forms is loaded only once
// the settings window is.
import { call } from "../../api/client";
import { showNotice } from "../notices";
import type { SettingsScope } from "../../api/types";
import { RECOVERY_REQUIRED, refusedAs } from "./refused";
import { tf } from "./words";

// The gate's reason as the back end names it; it stays as it is in every language.
export const RECOVERY_CODE = "desktop appearance recovery is required";
export const JOURNAL_NAME = ".kestrune-desktop-appearance.pending.json";

// What the user does when the start-up recovery could not close an earlier change.
// The back end's reason and the journal's name stay as they are in every language.
const RECOVERY_TEMPLATE =
  '{code}: an appearance change of an earlier run left its journal "{journal}" beside ' +
  "config.toml in the configuration folder ($KESTRUNE_HOME, else ~/.config/Kestrune), and it cannot be read " +
  "safely (it must be your own file with mode 0600). Remove that file, or repair it, and start Kestrune again: " +
  "the next start recovers the change. Until then the appearance and the settings are not changed.";

export function recoveryWords(): string {
  return tf(RECOVERY_TEMPLATE, { code: RECOVERY_CODE, journal: JOURNAL_NAME });
}

const GLOBAL: SettingsScope = { kind: "global" };

// At start-up: a closed appearance gate leaves the window without tabs, so the user
// is told at once what to do rather than only once they open the settings.
export function checkAppearanceRecovery(): void {
  call("DesktopAppearance", GLOBAL).then(
    () => {},
    (err) => {
      if (refusedAs(err, RECOVERY_REQUIRED)) showNotice(recoveryWords, "warn");
    },
  );
}
