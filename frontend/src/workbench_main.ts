import "./style.css";
// First, so that every text the views write is known as the page's own or not.
import "./ui/said";
import { Workbench } from "./workbench";
import { noticeArea, reportFailure } from "./ui/notices";
import { onWordsFailure } from "./ui/settings/words";
import { STARTUP_WAIT_MS, startupSettings } from "./ui/appearance";
import { readThinkingPreference } from "./ui/preferences";
import { checkAppearanceRecovery } from "./ui/settings/appearance_recovery";
import { takeStartupSettings } from "./main_startup";
import { firstFrameDrawn } from "./markdown_lazy";

// The start-up settings (theme, appearance, language, layout) were asked for as the
// page's entry ran, so the back end reads them while this script loads and the page
// builds its views: the first paint waits for whichever takes longer, not for both one
// after the other. Their answer is applied only once the code below has run, so the
// views are built (and relabelled in the configured language) as before.
// A failed fetch of the chosen language's words is said (once, in the language the
// window has) where every failure is; the words are asked for again meanwhile.
onWordsFailure((err) => reportFailure("Loading the words of the chosen language", err));
const settled = startupSettings(takeStartupSettings());
void readThinkingPreference();

// The workbench starts at once, so that nothing the window sends meanwhile (File ›
// Settings, a dropped file) finds no one listening; it is shown once the start-up
// settings are on the document, so its first paint is already in the configured look.
const workbench = new Workbench();
document.body.style.visibility = "hidden";
document.body.append(noticeArea(), workbench.el);
workbench.start();
const looked = settled.then(() => {
  document.body.style.visibility = "";
  checkAppearanceRecovery();
});

// The window's cover goes once the page is drawn as it opens: in its look and, where
// the active tab restores a conversation, with that conversation's newest part in
// view, so the first frame is never an empty conversation that fills a moment later.
// A read that fails is said as any failure is; one that never answers holds the
// cover no longer than this.
const FIRST_VIEW_WAIT_MS = STARTUP_WAIT_MS;
// A first view that waits for a slow answer, or a window not shown yet that paints no
// frame, holds the renderer, and with it the agent's events, no longer than this.
const RENDERER_LATEST_MS = 250;
setTimeout(firstFrameDrawn, RENDERER_LATEST_MS);
const opened = Promise.race([workbench.firstView, new Promise<void>((done) => setTimeout(done, FIRST_VIEW_WAIT_MS))]);
void Promise.all([looked, opened]).finally(() => {
  performance.mark("kestrune:drawn", { detail: drawnConversation() });
  window.dispatchEvent(new Event("kestrune:drawn"));
  // The renderer is fetched once that frame is painted, not while it is made.
  requestAnimationFrame(() => setTimeout(firstFrameDrawn, 0));
});

// What the shown conversation holds as the page is drawn, kept with the page's
// timing marks: how many messages, the last one's text (its end) and whether it is in
// view.
function drawnConversation(): { messages: number; last: string; lastInView: boolean } {
  const shown = [...document.querySelectorAll<HTMLElement>("#stage .conversation")].find((c) => !c.hidden);
  const messages = shown ? [...shown.querySelectorAll<HTMLElement>(".msg")] : [];
  const last = messages[messages.length - 1];
  const stage = shown?.parentElement;
  let lastInView = false;
  if (last && stage) {
    const box = last.getBoundingClientRect();
    const view = stage.getBoundingClientRect();
    lastInView = box.bottom > view.top && box.top < view.bottom;
  }
  return { messages: messages.length, last: (last?.textContent ?? "").slice(-200), lastInView };
}
