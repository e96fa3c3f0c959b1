// The MCP servers page: every server that matters to the active tab, what it runs and
// how it stands, and the changes a person makes to it. Each change is answered by the
// back end and the list is read again, so what the page shows is what holds now. The
// back end sends the names of a server's environment variables and headers, never
// their values, and confirms a new or changed command in the window's own dialog.
import type { MCPServerInput, MCPServerView, MCPToolView } from "../../api/types";
import type { MethodName, Methods } from "../../api/methods";
import { call } from "../../api/client";
import { h, button } from "../dom";
import { confirmed } from "../confirm";
import { reportFailure } from "../notices";
import { errorText, labelled, select } from "./fields";
import type { SettingsContext, SettingsPage } from "./frame";
import { serverForm, type ServerForm } from "./mcp_form";

// Only addresses the window hands to the user's browser become links; anything else a
// server reports is shown as text.
export function browserAddress(url: string | undefined): string | null {
  if (!url) return null;
  try {
    const u = new URL(url);
    return u.protocol === "https:" || u.protocol === "http:" ? u.href : null;
  } catch {
    return null;
  }
}

const STATUS_WORDS: Record<MCPServerView["status"], string> = {
  connected: "Connected",
  failed: "Failed",
  initializing: "Starting",
  disabled: "Off",
  deferred: "Starts when needed",
};

const AUTH_WORDS: Record<NonNullable<MCPServerView["authStatus"]>, string> = {
  required: "Sign-in required",
  possible: "May need sign-in",
  none: "No sign-in needed",
};

class McpPage {
  readonly el = h("div", { class: "mcp-page" });
  private readonly status = h("p", { class: "settings-status", attrs: { role: "status", "aria-live": "polite" } });
  private readonly list = h("div", { class: "mcp-servers" });
  private readonly formSlot = h("div", { class: "mcp-form-slot" });
  private busy = false;
  private following = false;

  constructor(private readonly ctx: SettingsContext) {
    const tools = h("div", { class: "mcp-toolbar" }, button("Add server", () => this.openForm(null)), button("Refresh", () => void this.load()));
    this.el.append(h("p", { class: "settings-hint" }, "The servers of the active tab. Switching one off applies to this tab only."), tools, this.status, this.formSlot, this.list);
    void this.load();
  }

  async load(): Promise<void> {
    let servers: MCPServerView[];
    try {
      servers = await call("MCPServers");
    } catch (err) {
      this.say(errorText(err), true);
      reportFailure("Reading the MCP servers", err);
      return;
    }
    this.list.replaceChildren(...(servers.length ? servers.map((s) => this.card(s)) : [h("p", { class: "mcp-empty" }, "No MCP servers in this tab.")]));
    this.followStarts(servers);
  }

  // A server still starting has nothing to show yet: the list is read again a little
  // later, for as long as the page is shown and one is starting.
  private followStarts(servers: MCPServerView[]): void {
    if (this.following || !servers.some((s) => s.status === "initializing")) return;
    this.following = true;
    setTimeout(() => {
      this.following = false;
      if (this.el.isConnected && !this.busy) void this.load();
    }, 1500);
  }

  private say(text: string, failed = false): void {
    this.status.textContent = text;
    this.status.classList.toggle("settings-status-failed", failed);
  }

  // Runs one change, says its answer, and reads the list again. Resolves to whether
  // the change landed. A change is not started while another is unanswered.
  private async change<K extends MethodName>(what: string, done: string, name: K, ...args: Parameters<Methods[K]>): Promise<boolean> {
    if (this.busy) return false;
    this.busy = true;
    this.el.setAttribute("aria-busy", "true");
    try {
      const answer = await call(name, ...args);
      this.say(typeof answer === "number" ? `${done} ${answer === 1 ? "1 tool" : `${answer} tools`}.` : done);
      return true;
    } catch (err) {
      this.say(`${what} failed: ${errorText(err)}`, true);
      reportFailure(what, err);
      return false;
    } finally {
      this.busy = false;
      this.el.removeAttribute("aria-busy");
      await this.load();
    }
  }

