/*
 * Turns recent session transcripts into proposals for memories and skills, using fixed word tables
 * and no model call. LoadSuggestionSessions reads the sessions, and SuggestMemories and
 * SuggestSkills each scan the user messages in them once the program's own blocks are stripped. A
 * memory needs one message holding a lead word and not covered by what is already remembered; a
 * skill needs matching messages from at least two sessions. Nothing is saved here: the results are
 * plain values, and the small text helpers also serve the code that accepts a suggestion. The only
 * lasting state is the constant tables.
 */
#include "desktop/settings/memory_suggestions.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <set>

#include "agent/store/session_list.h"
#include "agent/store/session_store.h"
#include "agent/transcript/transient_blocks.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "config/accessors.h"
#include "i18n/shown.h"
#include "installsource/names.h"
#include "memory/docs.h"
#include "memory/store.h"
#include "provider/message.h"
#include "skill/skill.h"

namespace kestrune::desktop {

// Both record macros below take this one table, so the two encodings share their keys. Renaming a
// struct member leaves its key unchanged until the string here is changed too.
constexpr auto kMemorySuggestionFields = json::Fields(
    json::Field{"id", &MemorySuggestion::id}, json::Field{"name", &MemorySuggestion::name},
    json::Field{"title", &MemorySuggestion::title}, json::Field{"description", &MemorySuggestion::description},
    json::Field{"type", &MemorySuggestion::type}, json::Field{"body", &MemorySuggestion::body},
    json::Field{"reason", &MemorySuggestion::reason}, json::Field{"evidence", &MemorySuggestion::evidence});
KESTRUNE_JSON_RECORD(MemorySuggestion, kMemorySuggestionFields, "MemorySuggestion")
KESTRUNE_WIRE_RECORD(MemorySuggestion, kMemorySuggestionFields, "MemorySuggestion");

constexpr auto kSkillSuggestionFields = json::Fields(
    json::Field{"id", &SkillSuggestion::id}, json::Field{"name", &SkillSuggestion::name},
    json::Field{"description", &SkillSuggestion::description}, json::Field{"scope", &SkillSuggestion::scope},
    json::Field{"body", &SkillSuggestion::body}, json::Field{"reason", &SkillSuggestion::reason},
    json::Field{"evidence", &SkillSuggestion::evidence});
KESTRUNE_JSON_RECORD(SkillSuggestion, kSkillSuggestionFields, "SkillSuggestion")
KESTRUNE_WIRE_RECORD(SkillSuggestion, kSkillSuggestionFields, "SkillSuggestion");

// The lists are always arrays.
constexpr auto kSuggestionsViewFields =
    json::Fields(json::Field{"memories", &MemorySuggestionsView::memories},
                 json::Field{"skills", &MemorySuggestionsView::skills},
                 json::Field{"generatedAt", &MemorySuggestionsView::generated_at},
                 json::Field{"available", &MemorySuggestionsView::available},
                 json::Field{"source", &MemorySuggestionsView::source});
KESTRUNE_WIRE_RECORD(MemorySuggestionsView, kSuggestionsViewFields, "MemorySuggestionsView");

void to_json(Json& j, const MemorySuggestionsView& v) { json::Encode(j, v, kSuggestionsViewFields); }

namespace {

// Counted over all sessions together, so one long session can use up the whole allowance.
constexpr size_t kMaxMemorySuggestions = 6;
// Evidence lines per skill. Each comes from a different session.
constexpr size_t kMaxSkillEvidence = 4;

// A phrase that marks a message as worth remembering, and the reason shown for it. The lead must
// be written in lower case, because it is searched for in a lower-cased copy of the line.
struct MemoryLead {
  std::string_view lead, reason;
};
// The order matters: the first entry found anywhere in the line wins, not the one standing
// earliest in the text.
constexpr MemoryLead kMemoryLeads[] = {
    {"记住", "explicit remember request"},
    {"以后", "future-facing preference"},
    {"始终", "persistent working rule"},
    {"总是", "persistent working rule"},
    {"每次", "repeated workflow preference"},
    {"默认", "default behavior preference"},
    {"不要", "negative working preference"},
    {"偏好", "user preference"},
    {"规则", "durable rule"},
    {"约定", "project convention"},
    {"remember", "explicit remember request"},
    {"always", "persistent working rule"},
    {"never", "negative working preference"},
    {"prefer", "user preference"},
    {"preference", "user preference"},
    {"by default", "default behavior preference"},
};

// A kind of repeated work that can be proposed as a skill. The keywords recognise it in user
// messages, and the steps become the numbered workflow of the skill file. The views point at
// string literals, so they stay valid for the life of the program.
struct WorkflowCategory {
  std::string_view name, description;
  const i18n::Text* reason;  // said in the interface's language of the suggestion
  std::vector<std::string_view> keywords, steps;
};

// The table is built on the first call and shared by reference afterwards. Its order is the order
// in which skills are proposed.
const std::vector<WorkflowCategory>& WorkflowCategories() {
  static const std::vector<WorkflowCategory> categories = {
      {"tamberwick-pr-followup",
       "Review or update a Kestrune GitHub PR, address feedback, verify, and publish safely.",
       &i18n::text::kSkillReasonPrFollowup,
       {"pr", "pull request", "github", "review", "机器人", "评审", "提交到pr", "更新pr", "code rabbit",
        "coderabbit"},
       {"Fetch the live PR state and confirm branch, base, head SHA, and review status.",
        "Inspect the real diff and related implementation before changing code.",
        "Fix only actionable feedback, run focused verification, and keep cache-sensitive surfaces stable.",
        "Stage intended files, commit with an English behavior-focused message, push to the verified PR head, "
        "and update the PR."}},
      {"tamberwick-memory-ui",
       "Iterate on the Kestrune desktop Memory page with source-backed UI decisions and browser "
       "verification.",
       &i18n::text::kSkillReasonMemoryPage,
       {"memory", "记忆", "设置-记忆", "memory panel", "指令文件", "归档", "全局", "项目", "添加记忆"},
       {"Identify the active Memory settings component and current browser-rendered state before editing.",
        "Keep active memories, archived memories, instruction files, and suggestions visually distinct.",
        "Use neutral secondary actions and confirmation for persistent writes or archive operations.",
        "Run frontend checks and verify the affected Memory page in the in-app browser."}},
      {"desktop-ui-iteration",
       "Apply focused desktop UI layout feedback, preserve existing design tokens, and verify in browser.",
       &i18n::text::kSkillReasonDesktopUi,
       {"ui", "布局", "设计", "交互", "红框", "页面", "按钮", "浏览器", "frontend", "desktop"},
       {"Map the screenshot target to the exact component, selector, and state in source.",
        "Patch the smallest component and CSS surface using existing settings/page recipes.",
        "Check responsive behavior and text overflow for the changed controls.",
        "Verify with the running local UI instead of relying only on code inspection."}},
  };
  return categories;
}

// Lower-cased byte for byte in ASCII: the byte length never changes, so a position
// found in the copy is the same position in the original.
std::string SuggestionAsciiLower(std::string_view text) {
  std::string out(text);
  // Bytes outside A to Z, including those of multi-byte UTF-8 characters, pass through untouched.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Tells whether any word occurs as a substring, ignoring case. Only a yes or no is needed, so the
// full Unicode lowering is fine here even where it changes the byte length.
bool SuggestionHasAny(std::string_view text, const std::vector<std::string_view>& words) {
  const std::string lower = strings::ToLower(text);
  return std::ranges::any_of(words, [&](std::string_view w) { return strings::Contains(lower, strings::ToLower(w)); });
}

// The form in which texts are compared for duplicates: "Always  use\nTabs" becomes "always use
// tabs".
std::string SuggestionKey(std::string_view text) {
  return strings::ToLower(SuggestionOneLine(text));
}

std::string SuggestionTitle(std::string_view text, std::string_view fallback) {
  std::string t = TruncateRunes(SuggestionOneLine(text), 64);
  return t.empty() ? std::string(fallback) : t;
}

// Labels a quoted line with its session, using the file name when the session has no id.
std::string SuggestionSessionEvidence(std::string_view text, const SuggestionSession& session) {
  std::string id = session.id.empty() ? filepath::Base(session.path) : session.id;
  return id + ": " + TruncateRunes(SuggestionOneLine(text), 160);
}

// Gives one comparison key per memory document and one per saved memory, the latter joining name,
// title, description and body so that a match in any of them counts.
std::vector<std::string> ExistingMemoryText(const memory::Set& set) {
  std::vector<std::string> out;
  for (const auto& doc : set.docs) out.push_back(SuggestionKey(doc.body));
  for (const auto& m : set.store.List())
    out.push_back(SuggestionKey(m.name + " " + m.title + " " + m.description + " " + m.body));
  return out;
}

// Containment is tested both ways. With "always use tabs" already stored, both "use tabs" and
// "always use tabs in go files" count as covered. Empty texts are skipped because every key
// contains the empty string, and one blank document would otherwise suppress all suggestions.
bool ExistingCovers(const std::vector<std::string>& texts, std::string_view key) {
  return std::ranges::any_of(texts, [&](const std::string& t) {
    return !t.empty() && (strings::Contains(t, key) || strings::Contains(key, t));
  });
}

// Makes a heading from a skill name: "desktop-ui-iteration" gives "Desktop Ui Iteration". The
// first character is decoded as a rune so that a multi-byte letter is not split.
std::string SkillCandidateTitle(std::string_view name) {
  std::string spaced = strings::ReplaceAll(name, "-", " ");
  std::string_view rest = strings::TrimPrefix(spaced, "tamberwick ");
  std::vector<std::string> words;
  for (const std::string& w : strings::Fields(rest)) {
    auto first = strings::DecodeRune(w, 0);
    words.push_back(strings::EncodeRune(strings::ToUpperRune(first.rune)) + strings::ToLower(w.substr(first.size)));
  }
  return strings::Join(words, " ");
}

// Writes the Markdown body of a proposed skill, with the evidence first and then the category's
// steps numbered from 1.
std::string SkillCandidateBody(const std::vector<std::string>& evidence, const WorkflowCategory& c) {
  std::string out = "# " + SkillCandidateTitle(c.name) + "\n\n";
  out += "Use this skill when the user asks for this repeated Kestrune workflow.\n\n";
  out += "## Evidence\n\n";
  for (const auto& line : evidence) out += "- " + line + "\n";
  out += "\n## Workflow\n\n";
  for (size_t i = 0; i < c.steps.size(); ++i) out += Sprintf("%d. %s\n", int(i + 1), c.steps[i]);
  out += "\n## Stop Condition\n\n";
  out += "Finish only after the requested change is implemented, verified, and any requested PR or UI update is "
         "delivered.\n";
  return out;
}

// Takes the first matching user message of each session and then moves on. The size of the result
// is therefore a number of sessions, which is what the minimum in SuggestSkills relies on: ten
// matches in one conversation still count as one.
std::vector<std::string> WorkflowEvidence(const std::vector<SuggestionSession>& sessions, const WorkflowCategory& c) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& s : sessions) {
    // A session id that has already given evidence is not counted twice.
    if (seen.contains(s.id)) continue;
    for (const auto& m : s.messages) {
      if (m.role != "user") continue;
      // What the person wrote, without the blocks the program put before it for the
      // model (the answer's language, memory updates): those are not theirs.
      std::string line = SuggestionOneLine(agent::StripTransientUserBlocks(m.content));
      if (line.empty() || !SuggestionHasAny(line, c.keywords)) continue;
      out.push_back(SuggestionSessionEvidence(line, s));
      seen.insert(s.id);
      break;
    }
    // Checked after each session, which adds at most one line, so the list cannot pass the limit.
    if (out.size() >= kMaxSkillEvidence) break;
  }
  return out;
}

// A YAML scalar that reads back as exactly text: yaml-cpp's own choice (plain where
// that is safe), else double-quoted.
std::string SuggestionYAMLScalar(std::string_view text) {
  const std::string value(text);
  // The first pass leaves the style to the emitter, and the second forces double quotes.
  for (bool quoted : {false, true}) {
    YAML::Emitter out;
    if (quoted) out << YAML::DoubleQuoted;
    out << value;
    if (!out.good()) continue;
    const std::string emitted = out.c_str();
    try {
      // Parsed back as the value of a key, because that is the position it takes in the front
      // matter; text that is fine alone can mean something else there.
      YAML::Node back = YAML::Load("k: " + emitted);
      // The line break test matters even when the value reads back correctly, since each front
      // matter entry is written as a single line.
      if (back["k"] && back["k"].IsScalar() && back["k"].as<std::string>() == value &&
          emitted.find('\n') == std::string::npos)
        return emitted;
    } catch (const YAML::Exception&) {
    }
  }
  return "\"" + value + "\"";  // not reached for a one-line text
}

}  // namespace

