// The metadata record kept beside each stored sub-agent transcript
// ("<ref>.meta.json"), the `SubagentRequest` a run is prepared from, and the identity check that
// decides whether a stored run may be continued by a run built from a request: same
// kind, name, workspace, persona, tools, model and effort.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/subagent/run_owner.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"

namespace kestrune::tool {
class Registry;
}

namespace kestrune::agent {

// "running", "completed", "failed" or "interrupted".
using SubagentStatus = std::string;
inline constexpr std::string_view kSubagentRunning = "running";
inline constexpr std::string_view kSubagentCompleted = "completed";
inline constexpr std::string_view kSubagentFailed = "failed";
inline constexpr std::string_view kSubagentInterrupted = "interrupted";

struct SubagentMeta {
  std::string ref;
  Time created_at;
  Time updated_at;
  SubagentStatus status;
  std::string kind;  // "task", "worker" or "skill"
  std::string name;
  std::string workspace_root;
  std::string parent_session;       // left out when empty
  std::string parent_tool_call_id;  // left out when empty
  std::string forked_from;          // left out when empty
  std::string system_prompt_hash;
  std::optional<std::vector<std::string>> tool_scope;  // null without a registry
  std::string tool_schema_hash;
  std::string model;
  std::string effort;
  RunOwner owner;  // the process that wrote the record; left out when empty

  bool operator==(const SubagentMeta&) const = default;
};
// Keys in the order of the fields: "ref", "createdAt", "updatedAt", "status", "kind",
// "name", "workspaceRoot", "parentSession", "parentToolCallId", "forkedFrom",
// "systemPromptHash", "toolScope", "toolSchemaHash", "model", "effort", "owner".
void to_json(Json& j, const SubagentMeta& v);
Error FromJson(const Json& j, SubagentMeta* out);

// The file's bytes: two-space indented JSON and one line feed. Times are written in
// UTC.
std::string MarshalSubagentMeta(const SubagentMeta& meta);
// Decodes a metadata file's bytes.
Result<SubagentMeta> ParseSubagentMeta(std::string_view data);

// What a run is prepared from. parent_session is the owning conversation's session
// id (BranchID of its session file).
struct SubagentRequest {
  std::string kind;
  std::string name;
  std::string workspace_root;
  std::string parent_session;
  std::string parent_tool_call_id;
  std::string system_prompt;
  std::shared_ptr<tool::Registry> registry;  // may be null
  std::string model;
  std::string effort;
};

// The tools a run can use, as recorded: the sorted names (nullopt without a registry)
// and the SHA-256 of the compact JSON list of the schemas sorted by name, description
// and parameters (of empty input without a registry or when they cannot be encoded).
struct ToolIdentity {
  std::optional<std::vector<std::string>> scope;
  std::string schema_hash;
};
ToolIdentity toolIdentity(const tool::Registry* registry);

// The record a run prepared from request gets: trimmed texts, the untrimmed prompt's
// hash, the tool identity, created and updated at now (given in UTC), no
// "forkedFrom".
SubagentMeta metaFromRequest(std::string_view ref, std::string_view status, const Time& now,
                          const SubagentRequest& request);

// Whether stored may be continued by a run of request: refuses records that are
// running, failed or interrupted, then compares kind, name, workspace, prompt hash,
// tool scope, schema hash and model/effort, and returns the first difference as the
// refusal the model is shown. Parent session, call id, lineage, times and owner are
// not compared.
Error validateMeta(const SubagentMeta& stored, const SubagentRequest& request);

}  // namespace kestrune::agent
