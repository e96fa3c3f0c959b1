/*
 * Stores a server's tool list as JSON on disk and gives it back to a launch whose fingerprint
 * matches. SaveCachedSchema does not compute the fingerprint: the caller puts the result of
 * LaunchFingerprint in spec_hash, and LoadCachedSchema compares it with the one it is given. Both
 * find the file through cachePath, so an empty cache root turns both into no-ops. cacheableToolsOf
 * supplies the entries to save from live tools.
 */
#include "plugin/schema_cache.h"

#include <fcntl.h>

#include "base/filepath.h"
#include "base/hash.h"
#include "base/json_table.h"
#include "base/log.h"
#include "base/strings.h"
#include "config/paths.h"
#include "fileutil/atomic_write.h"
#include "fileutil/file.h"
#include "fileutil/mkdir.h"
#include "plugin/remote_tool.h"
#include "plugin/split_record.h"

namespace kestrune::plugin {
namespace {

using json::Field;

Json writeCapabilities(const std::map<std::string, bool>& caps) {
  Json out = Json::object();
  for (const auto& [name, on] : caps) out[name] = on;  // the map keeps them sorted, as Go writes maps
  return out;
}

// An absent or null member is no error and leaves the output map as it was. A value that is not a
// boolean fails the read, and LoadCachedSchema then drops the whole file.
Error readCapabilities(const Json& object, std::string_view key, std::map<std::string, bool>* out) {
  const Json* raw = FindKeyFold(object, key);
  if (raw == nullptr || raw->is_null()) return {};
  TRY(ExpectType(*raw, Json::value_t::object, key));
  for (const auto& [name, on] : raw->items()) {
    TRY(ExpectType(on, Json::value_t::boolean, name));
    (*out)[name] = on.get<bool>();
  }
  return {};
}

constexpr auto kCachedToolFields =
    json::Fields(Field{"name", &CachedTool::name}, Field{"description", &CachedTool::description},
                 Field{"schema", &CachedTool::schema}, Field{"read_only", &CachedTool::read_only});
}  // namespace
// The record's functions must stand outside the unnamed namespace: argument-dependent lookup
// searches the namespace of CachedTool itself and would not find them inside the unnamed one.
KESTRUNE_JSON_RECORD(CachedTool, kCachedToolFields, "CachedTool")
namespace {

// The table reads no map of booleans, so the capabilities are read beside it.
const detail::SplitRecord kSchemaJson{
    json::Fields(Field{"version", &CachedSchema::version}, Field{"spec_hash", &CachedSchema::spec_hash}),
    "capabilities",
    &CachedSchema::capabilities,
    writeCapabilities,
    readCapabilities,
    json::Fields(Field{"tools", &CachedSchema::tools},
                 Field{"last_validated", &CachedSchema::last_validated}),
    "CachedSchema"};

}  // namespace

KESTRUNE_SPLIT_JSON_RECORD(CachedSchema, kSchemaJson)

namespace {

// Each field is its key, a NUL, its value and 0x01, so no two different sequences
// of fields hash the same bytes.
void writeField(Sha256Hasher& h, std::string_view key, std::string_view value) {
  h.Update(key);
  // The explicit length keeps the NUL: a view built from the bare literal would stop at it and be
  // empty.
  h.Update(std::string_view("\0", 1));
  h.Update(value);
  h.Update("\x01");
}

void writeKV(Sha256Hasher& h, std::string_view key, const std::map<std::string, std::string>& kv) {
  // An empty map still leaves its mark, as one field with the bare key "env". A map with an empty
  // name writes the key "env." instead, so the two differ.
  if (kv.empty()) return writeField(h, key, "");
  for (const auto& [name, value] : kv) writeField(h, std::string(key) + "." + name, value);
}

// The sets hold only the names set to true: false entries never count.
void writeBoolKV(Sha256Hasher& h, std::string_view key, const std::set<std::string>& names) {
  // Unlike writeKV, an empty set adds nothing to the digest.
  for (const auto& name : names) writeField(h, std::string(key) + "." + name, "true");
}

Error logged(std::string_view msg, const std::string& name, Error err) {
  log::Debug(msg, {{"name", name}, {"err", err}});
  return err;
}

}  // namespace

std::string slug(std::string_view name) {
  std::string out;
  bool gap = false;
  for (char c : strings::ToLower(name)) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!keep) {
      gap = true;
      continue;
    }
    // The dash is held back until a kept character follows, so a run of dropped ones gives one
    // dash and a trailing run gives none: "git  hub/x" becomes "git-hub-x". Dashes in the name
    // itself are kept here, which is why both ends are trimmed below.
    if (gap && !out.empty()) out += '-';
    gap = false;
    out += c;
  }
  while (!out.empty() && out.front() == '-') out.erase(0, 1);
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? "_" : out;
}

