// Sending text that holds a secret: the back end refuses such a message until the
// person confirms, in its own native dialog, that this exact text may go to the
// tab's model. The page then asks for that one authorisation and sends the same text
// again, byte for byte, under a new submission id with the token. The text is held
// only for this round; a text edited afterwards needs an authorisation of its own.
import type { SubmissionReceipt, TrackedSubmitRequest } from "../../api/types";
import { call } from "../../api/client";
import { loadedForms, t, type WindowLanguage } from "../settings/words";

// The back end's refusal of a message holding a secret that has no authorisation of
// its own, known by its kind alone: its words are the back end's English, and a refusal
// of another kind (or words a peer wrote into one) must never start the confirmation.
export const SENSITIVE_REFUSAL = "sensitive-authorization-required";

// The English text, kept as the page's own marker of this refusal (compared as is);
// shown through the catalogue.
export const SENSITIVE_NOT_SENT =
  "The message was not sent: text holding secrets (keys, passwords, tokens) can only be sent after you confirm it in the " +
  "dialog that names the model, and only while protected knowledge is ready and its model-send policy is “ask every time”.";

export type TrackedMethod = "SubmitTrackedToTab" | "QueueTrackedToTab" | "SteerTrackedForTab";

export function isSensitiveRefusal(err: unknown): boolean {
  return (err as { kind?: unknown } | null)?.kind === SENSITIVE_REFUSAL;
}

// The failure of a message that was not sent, in the window's language of each moment
// it is read: the notice it becomes outlives the language it was said in, so its
// forms (as a back end's refusal gives them, reasonOf) look the words up when read.
function notSent(): Error {
  const forms: Partial<Record<WindowLanguage, string>> = {};
  for (const lang of ["en", "zh", "zh-TW"] as const) {
    Object.defineProperty(forms, lang, {
      enumerable: true,
      get: () => (lang === "en" ? SENSITIVE_NOT_SENT : (loadedForms().get(lang)?.[SENSITIVE_NOT_SENT] ?? SENSITIVE_NOT_SENT)),
    });
  }
  return Object.assign(new Error(t(SENSITIVE_NOT_SENT)), { forms });
}

// The message sent; when the back end wants an authorisation, asked for and sent
// again once. A declined or refused authorisation rejects with SENSITIVE_NOT_SENT in
// the interface's language, said again after a change of language (notSent).
export async function sendTrackedWithConfirmation(
  method: TrackedMethod,
  tab: string,
  request: TrackedSubmitRequest,
  nextId: () => string,
): Promise<SubmissionReceipt> {
  try {
    return await call(method, tab, request);
  } catch (err) {
    if (!isSensitiveRefusal(err)) throw err;
  }
  let authorization: string;
  try {
    authorization = (await call("KnowledgeAuthorizeSensitiveSubmission", { tabId: tab, input: request.input })).authorization;
  } catch {
    throw notSent();
  }
  try {
    return await call(method, tab, { ...request, submissionId: nextId(), sensitiveAuthorization: authorization });
  } catch (err) {
    throw isSensitiveRefusal(err) ? notSent() : err;
  }
}
