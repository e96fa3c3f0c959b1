// The records that cross the bridge between the page and the desktop back end, as the
// back end writes them in JSON. Keys the back end leaves out when empty are optional.
// A record the back end writes through a field table registers its shape
// (KESTRUNE_WIRE_RECORD), and src/pagetest/page_api_test.cpp holds its interface here
// to that table key by key.
import type { AgentEvent } from "./wire";

export type Scope = "project" | "global";
export type ModeWord = "normal" | "plan" | "yolo" | "plan-yolo";
export type CollaborationWord = "normal" | "plan" | "goal";
export type ApprovalWord = "ask" | "auto" | "yolo";
export type TokenModeWord = "full" | "economy";
// The desktop's own settings in the words their setters store.
export type CloseBehaviorWord = "quit" | "background";
export type DisplayModeWord = "standard" | "compact";
export type StatusBarStyleWord = "icon" | "text";
export type DesktopThemeWord = "auto" | "dark" | "light";
// Blank clears the stored style, so the window shows the default one.
export type DesktopThemeStyleWord = "" | "graphite" | "aurora" | "slate" | "carbon" | "nocturne" | "amber";

// Window and application.
export interface DesktopWindowState {
  width: number;
  height: number;
  x: number;
  y: number;
  maximised: boolean;
}

// The floating status window's settings; revision counts the saves.
export interface DynamicIslandSettings {
  revision: number;
  enabled: boolean;
  autoWake: boolean;
  autoSnap: boolean;
  skin: "vorl" | "icy";
  display: "primary";
}

// A notice a tab holds for the page (TabMeta.notices, and an event's noticeId).
export interface TabNotice {
  id: string;
  level: "info" | "warn";
  text: string;
  // Its words in each language, where they are an entry of the back end's.
  forms?: Record<string, string>;
}

// Whether the floating status window was given up on: it closed as soon as it opened,
// again and again. gaveUpAt is Unix milliseconds, left out while the window runs.
// cannotStart: why its program could not be started the last time it was tried, in
// the interface's words; left out once it started.
export interface DynamicIslandWindowState {
  gaveUp: boolean;
  gaveUpAt?: number;
  cannotStart?: string;
}

// A scheduled prompt. interval is "<interval>" or "<interval>|<schedule>" (for
// example "24h|daily@09:00"); times are Unix milliseconds; the run fields (topicId,
// lastRunAt) are written by the scheduler.
export interface HeartbeatTask {
  id: string;
  title: string;
  prompt: string;
  interval: string;
  enabled: boolean;
  // "project" runs in the project folder's tab; anything else in a global one.
  scope?: string;
  workspaceRoot?: string;
  topicId?: string;
  lastRunAt?: number;
  newConversationEachRun?: boolean;
  createdAt?: number;
  // "ask", "auto" or "yolo"; a file written by hand may hold any text, which the
  // scheduler runs as "ask".
  approvalMode: string;
  timeWindowStart?: string;
  timeWindowEnd?: string;
  notifyChannels?: boolean;
}

// The scheduled prompts with the revision of their definitions, which a save quotes.
export interface HeartbeatTaskList {
  tasks: HeartbeatTask[];
  revision: string;
}

// What the latest run of a scheduled prompt is doing, as the scheduler saw it since
// the program started.
export interface HeartbeatRunState {
  taskId: string;
  tabId: string;
  state: "running" | "waiting_approval" | "waiting_answer" | "completed" | "failed" | "cancelled" | "timed_out" | "not_started";
  // The approval or question waited for.
  pendingId: string;
  // Unix milliseconds when the state began.
  since: number;
  waitLimitMinutes: number;
  // Why a run did not start, by code: "workspace-missing" or "tab-not-opened".
  reason?: string;
}

// Turns.
export interface TrackedSubmitRequest {
  submissionId: string;
  display: string;
  input: string;
  sensitiveAuthorization?: string;
}
export interface SubmissionReceipt {
  submissionId: string;
  status: "accepted" | "queued" | "guidance" | "completed";
}

// Approvals and questions.
export interface QuestionAnswer {
  questionId: string;
  selected: string[];
}

// Checkpoints and rewind.
export interface CheckpointMeta {
  turn: number;
  prompt: string;
  files: string[];
  fileCount: number;
  filesTruncated?: boolean;
  turnFiles: string[];
  turnFileCount: number;
  turnFilesTruncated?: boolean;
  time: number;
  canCode: boolean;
  canConversation: boolean;
  conversationTurns: number;
}
export type RewindScope = "code" | "conversation" | "both" | string;
export interface RewindPreviewItemView {
  path: string;
  action: "write" | "delete";
  conflict?: "created" | "modified" | "deleted" | "unknown-post-state";
}
export interface RewindPreviewView {
  planID: string;
  turn: number;
  scope: string;
  items: RewindPreviewItemView[];
  hasConflicts: boolean;
  conversationTurns: number;
}
export interface RewindResultView {
  written: string[];
  deleted: string[];
  unchanged: string[];
  outcome: "applied" | "unchanged" | "partial" | "rejected";
  undoID?: string;
  incomplete: boolean;
  error?: string;
  // The error's words in each language, where they are the program's own.
  errorForms?: Record<string, string>;
  authority?: "available" | "stale";
}
export interface RejectFingerprint {
  exists: boolean;
  size: number;
  sha256: string;
}
export interface RejectPreview {
  id: string;
  path: string;
  hunkId: string;
  expectedFingerprint: RejectFingerprint;
  resultFingerprint: RejectFingerprint;
  root: string;
  sessionId: string;
  controllerEpoch: number;
  journalGeneration: number;
  snapshotId: string;
  conflict: boolean;
  refusalReason?: string;
}
export interface RejectResult {
  outcome: string;
  receiptId?: string;
  path?: string;
  before: RejectFingerprint;
  result: RejectFingerprint;
  reason?: string;
  recoveryId?: string;
}
export interface ToolResultData {
  args: string;
  output: string;
}

// Tabs.
export interface AutoResearchCompactView {
  taskId: string;
  status: string;
  iteration: number;
  pivotRequired: boolean;
  staleCount: number;
}
// One node of the sidebar's tree; keys other than key, kind and label are left out
// when empty, zero or false.
export type ProjectNodeKind = "global_folder" | "global_topic" | "global_session" | "project" | "topic" | "session";
export interface ProjectNode {
  key: string;
  kind: ProjectNodeKind;
  label: string;
  root?: string;
  topicId?: string;
  sessionPath?: string;
  projectColor?: string;
  turns?: number;
  createdAt?: number;
  lastActivityAt?: number;
  open?: boolean;
  running?: boolean;
  // An open session whose last save failed: what it holds now is in memory only.
  unsaved?: boolean;
  // A project whose folder is no longer on disk.
  gone?: boolean;
  status?: string;
  pinned?: boolean;
  recovered?: boolean;
  recoveryReason?: string;
  recoveryDigest?: string;
  recoveryParentId?: string;
  children?: ProjectNode[];
}
// A topic just made.
export interface TopicMeta {
  id: string;
  title: string;
  createdAt: number;
}
// One known workspace (a project of the sidebar).
export interface WorkspaceMeta {
  path: string;
  name: string;
  current: boolean;
  // Its folder is no longer on disk.
  gone?: boolean;
}
export interface TabMeta {
  id: string;
  sessionId: string;
  bindingId: string;
  scope: Scope;
  workspaceRoot: string;
  workspaceName: string;
  workspacePath?: string;
  gitBranch?: string;
  topicId: string;
  topicTitle: string;
  sessionPath?: string;
  readOnly?: boolean;
  projectColor?: string;
  label: string;
  ready: boolean;
  running: boolean;
  pendingPrompt?: boolean;
  backgroundJobs?: number;
  cancelRequested?: boolean;
  cancellable: boolean;
  submissionId?: string;
  runGeneration?: number;
  turnStartedAt?: number;
  mode: ModeWord;
  collaborationMode: CollaborationWord;
  toolApprovalMode: ApprovalWord;
  tokenMode: TokenModeWord;
  studentMode: boolean;
  skillProfile: string;
  goal?: string;
  goalStatus?: string;
  autoResearch?: AutoResearchCompactView;
  recovered?: boolean;
  recoveryReason?: string;
  recoveryDigest?: string;
  recoveryParentId?: string;
  startupErr?: string;
  // The session's last save failed and none succeeded since: the conversation is kept
  // in memory only until a save succeeds; unsavedFolder names the folder to free for
  // that, when freeing one mends it.
  unsaved?: boolean;
  unsavedFolder?: string;
  // A project tab whose folder is no longer on disk: its tools find nothing there.
  workspaceGone?: boolean;
  // What the tab said while it was built and the page has not shown yet: the page
  // shows each once and says so (TabNoticesShown), so a reload does not say it again.
  notices?: TabNotice[];
  // The running turn as the page was sent it so far, and the number of the last event
  // the listing covers: a page loaded in the middle of the turn shows these and takes
  // the events after that number.
  liveTurn?: LiveTurn;
  active: boolean;
  cwd: string;
}

