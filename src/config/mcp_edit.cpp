// The ".mcp.json" editor.
#include "config/mcp_edit.h"

#include <map>

#include "base/format.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "config/edits_auth.h"
#include "config/lock.h"
#include "config/mcp_command.h"
#include "config/mcp_file.h"
#include "config/workspace_file.h"
#include "fileutil/atomic_write.h"
#include "fileutil/os_error.h"
#include "i18n/shown.h"
#include "mcpdiag/auth.h"
#include "pathaudit/pathaudit.h"

namespace kestrune::config {
namespace detail {
namespace {

using strings::TrimSpace;

// A copy of the object with its members in byte order of their names, as Go writes
// a map; the values keep their own order. The members are appended to the ordered
// object directly: its keyed insert searches every member, which for a file of many
// servers would make a save quadratic.
Json SortedObject(const Json& obj) {
  std::map<std::string_view, const Json*> sorted;
  for (const auto& [k, v] : obj.get_ref<const Json::object_t&>()) sorted[k] = &v;
  Json::object_t members;
  members.reserve(sorted.size());
  for (const auto& [k, v] : sorted) members.emplace_back(std::string(k), *v);
  Json out = Json::object();
  out.get_ref<Json::object_t&>() = std::move(members);
  return out;
}

// The name of the member FindKeyFold finds for key.
std::optional<std::string> KeyNameFold(const Json& obj, std::string_view key) {
  const Json* found = FindKeyFold(obj, key);
  for (const auto& [k, v] : obj.get_ref<const Json::object_t&>()) {
    if (&v == found) return k;
  }
  return std::nullopt;
}

// Nothing to edit: the file is missing (read again inside the lock, so a file made
// meanwhile is still seen).
bool Missing(const std::string& path) {
  Result<pathaudit::FileInfo> st = pathaudit::Stat(path);
  return !st && fileutil::IsNotExist(st.error());
}

// The server object under name to change: the value as written, or an empty object.
Result<Json> ServerObject(const MCPJSONRaw& raw, const std::string& path, const std::string& name) {
  auto it = raw.servers.find(name);
  if (it == raw.servers.end()) return Json::object();
  if (!it->is_object()) return Fail(i18n::SayError(i18n::text::kMcpConfigServerNotObjectFmt, path, name));
  return *it;
}

// The top level of the file's text as an object; null reads as an empty one.
Result<Json> ParseTop(const std::string& path, std::string_view text) {
  Result<Json> doc = ParseJson(text);
  if (!doc) return Fail(i18n::SayError(i18n::text::kMcpConfigFileFmt, path, doc.error()));
  if (doc->is_null()) return Json::object();
  if (!doc->is_object()) {
    return Fail(i18n::SayError(
        i18n::text::kMcpConfigFileFmt, path,
        json::UnmarshalError(json::UnmarshalTypeError::Into::kGoValue, JsonTypeName(*doc), "",
                             "map[string]json.RawMessage", json::KindOf(*doc), json::ValueKind::kObject)));
  }
  return doc;
}

// What every write of a server starts with: the command line normalised, then
// checked.
Result<PluginEntry> Prepared(PluginEntry entry) {
  entry = NormalizePluginCommandLine(std::move(entry)).entry;
  TRY(validatePlugin(entry));
  return entry;
}

Result<bool> UpsertLocked(const std::string& path, const PluginEntry& entry) {
  MCPJSONRaw raw = TRY(readMCPJSONRaw(path));
  Json server = TRY(ServerObject(raw, path, entry.name));
  const bool added = !raw.servers.contains(entry.name);
  // A literal secret that the file already held for this server is the user's own
  // choice; a new one stays out of a file the workspace shares.
  std::optional<PluginEntry> before;
  if (!added) {
    if (Result<PluginEntry> old = pluginEntryFromMCPServer(entry.name, server)) before = std::move(*old);
  }
  TRY(checkPluginSecrets(entry, before ? &*before : nullptr, path));
  applyPluginEntryToMCPJSONServer(server, entry);
  raw.servers[entry.name] = SortedObject(server);
  TRY(writeMCPJSONServers(path, std::move(raw)));
  return added;
}

}  // namespace

Result<MCPJSONRaw> readMCPJSONRaw(const std::string& path) {
  MCPJSONRaw raw;
  Result<std::string> data = readWorkspaceFile(path);
  if (!data) {
    if (fileutil::IsNotExist(data.error())) return raw;
    return Fail(i18n::SayError(i18n::text::kMcpConfigFileFmt, path, data.error()));
  }
  raw.top = TRY(ParseTop(path, *data));
  if (std::optional<std::string> key = KeyNameFold(raw.top, "mcpServers")) raw.servers_key = std::move(*key);
  if (auto it = raw.top.find(raw.servers_key); it != raw.top.end() && !it->is_null()) {
    if (!it->is_object())
      return Fail(i18n::SayError(i18n::text::kMcpConfigServersNotObjectFmt, path, raw.servers_key));
    raw.servers = std::move(*it);
  }
  return raw;
}

void applyPluginEntryToMCPJSONServer(Json& server, const PluginEntry& entry) {
  PluginEntry shaped = entry;
  std::string transport = strings::ToLower(TrimSpace(entry.type));
  if (transport.empty()) transport = "stdio";
  if (transport == "stdio") {
    shaped.type.clear();
    shaped.command = std::string(TrimSpace(entry.command));
    shaped.url.clear();
    shaped.headers.clear();
  } else {
    shaped.type = transport;
    shaped.url = std::string(TrimSpace(entry.url));
    shaped.command.clear();
    shaped.args.clear();
  }
  std::erase_if(shaped.tool_timeout_seconds,
                [](const auto& kv) { return TrimSpace(kv.first).empty() || kv.second <= 0; });
  writeMCPServerFields(shaped, server);
}

Error writeMCPJSONServers(const std::string& path, MCPJSONRaw raw) {
  raw.top[raw.servers_key] = SortedObject(raw.servers);
  return writeMCPJSON(path, SortedObject(raw.top));
}

Error writeMCPJSON(const std::string& path, const Json& top) {
  Result<std::string> text = MarshalIndent(top, "", "  ");
  if (!text) return i18n::SayError(i18n::text::kMcpConfigFileFmt, path, text.error());
  *text += '\n';
  // Written under the lock, which found the workspace's folder there: one that went
  // meanwhile is not made again.
  return fileutil::AtomicWriteFile(path, *text, 0600);
}

Result<PluginEdit> trustMCPJSONReadOnlyTool(const std::string& path, std::string_view server,
                                            std::string_view tool) {
  const std::string name(server);
  if (Missing(path)) return Fail(i18n::SayError(i18n::text::kMcpTrustToolNoServerFmt, name));
  PluginEdit edit;
  TRY(WithFileWriteLock(path, [&]() -> Error {
    MCPJSONPlugin found = TRY(LoadMCPJSONPlugin(path, name));
    if (!found.found) return i18n::SayError(i18n::text::kMcpTrustToolNoServerFmt, name);
    Config only;
    only.plugins.push_back(std::move(found.entry));
    edit = TRY(TrustPluginReadOnlyTool(only, name, tool));
    if (edit.changed) TRY(UpsertLocked(path, TRY(Prepared(edit.entry))));
    return {};
  }));
  return edit;
}

Result<PluginEdit> clearMCPJSONAuthentication(const std::string& path, std::string_view server) {
  const std::string name(server);
  const Error no_plugin = i18n::SayError(i18n::text::kMcpClearAuthNoServerFmt, name);
  if (Missing(path)) return Fail(no_plugin);
  PluginEdit edit;
  TRY(WithFileWriteLock(path, [&]() -> Error {
    MCPJSONRaw raw = TRY(readMCPJSONRaw(path));
    if (!raw.servers.contains(name)) return no_plugin;
    const Json& raw_server = raw.servers[name];
    Result<PluginEntry> entry = pluginEntryFromMCPServer(name, raw_server);
    if (!entry)
      return i18n::SayError(i18n::text::kMcpConfigFileFmt, path,
                            i18n::SayError(i18n::text::kMcpConfigServerFmt, name, entry.error()));
    mcpdiag::ClearedAuth cleared = mcpdiag::ClearAuthConfig(entry->headers, entry->env, entry->url);
    if (!cleared.changed) {
      edit = PluginEdit{std::move(*entry), false};
      return {};
    }
    if (!raw_server.is_object()) return i18n::SayError(i18n::text::kMcpConfigServerNotObjectFmt, path, name);
    Json obj = raw_server;
    auto set_map = [&obj](const char* key, const std::optional<StringMap>& m) {
      if (m) {
        obj[key] = Json(*m);
      } else {
        obj.erase(key);
      }
    };
    set_map("headers", cleared.headers);
    set_map("env", cleared.env);
    if (cleared.url.empty()) {
      obj.erase("url");
    } else {
      obj["url"] = cleared.url;
    }
    obj = SortedObject(obj);
    PluginEntry after = TRY(pluginEntryFromMCPServer(name, obj));
    raw.servers[name] = std::move(obj);
    TRY(writeMCPJSONServers(path, std::move(raw)));
    edit = PluginEdit{std::move(after), true};
    return {};
  }));
  return edit;
}

}  // namespace detail

Result<bool> UpsertMCPJSONPlugin(const std::string& path, PluginEntry entry) {
  entry = TRY(detail::Prepared(std::move(entry)));
  // The file lies at the root of a workspace, the person's folder: the lock refuses
  // one that is gone, and nothing here makes it again.
  bool added = false;
  TRY(WithFileWriteLock(path, [&]() -> Error {
    added = TRY(detail::UpsertLocked(path, entry));
    return {};
  }));
  return added;
}

Result<bool> RemoveMCPJSONPlugin(const std::string& path, std::string_view name) {
  if (detail::Missing(path)) return false;
  bool removed = false;
  TRY(WithFileWriteLock(path, [&]() -> Error {
    detail::MCPJSONRaw raw = TRY(detail::readMCPJSONRaw(path));
    if (!raw.servers.contains(std::string(name))) return {};
    raw.servers.erase(std::string(name));
    TRY(detail::writeMCPJSONServers(path, std::move(raw)));
    removed = true;
    return {};
  }));
  return removed;
}

}  // namespace kestrune::config
