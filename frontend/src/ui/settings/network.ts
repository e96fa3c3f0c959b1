// The network page: the proxy the program's requests go through. Mode, type and port
// are changed through the typed settings path, which keeps a snapshot of the
// settings before each change; the address fields, the user name and the password
// are saved together through the network setter, since a snapshot never holds an
// address's credentials or the password and the typed path refuses what it could not
// undo. The password is write-only: the page shows only whether one is set.
import type { SettingsDomainView, SettingsView } from "../../api/types";
import { call } from "../../api/client";
import { button, h } from "../dom";
import { reasonOf, reportFailure } from "../notices";
import type { SettingsContext, SettingsPage } from "./frame";
import { DomainForm, labelled, secretInput, select, textInput } from "./fields";
import { saidIn, say, t } from "./words";

const PROXY_MODES: Array<[string, string]> = [
  ["off", "No proxy"],
  ["env", "From the environment"],
  ["custom", "Custom proxy"],
  ["auto", "Automatic"],
];
const PROXY_TYPES: Array<[string, string]> = [
  ["socks5", "SOCKS5"],
  ["http", "HTTP"],
  ["https", "HTTPS"],
];

// What the typed network change adds to its answer: the snapshot it took first.
const SNAPSHOT_TAKEN = "A snapshot of the settings was taken before the change; the snapshots page can restore it.";

function render(ctx: SettingsContext): HTMLElement {
  const body = h("div", { class: "settings-network" });
  const fields = h("div", { class: "settings-fields" });
  const form = new DomainForm(ctx, "network", (view) => draw(view));
  let legacy: SettingsView["network"] | null = null;

  const send = async (change: Parameters<DomainForm["send"]>[0]) => {
    const view = await form.send(change);
    // Said after what the save said, each in the language of the moment.
    const saved = saidIn(form.status);
    if (view?.applied) form.say(() => `${say(saved)} ${t(SNAPSHOT_TAKEN)}`);
  };

  // The addresses and the user name as the network setter stores them, over the
  // stored mode, type and port; the password only when one was typed (a blank one
  // keeps the stored password).
  const saveAddress = async (inputs: { url: HTMLInputElement; noProxy: HTMLInputElement; server: HTMLInputElement; user: HTMLInputElement; password: HTMLInputElement }) => {
    const view = form.view?.network;
    if (!view) return;
    const password = inputs.password.value;
    inputs.password.value = "";
    try {
      await call("SetNetwork", view.proxyMode, inputs.url.value, inputs.noProxy.value, view.proxy.type, inputs.server.value, view.proxy.port, inputs.user.value, password);
    } catch (err) {
      form.say(reasonOf(err), true);
      reportFailure("Saving the proxy", err);
      return;
    }
    await reload();
    form.say(() => t("Saved. Open tabs use the new proxy from their next turn."));
  };

  // Through the setter: a snapshot never holds the password, so the typed change
  // refuses to clear it as a change it could not undo.
  const clearPassword = async () => {
    try {
      await call("ClearNetworkPassword");
    } catch (err) {
      form.say(reasonOf(err), true);
      reportFailure("Clearing the proxy password", err);
      return;
    }
    await reload();
    form.say(() => t("The proxy password was cleared."));
  };

  const reload = async () => {
    try {
      legacy = (await call("Settings")).network;
    } catch (err) {
      reportFailure("Reading the proxy", err);
    }
    await form.load();
  };

  function draw(view: SettingsDomainView): void {
    const n = view.network;
    if (!n) return;
    const mode = select(PROXY_MODES.map(([v, w]): [string, string] => [v, t(w)]), n.proxyMode);
    mode.addEventListener("change", () => void send({ fieldId: "network-proxy-mode", network: { proxyMode: mode.value } }));
    const type = select(PROXY_TYPES, n.proxy.type);
    type.addEventListener("change", () => void send({ fieldId: "network-type", network: { type: type.value } }));
    const port = textInput(String(n.proxy.port), "number");
    port.min = "0";
    port.max = "65535";
    port.addEventListener("change", () => {
      const value = Number(port.value);
      if (!Number.isInteger(value) || value < 0 || value > 65535) {
        form.say(() => t("The port is a whole number from 0 to 65535."), true);
        return;
      }
      void send({ fieldId: "network-port", network: { port: value } });
    });
    const url = textInput(legacy?.proxyUrl ?? n.proxyUrl);
    const noProxy = textInput(legacy?.noProxy ?? n.noProxy);
    const server = textInput(legacy?.proxy.server ?? n.proxy.server);
    const user = textInput(legacy?.proxy.username ?? "");
    const password = secretInput(n.proxy.passwordConfigured);
    const inputs = { url, noProxy, server, user, password };
    fields.replaceChildren(
      labelled(t("Proxy mode"), mode),
      labelled(t("Proxy type"), type),
      labelled(t("Proxy port"), port),
      labelled(t("Proxy URL"), url),
      labelled(t("No proxy for"), noProxy, t("Hosts reached directly, separated by commas.")),
      labelled(t("Proxy server"), server),
      labelled(t("Proxy user name"), user),
      labelled(t("Proxy password"), password),
      h("p", { class: "settings-secret-state" }, n.proxy.passwordConfigured ? t("A proxy password is set.") : t("No proxy password is set.")),
      h(
        "div",
        { class: "settings-actions" },
        button(t("Save proxy address"), () => void saveAddress(inputs)),
        button(t("Clear password"), () => void clearPassword()),
      ),
    );
  }

  body.append(fields, form.status);
  void reload();
  return body;
}

export const networkPage: SettingsPage = { id: "network", title: "Network", domain: true, render };