// The events of a tab's running turn up to seq (none while no turn runs; seq is then
// the number of the last turn's end).
export interface LiveTurn {
  seq: number;
  events: AgentEvent[];
}

// Status queries.
export interface ContextInfo {
  used: number;
  window: number;
  sessionTokens: number;
  compactRatio?: number;
  sessionCost: number;
  sessionCurrency?: string;
  mixedCurrency: boolean;
  pricingIncomplete: boolean;
  cacheHitTokens?: number;
  cacheMissTokens?: number;
  sources?: Record<string, unknown>;
}
export interface BalanceInfo {
  available: boolean;
  display: string;
  err?: string;
  status: "ready" | "error" | "unsupported" | "unavailable";
  updatedAt?: number;
}
export interface JobView {
  id: string;
  kind: string;
  label: string;
  status: string;
  startedAt: number;
  finishedAt?: number;
  hasOutput: boolean;
  settled: boolean;
}
export interface JobDetailView {
  id: string;
  kind: string;
  label: string;
  status: string;
  output: string;
}
export interface Meta {
  label: string;
  sessionId: string;
  bindingId: string;
  sessionPath?: string;
  ready: boolean;
  startupErr?: string;
  eventChannel: "agent:event";
  cwd: string;
  workspaceRoot?: string;
  workspaceName?: string;
  workspacePath?: string;
  gitBranch?: string;
  imageInputEnabled: boolean;
  imageGenerationEnabled: boolean;
  autoApproveTools: boolean;
  bypass: boolean;
  collaborationMode: CollaborationWord;
  toolApprovalMode: ApprovalWord;
  tokenMode: TokenModeWord;
  goal?: string;
  goalStatus?: string;
  autoResearch?: AutoResearchCompactView;
}
export interface AutoResearchCriterionView {
  id: string;
  description: string;
  required: boolean;
  evidenceCount: number;
  status: string;
}
export interface AutoResearchStatusView {
  taskId: string;
  goal: string;
  status: string;
  iteration: number;
  currentDirection: string;
  staleCount: number;
  pivotCount: number;
  pivotRequired: boolean;
  lastHeartbeatAt: string;
  findingCount: number;
  openCriteria: AutoResearchCriterionView[];
  blocker: string;
  taskPath: string;
  nextRequiredAction: string;
}
// The evidence the page submits; a finding is the same with its time.
export interface AutoResearchEvidenceView {
  id: string;
  kind: string;
  summary: string;
  source: string;
  command?: string;
  paths?: string[];
  accepted: boolean;
}
export interface AutoResearchFindingView extends AutoResearchEvidenceView {
  createdAt: string;
}
export interface ReadFileRecord {
  path: string;
  turn: number;
  time: number;
  offset?: number;
  limit?: number;
  truncated?: boolean;
}
export interface ChangedFileInfo {
  path: string;
  sources: string[];
  turns: number[];
  latestPrompt?: string;
  latestTime?: number;
}
export interface ContextPanelInfo {
  usedTokens: number;
  windowTokens: number;
  promptTokens: number;
  completionTokens: number;
  totalTokens: number;
  reasoningTokens: number;
  cacheHitTokens: number;
  cacheMissTokens: number;
  sessionCacheHitTokens: number;
  sessionCacheMissTokens: number;
  sessionCompletionTokens: number;
  requestCount: number;
  elapsedMs: number;
  sessionCost: number;
  sessionCurrency?: string;
  sessionCostUsd?: number;
  mixedCurrency: boolean;
  pricingIncomplete: boolean;
  sources?: Record<string, unknown>;
  readFiles: ReadFileRecord[];
  changedFiles: ChangedFileInfo[];
}

// Workspace files.
export interface DirEntry {
  name: string;
  path?: string;
  isDir: boolean;
  displayName?: string;
  displayPath?: string;
}
export interface WorkspacePathInfo {
  reference?: string;
  relativePath?: string;
  absolutePath?: string;
  name?: string;
  exists: boolean;
  isDir: boolean;
  error?: "invalid_path" | "outside_workspace" | "not_found" | "unavailable";
}
export interface FilePreview {
  path: string;
  body: string;
  size: number;
  truncated: boolean;
  binary: boolean;
  kind?: "image" | "pdf";
  mime?: string;
  url?: string;
  err?: string;
}
export interface DroppedItem {
  kind: "attachment" | "workspace";
  path: string;
  isDir?: boolean;
  displayPath?: string;
  previewUrl?: string;
}

// Memory and onboarding.
export interface MemoryDoc {
  path: string;
  scope: string;
  body: string;
}
export interface MemoryFact {
  name: string;
  title?: string;
  description: string;
  type: string;
  body: string;
}
export interface MemoryArchive extends MemoryFact {
  path: string;
  archivedAt?: string;
}
export interface MemoryScope {
  scope: "user" | "project" | "local";
  path: string;
}
export interface MemoryView {
  docs: MemoryDoc[];
  facts: MemoryFact[];
  archives: MemoryArchive[];
  scopes: MemoryScope[];
  storeDir: string;
  storeGlobalDir?: string;
  available: boolean;
}
// One transcript entry of a tab's history. Large tool arguments and successful
// results are left out ("argumentsArchived", "toolResultArchived") for the page to
// fetch by call id.
export interface HistoryToolCall {
  id: string;
  name: string;
  arguments: string;
  subject?: string;
  summary?: string;
  diff?: string;
  added?: number;
  removed?: number;
  argumentsArchived?: boolean;
}
export interface HistoryMessage {
  role: string;
  content: string;
  images?: string[];
  imageGeneration?: Record<string, unknown>;
  createdAt?: number;
  submitText?: string;
  checkpointTurn?: number;
  reasoning?: string;
  memoryCitations?: Record<string, unknown>[];
  level?: "info" | "warn";
  toolCalls?: HistoryToolCall[];
  toolCallId?: string;
  toolName?: string;
  toolResultArchived?: boolean;
  toolResultError?: string;
  pending?: boolean;
  trigger?: string;
  messages?: number;
  summary?: string;
  archive?: string;
}
export interface HistoryPage {
  messages: HistoryMessage[];
  startTurn: number;
  endTurn: number;
  totalTurns: number;
  hasOlder: boolean;
}
export interface SessionListRow {
  path: string;
  preview: string;
  title?: string;
  turns: number;
  createdAt: number;
  lastActivityAt: number;
  modTime: number;
  deletedAt?: number;
  current: boolean;
  open: boolean;
  scope?: string;
  workspaceRoot?: string;
  topicId?: string;
  topicTitle?: string;
  kind?: "channel";
  channel?: string;
  channelLabel?: string;
  remoteId?: string;
  chatType?: string;
  userId?: string;
  threadId?: string;
  sessionSource?: string;
}
export interface PromptHistoryRequest {
  nonce?: string;
  cursor?: string;
  limit?: number;
}
export interface PromptHistoryEntry {
  text: string;
  at: number;
  sessionPath: string;
  turn: number;
}
export interface PromptHistoryResult {
  entries: PromptHistoryEntry[] | null;
  nonce: string;
  olderCursor?: string;
  hasOlder: boolean;
}
export interface MemorySuggestion {
  id: string;
  name: string;
  title: string;
  description: string;
  type: string;
  body: string;
  reason: string;
  evidence: string[];
}
export interface SkillSuggestion {
  id: string;
  name: string;
  description: string;
  scope: "project" | "global";
  body: string;
  reason: string;
  evidence: string[];
}
export interface MemorySuggestionsView {
  memories: MemorySuggestion[];
  skills: SkillSuggestion[];
  generatedAt: string;
  available: boolean;
  source: string;
}
export interface NativeConfirmRequest {
  title: string;
  message: string;
  detail: string;
  confirmLabel: string;
  cancelLabel: string;
  destructive: boolean;
}

// Models and effort.
export interface ModelInfo {
  ref: string;
  provider: string;
  model: string;
  current: boolean;
}
export interface EffortInfo {
  supported: boolean;
  current: string;
  default: string;
  levels: string[];
}

// Account.
export interface DesktopAccountUserView {
  id: string;
  phoneMasked: string;
  status: string;
  createdAt: string;
  lastSeenAt: string;
}
export interface DesktopCreditsView {
  availableMicros: number;
  reservedMicros: number;
  lifetimeGrantedMicros: number;
  lifetimeSpentMicros: number;
}
export interface DesktopManagedModelView {
  id: string;
  displayName: string;
  contextWindow: number;
  capabilities: string[] | null;
  available: boolean;
}
export interface DesktopAuthAttemptView {
  next: "password" | "signup";
  attemptToken: string;
  expiresAt: string;
}
export interface DesktopAccountSessionView {
  authenticated: boolean;
  user: DesktopAccountUserView;
  credits: DesktopCreditsView;
  models: DesktopManagedModelView[] | null;
  persistence?: "keychain" | "memory";
}
export type SmsPurpose = "signup" | "login" | "reset_password";

