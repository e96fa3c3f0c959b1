/*
 * Decodes the parts of a manifest from JSON and checks the result. Decoding works key by key into
 * a Manifest the caller owns and stops at the first error, leaving the fields already read in
 * place. Missing or null sections count as empty. Validation is separate and works on the finished
 * structure, so it can be repeated after other code has added hooks or skills.
 */
#include <algorithm>

#include "base/filepath.h"
#include "base/strings.h"
#include "pathaudit/pathaudit.h"
#include "pluginpkg/decode.h"
#include "pluginpkg/manifest_read.h"

namespace kestrune::pluginpkg::detail {
namespace {

// The value is a text, a list of texts or a list of objects with a "path" text.
Result<std::vector<std::string>> rawSkillPaths(const Json& value) {
  // A null gives no paths, the same as a missing key.
  if (value.is_null()) return std::vector<std::string>{};
  if (value.is_string()) return std::vector<std::string>{value.get<std::string>()};
  TRY(ExpectType(value, Json::value_t::array, "skills"));
  // The whole list is judged at once: a single item that is neither a text nor null makes it a
  // list of objects, so ["a", {"path": "b"}] is an error. A null item passes in both forms and
  // gives an empty path.
  const bool all_texts =
      std::all_of(value.begin(), value.end(), [](const Json& v) { return v.is_null() || v.is_string(); });
  std::vector<std::string> out;
  for (const Json& item : value) {
    std::string path;
    if (all_texts) {
      if (item.is_string()) path = item.get<std::string>();
    } else {
      TRY(expectObject(item, "skills"));
      if (item.is_object()) TRY(GetString(item, "path", &path));
    }
    out.push_back(std::move(path));
  }
  return out;
}

Result<std::vector<std::string>> parseSkillPaths(const Json& doc) {
  const Json* value = FindKeyFold(doc, "skills");
  if (value == nullptr) return std::vector<std::string>{};
  std::vector<std::string> paths = TRY(rawSkillPaths(*value));
  // The path is checked as written and then trimmed and cleaned, so "real/s" and "./real/s/" end
  // up as the same text.
  for (std::string& p : paths) {
    if (!validateRelativePath(p)) return Fail(Errorf("invalid skill path %q", p));
    p = filepath::Clean(strings::TrimSpace(p));
  }
  // unique drops only equal neighbours, so the sort has to come first.
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

// Written out rather than from a field table: the table has no maps of texts, and the
// trimming belongs to the reading.
Result<Hook> decodeHook(const Json& value) {
  Hook h;
  TRY(expectObject(value, "hooks"));
  // A null hook comes back empty, and decodeHooks then leaves it out.
  if (value.is_null()) return h;
  TRY(GetString(value, "match", &h.match));
  TRY(GetString(value, "command", &h.command));
  TRY(GetString(value, "contextFile", &h.context_file));
  TRY(GetBool(value, "shellCommand", &h.shell_command));
  TRY(GetString(value, "description", &h.description));
  TRY(GetInt(value, "timeout", &h.timeout));
  TRY(GetString(value, "cwd", &h.cwd));
  TRY(getStringMap(value, "env", &h.env));
  // Trimmed here so that a command of blanks counts as empty when decodeHooks decides whether to
  // keep the hook.
  h.command = trimmed(h.command);
  h.context_file = trimmed(h.context_file);
  h.cwd = trimmed(h.cwd);
  return h;
}

Result<MCPServer> decodeServer(const Json& value) {
  MCPServer s;
  TRY(expectObject(value, "mcpServers"));
  if (value.is_null()) return s;
  TRY(GetString(value, "type", &s.type));
  TRY(GetString(value, "command", &s.command));
  TRY(GetStrings(value, "args", &s.args));
  TRY(getStringMap(value, "env", &s.env));
  TRY(GetString(value, "url", &s.url));
  TRY(getStringMap(value, "headers", &s.headers));
  // The field is assigned only if the key holds a value, so an explicit false stays apart from a
  // missing or null key.
  const Json* auto_start = FindKeyFold(value, "auto_start");
  if (auto_start != nullptr && !auto_start->is_null()) {
    bool on = false;
    TRY(GetBool(value, "auto_start", &on));
    s.auto_start = on;
  }
  TRY(GetString(value, "tier", &s.tier));
  return s;
}

Error validateHooks(const Manifest& m) {
  for (const auto& [event, hooks] : m.hooks) {
    if (strings::TrimSpace(event).empty()) return Error::New("hook event name is blank");
    for (const Hook& h : hooks) {
      // A shell command is a command line and not a path, so the path check does not apply to it;
      // absolute commands are exempt as well.
      const bool relative_command = !h.command.empty() && !h.shell_command && !filepath::IsAbs(h.command);
      if (relative_command && !validateRelativePath(h.command))
        return Errorf("hook command %q leaves the package", h.command);
      // Unlike the command and the cwd, a context file has no exemption for absolute paths.
      if (!h.context_file.empty() && !validateRelativePath(h.context_file))
        return Errorf("hook context file %q leaves the package", h.context_file);
      if (!h.cwd.empty() && !filepath::IsAbs(h.cwd) && !validateRelativePath(h.cwd))
        return Errorf("hook cwd %q leaves the package", h.cwd);
    }
  }
  return {};
}

}  // namespace

Error decodeCommonFields(const Json& doc, Manifest* out) {
  TRY(GetString(doc, "name", &out->name));
  TRY(GetString(doc, "version", &out->version));
  TRY(GetString(doc, "description", &out->description));
  TRY(GetString(doc, "homepage", &out->homepage));
  TRY(GetString(doc, "repository", &out->repository));
  out->skills = TRY(parseSkillPaths(doc));
  // Trimmed after all reads, so validateManifest later sees the name without outer spaces.
  for (std::string* s : {&out->name, &out->version, &out->description, &out->homepage, &out->repository})
    *s = trimmed(*s);
  return {};
}

Error decodeHooks(const Json& doc, Manifest* out) {
  const Json* hooks = FindKeyFold(doc, "hooks");
  if (hooks == nullptr || hooks->is_null()) return {};
  TRY(ExpectType(*hooks, Json::value_t::object, "hooks"));
  for (const auto& [event, list] : hooks->items()) {
    if (list.is_null()) continue;
    TRY(ExpectType(list, Json::value_t::array, "hooks"));
    for (const Json& item : list) {
      Hook h = TRY(decodeHook(item));
      // A hook with neither a command nor a context file has nothing to run or add, and is dropped
      // without an error.
      if (h.command.empty() && h.context_file.empty()) continue;
      // Events that differ only in outer spaces share one list. The entry is made when a hook is
      // kept, so an event without usable hooks does not appear at all.
      out->hooks[trimmed(event)].push_back(std::move(h));
    }
  }
  return {};
}

Error decodeMCPServers(const Json& doc, Manifest* out) {
  const Json* servers = FindKeyFold(doc, "mcpServers");
  if (servers == nullptr || servers->is_null()) return {};
  TRY(ExpectType(*servers, Json::value_t::object, "mcpServers"));
  // A null server is kept under its name with default fields, unlike a null hook, which
  // disappears.
  for (const auto& [name, item] : servers->items()) out->mcp_servers[name] = TRY(decodeServer(item));
  return {};
}

Error validateManifest(const std::string& root, const Manifest& m) {
  if (!IsValidName(m.name)) return Errorf("invalid plugin name %q", m.name);
  // decodeCommonFields has checked these already; the repeat covers paths that were added to the
  // manifest since.
  for (const std::string& p : m.skills) {
    if (!validateRelativePath(p)) return Errorf("invalid skill path %q", p);
  }
  TRY(validateHooks(m));
  for (const auto& [name, server] : m.mcp_servers) {
    if (!IsValidName(name)) return Errorf("invalid MCP server name %q", name);
  }
  // Comes last, so a bad manifest is reported before a root that cannot be examined.
  Result<pathaudit::FileInfo> info = pathaudit::Stat(root);
  if (!info) return info.error();
  return {};
}

}  // namespace kestrune::pluginpkg::detail
