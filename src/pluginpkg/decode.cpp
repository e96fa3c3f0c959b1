/*
 * Helpers for reading JSON fields that report a wrong type as an Error, so callers can pass it on
 * with TRY.
 */
#include "pluginpkg/decode.h"

#include "base/strings.h"
#include "pathaudit/pathaudit.h"

namespace kestrune::pluginpkg::detail {

std::string trimmed(std::string_view s) {
  return std::string(strings::TrimSpace(s));
}

Result<Json> readJSONFile(const std::string& path) {
  Result<std::string> data = pathaudit::ReadFile(path);
  if (!data) return std::unexpected(data.error());
  return ParseJson(*data);
}

Error expectObject(const Json& value, std::string_view field) {
  if (value.is_null()) return {};
  return ExpectType(value, Json::value_t::object, field);
}

Error getStringMap(const Json& object, std::string_view key, std::map<std::string, std::string>* out) {
  const Json* value = FindKeyFold(object, key);
  if (value == nullptr || value->is_null()) return {};
  TRY(ExpectType(*value, Json::value_t::object, key));
  // Collected apart and moved over at the end, so a wrong item further on leaves *out untouched.
  // On success the old content is replaced, not merged.
  std::map<std::string, std::string> got;
  for (const auto& [name, item] : value->items()) {
    if (item.is_null()) {
      // Indexing alone creates the entry with an empty text: {"A":null} gives A = "".
      got[name];
      continue;
    }
    TRY(ExpectType(item, Json::value_t::string, key));
    got[name] = item.get<std::string>();
  }
  *out = std::move(got);
  return {};
}

}  // namespace kestrune::pluginpkg::detail
