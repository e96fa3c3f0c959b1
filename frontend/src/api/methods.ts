// Every method the desktop back end can bind for the page, with its arguments and the
// value its promise resolves to. A method whose back-end result is only an error
// resolves to null; its error rejects the promise. An empty tab ID means the active tab.
import type * as T from "./types";

type Tab = string;

export interface Methods {
  // Application and window.
  Platform(): string;
  MinimiseMainWindow(): null;
  ToggleMaximiseMainWindow(): null;
  IsMainWindowMaximised(): boolean;
  CloseMainWindow(): null;
  RestartApplication(): null;
  SaveWindowState(state: T.DesktopWindowState): null;
  GetDesktopZoomFactor(): number;
  SetDesktopZoomFactor(factor: number): null;
  BuildDiagnosticReport(kind: T.ReportKind, detail: string): string;

  // The floating status window's settings; a save must quote the revision it read.
  DynamicIslandSettings(): T.DynamicIslandSettings;
  SetDynamicIslandSettings(settings: T.DynamicIslandSettings): null;

  // Scheduled prompts; before the scheduler starts the lists are null and a save
  // saves nothing. A run by hand resolves once its prompt was submitted or skipped.
  HeartbeatListTasks(): T.HeartbeatTask[] | null;
  HeartbeatReloadTasks(): T.HeartbeatTask[] | null;
  HeartbeatSaveTasks(tasks: T.HeartbeatTask[]): null;
  HeartbeatTriggerNow(taskId: string): null;
  HeartbeatGenerateID(): string;

  // Turns.
  Submit(text: string): null;
  SubmitToTab(tabId: Tab, text: string): null;
  SubmitDisplay(display: string, input: string): null;
  SubmitDisplayToTab(tabId: Tab, display: string, input: string): null;
  SubmitResumeDisplayToTab(tabId: Tab, display: string, input: string): null;
  SubmitEditedDisplayToTab(tabId: Tab, display: string, input: string, preEditText: string): null;
  SubmitTrackedToTab(tabId: Tab, request: T.TrackedSubmitRequest): T.SubmissionReceipt;
  QueueTrackedToTab(tabId: Tab, request: T.TrackedSubmitRequest): T.SubmissionReceipt;
  SteerTrackedForTab(tabId: Tab, request: T.TrackedSubmitRequest): T.SubmissionReceipt;
  Steer(text: string): null;
  SteerForTab(tabId: Tab, text: string): null;
  RunShell(command: string): null;
  RunShellForTab(tabId: Tab, command: string): null;
  Cancel(): null;
  CancelTab(tabId: Tab): null;

  // Approvals, questions and modes.
  Approve(approvalId: string, allow: boolean, session: boolean, persist: boolean): null;
  ApproveTab(tabId: Tab, approvalId: string, allow: boolean, session: boolean, persist: boolean): null;
  UndoPermissionRuleForTab(tabId: Tab, undoId: string): null;
  ApprovalCanRemember(toolName: string, subject: string): boolean;
  AnswerQuestion(questionId: string, answers: T.QuestionAnswer[]): null;
  AnswerQuestionForTab(tabId: Tab, questionId: string, answers: T.QuestionAnswer[]): null;
  ReplayPendingPrompts(): null;
  SetMode(mode: T.ModeWord): null;
  SetModeForTab(tabId: Tab, mode: T.ModeWord): null;
  SetPlanMode(on: boolean): null;
  SetCollaborationMode(mode: T.CollaborationWord): null;
  SetCollaborationModeForTab(tabId: Tab, mode: T.CollaborationWord): null;

  // Sessions.
  NewSession(): null;
  ClearSession(): null;
  Compact(): null;

  // The sidebar's tree of projects, topics and live sessions.
  ListProjectTree(): T.ProjectNode[];

  // Deleting sessions, and the operations on topics, projects and workspaces.
  DeleteSession(sessionPath: string): null;
  CreateTopic(scope: T.Scope, workspaceRoot: string, title: string): T.TopicMeta;
  RenameProject(workspaceRoot: string, title: string): null;
  SetProjectColor(workspaceRoot: string, color: string): null;
  SetProjectPinned(workspaceRoot: string, pinned: boolean): null;
  // Every project root once, and "__global__" where the global folder goes.
  ReorderProjects(roots: string[]): null;
  RenameTopic(topicId: string, title: string): null;
  DeleteTopic(topicId: string): null;
  SetTopicPinned(topicId: string, pinned: boolean): null;
  TrashTopic(topicId: string): null;
  // The chosen folder's workspace root, or "" when the dialog was cancelled.
  PickWorkspace(): string;
  SwitchWorkspace(path: string): string;
  ListWorkspaces(): T.WorkspaceMeta[];
  RemoveWorkspace(path: string): null;