// Collapses every run of whitespace, line breaks included, to one space and drops it at both ends.
// Blank text gives an empty string, which callers test for.
std::string SuggestionOneLine(std::string_view text) {
  return strings::Join(strings::Fields(text), " ");
}

// Counts runes, not bytes, so Chinese text is cut between characters. Text within the limit is
// returned trimmed but otherwise whole; longer text keeps its first limit - 1 runes, followed by
// the dots.
std::string TruncateRunes(std::string_view text, int limit) {
  if (limit <= 0) return "";
  std::string_view t = strings::TrimSpace(text);
  if (strings::RuneCount(t) <= static_cast<size_t>(limit)) return std::string(t);
  size_t pos = 0;
  // The text is known to have more than limit runes here, so these steps cannot run past its end.
  for (int i = 0; i < limit - 1; ++i) pos += strings::DecodeRune(t, pos).size;
  return std::string(t.substr(0, pos)) + "...";
}

// Reduces text to lower-case ASCII letters, digits and single hyphens. Spaces, dots, underscores
// and hyphens become a hyphen, and any other character vanishes: "My App v1.2" gives
// "my-app-v1-2", while "a/b" gives "ab". Text with no ASCII letter or digit gives an empty slug,
// which SuggestionName handles.
std::string AsciiSlug(std::string_view text) {
  const std::string lower = strings::ToLower(strings::TrimSpace(text));
  std::string slug;
  for (size_t i = 0; i < lower.size();) {
    auto r = strings::DecodeRune(lower, i);
    // Moves on at least one byte even if the decoder reports a size of zero, so the loop ends.
    i += r.size ? r.size : 1;
    if ((r.rune >= '0' && r.rune <= '9') || (r.rune >= 'a' && r.rune <= 'z')) {
      slug += static_cast<char>(r.rune);
    } else if (r.rune == '-' || r.rune == '.' || r.rune == '_' || strings::IsSpace(r.rune)) {
      // No hyphen is added at the start or after another, so runs of separators collapse.
      if (!slug.empty() && slug.back() != '-') slug += '-';
    }
    // A pass adds at most one character, so a slug stops at 56. The cut may fall right after a
    // hyphen, which the final trim removes.
    if (slug.size() > 55) break;
  }
  return std::string(strings::Trim(slug, "-"));
}