std::string cachePath(const std::string& name) {
  const std::string root = config::CacheDir();
  if (root.empty()) return "";
  return filepath::Join(root, "mcp", slug(name) + ".json");
}

std::string LaunchFingerprint(const ServerLaunch& launch) {
  // The keys and their order are part of the digest. Changing either makes the files already saved
  // miss on the next load.
  Sha256Hasher h;
  writeField(h, "type", launch.type);
  writeField(h, "command", launch.command);
  writeField(h, "url", launch.url);
  writeField(h, "dir", launch.dir);
  // Each argument is a field of its own, in list order, so {"a b"} and {"a", "b"} give different
  // digests.
  for (const auto& arg : launch.args) writeField(h, "arg", arg);
  writeKV(h, "env", launch.env);
  writeKV(h, "headers", launch.headers);
  writeBoolKV(h, "read_only_tool", launch.read_only_tool_names);
  writeBoolKV(h, "read_only_model_tool", launch.read_only_model_tool_names);
  return h.SumHex();
}

std::optional<CachedSchema> LoadCachedSchema(const std::string& name, std::string_view fingerprint) {
  const std::string path = cachePath(name);
  if (path.empty()) return std::nullopt;
  auto file = fileutil::File::Open(path, O_RDONLY);
  if (!file) return std::nullopt;
  auto data = file->ReadAll();
  if (!data) return std::nullopt;
  auto doc = ParseJson(*data);
  if (!doc) return std::nullopt;
  CachedSchema schema;
  // The version and hash are looked at once FromJson has reported no error, so a half-filled
  // record is not used.
  if (FromJson(*doc, &schema) || schema.version != 1 || schema.spec_hash != fingerprint) return std::nullopt;
  return schema;
}

Error SaveCachedSchema(const std::string& name, CachedSchema schema) {
  const std::string path = cachePath(name);
  if (path.empty()) return {};
  if (Error err = fileutil::MkdirAllPath(filepath::Dir(path), 0755))
    return logged("plugin cache: mkdir", name, err);
  // Overrides whatever the caller set. It must stay equal to the version LoadCachedSchema accepts,
  // or each save would be unreadable.
  schema.version = 1;
  if (schema.last_validated.IsZero()) schema.last_validated = SystemClock().Now().UTC();
  auto data = MarshalIndent(Json(schema), "", "  ");
  if (!data) return logged("plugin cache: marshal", name, data.error());
  if (Error err = fileutil::AtomicWriteFile(path, *data, 0600))
    return logged("plugin cache: write", name, err);
  return {};
}

std::vector<CachedTool> cacheableToolsOf(const std::vector<tool::ToolPtr>& tools) {
  std::vector<CachedTool> out;
  for (const auto& t : tools) {
    const auto* remote = dynamic_cast<const RemoteTool*>(t.get());
    if (remote == nullptr) continue;
    const RemoteToolInfo& info = remote->info();
    // A schema that does not parse is stored as {}, so the tool stays in the list.
    auto schema = ParseJson(remote->Schema());
    out.push_back({info.raw_name, info.description, schema ? *schema : Json::object(), info.read_only});
  }
  return out;
}

}  // namespace kestrune::plugin
