// TOML decoding with toml++: the parsed document is walked table by table, each
// known key decoded into its field with the TOML type checked against the field's.
#include "config/decode.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <tuple>

#include "base/format.h"
#include "base/json_table.h"
#include "base/syntax_error.h"
#include "config/toml_depth.h"
#include "i18n/shown.h"

namespace kestrune::config {
namespace {

// Integers beyond 2^53 do not survive the trip to a double.
constexpr int64_t kMaxExactFloatInt = int64_t{1} << 53;

// The words used in error messages for what the file holds. They are kept apart from the wanted
// types, which BadType takes as text from its caller.
std::string_view TypeName(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::array:
      return "array";
    case toml::node_type::table:
      return "table";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    default:
      return "none";
  }
}

int64_t Line(const toml::node& n) {
  return static_cast<int64_t>(n.source().begin.line);
}

// The dotted key of a value ("providers.prices.input"), spelled out only where a key
// is recorded or an error names it.
struct KeyPath {
  // Parents are borrowed, not owned: each path sits on the stack of the decoding call that made
  // it, and its key is a view into the parsed document. A KeyPath must therefore not be kept after
  // that call returns.
  const KeyPath* parent = nullptr;  // nullptr for the document itself
  std::string_view key;

  bool Top() const { return parent == nullptr; }
  void AppendTo(std::string& out) const {
    if (Top()) return;
    // Writes the parents first, so the text comes out from the outermost key inwards. For app_id
    // inside qq inside bot, the calls go down to the document, which adds nothing, and come back
    // adding "bot", ".qq" and ".app_id".
    parent->AppendTo(out);
    // The document itself has no name, so the first key gets no dot before it.
    if (!parent->Top()) out += '.';
    out += key;
  }
  std::string str() const {
    std::string out;
    AppendTo(out);
    return out;
  }
};

// Gives the line, the dotted key, the type found and the type wanted. The path is turned into text
// here, on the failing branch, so a file without errors does not pay for it.
Error BadType(const toml::node& n, const KeyPath& path, std::string_view want) {
  return i18n::SayError(i18n::text::kConfigTomlBadTypeFmt, Line(n), path.str(), TypeName(n), want);
}

template <class T>
std::string StreamText(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Any TOML value as JSON, for tables of free-form values (a provider's extra body).
// Dates and times have no JSON form and are kept as their TOML text.
Json ToJson(const toml::node& n) {
  // The as_ calls below are dereferenced without a null check because the switch has already
  // settled the node's type.
  switch (n.type()) {
    case toml::node_type::string:
      return n.as_string()->get();
    case toml::node_type::integer:
      return n.as_integer()->get();
    case toml::node_type::floating_point:
      return n.as_floating_point()->get();
    case toml::node_type::boolean:
      return n.as_boolean()->get();
    case toml::node_type::date:
      return StreamText(n.as_date()->get());
    case toml::node_type::time:
      return StreamText(n.as_time()->get());
    case toml::node_type::date_time:
      return StreamText(n.as_date_time()->get());
    case toml::node_type::array: {
      Json out = Json::array();
      // Elements and table values go through the same function, so nesting keeps its shape: an
      // array of tables becomes a JSON array of objects.
      for (const toml::node& e : *n.as_array()) out.push_back(ToJson(e));
      return out;
    }
    case toml::node_type::table: {
      Json out = Json::object();
      for (auto&& [k, v] : *n.as_table()) out[std::string(k.str())] = ToJson(v);
      return out;
    }
    default:
      return nullptr;
  }
}

// The keys of each table of the file and the members they decode into.
using json::Field;

// The pointer parameter just selects the overload; it is not read, and callers pass a null one.
// The returned tuple pairs each key with a member, and both the decoder and the list of settings
// are built from it. A key missing from the tuple is therefore neither decoded nor listed.
constexpr auto TableOf(const Pricing*) {
  return json::Fields(Field{"cache_hit", &Pricing::cache_hit}, Field{"input", &Pricing::input},
                      Field{"output", &Pricing::output}, Field{"currency", &Pricing::currency});
}

// Tables of this type are also reached through a map whose keys the user chooses, so the key above
// them in the file is free text and just these inner keys are fixed.
constexpr auto TableOf(const ProviderModelOverride*) {
  return json::Fields(Field{"reasoning_protocol", &ProviderModelOverride::reasoning_protocol},
                      Field{"supported_efforts", &ProviderModelOverride::supported_efforts},
                      Field{"default_effort", &ProviderModelOverride::default_effort},
                      Field{"vision", &ProviderModelOverride::vision});
}

// The key "default" goes to default_model, as default is a reserved word in C++. The members
// api_key, api_key_source and key_held_back have no key here, so a file cannot fill them; it names
// the credential through api_key_env, and the value is looked up later.
constexpr auto TableOf(const ProviderEntry*) {
  return json::Fields(
      Field{"name", &ProviderEntry::name}, Field{"kind", &ProviderEntry::kind},
      Field{"base_url", &ProviderEntry::base_url}, Field{"chat_url", &ProviderEntry::chat_url},
      Field{"model", &ProviderEntry::model}, Field{"models", &ProviderEntry::models},
      Field{"models_url", &ProviderEntry::models_url}, Field{"default", &ProviderEntry::default_model},
      Field{"api_key_env", &ProviderEntry::api_key_env}, Field{"preset_id", &ProviderEntry::preset_id},
      Field{"preset_version", &ProviderEntry::preset_version}, Field{"headers", &ProviderEntry::headers},
      Field{"extra_body", &ProviderEntry::extra_body}, Field{"auth_header", &ProviderEntry::auth_header},
      Field{"balance_url", &ProviderEntry::balance_url},
      Field{"context_window", &ProviderEntry::context_window}, Field{"price", &ProviderEntry::price},
      Field{"prices", &ProviderEntry::prices}, Field{"thinking", &ProviderEntry::thinking},
      Field{"effort", &ProviderEntry::effort}, Field{"vision", &ProviderEntry::vision},
      Field{"vision_models", &ProviderEntry::vision_models},
      Field{"vision_detail", &ProviderEntry::vision_detail},
      Field{"reasoning_protocol", &ProviderEntry::reasoning_protocol},
      Field{"supported_efforts", &ProviderEntry::supported_efforts},
      Field{"default_effort", &ProviderEntry::default_effort},
      Field{"model_overrides", &ProviderEntry::model_overrides}, Field{"no_proxy", &ProviderEntry::no_proxy});
}

// These entries can end in either of two places: the record's own list, or the separate lists of a
// layered decode, which use the same keys.
constexpr auto TableOf(const PluginEntry*) {
  return json::Fields(Field{"name", &PluginEntry::name}, Field{"type", &PluginEntry::type},
                      Field{"command", &PluginEntry::command}, Field{"args", &PluginEntry::args},
                      Field{"env", &PluginEntry::env}, Field{"url", &PluginEntry::url},
                      Field{"headers", &PluginEntry::headers},
                      Field{"call_timeout_seconds", &PluginEntry::call_timeout_seconds},
                      Field{"tool_timeout_seconds", &PluginEntry::tool_timeout_seconds},
                      Field{"trusted_read_only_tools", &PluginEntry::trusted_read_only_tools},
                      Field{"auto_start", &PluginEntry::auto_start}, Field{"tier", &PluginEntry::tier});
}

constexpr auto TableOf(const UIConfig*) {
  return json::Fields(Field{"theme", &UIConfig::theme}, Field{"theme_style", &UIConfig::theme_style},
                      Field{"shortcut_layout", &UIConfig::shortcut_layout},
                      Field{"close_behavior", &UIConfig::close_behavior},
                      Field{"show_reasoning", &UIConfig::show_reasoning},
                      Field{"cursor_shape", &UIConfig::cursor_shape});
}

// Some key names, such as theme and close_behavior, also occur in the [ui] table. They stay apart
// because keys are recorded and reported with their full path: "desktop.theme" against "ui.theme".
constexpr auto TableOf(const DesktopConfig*) {
  return json::Fields(
      Field{"language", &DesktopConfig::language}, Field{"layout_style", &DesktopConfig::layout_style},
      Field{"theme", &DesktopConfig::theme}, Field{"theme_style", &DesktopConfig::theme_style},
      Field{"close_behavior", &DesktopConfig::close_behavior},
      Field{"display_mode", &DesktopConfig::display_mode},
      Field{"status_bar_style", &DesktopConfig::status_bar_style},
      Field{"status_bar_items", &DesktopConfig::status_bar_items},
      Field{"default_tool_approval_mode", &DesktopConfig::default_tool_approval_mode},
      Field{"check_updates", &DesktopConfig::check_updates},
      Field{"provider_access", &DesktopConfig::provider_access},
      Field{"expand_thinking", &DesktopConfig::expand_thinking}, Field{"density", &DesktopConfig::density},
      Field{"scale", &DesktopConfig::scale}, Field{"ui_font", &DesktopConfig::ui_font},
      Field{"ui_font_custom", &DesktopConfig::ui_font_custom}, Field{"code_font", &DesktopConfig::code_font},
      Field{"code_font_custom", &DesktopConfig::code_font_custom},
      Field{"code_size", &DesktopConfig::code_size}, Field{"motion", &DesktopConfig::motion},
      Field{"contrast", &DesktopConfig::contrast}, Field{"transparency", &DesktopConfig::transparency});
}

constexpr auto TableOf(const NotificationsConfig*) {
  return json::Fields(Field{"enabled", &NotificationsConfig::enabled},
                      Field{"turn_done", &NotificationsConfig::turn_done},
                      Field{"approval_request", &NotificationsConfig::approval_request},
                      Field{"ask_request", &NotificationsConfig::ask_request});
}

constexpr auto TableOf(const MemoryCompilerConfig*) {
  return json::Fields(Field{"enabled", &MemoryCompilerConfig::enabled},
                      Field{"verbosity", &MemoryCompilerConfig::verbosity});
}

// The decoder checks types, not ranges, so step limits and ratios arrive here just as the file
// gives them.
constexpr auto TableOf(const AgentConfig*) {
  return json::Fields(
      Field{"system_prompt", &AgentConfig::system_prompt},
      Field{"system_prompt_file", &AgentConfig::system_prompt_file},
      Field{"max_steps", &AgentConfig::max_steps},
      Field{"planner_max_steps", &AgentConfig::planner_max_steps},
      Field{"temperature", &AgentConfig::temperature}, Field{"planner_model", &AgentConfig::planner_model},
      Field{"guardian_model", &AgentConfig::guardian_model},
      Field{"guardian_temperature", &AgentConfig::guardian_temperature},
      Field{"subagent_model", &AgentConfig::subagent_model},
      Field{"subagent_models", &AgentConfig::subagent_models},
      Field{"subagent_effort", &AgentConfig::subagent_effort},
      Field{"subagent_efforts", &AgentConfig::subagent_efforts},
      Field{"max_subagent_depth", &AgentConfig::max_subagent_depth},
      Field{"output_style", &AgentConfig::output_style}, Field{"auto_plan", &AgentConfig::auto_plan},
      Field{"reasoning_language", &AgentConfig::reasoning_language},
      Field{"auto_plan_classifier", &AgentConfig::auto_plan_classifier},
      Field{"soft_compact_ratio", &AgentConfig::soft_compact_ratio},
      Field{"tool_result_snip_ratio", &AgentConfig::tool_result_snip_ratio},
      Field{"compact_ratio", &AgentConfig::compact_ratio},
      Field{"compact_force_ratio", &AgentConfig::compact_force_ratio}, Field{"keep", &AgentConfig::keep},
      Field{"recent_keep", &AgentConfig::recent_keep},
      Field{"cold_resume_prune", &AgentConfig::cold_resume_prune},
      Field{"plan_mode_allowed_tools", &AgentConfig::plan_mode_allowed_tools},
      Field{"plan_mode_read_only_commands", &AgentConfig::plan_mode_read_only_commands},
      Field{"memory_compiler", &AgentConfig::memory_compiler});
}

constexpr auto TableOf(const KnowledgeConfig*) {
  return json::Fields(Field{"model_mode", &KnowledgeConfig::model_mode},
                      Field{"model", &KnowledgeConfig::model});
}

constexpr auto TableOf(const BackgroundJobsConfig*) {
  return json::Fields(Field{"stalled_warning_seconds", &BackgroundJobsConfig::stalled_warning_seconds});
}

constexpr auto TableOf(const SearchConfig*) {
  return json::Fields(Field{"engine", &SearchConfig::engine}, Field{"rg_path", &SearchConfig::rg_path});
}

constexpr auto TableOf(const ShellConfig*) {
  return json::Fields(Field{"prefer", &ShellConfig::prefer}, Field{"path", &ShellConfig::path});
}

constexpr auto TableOf(const ToolsConfig*) {
  return json::Fields(Field{"enabled", &ToolsConfig::enabled},
                      Field{"bash_timeout_seconds", &ToolsConfig::bash_timeout_seconds},
                      Field{"mcp_call_timeout_seconds", &ToolsConfig::mcp_call_timeout_seconds},
                      Field{"background_jobs", &ToolsConfig::background_jobs},
                      Field{"search", &ToolsConfig::search}, Field{"shell", &ToolsConfig::shell});
}

constexpr auto TableOf(const PermissionsConfig*) {
  return json::Fields(Field{"mode", &PermissionsConfig::mode}, Field{"allow", &PermissionsConfig::allow},
                      Field{"ask", &PermissionsConfig::ask}, Field{"deny", &PermissionsConfig::deny});
}

constexpr auto TableOf(const SandboxConfig*) {
  return json::Fields(Field{"workspace_root", &SandboxConfig::workspace_root},
                      Field{"allow_write", &SandboxConfig::allow_write},
                      Field{"forbid_read", &SandboxConfig::forbid_read}, Field{"bash", &SandboxConfig::bash},
                      Field{"network", &SandboxConfig::network});
}

constexpr auto TableOf(const NetworkProxyConfig*) {
  return json::Fields(Field{"type", &NetworkProxyConfig::type}, Field{"server", &NetworkProxyConfig::server},
                      Field{"port", &NetworkProxyConfig::port},
                      Field{"username", &NetworkProxyConfig::username},
                      Field{"password", &NetworkProxyConfig::password});
}

constexpr auto TableOf(const NetworkConfig*) {
  return json::Fields(Field{"proxy_mode", &NetworkConfig::proxy_mode},
                      Field{"proxy_url", &NetworkConfig::proxy_url},
                      Field{"no_proxy", &NetworkConfig::no_proxy}, Field{"proxy", &NetworkConfig::proxy});
}

constexpr auto TableOf(const EnvironmentConfig*) {
  return json::Fields(Field{"enabled", &EnvironmentConfig::enabled},
                      Field{"tools", &EnvironmentConfig::tools});
}

constexpr auto TableOf(const SkillsConfig*) {
  return json::Fields(
      Field{"paths", &SkillsConfig::paths}, Field{"excluded_paths", &SkillsConfig::excluded_paths},
      Field{"disabled_skills", &SkillsConfig::disabled_skills}, Field{"max_depth", &SkillsConfig::max_depth});
}

constexpr auto TableOf(const StatusLineConfig*) {
  return json::Fields(Field{"command", &StatusLineConfig::command});
}

// Server tables sit in a map under the names the user gives them. A later file that names the same
// server starts it afresh, so an args list from the earlier file does not carry over.
constexpr auto TableOf(const LSPServerConfig*) {
  return json::Fields(Field{"command", &LSPServerConfig::command}, Field{"args", &LSPServerConfig::args},
                      Field{"env", &LSPServerConfig::env},
                      Field{"language_id", &LSPServerConfig::language_id},
                      Field{"extensions", &LSPServerConfig::extensions},
                      Field{"install_hint", &LSPServerConfig::install_hint});
}

constexpr auto TableOf(const LSPConfig*) {
  return json::Fields(Field{"enabled", &LSPConfig::enabled}, Field{"servers", &LSPConfig::servers});
}

constexpr auto TableOf(const BotSelfUserIDs*) {
  return json::Fields(Field{"qq", &BotSelfUserIDs::qq}, Field{"feishu", &BotSelfUserIDs::feishu},
                      Field{"weixin", &BotSelfUserIDs::weixin});
}

constexpr auto TableOf(const BotControlConfig*) {
  return json::Fields(Field{"enabled", &BotControlConfig::enabled}, Field{"addr", &BotControlConfig::addr},
                      Field{"token_env", &BotControlConfig::token_env});
}

constexpr auto TableOf(const BotPairingConfig*) {
  return json::Fields(Field{"enabled", &BotPairingConfig::enabled},
                      Field{"request_ttl_minutes", &BotPairingConfig::request_ttl_minutes},
                      Field{"max_pending_per_platform", &BotPairingConfig::max_pending_per_platform});
}

// One flat table: the platform is part of the key, as in "bot.allowlist.qq_users", and there is no
// table below it for each platform.
constexpr auto TableOf(const BotAllowlist*) {
  return json::Fields(
      Field{"enabled", &BotAllowlist::enabled}, Field{"allow_all", &BotAllowlist::allow_all},
      Field{"qq_users", &BotAllowlist::qq_users}, Field{"feishu_users", &BotAllowlist::feishu_users},
      Field{"weixin_users", &BotAllowlist::weixin_users}, Field{"qq_approvers", &BotAllowlist::qq_approvers},
      Field{"feishu_approvers", &BotAllowlist::feishu_approvers},
      Field{"weixin_approvers", &BotAllowlist::weixin_approvers},
      Field{"qq_admins", &BotAllowlist::qq_admins}, Field{"feishu_admins", &BotAllowlist::feishu_admins},
      Field{"weixin_admins", &BotAllowlist::weixin_admins}, Field{"qq_groups", &BotAllowlist::qq_groups},
      Field{"feishu_groups", &BotAllowlist::feishu_groups},
      Field{"weixin_groups", &BotAllowlist::weixin_groups});
}

// The file holds the name of the variable in app_secret_env and not the secret, which keeps the
// secret out of the settings file and lets the credential code collect the name.
constexpr auto TableOf(const QQBotConfig*) {
  return json::Fields(Field{"enabled", &QQBotConfig::enabled}, Field{"app_id", &QQBotConfig::app_id},
                      Field{"app_secret_env", &QQBotConfig::app_secret_env},
                      Field{"sandbox", &QQBotConfig::sandbox},
                      Field{"private_domain", &QQBotConfig::private_domain},
                      Field{"intents", &QQBotConfig::intents});
}

constexpr auto TableOf(const FeishuBotConfig*) {
  return json::Fields(
      Field{"enabled", &FeishuBotConfig::enabled}, Field{"domain", &FeishuBotConfig::domain},
      Field{"app_id", &FeishuBotConfig::app_id}, Field{"app_secret_env", &FeishuBotConfig::app_secret_env},
      Field{"verification_token", &FeishuBotConfig::verification_token},
      Field{"mode", &FeishuBotConfig::mode}, Field{"webhook_port", &FeishuBotConfig::webhook_port},
      Field{"require_mention", &FeishuBotConfig::require_mention});
}

constexpr auto TableOf(const WeixinBotConfig*) {
  return json::Fields(
      Field{"enabled", &WeixinBotConfig::enabled}, Field{"account_id", &WeixinBotConfig::account_id},
      Field{"token_env", &WeixinBotConfig::token_env}, Field{"api_base", &WeixinBotConfig::api_base});
}

constexpr auto TableOf(const BotRouteConfig*) {
  return json::Fields(Field{"connection_id", &BotRouteConfig::connection_id},
                      Field{"platform", &BotRouteConfig::platform},
                      Field{"chat_type", &BotRouteConfig::chat_type},
                      Field{"chat_id", &BotRouteConfig::chat_id}, Field{"user_id", &BotRouteConfig::user_id},
                      Field{"thread_id", &BotRouteConfig::thread_id}, Field{"model", &BotRouteConfig::model},
                      Field{"tool_approval_mode", &BotRouteConfig::tool_approval_mode},
                      Field{"workspace_root", &BotRouteConfig::workspace_root});
}

// Written as [bot.connections.credential], which in TOML belongs to the [[bot.connections]]
// element above it. Its keys are recorded without an index, as in
// "bot.connections.credential.token_env", so the record does not tell which connection set them.
constexpr auto TableOf(const BotConnectionCredential*) {
  return json::Fields(Field{"app_id", &BotConnectionCredential::app_id},
                      Field{"app_secret_env", &BotConnectionCredential::app_secret_env},
                      Field{"account_id", &BotConnectionCredential::account_id},
                      Field{"token_env", &BotConnectionCredential::token_env});
}

constexpr auto TableOf(const BotConnectionSessionMapping*) {
  return json::Fields(Field{"remote_id", &BotConnectionSessionMapping::remote_id},
                      Field{"session_id", &BotConnectionSessionMapping::session_id},
                      Field{"session_source", &BotConnectionSessionMapping::session_source},
                      Field{"chat_type", &BotConnectionSessionMapping::chat_type},
                      Field{"user_id", &BotConnectionSessionMapping::user_id},
                      Field{"thread_id", &BotConnectionSessionMapping::thread_id},
                      Field{"scope", &BotConnectionSessionMapping::scope},
                      Field{"workspace_root", &BotConnectionSessionMapping::workspace_root},
                      Field{"updated_at", &BotConnectionSessionMapping::updated_at});
}

constexpr auto TableOf(const BotConnectionConfig*) {
  return json::Fields(
      Field{"id", &BotConnectionConfig::id}, Field{"provider", &BotConnectionConfig::provider},
      Field{"domain", &BotConnectionConfig::domain}, Field{"label", &BotConnectionConfig::label},
      Field{"enabled", &BotConnectionConfig::enabled}, Field{"status", &BotConnectionConfig::status},
      Field{"model", &BotConnectionConfig::model},
      Field{"tool_approval_mode", &BotConnectionConfig::tool_approval_mode},
      Field{"workspace_root", &BotConnectionConfig::workspace_root},
      Field{"credential", &BotConnectionConfig::credential},
      Field{"session_mappings", &BotConnectionConfig::session_mappings},
      Field{"last_error", &BotConnectionConfig::last_error},
      Field{"created_at", &BotConnectionConfig::created_at},
      Field{"updated_at", &BotConnectionConfig::updated_at});
}

// Tables such as [bot.qq] merge key by key when a second file is decoded over the first, but
// connections is an array of tables and is replaced whole. A project file that lists one
// connection therefore hides all those of the user file.
constexpr auto TableOf(const BotConfig*) {
  return json::Fields(
      Field{"enabled", &BotConfig::enabled}, Field{"model", &BotConfig::model},
      Field{"tool_approval_mode", &BotConfig::tool_approval_mode}, Field{"max_steps", &BotConfig::max_steps},
      Field{"debounce_ms", &BotConfig::debounce_ms}, Field{"queue_mode", &BotConfig::queue_mode},
      Field{"queue_cap", &BotConfig::queue_cap}, Field{"queue_drop", &BotConfig::queue_drop},
      Field{"ignore_self_messages", &BotConfig::ignore_self_messages},
      Field{"self_user_ids", &BotConfig::self_user_ids}, Field{"control", &BotConfig::control},
      Field{"pairing", &BotConfig::pairing}, Field{"allowlist", &BotConfig::allowlist},
      Field{"qq", &BotConfig::qq}, Field{"feishu", &BotConfig::feishu}, Field{"weixin", &BotConfig::weixin},
      Field{"routes", &BotConfig::routes}, Field{"connections", &BotConfig::connections});
}

// The root of the whole walk: decoding starts from this tuple, and so does the collection of
// setting keys, with an empty prefix. Two of its keys, plugins and providers, also stand in
// TOMLLists, which takes them over when the lists are to be kept apart.
constexpr auto TableOf(const Config*) {
  return json::Fields(Field{"config_version", &Config::config_version},
                      Field{"default_model", &Config::default_model}, Field{"language", &Config::language},
                      Field{"credentials_store", &Config::credentials_store}, Field{"ui", &Config::ui},
                      Field{"desktop", &Config::desktop}, Field{"notifications", &Config::notifications},
                      Field{"agent", &Config::agent}, Field{"knowledge", &Config::knowledge},
                      Field{"providers", &Config::providers}, Field{"tools", &Config::tools},
                      Field{"permissions", &Config::permissions}, Field{"sandbox", &Config::sandbox},
                      Field{"network", &Config::network}, Field{"environment", &Config::environment},
                      Field{"plugins", &Config::plugins}, Field{"skills", &Config::skills},
                      Field{"statusline", &Config::statusline}, Field{"lsp", &Config::lsp},
                      Field{"bot", &Config::bot});
}

// A TOML table of the file, with its keys above.
template <class T>
concept Section = requires(const T* p) {
  // A type counts as a table of the file once a TableOf for it is declared above this point. The
  // overloads are in an unnamed namespace, which argument-dependent lookup does not search, so one
  // added further down would not be found and its type would not decode.
  TableOf(p);
};

// The two lists that can be decoded beside the record. The keys have to be spelled as in the
// Config tuple, or the key would fall through to the record instead.
constexpr auto TableOf(const TOMLLists*) {
  return json::Fields(Field{"plugins", &TOMLLists::plugins}, Field{"providers", &TOMLLists::providers});
}

// One Decode overload per member type does the type check. Tables, arrays and maps call back into
// Decode for what they hold, so the overload set carries the recursion. The walk ends at the first
// error, and whatever was decoded before it stays in the output.
class Decoder {
 public:
  // Both pointers are borrowed and may be null: without a key set nothing is recorded, and without
  // separate lists every known key goes to the record.
  explicit Decoder(std::set<std::string>* keys, TOMLLists* apart = nullptr) : keys_(keys), apart_(apart) {}

  Error Decode(const toml::node& n, const KeyPath& path, std::string& out) {
    const auto* v = n.as_string();
    // A value of the wrong type is reported before the output is touched, so the member keeps its
    // earlier value; the overloads for the other plain types do the same.
    if (!v) return BadType(n, path, "string");
    out = v->get();
    return {};
  }

  Error Decode(const toml::node& n, const KeyPath& path, bool& out) {
    const auto* v = n.as_boolean();
    if (!v) return BadType(n, path, "boolean");
    out = v->get();
    return {};
  }

  Error Decode(const toml::node& n, const KeyPath& path, int64_t& out) {
    // No conversion from a float: "3.0" is refused where an integer is wanted, while the reverse
    // is allowed for doubles.
    const auto* v = n.as_integer();
    if (!v) return BadType(n, path, "integer");
    out = v->get();
    return {};
  }

  // A whole number is a float too ("input = 1"), as long as the double holds it exactly.
  Error Decode(const toml::node& n, const KeyPath& path, double& out) {
    if (const auto* f = n.as_floating_point()) {
      out = f->get();
      return {};
    }
    const auto* i = n.as_integer();
    if (!i) return BadType(n, path, "float");
    // The bound itself passes. 9007199254740992 is exact as a double, but 9007199254740993 would
    // silently become 9007199254740992, so it is refused with its line and key.
    if (i->get() > kMaxExactFloatInt || i->get() < -kMaxExactFloatInt) {
      return i18n::SayError(i18n::text::kConfigTomlInexactFloatFmt, Line(n), path.str(), i->get());
    }
    out = static_cast<double>(i->get());
    return {};
  }

  template <class T>
  Error Decode(const toml::node& n, const KeyPath& path, std::optional<T>& out) {
    // Decodes over a copy of the present value, so a table held in an optional still merges key by
    // key, and an empty one starts from defaults. The copy is stored back after success, so an
    // error does not leave an optional set that was empty before.
    T value = out.value_or(T{});
    TRY(Decode(n, path, value));
    out = std::move(value);
    return {};
  }

  Error Decode(const toml::node& n, const KeyPath& path, std::vector<std::string>& out) {
    // A list of strings is replaced as a whole by a later file; an empty array in the file clears
    // it.
    return Array(n, path, "array of strings", out);
  }

  // Values of a string map merge into what is there, key by key.
  Error Decode(const toml::node& n, const KeyPath& path, StringMap& out) {
    return Map(n, path, "table of strings", out);
  }
  Error Decode(const toml::node& n, const KeyPath& path, std::map<std::string, int64_t>& out) {
    return Map(n, path, "table of integers", out);
  }
  Error Decode(const toml::node& n, const KeyPath& path, std::map<std::string, Pricing>& out) {
    // The merge stops at the entry's name: a price table named again starts from default values.
    // If one file gives an entry input and output, and the next gives the same entry input alone,
    // the earlier output is gone.
    return Map(n, path, "table of price tables", out);
  }
  Error Decode(const toml::node& n, const KeyPath& path, std::map<std::string, ProviderModelOverride>& out) {
    return Map(n, path, "table of model override tables", out);
  }
  Error Decode(const toml::node& n, const KeyPath& path, std::map<std::string, LSPServerConfig>& out) {
    return Map(n, path, "table of language server tables", out);
  }

  Error Decode(const toml::node& n, const KeyPath& path, Json& out) {
    const auto* t = n.as_table();
    if (!t) return BadType(n, path, "table");
    // A member that is still null, or holds anything else but an object, is made an object first,
    // as keys could not be added to it otherwise. The merge is one level deep: {"a": {"x": 1}}
    // with a table a holding y = 2 gives {"a": {"y": 2}}.
    if (!out.is_object()) out = Json::object();
    for (auto&& [k, v] : *t) out[std::string(k.str())] = ToJson(v);
    return {};
  }

  template <Section T>
  Error Decode(const toml::node& n, const KeyPath& path, std::vector<T>& out) {
    // The same array code as for strings; the Section constraint on T is what sends each element
    // to the table overload below.
    return Array(n, path, "array of tables", out);
  }

  template <Section T>
  Error Decode(const toml::node& n, const KeyPath& path, T& out) {
    // Built at compile time, one tuple per type. The null pointer does no more than choose the
    // TableOf overload.
    static constexpr auto kFields = TableOf(static_cast<const T*>(nullptr));
    return Table(n, path, out, kFields);
  }

 private:
  // The known keys of one table; the others are left alone.
  template <class T, class... F>
  Error Table(const toml::node& n, const KeyPath& path, T& out, const std::tuple<F...>& fields) {
    const toml::table* t = n.as_table();
    if (!t) return BadType(n, path, "table");
    // Fixed to the TOMLLists keys whatever T is, as the test for the document level is made at run
    // time further down.
    static constexpr auto kApart = TableOf(static_cast<const TOMLLists*>(nullptr));
    for (auto&& [k, v] : *t) {
      // Lives for one turn of the loop, which is long enough: the nested calls that point to it
      // return before the next key.
      const KeyPath sub{&path, k.str()};
      // Recorded before decoding, and for unknown keys too, so the set tells what the file names,
      // not what was understood. Tables are entered as well: app_id in [bot.qq] adds "bot",
      // "bot.qq" and "bot.qq.app_id". Entries of a string map and keys of free-form tables do not
      // pass through here and are not entered singly.
      if (keys_) keys_->insert(sub.str());
      Error err;
      // The lists kept apart are decoded in the same walk, so the first bad key of
      // the file is still the one reported.
      if (!(path.Top() && apart_ && DecodeKey(kApart, k.str(), v, sub, *apart_, err))) {
        (void)DecodeKey(fields, k.str(), v, sub, out, err);
      }
      // Checked after both attempts, since either of them may have filled it. An unknown key
      // leaves it empty, and the walk goes on.
      TRY(err);
    }
    return {};
  }

  // Decodes v into the member the key names; false when no field has that key.
  template <class T, class... F>
  bool DecodeKey(const std::tuple<F...>& fields, std::string_view key, const toml::node& v,
                 const KeyPath& sub, T& out, Error& err) {
    return std::apply(
        [&](const auto&... f) {
          // The fold stops at the first field whose key matches. The comma makes the result true
          // even when decoding failed, so a bad value still counts as a known key and is not tried
          // against the record after the separate lists; the failure travels in err.
          return ((f.key == key && (err = Decode(v, sub, out.*f.member), true)) || ...);
        },
        fields);
  }

  // An array replaces the list whole; each element is decoded fresh.
  template <class T>
  Error Array(const toml::node& n, const KeyPath& path, std::string_view want, std::vector<T>& out) {
    const toml::array* a = n.as_array();
    if (!a) return BadType(n, path, want);
    // Collected apart and moved in at the end, so a bad element leaves the old list as it was.
    std::vector<T> items;
    items.reserve(a->size());
    for (const toml::node& e : *a) {
      // Elements share the array's path, without an index; an error names the key, and its line
      // number tells which element is meant.
      TRY(Decode(e, path, items.emplace_back()));
    }
    out = std::move(items);
    return {};
  }

  // A table of values merges into the map: each key the text names gets a fresh value.
  template <class V>
  Error Map(const toml::node& n, const KeyPath& path, std::string_view want, std::map<std::string, V>& out) {
    const toml::table* t = n.as_table();
    if (!t) return BadType(n, path, want);
    for (auto&& [k, v] : *t) {
      // Starts from a default value, not from the map's present entry, and is put in the map after
      // it has decoded. Entries before a bad one are already in by then; DecodeTOML hides that by
      // working on a copy.
      V value{};
      TRY(Decode(v, KeyPath{&path, k.str()}, value));
      out[std::string(k.str())] = std::move(value);
    }
    return {};
  }

  // Null when the caller did not ask for the keys, which also saves spelling out each path.
  std::set<std::string>* keys_;
  TOMLLists* apart_;  // the top-level lists decoded here instead of over the record
};

// An optional setting is listed with the kind of the value inside it, so an optional bool is a
// flag like a plain one.
template <class T>
struct Unwrapped {
  using type = T;
};
template <class T>
struct Unwrapped<std::optional<T>> {
  using type = T;
};
template <class T>
constexpr bool kListOfTables = false;
// True for a vector of a type that has a TableOf. A vector of strings gives false and is listed as
// a single setting.
template <class T>
constexpr bool kListOfTables<std::vector<T>> = Section<T>;

// The keys of T's table below prefix, each with its kind; list is the array of
// tables the keys stand in, as "[[list]]" writes it.
template <Section T>
void CollectKeys(const std::string& prefix, const std::string& list, std::vector<SettingKey>& out) {
  // The tuple the decoder uses for T, so the listed keys and the decoded ones come from one source
  // and cannot drift apart.
  static constexpr auto kFields = TableOf(static_cast<const T*>(nullptr));
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          using M = typename Unwrapped<std::remove_cvref_t<decltype(std::declval<T&>().*field.member)>>::type;
          // At the top level the prefix is empty and gets no dot: "bot" first, then "bot.qq" from
          // prefix "bot", then "bot.qq.app_id".
          const std::string key =
              prefix.empty() ? std::string(field.key) : prefix + "." + std::string(field.key);
          if constexpr (Section<M>) {
            // A plain table adds no entry for itself, and its keys stay in the list they were in:
            // "bot.connections.credential.token_env" still belongs to "bot.connections".
            CollectKeys<M>(key, list, out);
          } else if constexpr (kListOfTables<M>) {
            // From here on the keys belong to this array of tables, so its own key is passed as
            // the list as well as the prefix: "bot.connections.id" is listed with
            // "bot.connections".
            CollectKeys<typename M::value_type>(key, key, out);
          } else {
            // What matches none of the types below stays kOther, such as a map of price tables or
            // a free-form JSON member. Those have keys of the user's choosing, so there is nothing
            // further to list under them.
            SettingKind kind = SettingKind::kOther;
            if constexpr (std::is_same_v<M, std::string>)
              kind = SettingKind::kText;
            else if constexpr (std::is_same_v<M, std::vector<std::string>>)
              kind = SettingKind::kTexts;
            else if constexpr (std::is_same_v<M, StringMap>)
              kind = SettingKind::kTextMap;
            else if constexpr (std::is_same_v<M, bool>)
              kind = SettingKind::kFlag;
            else if constexpr (std::is_same_v<M, int64_t>)
              kind = SettingKind::kInteger;
            else if constexpr (std::is_same_v<M, double>)
              kind = SettingKind::kNumber;
            out.push_back({key, list, kind});
          }
        };
        (one(f), ...);
      },
      kFields);
}

}  // namespace

