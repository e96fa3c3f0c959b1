import "./style.css";
import { Workbench } from "./workbench";
import { noticeArea } from "./ui/notices";
import { startupSettings } from "./ui/appearance";
import { readThinkingPreference } from "./ui/preferences";
import { checkAppearanceRecovery } from "./ui/settings/appearance";

// The workbench starts at once, so that nothing the window sends meanwhile (File ›
// Settings, a dropped file) finds no one listening; it is shown once the start-up
// settings (theme, appearance, language, layout) are on the document, so its first
// paint is already in the configured look.
const workbench = new Workbench();
document.body.style.visibility = "hidden";
document.body.append(noticeArea(), workbench.el);
workbench.start();
void readThinkingPreference();
void startupSettings()
  .then(() => {
    document.body.style.visibility = "";
    checkAppearanceRecovery();
  })
  .finally(() => window.dispatchEvent(new Event("kestrune:drawn")));