// Uses the first of the three that leaves a non-empty slug. The last resort is a fixed word, so
// the result is not empty even if the fallback has no usable character.
std::string SuggestionName(std::string_view name, std::string_view text, std::string_view fallback) {
  for (std::string_view candidate : {name, text, fallback}) {
    std::string slug = AsciiSlug(candidate);
    if (!slug.empty()) return slug;
  }
  return "candidate";
}

// Cuts what stands before the lead, and the lead itself only when a separator follows it. "please
// remember: run tests" gives "run tests", while "from now on always run tests" gives "always run
// tests", where the word carries the meaning.
std::string TrimMemoryLead(std::string_view line, std::string_view lead) {
  const std::string lower = SuggestionAsciiLower(line);
  size_t at = lower.find(lead);
  if (at == std::string::npos) return strings::Trimmed(line);
  // The position comes from the lowered copy but cuts the original, which is why the lowering must
  // keep byte lengths.
  std::string_view rest = strings::TrimSpace(line.substr(at));
  if (strings::HasPrefix(rest, lead)) {
    std::string_view after = rest.substr(lead.size());
    for (std::string_view sep : {"：", ":", "-", "—"}) {
      if (strings::HasPrefix(after, sep)) {
        rest = after.substr(sep.size());
        break;
      }
    }
  }
  return strings::Trimmed(rest);
}

