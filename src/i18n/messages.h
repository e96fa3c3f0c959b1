// The user-facing texts of the back end (controller notices, explanations of provider
// failures, command descriptions, completion hints, local command answers), one
// catalogue per language. One catalogue is active for the whole process; readers take
// a field of Current() each time they build a message, so a switch of language
// reaches the next message and never tears one.
//
//   event.text = i18n::Current().TurnCancelled;
//   std::string shown = Sprintf(i18n::Current().GoalSetFmt, goal);
//   std::string code = i18n::DetectLanguage(settings.language);  // "en", "zh" or "zh-TW"
//
// Fields ending in "Fmt" are formats (%s, %d, %v, %q). Fields no part of this system
// shows keep short English texts in every language.
#pragma once

#include <string>

namespace kestrune::i18n {

// One language's complete set of texts. The members are plain strings, so a field that no
// catalogue function assigns compiles and is simply empty, or keeps what UnreadTexts() put there.
// The three catalogues are constant once built, which lets readers on several threads use the
// fields without a lock. The tests reach fields through pointers to members, so renaming or
// removing one affects their table too.
struct Messages {
  // SimplifiedChineseTexts() assigns none of the fields from here to ChatTip; they keep the text
  // of UnreadTexts(). Giving one a translation takes an assignment in that function.
  std::string Subtitle;
  std::string WelcomeTitleFmt;
  std::string NoConfigYet;
  std::string StartingChatFmt;
  std::string SetKeyHint;
  std::string ConfigLabel;
  std::string ModelsLabel;
  std::string ConfigNotFound;
  std::string ConfigErrorFmt;
  std::string NoKey;
  std::string Ready;
  std::string GetStarted;
  std::string StepScaffold;
  std::string StepSetKey;
  std::string InitHint;
  std::string StepSetKeyHint;
  std::string StepChatDesc;
  std::string StepRunDesc;
  std::string HelpFooter;
  std::string ChatTip;
  // The RacingReaders test recognizes the English catalogue by the exact English texts of this
  // field and GoalCleared. Changing just one of them makes the test count whole catalogues as
  // torn.
  std::string TurnCancelled;
  // The Simplified Chinese catalogue leaves the fields from here to ToolApprovalImageUse as
  // UnreadTexts() filled them.
  std::string NoSessionToResume;
  std::string ResumeRequiresTTY;
  std::string PickSessionLabel;
  std::string ResumeListHeader;
  std::string ResumeBusy;
  std::string ResumeBadIndexFmt;
  std::string ResumeAlreadyActive;
  std::string ResumedTitle;
  std::string RenameUsage;
  std::string RenameNoSession;
  std::string RenameDoneFmt;
  std::string ResumePickTitle;
  std::string ResumePickHint;
  std::string ChatThinking;
  std::string ChatThoughtForFmt;
  std::string ChatStatusThinkingFmt;
  std::string ChatToolWorkingFmt;
  std::string ChatStatusRetryingFmt;
  std::string ChatStatusCancellingFmt;
  std::string ChatStatusIdle;
  std::string ChatStatusYoloIdle;
  std::string ChatStatusCycleHint;
  std::string ChatStatusCacheNowFmt;
  std::string ChatStatusCacheAvgFmt;
  std::string ChatStatusPlanApproval;
  std::string PlanApprovalPrompt;
  std::string ChatStatusToolApproval;
  std::string ToolApprovalPromptFmt;
  std::string ToolApprovalChoices;
  std::string BashPrefixChoices;
  std::string PlanModeReadOnlyCommandChoices;
  std::string FreshHumanApprovalChoices;
  std::string ToolApprovalSourceFmt;
  std::string ToolApprovalBuiltIn;
  std::string ToolApprovalImageUse;
  // This and the next are bare names without punctuation, so they can stand inside a sentence, for
  // example in the first place of PermissionSavedFmt.
  std::string ProjectConfigDisplayName;
  std::string UserConfigDisplayName;
  // Arguments: the place it was saved in, then what was allowed.
  std::string PermissionSavedFmt;
  // Arguments: the place whose rule already covers it, then what was asked for.
  std::string PermissionAlreadyAllowedFmt;
  // Arguments: what was to be allowed, then the error. The order differs from the two fields
  // above, so their argument list cannot be reused here.
  std::string PermissionSaveFailedFmt;
  // Three strings: the place, then the two names that the text joins with a slash. The next field
  // takes the same three.
  std::string MCPReadOnlyTrustSavedFmt;
  std::string MCPReadOnlyTrustAlreadyFmt;
  // The two names joined with a slash, then the error; no place is given.
  std::string MCPReadOnlyTrustFailedFmt;
  // Arguments: the place, then the command. The next field takes the same two.
  std::string PlanModeReadOnlyCommandTrustSavedFmt;
  std::string PlanModeReadOnlyCommandTrustAlreadyFmt;
  // Arguments: the command, then the error.
  std::string PlanModeReadOnlyCommandTrustFailedFmt;
  // From here to MouseCaptureTag the Simplified Chinese catalogue again keeps the texts of
  // UnreadTexts().
  std::string DiffFoldedFmt;
  std::string DiffFoldEnabledFmt;
  std::string DiffFoldDisabled;
  std::string AskTypeSomething;
  std::string AskTypingHint;
  std::string AskChatInstead;
  std::string ChatStatusQuestion;
  std::string StatusResumePicker;
  std::string AskSubmitTitle;
  std::string AskUnanswered;
  std::string AskSubmitHint;
  std::string OutputStyleNone;
  std::string OutputStyleHeader;
  std::string OutputStyleHint;
  std::string ThemeHeader;
  std::string ThemeHint;
  std::string ThemeChangedFmt;
  std::string ThemeUnknownFmt;
  std::string LanguageHeader;
  std::string LanguageHint;
  std::string LanguageChangedFmt;
  std::string CompactionWorking;
  std::string CompactionTitle;
  std::string CompactionUnit;
  std::string CompactionAuto;
  std::string CompactionManual;
  std::string SlashCompactDone;
  std::string SlashCompactFailed;
  std::string SlashNewDone;
  std::string SlashNewFailed;
  std::string SlashClearPrompt;
  std::string SlashClearDone;
  std::string SlashClearFailed;
  std::string SlashClsDone;
  std::string SlashTodoCleared;
  std::string SlashUnavailable;
  std::string SlashUnknown;
  std::string SlashHelp;
  std::string SlashPromptEmpty;
  std::string SlashMCPNone;
  std::string CtrlCQuitHint;
  std::string CompHintSlash;
  std::string CompHintFile;
  std::string MouseCopiedHint;
  std::string MouseCaptureOnHint;
  std::string MouseCaptureOffHint;
  std::string MouseCaptureTag;
  // A usage line for a "!" without a command behind it; it takes no arguments.
  std::string ShellExecEmpty;
  std::string ShellExecFailedFmt;
  // The argument is the time limit as ready text with its unit, since the format adds only a ">"
  // in front: "30s" gives ">30s".
  std::string ShellExecTimeoutFmt;
  std::string ShellModeHint;
  // The description has to keep this command apart from the next: this one starts a new session
  // and saves the history, while CmdClear drops the current context.
  std::string CmdNew;
  std::string CmdClear;
  std::string CmdCls;
  std::string CmdCompact;
  std::string CmdRewind;
  std::string CmdTree;
  std::string CmdBranch;
  std::string CmdSwitchBranch;
  std::string CmdResume;
  std::string CmdRename;
  std::string CmdModel;
  std::string CmdMemory;
  std::string CmdGoal;
  std::string CmdRemember;
  std::string CmdForget;
  std::string CmdMcp;
  // Texts about hooks, skills, the CLI, plugin packages and custom commands share fixed terms
  // across the catalogue. A Chinese wording that departs from them fails
  // TermsReadAlikeInEveryChineseText if the field is in that test's table.
  std::string CmdHooks;
  std::string CmdPlugins;
  std::string CmdPasteImage;
  std::string CmdOutputStyle;
  std::string CmdTheme;
  std::string CmdLanguage;
  std::string CmdSkill;
  std::string CmdVerbose;
  std::string CmdReloadCmd;
  std::string CmdDiffFold;
  std::string CmdSandbox;
  std::string CmdEffort;
  std::string CmdMouse;
  std::string CmdAutoPlan;
  std::string CmdReasonLang;
  std::string CmdMemoryV5;
  std::string CmdHelp;
  std::string CmdTodo;
  std::string CmdQuit;
  std::string CmdCopy;
  std::string CmdExport;
  std::string SlashCopyDone;
  std::string SlashCopyEmpty;
  std::string SlashCopyListHeader;
  std::string SlashExportDoneFmt;
  std::string SlashExportEmpty;
  std::string ArgSkillList;
  std::string ArgSkillShow;
  std::string ArgSkillNew;
  std::string ArgSkillPaths;
  std::string ArgMcpAdd;
  std::string ArgMcpRemove;
  std::string ArgMcpList;
  // A state shown beside an entry, not the description of an action as in the fields above.
  // ArgModelCurrent is of the same sort.
  std::string ArgMcpConnected;
  std::string ArgHooksList;
  std::string ArgHooksTrust;
  std::string ArgModelCurrent;
  // Stands for the model's own default and so lies outside the scale that the next five fields
  // form, from lighter reasoning up to the highest.
  std::string ArgEffortAuto;
  std::string ArgEffortLow;
  std::string ArgEffortMedium;
  std::string ArgEffortHigh;
  std::string ArgEffortXHigh;
  std::string ArgEffortMax;
  std::string ArgSkillEnable;
  std::string ArgSkillDisable;
  // This and ArgGoalSimple are a pair: one forces the persistent research state, the other the
  // lightweight goal.
  std::string ArgGoalResearch;
  std::string ArgGoalSimple;
  std::string ArgGoalStatus;
  std::string ArgGoalClear;
  std::string ArgThemeCurrent;
  std::string ArgLanguageAuto;
  // Holds the language's name in that language, as ArgLanguageZh does, so the entry can be
  // recognized whichever catalogue is active.
  std::string ArgLanguageEn;
  std::string ArgLanguageZh;
  std::string ListModelsHeaderFmt;
  std::string ListModelsHint;
  std::string ListMemoryHeader;
  std::string ListMemorySaved;
  std::string ListMemoryArchived;
  std::string ListMemoryNone;
  // The argument is a number (%d): a count of 3 reads "skills（3 个）" in Simplified Chinese.
  // ListHooksHeaderFmt takes a number too, while ListModelsHeaderFmt takes the current model as a
  // string.
  std::string ListSkillsHeaderFmt;
  std::string ListSkillsNone;
  std::string ListHooksHeaderFmt;
  // Besides saying that there are none, the text names the settings files in which hooks are
  // configured, so it must change when those places do. ListMcpNone does the same for servers.
  std::string ListHooksNone;
  std::string ListMcpHeader;
  std::string ListMcpNone;
  // The fields from here to QuickRememberDoneFmt are not assigned in the Simplified Chinese
  // catalogue.
  std::string MemoryNone;
  std::string MemoryLoaded;
  std::string MemorySavedHeader;
  std::string MemoryStoredUnderFmt;
  std::string MemoryEditHint;
  std::string ForgetUsage;
  std::string ForgetDoneFmt;
  std::string QuickRememberEmpty;
  std::string QuickRememberDoneFmt;
  std::string GoalEmpty;
  std::string GoalCurrentFmt;
  // Takes the goal: "ship" gives "目标已设置 → ship" in Simplified Chinese, which
  // ShownTextsInEveryLanguage checks through Sprintf.
  std::string GoalSetFmt;
  std::string GoalCleared;
  // The longest run without a Simplified Chinese assignment starts here and ends with WriteEnvErr.
  std::string ModelSwitchUnavailable;
  std::string ModelSwitchBusy;
  std::string ModelAlreadyOnFmt;
  std::string ModelSwitchingFmt;
  std::string ModelSwitchedFmt;
  std::string ModelListHeader;
  std::string RewindNone;
  std::string RewindCodeConversation;
  std::string RewindConversationOnly;
  std::string RewindCodeOnly;
  std::string RewindFork;
  std::string RewindSummarizeFrom;
  std::string RewindSummarizeUpto;
  std::string RewindPickTitle;
  std::string RewindPickHint;
  std::string RewindRestoreTitleFmt;
  std::string RewindApplyHint;
  std::string RewindEmpty;
  std::string SkillPickerTitle;
  std::string SkillPickerAvailableFmt;
  std::string SkillPickerMatchingFmt;
  std::string SkillPickerHint;
  std::string SkillPickerDetailHint;
  std::string SkillPickerSearchEmpty;
  std::string SkillPickerSearchPrompt;
  std::string SkillPickerSearchPlaceholder;
  std::string SkillPickerSourceTitle;
  std::string SkillPickerSourceActiveFmt;
  std::string SkillPickerSourceHint;
  std::string SkillPickerDiagHidden;
  std::string SkillPickerDiagShown;
  std::string SkillPickerBuiltinSource;
  std::string SkillPickerRescanned;
  std::string SkillPickerNoDescription;
  std::string SkillPickerScopeProject;
  std::string SkillPickerScopeCustom;
  std::string SkillPickerScopeGlobal;
  std::string SkillPickerScopeBuiltin;
  std::string SkillPickerSubagent;
  std::string SkillPickerAvailableLabel;
  std::string SkillPickerDisabledLabel;
  std::string SkillPickerNoChanges;
  std::string SkillPickerSourceSkillsHint;
  std::string SkillPickerSourceSkillsEmpty;
  std::string SkillPickerActionToggle;
  std::string SkillPickerActionDelete;
  std::string SkillPickerDeleteTitleFmt;
  std::string SkillPickerDeleteConfirm;
  std::string SkillPickerDeleteCancel;
  std::string SkillPickerDeleteHint;
  std::string SkillPickerDeletedFmt;
  std::string SkillPickerMoreAboveFmt;
  std::string SkillPickerMoreBelowFmt;
  std::string SkillPickerTokenFmt;
  std::string SkillPickerDetailMetaFmt;
  std::string SkillPickerSkillsUnit;
  std::string SkillPickerLinesUnit;
  std::string SkillPickerStatusLabel;
  std::string SkillPickerStatusOK;
  std::string SkillPickerStatusMissing;
  std::string SkillPickerStatusNotDir;
  std::string SkillPickerStatusUnreadable;
  std::string SelectProvidersLabel;
  std::string EnterAPIKeysHeader;
  std::string MissingKeyIntro;
  std::string WroteFileFmt;
  std::string SetupComplete;
  std::string SetupCancelled;
  std::string TryHintFmt;
  std::string NextHint;
  std::string ConfirmReconfigureFmt;
  std::string KeepingExisting;
  std::string NotOverwritingFmt;
  std::string FetchingModelsFmt;
  std::string FetchModelsSuccessFmt;
  std::string FetchModelsFailedFmt;
  std::string FetchModelsUsingPresetsFmt;
  std::string FamilyKeyPromptFmt;
  std::string SelectModelsLabel;
  std::string NoModelsAvailableFmt;
  std::string CustomFetchEmpty;
  std::string AnthropicFetchEmpty;
  std::string SkipStaleCustomEntryFmt;
  std::string APIKeyAlreadySetFmt;
  std::string APIKeyResetPromptFmt;
  std::string CustomProviderLabel;
  std::string CustomProviderDesc;
  std::string CustomAddMethodLabel;
  std::string CustomMethodManual;
  std::string CustomMethodURL;
  std::string CustomPromptModel;
  std::string CustomPromptBaseURL;
  std::string CustomPromptKeyEnv;
  std::string CustomPromptAPIKey;
  std::string CustomAddedFmt;
  std::string AnthropicProviderLabel;
  std::string AnthropicProviderDesc;
  std::string AnthropicAddMethodLabel;
  std::string AnthropicMethodManual;
  std::string AnthropicMethodURL;
  std::string AnthropicPromptModel;
  std::string AnthropicPromptBaseURL;
  std::string AnthropicPromptKeyEnv;
  std::string AnthropicPromptAPIKey;
  std::string AnthropicAddedFmt;
  std::string AnthropicFetchingModelsFmt;
  std::string AnthropicFetchModelsSuccessFmt;
  std::string AnthropicFetchModelsFailedFmt;
  std::string AnthropicSelectModelsLabel;
  std::string UnknownCommandFmt;
  std::string UsageRunHint;
  std::string ErrorPrefix;
  std::string ReconfigureOnUnknownModel;
  std::string WriteConfigErr;
  std::string WriteEnvErr;
  // ProviderStatusMessage() hands out references to the fields from here to ProviderErrServerBusy,
  // except ProviderErrAuthRejected. It fills nothing in, so these texts must not hold
  // placeholders.
  std::string ProviderErrBadRequest;
  // Serves both 401 and 403, so the wording must fit either status and should not name one.
  std::string ProviderErrAuth;
  // No status leads here through ProviderStatusMessage(); a caller that wants this text has to
  // choose it itself. The same holds for ProviderErrStreamInterrupted, ProviderErrConnection and
  // ProviderErrUnknown.
  std::string ProviderErrAuthRejected;
  std::string ProviderErrInsufficientBalance;
  std::string ProviderErrUnprocessable;
  std::string ProviderErrRateLimited;
  // Returned for 500 alone. 503 has the next field, and other server errors such as 502 and 504
  // yield an empty string.
  std::string ProviderErrServer;
  std::string ProviderErrServerBusy;
  std::string ProviderErrStreamInterrupted;
  std::string ProviderErrConnection;
  std::string ProviderErrUnknown;
  // A failure that sending again cannot mend, in one line: the provider, what failed
  // and where to mend it.
  std::string ProviderErrNoKeyFmt;          // provider
  // For a key that was set and turned down; the next field is for a service that wants a key when
  // none is set. Both take the same arguments, so a mix-up of the two compiles and only misleads
  // the reader.
  std::string ProviderErrKeyRefusedFmt;     // provider, HTTP status
  std::string ProviderErrKeyAskedFmt;       // provider, HTTP status
  // The address could not be resolved at all; in ProviderErrRefusedFmt the connection was refused.
  std::string ProviderErrUnresolvedFmt;     // provider
  std::string ProviderErrRefusedFmt;        // provider
  std::string ProviderErrModelNotFoundFmt;  // provider
  // What a retry of a model request follows, after "Retrying (n/10): ".
  std::string RetryAfterServerFmt;      // provider, HTTP status
  // 429 is written into the text, so there is no status argument as there is in the fields around
  // it.
  std::string RetryAfterRateLimitFmt;   // provider
  std::string RetryAfterStatusFmt;      // provider, HTTP status
  std::string RetryAfterKeyFmt;         // provider, HTTP status
  std::string RetryAfterConnectionFmt;  // provider
  std::string RetryAfterTimeoutFmt;     // provider
  std::string RetryAfterOtherFmt;       // provider
  // A complete text without placeholders, unlike the other RetryAfter fields, which name the
  // provider.
  std::string RetryAfterStreamBroke;    // an answer that broke off after data had come
  std::string SelectOneHint;
  std::string SelectManyHint;
  std::string SelectMoreAboveFmt;
  std::string SelectMoreBelowFmt;
  std::string SelectSearchHint;
  std::string CmdProvider;
  std::string ProviderListHeader;
  std::string ProviderAlreadyOnFmt;
  // The name goes in through %q and comes out in quotes.
  std::string ProviderUnknownFmt;
  std::string ProviderPickLabel;
  std::string ProviderNoModelsFmt;
  std::string UpgradeChecking;
  std::string UpgradeDevBuild;
  std::string UpgradeFetchFailed;
  std::string UpgradeInvalidVersion;
  std::string UpgradeAlreadyLatest;
  std::string UpgradeForcing;
  std::string UpgradeAvailableFmt;
  std::string UpgradeNoAssetFmt;
  std::string UpgradeDownloadingFmt;
  std::string UpgradeDownloadFailed;
  std::string UpgradeVerifying;
  std::string UpgradeChecksumFailed;
  std::string UpgradeChecksumMismatchFmt;
  std::string UpgradeChecksumNotFoundFmt;
  std::string UpgradeExtractFailed;
  std::string UpgradeApplying;
  std::string UpgradeApplyFailed;
  // ShownTextsInEveryLanguage takes this field as its example of a text that nobody shows: it must
  // be non-empty in English and the same in Simplified Chinese. Translating it there fails the
  // test.
  std::string UpgradeSuccessFmt;

