// Memories and skills proposed from the recent sessions of a tab's session directory,
// without a model: a memory is a user message that states a rule or preference (it
// starts from one of a fixed list of lead words), a skill one of three fixed
// workflows whose keywords come up in at least two recent sessions. What an
// instruction document, a saved memory or an installed skill already covers is left
// out. Suggestions are computed on request and never stored.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "provider/message.h"

namespace kestrune::memory {
struct Set;
}
namespace kestrune::skill {
struct Skill;
}

namespace kestrune::desktop {

struct MemorySuggestion {
  std::string id, name, title, description, type, body, reason;
  std::vector<std::string> evidence;
  bool operator==(const MemorySuggestion&) const = default;
};
void to_json(Json& j, const MemorySuggestion& v);
Error FromJson(const Json& j, MemorySuggestion* out);

struct SkillSuggestion {
  std::string id, name, description, scope, body, reason;
  std::vector<std::string> evidence;
  bool operator==(const SkillSuggestion&) const = default;
};
void to_json(Json& j, const SkillSuggestion& v);
Error FromJson(const Json& j, SkillSuggestion* out);

struct MemorySuggestionsView {
  std::vector<MemorySuggestion> memories;
  std::vector<SkillSuggestion> skills;
  std::string generated_at;  // RFC 3339 in UTC, to the second
  bool available = false;
  std::string source;  // "local-history" when available
};
void to_json(Json& j, const MemorySuggestionsView& v);

// One recent session as the suggestions read it.
struct SuggestionSession {
  std::string path;
  std::string id;  // the file's base name without its extension
  std::vector<provider::Message> messages;
};

// The first limit sessions of dir that load, newest activity first.
std::vector<SuggestionSession> LoadSuggestionSessions(std::string_view dir, int limit);
// At most 6.
std::vector<MemorySuggestion> SuggestMemories(const memory::Set* set, const std::vector<SuggestionSession>& sessions);
// At most one per workflow; scope "project" with a workspace root, else "global".
std::vector<SkillSuggestion> SuggestSkills(std::string_view workspace_root, const std::vector<skill::Skill>& installed,
                                           const std::vector<SuggestionSession>& sessions);

// The text functions the suggestions are made of.
std::string SuggestionOneLine(std::string_view text);
std::string TruncateRunes(std::string_view text, int limit);
std::string AsciiSlug(std::string_view text);
std::string SuggestionName(std::string_view name, std::string_view text, std::string_view fallback);
// (statement, reason); both empty when the text states nothing to remember.
std::pair<std::string, std::string> ExtractMemoryStatement(std::string_view text);
std::string TrimMemoryLead(std::string_view line, std::string_view lead);
std::string InferMemoryType(std::string_view statement);
std::string MemoryCandidateBody(std::string_view statement, std::string_view reason, std::string_view session_id);
// The SKILL.md text: frontmatter whose name and description read back exactly as
// given, then the body.
std::string RenderSkillSuggestionFile(std::string_view name, std::string_view description, std::string_view body);

}  // namespace kestrune::desktop
