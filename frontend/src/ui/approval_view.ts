// What an approval card shows before the person decides: the command and the folder
// it runs in, the change a file tool would make as a unified diff with line numbers,
// and, beside each offer to remember the answer, the rule it keeps and where.
import type { WireApproval } from "../api/wire";
import { h } from "./dom";
import { t, tf } from "./settings/words";

const SHELL_TOOLS = new Set(["bash", "shell", "run_shell"]);
const FILE_TOOLS = new Set(["edit_file", "move_file", "multi_edit", "write_file", "delete_range", "delete_symbol", "notebook_edit"]);

export const isShellApproval = (a: WireApproval): boolean => SHELL_TOOLS.has(a.tool);
export const isFileApproval = (a: WireApproval): boolean => FILE_TOOLS.has(a.tool);

// A path inside the workspace as the workspace names it; any other path as it is.
export function relativeTo(root: string, path: string): string {
  const base = root.replace(/\/+$/, "");
  if (!base) return path;
  if (path === base) return ".";
  return path.startsWith(base + "/") ? path.slice(base.length + 1) : path;
}

// The headers of a unified diff name their files relative to the workspace.
function diffPath(root: string, header: string): string {
  const m = /^(---|\+\+\+) (?:[ab]\/(?=\/))?(.*?)(\t.*)?$/.exec(header);
  if (!m || m[2] === "/dev/null") return header;
  return `${m[1]} ${relativeTo(root, m[2])}${m[3] ?? ""}`;
}

// A unified diff laid out as rows of old line number, new line number and text, the
// added lines and the removed ones marked (and coloured by the style sheet).
export function diffView(diff: string, root: string): HTMLElement {
  const table = h("div", { class: "diff", attrs: { role: "table", "aria-label": t("Proposed change") } });
  let oldLine = 0;
  let newLine = 0;
  const row = (cls: string, a: string, b: string, text: string) =>
    table.append(
      h(
        "div",
        { class: `diff-row ${cls}`, attrs: { role: "row" } },
        h("span", { class: "diff-num", attrs: { role: "cell" } }, a),
        h("span", { class: "diff-num", attrs: { role: "cell" } }, b),
        h("span", { class: "diff-text", attrs: { role: "cell" } }, text),
      ),
    );
  for (const line of diff.replace(/\n$/, "").split("\n")) {
    const hunk = /^@@ -(\d+)(?:,\d+)? \+(\d+)(?:,\d+)? @@/.exec(line);
    if (hunk) {
      oldLine = Number(hunk[1]);
      newLine = Number(hunk[2]);
      row("diff-hunk", "", "", line);
    } else if (line.startsWith("--- ") || line.startsWith("+++ ")) {
      row("diff-file", "", "", diffPath(root, line));
    } else if (line.startsWith("+")) {
      row("diff-add", "", String(newLine++), line);
    } else if (line.startsWith("-")) {
      row("diff-del", String(oldLine++), "", line);
    } else if (line.startsWith("\\")) {
      row("diff-note", "", "", line);
    } else {
      row("diff-same", String(oldLine++), String(newLine++), line);
    }
  }
  return table;
}

// The calls a rule lets through, in words.
function ruleWords(rule: string): string {
  if (rule === "Edit") return t("file edits");
  const prefix = /^Bash\((.*):\*\)$/s.exec(rule);
  if (prefix) return tf("commands that begin “{prefix}”", { prefix: prefix[1]! });
  const exact = /^Bash\((.*)\)$/s.exec(rule) ?? /^Bash=(.*)$/s.exec(rule);
  if (exact) return tf("the command “{command}”", { command: exact[1]! });
  return tf("every {tool} call", { tool: rule });
}

// Where a rule kept for good is saved.
function ruleHome(scope: string | undefined): string {
  return scope === "workspace" ? t("in this project: kestrune.toml") : t("in your settings: config.toml");
}

// The text beside "Allow for this session", or "" when no rule can be made.
export function sessionOffer(a: WireApproval): string {
  return a.sessionRule ? tf("Allows {what} until this session ends (rule {rule}).", { what: ruleWords(a.sessionRule), rule: a.sessionRule }) : "";
}

// The text beside "Always allow", or "" when no rule can be kept.
export function persistentOffer(a: WireApproval): string {
  return a.persistentRule
    ? tf("Always allows {what}, saved {where} (rule {rule}).", { what: ruleWords(a.persistentRule), where: ruleHome(a.persistenceScope), rule: a.persistentRule })
    : "";
}