// Updates.
export interface UpdateInfo {
  available: boolean;
  current: string;
  latest: string;
  notes: string;
  channel: string;
  canSelfUpdate: boolean;
  manualOnly?: boolean;
  manualReason?: string;
  manualReasonForms?: Record<string, string>;
  disabledReason?: string;
  downloaded: boolean;
  downloadUrl: string;
  assetSize: number;
  err?: string;
  errForms?: Record<string, string>;
}
export interface UpdateDownloadResult {
  version: string;
  channel: string;
  path: string;
  size: number;
  sha256: string;
}
export interface UpdateProgress {
  phase: "downloading" | "verifying" | "downloaded" | "installing" | "done" | "error";
  received: number;
  total: number;
  err?: string;
  errForms?: Record<string, string>;
}

// Voice input.
export interface VoiceInputCapabilities {
  transcriptionConfigured: boolean;
  provider?: string;
  model?: string;
}
export interface VoiceInputRequest {
  dataUrl: string;
  mimeType: string;
  locale: string;
}
export interface VoiceInputResult {
  text: string;
  provider?: string;
  model?: string;
}

// Crash reports sent from the page.
export interface CrashBreadcrumb {
  t?: number;
  cat?: string;
  msg?: string;
}
export interface FrontendCrashPayload {
  schemaVersion: number;
  kind: string;
  source: string;
  label: string;
  message: string;
  errorType: string;
  errorMessage: string;
  stack: string;
  componentStack: string;
  topFrame: string;
  buildCommit: string;
  channel: string;
  language: string;
  view: string;
  breadcrumbs: CrashBreadcrumb[];
  occurredAt: string;
}
export type ReportKind = "crash" | "exception" | "feedback" | "bot" | "performance";

// Session recovery.
export interface SessionRecoveryEvent {
  originalPath?: string;
  recoveryPath: string;
  scope?: string;
  workspaceRoot?: string;
  topicId?: string;
  topicTitle?: string;
  recoveryReason?: string;
  recoveryDigest?: string;
  recoveryParentId?: string;
  existing?: boolean;
}
export interface SessionRecoveryFailedEvent {
  reason?: "lease_held" | "lease_unavailable";
}

// Git history of a workspace.
export interface GitCommitView {
  hash: string;
  author: string;
  date: string;
  message: string;
}
// Exactly one of the two: the patch of one path, or the paths a commit changed.
export interface GitCommitDetailView {
  diff?: string;
  files?: string[];
}

export interface WorkspaceHunkView {
  id: string;
  beforeLine: number;
  beforeCount: number;
  afterLine: number;
  afterCount: number;
  header: string;
  lines: string[] | null;
  snapshotId: string;
}

export interface WorkspaceChangeView {
  path: string;
  oldPath?: string;
  sources: string[];
  provenance: string[];
  attributionReason?: string;
  currentFingerprint: RejectFingerprint;
  gitStatus?: string;
  turns: number[] | null;
  latestPrompt?: string;
  latestTime?: number;
  hunks: WorkspaceHunkView[];
  fileLevel: boolean;
  hunkUnavailableReason?: string;
  snapshotId?: string;
}

export interface WorkspaceChangeOmittedGroup {
  path: string;
  count: number;
  kind: string;
  exact: boolean;
}

export interface WorkspaceChangesView {
  files: WorkspaceChangeView[];
  gitAvailable: boolean;
  gitState?: "ready" | "not_repository" | "unavailable";
  gitErr?: string;
  gitBranch?: string;
  partial: boolean;
  partialReason?: string;
  omittedCount?: number;
  omittedGroups: WorkspaceChangeOmittedGroup[];
  stale: boolean;
  staleReason?: string;
}

// The review workbench: the current scopes copy the change list's files (their lists
// null when empty), the turn scope rebuilds one agent turn with exact hunks only.
export interface WorkspaceReviewFileView {
  path: string;
  oldPath?: string;
  status?: string;
  sources: string[] | null;
  turns: number[] | null;
  additions: number;
  deletions: number;
  // The file as the change list read it now (empty in the turn scope).
  currentFingerprint: RejectFingerprint;
  hunks: WorkspaceHunkView[] | null;
  exact: boolean;
  canReject: boolean;
  unavailableReason?: string;
  // Ticked for a delivery at first: not an ignored file, nor one of the program's own.
  preselected: boolean;
}

export interface WorkspaceReviewView {
  scope: string;
  turn?: number;
  prompt?: string;
  files: WorkspaceReviewFileView[];
  additions: number;
  deletions: number;
  gitAvailable: boolean;
  gitState?: string;
  gitBranch?: string;
  partial: boolean;
  partialReason: string;
  omittedCount: number;
  omittedGroups: WorkspaceChangeOmittedGroup[] | null;
  stale: boolean;
  staleReason: string;
  error?: string;
}

export interface ReviewDeliveryFileView {
  path: string;
  oldPath?: string;
  status: string;
  additions: number;
  deletions: number;
  binary: boolean;
}

export interface ReviewDeliveryPreview {
  planId: string;
  message: string;
  branch: string;
  remote?: string;
  push: boolean;
  files: ReviewDeliveryFileView[];
  additions: number;
  deletions: number;
  expiresAt: number;
}

// A result means the branch moved; "error" is then a problem after the commit.
export interface ReviewDeliveryResult {
  commitHash?: string;
  branch?: string;
  remote?: string;
  pushed: boolean;
  error?: "index-refresh-failed" | "push-failed";
  // Why, in git's own words when it gave any.
  detail?: string;
}

// The settings pages' view of the configuration. No secret is sent: the page learns
// only whether one is stored ("passwordSet", "keySet", "secretSet", "tokenSet"), and
// a header or request-body value that holds one comes as "[stored]".
export interface ProviderModelOverrideView {
  model: string;
  reasoningProtocol: string;
  thinking: string;
  supportedEfforts: string[];
  defaultEffort: string;
  vision: boolean | null;
}

export interface ProviderView {
  name: string;
  builtIn: boolean;
  added: boolean;
  kind: string;
  baseUrl: string;
  chatUrl: string;
  modelsUrl: string;
  apiKeyEnv: string;
  balanceUrl: string;
  models: string[];
  visionModels: string[];
  visionModelsConfigured: boolean;
  default: string;
  headers: Record<string, string>;
  extraBody: Record<string, unknown>;
  authHeader: boolean;
  keySet: boolean;
  requiresKey: boolean;
  configured: boolean;
  keySource?: string;
  keySourceKind?: string;
  keySourcePath?: string;
  contextWindow: number;
  reasoningProtocol: string;
  thinking: string;
  supportedEfforts: string[];
  defaultEffort: string;
  modelOverrides: ProviderModelOverrideView[];
}

export type ProviderPresetStatus = "name_conflict" | "installed_modified" | "installed" | "similar_existing" | "available";

export interface ProviderPresetView {
  id: string;
  label: string;
  description: string;
  keyEnv: string;
  providerNames: string[];
  models: string[];
  added: boolean;
  status: ProviderPresetStatus;
  statusProviderNames: string[] | null;
  keySet: boolean;
  requiresKey: boolean;
  configured: boolean;
  keySource?: string;
  keySourceKind?: string;
  keySourcePath?: string;
}

export interface BotConnectionView {
  id: string;
  provider: string;
  domain: string;
  label: string;
  enabled: boolean;
  status: string;
  model: string;
  toolApprovalMode: string;
  workspaceRoot: string;
  lastError: string;
  createdAt: string;
  updatedAt: string;
}

// The chat-bot runtime's state: status is "stopped", "blocked", "error", "running" or
// "degraded"; startedAt (RFC 3339, UTC) only while running.
// One connection of the running bots, however it was made; lastError is the last
// failure to start, receive or deliver (empty for none), and lastErrorKind what kind
// of failure it was: "unreachable", "refused" or empty for another.
export interface BotRuntimeConnectionView {
  id: string;
  platform: string;
  domain: string;
  name: string;
  status: string;
  lastError: string;
  lastErrorAt: string;
  lastErrorKind: string;
  sendErrors: number;
}

// A connection that did not start or stopped receiving, and its own words why.
export interface BotRuntimeConnectionFault {
  id: string;
  error: string;
  // What kind of failure error is (bot::FailureKind): "unreachable", "refused" or "".
  kind: string;
  // "qq", "feishu" or "weixin", which the page's advice names.
  platform: string;
  // The domain the connection talks to, by which a connection named after its platform
  // is said.
  domain: string;
}

export interface BotRuntimeStatusView {
  running: boolean;
  status: string;
  message: string;
  connections: number;
  startedAt: string;
  adapters: BotRuntimeConnectionView[];
  // Why the runtime does not run, by name ("notStarted", "noConfig", "disabled",
  // "blocked", "noChannels", "noAdapters"), or "" when message is an error's own text.
  reason: string;
  failedToStart: BotRuntimeConnectionFault[];
  notReceiving: BotRuntimeConnectionFault[];
}

// The bot settings page: what a user edits by hand in the [bot] section. Secrets are
// never shown; secretSet only says whether one is available.
export interface BotSettingsAllowlistView {
  enabled: boolean;
  allowAll: boolean;
  qqUsers: string[];
  feishuUsers: string[];
  weixinUsers: string[];
  qqGroups: string[];
  feishuGroups: string[];
  weixinGroups: string[];
}

