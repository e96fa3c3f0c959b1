// The settings record of the whole system, `Config`, as read from "config.toml" (the
// user file) and "kestrune.toml" (a workspace's project file). Field names are the
// TOML keys. Values the files may leave unset (absent versus a written false or 0)
// are std::optional; the accessors of config/accessors.h give them their defaults.
//
//   Config cfg = Default();                       // the built-in settings
//   TRY(DecodeTOML(text, cfg));                   // a file over them (config/decode.h)
//   std::string theme = DesktopTheme(cfg);        // read through an accessor
//
// Nothing here reads or expands the environment: ${NAME} references stay in the
// record as written and are expanded when a value is read (config/expand.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/bot.h"
#include "config/provider_entry.h"

namespace kestrune::config {

// The schema version that Default writes; legacy migrations key on older ones.
inline constexpr int64_t kCurrentConfigVersion = 4;

struct UIConfig {
  std::string theme;
  std::string theme_style;
  std::string shortcut_layout;
  std::string close_behavior;  // older place of desktop.close_behavior
  bool show_reasoning = false;
  std::string cursor_shape;

  bool operator==(const UIConfig&) const = default;
};

struct DesktopConfig {
  std::string language;
  std::string layout_style;
  std::string theme;
  std::string theme_style;
  std::string close_behavior;
  std::string display_mode;
  std::string status_bar_style;
  std::vector<std::string> status_bar_items;
  std::string default_tool_approval_mode;
  std::optional<bool> check_updates;
  std::vector<std::string> provider_access;
  bool expand_thinking = false;
  std::string density;
  std::string scale;
  std::string ui_font;
  std::string ui_font_custom;
  std::string code_font;
  std::string code_font_custom;
  int64_t code_size = 0;
  std::string motion;
  std::string contrast;
  std::string transparency;

  bool operator==(const DesktopConfig&) const = default;
};

struct NotificationsConfig {
  bool enabled = false;
  bool turn_done = false;
  bool approval_request = false;
  bool ask_request = false;

  bool operator==(const NotificationsConfig&) const = default;
};

struct MemoryCompilerConfig {
  std::optional<bool> enabled;
  std::string verbosity;

  bool operator==(const MemoryCompilerConfig&) const = default;
};

struct AgentConfig {
  std::string system_prompt;
  std::string system_prompt_file;
  int64_t max_steps = 0;
  int64_t planner_max_steps = 0;
  double temperature = 0;
  std::string planner_model;
  std::string guardian_model;
  double guardian_temperature = 0;
  std::string subagent_model;
  StringMap subagent_models;
  std::string subagent_effort;
  StringMap subagent_efforts;
  int64_t max_subagent_depth = 0;
  std::string output_style;
  std::string auto_plan;
  std::string reasoning_language;
  std::string auto_plan_classifier;
  double soft_compact_ratio = 0;
  double tool_result_snip_ratio = 0;
  double compact_ratio = 0;
  double compact_force_ratio = 0;
  std::optional<std::vector<std::string>> keep;  // present-but-empty is kept
  int64_t recent_keep = 0;
  std::optional<bool> cold_resume_prune;
  std::vector<std::string> plan_mode_allowed_tools;
  std::vector<std::string> plan_mode_read_only_commands;
  MemoryCompilerConfig memory_compiler;

  bool operator==(const AgentConfig&) const = default;
};

struct KnowledgeConfig {
  std::string model_mode;
  std::string model;

  bool operator==(const KnowledgeConfig&) const = default;
};

struct BackgroundJobsConfig {
  std::optional<int64_t> stalled_warning_seconds;

  bool operator==(const BackgroundJobsConfig&) const = default;
};

struct SearchConfig {
  std::string engine;
  std::string rg_path;

  bool operator==(const SearchConfig&) const = default;
};

struct ShellConfig {
  std::string prefer;
  std::string path;

  bool operator==(const ShellConfig&) const = default;
};

struct ToolsConfig {
  std::vector<std::string> enabled;
  std::optional<int64_t> bash_timeout_seconds;
  std::optional<int64_t> mcp_call_timeout_seconds;
  BackgroundJobsConfig background_jobs;
  SearchConfig search;
  ShellConfig shell;

  bool operator==(const ToolsConfig&) const = default;
};

struct PermissionsConfig {
  std::string mode;
  std::vector<std::string> allow;
  std::vector<std::string> ask;
  std::vector<std::string> deny;