  // Checkpoints, rewind and hunk rejection.
  Checkpoints(): T.CheckpointMeta[];
  CheckpointsForTab(tabId: Tab): T.CheckpointMeta[];
  ToolResultForTab(tabId: Tab, toolCallId: string): T.ToolResultData | null;
  PreviewRewind(turn: number, scope: T.RewindScope): T.RewindPreviewView;
  PreviewRewindForTab(tabId: Tab, turn: number, scope: T.RewindScope): T.RewindPreviewView;
  ApplyRewind(planId: string, force: boolean): T.RewindResultView;
  ApplyRewindForTab(tabId: Tab, planId: string, force: boolean): T.RewindResultView;
  UndoRewindForTab(tabId: Tab, undoId: string): T.RewindResultView;
  PreviewRejectHunk(tabId: Tab, fileSnapshotId: string, hunkId: string): T.RejectPreview;
  ApplyRejectHunk(tabId: Tab, rejectPreviewId: string, force: boolean): T.RejectResult;
  Rewind(turn: number, scope: T.RewindScope): null;

  // Fork and summarise.
  Fork(checkpointTurn: number): T.TabMeta;
  SummarizeFrom(messageIndex: number): null;
  SummarizeUpTo(messageIndex: number): null;

  // Account. AccountRequired: whether a control-plane service is configured, so the
  // workbench waits for a signed-in account.
  AccountRequired(): boolean;
  AccountBootstrap(): T.DesktopAccountSessionView;
  AccountLogin(phone: string, password: string): T.DesktopAccountSessionView;
  AccountLoginSMS(phone: string, code: string, attemptToken: string): T.DesktopAccountSessionView;
  AccountSignup(phone: string, code: string, password: string): T.DesktopAccountSessionView;
  AccountBeginAuth(phone: string): T.DesktopAuthAttemptView;
  AccountSendSMS(phone: string, purpose: T.SmsPurpose, attemptToken: string): null;
  AccountResetPassword(phone: string, code: string, newPassword: string): null;
  AccountChangePassword(currentPassword: string, newPassword: string): null;
  AccountRetryPersistence(): T.DesktopAccountSessionView;
  AccountLogout(): null;

  // Updates.
  Version(): string;
  CheckUpdate(): T.UpdateInfo;
  OpenDownloadPage(): null;
  DownloadUpdate(): T.UpdateDownloadResult | null;
  InstallUpdate(): null;
  ApplyUpdate(): null;

  // Voice input.
  VoiceInputCapabilities(): T.VoiceInputCapabilities;
  TranscribeVoiceInput(request: T.VoiceInputRequest): T.VoiceInputResult;
  OpenMicrophoneSettings(): null;

  // Tab status.
  ContextUsage(): T.ContextInfo;
  ContextUsageForTab(tabId: Tab): T.ContextInfo;
  Balance(): T.BalanceInfo;
  BalanceForTab(tabId: Tab): T.BalanceInfo;
  Jobs(): T.JobView[];
  JobsForTab(tabId: Tab): T.JobView[];
  InspectJobForTab(tabId: Tab, jobId: string): T.JobDetailView;
  StopJobForTab(tabId: Tab, jobId: string): null;
  DismissJobForTab(tabId: Tab, jobId: string): null;
  Meta(): T.Meta;
  MetaForTab(tabId: Tab): T.Meta;
  AutoResearchCurrent(): T.AutoResearchStatusView;
  AutoResearchStatus(tabId: Tab): T.AutoResearchStatusView;
  AutoResearchList(tabId: Tab): T.AutoResearchStatusView[];
  AutoResearchFindings(tabId: Tab, limit: number): T.AutoResearchFindingView[];
  AutoResearchOpenTask(tabId: Tab): null;
  AutoResearchRecordEvidence(tabId: Tab, criterionId: string, evidence: T.AutoResearchEvidenceView): null;
  ContextPanel(tabId: Tab): T.ContextPanelInfo;

