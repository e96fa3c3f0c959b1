// A desktop language the settings file has just taken, by the general page's choice
// or by a restored snapshot, made the back end's as well: its setter keeps the agents'
// answer language beside it, turns the back end's own texts and the open tabs to it,
// and what the page shows of the back end's words is read again.
import { call } from "../../api/client";
import { backEndLanguageChanged } from "./words";

export async function backEndTakesLanguage(stored: string): Promise<void> {
  // The file's "" is the general page's "auto": the system's language.
  const language = stored.trim() === "" ? "auto" : stored;
  await call("SetDesktopLanguage", language);
  // Following the system, the window takes the browser's language while the back
  // end reads its environment's; the back end is told the window's, so what it
  // says (command hints, lists) is in the language the person reads here.
  if (language === "auto") await call("SetTrayLocale", navigator.language);
  backEndLanguageChanged();
}
