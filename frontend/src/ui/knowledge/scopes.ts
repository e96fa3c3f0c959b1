// The scope texts of protected settings and grant changes, exactly as the back end
// writes them. A confirmation pays only for the one text the method later builds from
// the values it applies, byte for byte, so the page writes the JSON as the back end's
// writer does (keys in the records' order, empty optional keys left out, "<", ">",
// "&", U+2028 and U+2029 escaped) rather than with JSON.stringify, and encodes its
// UTF-8 bytes in unpadded base64url.

export interface ProtectedGrantSummary {
  itemId?: string;
  category?: string;
  projectId: string;
  provider: string;
  model: string;
  purpose: string;
  maxBytes: number;
  expiresAt: number;
  sessionId?: string;
}

export interface ProtectedIndexScope {
  allItems?: boolean;
  itemIds?: string[];
  categories?: string[];
  projectIds?: string[];
}

export interface ProtectedPolicyValues {
  localMode: string;
  requireAuthenticationReveal: boolean;
  requireAuthenticationCopy: boolean;
  clipboardTimeoutSeconds: number;
  modelSend: string;
}

const HEX = "0123456789abcdef";

function escapeUnit(code: number): string {
  return "\\u" + HEX[(code >> 12) & 15] + HEX[(code >> 8) & 15] + HEX[(code >> 4) & 15] + HEX[code & 15];
}

const SHORT: Record<string, string> = { '"': '\\"', "\\": "\\\\", "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t" };

// A text as the back end's writer quotes it. A lone surrogate has no UTF-8 form: it
// becomes U+FFFD, as the bytes the back end receives would.
export function writeJSONString(text: string): string {
  let out = '"';
  for (const ch of text) {
    const code = ch.codePointAt(0) ?? 0;
    if (code >= 0xd800 && code <= 0xdfff) out += "\ufffd";
    else if (SHORT[ch] !== undefined) out += SHORT[ch];
    else if (code < 0x20 || ch === "<" || ch === ">" || ch === "&" || code === 0x2028 || code === 0x2029) out += escapeUnit(code);
    else out += ch;
  }
  return out + '"';
}

function writeInteger(n: number): string {
  if (!Number.isSafeInteger(n)) throw new Error(`not an integer: ${n}`);
  return String(n);
}

function writeList(list: string[]): string {
  return "[" + list.map(writeJSONString).join(",") + "]";
}

type Member = [key: string, json: string | null];

function writeObject(members: Member[]): string {
  return "{" + members.filter(([, v]) => v !== null).map(([k, v]) => `${writeJSONString(k)}:${v}`).join(",") + "}";
}

const text = (v: string | undefined): string | null => (v ? writeJSONString(v) : null);
const list = (v: string[] | undefined): string | null => (v && v.length > 0 ? writeList(v) : null);

export function grantSummaryJSON(g: ProtectedGrantSummary): string {
  return writeObject([
    ["itemId", text(g.itemId)],
    ["category", text(g.category)],
    ["projectId", writeJSONString(g.projectId)],
    ["provider", writeJSONString(g.provider)],
    ["model", writeJSONString(g.model)],
    ["purpose", writeJSONString(g.purpose)],
    ["maxBytes", writeInteger(g.maxBytes)],
    ["expiresAt", writeInteger(g.expiresAt)],
    ["sessionId", text(g.sessionId)],
  ]);
}

export function indexScopeJSON(s: ProtectedIndexScope): string {
  return writeObject([
    ["allItems", s.allItems ? "true" : null],
    ["itemIds", list(s.itemIds)],
    ["categories", list(s.categories)],
    ["projectIds", list(s.projectIds)],
  ]);
}

export function base64URL(textValue: string): string {
  let binary = "";
  for (const b of new TextEncoder().encode(textValue)) binary += String.fromCharCode(b);
  return btoa(binary).replaceAll("+", "-").replaceAll("/", "_").replace(/=+$/, "");
}

export function settingsUpdateScope(v: ProtectedPolicyValues): string {
  return `settings:update:${v.localMode}:${v.requireAuthenticationReveal}:${v.requireAuthenticationCopy}:${writeInteger(v.clipboardTimeoutSeconds)}:${v.modelSend}:v1`;
}

export function indexEnableScope(mode: string, scope: ProtectedIndexScope): string {
  return `settings:index-enable:${mode}:${base64URL(indexScopeJSON(scope))}:v1`;
}

export function grantScope(operation: "create" | "revoke", g: ProtectedGrantSummary): string {
  return `grant:${operation}:${base64URL(grantSummaryJSON(g))}:v1`;
}

export const SETTINGS_READ_SCOPE = "settings:read";
export const INDEX_DISABLE_SCOPE = "settings:index-disable";
export const REVOKE_ALL_SCOPE = "settings:revoke-all";
