#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "config/mcp_command.h"
#include "installsource/install_tool.h"
#include "installsource/mcp_json.h"
#include "installsource/names.h"

namespace kestrune::installsource::detail {
Action installSourceTool::mcpEntryAction(const Request& req, config::PluginEntry entry,
                                         const std::string& source) const {
  Action a;
  a.kind = "mcp";
  a.action = "install_mcp_server";
  a.scope = installScope("mcp", source, req);
  auto normalized = config::NormalizePluginCommandLine(std::move(entry));
  entry = std::move(normalized.entry);
  const std::string tier_text = firstNonEmpty({req.tier, entry.tier});
  const Tier tier = normalizeTier(tier_text);
  entry.tier = tier.tier;
  if (!tier_text.empty() && !tier.known) {
    a.risk_reasons.push_back(Sprintf("tier %q is unknown; treating as background", tier_text));
  }
  if (normalized.split) a.risk_reasons.push_back("split a pasted MCP command line into command and args");
  Risk risk = mcpActionRisk(std::move(a.risk_reasons), entry);
  a.risk_level = std::move(risk.level);
  a.risk_reasons = std::move(risk.reasons);
  // Rated as given, installed without the secret values: those go to the
  // credentials store when the plan is applied.
  a.secrets = moveSecretsToCredentials(entry);
  a.name = entry.name;
  a.source = source;
  a.config_path = configPath(a.scope);
  a.transport = pluginTransport(entry);
  a.url = entry.url;
  a.command = entry.command;
  a.args = entry.args;
  a.env = entry.env;
  a.headers = entry.headers;
  a.entry = std::move(entry);
  return a;
}

Action installSourceTool::remoteMCPAction(const std::string& address, const Request& req) const {
  config::PluginEntry e;
  e.type = req.transport;
  if (e.type.empty() || e.type == "auto")
    e.type = strings::Contains(strings::ToLower(address), "sse") ? "sse" : "http";
  e.name = strings::Trimmed(req.name);
  if (e.name.empty()) e.name = mcpNameFromURL(address);
  e.url = address;
  e.headers = cleanMap(req.headers).value_or(StringMap{});
  e.tier = req.tier;
  return mcpEntryAction(req, std::move(e), address);
}

Action installSourceTool::localExecutableMCPAction(const std::string& path, const Request& req) const {
  config::PluginEntry e;
  e.name = strings::Trimmed(req.name);
  if (e.name.empty()) {
    const std::string base = filepath::Base(path);
    e.name = sanitizeName(base.substr(0, base.size() - filepath::Ext(base).size()));
  }
  e.command = strings::Trimmed(req.command);
  if (e.command.empty()) e.command = path;
  e.args = req.args;
  e.env = cleanMap(req.env).value_or(StringMap{});
  e.tier = req.tier;
  return mcpEntryAction(req, std::move(e), path);
}

Action installSourceTool::packageMCPAction(const Request& req) const {
  config::PluginEntry e;
  e.name = strings::Trimmed(req.name);
  if (e.name.empty()) e.name = sanitizeName(strings::TrimPrefix(req.source, "@"));
  e.command = strings::Trimmed(req.command);
  if (e.command.empty()) {
    e.command = "npx";
    e.args = {"-y", req.source};
  } else {
    e.args = req.args;
  }
  e.env = cleanMap(req.env).value_or(StringMap{});
  e.tier = req.tier;
  return mcpEntryAction(req, std::move(e), req.source);
}

}  // namespace kestrune::installsource::detail
