// The knowledge store's fixed codes (a record's lifecycle, conflict and validity, a
// source's and an item's kind, a deletion's phase, a set's evaluation, a health
// check's findings) said as words in the interface's language. The store keeps the
// codes as they are; a code no table knows, one a later store may add, shows as it
// came rather than not at all.
import { kt } from "./words";

type Words = Record<string, () => string>;

function said(table: Words, code: string): string {
  return Object.prototype.hasOwnProperty.call(table, code) ? table[code]() : code;
}

const LIFECYCLE: Words = {
  draft: () => kt("draft"),
  active: () => kt("active"),
  archived: () => kt("archived"),
  trashed: () => kt("in the trash"),
};

const CONFLICT: Words = {
  clear: () => kt("no conflict"),
  suspected: () => kt("possible conflict"),
  confirmed_conflict: () => kt("conflict confirmed"),
  resolved: () => kt("conflict settled"),
};

const VALIDITY: Words = {
  current: () => kt("current"),
  scheduled: () => kt("not valid yet"),
  expired: () => kt("expired"),
  superseded: () => kt("superseded"),
};

const SOURCE_TYPE: Words = {
  conversation: () => kt("conversation"),
  message: () => kt("message"),
  file: () => kt("file"),
  folder: () => kt("folder"),
  pdf: () => kt("PDF"),
  web: () => kt("web page"),
  article: () => kt("article"),
  manual: () => kt("written by hand"),
};

const ITEM_KIND: Words = {
  reference: () => kt("reference"),
  fact: () => kt("fact"),
  decision: () => kt("decision"),
  preference: () => kt("preference"),
  concept: () => kt("concept"),
  question: () => kt("question"),
  note: () => kt("note"),
};

const OBJECT_TYPE: Words = {
  knowledge_item: () => kt("knowledge item"),
  wiki_page: () => kt("wiki page"),
  wiki_revision: () => kt("wiki revision"),
  source: () => kt("source"),
  entity: () => kt("entity"),
  claim: () => kt("claim"),
};

const DELETION_PHASE: Words = {
  barrier: () => kt("not removed yet"),
  planned: () => kt("removal planned"),
  projection_purged: () => kt("gone from search"),
  payload_purged: () => kt("contents removed"),
  committed: () => kt("removed, not yet verified"),
  verified: () => kt("verified"),
  failed: () => kt("stopped"),
};

const EVALUATION: Words = {
  queued: () => kt("waiting to be gathered"),
  running: () => kt("being gathered"),
  complete: () => kt("gathered"),
  stale: () => kt("out of date"),
  cancelled: () => kt("gathering stopped"),
  failed: () => kt("gathering failed"),
};

const SEVERITY: Words = {
  error: () => kt("error"),
  warning: () => kt("warning"),
  info: () => kt("information"),
};

const HEALTH: Words = {
  healthy: () => kt("healthy"),
  attention: () => kt("attention"),
  critical: () => kt("critical"),
};

// Who wrote a revision: the person, or one of the store's own writers, whose names
// are kept in the revision as they were written.
const EDITOR: Words = {
  user: () => kt("by you"),
  "Orvel Knowledge compiler": () => kt("by organising"),
  "Orvel Knowledge AI compiler": () => kt("by a model"),
  "Orvel Knowledge conflict resolver": () => kt("by a conflict verdict"),
};

export const lifecycleWord = (code: string) => said(LIFECYCLE, code);
export const conflictWord = (code: string) => said(CONFLICT, code);
export const validityWord = (code: string) => said(VALIDITY, code);
export const sourceTypeWord = (code: string) => said(SOURCE_TYPE, code);
export const itemKindWord = (code: string) => said(ITEM_KIND, code);
export const objectTypeWord = (code: string) => said(OBJECT_TYPE, code);
export const deletionPhaseWord = (code: string) => said(DELETION_PHASE, code);
export const evaluationWord = (code: string) => said(EVALUATION, code);
export const severityWord = (code: string) => said(SEVERITY, code);
export const healthWord = (code: string) => said(HEALTH, code);
export const editorWord = (code: string) => said(EDITOR, code);
