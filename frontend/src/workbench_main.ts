import "./style.css";
import { Workbench } from "./workbench";
import { noticeArea } from "./ui/notices";
import { startupSettings } from "./ui/appearance";
import { readThinkingPreference } from "./ui/preferences";
import { checkAppearanceRecovery } from "./ui/settings/appearance";
import { takeStartupSettings } from "./main_startup";

// The start-up settings (theme, appearance, language, layout) were asked for as the
// page's entry ran, so the back end reads them while this script loads and the page
// builds its views: the first paint waits for whichever takes longer, not for both one
// after the other. Their answer is applied only once the code below has run, so the
// views are built (and relabelled in the configured language) as before.
const settled = startupSettings(takeStartupSettings());
void readThinkingPreference();

// The workbench starts at once, so that nothing the window sends meanwhile (File ›
// Settings, a dropped file) finds no one listening; it is shown once the start-up
// settings are on the document, so its first paint is already in the configured look.
const workbench = new Workbench();
document.body.style.visibility = "hidden";
document.body.append(noticeArea(), workbench.el);
workbench.start();
void settled
  .then(() => {
    document.body.style.visibility = "";
    checkAppearanceRecovery();
  })
  .finally(() => window.dispatchEvent(new Event("kestrune:drawn")));
