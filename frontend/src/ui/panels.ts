// The side panels of the active tab, opened into the session panel: the file tree with
// previews, the context window's use, the background jobs and the memory.
import type { DirEntry, FilePreview, MemorySuggestionsView } from "../api/types";
import { call } from "../api/client";
import { safeImageSrc } from "../markdown";
import { h, button } from "./dom";
import { reportFailure } from "./notices";
import { contextText } from "./status";

type Fill = (...nodes: (Node | string)[]) => void;

export function filesPanel(tab: string, fill: Fill, folder = ""): void {
  call("ListDir", folder).then(
    (entries) => fill(h("div", { class: "file-tree" }, ...entries.map((e) => fileEntry(tab, fill, folder, e)))),
    (err) => reportFailure("The file tree", err),
  );
}

function fileEntry(tab: string, fill: Fill, folder: string, e: DirEntry): HTMLElement {
  const path = e.path || (folder ? `${folder}/${e.name}` : e.name);
  return button(e.isDir ? `${e.name}/` : e.name, () => {
    if (e.isDir) filesPanel(tab, fill, path);
    else
      call("ReadFileForTab", tab, path).then(
        (p) => fill(preview(p)),
        (err) => reportFailure("The file preview", err),
      );
  });
}

function preview(p: FilePreview): HTMLElement {
  const box = h("div", { class: "file-preview" }, h("div", { class: "card-title" }, p.path));
  const src = p.kind === "image" && p.url ? safeImageSrc(p.url) : null;
  if (p.err) box.append(h("div", { class: "notice-warn" }, p.err));
  else if (src) box.append(h("img", { attrs: { src, alt: p.path } }));
  else if (p.binary) box.append(`Binary file, ${p.size} bytes.`);
  else box.append(h("pre", {}, p.body), p.truncated ? "(shortened)" : "");
  return box;
}

export function contextPanel(tab: string, fill: Fill): void {
  call("ContextPanel", tab).then(
    (c) =>
      fill(
        // Worded as the status row words it, from the same counts.
        h("div", { class: "panel-context" }, contextText(c.usedTokens, c.windowTokens)),
        h("div", {}, `Session: ${c.totalTokens} tokens in ${c.requestCount} requests`),
        h("div", {}, `Files read: ${c.readFiles.length}, changed: ${c.changedFiles.length}`),
        fileList("Read", c.readFiles.map((r) => r.path)),
        fileList("Changed", c.changedFiles.map((f) => f.path)),
      ),
    (err) => reportFailure("The context panel", err),
  );
}

// The distinct paths, in the order first met; nothing when there are none.
function fileList(label: string, paths: string[]): HTMLElement | string {
  const distinct = [...new Set(paths)];
  return distinct.length ? h("div", { class: "panel-files" }, `${label}: ${distinct.join(", ")}`) : "";
}

export function jobsPanel(tab: string, fill: Fill): void {
  call("JobsForTab", tab).then(
    (jobs) =>
      fill(
        ...(jobs.length
          ? jobs.map((j) =>
              h(
                "div",
                { class: "job" },
                `${j.label} — ${j.status} `,
                j.settled ? "" : button("Stop", () => call("StopJobForTab", tab, j.id).catch((e) => reportFailure("Stopping the job", e))),
              ),
            )
          : ["No background jobs."]),
      ),
    (err) => reportFailure("The jobs panel", err),
  );
}

// held tells whether the back end holds the tab active: the suggestions and their
// accepting then go to the methods of the active tab.
export function memoryPanel(tab: string, fill: Fill, held: (tab: string) => boolean): void {
  // The suggestions fill in beside the saved memories once they come; a failure of
  // either leaves the other shown.
  const suggestions = h("div", { class: "memory-suggestions" });
  call("MemoryForTab", tab).then(
    (m) =>
      fill(
        ...m.facts.map((f) => {
          const head = f.title || f.name;
          // A memory saved from a suggestion often has its description as its title.
          return h("div", { class: "memory-fact" }, h("strong", {}, head), f.description === head ? "" : ` ${f.description}`);
        }),
        m.facts.length ? "" : "No saved memories.",
        suggestions,
      ),
    (err) => reportFailure("The memory panel", err),
  );
  (held(tab) ? call("MemorySuggestions") : call("MemorySuggestionsForTab", tab)).then(
    (v) => suggestions.replaceChildren(...suggestionEntries(tab, fill, held, v)),
    (err) => reportFailure("The memory suggestions", err),
  );
}

// The memories and skills the recent sessions suggest, each with its evidence and an
// "Accept" that saves it and shows the panel again. Every text here comes from what
// the user or the model wrote, so it goes in as text only.
function suggestionEntries(tab: string, fill: Fill, held: (tab: string) => boolean, v: MemorySuggestionsView): (Node | string)[] {
  if (!v.available || (!v.memories.length && !v.skills.length)) return [];
  const accept = (what: string, save: () => Promise<unknown>) => (b: HTMLButtonElement) => {
    b.disabled = true;
    save().then(
      () => memoryPanel(tab, fill, held),
      (err) => {
        b.disabled = false;
        reportFailure(what, err);
      },
    );
  };
  return [
    h("div", { class: "card-title" }, "Suggested from recent sessions"),
    ...v.memories.map((s) =>
      suggestionEntry(
        "memory-suggestion",
        s.id,
        [h("strong", {}, s.title || s.name), ` (${s.type}) ${s.reason}`],
        s.evidence,
        accept("Saving the memory", () => (held(tab) ? call("AcceptMemorySuggestion", s) : call("AcceptMemorySuggestionForTab", tab, s))),
      ),
    ),
    ...v.skills.map((s) =>
      suggestionEntry(
        "skill-suggestion",
        s.id,
        [h("strong", {}, s.name), ` (${s.scope} skill) ${s.reason}`],
        s.evidence,
        accept("Creating the skill", () => (held(tab) ? call("AcceptSkillSuggestion", s) : call("AcceptSkillSuggestionForTab", tab, s))),
      ),
    ),
  ];
}

function suggestionEntry(
  kind: string,
  id: string,
  head: (Node | string)[],
  evidence: string[],
  onAccept: (b: HTMLButtonElement) => void,
): HTMLElement {
  const b = button("Accept", () => onAccept(b));
  return h(
    "div",
    { class: `suggestion ${kind}`, attrs: { "data-id": id } },
    h("div", { class: "suggestion-head" }, ...head),
    h("ul", { class: "suggestion-evidence" }, ...(evidence ?? []).map((e) => h("li", {}, e))),
    b,
  );
}
