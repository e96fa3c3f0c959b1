// A bot platform's failure in a person's words: the back end says what kind of failure
// it was (the platform out of reach, or its refusal), as it knows it from the failure
// itself; the words of the failure are in the interface's language or the platform's,
// so the page never reads a kind out of them. The person reads what happened and what
// to do, with the text as it came kept beside it for whoever looks further.
import { h } from "../dom";
import { t, tf } from "./words";

// The kinds the back end gives a failure (bot::FailureKind).
export type FailureKind = "unreachable" | "refused" | string;

// The sentence for a failure text of that kind; one of no kind the page knows goes as it came.
export function failureWords(raw: string, kind: FailureKind | undefined, platform = ""): string {
  const where = platform || t("the platform");
  if (kind === "unreachable") return tf("Kestrune could not reach {platform}: check that this computer is online, then try again.", { platform: where });
  if (kind === "refused") return tf("{platform} refused it. What it said: {detail}", { platform: where, detail: raw });
  return raw;
}

// The words, and the raw text below them when the words replaced it.
export function failureText(raw: string, kind: FailureKind | undefined, platform = "", cls = ""): HTMLElement {
  const words = failureWords(raw, kind, platform);
  const el = h("div", { class: `bot-failure ${cls}`.trim() }, h("p", { class: "bot-failure-words" }, words));
  if (words !== raw && !words.includes(raw)) el.append(h("p", { class: "bot-failure-detail" }, tf("Details: {detail}", { detail: raw })));
  return el;
}

// A connection's last failure as the bots page shows it: in the person's words where
// the back end said its kind, with the text as it came below them; any other text as
// it came, inside the page's own sentence, so that it never stands alone in the
// platform's or the transport's language.
export function lastFailureText(raw: string, kind: FailureKind | undefined, platform = "", cls = ""): HTMLElement {
  if (failureWords(raw, kind, platform) !== raw) return failureText(raw, kind, platform, cls);
  return h("div", { class: `bot-failure ${cls}`.trim() }, h("p", { class: "bot-failure-words" }, tf("The connection failed: {detail}", { detail: raw })));
}
