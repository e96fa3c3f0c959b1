// Adding material to the knowledge from the tab's session panel: files and whole
// folders chosen in the system's dialogs, and one web page by its address, each with
// the scope and the tags chosen. What each addition kept (and how far each file's
// text could be read), left out and could not read is shown in the panel in plain
// words; names of files and pages go in as text only.
import { KNOWLEDGE_SOURCES } from "./names";
import type { KnowledgeImportRequest, KnowledgeImportResult, KnowledgeCaptureResult, TabMeta } from "../../api/types";
import { call } from "../../api/client";
import { h, button } from "../dom";
import { reportFailure } from "../notices";
import { captureDetails } from "./saved";
import { separated } from "./object_names";
import { counted, kt, ktf } from "./words";

type Fill = (...nodes: (Node | string)[]) => void;


// tab gives the shown tab's id when each action starts, so an action taken after the
// tab's start-up acts for that tab. A panel opened before the tab's meta was known is
// told it with the returned function: the scope then takes the tab's default, unless
// the person chose one, and nothing typed is lost.
export function sourcesPanel(tab: () => string, meta: TabMeta | undefined, fill: Fill): (meta: TabMeta) => void {
  const outcome = h("div", { class: "knowledge-sources-outcome", attrs: { role: "status" } });
  const scope = h("select", { attrs: { "aria-label": kt("Add to scope") } });
  scope.append(h("option", { attrs: { value: "project" } }, kt("this project")), h("option", { attrs: { value: "global" } }, kt("global")));
  let chosen = false;
  scope.addEventListener("change", () => (chosen = true));
  const byDefault = (m: TabMeta | undefined) => (scope.value = m?.workspaceRoot ? "project" : "global");
  byDefault(meta);
  const tags = h("input", { class: "knowledge-add-tags", attrs: { type: "text", "aria-label": kt("Tags"), placeholder: kt("Tags, separated by commas") } });
  const tagList = () => tags.value.split(",").map((t) => t.trim()).filter(Boolean);
  const request = (): KnowledgeImportRequest => {
    const r: KnowledgeImportRequest = { tabId: tab(), scope: scope.value as "project" | "global" };
    const t = tagList();
    if (t.length) r.tags = t;
    return r;
  };

  const files: HTMLButtonElement = button(kt("Add files…"), () => {
    files.disabled = true;
    call("KnowledgeImportFiles", request())
      .then((r) => showBatch(outcome, r), (err) => reportFailure(() => kt("Adding files to knowledge"), err))
      .finally(() => (files.disabled = false));
  }, { class: "knowledge-add-files" });

  const recursive = h("input", { attrs: { type: "checkbox", "aria-label": kt("Include subfolders") } });
  const folder: HTMLButtonElement = button(kt("Add folder…"), () => {
    folder.disabled = true;
    call("KnowledgeImportFolder", { ...request(), recursive: recursive.checked })
      .then((r) => showBatch(outcome, r), (err) => reportFailure(() => kt("Adding a folder to knowledge"), err))
      .finally(() => (folder.disabled = false));
  }, { class: "knowledge-add-folder" });

  const url = h("input", {
    class: "knowledge-web-url",
    attrs: { type: "url", placeholder: "https://…", "aria-label": kt("Web page address") },
  });
  const web: HTMLButtonElement = button(kt("Add web page"), () => {
    const address = url.value.trim();
    if (!address) return show(outcome, [kt("Enter the address of a web page first.")]);
    web.disabled = true;
    const { tabId, scope: where, tags: tagged } = request();
    call("KnowledgeImportWeb", { tabId, url: address, scope: where, ...(tagged ? { tags: tagged } : {}) })
      .then((r) => {
        url.value = "";
        show(outcome, [webText(address, r)], captureDetails(r));
      }, (err) => reportFailure(() => kt("Adding the web page to knowledge"), err))
      .finally(() => (web.disabled = false));
  }, { class: "knowledge-add-web" });

  fill(
    h(
      "div",
      { class: KNOWLEDGE_SOURCES },
      h("div", { class: "card-title" }, kt("Add to knowledge")),
      h("label", {}, kt("Scope "), scope),
      h("label", {}, kt("Tags "), tags),
      h("div", { class: "knowledge-add-row" }, files),
      h("div", { class: "knowledge-add-row" }, folder, h("label", {}, recursive, kt(" Include subfolders"))),
      h("div", { class: "knowledge-add-row" }, url, web),
      outcome,
    ),
  );
  return (m) => {
    if (!chosen) byDefault(m);
  };
}

function show(into: HTMLElement, lines: string[], details: string[] = []): void {
  into.replaceChildren(...lines.map((l) => h("div", { class: "knowledge-outcome-line" }, l)));
  if (details.length)
    into.append(h("details", { class: "knowledge-outcome-details" }, h("summary", {}, kt("Details")), ...details.map((d) => h("div", {}, d))));
}

// A cancelled dialog leaves the panel as it was: the person knows they cancelled, and
// what the last addition did still shows.
function showBatch(into: HTMLElement, r: KnowledgeImportResult): void {
  if (r.imported === null && r.skipped === null && r.errors === null) return;
  show(into, batchText(r), (r.imported ?? []).flatMap((c, i) => captureDetails(c).map((d) => ktf("{name}: {what}", { name: r.names?.[i] ?? "", what: d }))));
}

// What one batch did, in the person's words: every file added, left out or failed is
// named with the reason.
function batchText(r: KnowledgeImportResult): string[] {
  const added = r.imported?.length ?? 0;
  const lines = [counted(added, "1 file was added to knowledge.", "{n} files were added to knowledge.")];
  (r.imported ?? []).forEach((c, i) => lines.push(addedText(c, r.names?.[i] || kt("a file"))));
  for (const s of r.skipped ?? []) lines.push(ktf("Left out: {what}", { what: s }));
  for (const e of r.errors ?? []) lines.push(ktf("Not added: {what}", { what: e }));
  return lines;
}

const PROCESSING: Record<string, string> = {
  text_readable: "its text was read",
  partially_readable: "only part of its text could be read",
  waiting_for_model: "it waits for a model that can read it",
  no_reliable_path: "its text cannot be read reliably",
};

// One added file, by its name, and how far its text could be read.
function addedText(c: KnowledgeCaptureResult, name: string): string {
  const said = c.duplicate ? [kt("it was in knowledge already")] : [];
  if (c.processingStatus) said.push(PROCESSING[c.processingStatus] ? kt(PROCESSING[c.processingStatus]) : c.processingStatus);
  if (c.textStatus === "unavailable") said.push(kt("its text is unavailable"));
  else if (c.textStatus === "partial") said.push(kt("its text is partial"));
  return said.length ? ktf("{name}: {what}", { name, what: separated(said) }) : name;
}

function webText(address: string, r: KnowledgeCaptureResult): string {
  return r.duplicate ? ktf("{address} is already in knowledge.", { address }) : ktf("{address} was added to knowledge.", { address });
}
