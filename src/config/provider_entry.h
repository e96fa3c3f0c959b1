// The [[providers]] and [[plugins]] tables of the configuration files: one record per
// model provider and one per MCP server, with their TOML keys as field names.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "provider/usage.h"

namespace kestrune::config {

using StringMap = std::map<std::string, std::string>;
using provider::Pricing;

// Who wrote a value, which decides what its ${NAME} references may draw on
// (config/expand.h).
enum class ValueScope {
  kUser,              // the user's own settings
  kProject,           // the own file of a trusted workspace
  kUntrustedProject,  // the own file of a workspace that is not trusted
};

// Per-model reasoning and vision settings of a provider, for gateways that mix vendors.
struct ProviderModelOverride {
  std::string reasoning_protocol;
  std::optional<std::vector<std::string>> supported_efforts;  // present-but-empty replaces the entry's
  std::string default_effort;
  std::optional<bool> vision;

  bool operator==(const ProviderModelOverride&) const = default;
};

// Where a resolved credential was found: "credentials", "project_env", "home_env",
// "environment" (and "legacy_credentials" for labels).
struct CredentialSource {
  std::string kind;
  std::string path;
  std::string label;

  bool operator==(const CredentialSource&) const = default;
};

// One [[providers]] table. Every key is optional; absent keys are empty, zero or false.
struct ProviderEntry {
  std::string name;
  std::string kind;  // "openai" or "anthropic"
  std::string base_url;
  std::string chat_url;
  std::string model;
  std::vector<std::string> models;
  std::string models_url;
  std::string default_model;  // TOML key "default"
  std::string api_key_env;
  std::string preset_id;
  int64_t preset_version = 0;
  StringMap headers;
  Json extra_body;  // an object of any values, or null when absent
  bool auth_header = false;
  std::string balance_url;
  int64_t context_window = 0;
  std::optional<Pricing> price;
  std::map<std::string, Pricing> prices;
  std::string thinking;
  std::string effort;
  bool vision = false;
  std::optional<std::vector<std::string>> vision_models;  // present-but-empty is kept
  std::string vision_detail;
  std::string reasoning_protocol;
  std::vector<std::string> supported_efforts;
  std::string default_effort;
  std::map<std::string, ProviderModelOverride> model_overrides;
  bool no_proxy = false;

  // Never read from or written to a file: filled when the key is resolved.
  std::string api_key;
  CredentialSource api_key_source;
  std::optional<bool> vision_override;  // from the model override of the current model
  // Set by loading for an entry of an untrusted workspace's own file that would send
  // a stored key (or the account session) to a host that file names: it gets no key.
  bool key_held_back = false;

  bool operator==(const ProviderEntry&) const = default;

  // Models (config/providers.cpp). The model list is models when not empty, else
  // model alone when set, else empty.
  std::vector<std::string> ModelList() const;
  // The model list without ids that are plainly not chat models (embeddings, speech).
  std::vector<std::string> ChatModelList() const;
  // default when set, else the first listed model, else "".
  std::string DefaultModel() const;
  bool HasModel(std::string_view id) const;  // exact comparison
  // A copy of prices[id trimmed] when present, else of price, else none.
  std::optional<Pricing> PriceForModel(std::string_view id) const;
  // model (trimmed, any case) is in vision_models; a blank model never is
  // (config/vision.cpp).
  bool HasVisionModel(std::string_view model) const;

  // Keys (config/api_key.cpp); see config/api_key.h.
  std::string APIKey() const;
  void ResolveAPIKeyFromProcessEnvForProbe();
  std::string APIKeySourceLabel() const;
  bool RequiresAPIKey() const;
  bool Configured() const;
  // The key resolved global first for the workspace root (config/credentials.h).
  void ResolveAPIKeyForRoot(std::string_view root);
};

// One [[plugins]] table: an MCP server.
struct PluginEntry {
  std::string name;
  std::string type;  // "stdio" (also empty), "sse", "http" (also "streamable-http")
  std::string command;
  std::vector<std::string> args;
  StringMap env;
  std::string url;
  StringMap headers;
  int64_t call_timeout_seconds = 0;
  std::map<std::string, int64_t> tool_timeout_seconds;  // keyed by the server's raw tool name
  std::vector<std::string> trusted_read_only_tools;
  std::optional<bool> auto_start;
  std::string tier;

  // Never written: given by loading. The trusted workspace's .env values that
  // ${NAME} references draw on after the process environment; the names that must
  // not be expanded here (the workspace's credentials, for an entry of its own
  // files); who wrote the entry; and the workspace root (absolute), which
  // ${KESTRUNE_WORKSPACE_ROOT} names.
  StringMap expansion_env;
  std::set<std::string> withheld_names;
  ValueScope expansion_scope = ValueScope::kUser;
  std::string workspace_root;

  bool operator==(const PluginEntry&) const = default;

  // auto_start, true when absent.
  bool ShouldAutoStart() const { return auto_start.value_or(true); }
  // "eager" when tier, trimmed and lower-cased, is "eager"; else "background".
  std::string ResolvedTier() const;
  // A copy with command, url, args and the values of env and headers expanded.
  PluginEntry ExpandedPlugin() const;
};

}  // namespace kestrune::config