export interface BotSettingsConnectionView {
  id: string;
  provider: string;
  domain: string;
  label: string;
  enabled: boolean;
  status: string;
  model: string;
  toolApprovalMode: string;
  workspaceRoot: string;
  credential: { appSecretEnv: string; tokenEnv: string; secretSet: boolean };
  lastError: string;
  createdAt: string;
  updatedAt: string;
}

export interface BotSettingsEditableView {
  model: string;
  toolApprovalMode: string;
  maxSteps: number;
  allowlist: BotSettingsAllowlistView;
  qq: { enabled: boolean; appId: string; appSecretEnv: string; secretSet: boolean; sandbox: boolean; privateDomain: boolean };
  connections: BotSettingsConnectionView[];
}

// revision: 64 lower-case hex digits of the user file the page was built from.
export interface BotSettingsPageView extends BotSettingsEditableView {
  scopeId: string;
  revision: string;
  enabled: boolean;
}

// The chat users waiting to be let in by pairing (times RFC 3339; expiresAt empty
// when a request never expires), and per platform the bots use, the ids that may
// run admin commands (none: admin commands are refused there).
export interface BotPairingRequestView {
  code: string;
  platform: string;
  connectionId: string;
  userId: string;
  userName: string;
  createdAt: string;
  expiresAt: string;
}

export interface BotAdminView {
  platform: string;
  ids: string[];
}

export interface BotPairingView {
  pairingEnabled: boolean;
  requests: BotPairingRequestView[];
  admins: BotAdminView[];
}

// The Feishu/Lark connection that receives events by webhook. secretSet and
// verificationTokenSet are shown only; verificationToken is sent (blank keeps the
// stored one) and never read back. webhookPort 0 takes the default port.
export interface BotFeishuWebhookView {
  enabled: boolean;
  domain: string;
  appId: string;
  appSecretEnv: string;
  secretSet: boolean;
  verificationTokenSet: boolean;
  webhookPort: number;
  requireMention: boolean;
  verificationToken: string;
}

export interface BotSettingsSaveRequest {
  scope: SettingsScope;
  expectedRevision: string;
  settings: BotSettingsEditableView;
}

// An install by QR code: url is the text shown as the code; poll every interval
// seconds until done, for at most expireIn seconds.
export interface BotInstallStartResult {
  ok: boolean;
  provider: string;
  domain: string;
  installId: string;
  url: string;
  userCode: string;
  interval: number;
  expireIn: number;
  message: string;
  // When it could not start: "unreachable", "refused" or empty, as lastErrorKind.
  failureKind: string;
}

export interface BotInstallPollResult {
  done: boolean;
  connection: BotSettingsConnectionView;
  status: string;
  message: string;
  error: string;
  // What kind of failure error is (bot::FailureKind); empty for none the page knows.
  errorKind: string;
}

// reportDetail, when reportKind is "bot", goes to BuildDiagnosticReport as it is.
export interface BotConnectionDiagnostic {
  id: string;
  label: string;
  status: string;
  message: string;
  messageId: string;
  phase: string;
  code: string;
  reportKind: string;
  reportDetail: string;
  occurredAt: string;
}

export interface BotSettingsView {
  enabled: boolean;
  model: string;
  toolApprovalMode: string;
  maxSteps: number;
  debounceMs: number;
  queueMode: string;
  queueCap: number;
  queueDrop: string;
  ignoreSelfMessages: boolean;
  allowlist: {
    enabled: boolean;
    allowAll: boolean;
    qqUsers: string[];
    feishuUsers: string[];
    weixinUsers: string[];
    qqGroups: string[];
    feishuGroups: string[];
    weixinGroups: string[];
  };
  qq: { enabled: boolean; appId: string; appSecretEnv: string; secretSet: boolean; sandbox: boolean; privateDomain: boolean };
  feishu: {
    enabled: boolean;
    domain: string;
    appSecretEnv: string;
    secretSet: boolean;
    mode: string;
    webhookPort: number;
    requireMention: boolean;
  };
  weixin: { enabled: boolean; tokenEnv: string; apiBase: string; tokenSet: boolean };
  connections: BotConnectionView[];
}

export interface SettingsView {
  defaultModel: string;
  currentModel: string;
  knowledgeModelMode: string;
  knowledgeModelRef: string;
  plannerModel: string;
  subagentModel: string;
  subagentEffort: string;
  autoPlan: string;
  providers: ProviderView[] | null;
  officialProviders: ProviderView[] | null;
  providerPresets: ProviderPresetView[] | null;
  permissions: { mode: string; allow: string[] | null; ask: string[] | null; deny: string[] | null };
  sandbox: {
    bash: string;
    network: boolean;
    workspaceRoot: string;
    allowWrite: string[] | null;
    effectiveWriteRoots: string[] | null;
    effectiveWorkspaceRoot: string;
    shell: string;
  };
  network: {
    proxyMode: string;
    proxyUrl: string;
    noProxy: string;
    proxy: { type: string; server: string; port: number; username: string; password: string; passwordSet: boolean };
  };
  agent: {
    temperature: number;
    maxSteps: number;
    plannerMaxSteps: number;
    systemPrompt: string;
    maxSubagentDepth: number;
    coldResumePrune: boolean;
    reasoningLanguage: string;
  };
  bot: BotSettingsView;
  desktopLanguage: string;
  desktopLayoutStyle: string;
  desktopTheme: string;
  desktopThemeStyle: string;
  closeBehavior: string;
  displayMode: string;
  statusBarStyle: string;
  statusBarItems: string[] | null;
  defaultToolApprovalMode: string;
  checkUpdates: boolean;
  memoryCompilerEnabled: boolean;
  expandThinking: boolean;
  configPath: string;
  providerKinds: string[] | null;
  autoApproveTools: boolean;
  bypass: boolean;
}

export interface DesktopAppearanceSnapshot {
  theme: string;
  themeStyle: string;
  density: string;
  scale: string;
  uiFont: string;
  uiFontCustom: string;
  codeFont: string;
  codeFontCustom: string;
  codeSize: number;
  motion: string;
  contrast: string;
  transparency: string;
}

export interface DesktopStartupSettingsView {
  bot: BotSettingsView;
  appearance: { persisted: DesktopAppearanceSnapshot; runtime: DesktopAppearanceSnapshot };
  desktopLanguage: string;
  desktopLayoutStyle: string;
  desktopTheme: string;
  desktopThemeStyle: string;
  displayMode: string;
  statusBarStyle: string;
  statusBarItems: string[];
  checkUpdates: boolean;
}

// One MCP server of the active tab on the settings page; environment variables and
// headers by name only.
export interface MCPToolView {
  name: string;
  description: string;
  readOnlyHint?: boolean;
}
export interface MCPServerView {
  name: string;
  transport: string;
  status: "connected" | "failed" | "initializing" | "disabled" | "deferred";
  startIntent?: "automatic" | "off";
  runtimeState?: "ready" | "issue" | "connecting" | "idle";
  configured?: boolean;
  autoStart: boolean;
  tier?: "eager" | "background";
  command?: string;
  args?: string[];
  url?: string;
  envKeys?: string[];
  headerKeys?: string[];
  tools: number;
  prompts: number;
  resources: number;
  error?: string;
  // What a person can do about the failure, in the interface's language.
  nextStep?: string;
  toolList?: MCPToolView[];
  trustedReadOnlyTools?: string[];
  authStatus?: "required" | "possible" | "none";
  authUrl?: string;
  authConfigured?: boolean;
  // Why a server of an untrusted workspace's own files does not run, and how to trust it.
  heldBack?: string;
}
// What the page sends to add or change a server; an absent map or list keeps what the
// server has on an update, an empty one clears it.
export interface MCPServerInput {
  name: string;
  transport: string;
  command?: string;
  args?: string[];
  url?: string;
  env?: Record<string, string>;
  headers?: Record<string, string>;
  trustedReadOnlyTools?: string[];
}

// A settings request's scope; the appearance exists in the global one only.
export interface SettingsScope {
  kind: string;
  workspaceRoot?: string;
  skillProfile?: string;
}

export interface DesktopFontOption {
  id: string;
  kind: "ui" | "code";
  label: string;
  available: boolean;
  custom?: boolean;
}

export interface DesktopAppearanceView {
  scope: SettingsScope;
  revision: string;
  persisted: DesktopAppearanceSnapshot;
  runtime: DesktopAppearanceSnapshot;
  legacyTheme: boolean;
  availableFonts: DesktopFontOption[];
}

export type SettingsDomainID = "general" | "models" | "permissions" | "sandbox" | "network" | "appearance" | "updates";

export interface SettingsSummaryView {
  scopeId: string;
  revision: string;
  studentMode: boolean;
  domains: SettingsDomainID[];
}

export interface SettingsCurrentSessionModelView {
  ref: string;
  label?: string;
}

export interface SettingsProviderSummaryView {
  name: string;
  models: string[];
  default: string;
  added: boolean;
  configured: boolean;
}

