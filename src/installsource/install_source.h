// The install_source tool, through which the agent installs or removes skills, MCP
// servers and plugin packages. An install takes two calls: the first plans (a list of
// actions with risk levels and a plan identity), the second repeats the arguments
// with apply true and that planId, plans again and carries the actions out only when
// the fresh plan has the same identity. A removal ("uninstall") finds the name in the
// installed configuration and removes what it finds in one call.
//
//   tool::ToolPtr t = installsource::NewTool(root, "", client, connect, disconnect, nullptr, profile);
//   auto plan = t->Execute(ctx, R"({"source":"https://example.com/SKILL.md"})");
//   // ... the user reviews plan.text; then the same arguments with "apply":true,"planId":...
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/provider_entry.h"
#include "netclient/http.h"
#include "skill/skill.h"
#include "tool/tool.h"

namespace kestrune::installsource {

inline constexpr std::string_view kToolName = "install_source";

// One skill found while planning; it travels inside its action to the apply step.
struct SkillCandidate {
  std::string name;
  std::string description;
  std::string source_path;  // a local folder (is_dir), a local file or a download address
  std::string root_path;    // the folder holding it; empty for downloaded skills
  bool is_dir = false;
  std::string content;  // the markdown a non-folder skill is installed from
};

using StringMap = config::StringMap;

// One planned or performed step. Everything above the hidden fields is what the
// model, the approval callback and the plan identity see.
struct Action {
  std::string kind;    // "skill", "mcp" or "plugin"
  std::string action;  // "copy_skill", "install_mcp_server", "remove_plugin_package", ...
  std::string status;  // "", "planned", "done" or "failed"
  std::string risk_level;
  std::vector<std::string> risk_reasons;
  std::string name;
  std::string source;
  std::string target;
  std::string config_path;
  std::string scope;
  std::string mode;
  std::string profile;
  std::string transport;
  std::string url;
  std::string command;
  std::vector<std::string> args;
  StringMap env;
  StringMap headers;
  std::vector<std::string> skills;
  int64_t skill_count = 0;
  std::string layout;
  std::string install_root;
  std::string canonical_path;
  bool discoverable = false;
  bool indexed = false;
  int64_t tool_count = 0;
  int64_t hook_count = 0;
  std::string manifest_kind;
  std::string version;
  std::vector<std::string> warnings;
  std::string error;
  // The error in each interface language ("en", "zh", "zh-TW"), for a window's page
  // only (NewShownTool): the model's tool leaves it out.
  StringMap error_forms;
  std::string next;

  // Never shown to the model.
  std::optional<config::PluginEntry> entry;
  std::optional<SkillCandidate> skill;
  std::function<void()> disconnect;
  // The SHA-256 digests (hex) of what planning read and the apply step will install
  // besides the skill's own content: the files of a skill folder, a plugin manifest
  // with its hook and MCP server definitions. They bind the plan identity, so a
  // source changed between plan and apply is refused, and are never shown.
  std::vector<std::string> content_digests;
  // Literal secrets that planning moved out of the entry's headers and env, by the
  // credential name whose ${NAME} reference took their place. The apply step stores
  // them in the credentials store before it writes the configuration.
  StringMap secrets;
  // The branch a repository's plugin manifest was read from: the clone takes that
  // branch, whatever the repository's default is by then.
  std::string branch;
  // The forms in each language ("en", "zh", "zh-TW") of the warnings applying it
  // added in the program's own words, by their English, for a window's page.
  std::map<std::string, std::map<std::string, std::string>> warning_forms;
};

struct MCPConnectResult {
  int64_t tool_count = 0;
  std::function<void()> disconnect;  // may be empty
};

// Starts an MCP server in the running session.
using MCPConnector = std::function<Result<MCPConnectResult>(const config::PluginEntry& entry)>;
// Stops a running server by name; true when one was stopped.
using OnDisconnectFunc = std::function<bool(const std::string& name)>;
// Asked with the public actions before a plan is applied; an error refuses it.
using ApprovalFunc = std::function<Error(const std::vector<Action>& actions)>;

// root "" is the working directory; home "" is the user's home, and then the
// configuration home is the product home (else home is both). An absent client is
// the default one; either way every connection passes the internal-address guard.
// Each callback may be empty.
tool::ToolPtr NewTool(std::string root, std::string home, std::optional<netclient::Client> http,
                      MCPConnector connect_mcp, OnDisconnectFunc on_disconnect, ApprovalFunc approval,
                      std::optional<skill::RuntimeProfile> profile);

// The same tool for a window's page, whose reader is a person: an action that failed
// says why in the interface's language, with each language's form beside it
// ("errorForms"); a refusal of the whole call stays the kept error it is, for the
// page to say (i18n::SaidForPerson).
tool::ToolPtr NewShownTool(std::string root, std::string home, std::optional<netclient::Client> http,
                           MCPConnector connect_mcp, OnDisconnectFunc on_disconnect, ApprovalFunc approval,
                           std::optional<skill::RuntimeProfile> profile);

}  // namespace kestrune::installsource
