// The back end's refusals the settings pages act on, known by their kind (the
// rejection's `kind`): their words are in the interface's language, so a page never
// reads them to tell what happened.

// The settings changed since the page read them: the page reads them again.
export const REVISION_CONFLICT = "revision-conflict";
// The scope the page asked for is not, or no longer, the active tab's (a tab being
// replaced answers so for a moment).
export const SCOPE_UNAVAILABLE = "scope-unavailable";
// This tab has no bot settings (a student-mode tab).
export const BOT_SETTINGS_UNAVAILABLE = "bot-settings-unavailable";
// A risky change the snapshot taken before it could not undo, so it was not made.
export const NOT_RECOVERABLE = "not-recoverable";
// The appearance gate stays closed until an earlier run's appearance change is
// recovered.
export const RECOVERY_REQUIRED = "recovery-required";
// The floating status window's settings changed since the page read them.
export const ISLAND_SETTINGS_CHANGED = "island-settings-changed";
// The person declined a plugin install's or update's confirmation: nothing changed.
export const INSTALL_NOT_CONFIRMED = "install-not-confirmed";

export function refusedAs(err: unknown, kind: string): boolean {
  return (err as { kind?: unknown } | null)?.kind === kind;
}