  bool operator==(const PermissionsConfig&) const = default;
};

struct SandboxConfig {
  std::string workspace_root;
  std::vector<std::string> allow_write;
  std::vector<std::string> forbid_read;
  std::string bash;
  bool network = false;

  bool operator==(const SandboxConfig&) const = default;
};

struct NetworkProxyConfig {
  std::string type;
  std::string server;
  int64_t port = 0;
  std::string username;
  std::string password;

  bool operator==(const NetworkProxyConfig&) const = default;
};

struct NetworkConfig {
  std::string proxy_mode;
  std::string proxy_url;
  std::string no_proxy;
  NetworkProxyConfig proxy;

  bool operator==(const NetworkConfig&) const = default;
};

struct EnvironmentConfig {
  std::optional<bool> enabled;
  StringMap tools;  // tool name to a trusted executable path

  bool operator==(const EnvironmentConfig&) const = default;
};

struct SkillsConfig {
  std::vector<std::string> paths;
  std::vector<std::string> excluded_paths;
  std::vector<std::string> disabled_skills;
  int64_t max_depth = 0;

  bool operator==(const SkillsConfig&) const = default;
};

struct StatusLineConfig {
  std::string command;

  bool operator==(const StatusLineConfig&) const = default;
};

struct LSPServerConfig {
  std::string command;
  std::optional<std::vector<std::string>> args;  // present-but-empty replaces the default's
  StringMap env;
  std::string language_id;
  std::vector<std::string> extensions;
  std::string install_hint;

  bool operator==(const LSPServerConfig&) const = default;
};

struct LSPConfig {
  bool enabled = false;
  std::map<std::string, LSPServerConfig> servers;

  bool operator==(const LSPConfig&) const = default;
};

// A value of a workspace's own file that loading did not apply because the workspace
// is not trusted: its dotted key ("sandbox.allow_write", "plugins.github"), the file
// it came from, and why it matters.
struct HeldBackValue {
  std::string key;
  std::string file;
  std::string reason;

  bool operator==(const HeldBackValue&) const = default;
};

struct Config {
  int64_t config_version = 0;
  std::string default_model;
  std::string language;
  std::string credentials_store;
  UIConfig ui;
  DesktopConfig desktop;
  NotificationsConfig notifications;
  AgentConfig agent;
  KnowledgeConfig knowledge;
  std::vector<ProviderEntry> providers;
  ToolsConfig tools;
  PermissionsConfig permissions;
  SandboxConfig sandbox;
  NetworkConfig network;
  EnvironmentConfig environment;
  std::vector<PluginEntry> plugins;
  SkillsConfig skills;
  StatusLineConfig statusline;
  LSPConfig lsp;
  BotConfig bot;

  // Never read from or written to a file; filled by loading.
  // Provider merge key (trimmed name) to the scope word of the file it came from.
  std::map<std::string, std::string> provider_sources;
  // Project providers that a user provider of the same name hides.
  std::vector<ProviderEntry> shadowed_project_providers;
  // Workspace .env values that ${NAME} references draw on after the process
  // environment (config/expand.h); only a trusted workspace's .env gives any.
  StringMap expansion_env;
  // The workspace loaded, absolute and cleaned ("" for a record not loaded for one).
  std::string workspace_root;
  // Dotted TOML keys ("sandbox.allow_write") whose value came from the workspace's
  // own file, and the credential names that must never be expanded inside such a
  // value: a cloned repository must not be able to send a stored key anywhere.
  std::set<std::string> project_keys;
  std::set<std::string> credential_names;
  // Whether the workspace was trusted when it was loaded, what its files asked for
  // that was held back because it was not, and what else loading has to say.
  bool workspace_trusted = false;
  std::vector<HeldBackValue> held_back;
  std::vector<std::string> load_warnings;

  bool operator==(const Config&) const = default;
};

// The built-in settings, as a new record that shares nothing with any other.
Config Default();

// The built-in system prompt (ten lines, no line feed at the end).
extern const char* const kBuiltInSystemPrompt;

// Copies of the plugin entries that start with a session (auto_start absent or true),
// in file order.
std::vector<PluginEntry> AutoStartPlugins(const Config& cfg);

}  // namespace kestrune::config
