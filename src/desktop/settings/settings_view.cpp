// The settings view and the start-up view built from a configuration.
#include "desktop/settings/settings_view.h"

#include <string>
#include <vector>

#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "config/accessors.h"
#include "config/knowledge_model.h"
#include "desktop/settings/provider_view.h"
#include "desktop/settings/settings_appearance.h"
#include "provider/provider.h"

namespace kestrune::desktop {

// The inner records of the settings view are the page's records written out in
// place, so they register no name of their own; the view and its providers, presets
// and bot section do.
struct SettingsPermissionsPart {
  // An empty or blank stored mode becomes "ask" before it gets here, so the page can rely on a
  // value in both the normal and the fallback view.
  std::string mode;
  std::vector<std::string> allow, ask, deny;
};
// Mixes stored settings with computed ones. The two "effective" members come from the write roots
// worked out for the current workspace, while workspace_root and allow_write are passed on exactly
// as stored. The member order matters, because SettingsViewFromConfig fills this struct by
// position.
struct SettingsSandboxPart {
  std::string bash;
  bool network = false;
  std::string workspace_root;
  std::vector<std::string> allow_write, effective_write_roots;
  std::string effective_workspace_root;
  std::string shell;
};
// Filled by position in SettingsViewFromConfig, so a new member has to be added there at the same
// place.
struct SettingsProxyPart {
  std::string type, server;
  int64_t port = 0;
  std::string username;
  // The password never goes to the page; saving an empty one keeps it.
  std::string password;
  // True when a non-empty password is stored. Since password itself is sent empty, this flag is
  // how the page can tell a stored password from none.
  bool password_set = false;
};
struct SettingsNetworkPart {
  // proxy_url has passed through SettingsViewProxyURL, so a page that sends it back unchanged
  // sends a URL without its password.
  std::string proxy_mode, proxy_url, no_proxy;
  SettingsProxyPart proxy;
};
struct SettingsAgentPart {
  double temperature = 0;
  int64_t max_steps = 0;
  int64_t planner_max_steps = 0;
  std::string system_prompt;
  // Holds 1 or 2 in the views built here: a stored 1 stays 1, and every other stored number, 0
  // included, is shown as 2.
  int64_t max_subagent_depth = 0;
  bool cold_resume_prune = false;
  std::string reasoning_language;
};
// The desktop members the settings view and the start-up view share, last in both.
struct SettingsDesktopPart {
  // These members sit in a base struct so that SettingsViewDesktopFields can fill either view
  // through one reference and kDesktopPartFields can encode either one.
  std::string desktop_language, desktop_layout_style, desktop_theme, desktop_theme_style, display_mode,
      status_bar_style;
  std::vector<std::string> status_bar_items;
  bool check_updates = false;
};
struct SettingsView : SettingsDesktopPart {
  // current_model is empty when there is no active tab, and auto_plan is reduced to "on" or "off"
  // whatever the configuration spells.
  std::string default_model, current_model, knowledge_model_mode, knowledge_model_ref, planner_model,
      subagent_model, subagent_effort, auto_plan;
  // providers has one element per configured entry, in configuration order. official_providers is
  // built separately from the set of official kinds already added, so it does not depend on the
  // order or number of entries in providers.
  std::vector<ProviderView> providers, official_providers;
  std::vector<ProviderPresetView> provider_presets;
  SettingsPermissionsPart permissions;
  SettingsSandboxPart sandbox;
  SettingsNetworkPart network;
  SettingsAgentPart agent;
  BotSettingsView bot;
  std::string close_behavior, default_tool_approval_mode;
  bool memory_compiler_enabled = false;
  bool expand_thinking = false;
  std::string config_path;
  std::vector<std::string> provider_kinds;
  // Carries the same value as bypass, computed from the same two facts. A change to the condition
  // of one must be made to the other if they are to stay equal.
  bool auto_approve_tools = false;
  bool bypass = false;
};
struct DesktopStartupAppearancePart {
  // Two snapshots of one configuration, differing only in the flag given to SnapshotFromConfig:
  // false for persisted, true for runtime.
  DesktopAppearanceSnapshot persisted, runtime;
};
struct DesktopStartupSettingsView : SettingsDesktopPart {
  BotSettingsView bot;
  DesktopStartupAppearancePart appearance;
};

// Each table pairs a JSON key with a member pointer. Renaming the C++ member leaves the page's
// JSON alone, whereas changing the quoted key changes what the page receives.
constexpr auto kPermissionsPartFields = json::Fields(
    json::Field{"mode", &SettingsPermissionsPart::mode}, json::Field{"allow", &SettingsPermissionsPart::allow},
    json::Field{"ask", &SettingsPermissionsPart::ask}, json::Field{"deny", &SettingsPermissionsPart::deny});
constexpr auto kSandboxPartFields =
    json::Fields(json::Field{"bash", &SettingsSandboxPart::bash}, json::Field{"network", &SettingsSandboxPart::network},
                 json::Field{"workspaceRoot", &SettingsSandboxPart::workspace_root},
                 json::Field{"allowWrite", &SettingsSandboxPart::allow_write},
                 json::Field{"effectiveWriteRoots", &SettingsSandboxPart::effective_write_roots},
                 json::Field{"effectiveWorkspaceRoot", &SettingsSandboxPart::effective_workspace_root},
                 json::Field{"shell", &SettingsSandboxPart::shell});
constexpr auto kProxyPartFields =
    json::Fields(json::Field{"type", &SettingsProxyPart::type}, json::Field{"server", &SettingsProxyPart::server},
                 json::Field{"port", &SettingsProxyPart::port}, json::Field{"username", &SettingsProxyPart::username},
                 json::Field{"password", &SettingsProxyPart::password},
                 json::Field{"passwordSet", &SettingsProxyPart::password_set});
constexpr auto kNetworkPartFields = json::Fields(json::Field{"proxyMode", &SettingsNetworkPart::proxy_mode},
                                                 json::Field{"proxyUrl", &SettingsNetworkPart::proxy_url},
                                                 json::Field{"noProxy", &SettingsNetworkPart::no_proxy},
                                                 json::Field{"proxy", &SettingsNetworkPart::proxy});
constexpr auto kAgentPartFields = json::Fields(
    json::Field{"temperature", &SettingsAgentPart::temperature}, json::Field{"maxSteps", &SettingsAgentPart::max_steps},
    json::Field{"plannerMaxSteps", &SettingsAgentPart::planner_max_steps},
    json::Field{"systemPrompt", &SettingsAgentPart::system_prompt},
    json::Field{"maxSubagentDepth", &SettingsAgentPart::max_subagent_depth},
    json::Field{"coldResumePrune", &SettingsAgentPart::cold_resume_prune},
    json::Field{"reasoningLanguage", &SettingsAgentPart::reasoning_language});
// The pointers are to members of the base struct. C++ lets them be applied to a derived object,
// which is why this one table can be joined to the tables of both SettingsView and
// DesktopStartupSettingsView.
constexpr auto kDesktopPartFields =
    json::Fields(json::Field{"desktopLanguage", &SettingsDesktopPart::desktop_language},
                 json::Field{"desktopLayoutStyle", &SettingsDesktopPart::desktop_layout_style},
                 json::Field{"desktopTheme", &SettingsDesktopPart::desktop_theme},
                 json::Field{"desktopThemeStyle", &SettingsDesktopPart::desktop_theme_style},
                 json::Field{"displayMode", &SettingsDesktopPart::display_mode},
                 json::Field{"statusBarStyle", &SettingsDesktopPart::status_bar_style},
                 json::Field{"statusBarItems", &SettingsDesktopPart::status_bar_items},
                 json::Field{"checkUpdates", &SettingsDesktopPart::check_updates});
// The to_json overloads are found by argument-dependent lookup, so they must stay in the namespace
// of their types. The nested records need theirs because encoding the outer view converts each
// member in turn.
void to_json(Json& j, const SettingsPermissionsPart& v) { json::Encode(j, v, kPermissionsPartFields); }
void to_json(Json& j, const SettingsSandboxPart& v) { json::Encode(j, v, kSandboxPartFields); }
void to_json(Json& j, const SettingsProxyPart& v) { json::Encode(j, v, kProxyPartFields); }
void to_json(Json& j, const SettingsNetworkPart& v) { json::Encode(j, v, kNetworkPartFields); }
void to_json(Json& j, const SettingsAgentPart& v) { json::Encode(j, v, kAgentPartFields); }

// Joined at compile time from the view's own fields and the shared desktop fields, with the shared
// ones at the end. A member of SettingsView missing from this table would be filled but never
// sent.
constexpr auto kSettingsViewFields = std::tuple_cat(
    json::Fields(json::Field{"defaultModel", &SettingsView::default_model},
                 json::Field{"currentModel", &SettingsView::current_model},
                 json::Field{"knowledgeModelMode", &SettingsView::knowledge_model_mode},
                 json::Field{"knowledgeModelRef", &SettingsView::knowledge_model_ref},
                 json::Field{"plannerModel", &SettingsView::planner_model},
                 json::Field{"subagentModel", &SettingsView::subagent_model},
                 json::Field{"subagentEffort", &SettingsView::subagent_effort},
                 json::Field{"autoPlan", &SettingsView::auto_plan}, json::Field{"providers", &SettingsView::providers},
                 json::Field{"officialProviders", &SettingsView::official_providers},
                 json::Field{"providerPresets", &SettingsView::provider_presets},
                 json::Field{"permissions", &SettingsView::permissions},
                 json::Field{"sandbox", &SettingsView::sandbox}, json::Field{"network", &SettingsView::network},
                 json::Field{"agent", &SettingsView::agent}, json::Field{"bot", &SettingsView::bot},
                 json::Field{"closeBehavior", &SettingsView::close_behavior},
                 json::Field{"defaultToolApprovalMode", &SettingsView::default_tool_approval_mode},
                 json::Field{"memoryCompilerEnabled", &SettingsView::memory_compiler_enabled},
                 json::Field{"expandThinking", &SettingsView::expand_thinking},
                 json::Field{"configPath", &SettingsView::config_path},
                 json::Field{"providerKinds", &SettingsView::provider_kinds},
                 json::Field{"autoApproveTools", &SettingsView::auto_approve_tools},
                 json::Field{"bypass", &SettingsView::bypass}),
    kDesktopPartFields);
// The record and the encoder below take the same table, so the registered shape and the JSON
// written cannot list different fields.
KESTRUNE_WIRE_RECORD(SettingsView, kSettingsViewFields, "SettingsView");
void to_json(Json& j, const SettingsView& v) { json::Encode(j, v, kSettingsViewFields); }

constexpr auto kStartupAppearancePartFields = json::Fields(
    json::Field{"persisted", &DesktopStartupAppearancePart::persisted},
    json::Field{"runtime", &DesktopStartupAppearancePart::runtime});
void to_json(Json& j, const DesktopStartupAppearancePart& v) { json::Encode(j, v, kStartupAppearancePartFields); }
// The same joining as for the settings view: own fields first, then the shared desktop ones.
constexpr auto kStartupSettingsViewFields =
    std::tuple_cat(json::Fields(json::Field{"bot", &DesktopStartupSettingsView::bot},
                                json::Field{"appearance", &DesktopStartupSettingsView::appearance}),
                   kDesktopPartFields);
KESTRUNE_WIRE_RECORD(DesktopStartupSettingsView, kStartupSettingsViewFields, "DesktopStartupSettingsView");
void to_json(Json& j, const DesktopStartupSettingsView& v) { json::Encode(j, v, kStartupSettingsViewFields); }

namespace {

// Folds the stored text to two values after trimming and lower-casing: " Ask " becomes "ask" and
// yields "on", while "off", an empty string or an unknown word yields "off".
std::string SettingsViewAutoPlanMode(std::string_view stored) {
  const std::string m = strings::ToLower(strings::TrimSpace(stored));
  return m == "on" || m == "ask" ? "on" : "off";
}

// Each value goes through a config accessor instead of being read from the struct, so an empty
// Config gives the accessors' defaults. SettingsFallbackView and the start-up view without a
// configuration depend on that.
void SettingsViewDesktopFields(SettingsDesktopPart& view, const config::Config& cfg) {
  view.desktop_language = config::DesktopLanguage(cfg);
  view.desktop_layout_style = config::DesktopLayoutStyle(cfg);
  view.desktop_theme = config::DesktopTheme(cfg);
  view.desktop_theme_style = config::DesktopThemeStyle(cfg);
  view.display_mode = config::DesktopDisplayMode(cfg);
  view.status_bar_style = config::DesktopStatusBarStyle(cfg);
  view.status_bar_items = config::DesktopStatusBarItems(cfg);
  view.check_updates = config::DesktopCheckUpdates(&cfg);
}

// Strings empty, numbers zero, flags false, lists null, objects alike inside: a
// form no table writes (its lists are null, not empty), so it is made from the
// fallback view's text.
Json SettingsViewZeroLike(const Json& v) {
  // Objects keep their keys and are zeroed member by member, so nested sections such as "sandbox"
  // survive with the same shape. Only arrays and nulls fall through to the last return.
  if (v.is_object()) {
    Json out = Json::object();
    for (const auto& [k, x] : v.items()) out[k] = SettingsViewZeroLike(x);
    return out;
  }
  if (v.is_string()) return "";
  if (v.is_boolean()) return false;
  // Floats must be tested before numbers in general, because is_number is true for them too. A
  // temperature therefore becomes 0.0 and an integer such as maxSteps becomes 0.
  if (v.is_number_float()) return 0.0;
  if (v.is_number()) return 0;
  return nullptr;
}

}  // namespace

std::string SettingsViewProxyURL(std::string_view stored) {
  std::string_view prefix, rest = stored;
  // The scheme is set aside first so that the colon in "://" is not taken for the one between user
  // name and password. Text without a scheme is handled whole.
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    prefix = rest.substr(0, scheme + 3);
    rest = rest.substr(scheme + 3);
  }
  // The last '@' ends the user information, so a password that itself contains '@' is removed
  // entirely: "bob:p@ss@host" gives "bob@host".
  const size_t at = rest.rfind('@');
  if (at == std::string_view::npos) return std::string(stored);
  const std::string_view user_info = rest.substr(0, at);
  // The first colon ends the user name, so further colons belong to the password and go with it.
  // With no colon there is no password, and the stored text is returned unchanged.
  const size_t colon = user_info.find(':');
  if (colon == std::string_view::npos) return std::string(stored);
  return std::string(prefix) + std::string(user_info.substr(0, colon)) + std::string(rest.substr(at));
}

