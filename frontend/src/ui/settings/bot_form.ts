// The bots page's form: the controls of what a person edits by hand (the bots'
// model, approval mode and step limit, who may talk to them, the built-in QQ bot and
// each installed connection), read back into the record a save sends. A save's
// refusal names the setting it is about as data beside its words (the rejection's
// `field`, one of the names of the form's error places); the form shows it there.
import type { BotSettingsConnectionView, BotSettingsEditableView, BotSettingsPageView } from "../../api/types";
import { button, h } from "../dom";
import { checkbox, labelled, select, textInput } from "./fields";
import { connectionPlatformName, platformName } from "./bot_pairing";
import { lastFailureText } from "./bot_failure";
import { reasonOf } from "../notices";
import { sayInto, t, tf, timeLocale } from "./words";

// A connection's stored status in the interface's language; a status the program does
// not write (one typed into the settings file) shows as it is.
function connectionStatusWord(status: string): string {
  if (status === "connected") return t("connected");
  if (status === "degraded") return t("degraded");
  if (status === "pending") return t("pending");
  if (status === "error") return t("error");
  if (status === "disabled") return t("disabled");
  return status || t("unknown");
}

// A date the settings store (RFC 3339) in the interface's language and its way of
// writing dates; one that does not read as a date shows as it is.
function storedTime(stored: string): string {
  const at = stored.trim() ? new Date(stored) : null;
  return at && !Number.isNaN(at.getTime()) ? at.toLocaleString(timeLocale()) : stored;
}

const BOT_MODES: Array<[string, string]> = [
  ["ask", "Ask before tools run"],
  ["auto", "Run safe tools, ask for the rest"],
  ["yolo", "Run every tool without asking"],
];

// The allowlist's lists, each edited as one entry per line.
const LISTS: Array<[keyof BotSettingsEditableView["allowlist"], string]> = [
  ["qqUsers", "QQ users"],
  ["qqGroups", "QQ groups"],
  ["feishuUsers", "Feishu/Lark users"],
  ["feishuGroups", "Feishu/Lark groups"],
  ["weixinUsers", "WeChat users"],
  ["weixinGroups", "WeChat groups"],
];

function lines(text: string): string[] {
  return text
    .split("\n")
    .map((s) => s.trim())
    .filter((s) => s !== "");
}

function area(values: string[]): HTMLTextAreaElement {
  const el = h("textarea", { attrs: { rows: "3", spellcheck: "false" } });
  el.value = values.join("\n");
  return el;
}

function field<E extends HTMLElement>(name: string, control: E): E {
  control.dataset.field = name;
  return control;
}

// The place beside a setting where its refusal is said.
function errorSlot(name: string): HTMLElement {
  return h("p", { class: "settings-field-error", attrs: { "data-error-for": name, role: "alert" } });
}

// The setting a save's refusal is about, as the back end named it; "" for none.
function refusedField(err: unknown): string {
  const field = (err as { field?: unknown } | null)?.field;
  return typeof field === "string" ? field : "";
}

// A form's unsaved edits: what it would send, what it was built from, and the
// connections marked for removal.
export interface BotFormEdits {
  draft: BotSettingsEditableView;
  base: BotSettingsEditableView;
  removed: string[];
}

export interface BotFormCallbacks {
  // Removing a connection asks first; resolves to whether the person agreed.
  confirmRemove(c: BotSettingsConnectionView): Promise<boolean>;
  // The diagnosis and test controls of a connection row, when the page has them.
  connectionActions?(c: BotSettingsConnectionView): HTMLElement | null;
}

// One page view as controls; read() gives the edited record.
export class BotForm {
  readonly el = h("div", { class: "bot-form" });
  private readonly readers: Array<(out: BotSettingsEditableView) => void> = [];
  private removed = new Set<string>();
  private rows = new Map<string, HTMLElement>();

