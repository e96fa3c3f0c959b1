// The sandbox page: the bash sandbox, its network and the preferred shell through
// typed changes (each refused value stays in its field with the reason beside it),
// and the workspace root and writable folders through the sandbox setter, since the
// settings snapshots taken before a typed change hold no paths and could not undo them.
import type { SettingsDomainView, SettingsSandboxDomainView } from "../../api/types";
import { call } from "../../api/client";
import { h, button } from "../dom";
import { reportFailure } from "../notices";
import type { SettingsContext, SettingsPage } from "./frame";
import { DomainForm, checkbox, labelled, refusalWords, textInput } from "./fields";
import { t } from "./words";

// A free text field with the accepted words offered; what is typed by hand is sent
// as typed, and the back end says when it is not one of them.
function wordInput(value: string, words: string[], id: string): [HTMLInputElement, HTMLDataListElement] {
  const list = h("datalist", { id }, ...words.map((w) => h("option", { attrs: { value: w } })));
  const input = textInput(value);
  input.setAttribute("list", id);
  return [input, list];
}

// Sends the field when the user commits it (Enter, or leaving the field), once per
// value.
function onCommit(input: HTMLInputElement, send: (value: string) => void): void {
  let sent = input.value;
  const commit = () => {
    if (input.value === sent) return;
    sent = input.value;
    send(input.value);
  };
  input.addEventListener("change", commit);
  input.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && !e.isComposing) commit();
  });
}

function render(ctx: SettingsContext): HTMLElement {
  const fields = h("div", { class: "settings-fields" });
  const folders = h("div", { class: "settings-fields settings-folders" });
  const form: DomainForm = new DomainForm(ctx, "sandbox", (view) => draw(view));
  const root = h("div", { class: "settings-sandbox" }, fields, folders, form.status);
  let paths: { workspaceRoot: string; allowWrite: string[] } | null = null;

  function draw(view: SettingsDomainView): void {
    root.dataset.revision = view.revision;
    const s = view.sandbox;
    if (!s) return;
    const [bash, bashWords] = wordInput(s.bash, ["enforce", "off"], "settings-sandbox-bash-words");
    bash.dataset.field = "sandbox-bash";
    onCommit(bash, (v) => void form.send({ fieldId: "sandbox-bash", sandbox: { bash: v } }));
    const network = checkbox(s.network);
    network.dataset.field = "sandbox-network";
    network.addEventListener("change", () => void form.send({ fieldId: "sandbox-network", sandbox: { network: network.checked } }));
    const [shell, shellWords] = wordInput(s.shell, ["auto", "bash", "powershell", "pwsh"], "settings-sandbox-shell-words");
    shell.dataset.field = "sandbox-shell";
    onCommit(shell, (v) => void form.send({ fieldId: "sandbox-shell", sandbox: { shell: v } }));
    fields.replaceChildren(
      labelled(t("Bash sandbox"), bash, t("enforce or off")),
      bashWords,
      labelled(t("Network inside the sandbox"), network),
      labelled(t("Preferred shell"), shell, t("auto, bash, powershell or pwsh")),
      shellWords,
    );
    drawFolders(s);
  }

  function drawFolders(s: SettingsSandboxDomainView): void {
    const workspace = textInput(paths?.workspaceRoot ?? "");
    workspace.dataset.field = "sandbox-workspace-root";
    const writable = h("textarea", { attrs: { rows: "3", spellcheck: "false" } });
    writable.value = (paths?.allowWrite ?? []).join("\n");
    writable.dataset.field = "sandbox-allow-write";
    const save = button(t("Save the folders"), () => {
      const list = writable.value.split("\n").map((l) => l.trim()).filter((l) => l !== "");
      void saveFolders(s, workspace.value.trim(), list);
    });
    save.dataset.field = "sandbox-save-folders";
    folders.replaceChildren(
      labelled(t("Workspace root"), workspace),
      labelled(t("Writable folders"), writable, t("One folder per line.")),
      h("div", { class: "settings-actions" }, save, h("small", { class: "settings-hint" }, t("The folders are saved at once and the active tab is rebuilt; the settings snapshots do not hold paths."))),
    );
  }

  // The setter takes the whole sandbox: the other three go as the view has them.
  function saveFolders(s: SettingsSandboxDomainView, workspaceRoot: string, allowWrite: string[]): Promise<void> {
    return form.during(() => setFolders(s, workspaceRoot, allowWrite));
  }

  async function setFolders(s: SettingsSandboxDomainView, workspaceRoot: string, allowWrite: string[]): Promise<void> {
    try {
      await call("SetSandbox", s.bash, s.network, workspaceRoot, allowWrite, s.shell);
    } catch (err) {
      form.say(() => refusalWords(err), true);
      reportFailure("Saving the folders", err);
      return;
    }
    await readPaths();
    await form.load();
    form.say(() => t("Saved."));
  }

  async function readPaths(): Promise<void> {
    try {
      const sandbox = (await call("Settings")).sandbox;
      paths = { workspaceRoot: sandbox.workspaceRoot, allowWrite: sandbox.allowWrite ?? [] };
    } catch (err) {
      paths = null;
      reportFailure("Reading the sandbox folders", err);
    }
  }

  void form.during(async () => {
    await readPaths();
    await form.load();
  });
  return root;
}

export const sandboxPage: SettingsPage = { id: "sandbox", title: "Sandbox", domain: true, render };
