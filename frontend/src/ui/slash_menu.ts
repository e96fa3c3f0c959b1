// The composer's slash menu. A word that begins with "/" lists the commands of the
// active tab (built-in ones, enabled skills, custom commands with their argument
// hints, MCP prompts), each with its kind, filtered by what follows the "/"; once a
// command and a blank are typed, the back end's candidates for the argument under the
// caret. Up and Down move through the menu, Enter or Tab choose, Escape closes it.
//
// A word that begins with "@" lists the files and folders of the tab's workspace (and
// of the outside folders it was given) that match what follows; Tab or a click puts
// "@path" in its place, while Enter sends the message as typed, so a reference such
// as "@知识" is never taken for a file.
//
// The command starts at the first word of the caret's line that begins with "/", so
// words typed before it on that line (in any script) stay as they are; the back end
// answers for the text from that "/" to the caret, with "from" counted in UTF-8 bytes.
import type { CommandInfo, SlashArgItem } from "../api/types";
import { call } from "../api/client";
import { h } from "./dom";
import { t } from "./settings/words";
import { skillDescription } from "./bundled_skills";
import { commandKindWords } from "./skill_words";

// The string index in text at UTF-8 byte offset bytes, counted over code points. An
// offset inside a character's bytes or past the end gives the end of the text.
export function utf8OffsetToIndex(text: string, bytes: number): number {
  if (!Number.isInteger(bytes) || bytes < 0) return text.length;
  let seen = 0;
  let index = 0;
  for (const ch of text) {
    if (seen === bytes) return index;
    if (seen > bytes) return text.length;
    const cp = ch.codePointAt(0) ?? 0;
    seen += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    index += ch.length;
  }
  return seen === bytes ? index : text.length;
}

// Where the command being typed starts in the box, or -1: the first word of the
// caret's line that begins with "/".
function commandStart(value: string, caret: number): number {
  const lineStart = value.lastIndexOf("\n", caret - 1) + 1;
  const line = value.slice(lineStart, caret);
  const m = /(^|\s)\//.exec(line);
  if (!m) return -1;
  return lineStart + m.index + m[1].length;
}

// Where the "@" reference being typed starts in the box, or -1: a word under the caret
// that begins with "@" after a blank or at the start of a line.
function referenceStart(value: string, caret: number): number {
  const m = /(^|\s)@[^\s@]*$/.exec(value.slice(0, caret));
  return m ? m.index + m[1].length : -1;
}

interface Entry {
  label: string;
  kind: string;
  hint: string;
  description: string;
  // A skill that comes with the program, whose description is the program's words.
  bundled?: boolean;
  apply: () => void;
}

export class SlashMenu {
  readonly el = h("ul", { class: "slash-menu", attrs: { role: "listbox", "aria-label": t("Commands") } });
  private entries: Entry[] = [];
  private selected = 0;
  // The command word typed, while the command menu shows.
  private typed = "";
  // Answers that come after a newer request are dropped.
  private asked = 0;
  // The request the entries shown answer: while a newer one is out, they were made for
  // text the person has since changed, and Enter or Tab does not choose among them.
  private shownFor = 0;
  // The command list, read once each time the menu opens on a fresh "/".
  private commands: Promise<CommandInfo[]> | null = null;
  // Whether the menu lists files for an "@" reference.
  private references = false;

  constructor(private readonly box: HTMLTextAreaElement) {
    this.el.hidden = true;
    box.addEventListener("input", () => this.update());
    box.addEventListener("blur", () => this.close());
    // A click on an entry must not take the focus from the box first.
    this.el.addEventListener("mousedown", (e) => e.preventDefault());
  }

  get open(): boolean {
    return !this.el.hidden;
  }

