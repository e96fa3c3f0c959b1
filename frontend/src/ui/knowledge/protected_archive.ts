// Sealed archives of protected knowledge: every protected item sealed under a
// passphrase into one file the person picks, and such a file brought back. Each
// button first asks the program's own confirmation window (which the page cannot draw
// or press) for that purpose; the one-time capability it yields is spent at once on
// the one call. The passphrase lives in the fields only until an action takes it: the
// fields are emptied as it starts, the page keeps no copy, logs none and stores none.
// The file is chosen in the system's dialog by the program, never by the page.
import type { KnowledgeProtectedArchiveResult } from "../../api/types";
import { call } from "../../api/client";
import { button, h } from "../dom";
import { type Saying, sayInto, t, tf } from "../settings/words";
import { confirmationCancelled, refusalOf, systemSaid } from "./protected_calls";
import { followingAttribute, followingText } from "./words";

export const PROTECTED_ARCHIVE = "knowledge-protected-archive";

// The vault's bounds on a passphrase, in UTF-8 bytes.
const MIN_PASSPHRASE_BYTES = 8;
const MAX_PASSPHRASE_BYTES = 4096;
const UNVERIFIED = "committed_verification_incomplete";
// The vault recorded the export's first step but could not confirm it: no file was written.
const PREPARED_UNVERIFIED = "preparation_committed_verification_incomplete";

type Purpose = "export" | "import";
type ArchiveCall = (capability: string, passphrase: string) => Promise<KnowledgeProtectedArchiveResult>;
// What a refused call says: the one cause the back end named by its kind, else the
// general words; said again in the language of each moment.
type Failed = (err: unknown) => Saying;

// The window's bridge would not start a thread for the confirmation or the call, so it
// never ran: said as the protected panel says it, not as protected knowledge being
// unavailable, which closing some programs would not mend.
function noThread(): string {
  return t("Not carried out: this computer would not start another thread for Kestrune now: too many programs are running, or memory is short. Nothing was shown or changed; close some programs and try again.");
}

// Made once with the page, as the section is: its label follows the interface's language.
function passphraseField(label: string, cls: string): HTMLInputElement {
  return followingAttribute(h("input", { class: cls, attrs: { type: "password", autocomplete: "off", spellcheck: "false" } }), "aria-label", label);
}


