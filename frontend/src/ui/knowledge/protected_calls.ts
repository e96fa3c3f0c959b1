// Every protected action runs one way: the person confirms it in the back end's
// native dialog, and the capability that comes back pays for exactly one call, made
// at once. A capability is never kept or used twice, and a failed call is never
// repeated by the page: a new try needs a new confirmation.
import type { KnowledgeProtectedActionRequest } from "../../api/types";
import { call } from "../../api/client";

export const PROTECTED_UNAVAILABLE = "protected knowledge is unavailable";

// The back end's refusal after the device owner's password was asked: unavailable,
// with the reason after it.
const WRONG_PASSWORD = `${PROTECTED_UNAVAILABLE}: protected authentication failed`;
const PASSWORD_CLOSED = `${PROTECTED_UNAVAILABLE}: protected authentication was cancelled`;

// Why an action did not happen, in the person's words.
export class ProtectedNotDone extends Error {
  constructor(readonly stage: "declined" | "refused" | "wrong-password" | "password-closed") {
    super(
      stage === "declined"
        ? "was not carried out: it was not confirmed, or protected knowledge is unavailable."
        : "did not happen: protected knowledge is unavailable.",
    );
    this.name = "ProtectedNotDone";
  }
}

function refusal(err: unknown): ProtectedNotDone {
  const text = err instanceof Error ? err.message : String(err);
  if (text === WRONG_PASSWORD) return new ProtectedNotDone("wrong-password");
  if (text === PASSWORD_CLOSED) return new ProtectedNotDone("password-closed");
  return new ProtectedNotDone("refused");
}

export async function confirmedCall<T>(
  request: KnowledgeProtectedActionRequest,
  act: (capability: string) => Promise<T>,
): Promise<T> {
  let capability: string;
  try {
    capability = (await call("KnowledgeConfirmProtectedAction", request)).capability;
  } catch {
    throw new ProtectedNotDone("declined");
  }
  try {
    return await act(capability);
  } catch (err) {
    throw refusal(err);
  }
}
