// The Markdown renderer (the parser and the sanitiser are some 160 kB, close to half
// of the workbench's own script) comes in a chunk of its own. A page that opens on a
// restored conversation with answers fetches it beside that conversation's newest page,
// and draws the conversation once both are in, so its first frame shows the answers
// formatted (history_view.ts); any other page asks for it once its first frame is
// drawn. Answers shown before it is in (its fetch failed, or took longer than the
// conversation waits) show their text, which each becomes in place once it is in
// (formatted_later.ts), and the agent's events wait for it (the workbench holds them,
// in order), so nothing that streams is drawn twice, unless the person acts first:
// what they do comes after the events before it, which are then drawn with their
// answers as text, rendered in place once it is in. Once a fetch of it has failed the
// events wait no longer (the next one may fail too, for as long as the person does
// nothing): they are drawn as they come, their answers as text until it is in. What
// else asks for it sooner waits for that frame all the same.
import { takeEarlyRenderer } from "./main_startup";
import { showNotice } from "./ui/notices";
import { t, tf } from "./ui/settings/words";

export type MarkdownRenderer = typeof import("./markdown");

let loaded: MarkdownRenderer | null = null;
let loading: Promise<MarkdownRenderer> | null = null;
let mayLoad = false;
let wanted = false;
let failures = 0;
let retry = 0;
const waiting: (() => void)[] = [];
// What waits for the renderer or the first failure of its fetch, whichever comes first.
const settling: (() => void)[] = [];

// The first load waits longer after each failure, up to this.
const RETRY_MAX_MS = 30_000;


// The renderer, or null while it is not in yet.
export function markdownRenderer(): MarkdownRenderer | null {
  return loaded;
}

// The renderer, for what runs only once it is in: the conversation's answers, which
// come from events the workbench holds until then.
export function renderer(): MarkdownRenderer {
  if (!loaded) throw new Error("the Markdown renderer is not loaded yet");
  return loaded;
}

// Runs work once the renderer is in, at once where it is; the works run in the order
// they were asked for.
export function whenMarkdown(work: () => void): void {
  if (loaded) return work();
  waiting.push(work);
  want();
}

// Whether a fetch of the renderer failed and it is not in yet.
export function markdownFailed(): boolean {
  return !loaded && failures > 0;
}

// Runs work once the renderer is in or a fetch of it has failed, at once where either
// holds already.
export function whenMarkdownOrFailed(work: () => void): void {
  if (loaded || failures > 0) return work();
  settling.push(work);
  want();
}

function runAll(works: (() => void)[]): void {
  for (const work of works.splice(0)) {
    try {
      work();
    } catch (err) {
      console.error(err);
    }
  }
}

// The first frame is drawn: the renderer may load now, and does.
export function firstFrameDrawn(): void {
  mayLoad = true;
  want();
}

// A restored conversation's answers are to be formatted in the first frame they are
// drawn in: the renderer loads now, before that frame, and what shows them waits for
// it (whenMarkdownOrFailed).
export function markdownNow(): void {
  mayLoad = true;
  want();
}

function want(): void {
  wanted = true;
  if (!mayLoad || loading || retry) return;
  loading = (takeEarlyRenderer() ?? import("./markdown")).then(
    (m) => {
      loaded = m;
      failures = 0;
      // Beside the page's other timing marks: from here on the agent's events are drawn.
      performance.mark("kestrune:renderer");
      runAll(settling);
      runAll(waiting);
      return m;
    },
    (err: unknown) => {
      loading = null;
      // Said once: the agent's events wait no longer, what needs the renderer itself
      // waits on, and it is asked for again later. The engine's own words name a
      // chunk's address, which tells a person nothing and is in no language of the
      // interface: what it means for them is said instead, and the engine's words go
      // to the console.
      if (failures++ === 0) {
        console.warn(err);
        // Said as the notice is said, so that it turns with the language while in sight.
        showNotice(
          () =>
            tf("{what} failed: {reason}", {
              what: t("Loading the conversation's formatting"),
              reason: t("answers show as plain text meanwhile, and it is tried again by itself"),
            }),
          "warn",
        );
      }
      runAll(settling);
      retry = window.setTimeout(() => {
        retry = 0;
        if (wanted) want();
      }, Math.min(1000 * 2 ** (failures - 1), RETRY_MAX_MS));
      throw err;
    },
  );
  loading.catch(() => {});
}
