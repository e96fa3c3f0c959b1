/*
 * Converts hook settings between JSON and the Settings and HookConfig structs. Reading goes from
 * readSettings through ParseJson to decodeSettings, which decodes each list entry with
 * decodeHookConfig. TRY hands the first error straight up, and readSettings turns any failure into
 * nullopt, so callers cannot tell a missing file from a malformed one.
 */
#include "hook/settings_codec.h"

#include "pathaudit/pathaudit.h"
#include "pluginpkg/decode.h"

namespace kestrune::hook::detail {
namespace {

Result<HookConfig> decodeHookConfig(const Json& obj) {
  HookConfig h;
  // A null entry decodes to an all-default config instead of an error; its blank command gets it
  // dropped when the hooks are resolved.
  if (obj.is_null()) return h;
  TRY(ExpectType(obj, Json::value_t::object, "hooks"));
  TRY(GetString(obj, "match", &h.match));
  TRY(GetString(obj, "command", &h.command));
  TRY(GetString(obj, "contextFile", &h.context_file));
  TRY(GetString(obj, "description", &h.description));
  TRY(GetInt(obj, "timeout", &h.timeout));
  TRY(GetString(obj, "cwd", &h.cwd));
  TRY(pluginpkg::detail::getStringMap(obj, "env", &h.env));
  return h;
}

}  // namespace

Result<Settings> decodeSettings(const Json& doc) {
  Settings s;
  // A null document, like a missing or null "hooks" key, is a valid file without hooks and leaves
  // has_hooks false.
  if (doc.is_null()) return s;
  TRY(ExpectType(doc, Json::value_t::object, "settings"));
  const Json* hooks = FindKeyFold(doc, "hooks");
  if (hooks == nullptr || hooks->is_null()) return s;
  TRY(ExpectType(*hooks, Json::value_t::object, "hooks"));
  s.has_hooks = true;
  // Only field names are matched without regard to case. Event names are stored as written, and
  // unknown ones are kept here for the callers to filter.
  for (const auto& [event, list] : hooks->items()) {
    std::vector<HookConfig>& group = s.hooks[event];
    group.clear();  // a repeated key replaces the earlier list, as the last one wins
    // The event stays in the map with an empty list.
    if (list.is_null()) continue;
    TRY(ExpectType(list, Json::value_t::array, "hooks"));
    for (const Json& item : list) group.push_back(TRY(decodeHookConfig(item)));
  }
  return s;
}

std::optional<Settings> readSettings(const std::string& path) {
  Result<std::string> text = pathaudit::ReadFile(path);
  if (!text) return std::nullopt;
  Result<Json> doc = ParseJson(*text);
  if (!doc) return std::nullopt;
  Result<Settings> s = decodeSettings(*doc);
  if (!s) return std::nullopt;
  return std::move(*s);
}

Json encodeHookConfig(const HookConfig& h) {
  Json out = Json::object();
  if (!h.match.empty()) out["match"] = h.match;
  out["command"] = h.command;
  if (!h.context_file.empty()) out["contextFile"] = h.context_file;
  if (!h.description.empty()) out["description"] = h.description;
  // Tests for non-zero, so a negative timeout is written out as well; only 0 counts as unset.
  if (h.timeout != 0) out["timeout"] = h.timeout;
  if (!h.cwd.empty()) out["cwd"] = h.cwd;
  if (!h.env.empty()) {
    Json env = Json::object();
    for (const auto& [k, v] : h.env) env[k] = v;
    out["env"] = std::move(env);
  }
  return out;
}

}  // namespace kestrune::hook::detail
