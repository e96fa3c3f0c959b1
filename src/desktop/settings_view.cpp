// The settings view and the start-up view built from a configuration.
#include "desktop/settings_view.h"

#include <string>
#include <vector>

#include "base/strings.h"
#include "config/accessors.h"
#include "config/knowledge_model.h"
#include "desktop/settings_appearance.h"
#include "provider/provider.h"

namespace kestrune::desktop {

namespace {

// Starts from an explicit array, because a default Json is null and an empty list has to reach the
// page as [].
Json SettingsViewList(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

// The page knows two states, so a stored "ask" shows as "on". " ASK " gives "on" as well, while a
// blank or unknown value gives "off".
std::string SettingsViewAutoPlanMode(std::string_view stored) {
  const std::string m = strings::ToLower(strings::TrimSpace(stored));
  return m == "on" || m == "ask" ? "on" : "off";
}

// The proxy address without the password of its user information. Cut by text, not
// by a URL parser, so that a form the parser reads otherwise ("user:pass@host:port"
// without a scheme, a password with a "/" in it) loses its password too: the user
// information is everything before the last "@", its password what follows its
// first ":".

Json SettingsViewEmptyBot() { return BotSettingsViewJson(config::BotConfig{}, nullptr); }

// The desktop fields the settings view and the start-up view share.
void SettingsViewDesktopFields(Json& view, const config::Config& cfg) {
  view["desktopLanguage"] = config::DesktopLanguage(cfg);
  view["desktopLayoutStyle"] = config::DesktopLayoutStyle(cfg);
  view["desktopTheme"] = config::DesktopTheme(cfg);
  view["desktopThemeStyle"] = config::DesktopThemeStyle(cfg);
  view["displayMode"] = config::DesktopDisplayMode(cfg);
  view["statusBarStyle"] = config::DesktopStatusBarStyle(cfg);
  view["statusBarItems"] = SettingsViewList(config::DesktopStatusBarItems(cfg));
  view["checkUpdates"] = config::DesktopCheckUpdates(&cfg);
}

// Strings empty, numbers zero, flags false, lists null, objects alike inside.
Json SettingsViewZeroLike(const Json& v) {
  // Recurses through objects only. An array falls through to the last return and becomes null,
  // whatever it holds.
  if (v.is_object()) {
    Json out = Json::object();
    for (const auto& [k, x] : v.items()) out[k] = SettingsViewZeroLike(x);
    return out;
  }
  if (v.is_string()) return "";
  if (v.is_boolean()) return false;
  // Asked before is_number, which is true for floats too. In the other order a temperature of 0.0
  // would turn into the integer 0.
  if (v.is_number_float()) return 0.0;
  if (v.is_number()) return 0;
  return nullptr;
}

}  // namespace

std::string SettingsViewProxyURL(std::string_view stored) {
  std::string_view prefix, rest = stored;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    prefix = rest.substr(0, scheme + 3);
    rest = rest.substr(scheme + 3);
  }
  const size_t at = rest.rfind('@');
  // Without an "@" there is no user information, and without a ":" before it there is no password.
  // Both cases return the stored text unchanged.
  if (at == std::string_view::npos) return std::string(stored);
  const std::string_view user_info = rest.substr(0, at);
  const size_t colon = user_info.find(':');
  if (colon == std::string_view::npos) return std::string(stored);
  // The tail starts at the "@" itself, so the separator survives. For "u:p@q@h:1" the last "@" is
  // at index 5, the user information is "u:p@q", its first colon is at 1, and the result is
  // "u@h:1".
  return std::string(prefix) + std::string(user_info.substr(0, colon)) + std::string(rest.substr(at));
}

// A null resolver is allowed but not neutral. Each provider view then makes its own resolver for
// the workspace root and still reports its key, while the bot view reports every secret as unset.
Json SettingsViewFromConfig(const SettingsViewFacts& facts, const config::Config& cfg,
                            config::CredentialResolver* resolver) {
  const std::string& root = facts.workspace_root;
  // The tab's model wins and the controller's label stands in when it is blank. The result is used
  // only if there is a tab; otherwise currentModel is empty even when a label is known.
  std::string current = strings::Trimmed(facts.tab_model);
  if (current.empty()) current = strings::Trimmed(facts.ctrl_label);
  const config::KnowledgeModelConfig knowledge = config::NormalizedKnowledgeModelConfig(&cfg);
  const std::set<std::string> access = ProviderAccessSet(cfg.desktop.provider_access);
  Json providers = Json::array();
  // An entry counts as built in when it is recognised as an official provider, and as added when
  // its name is in the access list. The two are independent, so either can hold without the other.
  for (const auto& p : cfg.providers)
    providers.push_back(
        ProviderViewFromEntry(!OfficialProviderKindFromEntry(p).empty(), access.contains(p.name), root, resolver, p));
  // The whole list goes out as effectiveWriteRoots and its first element as
  // effectiveWorkspaceRoot, so the order of the roots matters here. An empty list gives an empty
  // string rather than a read past the end.
  const std::vector<std::string> write_roots = config::WriteRootsForRoot(cfg, root);
  const auto& n = cfg.network;
  // Blank stored values are shown as the mode that stands for them, such as "ask" for permissions,
  // "off" for bash and "socks5" for the proxy type. maxSubagentDepth has two outcomes: 1 stays 1,
  // and any other number, 0 or 5 alike, shows as 2.
  Json view = {
      {"defaultModel", cfg.default_model},
      {"currentModel", facts.has_tab ? current : ""},
      {"knowledgeModelMode", knowledge.mode},
      {"knowledgeModelRef", knowledge.model_ref},
      {"plannerModel", cfg.agent.planner_model},
      {"subagentModel", cfg.agent.subagent_model},
      {"subagentEffort", cfg.agent.subagent_effort},
      {"autoPlan", SettingsViewAutoPlanMode(cfg.agent.auto_plan)},
      {"providers", std::move(providers)},
      {"officialProviders", OfficialProviderViews(OfficialProviderAddedSet(&cfg), root, resolver)},
      {"providerPresets", ProviderPresetViews(&cfg, root, resolver)},
      {"permissions",
       {{"mode", strings::IsBlank(cfg.permissions.mode) ? std::string("ask") : cfg.permissions.mode},
        {"allow", SettingsViewList(cfg.permissions.allow)},
        {"ask", SettingsViewList(cfg.permissions.ask)},
        {"deny", SettingsViewList(cfg.permissions.deny)}}},
      {"sandbox",
       {{"bash", strings::IsBlank(cfg.sandbox.bash) ? std::string("off") : cfg.sandbox.bash},
        {"network", cfg.sandbox.network},
        {"workspaceRoot", cfg.sandbox.workspace_root},
        {"allowWrite", SettingsViewList(cfg.sandbox.allow_write)},
        {"effectiveWriteRoots", SettingsViewList(write_roots)},
        {"effectiveWorkspaceRoot", write_roots.empty() ? std::string() : write_roots.front()},
        {"shell", cfg.tools.shell.prefer.empty() ? std::string("auto") : cfg.tools.shell.prefer}}},
      {"network",
       {{"proxyMode", config::NetworkProxyMode(cfg)},
        {"proxyUrl", SettingsViewProxyURL(n.proxy_url)},
        {"noProxy", n.no_proxy},
        {"proxy",
         {{"type", strings::IsBlank(n.proxy.type) ? std::string("socks5") : n.proxy.type},
          {"server", n.proxy.server},
          {"port", n.proxy.port},
          {"username", n.proxy.username},
          // The password never goes to the page; saving an empty one keeps it.
          {"password", ""},
          {"passwordSet", !n.proxy.password.empty()}}}}},
      {"agent",
       {{"temperature", cfg.agent.temperature},
        {"maxSteps", cfg.agent.max_steps},
        {"plannerMaxSteps", cfg.agent.planner_max_steps},
        {"systemPrompt", cfg.agent.system_prompt},
        {"maxSubagentDepth", cfg.agent.max_subagent_depth == 1 ? 1 : 2},
        {"coldResumePrune", config::ColdResumePruneEnabled(&cfg)},
        {"reasoningLanguage", config::NormalizeReasoningLanguage(cfg.agent.reasoning_language)}}},
      {"bot", facts.bot_access ? BotSettingsViewJson(cfg.bot, resolver) : SettingsViewEmptyBot()},
      {"closeBehavior", config::DesktopCloseBehavior(cfg)},
      {"defaultToolApprovalMode", config::DesktopDefaultToolApprovalMode(&cfg)},
      {"memoryCompilerEnabled", config::MemoryCompilerEnabled(&cfg)},
      {"expandThinking", cfg.desktop.expand_thinking},
      {"configPath", facts.config_path},
      {"providerKinds", SettingsViewList(provider::Kinds())},
      {"autoApproveTools", facts.has_tab && facts.auto_approve_tools},
      {"bypass", facts.has_tab && facts.auto_approve_tools}};
  SettingsViewDesktopFields(view, cfg);
  return view;
}

// Needs no configuration, only a root to look credentials up from. The official providers and
// presets are still listed with their key facts, all of them as not added.
Json SettingsFallbackView(std::string_view workspace_root) {
  auto resolver = config::NewCredentialResolverForRoot(workspace_root);
  config::Config none;  // every accessor's default
  // Carries the same keys as SettingsViewFromConfig, so the page can read either view the same
  // way. A key added there belongs here too, and SettingsZeroView takes its shape from this
  // object.
  Json view = {
      {"defaultModel", ""},
      {"currentModel", ""},
      {"knowledgeModelMode", ""},
      {"knowledgeModelRef", ""},
      {"plannerModel", ""},
      {"subagentModel", ""},
      {"subagentEffort", ""},
      {"autoPlan", "off"},
      {"providers", Json::array()},
      {"officialProviders", OfficialProviderViews({}, ".", resolver.get())},
      {"providerPresets", ProviderPresetViews(nullptr, workspace_root, resolver.get())},
      {"permissions", {{"mode", "ask"}, {"allow", Json::array()}, {"ask", Json::array()}, {"deny", Json::array()}}},
      {"sandbox",
       {{"bash", "off"},
        {"network", true},
        {"workspaceRoot", ""},
        {"allowWrite", Json::array()},
        {"effectiveWriteRoots", Json::array()},
        {"effectiveWorkspaceRoot", ""},
        {"shell", "auto"}}},
      {"network",
       {{"proxyMode", ""},
        {"proxyUrl", ""},
        {"noProxy", ""},
        {"proxy",
         {{"type", ""}, {"server", ""}, {"port", 0}, {"username", ""}, {"password", ""}, {"passwordSet", false}}}}},
      {"agent",
       {{"temperature", 0.0},
        {"maxSteps", 0},
        {"plannerMaxSteps", 0},
        {"systemPrompt", ""},
        {"maxSubagentDepth", 2},
        {"coldResumePrune", true},
        {"reasoningLanguage", "auto"}}},
      {"bot", SettingsViewEmptyBot()},
      {"closeBehavior", "background"},
      {"defaultToolApprovalMode", "ask"},
      {"memoryCompilerEnabled", true},
      {"expandThinking", false},
      {"configPath", ""},
      {"providerKinds", SettingsViewList(provider::Kinds())},
      {"autoApproveTools", false},
      {"bypass", false}};
  SettingsViewDesktopFields(view, none);
  return view;
}

// Keeps the fallback's keys but none of its values: permissions.mode goes from "ask" to "",
// sandbox.network from true to false, and providerKinds from a list to null.
Json SettingsZeroView() { return SettingsViewZeroLike(SettingsFallbackView(".")); }

// Accepts null for a configuration that could not be had. The bot view gets no resolver in either
// case, so its secretSet and tokenSet flags are false here even where a secret exists.
Json DesktopStartupSettingsFromConfig(const config::Config* cfg) {
  const config::Config defaults = config::Default();
  // Binds to one of the two without copying, so defaults has to live as long as from is used.
  const config::Config& from = cfg != nullptr ? *cfg : defaults;
  Json view = {{"bot", cfg != nullptr ? BotSettingsViewJson(cfg->bot, nullptr) : SettingsViewEmptyBot()},
               {"appearance",
                {{"persisted", SnapshotFromConfig(from, false)}, {"runtime", SnapshotFromConfig(from, true)}}}};
  // With no configuration the desktop fields come from an empty Config, as in the fallback view,
  // while the appearance above comes from config::Default().
  if (cfg != nullptr) {
    SettingsViewDesktopFields(view, *cfg);
  } else {
    SettingsViewDesktopFields(view, config::Config{});
  }
  return view;
}

}  // namespace kestrune::desktop
