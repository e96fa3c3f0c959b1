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
import { reasonOf, reportFailure } from "../notices";
import { labelled, select } from "./fields";
import type { SettingsContext, SettingsPage } from "./frame";
import { serverForm, type ServerForm } from "./mcp_form";
import { sayInto, t, tf, type Saying } from "./words";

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

// A server's state in words; a state the page does not know is shown as it came.
export function serverStatusWords(status: string): string {
  return Object.prototype.hasOwnProperty.call(STATUS_WORDS, status) ? t(STATUS_WORDS[status as MCPServerView["status"]]) : status;
}

// How a server is reached, in words a person reads, with the type as the config file
// names it in brackets (where they match the two); a type the page does not know is
// shown as it came.
export function transportWords(transport: string): string {
  const type = transport.trim();
  switch (type.toLowerCase()) {
    case "":
    case "stdio":
      return tf("a program on this computer ({type})", { type: type || "stdio" });
    case "http":
    case "streamable-http":
    case "streamable_http":
      return tf("a web address ({type})", { type });
    case "sse":
      return tf("a web address sending server events ({type})", { type });
    default:
      return transport;
  }
}

// A server's tier, in the words the tier's select offers; a tier the page does not
// know is shown as it came.
const TIER_WORDS: Record<string, string> = {
  eager: "eager (starts with the session)",
  background: "background",
};
function tierWords(tier: string): string {
  return Object.prototype.hasOwnProperty.call(TIER_WORDS, tier) ? t(TIER_WORDS[tier]) : tier;
}

const AUTH_WORDS: Record<NonNullable<MCPServerView["authStatus"]>, string> = {
  required: "Sign-in required",
  possible: "May need sign-in",
  none: "No sign-in needed",
};

class McpPage {
  readonly el = h("div", { class: "mcp-page" });
  private loads = 0;
  private readonly status = h("p", { class: "settings-status", attrs: { role: "status", "aria-live": "polite" } });
  private readonly list = h("div", { class: "mcp-servers" });
  private readonly formSlot = h("div", { class: "mcp-form-slot" });
  private busy = false;
  private following = false;

  constructor(private readonly ctx: SettingsContext) {
    const tools = h("div", { class: "mcp-toolbar" }, button(t("Add server"), () => this.openForm(null)), button(t("Refresh"), () => void this.load()));
    this.el.append(h("p", { class: "settings-hint" }, t("The servers of the active tab. Switching one off applies to this tab only.")), tools, this.status, this.formSlot, this.list);
    void this.load();
  }

