// The page is the workbench. It is drawn once its start-up settings are read, after
// the page's load: the window's cover waits for its word ("kestrune:drawn") instead of
// uncovering an empty page in the meantime.
import { askStartupSettings } from "./main_startup";

(window as unknown as { __kestruneDrawnLater?: boolean }).__kestruneDrawnLater = true;
askStartupSettings();
void import("./workbench_main");
