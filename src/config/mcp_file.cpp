/*
 * Turns the "mcpServers" object of a JSON workspace file into plugin entries, and writes an
 * entry's fields back into a server object. Loading goes from the file's text through a parse
 * cache to the document, then to the servers in name order and their known fields, and the first
 * error ends it. One table of keys and member pointers drives both directions: a reader visitor
 * fills the entry, a writer visitor yields the value to store. The command line is normalised only
 * after the fields are read. A missing file, a null document or an absent "mcpServers" gives an
 * empty list.
 */
#include "config/mcp_file.h"

#include <variant>

#include "base/format.h"
#include "base/json_table.h"
#include "config/mcp_command.h"
#include "config/parsed_cache.h"
#include "config/workspace_file.h"
#include "fileutil/os_error.h"
#include "i18n/shown.h"

namespace kestrune::config {
namespace {

// The words Go's decoder uses for a JSON value in its error texts; what matches no earlier test is
// called "null".
std::string_view JsonKind(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// Builds the error for a value of the wrong JSON type: v tells what was found, want is the Go type
// expected, and the field is given both as a path, such as "mcpServerSpec.args", and by its bare
// key.
Error Mismatch(const Json& v, std::string_view field, std::string_view want, json::ValueKind kind) {
  return json::UnmarshalError(json::UnmarshalTypeError::Into::kGoStructField, JsonKind(v),
                              Sprintf("mcpServerSpec.%s", field), want, json::KindOf(v), kind, field);
}

// Null leaves the value as it is, as Go's decoder does.
Error ReadString(const Json* v, std::string_view field, std::string& out) {
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return Mismatch(*v, field, "string", json::ValueKind::kText);
  out = v->get<std::string>();
  return {};
}

Error ReadStringList(const Json* v, std::string_view field, std::vector<std::string>& out) {
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return Mismatch(*v, field, "[]string", json::ValueKind::kList);
  // Emptied only once the value is known to be a list, so an absent or null key keeps the earlier
  // contents while [] gives an empty list.
  out.clear();
  for (const Json& e : *v) {
    if (e.is_null()) {
      // A null element still takes a place: ["a", null, "b"] reads as "a", "", "b", so later
      // elements keep their positions.
      out.emplace_back();
      continue;
    }
    if (!e.is_string()) return Mismatch(e, field, "string", json::ValueKind::kText);
    out.push_back(e.get<std::string>());
  }
  return {};
}

Error ReadStringMap(const Json* v, std::string_view field, StringMap& out) {
  if (!v || v->is_null()) return {};
  if (!v->is_object()) return Mismatch(*v, field, "map[string]string", json::ValueKind::kObject);
  for (const auto& [k, e] : v->items()) {
    if (e.is_null()) {
      // Indexing alone creates the key with an empty text, so {"A": null} yields A set to ""
      // rather than no A at all.
      out[k];
      continue;
    }
    if (!e.is_string()) return Mismatch(e, field, "string", json::ValueKind::kText);
    out[k] = e.get<std::string>();
  }
  return {};
}

// A number an int64 cannot hold (2^63 and up, a fraction, an exponent past the range)
// is refused, never wrapped round to a negative or arbitrary time-out.
Error ReadInt(const Json& e, std::string_view field, int64_t& out) {
  if (e.is_null()) return {};
  if (!e.is_number()) return Mismatch(e, field, "int", json::ValueKind::kWholeNumber);
  // Only a number held as unsigned can exceed INT64_MAX. That kind is tested first because -1 read
  // as uint64_t would look huge and be refused. 9223372036854775808 fails the comparison; 3.0
  // fails sooner, as it is held as a floating-point number.
  const bool fits = e.is_number_integer() &&
                    (!e.is_number_unsigned() || e.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX));
  if (!fits) {
    // Marshal can fail too; the text then reads "number out of range" and the field is still
    // named.
    Result<std::string> text = Marshal(e);
    return json::UnmarshalError(json::UnmarshalTypeError::Into::kGoStructField,
                                "number " + (text ? *text : std::string("out of range")),
                                Sprintf("mcpServerSpec.%s", field), "int", json::ValueKind::kNumber,
                                json::ValueKind::kWholeNumber, field);
  }
  out = e.get<int64_t>();
  return {};
}

Error ReadIntMap(const Json* v, std::string_view field, std::map<std::string, int64_t>& out) {
  if (!v || v->is_null()) return {};
  if (!v->is_object()) return Mismatch(*v, field, "map[string]int", json::ValueKind::kObject);
  // out[k] makes the entry before ReadInt runs, so {"a": null, "b": 5} gives a = 0 and b = 5. The
  // first bad number ends the loop.
  for (const auto& [k, e] : v->items()) TRY(ReadInt(e, field, out[k]));
  return {};
}

// Go's encoder writes a map's keys in byte order, which std::map already holds.
template <typename Map>
Json ObjectOf(const Map& m) {
  Json out = Json::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

// The shape of a server object: each key and the entry field it holds, read by Go's
// decoding rules and written back only when the field holds a value, so that one
// table serves the loader and the editor.
using ServerMember =
    std::variant<std::string PluginEntry::*, std::vector<std::string> PluginEntry::*,
                 StringMap PluginEntry::*, int64_t PluginEntry::*,
                 std::map<std::string, int64_t> PluginEntry::*, std::optional<bool> PluginEntry::*>;
// The member pointer's type selects the visitor overload, so a field of a new type needs an
// alternative in ServerMember and an overload in both FieldReader and FieldWriter before it
// compiles.
struct ServerField {
  std::string_view key;
  ServerMember member;
};
// Rows are read in this order, so it decides which error is reported when several fields are bad.
const ServerField kServerFields[] = {
    {"type", &PluginEntry::type},
    {"command", &PluginEntry::command},
    {"args", &PluginEntry::args},
    {"env", &PluginEntry::env},
    {"url", &PluginEntry::url},
    {"headers", &PluginEntry::headers},
    {"call_timeout_seconds", &PluginEntry::call_timeout_seconds},
    {"tool_timeout_seconds", &PluginEntry::tool_timeout_seconds},
    {"trusted_read_only_tools", &PluginEntry::trusted_read_only_tools},
    {"auto_start", &PluginEntry::auto_start},
};

// Reads one table row into the entry. v is null when the key is absent. Only pointers and
// references are held, so the visitor must not outlive the server object or the entry.
struct FieldReader {
  const Json* v;
  std::string_view key;
  PluginEntry& e;
  Error operator()(std::string PluginEntry::*m) const { return ReadString(v, key, e.*m); }
  Error operator()(std::vector<std::string> PluginEntry::*m) const { return ReadStringList(v, key, e.*m); }
  Error operator()(StringMap PluginEntry::*m) const { return ReadStringMap(v, key, e.*m); }
  // ReadInt takes a reference, so an absent key has to be caught here.
  Error operator()(int64_t PluginEntry::*m) const { return v ? ReadInt(*v, key, e.*m) : Error(); }
  Error operator()(std::map<std::string, int64_t> PluginEntry::*m) const { return ReadIntMap(v, key, e.*m); }
  // Three states are kept apart: absent or null leaves the option unset, while false is stored as
  // a set value, which FieldWriter writes out again.
  Error operator()(std::optional<bool> PluginEntry::*m) const {
    if (!v || v->is_null()) return {};
    if (!v->is_boolean()) return Mismatch(*v, key, "bool", json::ValueKind::kFlag);
    e.*m = v->get<bool>();
    return {};
  }
};

// The value a field is written as, or null when the key is to go.
struct FieldWriter {
  const PluginEntry& e;
  Json operator()(std::string PluginEntry::*m) const { return (e.*m).empty() ? Json() : Json(e.*m); }
  Json operator()(std::vector<std::string> PluginEntry::*m) const {
    return (e.*m).empty() ? Json() : Json(e.*m);
  }
  Json operator()(StringMap PluginEntry::*m) const { return (e.*m).empty() ? Json() : ObjectOf(e.*m); }
  // 30 is written as 30; 0 and -5 both give null, so the key goes. Inside a map, by contrast, a 0
  // is written like any other number.
  Json operator()(int64_t PluginEntry::*m) const { return e.*m > 0 ? Json(e.*m) : Json(); }
  Json operator()(std::map<std::string, int64_t> PluginEntry::*m) const {
    return (e.*m).empty() ? Json() : ObjectOf(e.*m);
  }
  Json operator()(std::optional<bool> PluginEntry::*m) const { return (e.*m) ? Json(*(e.*m)) : Json(); }
};

}  // namespace

// The whole file is loaded first, so an error in one server also fails the lookup of another. The
// name must match in case as well.
Result<MCPJSONPlugin> LoadMCPJSONPlugin(const std::string& path, std::string_view name) {
  std::vector<PluginEntry> entries = TRY(detail::loadMCPJSON(path));
  for (PluginEntry& e : entries) {
    if (e.name == name) return MCPJSONPlugin{std::move(e), true};
  }
  return MCPJSONPlugin{};
}

namespace detail {

Result<PluginEntry> pluginEntryFromMCPServer(const std::string& name, const Json& server) {
  PluginEntry e;
  e.name = name;
  // Handled before the object test, which would refuse null. The entry then carries nothing but
  // its name into the normalising step.
  if (server.is_null()) return NormalizePluginCommandLine(std::move(e)).entry;
  if (!server.is_object())
    return Fail(json::UnmarshalError(json::UnmarshalTypeError::Into::kGoValue, JsonKind(server), "",
                                     "config.mcpServerSpec", json::KindOf(server), json::ValueKind::kObject,
                                     name));
  // TRY leaves at the first bad field, so a half-filled entry is never returned.
  for (const ServerField& f : kServerFields)
    TRY(std::visit(FieldReader{FindKeyFold(server, f.key), f.key, e}, f.member));
  return NormalizePluginCommandLine(std::move(e)).entry;
}

void writeMCPServerFields(const PluginEntry& entry, Json& server) {
  for (const ServerField& f : kServerFields) {
    Json v = std::visit(FieldWriter{entry}, f.member);
    if (v.is_null()) {
      server.erase(std::string(f.key));
    } else {
      server[std::string(f.key)] = std::move(v);
    }
  }
}

Result<std::vector<PluginEntry>> specsToEntries(const Json* servers) {
  std::vector<PluginEntry> out;
  if (!servers || servers->is_null()) return out;
  if (!servers->is_object()) {
    return Fail(json::UnmarshalError(json::UnmarshalTypeError::Into::kGoStructField, JsonKind(*servers),
                                     ".mcpServers", "map[string]config.mcpServerSpec", json::KindOf(*servers),
                                     json::ValueKind::kObject, "mcpServers"));
  }
  std::map<std::string, const Json*> sorted;  // byte order of the names
  // The pointers refer into *servers, which has to stay alive and unchanged until the loop below
  // is done.
  for (const auto& [name, server] : servers->items()) sorted[name] = &server;
  out.reserve(sorted.size());
  for (const auto& [name, server] : sorted) {
    Result<PluginEntry> entry = pluginEntryFromMCPServer(name, *server);
    // One bad server fails the whole list; the error carries its name so that the place can be
    // found.
    if (!entry) return Fail(i18n::SayError(i18n::text::kMcpConfigServerFmt, name, entry.error()));
    out.push_back(std::move(*entry));
  }
  return out;
}

namespace {

// The servers of a ".mcp.json" text, in byte order of their names.
Result<std::vector<PluginEntry>> MCPJSONEntries(std::string_view text) {
  Result<Json> doc = ParseJson(text);
  if (!doc) return Fail(doc.error());
  if (doc->is_null()) return std::vector<PluginEntry>{};
  if (!doc->is_object()) {
    return Fail(json::UnmarshalError(json::UnmarshalTypeError::Into::kGoValue, JsonKind(*doc), "",
                                     "config.mcpJSONFile", json::KindOf(*doc), json::ValueKind::kObject));
  }
  return specsToEntries(FindKeyFold(*doc, "mcpServers"));
}

}  // namespace

Result<std::vector<PluginEntry>> loadMCPJSON(const std::string& path) {
  Result<std::string> data = readWorkspaceFile(path);
  if (!data) {
    // Only a missing file counts as having no servers. Any other read error is reported with the
    // path.
    if (fileutil::IsNotExist(data.error())) return std::vector<PluginEntry>{};
    return Fail(i18n::SayError(i18n::text::kMcpConfigFileFmt, path, data.error()));
  }
  static ParsedCache<Result<std::vector<PluginEntry>>> parsed;
  // The file is read on each call, and the cache is given its text along with the path. What it
  // holds is a whole Result, so a parse error is a cacheable outcome like a list.
  const std::shared_ptr<const Result<std::vector<PluginEntry>>> entries = parsed.Get(path, *data, MCPJSONEntries);
  if (!*entries) return Fail(i18n::SayError(i18n::text::kMcpConfigFileFmt, path, entries->error()));
  // Returns a copy, because the cached list is shared and const while callers may move entries out
  // of theirs, as LoadMCPJSONPlugin does.
  return **entries;
}

}  // namespace detail
}  // namespace kestrune::config