  constructor(
    private readonly view: BotSettingsPageView,
    private readonly callbacks: BotFormCallbacks,
  ) {
    this.el.dataset.revision = view.revision;
    this.el.append(this.general(), this.allowlist(), this.qq(), this.connections());
  }

  read(): BotSettingsEditableView {
    const out = this.base();
    for (const r of this.readers) r(out);
    out.connections = out.connections.filter((c) => !this.removed.has(c.id));
    return out;
  }

  // Shows a refusal beside its setting, said again after a change of language where
  // the back end gave its other forms; false when it names none the form has.
  showError(err: unknown): boolean {
    this.clearErrors();
    const name = refusedField(err);
    const slot = name ? this.el.querySelector<HTMLElement>(`[data-error-for="${CSS.escape(name)}"]`) : null;
    if (!slot) return false;
    sayInto(slot, reasonOf(err));
    return true;
  }

  clearErrors(): void {
    for (const e of this.el.querySelectorAll<HTMLElement>("[data-error-for]")) sayInto(e, "");
  }

  // Puts the edits a draft made to its base into this form (one read again after a
  // conflict): only what the person changed, so a change made elsewhere to another
  // setting stays; connections are matched by id, and one gone meanwhile is skipped.
  apply(edits: BotFormEdits): void {
    const { draft, base, removed } = edits;
    const set = (root: ParentNode, name: string, value: string | boolean, was: string | boolean) => {
      if (value === was) return;
      const el = root.querySelector<HTMLInputElement>(`[data-field="${name}"]`);
      if (!el) return;
      if (typeof value === "boolean") el.checked = value;
      else el.value = value;
      el.dispatchEvent(new Event("change"));
    };
    set(this.el, "bot-model", draft.model, base.model);
    set(this.el, "bot-approval", draft.toolApprovalMode, base.toolApprovalMode);
    set(this.el, "bot-max-steps", String(draft.maxSteps), String(base.maxSteps));
    set(this.el, "bot-allowlist-enabled", draft.allowlist.enabled, base.allowlist.enabled);
    set(this.el, "bot-allow-all", draft.allowlist.allowAll, base.allowlist.allowAll);
    for (const [key] of LISTS)
      set(this.el, `bot-${key}`, (draft.allowlist[key] as string[]).join("\n"), (base.allowlist[key] as string[]).join("\n"));
    set(this.el, "bot-qq-enabled", draft.qq.enabled, base.qq.enabled);
    set(this.el, "bot-qq-app-id", draft.qq.appId, base.qq.appId);
    set(this.el, "bot-qq-secret-env", draft.qq.appSecretEnv, base.qq.appSecretEnv);
    set(this.el, "bot-qq-sandbox", draft.qq.sandbox, base.qq.sandbox);
    set(this.el, "bot-qq-private-domain", draft.qq.privateDomain, base.qq.privateDomain);
    for (const c of draft.connections) {
      const row = this.rows.get(c.id);
      const was = base.connections.find((b) => b.id === c.id);
      if (!row || !was) continue;
      set(row, "conn-enabled", c.enabled, was.enabled);
      set(row, "conn-model", c.model, was.model);
      set(row, "conn-workspace", c.workspaceRoot, was.workspaceRoot);
      set(row, "conn-secret-env", c.credential.appSecretEnv, was.credential.appSecretEnv);
      set(row, "conn-token-env", c.credential.tokenEnv, was.credential.tokenEnv);
    }
    for (const id of removed) this.rows.get(id)?.querySelector(".bot-connection-remove")?.dispatchEvent(new CustomEvent("bot-remove"));
  }

  // What the person changed so far, against the view the form was built from.
  edits(): BotFormEdits {
    return { draft: this.read(), base: this.base(), removed: [...this.removed] };
  }

  private base(): BotSettingsEditableView {
    const v = this.view;
    return structuredClone({ model: v.model, toolApprovalMode: v.toolApprovalMode, maxSteps: v.maxSteps, allowlist: v.allowlist, qq: v.qq, connections: v.connections });
  }


