// The form that adds an MCP server or changes one. Environment variables and headers
// are typed as name and value pairs whose values are write-only: the back end never
// sends a stored value, so a change replaces the whole map the user typed, or sends no
// map at all and the stored one stays.
import type { MCPServerInput, MCPServerView } from "../../api/types";
import { h, button } from "../dom";
import { checkbox, labelled, select, textInput } from "./fields";
import { t, tf } from "./words";

// Name and value rows of one map. The values are password fields, cleared once the
// form was sent, and kept nowhere else.
class PairRows {
  readonly el: HTMLElement;
  private rows = h("div", { class: "mcp-pairs" });

  constructor(private readonly noun: string) {
    this.el = h("div", { class: "mcp-pair-list" }, this.rows, button(t(`Add ${noun}`), () => this.add(), { class: "mcp-pair-add" }));
  }

  add(): void {
    const name = textInput("");
    const value = h("input", { attrs: { type: "password", autocomplete: "new-password" } });
    const row = h("div", { class: "mcp-pair" }, labelled(t(`${capitalised(this.noun)} name`), name), labelled(t(`${capitalised(this.noun)} value`), value));
    row.append(button(t("Remove"), () => row.remove(), { class: "mcp-pair-remove", title: t(`Remove this ${this.noun}`) }));
    this.rows.append(row);
    name.focus();
  }

  // The typed map: rows with a blank name are left out; a name typed twice keeps its
  // last value, as the file would.
  map(): Record<string, string> {
    const out: Record<string, string> = {};
    for (const row of this.rows.querySelectorAll<HTMLElement>(".mcp-pair")) {
      const [name, value] = row.querySelectorAll<HTMLInputElement>("input");
      const key = name.value.trim();
      if (key) out[key] = value.value;
    }
    return out;
  }

  get empty(): boolean {
    return Object.keys(this.map()).length === 0;
  }

  clearValues(): void {
    for (const v of this.rows.querySelectorAll<HTMLInputElement>("input[type=password]")) v.value = "";
  }

  set disabled(off: boolean) {
    for (const c of this.el.querySelectorAll<HTMLInputElement | HTMLButtonElement>("input, button")) c.disabled = off;
  }
}

function capitalised(s: string): string {
  return s.charAt(0).toUpperCase() + s.slice(1);
}

// One map's section: for a new server just the rows; for a stored one the stored
// names, and the rows only once the user chose to replace them.
class MapSection {
  readonly el: HTMLElement;
  readonly rows: PairRows;
  private replace: HTMLInputElement | null = null;

  constructor(title: string, noun: string, stored: string[] | undefined, editing: boolean) {
    this.rows = new PairRows(noun);
    this.el = h("fieldset", { class: "mcp-map" }, h("legend", {}, t(title)));
    if (!editing) {
      this.el.append(this.rows.el);
      return;
    }
    const names = stored ?? [];
    this.el.append(h("p", { class: "settings-hint" }, names.length ? tf("Stored: {names} (values are not shown).", { names: names.join(", ") }) : t("None stored.")));
    this.replace = checkbox(false);
    this.el.append(labelled(t(`Replace the ${title.toLowerCase()}`), this.replace, t("Every value must be typed again; leave this off to keep what is stored.")));
    this.el.append(this.rows.el);
    this.rows.disabled = true;
    this.replace.addEventListener("change", () => (this.rows.disabled = !this.replace!.checked));
  }

  // The map to send, or undefined to keep the stored one.
  value(): Record<string, string> | undefined {
    if (this.replace) return this.replace.checked ? this.rows.map() : undefined;
    return this.rows.empty ? undefined : this.rows.map();
  }
}

export interface ServerForm {
  el: HTMLElement;
  input(): MCPServerInput;
  // Forgets the typed secret values once the form was sent, whatever the answer.
  clearSecrets(): void;
}

// Arguments one per line: an argument may hold blanks, so no splitting on them.
function argLines(text: string): string[] {
  return text.split("\n").map((l) => l.replace(/\r$/, "")).filter((l) => l.trim() !== "");
}

export function serverForm(existing: MCPServerView | null, submitLabel: string, submit: (form: ServerForm) => void, cancel: () => void): ServerForm {
  const editing = existing !== null;
  const name = textInput(existing?.name ?? "");
  if (editing) name.readOnly = true;
  const stored = existing?.transport ?? "stdio";
  const transport = select(
    [
      ["stdio", t("stdio (a program on this computer)")],
      ["http", t("HTTP (an address)")],
    ],
    stored,
  );
  const command = textInput(existing?.command ?? "");
  const args = h("textarea", { attrs: { rows: "3", spellcheck: "false" } });
  args.value = (existing?.args ?? []).join("\n");
  const url = textInput(existing?.url ?? "", "url");
  const env = new MapSection("Environment variables", "variable", existing?.envKeys, editing);
  const headers = new MapSection("Headers", "header", existing?.headerKeys, editing);

  const stdioPart = h("div", { class: "mcp-stdio" }, labelled(t("Command"), command), labelled(t("Arguments"), args, t("One argument per line.")), env.el);
  const httpPart = h("div", { class: "mcp-http" }, labelled("URL", url), headers.el);
  const showTransport = () => {
    const isStdio = transport.value === "stdio";
    stdioPart.hidden = !isStdio;
    httpPart.hidden = isStdio;
  };
  transport.addEventListener("change", showTransport);
  showTransport();

  const form: ServerForm = {
    el: h("form", { class: "mcp-form", attrs: { "aria-label": editing ? t("Edit MCP server") : t("Add MCP server") } }),
    input: () => {
      const kind = transport.value;
      const input: MCPServerInput = { name: name.value.trim(), transport: kind };
      if (kind === "stdio") {
        input.command = command.value.trim();
        input.args = argLines(args.value);
        const e = env.value();
        if (e !== undefined) input.env = e;
      } else {
        input.url = url.value.trim();
        const hd = headers.value();
        if (hd !== undefined) input.headers = hd;
      }
      return input;
    },
    clearSecrets: () => {
      env.rows.clearValues();
      headers.rows.clearValues();
    },
  };
  form.el.append(
    labelled(t("Name"), name),
    labelled(t("Transport"), transport),
    stdioPart,
    httpPart,
    h("p", { class: "settings-hint" }, t("A new or changed command starts only after you confirm it in the window's own dialog.")),
    h("div", { class: "mcp-form-actions" }, h("button", { attrs: { type: "submit" } }, submitLabel), button(t("Cancel"), cancel)),
  );
  form.el.addEventListener("submit", (e) => {
    e.preventDefault();
    submit(form);
  });
  return form;
}