// Returns the statement and the reason for it, or two empty strings when the text is not a
// candidate. The statement can also be empty after a match: "remember:" is long enough but has
// nothing behind its lead, so callers test the statement and not the reason.
std::pair<std::string, std::string> ExtractMemoryStatement(std::string_view text) {
  const std::string line = SuggestionOneLine(text);
  const size_t runes = strings::RuneCount(line);
  // Lines of 8 to 420 runes are considered.
  if (runes <= 7 || runes > 420) return {};
  const std::string lower = SuggestionAsciiLower(line);
  // Table order decides: in "We prefer tabs, never spaces" the entry "never" comes before
  // "prefer", so the statement is "never spaces".
  for (const MemoryLead& l : kMemoryLeads) {
    if (lower.find(l.lead) == std::string::npos) continue;
    return {TrimMemoryLead(line, l.lead), std::string(l.reason)};
  }
  return {};
}

// The tests run from the most specific to the least, and the first hit decides. A statement
// holding both a web address and "always" is a reference, not feedback; one matching no list is
// about the user.
std::string InferMemoryType(std::string_view statement) {
  const std::string lower = strings::ToLower(statement);
  auto any = [&](std::initializer_list<std::string_view> words) {
    return std::ranges::any_of(words, [&](std::string_view w) { return strings::Contains(lower, w); });
  };
  // The host with its slash also catches a repository link written without a scheme.
  const std::string host = installsource::GitHubHosts{}.web_host + "/";
  if (any({"http://", "https://"}) || strings::Contains(lower, host)) return "reference";
  if (any({"反馈", "回复", "回答", "不要", "always", "never", "始终", "总是"})) return "feedback";
  if (any({"项目", "分支", "pr", "pull request", "仓库", "repo", "约定"})) return "project";
  return "user";
}