  // The box's keys while the menu is open; true when the menu took the key.
  key(e: KeyboardEvent): boolean {
    if (!this.open || this.entries.length === 0) return false;
    if (e.ctrlKey || e.altKey || e.metaKey) return false;
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      const n = this.entries.length;
      this.select((this.selected + (e.key === "ArrowDown" ? 1 : n - 1)) % n);
    } else if ((e.key === "Enter" && !e.shiftKey && !this.references) || (e.key === "Tab" && !e.shiftKey)) {
      // "/plugins list" typed and sent before the menu has read it would otherwise
      // become the "show" the menu offered for "/plugins ".
      if (this.shownFor !== this.asked) {
        if (e.key === "Enter") return false;
        // A Tab waits for the menu of the text as it is now.
        e.preventDefault();
        e.stopPropagation();
        return true;
      }
      const entry = this.entries[this.selected];
      // A command typed out in full is sent by Enter as it stands.
      if (e.key === "Enter" && entry.label === this.typed) return false;
      entry.apply();
    } else if (e.key === "Escape") {
      this.close();
    } else {
      return false;
    }
    e.preventDefault();
    e.stopPropagation();
    return true;
  }

  close(): void {
    this.asked += 1;
    this.commands = null;
    this.el.hidden = true;
    this.entries = [];
    this.typed = "";
    this.references = false;
    this.el.replaceChildren();
  }

  // Reads what the caret is in and shows the menu that fits it.
  update(): void {
    const box = this.box;
    const caret = box.selectionEnd;
    if (box.selectionStart !== caret) return this.close();
    const start = commandStart(box.value, caret);
    if (start < 0) return this.referenceMenu(referenceStart(box.value, caret), caret);
    const typed = box.value.slice(start, caret);
    const ask = ++this.asked;
    if (!/\s/.test(typed)) {
      this.commands ??= call("Commands").catch(() => []);
      void this.commands.then((list) => {
        if (ask === this.asked) this.showCommands(list, start, typed.slice(1));
      });
      return;
    }
    call("SlashArgs", typed).then(
      (r) => {
        if (ask === this.asked) this.showArgs(r.items ?? [], start, typed, r.from);
      },
      () => {
        if (ask === this.asked) this.close();
      },
    );
  }

  private referenceMenu(start: number, caret: number): void {
    if (start < 0) return this.close();
    const query = this.box.value.slice(start + 1, caret);
    const ask = ++this.asked;
    call("SearchFileRefs", query).then(
      (found) => {
        if (ask !== this.asked) return;
        this.typed = "";
        this.show(
          (found ?? []).map((f) => {
            const path = f.path || f.name;
            const shown = f.displayPath || path;
            return {
              label: f.isDir ? `@${shown}/` : `@${shown}`,
              kind: f.isDir ? "folder" : "file",
              hint: "",
              description: "",
              apply: () => this.replace(start, `@${path} `),
            };
          }),
        );
        this.references = this.entries.length > 0;
      },
      () => {
        if (ask === this.asked) this.close();
      },
    );
  }

  private showCommands(list: CommandInfo[], start: number, prefix: string): void {
    this.typed = `/${prefix}`;
    const p = prefix.toLowerCase();
    const begins = list.filter((c) => c.name.toLowerCase().startsWith(p));
    const inside = p ? list.filter((c) => !c.name.toLowerCase().startsWith(p) && c.name.toLowerCase().includes(p)) : [];
    this.show(
      [...begins, ...inside].map((c) => ({
        label: `/${c.name}`,
        kind: c.kind,
        hint: c.hint ?? "",
        description: c.kind === "skill" ? skillDescription(c.name, c.description, c.bundled === true) : c.description,
        bundled: c.kind === "skill" && c.bundled === true,
        apply: () => this.replace(start, `/${c.name} `),
      })),
    );
  }

  private showArgs(items: SlashArgItem[], start: number, typed: string, from: number): void {
    this.typed = "";
    const at = start + utf8OffsetToIndex(typed, from);
    this.show(
      items.map((item) => ({
        label: item.label,
        kind: "",
        hint: item.hint,
        description: "",
        apply: () => this.replace(at, item.insert),
      })),
    );
  }

  // Puts text in place of what lies between at and the caret, and shows what follows
  // from it (a command's arguments, a sub-command's own).
  private replace(at: number, text: string): void {
    const box = this.box;
    const caret = box.selectionEnd;
    box.value = box.value.slice(0, at) + text + box.value.slice(caret);
    const end = at + text.length;
    box.setSelectionRange(end, end);
    box.focus();
    this.close();
    if (text.endsWith(" ")) this.update();
  }

  private show(entries: Entry[]): void {
    this.shownFor = this.asked;
    this.entries = entries;
    if (entries.length === 0) {
      this.el.hidden = true;
      this.el.replaceChildren();
      return;
    }
    this.el.replaceChildren(
      ...entries.map((e, i) => {
        const li = h(
          "li",
          { class: "slash-item", attrs: { role: "option" } },
          h("span", { class: "slash-label" }, e.label),
          e.kind ? h("span", { class: `slash-kind slash-kind-${e.kind}` }, commandKindWords(e.kind)) : null,
          e.hint ? h("span", { class: "slash-hint" }, e.hint) : null,
          e.description ? h("span", { class: "slash-description" }, e.description) : null,
        );
        li.dataset.label = e.label;
        if (e.kind) li.dataset.kind = e.kind;
        if (e.bundled) li.dataset.bundled = "true";
        li.addEventListener("click", () => this.entries[i]?.apply());
        return li;
      }),
    );
    this.el.hidden = false;
    this.select(0);
  }

  private select(i: number): void {
    this.selected = i;
    this.el.querySelectorAll("li").forEach((li, n) => {
      li.classList.toggle("selected", n === i);
      li.setAttribute("aria-selected", String(n === i));
    });
  }
}
