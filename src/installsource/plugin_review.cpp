/*
 * Turns a parsed package into what is shown and compared at approval: readable lines naming what
 * its hooks and servers would start, and a hash over a JSON record of its manifest. The reasons
 * leave out details such as environment, headers and timeouts, which the record behind the hash
 * does carry. Both paths share inPackage and listJson, so a change to either helper alters the
 * displayed text and the digest together.
 */
#include "installsource/plugin_review.h"

#include "base/format.h"
#include "base/hash.h"
#include "base/json.h"

namespace kestrune::installsource {
namespace {

constexpr std::string_view kPackage = "<package>";

// Only the root itself or a path below it is rewritten. With root "/a/p", "/a/p/hooks/x" becomes
// "<package>/hooks/x", while "/a/p2/x" stays as it is because the character after the prefix is
// '2', not '/'.
std::string inPackage(const std::string& root, const std::string& s) {
  // Without this test an empty root would be a prefix of any text, and "/bin/sh" would turn into
  // "<package>/bin/sh".
  if (root.empty()) return s;
  if (s == root) return std::string(kPackage);
  if (s.size() > root.size() && s.starts_with(root) && s[root.size()] == '/')
    return std::string(kPackage) + s.substr(root.size());
  return s;
}

Json mapJson(const std::string& root, const std::map<std::string, std::string>& m) {
  Json j = Json::object();
  for (const auto& [k, v] : m) j[k] = inPackage(root, v);
  return j;
}

Json listJson(const std::string& root, const std::vector<std::string>& v) {
  Json j = Json::array();
  for (const std::string& s : v) j.push_back(inPackage(root, s));
  return j;
}

Json hookJson(const std::string& root, const pluginpkg::Hook& h) {
  return {{"match", h.match},
          {"command", inPackage(root, h.command)},
          {"contextFile", inPackage(root, h.context_file)},
          {"shellCommand", h.shell_command},
          {"description", h.description},
          {"timeout", h.timeout},
          {"cwd", inPackage(root, h.cwd)},
          {"env", mapJson(root, h.env)}};
}

Json serverJson(const std::string& root, const pluginpkg::MCPServer& s) {
  Json j = {{"type", s.type},
            {"command", inPackage(root, s.command)},
            {"args", listJson(root, s.args)},
            {"env", mapJson(root, s.env)},
            {"url", s.url},
            {"headers", mapJson(root, s.headers)},
            {"tier", s.tier}};
  // Written only when the manifest set it, so an unset value and an explicit false give different
  // digests.
  if (s.auto_start) j["autoStart"] = *s.auto_start;
  return j;
}

}  // namespace

std::vector<std::string> pluginCommandReasons(const pluginpkg::Package& pkg) {
  const std::string& root = pkg.root;
  std::vector<std::string> out;
  for (const auto& [event, hooks] : pkg.manifest.hooks) {
    for (const pluginpkg::Hook& h : hooks) {
      if (h.command.empty()) continue;
      out.push_back(Sprintf("hook %s runs %q", event, inPackage(root, h.command)));
    }
  }
  for (const auto& [name, s] : pkg.manifest.mcp_servers) {
    if (!s.command.empty()) {
      // The arguments are shown as a JSON array, which keeps their boundaries visible: ["a b"] and
      // ["a","b"] read differently.
      out.push_back(Sprintf("MCP server %q runs %q with arguments %s", name, inPackage(root, s.command),
                            MustMarshal(listJson(root, s.args))));
    } else {
      out.push_back(Sprintf("MCP server %q connects to %q", name, s.url));
    }
  }
  return out;
}

// The digest depends on the exact JSON text, so renaming a key, or adding or dropping one here or
// in the helpers, changes it for packages that have not changed themselves.
std::string pluginManifestDigest(const pluginpkg::Package& pkg) {
  const std::string& root = pkg.root;
  const pluginpkg::Manifest& m = pkg.manifest;
  Json hooks = Json::object();
  for (const auto& [event, list] : m.hooks) {
    Json items = Json::array();
    for (const pluginpkg::Hook& h : list) items.push_back(hookJson(root, h));
    hooks[event] = std::move(items);
  }
  Json servers = Json::object();
  for (const auto& [name, s] : m.mcp_servers) servers[name] = serverJson(root, s);
  const Json record = {{"manifestKind", pkg.manifest_kind},
                       {"name", m.name},
                       {"version", m.version},
                       {"description", m.description},
                       {"homepage", m.homepage},
                       {"repository", m.repository},
                       {"skills", m.skills},
                       {"hooks", std::move(hooks)},
                       {"mcpServers", std::move(servers)}};
  return Sha256Hex(MustMarshal(record));
}

}  // namespace kestrune::installsource
