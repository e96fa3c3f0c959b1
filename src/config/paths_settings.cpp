// Settings that name places and hosts: skill roots, sandbox roots and the proxy.
// Their ${NAME} references are expanded here, as the values are read.
#include <algorithm>
#include <climits>

#include "base/filepath.h"
#include "base/strings.h"
#include "config/accessors.h"
#include "config/expand.h"
#include "config/paths.h"
#include "netclient/url.h"

namespace kestrune::config {
namespace {

std::vector<std::string> ExpandedNonBlank(const Config& cfg, std::string_view key,
                                          const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const std::string& e : entries) {
    std::string v = detail::expandVarsForKey(cfg, key, e);
    if (!strings::TrimSpace(v).empty()) out.push_back(std::move(v));
  }
  return out;
}

std::string WorkingDir() {
  Result<std::string> wd = filepath::Abs(".");
  return wd ? *wd : ".";
}

// The base that relative sandbox entries are joined to.
std::string SandboxBase(std::string_view root) {
  return root.empty() || root == "." ? WorkingDir() : std::string(root);
}

std::string Anchored(const std::string& base, const std::string& path) {
  return path.starts_with("/") ? path : filepath::Join(base, path);
}

std::vector<std::string> DirectHosts(const Config& cfg) {
  std::vector<std::string> hosts;
  if (netclient::NormalizeMode(cfg.network.proxy_mode) == "custom") return hosts;
  for (const ProviderEntry& p : cfg.providers) {
    if (!p.no_proxy) continue;
    Result<netclient::URL> u = netclient::ParseURL(strings::TrimSpace(p.base_url));
    if (!u) continue;
    std::string host = u->Hostname();
    if (host.empty() || std::find(hosts.begin(), hosts.end(), host) != hosts.end()) continue;
    hosts.push_back(std::move(host));
  }
  return hosts;
}

}  // namespace

std::string SkillNameKey(std::string_view name) {
  const std::string_view trimmed = strings::TrimSpace(name);
  return IsValidSkillName(trimmed) ? std::string(trimmed) : "";
}

std::vector<std::string> SkillCustomPaths(const Config& cfg) {
  return ExpandedNonBlank(cfg, "skills.paths", cfg.skills.paths);
}

std::vector<std::string> SkillExcludedPaths(const Config& cfg) {
  return ExpandedNonBlank(cfg, "skills.excluded_paths", cfg.skills.excluded_paths);
}

int64_t SkillMaxDepth(const Config* cfg) {
  if (!cfg || cfg->skills.max_depth == 0) return 3;
  return std::clamp<int64_t>(cfg->skills.max_depth, 1, 5);
}

std::vector<std::string> DisabledSkillNames(const Config& cfg) {
  std::vector<std::string> names;
  for (const std::string& entry : cfg.skills.disabled_skills) {
    std::string key = SkillNameKey(entry);
    if (key.empty() || std::find(names.begin(), names.end(), key) != names.end()) continue;
    names.push_back(std::move(key));
  }
  return names;
}

bool IsSkillDisabled(const Config& cfg, std::string_view name) {
  const std::string key = SkillNameKey(name);
  if (key.empty()) return false;
  const std::vector<std::string> names = DisabledSkillNames(cfg);
  return std::find(names.begin(), names.end(), key) != names.end();
}

std::vector<std::string> WriteRootsForRoot(const Config& cfg, std::string_view root) {
  const std::string base = SandboxBase(root);
  std::vector<std::string> roots;
  const std::string workspace = detail::expandVarsForKey(cfg, "sandbox.workspace_root", cfg.sandbox.workspace_root);
  roots.push_back(workspace.empty() ? base : Anchored(base, workspace));
  for (const std::string& entry : ExpandedNonBlank(cfg, "sandbox.allow_write", cfg.sandbox.allow_write)) {
    roots.push_back(Anchored(base, entry));
  }
  return roots;
}

std::vector<std::string> WriteRoots(const Config& cfg) { return WriteRootsForRoot(cfg, "."); }

std::vector<std::string> ForbidReadRootsForRoot(const Config& cfg, std::string_view root) {
  const std::string base = SandboxBase(root);
  std::vector<std::string> roots;
  for (const std::string& entry : ExpandedNonBlank(cfg, "sandbox.forbid_read", cfg.sandbox.forbid_read)) {
    roots.push_back(Anchored(base, entry));
  }
  return roots;
}

std::vector<std::string> ForbidReadRoots(const Config& cfg) { return ForbidReadRootsForRoot(cfg, "."); }

std::string BashMode(const Config& cfg) { return cfg.sandbox.bash == "enforce" ? "enforce" : "off"; }

std::string NetworkProxyMode(const Config& cfg) { return netclient::NormalizeMode(cfg.network.proxy_mode); }

netclient::ProxySettings NetworkProxySettings(const Config& cfg) {
  const NetworkConfig& n = cfg.network;
  auto expand = [&cfg](std::string_view key, const std::string& v) { return detail::expandVarsForKey(cfg, key, v); };
  netclient::ProxySettings proxy;
  proxy.mode = n.proxy_mode;
  proxy.url = expand("network.proxy_url", n.proxy_url);
  proxy.no_proxy = expand("network.no_proxy", n.no_proxy);
  proxy.type = n.proxy.type;
  proxy.server = expand("network.proxy.server", n.proxy.server);
  proxy.port = static_cast<int>(std::clamp<int64_t>(n.proxy.port, INT_MIN, INT_MAX));
  proxy.username = expand("network.proxy.username", n.proxy.username);
  proxy.password = expand("network.proxy.password", n.proxy.password);
  proxy.direct_hosts = DirectHosts(cfg);
  return proxy;
}

}  // namespace kestrune::config