const std::vector<SettingKey>& SettingsKeys() {
  // Built on the first call and shared after that; C++ makes this initialization happen once even
  // when threads race for it. The order follows the tuples, with the keys of a table standing
  // where the table does.
  static const std::vector<SettingKey> keys = [] {
    std::vector<SettingKey> out;
    CollectKeys<Config>("", "", out);
    return out;
  }();
  return keys;
}

struct TOMLDocument::Impl {
  // Owns all nodes, so views and node pointers taken from it hold as long as some copy of the
  // document does. The nodes keep their source positions, which is why later type errors can still
  // name a line.
  toml::table table;
};

Result<TOMLDocument> TOMLDocument::Parse(std::string_view text) {
  // Runs on the raw text before the parser, so text that fails the depth check does not reach
  // toml++ at all.
  TRY(detail::checkTOMLKeyDepth(text));
  auto impl = std::make_shared<Impl>();
  // toml++ reports a syntax error by throwing; it is caught here and returned as an Error, like
  // the other failures of this code.
  try {
    impl->table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    // The description is the parser's own English, kept for the log and an English
    // reader; a person reading another language is told where the parser stopped.
    const auto line = static_cast<int64_t>(e.source().begin.line);
    const auto column = static_cast<int64_t>(e.source().begin.column);
    std::string words = Sprintf("toml: line %d, column %d: %s", line, column, std::string(e.description()));
    Error syntax =
        Error::WithDetail(words, SyntaxError{SyntaxError::Format::kTOML, SyntaxError::Kind::kSyntax, line, column});
    // Kept words too, so a reader that turns its words with the language later (the
    // page) is given each form.
    i18n::KeptWords said{[syntax] { return i18n::SaidCause(syntax); }};
    // The order counts: the lambda above took its own copy of syntax before syntax is moved away
    // here, and words was passed on unmoved until now. The structured error goes along as a cause,
    // so callers can still get at the line and column.
    return Fail(Error::WithDetail(std::move(words), std::move(said), {std::move(syntax)}));
  }
  TOMLDocument doc;
  doc.impl_ = std::move(impl);
  return doc;
}