// Reads everything from its arguments and does not change the configuration. The resolver stays
// owned by the caller and is only passed on to the provider, preset and bot builders.
Json SettingsViewFromConfig(const SettingsViewFacts& facts, const config::Config& cfg,
                            config::CredentialResolver* resolver) {
  const std::string& root = facts.workspace_root;
  // The tab's own model wins; the controller's label is used when the tab's model is empty or
  // blank. The result is sent only if there is a tab.
  std::string current = strings::Trimmed(facts.tab_model);
  if (current.empty()) current = strings::Trimmed(facts.ctrl_label);
  const config::KnowledgeModelConfig knowledge = config::NormalizedKnowledgeModelConfig(&cfg);
  const std::set<std::string> access = ProviderAccessSet(cfg.desktop.provider_access);
  // Computed once because both the list and the effective workspace root come from it.
  const std::vector<std::string> write_roots = config::WriteRootsForRoot(cfg, root);
  const auto& n = cfg.network;
  SettingsView view;
  view.default_model = cfg.default_model;
  view.current_model = facts.has_tab ? current : "";
  view.knowledge_model_mode = knowledge.mode;
  view.knowledge_model_ref = knowledge.model_ref;
  view.planner_model = cfg.agent.planner_model;
  view.subagent_model = cfg.agent.subagent_model;
  view.subagent_effort = cfg.agent.subagent_effort;
  view.auto_plan = SettingsViewAutoPlanMode(cfg.agent.auto_plan);
  // Whether an entry is built in is decided by its official kind, and whether it is added by
  // looking up its name in the access set. Neither leaves an entry out of the list.
  for (const auto& p : cfg.providers)
    view.providers.push_back(
        ProviderViewOfEntry(!OfficialProviderKindFromEntry(p).empty(), access.contains(p.name), root, resolver, p));
  view.official_providers = OfficialProviderViewList(OfficialProviderAddedSet(&cfg), root, resolver);
  view.provider_presets = ProviderPresetViewList(&cfg, root, resolver);
  view.permissions = {strings::IsBlank(cfg.permissions.mode) ? std::string("ask") : cfg.permissions.mode,
                      cfg.permissions.allow, cfg.permissions.ask, cfg.permissions.deny};
  // Positional, in the order bash, network, workspace_root, allow_write, effective_write_roots,
  // effective_workspace_root, shell. The effective root is the first write root; the empty check
  // is needed because front() on an empty vector is undefined.
  view.sandbox = {strings::IsBlank(cfg.sandbox.bash) ? std::string("off") : cfg.sandbox.bash,
                  cfg.sandbox.network,
                  cfg.sandbox.workspace_root,
                  cfg.sandbox.allow_write,
                  write_roots,
                  write_roots.empty() ? std::string() : write_roots.front(),
                  cfg.tools.shell.prefer.empty() ? std::string("auto") : cfg.tools.shell.prefer};
  // The password slot is a literal empty string, and only the test for a non-empty stored password
  // leaves this function. A blank proxy type is shown as "socks5".
  view.network = {config::NetworkProxyMode(cfg), SettingsViewProxyURL(n.proxy_url), n.no_proxy,
                  SettingsProxyPart{strings::IsBlank(n.proxy.type) ? std::string("socks5") : n.proxy.type,
                                    n.proxy.server, n.proxy.port, n.proxy.username, "", !n.proxy.password.empty()}};
  view.agent = {cfg.agent.temperature,
                cfg.agent.max_steps,
                cfg.agent.planner_max_steps,
                cfg.agent.system_prompt,
                cfg.agent.max_subagent_depth == 1 ? 1 : 2,
                config::ColdResumePruneEnabled(&cfg),
                config::NormalizeReasoningLanguage(cfg.agent.reasoning_language)};
  // Without bot access the page gets the view of an empty bot configuration and no resolver, so
  // neither the stored bot settings nor the state of their secrets is revealed.
  view.bot = BotSettingsViewOf(facts.bot_access ? cfg.bot : config::BotConfig{}, facts.bot_access ? resolver : nullptr);
  view.close_behavior = config::DesktopCloseBehavior(cfg);
  view.default_tool_approval_mode = config::DesktopDefaultToolApprovalMode(&cfg);
  view.memory_compiler_enabled = config::MemoryCompilerEnabled(&cfg);
  view.expand_thinking = cfg.desktop.expand_thinking;
  view.config_path = facts.config_path;
  view.provider_kinds = provider::Kinds();
  // Both flags need an active tab, so a leftover auto_approve_tools fact without a tab is reported
  // as false.
  view.auto_approve_tools = facts.has_tab && facts.auto_approve_tools;
  view.bypass = facts.has_tab && facts.auto_approve_tools;
  SettingsViewDesktopFields(view, cfg);
  return Json(view);
}