  private general(): HTMLElement {
    const v = this.view;
    const model = field("bot-model", textInput(v.model));
    model.placeholder = t("the default model");
    const mode = field("bot-approval", select(BOT_MODES.map(([m, w]): [string, string] => [m, t(w)]), v.toolApprovalMode));
    const warning = h("p", { class: "settings-warning bot-yolo-warning" }, t("Tools then run without asking anyone, whoever writes to the bot."));
    const showWarning = () => (warning.hidden = mode.value !== "yolo");
    mode.addEventListener("change", showWarning);
    showWarning();
    const steps = field("bot-max-steps", textInput(String(v.maxSteps), "number"));
    steps.min = "0";
    this.readers.push((out) => {
      out.model = model.value.trim();
      out.toolApprovalMode = mode.value;
      // A text that is not a whole number goes as it reads, so the back end's own
      // check says what is wrong with it rather than the form guessing a value.
      const n = Number(steps.value.trim());
      out.maxSteps = steps.value.trim() === "" ? 0 : Number.isInteger(n) ? n : -1;
    });
    return h(
      "fieldset",
      { class: "bot-general" },
      h("legend", {}, t("Bot sessions")),
      labelled(t("Model of the bots"), model),
      errorSlot("model"),
      labelled(t("Tool approval of the bots"), mode),
      warning,
      errorSlot("approval"),
      labelled(t("Step limit (0 for no limit)"), steps),
      errorSlot("max-steps"),
    );
  }

  private allowlist(): HTMLElement {
    const a = this.view.allowlist;
    const enabled = field("bot-allowlist-enabled", checkbox(a.enabled));
    const all = field("bot-allow-all", checkbox(a.allowAll));
    const warning = h("p", { class: "settings-warning bot-allow-all-warning" }, t("Everyone who finds the bot can then talk to it and run its tools."));
    const showWarning = () => (warning.hidden = !all.checked);
    all.addEventListener("change", showWarning);
    showWarning();
    const lists = LISTS.map(([key, label]) => {
      const el = field(`bot-${key}`, area(a[key] as string[]));
      this.readers.push((out) => {
        (out.allowlist[key] as string[]) = lines(el.value);
      });
      return labelled(t(label), el, t("One entry per line."));
    });
    this.readers.push((out) => {
      out.allowlist.enabled = enabled.checked;
      out.allowlist.allowAll = all.checked;
    });
    return h(
      "fieldset",
      { class: "bot-allowlist" },
      h("legend", {}, t("Who may talk to the bots")),
      labelled(t("Use the allowlist"), enabled),
      labelled(t("Allow everyone"), all),
      warning,
      ...lists,
      errorSlot("allowlist"),
    );
  }

  private qq(): HTMLElement {
    const q = this.view.qq;
    const enabled = field("bot-qq-enabled", checkbox(q.enabled));
    const appId = field("bot-qq-app-id", textInput(q.appId));
    const env = field("bot-qq-secret-env", textInput(q.appSecretEnv));
    const sandbox = field("bot-qq-sandbox", checkbox(q.sandbox));
    const privateDomain = field("bot-qq-private-domain", checkbox(q.privateDomain));
    this.readers.push((out) => {
      out.qq.enabled = enabled.checked;
      out.qq.appId = appId.value.trim();
      out.qq.appSecretEnv = env.value.trim();
      out.qq.sandbox = sandbox.checked;
      out.qq.privateDomain = privateDomain.checked;
    });
    return h(
      "fieldset",
      { class: "bot-qq" },
      h("legend", {}, t("Built-in QQ bot")),
      labelled(t("Run the QQ bot"), enabled),
      labelled(t("QQ app id"), appId),
      labelled(t("Variable holding the QQ app secret"), env),
      h("span", { class: "bot-qq-secret-state", attrs: { "data-set": String(q.secretSet) } }, q.secretSet ? t("A secret is set.") : t("No secret is set.")),
      labelled(t("QQ sandbox"), sandbox),
      labelled(t("Private-domain QQ bot"), privateDomain, t("It hears every channel message, not only @ mentions.")),
      errorSlot("qq"),
    );
  }