  // The command line's answers on pairing requests of the chat bots.
  std::string BotPairingUsage;
  std::string BotPairingNoneWaiting;
  // Five strings, of which the third and fourth have nothing between them in the Simplified
  // Chinese text. The caller therefore has to put any separator into the fourth, or leave it
  // empty.
  std::string BotPairingRowFmt;
  std::string BotPairingNeverExpires;
  // Arguments: the platform, then the user. BotPairingRefusedFmt takes the same two.
  std::string BotPairingApprovedFmt;
  std::string BotPairingRefusedFmt;
  std::string BotPairingRunningNote;
  std::string BotPairingFailedFmt;
  // This and the next two are short names that fit the platform's place in BotPairingApprovedFmt.
  std::string BotPlatformQQ;
  std::string BotPlatformFeishu;
  std::string BotPlatformWeixin;

  // The explanation of a provider's HTTP failure status; empty for a status without
  // one.
  const std::string& ProviderStatusMessage(int status) const;
};

// Each of these three builds its catalogue on the first call, which the language makes thread-safe
// for a local static, and returns the same object from then on. Comparing addresses, as in
// &Current() == &English(), therefore tells which catalogue is active.
const Messages& English();
const Messages& SimplifiedChinese();
const Messages& TraditionalChinese();

// The active catalogue: English until a language is chosen.
const Messages& Current();
// messages must outlive every later Current(); the three catalogues above do.
void SetCurrent(const Messages& messages);

}  // namespace kestrune::i18n