  // Git of a workspace: branches and checkout for the active tab, history and commit
  // detail for a tab's workspace (or one file in it).
  GitBranches(): string[];
  GitCheckout(branch: string): null;
  WorkspaceGitHistory(tabId: Tab, path: string): T.GitCommitView[] | null;
  WorkspaceGitCommitDetail(tabId: Tab, hash: string, path: string): T.GitCommitDetailView;
  // What changed in a tab's workspace ("workspace") or session ("session"), with
  // the hunks that PreviewRejectHunk takes; a stale view has no files.
  WorkspaceChanges(tabId: Tab): T.WorkspaceChangesView;
  WorkspaceChangesScoped(tabId: Tab, scope: string): T.WorkspaceChangesView;
  // The review of a tab's workspace, session or one agent turn (a blank scope is
  // "turn", a negative turn the latest); every failure is in the view.
  WorkspaceReview(tabId: Tab, scope: string, turn: number): T.WorkspaceReviewView;
  // Delivery of reviewed files: a single-use plan for 300 seconds, then the commit of
  // exactly those files (and an optional push); every failure consumes the plan.
  PreviewReviewDelivery(tabId: Tab, paths: string[], message: string, push: boolean): T.ReviewDeliveryPreview;
  ApplyReviewDelivery(tabId: Tab, planId: string): T.ReviewDeliveryResult;

  // Workspace files and previews.
  ListDir(folder: string): T.DirEntry[];
  SearchFileRefs(query: string): T.DirEntry[];
  InspectWorkspacePath(reference: string): T.WorkspacePathInfo;
  ReadFile(path: string): T.FilePreview;
  ReadFileForTab(tabId: Tab, path: string): T.FilePreview;
  OpenWorkspacePath(path: string): null;
  RevealWorkspacePath(path: string): null;
  RevealWorkspacePathForTab(tabId: Tab, path: string): null;
  RevealPath(path: string): null;

  // Images, pasted files, exports and attachments.
  SavePastedImage(dataUrl: string): string;
  SaveClipboardImage(): string;
  SavePastedFile(fileName: string, dataUrl: string): string;
  AttachmentDataURL(attachmentPath: string): string;
  // A media address for an image the tab's conversation refers to (one the model
  // generated); refused for anything but an image of the workspace's attachment store.
  ConversationImageForTab(tabId: Tab, path: string): T.FilePreview;
  AttachDropped(absolutePath: string): T.DroppedItem;
  CopyWorkspaceImage(path: string): null;
  CopyWorkspaceImageForTab(tabId: Tab, path: string): null;
  SaveWorkspaceImageAs(path: string): string;
  SaveWorkspaceImageAsForTab(tabId: Tab, path: string): string;
  PickExportFile(suggestedName: string, mimeType: string): string;
  SaveExportFile(path: string, content: string, base64: boolean): null;

  // Memory, documents and onboarding.
  Memory(): T.MemoryView;
  MemoryForTab(tabId: Tab): T.MemoryView;
  Remember(scope: string, note: string): string;
  RememberForTab(tabId: Tab, scope: string, note: string): string;
  Forget(name: string): null;
  ForgetForTab(tabId: Tab, name: string): null;
  SaveDoc(path: string, content: string): string;
  SaveDocForTab(tabId: Tab, path: string, content: string): string;
  ConfirmAction(request: T.NativeConfirmRequest): boolean;
  NeedsOnboarding(): boolean;
  ConnectKey(apiKey: string): string;
  ConnectProvider(name: string, baseUrl: string, model: string, apiKey: string): string;

  // Session lists, prompt history and suggestions from recent sessions.
  ListSessions(): T.SessionListRow[];
  ListTrashedSessions(): T.SessionListRow[];
  // The argument is a JSON text of T.PromptHistoryRequest (or a bare nonce).
  ScanPromptHistory(request: string): T.PromptHistoryResult;
  MemorySuggestions(): T.MemorySuggestionsView;
  MemorySuggestionsForTab(tabId: Tab): T.MemorySuggestionsView;
  AcceptMemorySuggestion(suggestion: T.MemorySuggestion): string;
  AcceptMemorySuggestionForTab(tabId: Tab, suggestion: T.MemorySuggestion): string;
  AcceptSkillSuggestion(suggestion: T.SkillSuggestion): string;
  AcceptSkillSuggestionForTab(tabId: Tab, suggestion: T.SkillSuggestion): string;

