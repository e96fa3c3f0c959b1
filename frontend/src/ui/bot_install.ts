// Adding a WeChat or Feishu/Lark bot connection by QR code: the dialog starts the
// install, draws the code from the text the back end returns (never loading or
// opening that address), counts its lifetime down and polls one poll at a time at
// the interval it was given until the install ends. When WeChat asks for the code its
// phone shows, the dialog asks the person for it and hands it to the install.
// Cancelling, closing the dialog and leaving the page end the install on the back
// end too.
import type { BotInstallStartResult } from "../api/types";
import { call } from "../api/client";
import { button, h } from "./dom";
import { reasonOf } from "./notices";
import { errorText, failedLine } from "./settings/fields";
import { failureText } from "./settings/bot_failure";
import { sayInto, t, tf, type Saying } from "./settings/words";

const TARGETS: Array<[provider: string, domain: string, label: string]> = [
  ["weixin", "", "WeChat"],
  ["feishu", "feishu", "Feishu"],
  ["feishu", "lark", "Lark"],
];

type QrEncoder = typeof import("qrcode-generator");

// The encoder is a chunk of its own, fetched when an install starts (beside the
// install's own start) rather than with the settings pages; a fetch that failed is
// tried again the next time.
let encoder: Promise<QrEncoder> | null = null;
function qrEncoder(): Promise<QrEncoder> {
  encoder ??= import("qrcode-generator").then(
    (m) => m.default,
    (err) => {
      encoder = null;
      throw err;
    },
  );
  return encoder;
}

// The code as SVG. The encoder's SVG holds only its own path and sizes (the text
// encoded is not in it), and it is parsed as an SVG document, not as page markup.
export function qrSvg(qrcode: QrEncoder, text: string): SVGElement | null {
  const code = qrcode(0, "M");
  code.addData(text);
  code.make();
  const doc = new DOMParser().parseFromString(code.createSvgTag({ cellSize: 4, margin: 4, scalable: true }), "image/svg+xml");
  const svg = doc.documentElement;
  if (svg.namespaceURI !== "http://www.w3.org/2000/svg" || svg.querySelector("script, foreignObject")) return null;
  return document.importNode(svg, true) as unknown as SVGElement;
}