export interface SettingsGeneralDomainView {
  language: string;
  layoutStyle: string;
  closeBehavior: string;
  displayMode: string;
  statusBarStyle: string;
  statusBarItems: string[];
  defaultToolApprovalMode: string;
  expandThinking: boolean;
  autoPlan: string;
  memoryCompilerEnabled: boolean;
}

// Each key only where the page's location reaches its field.
export interface SettingsModelsDomainView {
  currentSessionModel?: SettingsCurrentSessionModelView;
  defaultModel?: string;
  knowledgeModelMode?: string;
  knowledgeModelRef?: string;
  plannerModel?: string;
  subagentModel?: string;
  subagentEffort?: string;
  autoPlan?: string;
  providers?: SettingsProviderSummaryView[];
}

export interface SettingsPermissionsDomainView {
  mode: string;
  allow: string[];
  ask: string[];
  deny: string[];
}

export interface SettingsSandboxDomainView {
  bash: string;
  network: boolean;
  workspaceConfigured: boolean;
  allowWriteCount: number;
  shell: string;
}

// Addresses cut to scheme, host and port; never a user name or password.
export interface SettingsNetworkDomainView {
  proxyMode: string;
  proxyUrl: string;
  noProxy: string;
  proxy: {
    type: string;
    server: string;
    port: number;
    usernameConfigured: boolean;
    passwordConfigured: boolean;
  };
}

export interface SettingsDomainView {
  scopeId: string;
  revision: string;
  domain: SettingsDomainID;
  applied?: boolean;
  runtimeStatus?: "in-sync" | "restart-required";
  auditStatus?: "recorded" | "unavailable";
  general?: SettingsGeneralDomainView;
  models?: SettingsModelsDomainView;
  permissions?: SettingsPermissionsDomainView;
  sandbox?: SettingsSandboxDomainView;
  network?: SettingsNetworkDomainView;
  appearance?: {
    persisted: DesktopAppearanceSnapshot;
    runtime: DesktopAppearanceSnapshot;
    availableFonts: DesktopFontOption[];
  };
  updates?: { checkUpdates: boolean };
}

// Exactly the record of the page's domain, with exactly one member for "set" and
// none for "restore" (an empty fieldId restores the whole domain).
export interface SettingsMutationRequest {
  scope: SettingsScope;
  page: string;
  fieldId?: string;
  operation: "set" | "restore";
  expectedRevision: string;
  general?: Partial<{
    language: string;
    layoutStyle: string;
    closeBehavior: string;
    displayMode: string;
    statusBarStyle: string;
    statusBarItems: string[];
    defaultToolApprovalMode: string;
    expandThinking: boolean;
  }>;
  models?: Partial<{
    defaultModel: string;
    knowledgeModel: { mode: string; modelRef?: string };
    plannerModel: string;
    subagentModel: string;
    subagentEffort: string;
    autoPlan: string;
  }>;
  permissions?: Partial<{ mode: string; allow: string[]; ask: string[]; deny: string[] }>;
  sandbox?: Partial<{ bash: string; network: boolean; workspaceRoot: string; allowWrite: string[]; shell: string }>;
  network?: Partial<{
    proxyMode: string;
    proxyUrl: string;
    noProxy: string;
    type: string;
    server: string;
    port: number;
    username: string;
    password: string;
    clearPassword: boolean;
  }>;
  updates?: Partial<{ checkUpdates: boolean }>;
}

export interface SettingsSnapshotChangeView {
  domain: string;
  field: string;
  beforeState?: string;
  afterState?: string;
  valuesHidden?: boolean;
}

export interface SettingsSnapshotView {
  id: string;
  scopeId: string;
  createdAt: number;
  reason: string;
  domain?: string;
  triggerField?: string;
  automatic: boolean;
  sourceRevision: string;
  protectedFieldCount: number;
  changes: SettingsSnapshotChangeView[];
}

export interface CreateSettingsSnapshotRequest {
  scope: SettingsScope;
  reason: string;
  domain?: string;
  expectedRevision: string;
  automatic?: boolean;
}

export interface SettingsSnapshotRequest {
  scope: SettingsScope;
  id: string;
  expectedRevision: string;
}

export interface SettingsSnapshotCapacityView {
  known: boolean;
  used: number;
  limit: number;
  manual: number;
  automatic: number;
  manualLimit: number;
  manualReady: boolean;
  automaticReady: boolean;
}

export interface SettingsDiagnosticItemView {
  code: string;
  severity: "info" | "warning" | "error";
  impact: "configuration" | "recovery";
  action: string;
  time: number;
  scope: string;
  target: { page: string; fieldId?: string };
}

export interface SettingsDiagnosticsView {
  scopeId: string;
  generatedAt: number;
  items: SettingsDiagnosticItemView[];
  capacity: SettingsSnapshotCapacityView;
}

export interface BeginDesktopAppearanceRequest {
  scope: SettingsScope;
  expectedRevision: string;
  appearance: DesktopAppearanceSnapshot;
}

export type DesktopAppearanceTransitionStatus =
  | "pending"
  | "busy"
  | "conflict"
  | "validation"
  | "failed"
  | "recovery_required";

export interface DesktopAppearanceTransition {
  token?: string;
  status: DesktopAppearanceTransitionStatus;
  revision: string;
  runtime: DesktopAppearanceSnapshot;
  expiresAt?: number;
  errorCode?: "busy" | "recovery" | "conflict" | "invalid_font" | "validation" | "persistence";
}

export type DesktopAppearanceResultStatus =
  | "applied"
  | "conflict"
  | "validation"
  | "expired"
  | "failed"
  | "aborted"
  | "recovery_required";

export interface DesktopAppearanceResult {
  status: DesktopAppearanceResultStatus;
  revision: string;
  persisted: DesktopAppearanceSnapshot;
  runtime: DesktopAppearanceSnapshot;
  // The window puts its appearance back to runtime.
  webviewShouldRevert: boolean;
  // The change is unresolved until a recovery runs.
  recoveryRequired: boolean;
  restartRequired: boolean;
  errorCode?:
    | "conflict"
    | "validation"
    | "expired"
    | "client_ack_required"
    | "persistence"
    | "compensation"
    | "recovery";
}

// The extensions pages.
export interface SkillView {
  name: string;
  description: string;
  scope: string;
  runAs: string;
  enabled: boolean;
}
export interface SkillRootSkillView {
  name: string;
  description: string;
  scope: string;
  runAs: string;
}
export interface SkillRootView {
  dir: string;
  scope: string;
  priority: number;
  status: string;
  configured: boolean;
  removable: boolean;
  skills: number;
  skillItems?: SkillRootSkillView[];
  warning?: string;
}
export interface SkillsSettingsView {
  skills: SkillView[];
  skillRoots: SkillRootView[];
}
export interface HookConfigView {
  event: string;
  match?: string;
  command: string;
  description?: string;
  timeout?: number;
  cwd?: string;
}
export interface HooksSettingsView {
  scope: string;
  path: string;
  projectRoot: string;
  trusted: boolean;
  hooks: HookConfigView[];
  events: string[];
  toolEvents: string[];
}
export interface PluginInstallOptions {
  dryRun?: boolean;
  link?: boolean;
  replace?: boolean;
  name?: string;
  planId?: string;
}
export interface PluginView {
  name: string;
  version?: string;
  description?: string;
  source?: string;
  root?: string;
  manifestKind?: string;
  enabled?: boolean;
  skills?: number;
  hooks?: number;
  mcpServers?: number;
  skillDetails?: { name: string; description?: string; path?: string; invocation?: string; runAs?: string }[];
  hookDetails?: { event: string; match?: string; command?: string; contextFile?: string; description?: string }[];
  mcpServerDetails?: { name: string; transport?: string; command?: string; url?: string }[];
  warnings?: string[];
  warningForms?: Record<string, string>[];
  error?: string;
  errorForms?: Record<string, string>;
}
export interface CommandInfo {
  name: string;
  description: string;
  hint?: string;
  kind: "builtin" | "skill" | "custom" | "mcp";
  bundled?: boolean;
}
export interface SlashArgItem {
  label: string;
  insert: string;
  hint: string;
  descend: boolean;
}
export interface SlashArgsResult {
  items: SlashArgItem[];
  from: number;
}
export interface CapabilitiesView {
  servers: MCPServerView[];
  skills: SkillView[];
  skillRoots: SkillRootView[];
  plugins: PluginView[];
}