  private connections(): HTMLElement {
    const list = h("div", { class: "bot-connection-list" });
    const conns = this.view.connections;
    if (!conns.length) list.append(h("p", { class: "bot-none" }, t("No bot connections are set up.")));
    for (const c of conns) list.append(this.connection(c));
    return list;
  }

  // A connection's row: what it is and how it fares, shown as text only, and the
  // settings of its own.
  private connection(c: BotSettingsConnectionView): HTMLElement {
    const name = c.label || c.id;
    const row = h("div", { class: "bot-connection", attrs: { "data-connection": c.id } });
    this.rows.set(c.id, row);
    const enabled = field("conn-enabled", checkbox(c.enabled));
    const model = field("conn-model", textInput(c.model));
    const workspace = field("conn-workspace", textInput(c.workspaceRoot));
    const secretEnv = field("conn-secret-env", textInput(c.credential.appSecretEnv));
    const tokenEnv = field("conn-token-env", textInput(c.credential.tokenEnv));
    this.readers.push((out) => {
      const o = out.connections.find((x) => x.id === c.id);
      if (!o) return;
      o.enabled = enabled.checked;
      o.model = model.value.trim();
      o.workspaceRoot = workspace.value.trim();
      o.credential.appSecretEnv = secretEnv.value.trim();
      o.credential.tokenEnv = tokenEnv.value.trim();
    });
    // The platform and its domain by their names in the interface's language.
    const platform = connectionPlatformName(c.provider, c.domain);
    const remove = button(t("Remove"), () => {
      void this.callbacks.confirmRemove(c).then((yes) => {
        if (yes) markRemoved();
      });
    }, { class: "bot-connection-remove" });
    const markRemoved = () => {
      this.removed.add(c.id);
      row.classList.add("bot-connection-removed");
      row.dataset.removed = "true";
      remove.disabled = true;
      remove.textContent = t("Removed when saved");
    };
    remove.addEventListener("bot-remove", markRemoved);
    // A saved connection's last failure is a text of the settings file, written by
    // whoever wrote the file: it has no kind, and is said as it stands. A connection
    // written there by hand has no times: the facts it lacks are left out, not shown
    // as labels with nothing beside them.
    const facts: Array<[string, string, string | HTMLElement]> = [
      ["label", t("Name"), name],
      ["platform", t("Platform"), platform],
      ["status", t("Status"), connectionStatusWord(c.status)],
      ["secret", t("Secret"), c.credential.secretSet ? t("available") : t("not available")],
      ["last-error", t("Last error"), c.lastError ? lastFailureText(c.lastError, undefined, platformName(c.provider)) : t("none")],
      ["created", t("Made"), storedTime(c.createdAt)],
      ["updated", t("Changed"), storedTime(c.updatedAt)],
    ].filter(([, , value]) => value !== "") as Array<[string, string, string | HTMLElement]>;
    row.append(
      h("h4", { class: "bot-connection-name" }, name),
      h("dl", { class: "bot-connection-facts" }, ...facts.flatMap(([key, label, value]) => [h("dt", {}, label), h("dd", { attrs: { "data-fact": key } }, value)])),
      labelled(tf("Run {name}", { name }), enabled),
      labelled(t("Model"), model, t("Empty uses the bots' model.")),
      labelled(t("Workspace folder"), workspace),
      labelled(t("Variable holding the app secret"), secretEnv),
      labelled(t("Variable holding the token"), tokenEnv),
      errorSlot(`connection:${c.id}`),
      this.callbacks.connectionActions?.(c) ?? "",
      remove,
    );
    return row;
  }
}