  // A tab's transcript rebuilt from its session, whole or one page of user turns
  // (newest first: beforeTurn 0, then the "startTurn" of the oldest page held), the
  // checkpoint turn of each user message (-1 where none), and a session's transcript
  // read from its file without opening it.
  History(): T.HistoryMessage[];
  HistoryForTab(tabId: Tab): T.HistoryMessage[];
  HistoryPage(beforeTurn: number, pageSize: number): T.HistoryPage;
  HistoryPageForTab(tabId: Tab, beforeTurn: number, pageSize: number): T.HistoryPage;
  HistoryCheckpointTurnsForTab(tabId: Tab): number[];
  PreviewSession(sessionPath: string): T.HistoryMessage[];
  // A trashed session (a path of ListTrashedSessions) comes back into its topic or is
  // purged; a blank title clears a session's title. Resuming binds the tab to another
  // session of its directory and answers its history; a channel session opens read-only.
  RestoreSession(trashedPath: string): null;
  PurgeTrashedSession(trashedPath: string): null;
  RenameSession(sessionPath: string, title: string): null;
  ResumeSession(sessionPath: string): T.HistoryMessage[];
  ResumeSessionForTab(tabId: Tab, sessionPath: string): T.HistoryMessage[];
  ResumeSessionPage(sessionPath: string, limit: number): T.HistoryPage;
  ResumeSessionPageForTab(tabId: Tab, sessionPath: string, limit: number): T.HistoryPage;
  OpenChannelSessionForTab(tabId: Tab, sessionPath: string): T.HistoryMessage[];
  OpenChannelSessionPageForTab(tabId: Tab, sessionPath: string, limit: number): T.HistoryPage;