Error DecodeTOML(const TOMLDocument& doc, Config& cfg, std::set<std::string>* defined_keys) {
  // Works on a copy, so a file with a bad value changes nothing: neither the settings nor the
  // caller's key set has been touched when the early return is taken.
  Config decoded = cfg;
  std::set<std::string> keys;
  TRY(DecodeTOMLInPlace(doc, decoded, defined_keys ? &keys : nullptr));
  cfg = std::move(decoded);
  // Adds to the keys the caller already has, so the set can gather several files. Nothing is
  // collected when no set was passed.
  if (defined_keys) defined_keys->merge(keys);
  return {};
}

// Saves the copy that DecodeTOML makes. In return, after an error the record and the key set hold
// whatever came before the bad key, so a caller should then discard both.
Error DecodeTOMLInPlace(const TOMLDocument& doc, Config& cfg, std::set<std::string>* defined_keys) {
  Decoder decoder(defined_keys);
  return decoder.Decode(doc.impl().table, KeyPath{}, cfg);
}

// Works in place like the function above, but plugins and providers land in the separate lists and
// the record's own two lists stay as they were. The caller can then combine them by its own rules,
// where a plain decode would replace the earlier list whole.
Error DecodeTOMLLayer(const TOMLDocument& doc, Config& cfg, std::set<std::string>* defined_keys,
                      TOMLLists& lists) {
  Decoder decoder(defined_keys, &lists);
  return decoder.Decode(doc.impl().table, KeyPath{}, cfg);
}