// Builds the view with no configuration to read, so the defaults set here are written out by hand.
// Several repeat what SettingsViewFromConfig substitutes for blank values ("ask", "off", "auto",
// depth 2) and should change together with it.
Json SettingsFallbackView(std::string_view workspace_root) {
  // The resolver is held by this function for its whole run; the builders below borrow it through
  // get().
  auto resolver = config::NewCredentialResolverForRoot(workspace_root);
  config::Config none;  // every accessor's default
  SettingsView view;
  view.auto_plan = "off";
  view.official_providers = OfficialProviderViewList({}, ".", resolver.get());
  view.provider_presets = ProviderPresetViewList(nullptr, workspace_root, resolver.get());
  view.permissions.mode = "ask";
  view.sandbox.bash = "off";
  // Set explicitly because the struct's own default is false.
  view.sandbox.network = true;
  view.sandbox.shell = "auto";
  view.agent.max_subagent_depth = 2;
  view.agent.cold_resume_prune = true;
  view.agent.reasoning_language = "auto";
  view.bot = BotSettingsViewOf(config::BotConfig{}, nullptr);
  view.close_behavior = "background";
  view.default_tool_approval_mode = "ask";
  view.memory_compiler_enabled = true;
  view.provider_kinds = provider::Kinds();
  SettingsViewDesktopFields(view, none);
  return Json(view);
}

