/*
 * Turns a sub-agent's metadata record into the bytes of its file and back, and decides whether a
 * stored run may be continued. One table names the JSON keys, and MarshalSubagentMeta and
 * ParseSubagentMeta go through it. metaFromRequest fills a record from a request, with the tool
 * identity taken from its registry. validateMeta builds such a record again from the new request,
 * so both sides of the comparison have been trimmed, sorted and hashed by the same code.
 */
#include "agent/subagent/subagent_meta.h"

#include <algorithm>

#include "agent/prefix_shape.h"
#include "base/hash.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "tool/registry.h"

namespace kestrune::agent {

using json::Field;
using enum json::Omit;

namespace {

// Times are written in UTC whatever offset they were made in.
Json utcTime(const Time& t) {
  return Json(t.UTC());
}

}  // namespace

// The order here is the order of the keys in the file. A field without an omit rule is written
// even when blank, so an empty status gives "status": "" and a missing scope gives null, while
// kEmpty drops the key. Zero times are still written.
constexpr auto kSubagentMetaFields = json::Fields(
    Field{"ref", &SubagentMeta::ref}, Field{"createdAt", &SubagentMeta::created_at, kNever, &utcTime},
    Field{"updatedAt", &SubagentMeta::updated_at, kNever, &utcTime}, Field{"status", &SubagentMeta::status},
    Field{"kind", &SubagentMeta::kind}, Field{"name", &SubagentMeta::name},
    Field{"workspaceRoot", &SubagentMeta::workspace_root},
    Field{"parentSession", &SubagentMeta::parent_session, kEmpty},
    Field{"parentToolCallId", &SubagentMeta::parent_tool_call_id, kEmpty},
    Field{"forkedFrom", &SubagentMeta::forked_from, kEmpty},
    Field{"systemPromptHash", &SubagentMeta::system_prompt_hash},
    Field{"toolScope", &SubagentMeta::tool_scope}, Field{"toolSchemaHash", &SubagentMeta::tool_schema_hash},
    Field{"model", &SubagentMeta::model}, Field{"effort", &SubagentMeta::effort},
    Field{"owner", &SubagentMeta::owner, kEmpty});
KESTRUNE_JSON_RECORD(SubagentMeta, kSubagentMetaFields, "SubagentMeta")

std::string MarshalSubagentMeta(const SubagentMeta& meta) {
  // Only texts and integers: the encoding cannot fail.
  auto text = MarshalIndent(Json(meta), "", "  ");
  return *text + "\n";
}

Result<SubagentMeta> ParseSubagentMeta(std::string_view data) {
  // Broken JSON and a value of the wrong type come back as errors. An absent key leaves its field
  // at the default, so a record without "toolScope" has no scope.
  Json j = TRY(ParseJson(data));
  SubagentMeta meta;
  TRY(FromJson(j, &meta));
  return meta;
}

ToolIdentity toolIdentity(const tool::Registry* registry) {
  if (registry == nullptr) return {std::nullopt, Sha256Hex("")};
  std::vector<std::string> names = registry->Names();
  // Sorted so that registering the same tools in another order gives the same scope.
  std::sort(names.begin(), names.end());
  std::optional<std::string> schemas =
      detail::toolSchemaText(detail::normalizeToolSchemas(registry->Schemas()));
  return {std::move(names), Sha256Hex(schemas.value_or(""))};
}

SubagentMeta metaFromRequest(std::string_view ref, std::string_view status, const Time& now,
                          const SubagentRequest& request) {
  ToolIdentity tools = toolIdentity(request.registry.get());
  SubagentMeta meta;
  meta.ref = std::string(ref);
  meta.created_at = now.UTC();
  meta.updated_at = now.UTC();
  meta.status = std::string(status);
  meta.kind = strings::Trimmed(request.kind);
  meta.name = strings::Trimmed(request.name);
  meta.workspace_root = strings::Trimmed(request.workspace_root);
  meta.parent_session = strings::Trimmed(request.parent_session);
  meta.parent_tool_call_id = strings::Trimmed(request.parent_tool_call_id);
  // Hashed untrimmed: a prompt that differs just in its outer spaces is another persona.
  meta.system_prompt_hash = Sha256Hex(request.system_prompt);
  meta.tool_scope = std::move(tools.scope);
  meta.tool_schema_hash = std::move(tools.schema_hash);
  meta.model = strings::Trimmed(request.model);
  meta.effort = strings::Trimmed(request.effort);
  // The owner is still empty here; the store's saveMeta stamps it on the copy it writes.
  return meta;
}

Error validateMeta(const SubagentMeta& stored, const SubagentRequest& request) {
  const std::string& ref = stored.ref;
  if (stored.status == kSubagentRunning) return Errorf("subagent reference %q is still in progress", ref);
  if (stored.status == kSubagentFailed)
    return Errorf("subagent reference %q failed and cannot be continued", ref);
  if (stored.status == kSubagentInterrupted) {
    return Errorf(
        "subagent reference %q was interrupted by a previous shutdown or crash and cannot be continued or "
        "forked; "
        "run a fresh subagent instead",
        ref);
  }
  // The status and the zero time are mere fillers, as neither is compared below. A request kind of
  // " task " is trimmed to "task" here and so matches a stored "task".
  SubagentMeta want = metaFromRequest(ref, stored.status, Time(), request);
  if (stored.kind != want.kind)
    return Errorf("subagent reference %q has kind %q, want %q", ref, stored.kind, want.kind);
  if (stored.name != want.name)
    return Errorf("subagent reference %q has name %q, want %q", ref, stored.name, want.name);
  // Compared as text after trimming, so "/w" and "/w/" are different workspaces.
  if (stored.workspace_root != want.workspace_root) {
    return Errorf("subagent reference %q belongs to workspace %q, current workspace is %q", ref,
                  stored.workspace_root, want.workspace_root);
  }
  if (stored.system_prompt_hash != want.system_prompt_hash) {
    return Errorf(
        "subagent reference %q uses a different subagent persona; run a fresh subagent to use the current "
        "persona",
        ref);
  }
  // A recorded null scope and an empty one compare equal: only the names matter.
  if (stored.tool_scope.value_or(std::vector<std::string>{}) !=
      want.tool_scope.value_or(std::vector<std::string>{})) {
    return Errorf("subagent reference %q uses a different tool scope", ref);
  }
  if (stored.tool_schema_hash != want.tool_schema_hash)
    return Errorf("subagent reference %q uses different tool schemas", ref);
  if (stored.model != want.model || stored.effort != want.effort) {
    return Errorf("subagent reference %q uses model/effort %q/%q, current run would use %q/%q", ref,
                  stored.model, stored.effort, want.model, want.effort);
  }
  return {};
}

}  // namespace kestrune::agent
