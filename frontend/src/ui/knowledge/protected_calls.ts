// Every protected action runs one way: the person confirms it in the back end's
// native dialog, and the capability that comes back pays for exactly one call, made
// at once. A capability is never kept or used twice, and a failed call is never
// repeated by the page: a new try needs a new confirmation.
import type { KnowledgeProtectedActionRequest } from "../../api/types";
import { call } from "../../api/client";
import { t, tf } from "../settings/words";

// The back end's refusals the page says otherwise than as "unavailable", known by
// their kind (the rejection's `kind`) and nothing else: their words are the back end's
// English, never read here, so a refusal reads alike in every interface language and
// no text the other side wrote can pass for one of them.
export const PASSWORD_REFUSED = "protected-password-refused";
export const OWNER_CHECK_REFUSED = "protected-owner-check-refused";
export const IMPORT_PASSPHRASE = "protected-import-passphrase";
export const IMPORT_NOT_ARCHIVE = "protected-import-not-archive";
export const IMPORT_CONFLICT = "protected-import-conflict";
// Not the vault's fault nor the person's input: the disk is full, and freeing space mends it.
export const DISK_FULL = "protected-disk-full";
// The person pressed Cancel in (or closed) the confirmation window: their choice, with
// nothing shown or changed, and nothing a restart of protected knowledge would mend.
export const CONFIRMATION_CANCELLED = "protected-confirmation-cancelled";
// The password window was closed without a password.
export const PASSWORD_CLOSED = "protected-password-closed";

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

const CAUSES: Record<string, ProtectedRefusal> = {
  [NO_THREAD]: "no_thread",
  [PASSWORD_REFUSED]: "password",
  [OWNER_CHECK_REFUSED]: "system",
  [IMPORT_PASSPHRASE]: "passphrase",
  [IMPORT_NOT_ARCHIVE]: "not_archive",
  [IMPORT_CONFLICT]: "conflict",
  [DISK_FULL]: "disk_full",
};

function kindOf(err: unknown): string {
  const kind = (err as { kind?: unknown } | null)?.kind;
  return typeof kind === "string" ? kind : "";
}

// The one cause a refusal names by its kind; anything the page does not know is "unavailable".
export function refusalOf(err: unknown): ProtectedRefusal {
  const kind = kindOf(err);
  return Object.prototype.hasOwnProperty.call(CAUSES, kind) ? CAUSES[kind] : "unavailable";
}

// What the system said in its own words as it would not check the password (such as
// "The account is locked due to 3 failed logins."), as the back end gave it beside the
// refusal, or "" when it said nothing. Only that refusal carries such words.
export function systemSaid(err: unknown): string {
  if (refusalOf(err) !== "system") return "";
  const reason = (err as { reason?: unknown } | null)?.reason;
  return typeof reason === "string" ? reason.trim() : "";
}

// Whether a refused confirmation was the person's own Cancel.
export function confirmationCancelled(err: unknown): boolean {
  return kindOf(err) === CONFIRMATION_CANCELLED;
}

// Why an action did not happen, in the person's words: said again in the interface's
// language of the moment by words(), for a line that stays while the language changes.
export class ProtectedNotDone extends Error {
  constructor(
    readonly stage: "declined" | "cancelled" | "refused" | "password-closed",
    readonly cause: ProtectedRefusal = "unavailable",
    // The system's own words of why it would not check the password; "" for none.
    readonly said = "",
  ) {
    super("");
    this.message = this.words();
    this.name = "ProtectedNotDone";
  }

  words(): string {
    const { stage, cause, said } = this;
    return stage === "cancelled"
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
                : t("did not happen: protected knowledge is unavailable.");
  }
}

function refusal(err: unknown): ProtectedNotDone {
  if (kindOf(err) === PASSWORD_CLOSED) return new ProtectedNotDone("password-closed");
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
