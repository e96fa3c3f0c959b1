// One agent event as the page receives it on "agent:event": the event's wire record
// with the tab's identities beside it. Every key but "kind" and the identities is
// left out when empty.

export type { AgentEvent, AgentEventOf, EventKind } from "./agent-events";

export interface WireTool {
  id?: string;
  name: string;
  args?: string;
  output?: string;
  err?: string;
  readOnly: boolean;
  truncated?: boolean;
  durationMs?: number;
  partial?: boolean;
  parentId?: string;
  diff?: string;
  added?: number;
  removed?: number;
  profile?: { model?: string; effort?: string };
}

export interface WireUsage {
  promptTokens: number;
  completionTokens: number;
  totalTokens: number;
  cacheHitTokens: number;
  cacheMissTokens: number;
  reasoningTokens?: number;
  source?: string;
  cacheDiagnostics?: Record<string, unknown>;
  sessionCacheHitTokens: number;
  sessionCacheMissTokens: number;
  cost?: number;
  currency?: string;
  costUsd?: number;
}

export interface WireApproval {
  id: string;
  tool: string;
  subject: string;
  reason?: string;
  sessionRule?: string;
  persistentRule?: string;
  persistenceScope?: string;
}

export interface WireAskOption {
  label: string;
  description?: string;
}
export interface WireAskQuestion {
  id: string;
  header?: string;
  prompt: string;
  options: WireAskOption[];
  multi?: boolean;
}
export interface WireAsk {
  id: string;
  questions: WireAskQuestion[];
}

export interface WireCompaction {
  trigger?: string;
  messages?: number;
  summary?: string;
  archive?: string;
}

export interface WireMemoryCitation {
  id?: string;
  source?: string;
  note?: string;
  [key: string]: unknown;
}

// What any event may carry, whatever its kind, and the tab's identities beside it.
export interface WireEventBase {
  text?: string;
  reasoning?: string;
  images?: string[];
  imageGeneration?: Record<string, unknown>;
  memoryCitations?: WireMemoryCitation[];
  tabId: string;
  sessionId: string;
  bindingId: string;
  sessionHitTokens?: number;
  sessionMissTokens?: number;
  // A notice the tab holds until the page says it showed it (TabNoticesShown).
  noticeId?: string;
  // The event's number on its binding, rising by one each: a tab's listing names the
  // last number it covers (TabMeta.liveTurn).
  seq?: number;
}

// The members that only some kinds carry, each kind's own named in event_shapes.def.
export interface WireEventMembers {
  submissionId?: string;
  memoryCompiler?: Record<string, number | boolean>;
  level?: "warn" | "info";
  // A notice's words in each language, where they are an entry of the back end's.
  forms?: { en: string; zh: string; "zh-TW": string };
  permissionRuleChange?: { undoId: string; rule: string; scope: string };
  tool?: WireTool;
  usage?: WireUsage;
  approval?: WireApproval;
  ask?: WireAsk;
  compaction?: WireCompaction;
  guardian?: Record<string, unknown>;
  err?: string;
  runOutcome?: string;
  failureCode?: string;
  canResume?: boolean;
  recoveryAttempted?: boolean;
  finalSummaryFailed?: boolean;
  retryAttempt?: number;
  retryMax?: number;
}
