// Destructive actions ask through the window's native confirmation, never a page
// dialog: a page cannot fake the user's answer, and a declined one sends nothing.
import { call } from "../api/client";
import { reportFailure } from "./notices";
import { t } from "./settings/words";

export async function confirmed(title: string, message: string, detail: string, confirmLabel: string): Promise<boolean> {
  try {
    return await call("ConfirmAction", { title, message, detail, confirmLabel, cancelLabel: t("Cancel"), destructive: true });
  } catch (err) {
    reportFailure("The confirmation", err);
    return false;
  }
}
