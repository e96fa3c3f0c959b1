// Every protected action runs one way: the person confirms it in the back end's
// native dialog, and the capability that comes back pays for exactly one call, made
// at once. A capability is never kept or used twice, and a failed call is never
// repeated by the page: a new try needs a new confirmation.
import type { KnowledgeProtectedActionRequest } from "../../api/types";
import { call } from "../../api/client";
import { t, tf } from "../settings/words";

export const PROTECTED_UNAVAILABLE = "protected knowledge is unavailable";
// The back end's refusals that are about what the person gave, not about the vault:
// each has words of its own, where every other refusal reads as "unavailable".
export const OWNER_PASSWORD_REFUSED = "protected knowledge: the device owner's password was not accepted";
export const OWNER_CHECK_REFUSED = "protected knowledge: the system would not check the device owner's password now";
export const IMPORT_PASSPHRASE = "protected knowledge: the archive does not open with this passphrase";
export const IMPORT_NOT_ARCHIVE = "protected knowledge: the file is not a sealed archive";
export const IMPORT_CONFLICT = "protected knowledge: an item of the archive is already here";
// Not the vault's fault nor the person's input: the disk is full, and freeing space mends it.
export const DISK_FULL = "protected knowledge: the disk is full";

// The bridge's refusal of a call the system would not start a thread for, by its
// kind: the call itself never ran.
const NO_THREAD = "no_thread";

export type ProtectedRefusal =
  | "unavailable"
  | "no_thread"
  | "password"
  | "system"
  | "passphrase"
  | "not_archive"
  | "conflict"
  | "disk_full";

// The one cause a refusal names; anything the page does not know is "unavailable".
export function refusalOf(err: unknown): ProtectedRefusal {
  if (err instanceof Error && (err as Error & { kind?: unknown }).kind === NO_THREAD) return "no_thread";
  const text = err instanceof Error ? err.message : "";
  if (text === OWNER_PASSWORD_REFUSED) return "password";
  if (text === OWNER_CHECK_REFUSED || text.startsWith(`${OWNER_CHECK_REFUSED}: `)) return "system";
  if (text === IMPORT_PASSPHRASE) return "passphrase";
  if (text === IMPORT_NOT_ARCHIVE) return "not_archive";
  if (text === IMPORT_CONFLICT) return "conflict";
  if (text === DISK_FULL) return "disk_full";
  return "unavailable";
}

// What the system said in its own words as it would not check the password (such as
// "The account is locked due to 3 failed logins."), or "" when it said nothing.
export function systemSaid(err: unknown): string {
  const text = err instanceof Error ? err.message : "";
  return text.startsWith(`${OWNER_CHECK_REFUSED}: `) ? text.slice(OWNER_CHECK_REFUSED.length + 2).trim() : "";
}

// The back end's refusal after the device owner's password was asked: unavailable,
// with the reason after it.
const WRONG_PASSWORD = `${PROTECTED_UNAVAILABLE}: protected authentication failed`;
const PASSWORD_CLOSED = `${PROTECTED_UNAVAILABLE}: protected authentication was cancelled`;
// The person pressed Cancel in (or closed) the confirmation window: their choice, with
// nothing shown or changed, and nothing a restart of protected knowledge would mend.
const CONFIRMATION_CANCELLED = `${PROTECTED_UNAVAILABLE}: the confirmation was cancelled`;

// Whether a refused confirmation was the person's own Cancel.
export function confirmationCancelled(err: unknown): boolean {
  return (err instanceof Error ? err.message : "") === CONFIRMATION_CANCELLED;
}

// Why an action did not happen, in the person's words.
export class ProtectedNotDone extends Error {
  constructor(
    readonly stage: "declined" | "cancelled" | "refused" | "password-closed",
    readonly cause: ProtectedRefusal = "unavailable",
    // The system's own words of why it would not check the password; "" for none.
    readonly said = "",
  ) {
    super(
      stage === "cancelled"
        ? t("was not carried out: you cancelled it in the confirmation window. Nothing was shown or changed.")
        : stage === "declined"
        ? t("was not carried out: it was not confirmed, or protected knowledge is unavailable.")
        : cause === "password"
          ? t("did not happen: the password you typed was not accepted. It must be the password you log in to this computer with. Nothing was changed; try again to be asked once more.")
          : cause === "system"
            ? said
              ? tf("did not happen: this computer would not check your password now. It said: “{said}” Nothing was shown or changed; wait a while and try again.", { said })
              : t("did not happen: this computer would not check your password now, as it does after too many wrong passwords or while your account may not sign in. Nothing was shown or changed; wait a while and try again.")
            : cause === "no_thread"
              ? t("did not happen: this computer would not start another thread for Kestrune now: too many programs are running, or memory is short. Nothing was shown or changed; close some programs and try again.")
            : cause === "disk_full"
              ? t("did not happen: the disk is full, so nothing could be kept and nothing was changed. Free some space, then try again.")
              : t("did not happen: protected knowledge is unavailable."),
    );
    this.name = "ProtectedNotDone";
  }
}

function refusal(err: unknown): ProtectedNotDone {
  const text = err instanceof Error ? err.message : String(err);
  if (text === WRONG_PASSWORD) return new ProtectedNotDone("refused", "password");
  if (text === PASSWORD_CLOSED) return new ProtectedNotDone("password-closed");
  return new ProtectedNotDone("refused", refusalOf(err), systemSaid(err));
}

export async function confirmedCall<T>(
  request: KnowledgeProtectedActionRequest,
  act: (capability: string) => Promise<T>,
): Promise<T> {
  let capability: string;
  try {
    capability = (await call("KnowledgeConfirmProtectedAction", request)).capability;
  } catch (err) {
    // A confirmation the system had no thread for was never asked.
    if (refusalOf(err) === "no_thread") throw new ProtectedNotDone("refused", "no_thread");
    throw new ProtectedNotDone(confirmationCancelled(err) ? "cancelled" : "declined");
  }
  try {
    return await act(capability);
  } catch (err) {
    throw refusal(err);
  }
}
