// A bot platform's failure in a person's words: the transport's and the platform's own
// texts say what failed in their terms (a host that did not resolve, a refusal with
// its code); the person reads what happened and what to do, with the text as it came
// kept beside it for whoever looks further.
import { h } from "../dom";
import { t, tf } from "./words";

const UNREACHABLE =
  /could not resolve|couldn't resolve|resolve host|failed to connect|couldn't connect|connection refused|network is unreachable|no route to host|timed out|timeout was reached|connection reset|ssl connect error|empty reply from server/i;
const REFUSED = /\(code -?\d+\)|\bcode[ =:]+-?\d+|\bHTTP \d{3}\b|\bstatus \d{3}\b|forbidden|unauthori[sz]ed/i;

// The sentence for a failure text; what is a cause of its own goes as it came.
export function failureWords(raw: string, platform = ""): string {
  const where = platform || t("the platform");
  if (UNREACHABLE.test(raw)) return tf("Kestrune could not reach {platform}: check that this computer is online, then try again.", { platform: where });
  if (REFUSED.test(raw)) return tf("{platform} refused it. What it said: {detail}", { platform: where, detail: raw });
  return raw;
}

// The words, and the raw text below them when the words replaced it.
export function failureText(raw: string, platform = "", cls = ""): HTMLElement {
  const words = failureWords(raw, platform);
  const el = h("div", { class: `bot-failure ${cls}`.trim() }, h("p", { class: "bot-failure-words" }, words));
  if (words !== raw && !words.includes(raw)) el.append(h("p", { class: "bot-failure-detail" }, tf("Details: {detail}", { detail: raw })));
  return el;
}

// A connection's last failure as the bots page shows it: in the person's words where
// the page knows the failure's shape, with the text as it came below them; any other
// text as it came, inside the page's own sentence, so that it never stands alone in
// the platform's or the transport's language.
export function lastFailureText(raw: string, platform = "", cls = ""): HTMLElement {
  if (failureWords(raw, platform) !== raw) return failureText(raw, platform, cls);
  return h("div", { class: `bot-failure ${cls}`.trim() }, h("p", { class: "bot-failure-words" }, tf("The connection failed: {detail}", { detail: raw })));
}