// Takes one key per turn: for "bot.qq.app_id" it finds bot, then qq, then app_id. The last key may
// be of any type, a table included. Since the text is split at dots, a quoted key that itself
// contains a dot cannot be asked for.
bool TOMLDocument::Defines(std::string_view dotted) const {
  const toml::table* table = &impl_->table;
  for (;;) {
    const size_t dot = dotted.find('.');
    const toml::node* node = table->get(dotted.substr(0, dot));
    // Without a dot left, the whole rest was looked up as the last key, and being found is the
    // answer. A key missing on the way ends the search in the same place.
    if (node == nullptr || dot == std::string_view::npos) return node != nullptr;
    table = node->as_table();
    // The path goes on but the value is not a table. This covers arrays of tables too, so
    // "bot.connections.id" is false even when the connections have ids.
    if (table == nullptr) return false;
    dotted.remove_prefix(dot + 1);
  }
}

Error DecodeTOML(std::string_view text, Config& cfg, std::set<std::string>* defined_keys) {
  // A syntax error returns from here with the settings untouched; a bad value does too, since the
  // overload called next works on a copy.
  TOMLDocument doc = TRY(TOMLDocument::Parse(text));
  return DecodeTOML(doc, cfg, defined_keys);
}

}  // namespace kestrune::config
