// A tool call's arguments as a person reads them: the command of a shell call, the
// path of a file tool, the pattern of a search, a task list as a checklist. The
// arguments arrive as the JSON the model wrote; a person never sees that JSON.
import { h } from "./dom";
import { tf } from "./settings/words";

type Args = Record<string, unknown>;

function parse(args: string): Args | null {
  try {
    const v: unknown = JSON.parse(args);
    return v && typeof v === "object" && !Array.isArray(v) ? (v as Args) : null;
  } catch {
    return null;
  }
}

const str = (v: unknown): string => (typeof v === "string" ? v : v === undefined || v === null ? "" : JSON.stringify(v));

// A value written for a person: strings as they are, numbers and flags as words,
// lists and records one compact line.
function plain(v: unknown): string {
  if (typeof v === "string") return v;
  if (typeof v === "number" || typeof v === "boolean") return String(v);
  if (Array.isArray(v)) return v.map(plain).join(", ");
  if (v && typeof v === "object")
    return Object.entries(v as Args)
      .map(([k, x]) => `${k} ${plain(x)}`)
      .join(", ");
  return "";
}

// "lines 10-29" from an offset and a limit, where the call gave them.
function lineRange(a: Args): string {
  const from = Number(a.offset ?? a.start_line ?? a.line ?? 0);
  const count = Number(a.limit ?? 0);
  if (from > 0 && count > 0) return tf(" (lines {from}–{to})", { from, to: from + count - 1 });
  if (from > 0) return tf(" (from line {from})", { from });
  if (count > 0) return tf(" (first {n} lines)", { n: count });
  return "";
}

function line(cls: string, text: string): HTMLElement {
  return h("div", { class: `tool-arg ${cls}` }, text);
}

function checklist(todos: unknown[]): HTMLElement {
  const list = h("ul", { class: "tool-checklist" });
  for (const t of todos) {
    const item = (t && typeof t === "object" ? t : { content: str(t) }) as Args;
    const status = str(item.status) || "pending";
    const mark = status === "completed" ? "☑" : status === "in_progress" ? "▶" : "☐";
    list.append(
      h(
        "li",
        { class: `todo todo-${status}`, attrs: { "data-status": status } },
        h("span", { class: "todo-mark", attrs: { "aria-hidden": "true" } }, mark),
        " ",
        status === "in_progress" && item.activeForm ? str(item.activeForm) : str(item.content),
      ),
    );
  }
  return list;
}

// The node that shows the call's arguments, or null where it has none worth showing.
export function toolArgs(name: string, raw: string | undefined): HTMLElement | null {
  if (!raw) return null;
  const a = parse(raw);
  const box = h("div", { class: "tool-args" });
  if (!a) {
    // Not an object: what the model wrote is all there is to show.
    box.append(line("tool-arg-raw", raw));
    return box;
  }
  const path = str(a.path ?? a.file_path ?? a.filePath ?? a.notebook_path);
  switch (name) {
    case "bash":
      box.append(line("tool-command", `$ ${str(a.command)}`));
      if (a.cwd || a.workdir) box.append(line("tool-cwd", tf("in {folder}", { folder: str(a.cwd ?? a.workdir) })));
      return box;
    case "todo_write":
      if (Array.isArray(a.todos)) {
        box.append(checklist(a.todos));
        return box;
      }
      break;
    case "grep":
    case "glob": {
      const where = str(a.path ?? a.include ?? a.glob);
      box.append(line("tool-pattern", `${str(a.pattern)}${where ? tf("  in {folder}", { folder: where }) : ""}`));
      return box;
    }
    case "read_file":
      box.append(line("tool-path", `${path}${lineRange(a)}`));
      return box;
    default:
      break;
  }
  // Any other tool: its path first where it names one, then each argument as a line
  // of its own, long texts cut to their first line.
  const shown = new Set<string>();
  if (path) {
    box.append(line("tool-path", path));
    for (const k of ["path", "file_path", "filePath", "notebook_path"]) shown.add(k);
  }
  for (const [k, v] of Object.entries(a)) {
    if (shown.has(k)) continue;
    let text = plain(v);
    const nl = text.indexOf("\n");
    if (nl >= 0) text = tf("{first} … ({n} lines)", { first: text.slice(0, nl), n: text.split("\n").length });
    if (text.length > 200) text = `${text.slice(0, 200)}…`;
    box.append(line("tool-arg-pair", `${k}: ${text}`));
  }
  return box.childElementCount ? box : null;
}