// Takes its keys from the fallback view, so a field added to SettingsView and its table appears
// here without further work. Values such as "ask" or 2 become "" and 0, and the provider lists
// become null.
Json SettingsZeroView() { return SettingsViewZeroLike(SettingsFallbackView(".")); }

// A null cfg is accepted and handled separately for the bot, the appearance and the desktop
// fields.
Json DesktopStartupSettingsFromConfig(const config::Config* cfg) {
  const config::Config defaults = config::Default();
  // Binds a reference without copying the configuration. The defaults are a named local so that
  // they outlive every use of it.
  const config::Config& from = cfg != nullptr ? *cfg : defaults;
  DesktopStartupSettingsView view;
  // The bot section is built without a resolver, so its secret flags read as not set here even
  // when a secret exists; the settings view is where they are looked up.
  view.bot = BotSettingsViewOf(cfg != nullptr ? cfg->bot : config::BotConfig{}, nullptr);
  view.appearance = {SnapshotFromConfig(from, false), SnapshotFromConfig(from, true)};
  if (cfg != nullptr) {
    SettingsViewDesktopFields(view, *cfg);
  } else {
    // Uses an empty Config, as SettingsFallbackView does, so the desktop fields of the two views
    // agree when there is no configuration.
    SettingsViewDesktopFields(view, config::Config{});
  }
  return Json(view);
}

}  // namespace kestrune::desktop