  // Model, effort, token mode, goal and approval settings.
  SetGoal(goal: string): null;
  SetGoalForTab(tabId: Tab, goal: string): null;
  ClearGoal(): null;
  ClearGoalForTab(tabId: Tab): null;
  SetToolApprovalMode(mode: T.ApprovalWord): null;
  SetToolApprovalModeForTab(tabId: Tab, mode: T.ApprovalWord): null;
  SetAutoApproveTools(on: boolean): null;
  SetBypass(on: boolean): null;
  Models(): T.ModelInfo[];
  ModelsForTab(tabId: Tab): T.ModelInfo[];
  SetModel(ref: string): null;
  SetModelForTab(tabId: Tab, ref: string): null;
  Effort(): T.EffortInfo;
  EffortForTab(tabId: Tab): T.EffortInfo;
  SetEffort(level: string): null;
  SetEffortForTab(tabId: Tab, level: string): null;
  SetTokenMode(mode: T.TokenModeWord): null;
  SetTokenModeForTab(tabId: Tab, mode: T.TokenModeWord): null;
  // The model and agent defaults: saved to the user's settings, rebuilding the active
  // tab where its session reads them at build time, or reaching every open tab.
  SetDefaultModel(ref: string): null;
  SetPlannerModel(ref: string): null;
  SetSubagentModel(ref: string): null;
  SetSubagentEffort(level: string): null;
  SetMaxSubagentDepth(depth: number): null;
  SetAutoPlan(mode: string): null;
  SetDefaultToolApprovalMode(mode: string): null;
  SetMemoryCompilerEnabled(enabled: boolean): null;
  // The execution-safety settings, each saved and applied to the active tab at once.
  // The sandbox's bash mode is "enforce" or "off", its shell auto, bash, powershell or
  // pwsh; a blank proxy password keeps the stored one.
  SetPermissionMode(mode: string): null;
  AddPermissionRule(list: string, rule: string): null;
  RemovePermissionRule(list: string, rule: string): null;
  ReloadSettings(): null;
  SetSandbox(bash: string, network: boolean, workspaceRoot: string, allowWrite: string[], shell: string): null;
  SetNetwork(
    proxyMode: string,
    proxyUrl: string,
    noProxy: string,
    proxyType: string,
    proxyServer: string,
    proxyPort: number,
    proxyUsername: string,
    proxyPassword: string,
  ): null;
  // Empties the stored proxy password alone (a blank one given to SetNetwork keeps it).
  ClearNetworkPassword(): null;
  // The bot settings outside the bot page's own save (refused from a student-mode
  // tab): a connection's tool approval, and a bot secret stored or cleared under a
  // name the bot configuration refers to. The whole-section write is always refused
  // ("legacy bot settings write is unavailable") without reading its argument, so the
  // page never calls it: the bots page saves through SaveBotSettings.
  SetBotSettings(settings: T.BotSettingsView): null;
  SetBotConnectionToolApprovalMode(connectionId: string, mode: string): null;
  SetBotSecret(envName: string, value: string): null;
  ClearBotSecret(envName: string): null;
  // Whether the chat bots run, and why not; refused from a student-mode tab.
  BotRuntimeStatus(): T.BotRuntimeStatusView;
  // The bot settings page; a save is refused with "settings revision conflict" when
  // the file changed since expectedRevision.
  BotSettings(scope: T.SettingsScope): T.BotSettingsPageView;
  SaveBotSettings(request: T.BotSettingsSaveRequest): T.BotSettingsPageView;
  // Adding a WeChat or Feishu/Lark connection by QR code, polled until done.
  StartBotConnectionInstall(provider: string, domain: string): T.BotInstallStartResult;
  PollBotConnectionInstall(installId: string): T.BotInstallPollResult;
  CancelBotConnectionInstall(installId: string): null;
  // The offline check of a saved connection, and a test message to a chat (the last
  // one tested when target is empty).
  DiagnoseBotConnection(connectionId: string): T.BotConnectionDiagnostic;
  TestBotConnection(connectionId: string, target: string): T.BotConnectionDiagnostic;
  // The general settings; languages reach every open tab at once, the agent
  // parameters and cold-resume pruning rebuild the active tab. An empty list of
  // status-bar items stores every default item.
  SetCloseBehavior(behavior: T.CloseBehaviorWord): null;
  SetDisplayMode(mode: T.DisplayModeWord): null;
  SetStatusBarStyle(style: T.StatusBarStyleWord): null;
  SetStatusBarItems(items: string[]): null;
  SetDesktopLanguage(language: string): null;
  SetTrayLocale(locale: string): null;
  // Theme and style alone, saved without the appearance change's journal; the window
  // shows them once the page applies the view it reads back.
  SetDesktopAppearance(theme: T.DesktopThemeWord, themeStyle: T.DesktopThemeStyleWord): null;
  SetDesktopLayoutStyle(style: string): null;
  SetDesktopCheckUpdates(enabled: boolean): null;
  SetExpandThinking(enabled: boolean): null;
  SetAgentParams(temperature: number, maxSteps: number, plannerMaxSteps: number, systemPrompt: string): null;
  SetColdResumePrune(enabled: boolean): null;
  SetReasoningLanguage(language: string): null;
  // The providers page: save a provider, list its service's models (the stored key
  // goes only to the hosts that own its variable), add the official provider or a
  // preset (with an optional key), set or clear a key, delete a provider or take its
  // access away (open tabs on it move to a fallback model).
  SaveProvider(provider: T.ProviderView): null;
  FetchProviderModels(provider: T.ProviderView): string[];
  AddOfficialProviderAccess(kind: string, key: string): string;
  AddProviderPresetAccess(presetId: string, key: string): string;
  ResetProviderPresetAccess(presetId: string): null;
  SetProviderKey(keyEnv: string, key: string): string;
  ClearProviderKey(keyEnv: string): null;
  DeleteProvider(name: string): null;
  RemoveProviderAccess(name: string): null;
  // Student mode of the active tab, or of a tab (blank: the active one).
  SetStudentMode(enabled: boolean): null;
  SetStudentModeForTab(tabId: Tab, enabled: boolean): null;
  // The configuration as the settings pages show it, and the window's start-up view.
  Settings(): T.SettingsView;
  DesktopStartupSettings(): T.DesktopStartupSettingsView;
  // The desktop appearance (global scope only) and a change of it: begin, show it in
  // the window, acknowledge, commit; abort when the page gives up or the commit did
  // not apply. Acknowledge and commit come within 120 s of the begin.
  DesktopAppearance(scope: T.SettingsScope): T.DesktopAppearanceView;
  BeginDesktopAppearance(request: T.BeginDesktopAppearanceRequest): T.DesktopAppearanceTransition;
  AcknowledgeDesktopAppearance(token: string): null;
  CommitDesktopAppearance(token: string): T.DesktopAppearanceResult;
  AbortDesktopAppearance(token: string): T.DesktopAppearanceResult;
  // The typed settings pages (global scope only): which domains the scope may open,
  // and one domain's view with the revision a change is checked against.
  SettingsSummary(scope: T.SettingsScope): T.SettingsSummaryView;
  SettingsDomain(scope: T.SettingsScope, domain: T.SettingsDomainID): T.SettingsDomainView;
  // One setting changed, or a field or domain restored, against the revision the page
  // read ("settings revision conflict" when the file changed since).
  MutateSettings(request: T.SettingsMutationRequest): T.SettingsDomainView;
  // Snapshots of the global settings; a restore answers the new summary and revision
  // and takes effect in open tabs at their next build.
  ListSettingsSnapshots(scope: T.SettingsScope): T.SettingsSnapshotView[];
  CreateSettingsSnapshot(request: T.CreateSettingsSnapshotRequest): T.SettingsSnapshotView;
  DeleteSettingsSnapshot(request: T.SettingsSnapshotRequest): null;
  RestoreSettingsSnapshot(request: T.SettingsSnapshotRequest): T.SettingsSummaryView;
  SettingsDiagnostics(scope: T.SettingsScope): T.SettingsDiagnosticsView;
  // The usage overview: answered at once from memory (refreshing while a newer one is
  // computed) or once its scan has run; progress and the new result come as events.
  SettingsOverview(request: T.SettingsOverviewRequest): T.SettingsOverviewView;

