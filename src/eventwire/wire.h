// The form in which an agent event reaches the front end (the payload of
// "agent:event"): only the fields its kind uses, usage flattened with its cost and
// currency symbol, the error as text. Records the two forms have alike are the
// event's own; the rest are flattened here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "event/event.h"
#include "provider/message.h"

namespace kestrune::eventwire {

using Profile = event::Profile;

struct Tool {
  std::string id;
  std::string name;
  std::string args;
  std::string output;
  std::string err;
  bool read_only = false;
  bool truncated = false;
  int64_t duration_ms = 0;
  bool partial = false;
  std::string parent_id;
  std::string diff;
  int64_t added = 0;
  int64_t removed = 0;
  std::optional<Profile> profile;
};

using CacheDiagnostics = event::CacheDiagnostics;

struct Usage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
  int64_t cache_hit_tokens = 0;
  int64_t cache_miss_tokens = 0;
  int64_t reasoning_tokens = 0;
  std::string source;
  std::optional<CacheDiagnostics> cache_diagnostics;
  int64_t session_cache_hit_tokens = 0;
  int64_t session_cache_miss_tokens = 0;
  // Set only when the event carried a pricing. cost_usd is the same number as cost,
  // in the pricing's own currency; nothing is converted.
  bool priced = false;
  double cost = 0;
  std::string currency;
  double cost_usd = 0;
};

using Approval = event::Approval;

using AskOption = event::AskOption;
using AskQuestion = event::AskQuestion;
using Ask = event::Ask;

using Compaction = event::Compaction;

using PermissionRuleChange = event::PermissionRuleChange;

// A guardian assessment; its keys are written in snake case.
struct Guardian {
  std::string id;
  std::string tool;
  std::string subject;
  std::string outcome;
  std::string risk_level;
  std::string user_authorization;
  std::string rationale;
  int64_t duration_ms = 0;
  std::optional<Usage> usage;
};

using MemoryCompilerStats = event::MemoryCompilerStats;

// A notice's words in each language, where they are an entry of the program's.
struct Forms {
  std::string en, zh, tw;
};

struct Event {
  std::string kind;  // "" for a kind outside the table
  std::string submission_id;
  std::string text;
  std::string reasoning;
  std::vector<std::string> images;
  std::optional<provider::ImageGenerationRequest> image_generation;
  std::vector<provider::MemoryCitation> memory_citations;
  std::optional<MemoryCompilerStats> memory_compiler;
  std::string level;
  std::optional<Forms> forms;
  std::optional<PermissionRuleChange> permission_rule_change;
  std::optional<Tool> tool;
  std::optional<Usage> usage;
  std::optional<Approval> approval;
  std::optional<Ask> ask;
  std::optional<Compaction> compaction;
  std::optional<Guardian> guardian;
  std::string err;
  std::string run_outcome;
  std::string failure_code;
  bool can_resume = false;
  bool recovery_attempted = false;
  bool final_summary_failed = false;
  int64_t retry_attempt = 0;
  int64_t retry_max = 0;
};

Event ToWire(const event::Event& e);
Guardian ToWireGuardian(const event::GuardianResult& g);

void to_json(Json& j, const Event& e);
void to_json(Json& j, const Guardian& g);
void to_json(Json& j, const Usage& u);

}  // namespace kestrune::eventwire
