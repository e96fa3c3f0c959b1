// The records the page polls for one tab: its context and cost gauge, the provider
// account balance, its background jobs, its status record and the research task its
// goal drives. Each goes to the page as JSON with lower camel case keys; keys marked
// optional are left out when empty. The queries that fill them are declared in
// tab_status_queries.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "desktop/tabs/tab_meta.h"
#include "desktop/telemetry/snapshot.h"

namespace kestrune::autoresearch {
struct Summary;
struct Finding;
}  // namespace kestrune::autoresearch

namespace kestrune::desktop {

struct ContextInfo {
  int64_t used = 0, window = 0, session_tokens = 0;
  double compact_ratio = 0;  // optional
  double session_cost = 0;
  std::string session_currency;  // optional
  bool mixed_currency = false, pricing_incomplete = false;
  int64_t cache_hit_tokens = 0, cache_miss_tokens = 0;         // optional
  std::map<std::string, telemetry::UsageSourceStats> sources;  // optional
};

struct BalanceInfo {
  bool available = false;
  std::string display;
  std::string err;  // optional
  std::string status;
  int64_t updated_at = 0;  // optional
};

struct JobDetailView {
  std::string id, kind, label, status, output;
};

struct AutoResearchCriterionView {
  std::string id, description;
  bool required = false;
  int64_t evidence_count = 0;
  std::string status;
};

struct AutoResearchStatusView {
  std::string task_id, goal, status;
  int64_t iteration = 0;
  std::string current_direction;
  int64_t stale_count = 0, pivot_count = 0;
  bool pivot_required = false;
  std::string last_heartbeat_at;  // RFC 3339, the zero instant before a heartbeat
  int64_t finding_count = 0;
  std::vector<AutoResearchCriterionView> open_criteria;
  std::string blocker, task_path, next_required_action;
};

struct AutoResearchFindingView {
  std::string id, kind, summary, source;
  std::string command;             // optional
  std::vector<std::string> paths;  // optional
  bool accepted = false;
  std::string created_at;
};

// What the page submits as evidence for a criterion.
struct AutoResearchEvidenceView {
  std::string id, kind, summary, source, command;
  std::vector<std::string> paths;
  bool accepted = false;
};

struct TabStatusMeta {
  std::string label, session_id, binding_id, session_path;
  bool ready = false;
  std::string startup_err;
  std::string event_channel = "agent:event";
  std::string cwd, workspace_root, workspace_name, workspace_path, git_branch;
  bool image_input_enabled = false, image_generation_enabled = false;
  bool auto_approve_tools = false, bypass = false;
  std::string collaboration_mode, tool_approval_mode, token_mode, goal, goal_status;
  std::optional<AutoResearchCompactView> auto_research;
};

void to_json(Json& j, const ContextInfo& v);
void to_json(Json& j, const BalanceInfo& v);
void to_json(Json& j, const JobDetailView& v);
void to_json(Json& j, const AutoResearchCriterionView& v);
void to_json(Json& j, const AutoResearchStatusView& v);
void to_json(Json& j, const AutoResearchFindingView& v);
void to_json(Json& j, const TabStatusMeta& v);
// The page's evidence record; a key of the wrong type is an error naming it.
Error FromJson(const Json& j, AutoResearchEvidenceView* out);

// Field-by-field copies of the research store's records; none gives a zero view
// with an empty criteria list.
AutoResearchStatusView AutoResearchStatusViewOf(const autoresearch::Summary* summary);
AutoResearchFindingView AutoResearchFindingViewOf(const autoresearch::Finding& finding);

// The current git branch of the repository holding root, read from its HEAD; empty
// outside a repository or on a detached head.
std::string WorkspaceGitBranch(std::string_view root);

}  // namespace kestrune::desktop