  // MCP servers of the active tab; a change lands in the file that owns the server.
  MCPServers(): T.MCPServerView[];
  AddMCPServer(input: T.MCPServerInput): number;
  UpdateMCPServer(name: string, input: T.MCPServerInput): null;
  RemoveMCPServer(name: string): null;
  ReconnectMCPServer(name: string): null;
  ClearMCPServerAuthentication(name: string): null;
  TrustMCPServerTool(server: string, tool: string): null;
  TrustMCPServerTools(server: string, tools: string[]): null;
  UntrustMCPServerTool(server: string, tool: string): null;
  SetMCPServerEnabled(name: string, enabled: boolean): null;
  SetMCPServerTier(name: string, tier: string): null;

  // Extensions: skills in the active tab's skill mode, hooks of both scopes (a
  // project's are trusted only after the window's own confirmation), plugin packages
  // (an install applies only with the "planId" of the plan shown), the composer's
  // commands and argument completion ("from" is a UTF-8 byte offset), and the
  // combined capabilities view.
  SkillsSettings(): T.SkillsSettingsView;
  AddSkillPath(path: string): null;
  RemoveSkillPath(path: string): null;
  SetSkillEnabled(name: string, enabled: boolean): null;
  RefreshSkills(): null;
  ReloadCommands(): null;
  PickSkillFolder(): string;
  PickPluginFolder(): string;
  HooksSettings(scope: string): T.HooksSettingsView;
  SaveHooksSettings(scope: string, hooks: T.HookConfigView[]): null;
  SaveHooksSettingsForRoot(scope: string, projectRoot: string, hooks: T.HookConfigView[]): null;
  TrustProjectHooks(): null;
  TrustProjectHooksForRoot(projectRoot: string): null;
  Plugins(): T.PluginView[];
  PlanPluginInstall(source: string, options: T.PluginInstallOptions): string;
  InstallPlugin(source: string, options: T.PluginInstallOptions): string;
  RemovePlugin(name: string): null;
  SetPluginEnabled(name: string, enabled: boolean): null;
  UpdatePlugin(name: string, planId?: string): string;
  PluginDoctor(name: string): T.PluginView;
  Commands(): T.CommandInfo[];
  SlashArgs(line: string): T.SlashArgsResult;
  Capabilities(): T.CapabilitiesView;