  // Reads the list and shows it. Reads can overlap (a change's own read, the read that
  // follows a starting server): only the latest one is shown, so an answer read
  // before a change never replaces the list read after it.
  async load(): Promise<void> {
    const n = ++this.loads;
    let servers: MCPServerView[];
    try {
      servers = await call("MCPServers");
      if (n !== this.loads) return;
    } catch (err) {
      if (n !== this.loads) return;
      this.say(reasonOf(err), true);
      reportFailure("Reading the MCP servers", err);
      return;
    }
    this.list.replaceChildren(...(servers.length ? servers.map((s) => this.card(s)) : [h("p", { class: "mcp-empty" }, t("No MCP servers in this tab."))]));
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

  private say(text: Saying, failed = false): void {
    sayInto(this.status, text);
    this.status.classList.toggle("settings-status-failed", failed);
  }

  // Runs one change, says its answer, and reads the list again. Resolves to whether
  // the change landed. A change is not started while another is unanswered.
  // what is the English words of the change with their values; the status and the
  // notice say them in the window's language.
  private async change<K extends MethodName>(what: [string, Record<string, string>], done: () => string, name: K, ...args: Parameters<Methods[K]>): Promise<boolean> {
    if (this.busy) return false;
    this.busy = true;
    this.el.setAttribute("aria-busy", "true");
    try {
      const answer = await call(name, ...args);
      this.say(typeof answer === "number" ? () => tf("{done} {count}.", { done: done(), count: tf(answer === 1 ? "{n} tool" : "{n} tools", { n: answer }) }) : done);
      return true;
    } catch (err) {
      const reason = reasonOf(err);
      this.say(() => tf("{what} failed: {reason}", { what: tf(what[0], what[1]), reason: reason() }), true);
      reportFailure(() => tf(what[0], what[1]), err);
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
        ? await this.change(["Saving {name}", { name: existing.name }], () => tf("Saved {name}.", { name: existing.name }), "UpdateMCPServer", existing.name, input)
        : await this.change(input.name ? ["Adding {name}", { name: input.name }] : ["Adding the server", {}], () => tf("Added {name}:", { name: input.name }), "AddMCPServer", input);
      if (ok) close();
    };
    const form = serverForm(existing, existing ? t("Save") : t("Add"), (f) => void submit(f), close);
    this.formSlot.replaceChildren(form.el);
    form.el.querySelector<HTMLInputElement>("input:not([readonly])")?.focus();
  }

  private card(s: MCPServerView): HTMLElement {
    const el = h("article", { class: `mcp-server mcp-${s.status}`, attrs: { "aria-label": s.name } });
    el.dataset.server = s.name;
    el.dataset.status = s.status;
    el.append(h("header", { class: "mcp-server-head" }, h("h3", { class: "mcp-name" }, s.name), h("span", { class: "mcp-status" }, serverStatusWords(s.status)), h("span", { class: "mcp-transport" }, transportWords(s.transport))));
    if (s.heldBack) {
      el.append(
        h("div", { class: "mcp-held-back", attrs: { role: "note" } }, h("p", {}, s.heldBack), button(t("Trust this workspace on the hooks page"), () => this.ctx.open("hooks"))),
      );
      return el;
    }
    el.append(this.facts(s));
    if (s.error) el.append(h("p", { class: "mcp-error" }, s.error));
    if (s.nextStep) el.append(h("p", { class: "mcp-next-step" }, s.nextStep));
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
    fact(t("Start"), s.startIntent === "automatic" ? t("automatic") : s.startIntent === "off" ? t("off") : "", "mcp-start");
    fact(t("Tier"), tierWords(s.tier ?? ""), "mcp-tier");
    fact(t("Counts"), tf("{tools} tools, {prompts} prompts, {resources} resources", { tools: s.tools, prompts: s.prompts, resources: s.resources }), "mcp-counts");
    fact(t("Command"), [s.command ?? "", ...(s.args ?? [])].filter(Boolean).join(" "), "mcp-command");
    fact("URL", s.url ?? "", "mcp-url");
    fact(t("Environment"), (s.envKeys ?? []).join(", "), "mcp-env-keys");
    fact(t("Headers"), (s.headerKeys ?? []).join(", "), "mcp-header-keys");
    if (!s.configured) fact(t("Configuration"), t("not in any configuration file"), "mcp-unconfigured");
    return dl;
  }

  private auth(s: MCPServerView): HTMLElement | null {
    if (!s.authStatus && !s.authConfigured) return null;
    const el = h("div", { class: "mcp-auth" });
    if (s.authStatus) el.append(h("span", { class: "mcp-auth-status" }, AUTH_WORDS[s.authStatus] !== undefined ? t(AUTH_WORDS[s.authStatus]) : s.authStatus));
    if (s.authConfigured) el.append(h("span", { class: "mcp-auth-configured" }, t("Authentication is set")));
    const href = browserAddress(s.authUrl);
    // The window opens a link that leaves the page in the user's browser.
    if (href) el.append(h("a", { class: "mcp-auth-link", attrs: { href, target: "_blank", rel: "noopener noreferrer" } }, t("Sign in in your browser")));
    else if (s.authUrl) el.append(h("span", { class: "mcp-auth-url" }, s.authUrl));
    if (s.configured && s.authConfigured)
      el.append(
        button(t("Clear authentication"), () =>
          void this.change(["Clearing the authentication of {name}", { name: s.name }], () => tf("Cleared the authentication of {name}.", { name: s.name }), "ClearMCPServerAuthentication", s.name),
        ),
      );
    return el;
  }

  // The server's tools, and the ones trusted read-only even while it does not run.
  private tools(s: MCPServerView): HTMLElement {
    const trusted = new Set(s.trustedReadOnlyTools ?? []);
    const listed: MCPToolView[] = [...(s.toolList ?? [])];
    for (const name of trusted) if (!listed.some((l) => l.name === name)) listed.push({ name, description: "" });
    const ul = h("ul", { class: "mcp-tools", attrs: { "aria-label": tf("Tools of {name}", { name: s.name }) } });
    for (const tool of listed) {
      const li = h("li", { class: "mcp-tool" }, h("span", { class: "mcp-tool-name" }, tool.name), tool.description ? h("span", { class: "mcp-tool-description" }, tool.description) : null);
      li.dataset.tool = tool.name;
      const named = { name: tool.name };
      if (tool.readOnlyHint) li.append(h("span", { class: "mcp-tool-hint" }, t("says it is read-only")));
      if (trusted.has(tool.name)) {
        li.classList.add("trusted");
        li.append(h("span", { class: "mcp-tool-trusted" }, t("trusted read-only")));
        if (s.configured)
          li.append(button(t("Untrust"), () => void this.change(["Untrusting {name}", named], () => tf("{name} is no longer trusted read-only.", named), "UntrustMCPServerTool", s.name, tool.name)));
      } else if (s.configured) {
        li.append(button(t("Trust read-only"), () => void this.change(["Trusting {name}", named], () => tf("{name} is trusted read-only.", named), "TrustMCPServerTool", s.name, tool.name)));
      }
      ul.append(li);
    }
    const hinted = (s.toolList ?? []).filter((tool) => tool.readOnlyHint && !trusted.has(tool.name)).map((tool) => tool.name);
    const wrap = h("div", { class: "mcp-tool-section" }, ul);
    if (s.configured && hinted.length > 0)
      wrap.append(
        button(t("Trust every tool that says it is read-only"), () =>
          void this.change(["Trusting the tools of {name}", { name: s.name }], () => tf("{names} are trusted read-only.", { names: hinted.join(", ") }), "TrustMCPServerTools", s.name, hinted),
        ),
      );
    return wrap;
  }

  private actions(s: MCPServerView): HTMLElement {
    const bar = h("div", { class: "mcp-actions" });
    const off = s.status === "disabled";
    const named = { name: s.name };
    bar.append(
      off
        ? button(t("Switch on in this tab"), () => void this.change(["Switching {name} on", named], () => tf("{name} is on in this tab.", named), "SetMCPServerEnabled", s.name, true))
        : button(t("Switch off in this tab"), () => void this.change(["Switching {name} off", named], () => tf("{name} is off in this tab.", named), "SetMCPServerEnabled", s.name, false)),
      button(t("Reconnect"), () => void this.change(["Reconnecting {name}", named], () => tf("{name} was reconnected.", named), "ReconnectMCPServer", s.name)),
    );
    if (s.configured) {
      const tier = select(
        [
          ["eager", tierWords("eager")],
          ["background", tierWords("background")],
        ],
        s.tier ?? "background",
      );
      // Setting a tier also turns the server's automatic start on; the list then shows
      // the tier as the loaded configuration resolves it.
      tier.addEventListener("change", () =>
        void this.change(["Setting the tier of {name}", named], () => tf("Set the tier of {name}; it starts automatically.", named), "SetMCPServerTier", s.name, tier.value),
      );
      bar.append(labelled(t("Tier"), tier), button(t("Edit"), () => this.openForm(s)));
    }
    bar.append(button(t("Remove"), () => void this.remove(s)));
    return bar;
  }

  private async remove(s: MCPServerView): Promise<void> {
    const where = s.configured ? t(" It is removed from every configuration file that lists it.") : "";
    const question = tf("MCP server {name} stops and is removed.", { name: JSON.stringify(s.name) }) + where;
    if (!(await confirmed(t("Remove this MCP server?"), question, "", t("Remove")))) return;
    await this.change(["Removing {name}", { name: s.name }], () => tf("Removed {name}.", { name: s.name }), "RemoveMCPServer", s.name);
  }
}

export const mcpPage: SettingsPage = {
  id: "mcp",
  title: "MCP servers",
  render: (ctx) => new McpPage(ctx).el,
};