// The usage overview of the settings page. requestKey is "ov1:" + range + ":" +
// granularity + ":" + profile. Every number may be unknown: value null with a reason,
// and for counts perhaps the partial count seen as lowerBound.
export type SettingsOverviewRange = "30d" | "90d" | "365d" | "all";
export type SettingsOverviewGranularity = "day" | "week" | "month";
export type SettingsOverviewProfile = "standard" | "student" | "all";
export interface SettingsOverviewRequest {
  requestKey: string;
  range: SettingsOverviewRange;
  granularity: SettingsOverviewGranularity;
  profile: SettingsOverviewProfile;
  force: boolean;
}
export interface SettingsNullableInt64View {
  value: number | null;
  lowerBound?: number;
  unknownReason?: string;
}
export interface SettingsNullableFloat64View {
  value: number | null;
  unknownReason?: string;
}
export interface SettingsOverviewTotalsView {
  totalTokens: SettingsNullableInt64View;
  cacheHitRate: SettingsNullableFloat64View;
  taskCount: SettingsNullableInt64View;
  longestTaskMs: SettingsNullableInt64View;
  activeDays: SettingsNullableInt64View;
  currentStreakDays: SettingsNullableInt64View;
  longestStreakDays: SettingsNullableInt64View;
  recoveryCount: SettingsNullableInt64View;
}
export interface SettingsActivityBucketView {
  key: string;
  startAt: number;
  endAt: number;
  totalTokens: SettingsNullableInt64View;
  taskCount: SettingsNullableInt64View;
  model: string;
  cost: SettingsNullableFloat64View;
  currency: string;
}
export interface SettingsRankView {
  kind: "model" | "tool" | "skill" | "mcp";
  name: string;
  count: number;
  failures: SettingsNullableInt64View;
  successRate: SettingsNullableFloat64View;
}
export interface SettingsHealthItemView {
  code: string;
  severity: "info" | "warning";
  action?: string;
}
export interface SettingsOverviewView {
  requestKey: string;
  generation: number;
  generatedAt: number;
  updatedAt: number;
  cacheHit: boolean;
  refreshing: boolean;
  partial: boolean;
  partialReasons: string[];
  skippedRecords: number;
  totals: SettingsOverviewTotalsView;
  buckets: SettingsActivityBucketView[];
  models: SettingsRankView[];
  tools: SettingsRankView[];
  skills: SettingsRankView[];
  mcpServers: SettingsRankView[];
  health: SettingsHealthItemView[];
}
export interface SettingsOverviewProgressEvent {
  requestKey: string;
  generation: number;
  processedRecords: number;
  done: boolean;
  updated: boolean;
}

// The knowledge base ("Orvel Knowledge"). The records of the store pass through as
// the back end writes them; the knowledge pages type what they read of them.
export type KnowledgeRecord = Record<string, unknown>;
export interface KnowledgeOverview {
  status: KnowledgeRecord;
  stats: KnowledgeRecord;
}
export interface KnowledgeConflictGroup {
  id: string;
  itemIds: string[];
  projectIds?: string[];
  sourceIds?: string[];
  evidenceIds?: string[];
}
export interface KnowledgeWorkbench {
  overview: KnowledgeOverview;
  items: KnowledgeRecord[];
  pages: WikiPage[];
  sources: KnowledgeRecord[];
  sets: KnowledgeSet[];
  candidates: KnowledgeRecord[];
  conflicts: KnowledgeRecord[];
  receipts: KnowledgeContextReceipt[];
  schema: KnowledgeRecord;
  health: WikiLintReport;
  events: KnowledgeRecord[];
  claims: KnowledgeRecord[];
  claimConflicts: KnowledgeRecord[];
  aliases: AliasRule[];
  deletionJobs: DeletionJob[];
  conflictGroups: KnowledgeConflictGroup[];
  compilationReceipts: KnowledgeCompilationReceipt[];
  compilationRollbacks: KnowledgeRecord[];
  // One sentence per item or page whose readable page this load could not make.
  backfillProblems?: string[];
  // The interface's language the back end spoke when the load began ("en", "zh",
  // "zh-TW"): the language of the texts it built.
  language: string;
}
// A deletion's job as the store keeps it: the objects it hides and removes, how far
// it went ("barrier", "planned", "committed", "failed", ... "verified"), why it
// stopped, and the statements of its verification.
export interface DeletionJob {
  id: string;
  objectIds: string[] | null;
  managedAssetIds?: string[];
  barrierSequence: number;
  phase: string;
  verification?: string[];
  error?: string;
  createdAt: string;
  updatedAt: string;
}
// What a deletion would remove and which survivors it would rewrite, before it starts.
export interface DeletionPreviewObject {
  id: string;
  type: string;
  title?: string;
  hidden?: boolean;
}
export interface DeletionPreview {
  targets: string[];
  removed: DeletionPreviewObject[];
  rewritten: DeletionPreviewObject[];
}
// What the page asks to save: one message of the tab's session (by its id, else its
// text and role) or the whole conversation; the back end saves the transcript's own text.
export interface KnowledgeCaptureRequest {
  tabId: string;
  sessionPath: string;
  messageId?: string;
  role?: string;
  title?: string;
  content: string;
  selection?: string;
  scope?: "project" | "global";
  continuousSync: boolean;
  capability?: string;
}
// A protected action the person is asked to confirm in a native dialog; the
// "presented" fields are ignored: the dialog shows what the vault says of the item.
export interface KnowledgeProtectedActionRequest {
  purpose: string;
  itemId?: string;
  presentedService?: string;
  presentedAccountAlias?: string;
  presentedItemIdSuffix?: string;
  scope?: string;
}
// A one-time capability: good once, for that action, until expiresAt (Unix ms).
export interface KnowledgeProtectedCapabilityResult {
  capability: string;
  expiresAt: number;
}
export interface KnowledgeProtectedCapabilityRequest {
  capability: string;
}
// One scoped grant as the settings page sees it; the nine fields together name it.
export interface KnowledgeProtectedGrantSummary {
  itemId?: string;
  category?: string;
  projectId: string;
  provider: string;
  model: string;
  purpose: "derive" | "send";
  maxBytes: number;
  expiresAt: number; // Unix ms
  sessionId?: string;
}
export interface KnowledgeProtectedIndexView {
  enabled: boolean;
  mode: "exact" | "local_semantic";
  allItems: boolean;
  itemIds: string[] | null;
  categories: string[];
  projectIds: string[] | null;
}
export interface KnowledgeProtectedSettingsView {
  localMode: "user_first" | "local_open" | "strict";
  requireAuthenticationReveal: boolean;
  requireAuthenticationCopy: boolean;
  clipboardTimeoutSeconds: number;
  index: KnowledgeProtectedIndexView;
  modelSend: "never" | "ask_every_time" | "scoped_grants";
  epoch: number;
  grants: KnowledgeProtectedGrantSummary[];
  status?: "complete" | "committed_verification_incomplete";
}
export interface KnowledgeProtectedSettingsUpdateRequest {
  capability: string;
  localMode: string;
  requireAuthenticationReveal: boolean;
  requireAuthenticationCopy: boolean;
  clipboardTimeoutSeconds: number;
  modelSend: string;
}
export interface KnowledgeProtectedIndexRequest {
  capability: string;
  mode: string;
  allItems: boolean;
  itemIds: string[];
  categories: string[];
  projectIds: string[];
}
export interface KnowledgeProtectedGrantRequest extends KnowledgeProtectedGrantSummary {
  capability: string;
}
export interface KnowledgeProtectedArchiveRequest {
  // Read and without effect: the desktop always acts as the trusted local user, so the
  // page leaves it out.
  actor?: string;
  capability: string;
  passphrase: string;
}
// status: "complete", or "committed_verification_incomplete" when the file was written
// (an export) or the items were stored (an import) but a later check or the record of
// its publication did not finish cleanly; for an export also
// "preparation_committed_verification_incomplete": the vault's first step was recorded
// without its final check and no file was written.
export interface KnowledgeProtectedArchiveResult {
  cancelled: boolean;
  itemCount?: number;
  imported?: number;
  status?: string;
}
// A tool's one use of one protected item: every text 1 to 256 bytes without blank
// ends or control characters, purpose "act", 1 to 1,048,576 bytes.
export interface KnowledgeProtectedHandleRequest {
  capability: string;
  itemId: string;
  userRequestId: string;
  runId: string;
  sessionId: string;
  tool: string;
  argument: string;
  purpose: string;
  projectId: string;
  maxBytes: number;
}
// An opaque handle for the item, good until expiresAt (Unix ms).
export interface KnowledgeProtectedHandleResult {
  handle: string;
  expiresAt: number;
}
// Protected items as the page sees them: metadata only, never a value.
export interface ProtectedItem {
  id: string;
  category: string;
  service: string;
  accountAlias: string;
  tags: string[];
  projectId: string;
  sourceRefs: string[];
  policy: { localMode: string; modelSend: string; epoch: number };
  createdAt: string;
  updatedAt: string;
}
export interface ProtectedAccessEvent {
  actor: string;
  operation: string;
  itemId: string;
  purpose: string;
  decision: string;
  grantId: string;
  result: string;
  at: string;
}
export interface KnowledgeSaveProtectedRequest {
  // Read and without effect: the desktop always acts as the trusted local user, so the
  // page leaves it out.
  actor?: string;
  capability: string;
  category: string;
  service?: string;
  accountAlias?: string;
  tags?: string[];
  projectId?: string;
  secret: string;
  localMode?: string;
  modelSend?: string;
}
export interface KnowledgeProtectedSearchRequest {
  // Read and without effect: the desktop always acts as the trusted local user, so the
  // page leaves it out.
  actor?: string;
  capability: string;
  query?: string;
}
export interface KnowledgeProtectedIDRequest {
  // Read and without effect: the desktop always acts as the trusted local user, so the
  // page leaves it out.
  actor?: string;
  capability: string;
  id: string;
}
// "complete", or "committed_verification_incomplete": the change exists but its
// final check did not finish.
export interface KnowledgeProtectedSaveResult {
  item: ProtectedItem;
  status: string;
}
export interface KnowledgeProtectedMutationResult {
  status: string;
}
export interface KnowledgeProtectedReveal {
  itemId: string;
  value: string;
}
export interface KnowledgeProtectedCopyResult {
  clearAfterSeconds: number;
}
export interface SensitiveSubmissionAuthorizationRequest {
  tabId: string;
  input: string;
}
export interface SensitiveSubmissionAuthorizationResult {
  authorization: string;
  expiresAt: number;
  provider: string;
  model: string;
  projectId: string;
  count: number;
  categories: string[];
}
export interface SensitiveSubmissionTarget {
  provider: string;
  model: string;
  projectId: string;
}
export interface KnowledgeCaptureResult {
  operationId: string;
  sequence: number;
  chainHash: string;
  manifestHash?: string;
  committedAt: string;
  duplicate: boolean;
  sourceId: string;
  snapshotId: string;
  evidenceId: string;
  knowledgeId: string;
  wikiPageId: string;
  revisionId: string;
  derivationId: string;
  claimIds: string[] | null;
  protectedItemIds?: string[];
  conflictCount: number;
  // How far the text of an added file could be read; left out when not known.
  processingStatus?: "text_readable" | "partially_readable" | "waiting_for_model" | "no_reliable_path";
  textStatus?: "available" | "partial" | "unavailable";
  coverage: KnowledgeRecord;
  managedAsset?: KnowledgeRecord;
}
export interface KnowledgeImportRequest {
  tabId?: string;
  scope?: "project" | "global";
  tags?: string[];
  recursive?: boolean;
}
// Null lists: the dialog was cancelled; otherwise each list is present.
export interface KnowledgeImportResult {
  imported: KnowledgeCaptureResult[] | null;
  skipped: string[] | null;
  errors: string[] | null;
  // The file name of each imported result, in the same order.
  names?: string[];
}
export interface KnowledgeWebImportRequest {
  tabId?: string;
  url: string;
  scope?: "project" | "global";
  tags?: string[];
}
export interface KnowledgeBundleImportResult {
  bundleHash: string;
  imported: number;
  skipped: number;
  excludedRuntime: number;
  sequence: number;
  cancelled?: boolean;
}
export interface LegacyInventoryItem {
  name: string;
  title: string;
  description: string;
  type: string;
  path: string;
  contentHash: string;
  alreadySeen: boolean;
}
export interface MigrationJournal {
  id: string;
  legacyRef: string;
  legacyHash: string;
  targetIds?: string[];
  operationId: string;
  phase: string;
  verified: boolean;
  retryCount?: number;
  error?: string;
  updatedAt: string;
}
export interface LegacyMigrationResult {
  inventory: LegacyInventoryItem[];
  journals: MigrationJournal[];
  imported: number;
  skipped: number;
}
export interface KnowledgeConversationState {
  saved: boolean;
  sourceId?: string;
  knowledgeId?: string;
  scope?: "project" | "global";
  continuousSync: boolean;
}

