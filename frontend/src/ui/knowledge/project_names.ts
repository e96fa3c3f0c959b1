// Knowledge projects named as a person knows them: by the folder of the workspace
// they belong to. The identity itself is shown only when asked for ("Details"), and a
// project whose folder this computer does not know is said to be so.
import type { KnowledgeProjectFolder } from "../../api/types";
import { call } from "../../api/client";
import { h } from "../dom";
import { t, tf } from "../settings/words";

// The last folder names asked for; a project named before the answer comes reads
// as not known here until the next fill.
let folders = new Map<string, string>();
let asking: Promise<void> | undefined;

export function knowProjectFolders(): Promise<void> {
  asking ??= call("KnowledgeProjectFolders").then(
    (list: KnowledgeProjectFolder[]) => {
      folders = new Map((list ?? []).map((f) => [f.projectId, f.folder]));
      asking = undefined;
    },
    () => {
      asking = undefined;
    },
  );
  return asking;
}

function folderName(folder: string): string {
  const parts = folder.split("/").filter(Boolean);
  return parts[parts.length - 1] ?? folder;
}

// "Project: <folder name>" (the folder and the identity under Details), "No project"
// for knowledge of every project.
export function projectLine(cls: string, projectId: string | undefined): HTMLElement {
  const id = (projectId ?? "").trim();
  if (!id) return h("div", { class: cls }, t("No project: knowledge for every project"));
  const folder = folders.get(id);
  const named = folder ? tf("Project: {name}", { name: folderName(folder) }) : t("Project: a project whose folder is not known on this computer");
  return h(
    "details",
    { class: cls },
    h("summary", {}, named),
    folder ? h("div", { class: "knowledge-project-folder" }, tf("Folder: {folder}", { folder })) : "",
    h("div", { class: "knowledge-project-id" }, tf("Identity: {id}", { id })),
  );
}

// Several projects on one line, "Projects: <folder names>", each folder and identity
// under Details; one project reads as projectLine's.
export function projectsLine(cls: string, projectIds: string[]): HTMLElement {
  const ids = projectIds.map((p) => p.trim()).filter(Boolean);
  if (ids.length <= 1) return projectLine(cls, ids[0]);
  const names = ids.map((id) => {
    const folder = folders.get(id);
    return folder ? folderName(folder) : t("a project whose folder is not known on this computer");
  });
  return h(
    "details",
    { class: cls },
    h("summary", {}, tf("Projects: {names}", { names: names.join(", ") })),
    ...ids.map((id) => {
      const folder = folders.get(id);
      return h(
        "div",
        { class: "knowledge-project-detail" },
        folder ? h("div", { class: "knowledge-project-folder" }, tf("Folder: {folder}", { folder })) : "",
        h("div", { class: "knowledge-project-id" }, tf("Identity: {id}", { id })),
      );
    }),
  );
}
