// The pieces of the settings-file renderer, one writer per table group, shared by the
// rendering by scope and the project delta. Internal to the package.
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"
#include "config/toml_value.h"

namespace kestrune::config::detail {

inline std::string Q(std::string_view s) { return quoteTOMLString(s); }

// One rendering: the settings, a fresh Default() to compare with, and the scope
// ("full", "user" or "project").
struct RenderInput {
  const Config& cfg;
  const Config& d;
  std::string_view scope;

  bool project() const { return scope == "project"; }
};

// render_scope.cpp
void renderHeader(std::string& out, const RenderInput& in);
void renderUI(std::string& out, const RenderInput& in);
void renderKnowledge(std::string& out, const Config& cfg);
void renderDesktop(std::string& out, const Config& cfg);
void renderNotifications(std::string& out, const Config& cfg);
void renderNetwork(std::string& out, const Config& cfg);
void renderAgent(std::string& out, const RenderInput& in);
void renderGuardian(std::string& out, const AgentConfig& a);

// render_tables.cpp
void renderProviders(std::string& out, const Config& cfg);
void renderTools(std::string& out, const Config& cfg);
void renderSkillsToSandbox(std::string& out, const Config& cfg);

// render_bot.cpp
void renderBot(std::string& out, const BotConfig& bot);
void renderPlugins(std::string& out, const std::vector<PluginEntry>& plugins);
// The keys of one [[plugins]] table, shared with the project delta.
void renderPluginKeys(std::string& out, const PluginEntry& p);

}  // namespace kestrune::config::detail
