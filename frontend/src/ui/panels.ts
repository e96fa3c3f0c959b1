// The side panels of the active tab, opened into the session panel: the file tree with
// previews, the context window's use, the background jobs and the memory.
import type { DirEntry, FilePreview, MemorySuggestionsView } from "../api/types";
import { call } from "../api/client";
import { safeImageSrc } from "../markdown_safe";
import { h, button } from "./dom";
import { reportFailure } from "./notices";
import { contextText } from "./status";
import { t, tf } from "./settings/words";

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
        (p) => fill(preview(p), fileActions(tab, path, p)),
        (err) => reportFailure("The file preview", err),
      );
  });
}

// What can be done with the file shown: show it in the file manager, and for an
// image copy it to the clipboard or save a copy where the person chooses.
function fileActions(tab: string, path: string, p: FilePreview): HTMLElement {
  const said = h("span", { class: "file-said", attrs: { role: "status" } });
  const actions = h(
    "div",
    { class: "file-actions" },
    button(t("Show in folder"), () => call("RevealWorkspacePathForTab", tab, path).catch((e) => reportFailure("Showing the file", e))),
  );
  if (p.kind === "image" && !p.err)
    actions.append(
      button(t("Copy image"), () =>
        call("CopyWorkspaceImageForTab", tab, path).then(
          () => (said.textContent = t("Copied.")),
          (e) => reportFailure("Copying the image", e),
        ),
      ),
      button(t("Save image as…"), () =>
        call("SaveWorkspaceImageAsForTab", tab, path).then(
          // A cancelled dialog chose nothing and says nothing.
          (to) => (said.textContent = to ? tf("Saved to {path}.", { path: to }) : ""),
          (e) => reportFailure("Saving the image", e),
        ),
      ),
    );
  actions.append(said);
  return actions;
}

function preview(p: FilePreview): HTMLElement {
  const box = h("div", { class: "file-preview" }, h("div", { class: "card-title" }, p.path));
  const src = p.kind === "image" && p.url ? safeImageSrc(p.url) : null;
  if (p.err) box.append(h("div", { class: "notice-warn" }, p.err));
  else if (src) box.append(h("img", { attrs: { src, alt: p.path } }));
  else if (p.binary) box.append(tf("Binary file, {size} bytes.", { size: p.size }));
  else box.append(h("pre", {}, p.body), p.truncated ? t("(shortened)") : "");
  return box;
}

export function contextPanel(tab: string, fill: Fill): void {
  call("ContextPanel", tab).then(
    (c) =>
      fill(
        // Worded as the status row words it, from the same counts.
        h("div", { class: "panel-context" }, contextText(c.usedTokens, c.windowTokens)),
        h("div", {}, tf("Session: {tokens} tokens in {requests} requests", { tokens: c.totalTokens, requests: c.requestCount })),
        h("div", {}, tf("Files read: {read}, changed: {changed}", { read: c.readFiles.length, changed: c.changedFiles.length })),
        fileList(t("Read"), c.readFiles.map((r) => r.path)),
        fileList(t("Changed"), c.changedFiles.map((f) => f.path)),
      ),
    (err) => reportFailure("The context panel", err),
  );
}

// The distinct paths, in the order first met; nothing when there are none.
function fileList(label: string, paths: string[]): HTMLElement | string {
  const distinct = [...new Set(paths)];
  return distinct.length ? h("div", { class: "panel-files" }, `${label}: ${distinct.join(", ")}`) : "";
}

// The background jobs of the tab: each can show its output so far, a running one can
// be stopped, and a finished one dismissed from the list.
export function jobsPanel(tab: string, fill: Fill): void {
  const again = () => jobsPanel(tab, fill);
  call("JobsForTab", tab).then(
    (jobs) =>
      fill(
        ...(jobs.length
          ? jobs.map((j) => {
              const output = h("pre", { class: "job-output" });
              output.hidden = true;
              return h(
                "div",
                { class: "job", attrs: { "data-id": j.id } },
                `${j.label} — ${t(j.status)} `,
                button(t("Output"), () =>
                  call("InspectJobForTab", tab, j.id).then(
                    (d) => {
                      // The job's own bytes, as text: a command can print anything.
                      output.textContent = d.output || t("(no output yet)");
                      output.hidden = false;
                    },
                    (e) => reportFailure("The job's output", e),
                  ),
                ),
                j.settled
                  ? button(t("Dismiss"), () => call("DismissJobForTab", tab, j.id).then(again, (e) => reportFailure("Dismissing the job", e)))
                  : button(t("Stop"), () => call("StopJobForTab", tab, j.id).then(again, (e) => reportFailure("Stopping the job", e))),
                output,
              );
            })
          : [t("No background jobs.")]),
      ),
    (err) => reportFailure("The jobs panel", err),
  );
}