// The knowledge library: a wiki page with everything it cites, an edit of it, and
// the alias rules that widen searches.
export interface WikiPage extends KnowledgeRecord {
  id: string;
  title: string;
  summary?: string;
  body: string;
  tags?: string[];
  sourceIds?: string[];
  claimIds?: string[];
  currentRevisionId: string;
  conflictState: string;
  lifecycleState: string;
  updatedAt: string;
  slug: string;
  projectIds?: string[];
  entityIds?: string[];
  schemaId?: string;
  pageKind?: string;
  managementMode?: string;
  lastLintReportId?: string;
  assertionState: string;
  supportState: string;
  validityState: string;
  createdAt: string;
}
export interface WikiRevision extends KnowledgeRecord {
  id: string;
  revision: number;
  title: string;
  summary?: string;
  body: string;
  editor: string;
  changeSummary?: string;
  createdAt: string;
  pageId: string;
  parentRevisionId?: string;
  tags?: string[];
  sourceIds?: string[];
  evidenceIds?: string[];
  derivationId?: string;
  schemaId?: string;
  compilerMode?: string;
}
export interface WikiPageDetail {
  page: WikiPage;
  revision: WikiRevision;
  revisions: WikiRevision[] | null;
  claims: KnowledgeRecord[] | null;
  entities: KnowledgeRecord[] | null;
  sources: KnowledgeRecord[] | null;
  usableProjection: KnowledgeRecord;
  // The body and summary as a person reads them, where they differ from the page's
  // stored ones (a page the program wrote from its claims' lines).
  shownBody?: string;
  shownSummary?: string;
}
// What a submitted or resolved AI wiki synthesis did: written as a page (applied), or
// the candidate staged or resolved.
export interface AIWikiSynthesisResult {
  applied: boolean;
  candidate?: KnowledgeRecord;
  page?: WikiPage;
  revision?: WikiRevision;
  derivation?: KnowledgeRecord;
  conflictIds?: string[];
}
// What a compilation's withdrawal did: the objects put back as they were before it
// and those it had made and that are gone again; duplicate when it had already been
// withdrawn and nothing was written now.
export interface RollbackCompilationResult {
  runId: string;
  receiptId: string;
  rollbackId: string;
  rollbackOperationId: string;
  restoredObjects: number;
  removedObjects: number;
  rolledBack: boolean;
  duplicate: boolean;
}
export interface UpdateWikiPageRequest {
  pageId: string;
  title: string;
  summary?: string;
  body: string;
  tags?: string[];
  changeSummary?: string;
}
export type WikiLifecycleState = "active" | "archived" | "trashed";
// The person's verdict on knowledge items that contradict each other.
export interface ResolveConflictRequest {
  itemIds: string[];
  resolution: "merge" | "keep_both" | "keep_selected";
  selectedId?: string;
  mergedTitle?: string;
  mergedBody?: string;
  mergedTags?: string[];
}
// New scopes for one claim, each replacing the claim's own whole.
export interface ClaimScopeAmendment {
  projectIds?: string[];
  qualifiers?: Record<string, string>;
  validFrom?: string;
  validTo?: string;
}
// The person's verdict on contradicting claims.
export interface ResolveClaimConflictRequest {
  conflictId: string;
  resolution: "defer" | "keep_both_scoped" | "keep_selected" | "supersede";
  selectedClaimId?: string;
  scopeAmendments?: Record<string, ClaimScopeAmendment>;
}
export interface AliasRuleRequest {
  id?: string;
  canonical: string;
  aliases: string[];
  active: boolean;
}
export interface AliasRule extends KnowledgeRecord {
  id: string;
  canonical: string;
  aliases: string[] | null;
  active: boolean;
  createdBy: string;
  createdAt: string;
  updatedAt: string;
}
// A search of the whole knowledge base; "cursor" is the plan's "nextCursor" of the
// page before.
export interface KnowledgeSearchRequest {
  query: string;
  // A tab's search: "current_project" is always the tab's own project, and a
  // projectId sent with it is not used.
  scope?: "all_knowledge" | "selected_sources" | "current_project";
  projectId?: string;
  sourceIds?: string[];
  tags?: string[];
  kinds?: string[];
  excludeTerms?: string[];
  updatedAfter?: string;
  updatedBefore?: string;
  limit?: number;
  groupByLineage?: boolean;
  includeConflicted?: boolean;
  cursor?: string;
}
export interface KnowledgeSearchHit {
  item: KnowledgeRecord & { id?: string; title?: string; kind?: string; sourceIds?: string[]; lifecycleState?: string };
  objectId: string;
  objectType: string;
  wikiPage?: WikiPage;
  source?: KnowledgeRecord;
  excerpt: string;
  score: number;
  reasons: string[];
  evidence?: KnowledgeRecord;
  snapshotId?: string;
  objectHash: string;
  lineageId?: string;
  lexicalScore: number;
  semanticScore: number;
  metadataScore: number;
  claimIds?: string[];
  evidenceIds?: string[];
}
export interface KnowledgeConflictNotice {
  conflictId: string;
  pageId: string;
  message: string;
  subject: string;
  predicate: string;
  claimCount: number;
  evidenceCount: number;
}
export interface KnowledgeSearchResponse {
  hits: KnowledgeSearchHit[];
  plan: KnowledgeRecord & {
    scope?: string;
    projectId?: string;
    nextCursor?: string;
    explanation?: string;
    matchedCount?: number;
    truncated?: boolean;
  };
  conflictNotices?: KnowledgeConflictNotice[];
}
export interface KnowledgeGraphRequest {
  centerId?: string;
  query?: string;
  projectId?: string;
  scope?: string;
  mode?: string;
  depth?: number;
  detail?: number;
  limit?: number;
  hideOrphans?: boolean;
  includeTypes?: string[];
  includeArchived?: boolean;
}
export interface KnowledgeGraphNode {
  id: string;
  objectType: string;
  type: string;
  label: string;
  subtitle?: string;
  island: string;
  x: number;
  y: number;
  size: number;
  description?: string;
  path?: string;
  createdAt?: string;
  updatedAt?: string;
  conflictState?: string;
  validityState?: string;
  lifecycleState?: string;
  assertionState?: string;
  sourceCount?: number;
  evidenceCount?: number;
  revisionCount?: number;
  tags?: string[];
}
export interface KnowledgeGraphEdge {
  id: string;
  fromId: string;
  toId: string;
  type: string;
  label: string;
  state: string;
  directed: boolean;
  confidence: number;
  evidenceIds?: string[];
  createdAt?: string;
}
export interface KnowledgeGraphIsland {
  id: string;
  label: string;
  nodeIds: string[];
  centerX: number;
  centerY: number;
  knowledge: number;
  sources: number;
}
export interface KnowledgeGraphResponse {
  nodes: KnowledgeGraphNode[] | null;
  edges: KnowledgeGraphEdge[] | null;
  islands: KnowledgeGraphIsland[] | null;
  centerId?: string;
  mode: string;
  truncated: boolean;
  explanation: string;
  listOrder: string[];
  detail: number;
  timeline: Record<string, unknown>;
}
export interface WikiLintFinding {
  id: string;
  ruleId: string;
  severity: string;
  objectId?: string;
  title: string;
  explanation: string;
  action?: string;
  relatedIds?: string[];
}
export interface WikiLintReport extends KnowledgeRecord {
  id: string;
  healthScore: number;
  status: string;
  errors: number;
  warnings: number;
  information: number;
  findings?: WikiLintFinding[] | null;
  createdAt: string;
  schemaId: string;
  inputHash: string;
  pagesScanned: number;
  claimsScanned: number;
  sourcesScanned: number;
}
export interface KnowledgeIntentPlan {
  action: string;
  scope: string;
  recall: string;
  cleanQuery: string;
  includeTerms?: string[] | null;
  excludeTerms?: string[] | null;
  explanation: string;
  continuousSync: boolean;
  modelCallExpected: boolean;
  sensitiveOperation?: string;
}
export interface KnowledgeSet {
  id: string;
  name: string;
  projectId?: string;
  retrievalScope?: string;
  query: string;
  include?: string[] | null;
  exclude?: string[] | null;
  pinnedItemIds?: string[] | null;
  materializedObjectIds?: string[] | null;
  evaluationState?: string;
  evaluationMatched?: number;
  evaluationCoverage?: number;
  evaluationError?: string;
  continuousSync: boolean;
  pinnedPageIds?: string[];
  sourceIds?: string[];
  materializedClaimIds?: string[];
  materializedEvidenceIds?: string[];
  lastEvaluatedSequence?: number;
  lastEvaluatedAt: string;
  evaluationCursor?: string;
  evaluationQueryIndex?: number;
  evaluationSourceCount?: number;
  evaluationWatermark?: number;
  evaluationGeneration?: number;
  cancelRequested?: boolean;
  createdAt: string;
  updatedAt: string;
}
export interface KnowledgeSetRequest {
  id?: string;
  name: string;
  query?: string;
  include?: string[];
  exclude?: string[];
  pinnedItemIds?: string[];
  continuousSync: boolean;
  projectId?: string;
  retrievalScope?: string;
  pinnedPageIds?: string[];
  sourceIds?: string[];
}
export interface KnowledgeAttachResult {
  plan: KnowledgeIntentPlan;
  set: KnowledgeSet;
}
export interface KnowledgeContextBlock {
  knowledgeId: string;
  objectId: string;
  objectType: string;
  title: string;
  content: string;
  shownContent?: string;
  sourceId?: string;
  sourceIds?: string[] | null;
  evidenceId?: string;
  evidenceIds?: string[];
  speakerRoles?: string[] | null;
  reasons: string[];
  tokenCount: number;
}
export interface KnowledgeContextReceipt {
  id: string;
  sessionPath?: string;
  entries: (KnowledgeRecord & { objectId?: string; stage?: string })[] | null;
  knowledgeSetId?: string;
  knowledgeSetIds?: string[];
  projectId?: string;
  retrievalScope?: string;
  trustedOrigin?: string;
  query: string;
  commitSequence: number;
  preparedDisplayHash?: string;
  preparedInputHash?: string;
  policyDecisionId?: string;
  dispatchDecisionId?: string;
  provider?: string;
  model?: string;
  purpose?: string;
  requestId?: string;
  createdAt: string;
}
export interface KnowledgeAssembleResult {
  blocks: KnowledgeContextBlock[] | null;
  receipt: KnowledgeContextReceipt;
  plan: KnowledgeRecord;
  conflictNotices?: KnowledgeConflictNotice[] | null;
  usedTokens: number;
  maxTokens: number;
}
// The workspace folder a knowledge project was last seen at.
export interface KnowledgeProjectFolder {
  projectId: string;
  folder: string;
}
export interface KnowledgeContextRequest {
  tabId: string;
  sessionPath: string;
  query: string;
  scope?: string;
  maxChars?: number;
  maxTokens?: number;
  direct?: boolean;
  sourceIds?: string[];
}
export interface KnowledgeDispatchRequest {
  tabId: string;
  sessionPath: string;
  receiptId: string;
  purpose: string;
  display: string;
}
export interface KnowledgePreparedDispatch {
  receipt: KnowledgeContextReceipt;
  decision: KnowledgeRecord & { id: string; allowed?: boolean; reason?: string };
  display: string;
  input: string;
}
export interface KnowledgePreparedSubmitRequest {
  tabId: string;
  sessionPath: string;
  receiptId: string;
  policyDecisionId: string;
  submissionId: string;
  display: string;
  input: string;
  sensitiveAuthorization?: string;
}
export interface KnowledgeSubmission {
  submissionId: string;
  status: string;
}
export interface KnowledgeCitedRequest {
  receiptId: string;
  objectIds: string[];
  responseId?: string;
}

