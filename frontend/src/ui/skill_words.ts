// What the skill store and the command list name by code (where a skill or a folder
// comes from, how a skill runs, whether a folder is there, what kind of command an
// entry is), in words of the interface's language. A code the page does not know is
// shown as it came: a later back end may name a scope or a kind this page has no
// words for yet.
import { h } from "./dom";
import { t } from "./settings/words";

// Where a skill was found.
export function skillScopeWords(scope: string): string {
  switch (scope) {
    case "builtin":
      return t("built-in skill");
    case "project":
      return t("skill for this project");
    case "global":
      return t("skill for all projects");
    case "custom":
      return t("skill from an added folder");
    default:
      return scope;
  }
}

// How a skill runs: its playbook read into the conversation, or handed to a
// sub-agent of its own ("fork" is the frontmatter's other name for that).
export function skillRunWords(runAs: string): string {
  switch (runAs) {
    case "inline":
      return t("runs in the conversation");
    case "subagent":
    case "fork":
      return t("runs as a sub-agent");
    default:
      return runAs;
  }
}

// Which of the store's places a skill folder is.
export function skillRootScopeWords(scope: string): string {
  switch (scope) {
    case "project":
      return t("folder for this project");
    case "global":
      return t("folder for all projects");
    case "custom":
      return t("added folder");
    default:
      return scope;
  }
}

// What the store found at a skill folder's path.
export function skillRootStatusWords(status: string): string {
  switch (status) {
    case "ok":
      return t("found");
    case "missing":
      return t("does not exist");
    case "not-directory":
      return t("not a folder");
    case "unreadable":
      return t("cannot be read");
    default:
      return status;
  }
}

// Where an entry of the command list comes from, or what it is.
export function commandKindWords(kind: string): string {
  switch (kind) {
    case "folder":
      return t("folder");
    case "file":
      return t("file");
    case "builtin":
      return t("built-in");
    case "skill":
      return t("skill");
    case "custom":
      return t("custom");
    case "mcp":
      return t("MCP prompt");
    default:
      return kind;
  }
}

// A line of facts, "a · b · c", each fact a text of its own: a fact said from the
// catalogue is said again where it stands after a change of language, while the
// names and codes beside it stay as they came.
export function factsLine(cls: string, facts: Array<string | undefined | false | null>): HTMLElement {
  const parts: string[] = [];
  for (const f of facts) {
    if (!f) continue;
    if (parts.length > 0) parts.push(" · ");
    parts.push(f);
  }
  return h("span", { class: cls }, ...parts);
}
