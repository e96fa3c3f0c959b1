import "./style.css";
import { Workbench } from "./workbench";
import { noticeArea } from "./ui/notices";
import { startupSettings } from "./ui/appearance";
import { checkAppearanceRecovery } from "./ui/settings/appearance";

// The start-up settings (theme, appearance, language, layout) are on the document
// before the workbench is, so its first paint is already in the configured look.
void startupSettings().then(() => {
  const workbench = new Workbench();
  document.body.append(noticeArea(), workbench.el);
  workbench.start();
  checkAppearanceRecovery();
});