// AI organisation of a tab's knowledge.
export interface KnowledgeCompilationCursor {
  manifestHash: string;
  sourceWatermark: string;
  nextInputIndex: number;
  processedTokens: number;
  expiresAt: string;
  cursorHash: string;
}
export interface KnowledgeAIOrganizeRequest {
  tabId: string;
  sessionPath: string;
  scope?: "global" | "project";
  query?: string;
  sourceIds?: string[];
  maxChars?: number;
  maxTokens?: number;
  modelRef?: string;
  cursor?: KnowledgeCompilationCursor;
  expectedPreviewManifestHash?: string;
}
export interface KnowledgeAIModelOption {
  modelRef: string;
  provider: string;
  model: string;
  vision: boolean;
  boundary: string;
}
export interface KnowledgeAISourcePreview {
  id: string;
  title: string;
  type: string;
  processingStatus: string;
  textStatus: string;
  coverage: { unitsTotal?: number; unitsReadable?: number; unitsCompiled?: number; failedUnits?: number[] | null };
  inputModes?: string[];
  unavailableReasons?: string[];
  skippedUnits?: number[];
}
export interface KnowledgeCompilationUnavailable {
  sourceId: string;
  title: string;
  unitIndex?: number;
  page?: number;
  reasonCode: string;
}
export interface KnowledgeAIOrganizePreview {
  provider: string;
  model: string;
  modelRef: string;
  modelMode: string;
  sessionModelRef?: string;
  differsFromSession: boolean;
  vision: boolean;
  boundary: string;
  configFingerprint: string;
  modelOptions: KnowledgeAIModelOption[] | null;
  sourceIds: string[] | null;
  sources: KnowledgeAISourcePreview[] | null;
  sourceCount: number;
  evidenceCount: number;
  characterCount: number;
  projectId?: string;
  knowledgeSetId?: string;
  scopeLabel: string;
  sensitivity: string;
  previewManifestHash: string;
  compilationManifest: Record<string, unknown>;
  unavailable?: KnowledgeCompilationUnavailable[];
  partial: boolean;
  nextCursor?: KnowledgeCompilationCursor;
}
export interface KnowledgeCompilationReceipt {
  id: string;
  runId: string;
  pagesCreated: number;
  pagesUpdated: number;
  pagesUnchanged: number;
  pagesSkipped: number;
  claimsCommitted: number;
  relationsCommitted: number;
  pageIds?: string[];
  candidateIds?: string[];
  operationId: string;
  changeSetHash: string;
  status: string;
  conflictIds?: string[];
  sourceIds: string[] | null;
  processedUnits: number;
  totalUnits: number;
  failedUnits?: number[];
  provider: string;
  model: string;
  inputPolicyDecisionId?: string;
  outputPolicyDecisionId?: string;
  committedSequence: number;
  committedAt: string;
  duplicate: boolean;
}
export interface KnowledgeAIOrganizeResult {
  receipt: KnowledgeCompilationReceipt;
  inputDecisionId: string;
  outputDecisionId: string;
  provider: string;
  model: string;
  modelRef: string;
  modelMode: string;
  runId: string;
  runState: string;
  partial: boolean;
  nextCursor?: KnowledgeCompilationCursor;
}