export function protectedArchiveSection(): HTMLElement {
  const status = h("div", { class: "knowledge-protected-archive-outcome", attrs: { role: "status", "aria-live": "polite" } });
  // What an action answered turns with a later change of language while it is shown.
  const say = (words: Saying, level: "ok" | "failed" | "warn" = "ok") => {
    sayInto(status, words);
    status.dataset.level = level;
  };
  const passphrase = passphraseField("Archive passphrase", "knowledge-protected-archive-passphrase");
  const repeat = passphraseField("Repeat the passphrase (for an export)", "knowledge-protected-archive-repeat");
  const buttons: HTMLButtonElement[] = [];

  // Takes the passphrase out of the fields, whatever happens next.
  const take = (): { pass: string; again: string } => {
    const taken = { pass: passphrase.value, again: repeat.value };
    passphrase.value = "";
    repeat.value = "";
    return taken;
  };

  const act = async (purpose: Purpose, pass: string, send: ArchiveCall, done: (r: KnowledgeProtectedArchiveResult) => Saying, failed: Failed): Promise<void> => {
    for (const b of buttons) b.disabled = true;
    status.dataset.pending = "true";
    try {
      let capability: string;
      try {
        capability = (await call("KnowledgeConfirmProtectedAction", { purpose })).capability;
      } catch (err) {
        say(
          () => refusalOf(err) === "no_thread"
            ? noThread()
            : confirmationCancelled(err)
              ? t("Not carried out: you cancelled it in the confirmation window. Nothing was shown or changed.")
              : t("Not carried out: it was not confirmed, or protected knowledge is not available now."),
          "failed",
        );
        return;
      }
      let result: KnowledgeProtectedArchiveResult;
      try {
        result = await send(capability, pass);
      } catch (err) {
        say(refusalOf(err) === "no_thread" ? noThread : failed(err), "failed");
        return;
      }
      say(done(result), result.status === UNVERIFIED ? "warn" : result.status === PREPARED_UNVERIFIED ? "failed" : "ok");
    } finally {
      for (const b of buttons) b.disabled = false;
      delete status.dataset.pending;
    }
  };

  const checked = (pass: string): boolean => {
    const bytes = new TextEncoder().encode(pass).length;
    if (bytes >= MIN_PASSPHRASE_BYTES && bytes <= MAX_PASSPHRASE_BYTES) return true;
    say(() => tf("The passphrase must be {min} to {max} bytes long. Nothing was done.", { min: MIN_PASSPHRASE_BYTES, max: MAX_PASSPHRASE_BYTES }), "failed");
    return false;
  };

  const exporting = button("", () => {
    const { pass, again } = take();
    if (!checked(pass)) return;
    if (pass !== again) {
      say(() => t("The two passphrases differ: an archive sealed under a mistyped one could never be opened. Nothing was done."), "failed");
      return;
    }
    void act("export", pass, (capability, passphrase) => call("KnowledgeExportProtected", { capability, passphrase }),
      (r) => () => {
        if (r.cancelled) return t("No file was chosen; nothing was written.");
        if (r.status === PREPARED_UNVERIFIED)
          return (r.itemCount ?? 0) === 1
            ? t("No file was written: the vault began sealing 1 protected item but could not confirm that step. Your items are unchanged; export again to make the archive.")
            : tf("No file was written: the vault began sealing {n} protected items but could not confirm that step. Your items are unchanged; export again to make the archive.", { n: r.itemCount ?? 0 });
        const sealed = (r.itemCount ?? 0) === 1 ? t("1 protected item sealed into the archive.") : tf("{n} protected items sealed into the archive.", { n: r.itemCount ?? 0 });
        return r.status === UNVERIFIED ? `${sealed} ${t("The file was written, but a final check or the record of the export did not finish.")}` : sealed;
      },
      (err) => () => refusalOf(err) === "password"
        ? t("No archive was written: the password you typed was not accepted. It must be the password you log in to this computer with; try again to be asked once more.")
        : refusalOf(err) === "system"
          ? systemSaid(err)
            ? tf("No archive was written: this computer would not check your password now. It said: “{said}” Wait a while and try again.", { said: systemSaid(err) })
            : t("No archive was written: this computer would not check your password now, as it does after too many wrong passwords or while your account may not sign in. Wait a while and try again.")
          : t("No archive was written: protected knowledge is not available, or the file could not be written where it was chosen."));
  }, { class: "knowledge-protected-export" });

  const importing = button("", () => {
    const { pass } = take();
    if (!checked(pass)) return;
    void act("import", pass, (capability, passphrase) => call("KnowledgeImportProtected", { capability, passphrase }),
      (r) => () => {
        if (r.cancelled) return t("No file was chosen; nothing was imported.");
        const added = (r.imported ?? 0) === 1 ? t("1 protected item imported.") : tf("{n} protected items imported.", { n: r.imported ?? 0 });
        return r.status === UNVERIFIED ? `${added} ${t("They were stored, but the final check did not finish.")}` : added;
      },
      (err) => () => {
        switch (refusalOf(err)) {
          case "passphrase": return t("Nothing was imported: the archive does not open with this passphrase. Type the passphrase it was sealed with and try again.");
          case "not_archive": return t("Nothing was imported: the chosen file is not a sealed archive this program can read.");
          case "conflict": return t("Nothing was imported: an item of the archive is already in your protected knowledge, so none of its items were added.");
          default: return t("Nothing was imported: protected knowledge is not available now.");
        }
      });
  }, { class: "knowledge-protected-import" });
  // The buttons' words follow a later change of language too.
  exporting.replaceChildren(followingText("Export a sealed archive…"));
  importing.replaceChildren(followingText("Import a sealed archive…"));
  buttons.push(exporting, importing);

  return h(
    "section",
    { class: `knowledge-section ${PROTECTED_ARCHIVE}` },
    // Made once with the page: its fixed words follow the interface's language.
    h("h3", {}, followingText("Protected knowledge")),
    h("p", { class: "knowledge-protected-archive-hint" },
      followingText("A sealed archive holds every protected item, readable only with its passphrase. Each export and import asks you to confirm in a window of the program; an export also asks for your password.")),
    h("label", {}, followingText("Passphrase"), " ", passphrase),
    h("label", {}, followingText("Repeat it (for an export)"), " ", repeat),
    h("div", { class: "knowledge-add-row" }, exporting, importing),
    status,
  );
}
