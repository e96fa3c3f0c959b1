// Knowledge requests written in chat: a user's request in Chinese or English that
// asks to use earlier material, save the conversation, organise or audit the
// knowledge base, import files, or find, save or send a protected secret becomes a
// plan of one action with its search scope, recall mode, cleaned query and excluded
// terms, and a Chinese explanation that the front end shows before anything happens.
//
//   auto plan = capture::ParseKnowledgeIntent("帮我检索知识库里跟部署相关的资料", in_project);
//   // plan.action == "use_this_turn", plan.clean_query == "部署"
//
// Fixed patterns and word lists decide everything; a request not to do something is
// never acted on, and talk about the knowledge features is not a request to use them.
// The plan is advice to the front end and grants nothing: a protected action still
// passes the vault's checks and the user's confirmation. Every function is pure,
// never fails and may run on any number of threads at once; the text is untrusted
// (invalid UTF-8 counts one replacement character per bad byte).
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace re2 {
class RE2;
}

namespace kestrune::knowledge::capture {

// The actions of a plan.
inline constexpr std::string_view kIntentNone = "none";
inline constexpr std::string_view kIntentSendProtected = "send_protected";
inline constexpr std::string_view kIntentRetrieveProtected = "retrieve_protected";
inline constexpr std::string_view kIntentSaveProtected = "save_protected";
inline constexpr std::string_view kIntentCaptureConversation = "capture_conversation";
inline constexpr std::string_view kIntentAIOrganizeKnowledge = "ai_organize_knowledge";
inline constexpr std::string_view kIntentAuditKnowledge = "audit_knowledge";
inline constexpr std::string_view kIntentImportExternal = "import_external";
inline constexpr std::string_view kIntentAttachSetToProject = "attach_set_to_project";
inline constexpr std::string_view kIntentSearchOnly = "search_only";
inline constexpr std::string_view kIntentUseThisTurn = "use_this_turn";
inline constexpr std::array<std::string_view, 11> kKnowledgeIntentActions = {
    kIntentNone,           kIntentSendProtected,       kIntentRetrieveProtected,
    kIntentSaveProtected,  kIntentCaptureConversation, kIntentAIOrganizeKnowledge,
    kIntentAuditKnowledge, kIntentImportExternal,      kIntentAttachSetToProject,
    kIntentSearchOnly,     kIntentUseThisTurn};

// The two search scopes a plan names, as knowledge search spells its scope type.
inline constexpr std::string_view kScopeCurrentProject = "current_project";
inline constexpr std::string_view kScopeAllKnowledge = "all_knowledge";
// The recall modes.
inline constexpr std::string_view kRecallRelevant = "relevant";
inline constexpr std::string_view kRecallExhaustive = "exhaustive";

// What the front end is offered for one request; never stored.
struct KnowledgeIntentPlan {
  std::string action{kIntentNone};
  std::string scope{kScopeCurrentProject};
  std::string recall{kRecallRelevant};
  std::string clean_query;
  std::vector<std::string> include_terms;  // never filled by the parser
  std::vector<std::string> exclude_terms;
  std::string explanation;
  bool continuous_sync = false;
  bool model_call_expected = false;
  std::string sensitive_operation;  // "send", "retrieve" or "save" for the protected actions

  bool operator==(const KnowledgeIntentPlan&) const = default;
};
void to_json(Json& j, const KnowledgeIntentPlan& v);
Error FromJson(const Json& j, KnowledgeIntentPlan* out);

// The plan for text, from a tab with a knowledge project or not.
KnowledgeIntentPlan ParseKnowledgeIntent(std::string_view text, bool knowledge_project);

// Whether text addresses the knowledge base at all.
bool requestsKnowledgeContext(std::string_view text);

// The search query left of a request: the topic named before "相关" and the like, or
// the text without the knowledge base's command words; the trimmed text when nothing
// else remains.
std::string cleanKnowledgeIntentQuery(std::string_view text);

// The metadata query of a protected lookup: the text without its command and secret
// words; may be empty.
std::string cleanProtectedIntentQuery(std::string_view text);

// What a request keeps after its exclusion phrases ("排除草稿", "except drafts") are
// cut out, and the excluded terms, each once.
struct NaturalLanguageExclusions {
  std::string remaining;
  std::vector<std::string> terms;
};
NaturalLanguageExclusions splitNaturalLanguageExclusions(std::string_view text);

// One compiled pattern of the parser, by its name.
struct IntentPattern {
  std::string_view name;
  const re2::RE2* pattern = nullptr;
};
// Every pattern the parser and its helpers use, compiled once at start.
std::span<const IntentPattern> knowledgeIntentPatterns();

// Text a person wrote, as valid UTF-8: every byte that is not part of a valid
// sequence becomes U+FFFD, as the stored and the JSON forms of a text write it.
std::string validRequestText(std::string_view text);

}  // namespace kestrune::knowledge::capture
