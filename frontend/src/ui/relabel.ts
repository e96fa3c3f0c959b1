// The workbench's fixed labels in the interface's language once it changes: the
// views built once (the composer's buttons, the status row's controls, the tab strip's
// field) say again what they said, in the new language. Only a text node or attribute
// the page wrote from its catalogue is said again (said.ts knows which), from the entry
// and the values it was said with; what the user, the model or the back end wrote stays
// as written even where it reads like one of the page's words, so a message, a
// scheduled prompt or a bot named "Send" stays as it is.
import { attributeSaying, markAttribute, markText, textSaying, WORDS_ATTRIBUTES } from "./said";
import { quietly, saysItself, t } from "./settings/words";

// Where the user's, the model's and the back end's own words are shown, and what says
// itself again after a change of language (a notice's words and its close button).
const THEIRS = ".notice-words, .notice-close, .msg-user, .msg-assistant, .markdown, .reasoning-body, .tool-output, pre, code, textarea, input, [contenteditable], .tab-title, .session-title, .tree-label, .preview-title, .card-subject, .card-reason, .workspace-name, .slash-label, .slash-hint, .slash-description, .tool-args, .commit-message, .commit-author, .change-prompt, .job-output, .memory-fact, .research-finding, .knowledge-library, #knowledge-library, #settings";

// Marks an element's text as the entry of one meaning of its word (`tc()`); the entry
// it was said from is known from its saying, the mark names the meaning to a reader.
export function meaning<E extends Element>(el: E, context: string): E {
  el.setAttribute("data-words-context", context);
  return el;
}

// Says a view's fixed texts again in the interface's language. The settings window
// relabels its page on its own (`relabelPage`); the workbench's pass leaves it.
export function relabel(root: Element): void {
  relabelWithin(root, THEIRS, "#settings, #knowledge-library");
}

// The settings page on show when the language changes: it is drawn anew only when
// shown again, so its labels, buttons, headings and options are said again where they
// stand, and what the person typed, chose, scrolled to or opened stays as it is. A
// line that says itself (sayInto) is left to do so.
const THEIRS_ON_A_PAGE = THEIRS.replace(", #settings", "");

export function relabelPage(page: Element): void {
  relabelWithin(page, THEIRS_ON_A_PAGE, "#knowledge-library");
}

// A view the knowledge library shows beside its lists (a deletion's preview or
// progress, a withdrawal's outcome, a page being edited) when the language changes:
// the lists are read and drawn anew, the view is not, since it holds a reply that no
// second call would give (a deletion under way, an outcome) or what the person typed.
// Its own words are said again where they stand; a line that says itself does so.
const THEIRS_IN_A_VIEW = THEIRS.replace(", .knowledge-library, #knowledge-library, #settings", "");

export function relabelView(view: Element): void {
  relabelWithin(view, THEIRS_IN_A_VIEW, "#settings");
}

function relabelWithin(root: Element, theirs: string, noAttributes: string): void {
  // Said quietly: the walk writes its sayings itself, and what a view draws later in
  // this task must not take them for its own.
  quietly(() => {
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const text = n as Text;
      const el = text.parentElement;
      const again = textSaying(text);
      if (!again || !el || el.closest(theirs) || saysItself(el)) continue;
      const next = again();
      if (next !== text.data) text.data = next;
      markText(text, again);
    }
    for (const el of root.querySelectorAll(WORDS_ATTRIBUTES.map((a) => `[${a}]`).join(", "))) {
      if (el.closest(theirs) && !(el instanceof HTMLTextAreaElement || el instanceof HTMLInputElement)) continue;
      if (el.closest(noAttributes)) continue;
      for (const a of WORDS_ATTRIBUTES) {
        const again = attributeSaying(el, a);
        if (!again) continue;
        const next = again();
        if (next !== el.getAttribute(a)) el.setAttribute(a, next);
        markAttribute(el, a, again);
      }
    }
  });
}

// The words the style sheet draws itself (a queued message's mark, the line shown while
// the workbench starts), as custom properties the sheet reads, in the interface's
// language; the sheet's own English stands until the language is known.
const STYLE_WORDS: [string, string][] = [
  ["--words-queued", "Queued · "],
  ["--words-starting", "Starting Kestrune…"],
];

export function styleWords(): void {
  for (const [name, text] of STYLE_WORDS) document.documentElement.style.setProperty(name, JSON.stringify(t(text)));
}