// Builds the Markdown body of a memory: the statement in full, why it was proposed and how to
// treat it. The evidence line quotes at most a shortened statement and is left out when there is
// no session id.
std::string MemoryCandidateBody(std::string_view statement, std::string_view reason, std::string_view session_id) {
  std::string out = strings::Trimmed(statement);
  out += "\n\n**Why:** Suggested from recent local history";
  if (!reason.empty()) out += " (" + std::string(reason) + ")";
  out += ".\n";
  out += "**How to apply:** Treat this as durable guidance only after the user confirms it still applies.\n";
  if (!session_id.empty()) out += "\nEvidence: [" + std::string(session_id) + "] " + TruncateRunes(statement, 180);
  return out;
}

// The name and description go through the scalar helper because a colon or quote in them could
// break the front matter; the body follows the closing marker as it is.
std::string RenderSkillSuggestionFile(std::string_view name, std::string_view description, std::string_view body) {
  return "---\nname: " + SuggestionYAMLScalar(name) + "\ndescription: " + SuggestionYAMLScalar(description) +
         "\n---\n\n" + std::string(body) + "\n";
}

// Loads sessions in the order ListSessions gives them. A blank directory, a limit below 1 or a
// failed listing gives an empty list, which both suggesters answer with no suggestions.
std::vector<SuggestionSession> LoadSuggestionSessions(std::string_view dir, int limit) {
  std::vector<SuggestionSession> out;
  if (strings::IsBlank(dir) || limit < 1) return out;
  auto listed = agent::ListSessions(dir);
  if (!listed) return out;
  for (const auto& info : *listed) {
    if (out.size() >= static_cast<size_t>(limit)) break;
    auto loaded = agent::LoadSession(info.path);
    // A session that fails to load is skipped without using up the limit, so later ones can take
    // its place.
    if (!loaded || !*loaded) continue;
    std::string base = filepath::Base(info.path);
    std::string id(strings::TrimSuffix(base, filepath::Ext(base)));
    out.push_back({info.path, std::move(id), (*loaded)->Snapshot()});
  }
  return out;
}

