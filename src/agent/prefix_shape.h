// The shape of the prompt prefix a model request sends (hashes of the system prompt
// and the tool schemas, the transcript's rewrite version) and why a cached prefix
// was lost between two rounds; plus the checkpoint stamp a journalled turn carries
// in its context.
//
//   PrefixShape now = CaptureShape(system_prompt, schemas, session->RewriteVersion());
//   event.cache_diagnostics = CompareShape(previous, usage, now);  // "system", "tools", "log_rewrite"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "event/event.h"
#include "provider/message.h"
#include "provider/usage.h"

namespace kestrune::agent {

struct PrefixShape {
  std::string system_hash;
  std::string tools_hash;
  std::string prefix_hash;
  int64_t log_rewrite_version = 0;
  int64_t tool_schema_tokens = 0;  // bytes of the tool-schema text / 4

  bool operator==(const PrefixShape&) const = default;
};

PrefixShape CaptureShape(std::string_view system_prompt, const std::vector<provider::ToolSchema>& schemas,
                         int64_t rewrite_version);
// The reasons are in the order "system", "tools", "log_rewrite"; a previous shape
// with empty hashes reports at most "log_rewrite". Cache counts come from usage.
event::CacheDiagnostics CompareShape(const PrefixShape& previous, const provider::Usage* usage,
                                     const PrefixShape& current);

// ctx stamped with a checkpoint turn and association id, or marked "no checkpoint".
Context WithCheckpointTurn(const Context& ctx, int64_t turn, std::string id);
Context WithoutCheckpointTurn(const Context& ctx);
struct CheckpointTurn {
  int64_t turn = 0;
  std::string id;
  bool present = false;
};
// Present only for a stamp with a turn of 0 or more and a non-empty id.
CheckpointTurn CheckpointTurnFromContext(const Context& ctx);

namespace detail {
// Sorted by name, then description, then parameter text, bytewise.
std::vector<provider::ToolSchema> normalizeToolSchemas(std::vector<provider::ToolSchema> schemas);
// 16 hex digits: the first 8 bytes of the SHA-256 of value's JSON with sorted keys.
std::string shortHash(const Json& value);
// The JSON list of the schemas as the request encodes them; nullopt when a schema's
// parameters are not JSON.
std::optional<std::string> toolSchemaText(const std::vector<provider::ToolSchema>& schemas);
struct CheckpointAssociation {
  std::optional<int64_t> turn;
  std::string id;
};
CheckpointAssociation checkpointAssociationFromContext(const Context& ctx);
}  // namespace detail

}  // namespace kestrune::agent
