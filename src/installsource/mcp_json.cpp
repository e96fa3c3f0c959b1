/*
 * Parsing visits the servers sorted by name; each is decoded, gets its transport and tier
 * normalised and its command line split, and is validated before it joins the MCPFile, and the
 * first failure ends the walk. The risk rating and the move of secrets both work on a finished
 * PluginEntry and judge headers by the same credentialHeader. Rate an entry before moving its
 * secrets: on server "a" the header "X-Key: token abc" counts as a credential, but its replacement
 * "${A_X_KEY}" does not.
 */
#include "installsource/mcp_json.h"

#include <cctype>

#include "base/format.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "config/mcp_command.h"
#include "config/paths.h"
#include "installsource/errors.h"
#include "installsource/names.h"
#include "installsource/request.h"
#include "pathaudit/pathaudit.h"

namespace kestrune::installsource {
namespace {

// One server of the file as written.
struct RawServer {
  std::string type;
  std::string command;
  std::vector<std::string> args;
  std::optional<config::StringMap> env;
  std::string url;
  std::optional<config::StringMap> headers;
  // An absent auto_start stays distinct from an explicit false, and entryOf passes that difference
  // on.
  std::optional<bool> auto_start;
  std::string tier;
};

// env and headers have no row because decodeServer reads them with readStringMap. A new plain
// field needs a member, a row here and a copy in entryOf, or its value never reaches the entry.
constexpr auto kServerFields =
    json::Fields(json::Field{"type", &RawServer::type}, json::Field{"command", &RawServer::command},
                 json::Field{"args", &RawServer::args}, json::Field{"url", &RawServer::url},
                 json::Field{"auto_start", &RawServer::auto_start}, json::Field{"tier", &RawServer::tier});

Result<RawServer> decodeServer(const Json& j, const std::string& name) {
  RawServer s;
  TRY(json::Decode(j, &s, kServerFields, "mcpServers." + name));
  TRY(readStringMap(j, "env", &s.env));
  TRY(readStringMap(j, "headers", &s.headers));
  return s;
}

// "streamable-http" is not listed because addServer has already turned it into "http" when its
// entry is validated.
bool knownType(std::string_view t) {
  return t.empty() || t == "stdio" || t == "http" || t == "sse";
}

config::PluginEntry entryOf(const std::string& name, const RawServer& s, const std::string& transport,
                            const std::string& tier) {
  config::PluginEntry e;
  e.name = name;
  // Stdio is stored as an empty type, which pluginTransport reads back as "stdio".
  e.type = transport == "stdio" ? "" : transport;
  e.command = std::string(strings::TrimSpace(s.command));
  e.args = s.args;
  e.env = cleanMap(s.env).value_or(config::StringMap{});
  e.headers = cleanMap(s.headers).value_or(config::StringMap{});
  e.url = std::string(strings::TrimSpace(s.url));
  e.auto_start = s.auto_start;
  e.tier = tier;
  return e;
}

// Adds the server to file, or fails it.
Error addServer(MCPFile& file, const std::string& name, const Json& raw) {
  auto s = decodeServer(raw, name);
  if (!s) return invalidManifest(Sprintf("could not parse .mcp.json: %v", s.error()));
  const std::string type = strings::ToLower(strings::TrimSpace(s->type));
  // This has to look at the written type, since normalizeTransport turns an unknown word into
  // "auto": "websocket" with a url would otherwise pass as http.
  if (!type.empty() && type != "stdio" && type != "http" && type != "sse" && type != "streamable-http") {
    return invalidManifest(Sprintf("MCP server %q has unknown transport %q", name, s->type));
  }
  std::string transport = normalizeTransport(s->type);
  // Only a blank type is still "auto" here. A server with both url and command becomes http; one
  // with neither becomes stdio and then fails validation for lack of a command.
  if (transport == "auto") transport = strings::TrimSpace(s->url).empty() ? "stdio" : "http";
  const Tier tier = normalizeTier(s->tier);
  if (!tier.known && !strings::TrimSpace(s->tier).empty()) {
    file.warnings.push_back(Sprintf("%s: tier %q is unknown; treating as background", name, s->tier));
  }
  auto [entry, split] = config::NormalizePluginCommandLine(entryOf(name, *s, transport, tier.tier));
  if (split)
    file.warnings.push_back(Sprintf("%s: split a pasted MCP command line into command and args", name));
  // Validation comes after the split so that it judges the command as it will be stored.
  TRY(validateMCPEntry(entry));
  file.entries.push_back(std::move(entry));
  return {};
}

// Credentials travel in these headers, by the same rule that rates the risk.
bool credentialHeader(std::string_view name, std::string_view value) {
  const std::string v = strings::ToLower(value);
  return strings::EqualFold(name, "Authorization") || strings::Contains(v, "bearer") ||
         strings::Contains(v, "token");
}

// A word counts anywhere in the name and in any case: "github_token" becomes "GITHUB_TOKEN", which
// contains "TOKEN".
bool secretEnvName(std::string_view name) {
  const std::string n = strings::ToUpper(name);
  for (std::string_view word :
       {"API_KEY", "ACCESS_KEY", "PRIVATE_KEY", "SECRET", "TOKEN", "PASSWORD", "PASSWD", "PWD"}) {
    if (strings::Contains(n, word)) return true;
  }
  return false;
}

// Runs of other characters become one "_" and none is left at either end, so "my-api" gives
// "MY_API". Text without ASCII letters or digits gives "".
std::string credentialWord(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    // The 0x80 test keeps the result ASCII even in a locale that counts higher bytes as letters.
    const bool keep = std::isalnum(c) != 0 && c < 0x80;
    if (keep) {
      out += static_cast<char>(std::toupper(c));
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

// Key "Authorization" on server "my-api" gives "MY_API_AUTHORIZATION". A server word that is empty
// gives "MCP_..." and one that starts with a digit gets "MCP_" in front, so the name never begins
// with a digit. The "_" in the middle keeps base from being empty, which front() relies on.
std::string credentialName(std::string_view server, std::string_view key, const StringMap& taken,
                           std::string_view value) {
  std::string base = credentialWord(server) + "_" + credentialWord(key);
  if (base.front() == '_') base = "MCP" + base;
  if (std::isdigit(static_cast<unsigned char>(base.front())) != 0) base = "MCP_" + base;
  std::string name = base;
  for (int n = 2;; ++n) {
    auto it = taken.find(name);
    // Equal values share one name; a different value under a taken name tries "_2", "_3" and so on
    // until one is free.
    if (it == taken.end() || it->second == value) return name;
    name = base + "_" + std::to_string(n);
  }
}

void moveSecrets(std::string_view server, StringMap& values, StringMap& secrets,
                 bool (*is_secret)(std::string_view, std::string_view)) {
  for (auto& [key, value] : values) {
    // A value that already names a variable stays a reference.
    if (value.empty() || strings::Contains(value, "${") || !is_secret(key, value)) continue;
    const std::string name = credentialName(server, key, secrets, value);
    // The value must be stored before the next line overwrites it with the reference.
    secrets[name] = value;
    value = "${" + name + "}";
  }
}

}  // namespace

MCPFile readMCPJSON(const std::string& path) {
  auto bytes = pathaudit::ReadFile(path);
  if (!bytes) return {{}, {}, bytes.error()};
  return parseMCPJSON(*bytes);
}

MCPFile parseMCPJSON(std::string_view bytes) {
  MCPFile file;
  auto doc = ParseJson(bytes);
  if (doc && !doc->is_object() && !doc->is_null()) {
    doc = Fail(Errorf("json: cannot unmarshal %s into .mcp.json", JsonTypeName(*doc)));
  }
  const Json* servers = doc ? FindKeyFold(*doc, "mcpServers") : nullptr;
  if (doc && servers != nullptr && !servers->is_null() && !servers->is_object()) {
    doc = Fail(
        Errorf("json: cannot unmarshal %s into field \"mcpServers\" of type map", JsonTypeName(*servers)));
  }
  // This return must come before servers is used again, because the pointer may lead into a
  // document that the failure above has replaced.
  if (!doc) {
    file.err = invalidManifest(Sprintf("could not parse .mcp.json: %v", doc.error()));
    return file;
  }
  if (servers == nullptr || servers->is_null() || servers->empty()) {
    file.err = newErr(kErrNoManifest, ".mcp.json has no mcpServers");
    return file;
  }
  // ordered_json keeps the file's order; the plan lists servers by name.
  std::map<std::string, const Json*> by_name;
  for (const auto& [name, raw] : servers->items()) by_name.emplace(name, &raw);
  // Name order also decides which error is reported when several servers are bad: the first by
  // name.
  for (const auto& [name, raw] : by_name) {
    if (Error err = addServer(file, name, *raw)) {
      file.entries.clear();
      file.err = err;
      return file;
    }
  }
  return file;
}

Error validateMCPEntry(const config::PluginEntry& entry) {
  const std::string name(strings::TrimSpace(entry.name));
  if (name.empty()) return invalidManifest("MCP server name is required");
  if (!config::IsValidSkillName(name)) {
    return invalidManifest(Sprintf(
        "MCP server name %q is invalid; use letters, digits, '.', '_', or '-', starting with a letter or "
        "digit, up to 64 characters",
        entry.name));
  }
  // An unknown type must be caught before pluginTransport, which would read it as "stdio".
  if (!knownType(strings::ToLower(strings::TrimSpace(entry.type)))) {
    return invalidManifest(Sprintf("MCP server %q has unknown transport %q", name, entry.type));
  }
  const std::string transport = pluginTransport(entry);
  if (transport != "stdio" && strings::TrimSpace(entry.url).empty()) {
    return invalidManifest(Sprintf("MCP server %q is remote but has no url", name));
  }
  if (transport == "stdio" && strings::TrimSpace(entry.command).empty()) {
    return invalidManifest(Sprintf("MCP server %q is stdio but has no command", name));
  }
  return {};
}

Risk mcpActionRisk(std::vector<std::string> reasons, const config::PluginEntry& entry) {
  bool credentials = false;
  // Every credential header adds its own reason, so two of them repeat the same text.
  for (const auto& [name, value] : entry.headers) {
    if (!credentialHeader(name, value)) continue;
    credentials = true;
    reasons.push_back("sends auth headers to " + entry.url);
  }
  const bool eager = entry.tier == "eager";
  if (eager) reasons.push_back("tier=eager blocks startup until the handshake completes");
  return {eager || credentials ? "high" : "medium", std::move(reasons)};
}

// Both passes fill one map, so headers get the plain name first and an env value that clashes gets
// a suffix. A second call on the same entry moves nothing, since values containing "${" are
// skipped.
StringMap moveSecretsToCredentials(config::PluginEntry& entry) {
  StringMap secrets;
  moveSecrets(entry.name, entry.headers, secrets, credentialHeader);
  moveSecrets(entry.name, entry.env, secrets,
              [](std::string_view key, std::string_view) { return secretEnvName(key); });
  return secrets;
}

}  // namespace kestrune::installsource
