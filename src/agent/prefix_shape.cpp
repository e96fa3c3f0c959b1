/*
 * Reduces the prompt prefix of a request to short hashes and names the parts that changed between
 * two requests. CaptureShape sorts the schemas, turns them into one text and hashes that text, the
 * system prompt and both together; CompareShape then works on two finished shapes alone. The last
 * captured shape is shared by the whole process behind a mutex. Apart from this, checkpoint stamps
 * are stored in a Context under one key, and a stamp that marks "no checkpoint" hides one set
 * further out.
 */
#include "agent/prefix_shape.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <tuple>

#include "base/hash.h"

namespace kestrune::agent {
namespace {

// A turn of -1 is the "no checkpoint" mark.
struct CheckpointStamp {
  int64_t turn = -1;
  std::string id;
};
const ContextKey<CheckpointStamp> kCheckpointKey{"checkpoint turn"};

// Go's encoder writes map keys sorted; nlohmann's ordered_json keeps insertion order.
Json sortedKeys(const Json& value) {
  if (value.is_object()) {
    std::vector<std::string> keys;
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    // Inserting in sorted order is what sorts the output, since the object keeps insertion order.
    // {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}; arrays keep their order,
    // because there it carries meaning.
    Json out = Json::object();
    for (const auto& k : keys) out[k] = sortedKeys(value.at(k));
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(sortedKeys(item));
    return out;
  }
  return value;
}

}  // namespace

namespace detail {

std::vector<provider::ToolSchema> normalizeToolSchemas(std::vector<provider::ToolSchema> schemas) {
  // Comparing the name alone would leave two schemas of the same name in the caller's order, and
  // the hash would then depend on that order.
  std::stable_sort(schemas.begin(), schemas.end(), [](const auto& a, const auto& b) {
    return std::tie(a.name, a.description, a.parameters) < std::tie(b.name, b.description, b.parameters);
  });
  return schemas;
}

std::string shortHash(const Json& value) {
  auto text = Marshal(sortedKeys(value));
  // A value that cannot be encoded is hashed as empty text, so callers get a hash and no error.
  std::string digest = Sha256(text ? *text : std::string());
  return HexEncode(digest.substr(0, 8));
}

std::optional<std::string> toolSchemaText(const std::vector<provider::ToolSchema>& schemas) {
  Json list = Json::array();
  for (const auto& s : schemas) {
    Json item = Json::object();
    item["name"] = s.name;
    item["description"] = s.description;
    // Empty text is not valid JSON and would fail the parse below, so a tool without parameters is
    // written as null.
    if (s.parameters.empty()) {
      item["parameters"] = nullptr;
    } else {
      auto params = ParseJson(s.parameters);
      // One tool with unreadable parameters gives up the text for the whole list.
      if (!params) return std::nullopt;
      item["parameters"] = std::move(*params);
    }
    list.push_back(std::move(item));
  }
  // Keys are not sorted here, so the text keeps the key order inside each tool's parameters.
  // Reordering those keys therefore changes the tools hash.
  auto text = Marshal(list);
  if (!text) return std::nullopt;
  return *text;
}

CheckpointAssociation checkpointAssociationFromContext(const Context& ctx) {
  CheckpointTurn stamp = CheckpointTurnFromContext(ctx);
  // The turn stays nullopt without a stamp, which keeps "none" apart from turn 0.
  if (!stamp.present) return {};
  return {stamp.turn, stamp.id};
}

}  // namespace detail

PrefixShape CaptureShape(std::string_view system_prompt, const std::vector<provider::ToolSchema>& schemas,
                         int64_t rewrite_version) {
  // Every round of every turn asks, nearly always with the prompt and schemas of the
  // round before; the schema text re-parses each tool's parameters and both hashes
  // encode it again, several milliseconds a round. The last answer is kept.
  struct Last {
    std::string system_prompt;
    std::vector<provider::ToolSchema> schemas;
    PrefixShape shape;
  };
  static std::mutex mu;
  static std::optional<Last> last;
  {
    std::lock_guard lock(mu);
    // The rewrite version is not compared, since no hash depends on it; it is filled into the copy
    // instead. Schemas are compared in the caller's order, so a reordered list is computed again
    // and reaches the same hashes.
    if (last && last->system_prompt == system_prompt && last->schemas == schemas) {
      PrefixShape shape = last->shape;
      shape.log_rewrite_version = rewrite_version;
      return shape;
    }
  }
  // The lock is not held while hashing. Two threads may do the same work, but each returns the
  // shape of its own inputs and the later one is kept.
  std::string tools = detail::toolSchemaText(detail::normalizeToolSchemas(schemas)).value_or("");
  PrefixShape shape;
  shape.system_hash = detail::shortHash(Json(std::string(system_prompt)));
  shape.tools_hash = detail::shortHash(Json(tools));
  // Hashing an object keeps the border between the two texts: "ab" with "c" and "a" with "bc" give
  // different input, which plain joining would not.
  Json both = Json::object();
  both["system"] = std::string(system_prompt);
  both["tools"] = tools;
  shape.prefix_hash = detail::shortHash(both);
  shape.log_rewrite_version = rewrite_version;
  shape.tool_schema_tokens = static_cast<int64_t>(tools.size() / 4);
  std::lock_guard lock(mu);
  last = Last{std::string(system_prompt), schemas, shape};
  return shape;
}

event::CacheDiagnostics CompareShape(const PrefixShape& previous, const provider::Usage* usage,
                                     const PrefixShape& current) {
  event::CacheDiagnostics d;
  // An empty hash means nothing was captured before, so a first round does not report a change.
  // The version below has no such guard: a default shape against version 2 reports "log_rewrite".
  if (!previous.system_hash.empty() && previous.system_hash != current.system_hash) {
    d.prefix_change_reasons.push_back("system");
  }
  if (!previous.tools_hash.empty() && previous.tools_hash != current.tools_hash) {
    d.prefix_change_reasons.push_back("tools");
  }
  if (previous.log_rewrite_version != current.log_rewrite_version)
    d.prefix_change_reasons.push_back("log_rewrite");
  d.prefix_hash = current.prefix_hash;
  d.prefix_changed = !d.prefix_change_reasons.empty();
  d.system_hash = current.system_hash;
  d.tools_hash = current.tools_hash;
  d.log_rewrite_version = current.log_rewrite_version;
  d.tool_schema_tokens = current.tool_schema_tokens;
  if (usage != nullptr) {
    d.cache_miss_tokens = usage->cache_miss_tokens;
    d.cache_hit_tokens = usage->cache_hit_tokens;
  }
  return d;
}

Context WithCheckpointTurn(const Context& ctx, int64_t turn, std::string id) {
  // Nothing is checked here; a negative turn or an empty id is stored and later read as absent.
  return WithValue(ctx, kCheckpointKey, CheckpointStamp{turn, std::move(id)});
}

Context WithoutCheckpointTurn(const Context& ctx) {
  // A Context is extended and not edited, so an outer stamp is hidden by storing a newer one with
  // turn -1.
  return WithValue(ctx, kCheckpointKey, CheckpointStamp{});
}

CheckpointTurn CheckpointTurnFromContext(const Context& ctx) {
  const CheckpointStamp* stamp = ctx.Value(kCheckpointKey);
  if (stamp == nullptr || stamp->turn < 0 || stamp->id.empty()) return {};
  return {stamp->turn, stamp->id, true};
}

}  // namespace kestrune::agent