  // The knowledge base: a tab's conversation state takes the tab's exact session
  // (blank: its current one); a change is announced with "knowledge:changed".
  KnowledgeOverview(): T.KnowledgeOverview;
  KnowledgeWorkbench(): T.KnowledgeWorkbench;
  KnowledgeCaptureConversation(request: T.KnowledgeCaptureRequest): T.KnowledgeCaptureResult;
  KnowledgeCaptureMessage(request: T.KnowledgeCaptureRequest): T.KnowledgeCaptureResult;
  // Backups and saved memories: the path written ("" when the dialog was cancelled),
  // the restore's counts ("cancelled" when no file was chosen), and the legacy
  // migration of a tab (blank: the active tab) in its three steps.
  KnowledgeCompleteLegacyMigration(journalIds: string[]): T.MigrationJournal[];
  KnowledgeConversationState(tabId: Tab, sessionPath: string): T.KnowledgeConversationState;
  KnowledgeExportBackup(): string;
  // Files and folders chosen in the dialogs, and one web page, added for a tab's
  // project (or globally); a cancelled dialog gives three null lists.
  KnowledgeImportFiles(request: T.KnowledgeImportRequest): T.KnowledgeImportResult;
  KnowledgeImportFolder(request: T.KnowledgeImportRequest): T.KnowledgeImportResult;
  KnowledgeImportWeb(request: T.KnowledgeWebImportRequest): T.KnowledgeCaptureResult;
  KnowledgeLegacyInventory(tabId: Tab): T.LegacyInventoryItem[];
  KnowledgeRestoreBackup(): T.KnowledgeBundleImportResult;
  KnowledgeSetConversationSync(sourceId: string, enabled: boolean): null;
  KnowledgeShadowMigrateLegacy(tabId: Tab): T.LegacyMigrationResult;
  KnowledgeConfirmProtectedAction(request: T.KnowledgeProtectedActionRequest): T.KnowledgeProtectedCapabilityResult;
  KnowledgeRetryProtectedInitialization(request: T.KnowledgeProtectedCapabilityRequest): null;
  // The protected settings section: each change spends a capability confirmed for
  // exactly its scope text (ui/knowledge/scopes.ts) and answers the vault's view.
  KnowledgeProtectedSettings(request: T.KnowledgeProtectedCapabilityRequest): T.KnowledgeProtectedSettingsView;
  KnowledgeUpdateProtectedSettings(request: T.KnowledgeProtectedSettingsUpdateRequest): T.KnowledgeProtectedSettingsView;
  KnowledgeEnableProtectedIndex(request: T.KnowledgeProtectedIndexRequest): T.KnowledgeProtectedSettingsView;
  KnowledgeDisableProtectedIndex(request: T.KnowledgeProtectedCapabilityRequest): T.KnowledgeProtectedSettingsView;
  KnowledgeRevokeAllProtectedGrants(request: T.KnowledgeProtectedCapabilityRequest): T.KnowledgeProtectedSettingsView;
  KnowledgeCreateProtectedGrant(request: T.KnowledgeProtectedGrantRequest): T.KnowledgeProtectedSettingsView;
  KnowledgeRevokeProtectedGrant(request: T.KnowledgeProtectedGrantRequest): T.KnowledgeProtectedSettingsView;
  // The knowledge library: the whole base's search and focus graph (no tab binds a
  // project), the wiki check, the wiki pages, the alias rules and the decision on a
  // wiki page a model proposed; deletions are previewed (nothing changes), started
  // (their objects hidden at once) and resumed.
  KnowledgeDeletionPreview(objectIds: string[]): T.DeletionPreview;
  KnowledgeFocusGraph(request: T.KnowledgeGraphRequest): T.KnowledgeGraphResponse;
  KnowledgeResolveAIWikiSynthesis(candidateId: string, accept: boolean): T.AIWikiSynthesisResult;
  // A compilation withdrawn: what it wrote is purged or put back, unless something of
  // it changed since.
  KnowledgeRollbackCompilation(runId: string): T.RollbackCompilationResult;
  // A model's wiki proposal handed in; no control of the page sends one: only a model
  // call leaves the raw-answer record it must name.
  KnowledgeSubmitAIWikiSynthesis(request: T.KnowledgeRecord): T.AIWikiSynthesisResult;
  // The person's verdicts: a candidate accepted or rejected, contradicting claims
  // judged, conflicting items settled, an item archived, trashed or restored.
  KnowledgeResolveCandidate(candidateId: string, accept: boolean): T.KnowledgeRecord;
  KnowledgeResolveClaimConflict(request: T.ResolveClaimConflictRequest): T.KnowledgeRecord;
  KnowledgeResolveConflict(request: T.ResolveConflictRequest): T.KnowledgeRecord[];
  KnowledgeRestoreWikiRevision(pageId: string, revisionId: string): T.WikiPageDetail;
  KnowledgeResumeDeletion(jobId: string): T.DeletionJob;
  KnowledgeRunLint(): T.WikiLintReport;
  KnowledgeSaveAliasRule(request: T.AliasRuleRequest): T.AliasRule;
  KnowledgeSearch(request: T.KnowledgeSearchRequest): T.KnowledgeSearchResponse;
  KnowledgeSetLifecycle(itemId: string, state: T.WikiLifecycleState): T.KnowledgeRecord;
  KnowledgeSetWikiLifecycle(pageId: string, state: T.WikiLifecycleState): T.WikiPage;
  KnowledgeStartDeletion(objectIds: string[]): T.DeletionJob;
  KnowledgeUpdateWikiPage(request: T.UpdateWikiPageRequest): T.WikiPageDetail;
  KnowledgeWikiPage(pageId: string): T.WikiPageDetail;
  // Every protected item sealed under the passphrase into the file the person picks,
  // paid for with an "export" capability; cancelled when the dialog was.
  KnowledgeExportProtected(request: T.KnowledgeProtectedArchiveRequest): T.KnowledgeProtectedArchiveResult;
  // The items of the sealed archive the person picks, added all or none, paid for
  // with an "import" capability; cancelled when the dialog was.
  KnowledgeImportProtected(request: T.KnowledgeProtectedArchiveRequest): T.KnowledgeProtectedArchiveResult;
  // One tool use of one protected item, paid for with a "handle_issue" capability.
  KnowledgeIssueProtectedHandle(request: T.KnowledgeProtectedHandleRequest): T.KnowledgeProtectedHandleResult;
  // Protected items: each spends the capability of its own confirmation first.
  KnowledgeCopyProtected(request: T.KnowledgeProtectedIDRequest): null;
  KnowledgeDeleteProtected(request: T.KnowledgeProtectedIDRequest): T.KnowledgeProtectedMutationResult;
  KnowledgeProtectedAudit(request: T.KnowledgeProtectedCapabilityRequest): T.ProtectedAccessEvent[];
  KnowledgeRevealProtected(request: T.KnowledgeProtectedIDRequest): T.KnowledgeProtectedReveal;
  KnowledgeSaveProtected(request: T.KnowledgeSaveProtectedRequest): T.KnowledgeProtectedSaveResult;
  KnowledgeSearchProtected(request: T.KnowledgeProtectedSearchRequest): T.ProtectedItem[];
  // Text holding a secret goes only with a one-time authorisation of that text.
  KnowledgeAuthorizeSensitiveSubmission(
    request: T.SensitiveSubmissionAuthorizationRequest,
  ): T.SensitiveSubmissionAuthorizationResult;
  KnowledgeSensitiveSubmissionTarget(tabId: Tab): T.SensitiveSubmissionTarget;
  // Search, intents, the context dispatch into a tab's next turn, and sets.
  KnowledgeAssembleTabContext(request: T.KnowledgeContextRequest): T.KnowledgeAssembleResult;
  KnowledgeAttachIntentToTab(tabId: Tab, text: string): T.KnowledgeAttachResult;
  KnowledgeCancelSetEvaluation(setId: string): T.KnowledgeSet;
  KnowledgeEvaluateSet(setId: string): T.KnowledgeSet;
  KnowledgeFocusGraphTab(tabId: Tab, request: T.KnowledgeGraphRequest): T.KnowledgeGraphResponse;
  KnowledgePlanIntent(tabId: Tab, text: string): T.KnowledgeIntentPlan;
  KnowledgePrepareTabContextDispatch(request: T.KnowledgeDispatchRequest): T.KnowledgePreparedDispatch;
  KnowledgeRecordContextCited(request: T.KnowledgeCitedRequest): T.KnowledgeContextReceipt;
  KnowledgeResumeSetEvaluation(setId: string): T.KnowledgeSet;
  KnowledgeSaveSetForTab(tabId: Tab, request: T.KnowledgeSetRequest): T.KnowledgeSet;
  KnowledgeSearchIntentTab(tabId: Tab, text: string): T.KnowledgeSearchResponse;
  KnowledgeSearchTab(tabId: Tab, request: T.KnowledgeSearchRequest): T.KnowledgeSearchResponse;
  KnowledgeSetSourceAuthorization(sourceId: string, enabled: boolean): T.KnowledgeRecord;
  KnowledgeSubmitPreparedContextToTab(request: T.KnowledgePreparedSubmitRequest): T.KnowledgeSubmission;
  KnowledgeUpdateSet(setId: string, name: string, query: string, continuousSync: boolean): T.KnowledgeSet;
  // AI organisation of a tab's knowledge (app_methods_knowledge_organise.cpp).
  KnowledgeOrganizeTabKnowledgeWithAI(request: T.KnowledgeAIOrganizeRequest): T.KnowledgeAIOrganizeResult;
  KnowledgePreviewAIOrganization(request: T.KnowledgeAIOrganizeRequest): T.KnowledgeAIOrganizePreview;

  // Tabs.
  ListTabs(): T.TabMeta[];
  OpenProjectTab(workspaceRoot: string, topicId: string): T.TabMeta;
  OpenGlobalTab(topicId: string): T.TabMeta;
  OpenTopicSession(scope: T.Scope, workspaceRoot: string, topicId: string, sessionPath: string): T.TabMeta;
  SetActiveTab(tabId: Tab): null;
  ReorderTabs(tabIds: string[]): null;
  EnsureBlankTab(scope: T.Scope, workspaceRoot: string): T.TabMeta;
  CloseTab(tabId: Tab): null;
  ActivateTopic(scope: T.Scope, workspaceRoot: string, topicId: string, sessionPath: string): T.TabMeta;
  EnsureBlankSurface(scope: T.Scope, workspaceRoot: string): T.TabMeta;
}

export type MethodName = keyof Methods;
