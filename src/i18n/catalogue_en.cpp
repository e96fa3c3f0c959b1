// The English texts of the catalogue.
#include "i18n/catalogue.h"

namespace kestrune::i18n::detail {

// Copies the unread texts and overwrites them field by field, so a field not assigned here keeps
// its unread text. In the names ending in Fmt, the number, kind and order of placeholders are part
// of the contract with the caller: the same arguments are used whatever the language. Changing a
// placeholder here means changing the other catalogues and the callers with it.
Messages EnglishTexts() {
  Messages m = UnreadTexts();
  m.TurnCancelled = "cancelled — back to prompt";
  m.ProjectConfigDisplayName = "project config";
  m.UserConfigDisplayName = "global settings";
  // The place comes first and the permission second: "project config" and "ls" give "permission
  // saved to project config: ls". Swapped arguments would still format without complaint, as both
  // are strings.
  m.PermissionSavedFmt = "permission saved to %s: %s";
  m.PermissionAlreadyAllowedFmt = "permission already covered in %s: %s";
  // Here the first argument is the permission, not the place, and the error follows. %v is no
  // conversion of C's printf, so these texts need a formatter that knows it.
  m.PermissionSaveFailedFmt = "permission save failed for %s: %v";
  m.MCPReadOnlyTrustSavedFmt = "MCP read-only trust saved to %s: %s/%s";
  m.MCPReadOnlyTrustAlreadyFmt = "MCP read-only trust already saved in %s: %s/%s";
  // The failure text names no place, so the slash-joined pair moves to the front: two strings,
  // then the error, against three strings in the two texts above.
  m.MCPReadOnlyTrustFailedFmt = "MCP read-only trust save failed for %s/%s: %v";
  m.PlanModeReadOnlyCommandTrustSavedFmt = "plan-mode read-only command trust saved to %s: %s";
  m.PlanModeReadOnlyCommandTrustAlreadyFmt = "plan-mode read-only command trust already saved in %s: %s";
  m.PlanModeReadOnlyCommandTrustFailedFmt = "plan-mode read-only command trust save failed for %s: %v";
  m.ShellExecEmpty = "usage: !<command>  (e.g. !ls -la)";
  m.ShellExecFailedFmt = "shell command failed: %v";
  // The limit is a string, so its unit has to come with the argument: "30s" gives "(> 30s)".
  m.ShellExecTimeoutFmt = "shell command timed out (> %s)";
  m.CmdNew = "start new session; save transcript";
  m.CmdClear = "discard current context";
  m.CmdCompact = "compact context";
  m.CmdModel = "switch model";
  m.CmdMemory = "show memory files";
  m.CmdGoal = "set or clear the active goal";
  m.CmdRemember = "save a memory note";
  m.CmdMcp = "MCP servers";
  m.CmdHooks = "manage hooks";
  m.CmdPlugins = "manage plugin packages";
  m.CmdTheme = "switch CLI theme";
  m.CmdSkill = "manage skills";
  m.CmdReloadCmd = "reload custom commands";
  m.CmdEffort = "set reasoning effort";
  m.ArgSkillShow = "show a skill's body";
  m.ArgSkillNew = "scaffold a new skill";
  m.ArgSkillPaths = "show discovery paths";
  m.ArgMcpAdd = "connect a server";
  m.ArgMcpRemove = "disconnect a server";
  m.ArgMcpConnected = "connected";
  m.ArgHooksList = "list active hooks";
  m.ArgHooksTrust = "trust this project's hooks";
  m.ArgModelCurrent = "current";
  m.ArgEffortAuto = "use the model default";
  m.ArgEffortLow = "lighter reasoning";
  m.ArgEffortMedium = "balanced reasoning";
  m.ArgEffortHigh = "deeper reasoning";
  m.ArgEffortXHigh = "extra deep reasoning";
  m.ArgEffortMax = "maximum reasoning";
  m.ArgSkillEnable = "enable a disabled skill";
  m.ArgSkillDisable = "disable an enabled skill";
  m.ArgGoalResearch = "force durable AutoResearch state";
  m.ArgGoalSimple = "force lightweight Goal";
  m.ArgGoalStatus = "show active goal";
  m.ArgGoalClear = "stop goal mode";
  m.ArgLanguageAuto = "auto-detect from KESTRUNE_LANG / locale";
  m.ArgLanguageEn = "English";
  // Language names are written in their own language, in the Traditional Chinese catalogue too, so
  // readers can find theirs whatever language is showing.
  m.ArgLanguageZh = "中文";
  m.ListModelsHeaderFmt = "models (active: %s)";
  m.ListModelsHint = "switch with the model switcher, or type /model <provider/model>";
  m.ListMemoryHeader = "memory files";
  m.ListMemorySaved = "saved memories";
  m.ListMemoryArchived = "archived memories";
  m.ListMemoryNone = "memory: none — add with “/remember <note>” or run /init to generate AGENTS.md";
  // %d takes an integer, and the wording fits one as well as many: 1 gives "skills (1)".
  m.ListSkillsHeaderFmt = "skills (%d)";
  m.ListSkillsNone = "skills: none defined — invoke a built-in like /init, or author one with install_skill";
  m.ListHooksHeaderFmt = "hooks (%d active)";
  // The adjacent literals join without a separator, so the blank at the end of the first piece
  // keeps "Kestrune" and "configuration" apart. The same holds for the other texts split over
  // lines.
  m.ListHooksNone =
      "hooks: none active — configure in .kestrune/settings.json (project, after trust) or the Kestrune "
      "configuration directory settings.json (global)";
  m.ListMcpHeader = "mcp servers";
  // File names and the [[plugins]] table header are what a person has to type, so they stay
  // exactly as the configuration spells them.
  m.ListMcpNone = "mcp: no servers connected — add one in kestrune.toml ([[plugins]]) or a project .mcp.json";
  m.GoalEmpty = "goal: none — set one with /goal <objective>";
  m.GoalCurrentFmt = "goal: %s";
  m.GoalSetFmt = "goal set → %s";
  m.GoalCleared = "goal cleared";
  // From here the status code is part of the wording and the text takes no argument, so each of
  // these is right for that one status only.
  m.ProviderErrBadRequest =
      "Malformed request (HTTP 400): the request body was rejected. This is likely a bug — please report it "
      "if it persists.";
  // This one is for a missing credential, the next for one that was not accepted. Neither mentions
  // a status.
  m.ProviderErrAuth =
      "Authentication information is missing. Check your Kestrune connection settings, then try again.";
  m.ProviderErrAuthRejected =
      "Authentication could not be verified. Check your Kestrune connection settings or try again shortly.";
  m.ProviderErrInsufficientBalance =
      "Insufficient balance (HTTP 402): your account is out of credit. Top up your account, then retry.";
  m.ProviderErrUnprocessable =
      "Invalid parameters (HTTP 422): a request parameter was rejected. This is likely a bug — please report "
      "it if it persists.";
  // This text and the two server ones say that a retry with backoff has already happened, so they
  // are true only once retrying is over.
  m.ProviderErrRateLimited =
      "Rate limit reached (HTTP 429): too many requests (TPM/RPM). Retried with backoff — slow down or try "
      "again shortly.";
  m.ProviderErrServer =
      "Server error (HTTP 500): the provider hit an internal fault. Retried with backoff; if it keeps "
      "failing, try again later.";
  m.ProviderErrServerBusy =
      "Server busy (HTTP 503): the provider is overloaded. Retried with backoff; please try again shortly.";
  // Promises that the partial response was kept, which the connection text below does not.
  m.ProviderErrStreamInterrupted =
      "The model stream interrupted after recovery attempts. The partial response was kept; retry or ask "
      "Kestrune to continue.";
  m.ProviderErrConnection =
      "The model stream disconnected before completion after retry attempts. Check your network connection, "
      "then retry or ask Kestrune to continue.";
  m.ProviderErrUnknown =
      "Kestrune could not complete this request. Please retry; if it continues, open local diagnostics.";
  m.ProviderErrNoKeyFmt = "%s: no key is set — Settings › Models";
  // Takes the name and then the status, so "Acme" and 401 give "Acme: the service refused the key
  // (HTTP 401)" and the advice. The next text takes the same two arguments but is for the case
  // where no key is set.
  m.ProviderErrKeyRefusedFmt =
      "%s: the service refused the key (HTTP %d) — check or replace it in Settings › Models";
  m.ProviderErrKeyAskedFmt = "%s: the service asks for a key (HTTP %d) and none is set — Settings › Models";
  m.ProviderErrUnresolvedFmt = "%s: the service's address does not resolve — check it in Settings › Models";
  m.ProviderErrRefusedFmt =
      "%s: nothing answers at the service's address (connection refused) — start the service or check its "
      "address in Settings › Models";
  m.ProviderErrModelNotFoundFmt =
      "%s: the service does not offer this model — pick one it lists in Settings › Models";
  // The retry reasons are fragments without a capital or full stop, fit to stand inside a longer
  // line. Their arguments differ: this one takes a name and a status, the rate limit text a name
  // alone because 429 is written out, and the last one nothing.
  m.RetryAfterServerFmt = "%s had a server error (HTTP %d)";
  m.RetryAfterRateLimitFmt = "%s is limiting requests (HTTP 429)";
  m.RetryAfterStatusFmt = "%s answered HTTP %d";
  m.RetryAfterKeyFmt = "%s refused the key (HTTP %d)";
  m.RetryAfterConnectionFmt = "the connection to %s broke";
  m.RetryAfterTimeoutFmt = "%s did not answer in time";
  m.RetryAfterOtherFmt = "the request to %s failed";
  m.RetryAfterStreamBroke = "the answer broke off";
  m.CmdProvider = "switch provider";
  m.ProviderListHeader = "providers (/provider <name> to switch)";
  // %q puts the quotes around the name itself, so the text adds none.
  m.ProviderUnknownFmt = "unknown provider %q";
  m.ProviderNoModelsFmt = "provider %s has no configured models";
  m.BotPairingUsage = "usage: kestrune bot pairing list | approve <code> | refuse <code>";
  m.BotPairingNoneWaiting = "No pairing request is waiting.";
  // The third and fourth placeholders touch, so the fourth argument has to bring its own leading
  // blank or be empty. "C1", "QQ", "42", " (Ann)" and "never" give "C1  QQ user 42 (Ann), expires
  // never".
  m.BotPairingRowFmt = "%s  %s user %s%s, expires %s";
  m.BotPairingNeverExpires = "never";
  // Platform first, then user, as in the row above and the refusal below: "QQ" and "42" give
  // "Approved: QQ user 42 may now talk to the bots."
  m.BotPairingApprovedFmt = "Approved: %s user %s may now talk to the bots.";
  m.BotPairingRefusedFmt = "Refused: the request of %s user %s is removed.";
  m.BotPairingRunningNote = "If Kestrune is open, its bots let them in once they restart: save the bots settings page or start Kestrune again.";
  m.BotPairingFailedFmt = "Not done: %s";
  // Short names that fit the platform placeholder in the pairing texts, hence no punctuation.
  m.BotPlatformQQ = "QQ";
  m.BotPlatformFeishu = "Feishu/Lark";
  m.BotPlatformWeixin = "WeChat";
  return m;
}

}  // namespace kestrune::i18n::detail