// Opens the dialog inside host (the bots page); changed runs when a connection was
// added.
export function openBotInstall(host: HTMLElement, changed: () => void): void {
  host.querySelector(".bot-install")?.dispatchEvent(new CustomEvent("bot-install-close"));
  const dialog = h("div", { class: "bot-install", attrs: { role: "dialog", "aria-label": t("Add a connection") } });
  const content = h("div", { class: "bot-install-body" });
  const messages = h("ol", { class: "bot-install-messages", attrs: { "aria-live": "polite" } });
  let installId = "";
  let ended = true;
  let pollTimer = 0;
  let tick = 0;
  let codeForm: HTMLFormElement | null = null;

  const cancel = () => {
    window.clearTimeout(pollTimer);
    window.clearInterval(tick);
    if (installId && !ended) void call("CancelBotConnectionInstall", installId).catch(() => undefined);
    ended = true;
  };
  const close = () => {
    cancel();
    observer.disconnect();
    dialog.remove();
  };
  // Leaving the page (another page, the window closed) takes the dialog away with it.
  const observer = new MutationObserver(() => {
    if (!dialog.isConnected) close();
  });
  // A message of the install's (the provider's words) stays as it came; the page's own
  // and a refusal's where the back end gave its forms turn with the language.
  const say = (text: Saying, kind = "") => {
    const li = h("li", { class: "bot-install-message" });
    sayInto(li, text);
    if (kind) li.dataset.kind = kind;
    messages.append(li);
  };
  // A failure the back end gave a kind: in the person's words with the next step, the
  // service's own words kept beside them.
  let where = () => "";
  const sayFailure = (raw: string, kind: string) => {
    if (!kind) return say(raw, "error");
    const li = h("li", { class: "bot-install-message", attrs: { "data-kind": "error", "data-failure": kind } });
    li.append(failureText(raw, kind, where()));
    messages.append(li);
  };
  const again = () => {
    dialog.dataset.state = "ended";
    content.append(button(t("Start again"), () => choose(), { class: "bot-install-again" }));
  };

  const poll = async () => {
    if (ended) return;
    let r;
    try {
      r = await call("PollBotConnectionInstall", installId);
    } catch (err) {
      if (ended) return;
      say(reasonOf(err), "error");
      schedule();
      return;
    }
    if (ended) return;
    if (r.message) say(r.message, r.status);
    if (r.status === "need_verifycode") askCode();
    // An install the back end no longer holds, or one that cannot go on, is over.
    if (r.status === "not_found" || r.status === "expired" || r.status === "failed") {
      ended = true;
      window.clearInterval(tick);
      if (r.error) sayFailure(r.error, r.errorKind ?? "");
      again();
      return;
    }
    if (r.status === "error" && r.error) sayFailure(r.error, r.errorKind ?? "");
    if (r.done) {
      ended = true;
      window.clearInterval(tick);
      dialog.dataset.state = "done";
      changed();
      return;
    }
    schedule();
  };
  // The code WeChat shows on the phone, typed here; asked again (the form cleared)
  // when the service says it was wrong.
  const askCode = () => {
    if (codeForm) {
      codeForm.querySelector("input")!.value = "";
      codeForm.querySelector("input")!.focus();
      return;
    }
    const input = h("input", {
      class: "bot-install-code-input",
      attrs: { type: "text", inputmode: "numeric", autocomplete: "one-time-code", "aria-label": t("Verification code shown in WeChat") },
    });
    const form = h(
      "form",
      { class: "bot-install-code" },
      h("label", {}, t("Verification code shown in WeChat"), input),
      h("button", { class: "bot-install-code-send", attrs: { type: "submit" } }, t("Send code")),
    );
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      const code = input.value.trim();
      if (!code || ended) return;
      void call("SubmitBotConnectionInstallCode", installId, code).then(
        () => say(() => t("Code sent; checking…"), "code"),
        (err) => say(reasonOf(err), "error"),
      );
    });
    codeForm = form;
    messages.before(form);
    input.focus();
  };
  let interval = 1;
  const schedule = () => {
    if (!ended) pollTimer = window.setTimeout(() => void poll(), interval * 1000);
  };

  const started = (s: BotInstallStartResult, qrcode: QrEncoder) => {
    installId = s.installId;
    codeForm = null;
    dialog.dataset.install = s.installId;
    interval = Math.max(1, s.interval || 1);
    ended = false;
    dialog.dataset.state = "polling";
    const svg = qrSvg(qrcode, s.url);
    const code = h("div", { class: "bot-install-qr", attrs: { role: "img", "aria-label": t("QR code to scan") } });
    if (svg) code.append(svg);
    let left = Math.max(0, s.expireIn);
    const countdown = h("p", { class: "bot-install-countdown" }, tf("{n} seconds left", { n: left }));
    tick = window.setInterval(() => {
      left = Math.max(0, left - 1);
      countdown.textContent = tf("{n} seconds left", { n: left });
    }, 1000);
    content.replaceChildren(
      code,
      s.userCode ? h("p", { class: "bot-install-user-code" }, tf("Code: {code}", { code: s.userCode })) : "",
      countdown,
      messages,
      button(t("Cancel"), () => close(), { class: "bot-install-cancel" }),
    );
    if (s.message) say(s.message, "start");
    schedule();
  };

  const start = async (provider: string, domain: string) => {
    cancel();
    messages.replaceChildren();
    content.replaceChildren(h("p", {}, t("Starting…")));
    dialog.dataset.state = "starting";
    const drawing = qrEncoder();
    drawing.catch(() => {});
    let s: BotInstallStartResult;
    try {
      s = await call("StartBotConnectionInstall", provider, domain);
    } catch (err) {
      content.replaceChildren(failedLine(err));
      again();
      return;
    }
    if (!dialog.isConnected) {
      if (s.ok && s.installId) void call("CancelBotConnectionInstall", s.installId).catch(() => undefined);
      return;
    }
    where = () => (s.provider === "weixin" ? t("WeChat") : s.domain === "lark" ? t("Lark") : t("Feishu"));
    if (!s.ok || !s.installId) {
      content.replaceChildren(s.message ? failureText(s.message, s.failureKind, where(), "settings-status-failed") : h("p", { class: "settings-status-failed" }, t("The install could not start.")));
      again();
      return;
    }
    let qrcode: QrEncoder;
    try {
      qrcode = await drawing;
    } catch (err) {
      // Without the code there is nothing to scan: the install started goes again.
      void call("CancelBotConnectionInstall", s.installId).catch(() => undefined);
      content.replaceChildren(h("p", { class: "settings-status-failed" }, tf("The QR code cannot be drawn: {reason}", { reason: errorText(err) })));
      again();
      return;
    }
    if (!dialog.isConnected) {
      void call("CancelBotConnectionInstall", s.installId).catch(() => undefined);
      return;
    }
    started(s, qrcode);
  };

  const choose = () => {
    cancel();
    installId = "";
    delete dialog.dataset.install;
    dialog.dataset.state = "choosing";
    content.replaceChildren(
      h("p", {}, t("Which platform does the bot join?")),
      ...TARGETS.map(([provider, domain, label]) => {
        const b = button(t(label), () => void start(provider, domain), { class: "bot-install-target" });
        b.dataset.target = domain || provider;
        return b;
      }),
    );
  };

  dialog.addEventListener("bot-install-close", close);
  dialog.addEventListener("keydown", (e) => {
    if (e.key === "Escape") {
      e.preventDefault();
      close();
    }
  });
  dialog.append(
    h("header", { class: "bot-install-header" }, h("h3", {}, t("Add a connection")), button(t("Close"), () => close(), { class: "bot-install-close" })),
    content,
  );
  host.append(dialog);
  observer.observe(document.body, { childList: true, subtree: true });
  choose();
  dialog.querySelector<HTMLButtonElement>(".bot-install-target")?.focus();
}
