// The one record in which everything that happens in a session is reported (text
// and reasoning as they stream, tool calls, usage, notices, approvals, questions,
// compaction, retries, guardian reviews, the end of a turn), and the sinks that
// producers write these events to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "provider/message.h"
#include "provider/usage.h"

namespace kestrune::event {

enum class Kind : int {
  kTurnStarted = 0,
  kReasoning = 1,
  kText = 2,
  kMessage = 3,
  kToolDispatch = 4,
  kToolResult = 5,
  kUsage = 6,
  kNotice = 7,
  kPhase = 8,
  kApprovalRequest = 9,
  kAskRequest = 10,
  kTurnDone = 11,
  kCompactionStarted = 12,
  kCompactionDone = 13,
  kToolProgress = 14,
  kMCPSurfaceReady = 15,
  kRetrying = 16,
  kSteer = 17,
  kMemoryCompilerStats = 18,
  kGuardianAssessment = 19,
  kToolPreview = 20,
};

// The name the system and the front end know a kind by ("turn_started", ...);
// empty for a value outside the table.
std::string_view KindName(Kind k);

enum class Level : int { kInfo = 0, kWarn = 1 };

using RunOutcome = std::string;
inline constexpr std::string_view kRunCompleted = "completed";
inline constexpr std::string_view kRunFailed = "failed";
inline constexpr std::string_view kRunCancelled = "cancelled";

struct FileDiff {
  std::string diff;  // unified diff
  int64_t added = 0;
  int64_t removed = 0;
};

struct Profile {
  std::string model;
  std::string effort;
};

struct CapabilityRef {
  std::string kind;  // e.g. "tool"
  std::string name;  // e.g. "todo_write"
};

struct Tool {
  std::string id;  // for a sub-agent's event: parent call id, "/", sub-agent call id
  std::string name;
  std::string args;
  std::string output;  // result text, or a progress line
  std::string err;
  bool read_only = false;
  bool truncated = false;
  int64_t duration_ms = 0;
  bool duration_known = false;
  bool partial = false;  // announced while the arguments are still streaming
  std::string parent_id;
  FileDiff file_diff;
  std::optional<Profile> profile;
  std::optional<CapabilityRef> capability;
};

struct Approval {
  std::string id;
  std::string tool;
  std::string subject;
  std::string reason;
  std::string session_rule;
  std::string persistent_rule;
  std::string persistence_scope;  // "workspace" or "global"; empty without a persistent rule
};

struct AskOption {
  std::string label;
  std::string description;
};

struct AskQuestion {
  std::string id;
  std::string header;
  std::string prompt;
  std::vector<AskOption> options;
  bool multi = false;
};

struct Ask {
  std::string id;
  std::vector<AskQuestion> questions;
};

// The user's reply to one question; passed back to the controller, not an event.
struct AskAnswer {
  std::string question_id;
  std::vector<std::string> selected;
};

struct CacheDiagnostics {
  std::string prefix_hash;
  bool prefix_changed = false;
  std::vector<std::string> prefix_change_reasons;
  std::string system_hash;
  std::string tools_hash;
  int64_t log_rewrite_version = 0;
  int64_t tool_schema_tokens = 0;
  int64_t cache_miss_tokens = 0;
  int64_t cache_hit_tokens = 0;
};

struct Compaction {
  std::string trigger;  // "auto" or "manual"
  int64_t messages = 0;
  std::string summary;
  std::string archive;
};

struct PermissionRuleChange {
  std::string undo_id;
  std::string rule;
  std::string scope;
};

struct GuardianResult {
  std::string id;
  std::string tool;
  std::string subject;
  std::string outcome;     // "allow" or "deny"
  std::string risk_level;  // "low", "medium", "high", "critical" or "unknown"
  std::string user_authorization;
  std::string rationale;
  int64_t duration_ms = 0;
  std::optional<provider::Usage> usage;
  std::optional<provider::Pricing> pricing;
};

struct MemoryCompilerStats {
  bool injected = false;
  bool useful_ir = false;
  int64_t compiled_tokens = 0;
  int64_t ir_overhead_tokens = 0;
  int64_t memory_references = 0;
  int64_t constraints = 0;
  int64_t risk_notes = 0;
  int64_t execution_steps = 0;
  int64_t total_nodes = 0;
  int64_t high_signal_nodes = 0;
  int64_t tool_result_nodes = 0;
  int64_t decision_nodes = 0;
  int64_t strategy_count = 0;
  int64_t learning_count = 0;
};

struct Event {
  Kind kind = Kind::kTurnStarted;
  std::string submission_id;
  std::string text;
  std::string reasoning;
  std::vector<std::string> images;
  std::optional<provider::ImageGenerationRequest> image_generation;
  std::vector<provider::MemoryCitation> memory_citations;
  std::optional<MemoryCompilerStats> memory_compiler;
  Tool tool;
  std::optional<provider::Usage> usage;
  std::optional<provider::Pricing> pricing;
  std::string source;        // phase events: "planner" or "executor"
  std::string usage_source;  // whose model call the usage belongs to
  std::optional<CacheDiagnostics> cache_diagnostics;
  int64_t session_hit = 0;
  int64_t session_miss = 0;
  Level level = Level::kInfo;
  // A notice whose text is the program's own error said from an entry (SayError): a
  // reader that turns its words with the language later is given each of its forms.
  Error said;
  std::optional<PermissionRuleChange> permission_rule_change;
  Approval approval;
  Ask ask;
  Error err;
  RunOutcome run_outcome;
  std::string failure_code;  // a failure code, or "readiness_incomplete"
  bool can_resume = false;
  bool recovery_attempted = false;
  bool final_summary_failed = false;
  Compaction compaction;
  GuardianResult guardian;
  int64_t retry_attempt = 0;
  int64_t retry_max = 0;
};

}  // namespace kestrune::event