// Walks sessions and messages in order and stops at the limit, so sessions earlier in the list are
// preferred. A null set or an empty session list gives nothing.
std::vector<MemorySuggestion> SuggestMemories(const memory::Set* set, const std::vector<SuggestionSession>& sessions) {
  std::vector<MemorySuggestion> out;
  if (!set || sessions.empty()) return out;
  const std::vector<std::string> existing = ExistingMemoryText(*set);
  // Keys proposed in this run, so the same sentence repeated in several sessions is offered once,
  // with the first as its evidence.
  std::set<std::string> taken;
  for (const auto& s : sessions) {
    for (const auto& m : s.messages) {
      if (m.role != "user") continue;
      auto [statement, reason] = ExtractMemoryStatement(agent::StripTransientUserBlocks(m.content));
      if (statement.empty()) continue;
      std::string key = SuggestionKey(statement);
      if (key.empty() || taken.contains(key) || ExistingCovers(existing, key)) continue;
      taken.insert(key);
      MemorySuggestion c;
      // A statement without ASCII letters or digits leaves no slug, so the fallback carries the
      // position in the list: the first such candidate at the front is "memory-candidate-1".
      c.name = SuggestionName("", statement, Sprintf("memory-candidate-%d", int(out.size() + 1)));
      c.id = "memory-" + c.name;
      c.title = SuggestionTitle(statement, "Memory candidate");
      c.description = SuggestionOneLine(statement);
      c.type = InferMemoryType(statement);
      c.body = MemoryCandidateBody(statement, reason, s.id);
      c.reason = reason;
      c.evidence = {SuggestionSessionEvidence(statement, s)};
      out.push_back(std::move(c));
      if (out.size() >= kMaxMemorySuggestions) return out;
    }
  }
  return out;
}

// Proposes a category when at least two sessions show it and no installed skill has its name.
std::vector<SkillSuggestion> SuggestSkills(std::string_view workspace_root, const std::vector<skill::Skill>& installed,
                                           const std::vector<SuggestionSession>& sessions) {
  std::vector<SkillSuggestion> out;
  if (sessions.empty()) return out;
  std::set<std::string> keys;
  // Installed and proposed names pass through the same key function, so both sides are compared in
  // one form.
  for (const auto& s : installed) keys.insert(config::SkillNameKey(s.name));
  for (const WorkflowCategory& c : WorkflowCategories()) {
    if (keys.contains(config::SkillNameKey(c.name))) continue;
    std::vector<std::string> evidence = WorkflowEvidence(sessions, c);
    if (evidence.size() < 2) continue;
    SkillSuggestion sug;
    sug.id = "skill-" + std::string(c.name);
    sug.name = c.name;
    sug.description = c.description;
    // Without a workspace there is no project to hold the skill, so it is proposed for the global
    // root.
    sug.scope = strings::IsBlank(workspace_root) ? "global" : "project";
    // The body must be built before the evidence is moved into the suggestion two statements
    // below.
    sug.body = SkillCandidateBody(evidence, c);
    // The text is looked up on each call, not stored in the table, so it follows the interface
    // language in use at that moment.
    sug.reason = std::string(i18n::Say(*c.reason));
    sug.evidence = std::move(evidence);
    out.push_back(std::move(sug));
  }
  return out;
}

}  // namespace kestrune::desktop
