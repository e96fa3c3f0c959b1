// The store's codes as a person reads them in the interface's language: the type of
// an object, the kind of an item, the state of a set's evaluation or of an item, a
// proposal's risk, who said a thing. A code the page has no words for is shown with its
// underscores as spaces, so a new one still reads as words.
import { tc, windowLanguage } from "../settings/words";

const TYPES: Record<string, string> = {
  ai_raw_audit: "model exchange record",
  candidate: "candidate for review",
  claim: "claim",
  claim_conflict: "claim conflict",
  compilation_receipt: "compilation record",
  compilation_run: "compilation run",
  context_receipt: "context receipt",
  deletion_job: "finished deletion",
  derivation_run: "derivation run",
  entity: "entity",
  evidence_span: "quoted passage",
  knowledge_event: "knowledge event",
  knowledge_item: "knowledge item",
  knowledge_set: "knowledge set",
  policy_decision: "policy decision",
  relation: "relation",
  snapshot: "stored copy",
  source: "source",
  source_grant: "source grant",
  wiki_lint_report: "health check",
  wiki_page: "wiki page",
  wiki_revision: "wiki page revision",
};

const KINDS: Record<string, string> = {
  reference: "reference",
  fact: "fact",
  decision: "decision",
  preference: "preference",
  concept: "concept",
  question: "question",
  note: "note",
};

// A set's evaluation and an item's place.
const STATES: Record<string, string> = {
  queued: "queued",
  running: "being evaluated",
  complete: "complete",
  stale: "out of date",
  cancelled: "cancelled",
  failed: "failed",
  active: "active",
  archived: "archived",
  trashed: "in the trash",
  suspected: "suspected",
  confirmed_conflict: "confirmed",
  resolved: "resolved",
  open: "open",
};

const RISKS: Record<string, string> = { low: "low", medium: "medium", high: "high" };

// Who said the words a piece of knowledge rests on.
const SPEAKERS: Record<string, string> = {
  user: "you",
  assistant: "the model",
  mixed: "several speakers",
  system: "the system",
  tool: "a tool",
};

// Each table's words are entries of their own meaning (a state's "open" is not a
// door's), under the table's context.
function named(context: string, table: Record<string, string>, code: string): string {
  return Object.prototype.hasOwnProperty.call(table, code) ? tc(context, table[code]!) : code.replace(/_/g, " ");
}

// What an object of the store's type is called.
export function typeName(type: string): string {
  return named("object type", TYPES, type);
}

export function kindName(kind: string): string {
  return named("item kind", KINDS, kind);
}

export function stateName(state: string): string {
  return named("state", STATES, state);
}

export function riskName(risk: string): string {
  return named("risk", RISKS, risk);
}

export function speakerName(role: string): string {
  return named("speaker", SPEAKERS, role);
}

// Parts of a list joined as the interface's language writes them.
export function joined(parts: string[]): string {
  return parts.join(windowLanguage() === "en" ? ", " : "、");
}

// Parts that are clauses of their own, one after the other.
export function separated(parts: string[]): string {
  return parts.join(windowLanguage() === "en" ? "; " : "；");
}