  private openForm(existing: MCPServerView | null): void {
    const close = () => this.formSlot.replaceChildren();
    const submit = async (form: ServerForm) => {
      const input: MCPServerInput = form.input();
      form.clearSecrets();
      const ok = existing
        ? await this.change(`Saving ${existing.name}`, `Saved ${existing.name}.`, "UpdateMCPServer", existing.name, input)
        : await this.change(`Adding ${input.name || "the server"}`, `Added ${input.name}:`, "AddMCPServer", input);
      if (ok) close();
    };
    const form = serverForm(existing, existing ? "Save" : "Add", (f) => void submit(f), close);
    this.formSlot.replaceChildren(form.el);
    form.el.querySelector<HTMLInputElement>("input:not([readonly])")?.focus();
  }

  private card(s: MCPServerView): HTMLElement {
    const el = h("article", { class: `mcp-server mcp-${s.status}`, attrs: { "aria-label": s.name } });
    el.dataset.server = s.name;
    el.dataset.status = s.status;
    el.append(h("header", { class: "mcp-server-head" }, h("h3", { class: "mcp-name" }, s.name), h("span", { class: "mcp-status" }, STATUS_WORDS[s.status] ?? s.status), h("span", { class: "mcp-transport" }, s.transport)));
    if (s.heldBack) {
      el.append(
        h("div", { class: "mcp-held-back", attrs: { role: "note" } }, h("p", {}, s.heldBack), button("Trust this workspace on the hooks page", () => this.ctx.open("hooks"))),
      );
      return el;
    }
    el.append(this.facts(s));
    if (s.error) el.append(h("p", { class: "mcp-error" }, s.error));
    const auth = this.auth(s);
    if (auth) el.append(auth);
    el.append(this.tools(s), this.actions(s));
    return el;
  }

  private facts(s: MCPServerView): HTMLElement {
    const dl = h("dl", { class: "mcp-facts" });
    const fact = (term: string, value: string, cls: string) => {
      if (value) dl.append(h("dt", {}, term), h("dd", { class: cls }, value));
    };
    fact("Start", s.startIntent === "automatic" ? "automatic" : s.startIntent === "off" ? "off" : "", "mcp-start");
    fact("Tier", s.tier ?? "", "mcp-tier");
    fact("Counts", `${s.tools} tools, ${s.prompts} prompts, ${s.resources} resources`, "mcp-counts");
    fact("Command", [s.command ?? "", ...(s.args ?? [])].filter(Boolean).join(" "), "mcp-command");
    fact("URL", s.url ?? "", "mcp-url");
    fact("Environment", (s.envKeys ?? []).join(", "), "mcp-env-keys");
    fact("Headers", (s.headerKeys ?? []).join(", "), "mcp-header-keys");
    if (!s.configured) fact("Configuration", "not in any configuration file", "mcp-unconfigured");
    return dl;
  }

  private auth(s: MCPServerView): HTMLElement | null {
    if (!s.authStatus && !s.authConfigured) return null;
    const el = h("div", { class: "mcp-auth" });
    if (s.authStatus) el.append(h("span", { class: "mcp-auth-status" }, AUTH_WORDS[s.authStatus] ?? s.authStatus));
    if (s.authConfigured) el.append(h("span", { class: "mcp-auth-configured" }, "Authentication is set"));
    const href = browserAddress(s.authUrl);
    // The window opens a link that leaves the page in the user's browser.
    if (href) el.append(h("a", { class: "mcp-auth-link", attrs: { href, target: "_blank", rel: "noopener noreferrer" } }, "Sign in in your browser"));
    else if (s.authUrl) el.append(h("span", { class: "mcp-auth-url" }, s.authUrl));
    if (s.configured && s.authConfigured)
      el.append(button("Clear authentication", () => void this.change(`Clearing the authentication of ${s.name}`, `Cleared the authentication of ${s.name}.`, "ClearMCPServerAuthentication", s.name)));
    return el;
  }

