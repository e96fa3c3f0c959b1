// A connection's checks on the bots page: the offline diagnosis of what is saved
// (with a diagnostic report made from it on request) and a test message sent to a
// chat. Every text from the back end is shown as text.
import type { BotConnectionDiagnostic, BotSettingsConnectionView } from "../../api/types";
import { call } from "../../api/client";
import { button, h } from "../dom";
import { failedLine, labelled, textInput } from "./fields";
import { t } from "./words";

function outcome(d: BotConnectionDiagnostic): HTMLElement[] {
  const facts: Array<[string, string, string]> = [
    ["status", t("Status"), d.status],
    ["message", t("Message"), d.message],
    ["code", t("Finding"), d.code],
  ];
  if (d.messageId) facts.push(["message-id", t("Message id"), d.messageId]);
  return [h("dl", { class: "bot-check-facts" }, ...facts.flatMap(([key, label, value]) => [h("dt", {}, label), h("dd", { attrs: { "data-fact": key } }, value)]))];
}

// The report made from a diagnosis, offered to copy.
function reportOffer(detail: string, out: HTMLElement): HTMLElement {
  return button(t("Create report"), () => {
    void (async () => {
      let text: string;
      try {
        text = await call("BuildDiagnosticReport", "bot", detail);
      } catch (err) {
        out.replaceChildren(failedLine(err));
        return;
      }
      const area = h("textarea", { class: "bot-report-text", attrs: { readonly: "", rows: "8", spellcheck: "false" } });
      area.value = text;
      const copy = button(t("Copy"), () => {
        area.select();
        void navigator.clipboard?.writeText(text).catch(() => undefined);
      }, { class: "bot-report-copy" });
      out.replaceChildren(labelled(t("Diagnostic report"), area), copy);
    })();
  }, { class: "bot-report-create" });
}

export function connectionChecks(c: BotSettingsConnectionView): HTMLElement {
  const result = h("div", { class: "bot-check-result", attrs: { "aria-live": "polite" } });
  const report = h("div", { class: "bot-report" });
  const chat = textInput("");
  chat.dataset.field = "conn-test-chat";
  chat.placeholder = t("the chat of the last test");
  const show = (d: BotConnectionDiagnostic, kind: string) => {
    result.dataset.kind = kind;
    result.replaceChildren(...outcome(d));
    report.replaceChildren();
    if (d.reportKind === "bot" && d.reportDetail) result.append(reportOffer(d.reportDetail, report));
  };
  const run = (kind: string, work: () => Promise<BotConnectionDiagnostic>) => {
    result.dataset.pending = "true";
    void work()
      .then((d) => show(d, kind))
      .catch((err) => {
        result.dataset.kind = kind;
        result.replaceChildren(failedLine(err));
      })
      .finally(() => delete result.dataset.pending);
  };
  const diagnose = button(t("Diagnose"), () => run("diagnose", () => call("DiagnoseBotConnection", c.id)), { class: "bot-diagnose" });
  const test = button(t("Send a test message"), () => run("test", () => call("TestBotConnection", c.id, chat.value.trim())), { class: "bot-test" });
  return h("div", { class: "bot-checks" }, diagnose, labelled(t("Chat id for the test"), chat), test, result, report);
}