// held tells whether the back end holds the tab active: the suggestions and their
// accepting then go to the methods of the active tab.
export function memoryPanel(tab: string, fill: Fill, held: (tab: string) => boolean): void {
  const again = () => memoryPanel(tab, fill, held);
  // The suggestions fill in beside the saved memories once they come; a failure of
  // either leaves the other shown.
  const suggestions = h("div", { class: "memory-suggestions" });
  call("MemoryForTab", tab).then(
    (m) =>
      fill(
        ...m.facts.map((f) => {
          const head = f.title || f.name;
          const forget = button(t("Forget"), () => {
            forget.disabled = true;
            call("ForgetForTab", tab, f.name).then(again, (e) => {
              forget.disabled = false;
              reportFailure("Forgetting the memory", e);
            });
          }, { title: t("Put this memory in the archive; the agent no longer reads it") });
          // A memory saved from a suggestion often has its description as its title.
          return h("div", { class: "memory-fact", attrs: { "data-name": f.name } }, h("strong", {}, head), f.description === head ? "" : ` ${f.description} `, forget);
        }),
        m.facts.length ? "" : t("No saved memories."),
        rememberForm(tab, m.scopes.map((s) => s.scope), again),
        // The instructions files the agent reads, as loaded (imports expanded).
        ...m.docs.map((d) =>
          h("details", { class: "memory-doc", attrs: { "data-path": d.path } }, h("summary", {}, `${SCOPE_WORDS[d.scope] ? t(SCOPE_WORDS[d.scope]!) : d.scope}: ${d.path}`), h("pre", {}, d.body)),
        ),
        suggestions,
      ),
    (err) => reportFailure("The memory panel", err),
  );
  (held(tab) ? call("MemorySuggestions") : call("MemorySuggestionsForTab", tab)).then(
    (v) => suggestions.replaceChildren(...suggestionEntries(tab, fill, held, v)),
    (err) => reportFailure("The memory suggestions", err),
  );
}

const SCOPE_WORDS: Record<string, string> = {
  project: "This project (shared)",
  local: "This project, only here",
  user: "All my projects",
  ancestor: "A folder above this project",
};

// A note the agent keeps reading from now on, written at the end of the instructions
// file of the scope chosen.
function rememberForm(tab: string, scopes: string[], again: () => void): HTMLElement {
  // This project's own file comes first: a note is most often about the work at hand.
  const order = ["project", "local", "user"];
  const choices = scopes.length ? [...scopes].sort((a, b) => rank(order, a) - rank(order, b)) : ["project"];
  const scope = h("select", { attrs: { "aria-label": t("Where to remember") } });
  for (const s of choices) scope.append(h("option", { attrs: { value: s } }, SCOPE_WORDS[s] ? t(SCOPE_WORDS[s]!) : s));
  const note = h("input", { class: "remember-note", attrs: { type: "text", placeholder: t("A note for the agent to remember"), "aria-label": t("Note to remember") } });
  const save = button(t("Remember"), () => {
    const text = note.value.trim();
    if (!text) return;
    save.disabled = true;
    call("RememberForTab", tab, scope.value, text).then(again, (e) => {
      save.disabled = false;
      reportFailure("Remembering the note", e);
    });
  });
  note.addEventListener("keydown", (e) => {
    if (e.key === "Enter") save.click();
  });
  return h("div", { class: "remember" }, scope, note, save);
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
    h("div", { class: "card-title" }, t("Suggested from recent sessions")),
    ...v.memories.map((s) =>
      suggestionEntry(
        "memory-suggestion",
        s.id,
        [h("strong", {}, s.title || s.name), ` (${said(MEMORY_TYPES, s.type)}) ${said(SUGGESTION_REASONS, s.reason)}`],
        s.evidence,
        accept("Saving the memory", () => (held(tab) ? call("AcceptMemorySuggestion", s) : call("AcceptMemorySuggestionForTab", tab, s))),
      ),
    ),
    ...v.skills.map((s) =>
      suggestionEntry(
        "skill-suggestion",
        s.id,
        [h("strong", {}, s.name), ` (${said(SKILL_SCOPES, s.scope)}) ${s.reason}`],
        s.evidence,
        accept("Creating the skill", () => (held(tab) ? call("AcceptSkillSuggestion", s) : call("AcceptSkillSuggestionForTab", tab, s))),
      ),
    ),
  ];
}

// A suggestion's codes as words: the kind of memory, why it was suggested (the
// back end's fixed reasons, kept in the memory file as they are), and where a skill
// goes. A code no table knows shows as it came.
const MEMORY_TYPES: Record<string, string> = {
  user: "about you",
  feedback: "how to work",
  project: "about the project",
  reference: "a reference",
};

const SUGGESTION_REASONS: Record<string, string> = {
  "explicit remember request": "you asked to remember it",
  "future-facing preference": "a preference for later",
  "persistent working rule": "a lasting working rule",
  "repeated workflow preference": "a preference for every time",
  "default behavior preference": "a default you asked for",
  "negative working preference": "something not to do",
  "user preference": "your preference",
  "durable rule": "a lasting rule",
  "project convention": "a project convention",
};

const SKILL_SCOPES: Record<string, string> = {
  global: "skill for all projects",
  project: "skill for this project",
};

function said(table: Record<string, string>, code: string): string {
  return Object.prototype.hasOwnProperty.call(table, code) ? t(table[code]!) : code;
}

function suggestionEntry(
  kind: string,
  id: string,
  head: (Node | string)[],
  evidence: string[],
  onAccept: (b: HTMLButtonElement) => void,
): HTMLElement {
  const b = button(t("Accept"), () => onAccept(b));
  return h(
    "div",
    { class: `suggestion ${kind}`, attrs: { "data-id": id } },
    h("div", { class: "suggestion-head" }, ...head),
    h("ul", { class: "suggestion-evidence" }, ...(evidence ?? []).map((e) => h("li", {}, e))),
    b,
  );
}

function rank(order: string[], word: string): number {
  const i = order.indexOf(word);
  return i < 0 ? order.length : i;
}
