// The descriptions of the skills that come with the program, for the person reading a
// list of skills. The back end sends each skill's description as the model reads it
// (English for the program's own seven, as their table holds them); a skill the back
// end marks as bundled is shown by its name through the catalogue instead. A skill a
// user wrote, even under one of these names or with the same words, is theirs and is
// shown as written.
import { t } from "./settings/words";

const BUNDLED: Record<string, string> = {
  init:
    "Bootstrap or refresh this project's AGENTS.md: analyse its structure, build and test commands, architecture and conventions, and write a concise memory file loaded into every future session. Inlined, so you see and approve the write.",
  explore:
    "Explore the codebase in an isolated subagent: a wide-net read-only investigation that returns one distilled answer. Best for 'find all places that X', 'how does Y work across the project' or surveying the code for something.",
  research:
    "Research a question by combining web_fetch + code reading in an isolated subagent. Best for 'does library X support Y', 'what is the canonical way to do Z' and comparing the local implementation with a specification.",
  "install-capability":
    "Install or uninstall Kestrune MCP servers and skills from a URL, a GitHub or raw file, a local path or folder, an .mcp.json, an executable or a package name, planning with install_source (op install or uninstall) before applying and surfacing each action's risk level.",
  review:
    "Review the pending changes (current branch diff by default) in an isolated subagent, flagging correctness, security, missing tests and hidden behaviour changes; reports a verdict and per-issue file:line. Read-only.",
  "security-review":
    "Security-focused review of the current branch diff in an isolated subagent, flagging injection, authorization, secrets, deserialization, path traversal and cryptography issues with severities. Read-only.",
  test:
    "Run the project's test suite, diagnose failures, propose+apply fixes and re-run until green, stopping after two attempts on the same failure. Inlined; detects go, npm, pnpm, yarn, pytest and cargo.",
};

// The scope the skill store gives only to the program's own skills.
const BUILTIN_SCOPE = "builtin";

// A skill's description as a person reads it: a bundled skill's in the interface's
// language, any other as its author wrote it.
export function skillDescription(name: string, description: string, bundled: boolean): string {
  return bundled && Object.prototype.hasOwnProperty.call(BUNDLED, name) ? t(BUNDLED[name]) : description;
}

// The same, for a skill named with its scope (the settings pages' views).
export function scopedSkillDescription(name: string, description: string, scope: string): string {
  return skillDescription(name, description, scope === BUILTIN_SCOPE);
}