  // The server's tools, and the ones trusted read-only even while it does not run.
  private tools(s: MCPServerView): HTMLElement {
    const trusted = new Set(s.trustedReadOnlyTools ?? []);
    const listed: MCPToolView[] = [...(s.toolList ?? [])];
    for (const t of trusted) if (!listed.some((l) => l.name === t)) listed.push({ name: t, description: "" });
    const ul = h("ul", { class: "mcp-tools", attrs: { "aria-label": `Tools of ${s.name}` } });
    for (const t of listed) {
      const li = h("li", { class: "mcp-tool" }, h("span", { class: "mcp-tool-name" }, t.name), t.description ? h("span", { class: "mcp-tool-description" }, t.description) : null);
      li.dataset.tool = t.name;
      if (t.readOnlyHint) li.append(h("span", { class: "mcp-tool-hint" }, "says it is read-only"));
      if (trusted.has(t.name)) {
        li.classList.add("trusted");
        li.append(h("span", { class: "mcp-tool-trusted" }, "trusted read-only"));
        if (s.configured) li.append(button("Untrust", () => void this.change(`Untrusting ${t.name}`, `${t.name} is no longer trusted read-only.`, "UntrustMCPServerTool", s.name, t.name)));
      } else if (s.configured) {
        li.append(button("Trust read-only", () => void this.change(`Trusting ${t.name}`, `${t.name} is trusted read-only.`, "TrustMCPServerTool", s.name, t.name)));
      }
      ul.append(li);
    }
    const hinted = (s.toolList ?? []).filter((t) => t.readOnlyHint && !trusted.has(t.name)).map((t) => t.name);
    const wrap = h("div", { class: "mcp-tool-section" }, ul);
    if (s.configured && hinted.length > 0)
      wrap.append(button("Trust every tool that says it is read-only", () => void this.change(`Trusting the tools of ${s.name}`, `${hinted.join(", ")} are trusted read-only.`, "TrustMCPServerTools", s.name, hinted)));
    return wrap;
  }

  private actions(s: MCPServerView): HTMLElement {
    const bar = h("div", { class: "mcp-actions" });
    const off = s.status === "disabled";
    bar.append(
      off
        ? button("Switch on in this tab", () => void this.change(`Switching ${s.name} on`, `${s.name} is on in this tab.`, "SetMCPServerEnabled", s.name, true))
        : button("Switch off in this tab", () => void this.change(`Switching ${s.name} off`, `${s.name} is off in this tab.`, "SetMCPServerEnabled", s.name, false)),
      button("Reconnect", () => void this.change(`Reconnecting ${s.name}`, `${s.name} was reconnected.`, "ReconnectMCPServer", s.name)),
    );
    if (s.configured) {
      const tier = select(
        [
          ["eager", "eager (starts with the session)"],
          ["background", "background"],
        ],
        s.tier ?? "background",
      );
      // Setting a tier also turns the server's automatic start on; the list then shows
      // the tier as the loaded configuration resolves it.
      tier.addEventListener("change", () => void this.change(`Setting the tier of ${s.name}`, `Set the tier of ${s.name}; it starts automatically.`, "SetMCPServerTier", s.name, tier.value));
      bar.append(labelled("Tier", tier), button("Edit", () => this.openForm(s)));
    }
    bar.append(button("Remove", () => void this.remove(s)));
    return bar;
  }

  private async remove(s: MCPServerView): Promise<void> {
    const where = s.configured ? " It is removed from every configuration file that lists it." : "";
    if (!(await confirmed("Remove this MCP server?", `MCP server ${JSON.stringify(s.name)} stops and is removed.${where}`, "", "Remove"))) return;
    await this.change(`Removing ${s.name}`, `Removed ${s.name}.`, "RemoveMCPServer", s.name);
  }
}

export const mcpPage: SettingsPage = {
  id: "mcp",
  title: "MCP servers",
  render: (ctx) => new McpPage(ctx).el,
};
