#include "memorycompiler/json_fields.h"

namespace kestrune::memorycompiler {

void to_json(Json& j, const MemoryEdge& v) {
  j = Json::object();
  j["from"] = v.from;
  j["to"] = v.to;
  j["relation"] = v.relation;
}

Error FromJson(const Json& j, MemoryEdge* out) {
  TRY(detail::ExpectObject(j, "MemoryEdge"));
  TRY(GetString(j, "from", &out->from));
  TRY(GetString(j, "to", &out->to));
  TRY(GetString(j, "relation", &out->relation));
  return {};
}

}  // namespace kestrune::memorycompiler

namespace kestrune::memorycompiler::detail {

void PutCounts(Json& j, const char* key, const std::map<std::string, int64_t>& counts) {
  if (counts.empty()) return;
  Json obj = Json::object();
  for (const auto& [k, v] : counts) obj[k] = v;
  j[key] = std::move(obj);
}

Error ExpectObject(const Json& j, std::string_view what) { return ExpectType(j, Json::value_t::object, what); }

Error GetCounts(const Json& j, std::string_view key, std::map<std::string, int64_t>* out) {
  const Json* raw = FindKeyFold(j, key);
  if (raw == nullptr || raw->is_null()) return {};
  TRY(ExpectType(*raw, Json::value_t::object, key));
  std::map<std::string, int64_t> counts;
  for (auto it = raw->begin(); it != raw->end(); ++it) {
    int64_t n = 0;
    Json holder = Json::object();
    holder[it.key()] = it.value();
    TRY(GetInt(holder, it.key(), &n));
    counts[it.key()] = n;
  }
  *out = std::move(counts);
  return {};
}

}  // namespace kestrune::memorycompiler::detail
