// TOML decoding with toml++: the parsed document is walked table by table, each
// known key decoded into its field with the TOML type checked against the field's.
#include "config/decode.h"

#include <toml++/toml.h>

#include <cmath>
#include <functional>
#include <initializer_list>
#include <sstream>

#include "base/format.h"
#include "config/toml_depth.h"

namespace kestrune::config {
namespace {

// Integers beyond 2^53 do not survive the trip to a double.
constexpr int64_t kMaxExactFloatInt = int64_t{1} << 53;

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

Error BadType(const toml::node& n, const std::string& path, std::string_view want) {
  return Errorf(
      "toml: line %d (last key %q): incompatible types: TOML value has type %s; destination has type %s",
      Line(n), path, TypeName(n), want);
}

std::string SubPath(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string out = path;
  out += '.';
  out += key;
  return out;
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

class Decoder {
 public:
  explicit Decoder(std::set<std::string>* keys) : keys_(keys) {}

  Error Decode(const toml::node& n, const std::string& path, std::string& out) {
    const auto* v = n.as_string();
    if (!v) return BadType(n, path, "string");
    out = v->get();
    return {};
  }

  Error Decode(const toml::node& n, const std::string& path, bool& out) {
    const auto* v = n.as_boolean();
    if (!v) return BadType(n, path, "boolean");
    out = v->get();
    return {};
  }

  Error Decode(const toml::node& n, const std::string& path, int64_t& out) {
    const auto* v = n.as_integer();
    if (!v) return BadType(n, path, "integer");
    out = v->get();
    return {};
  }

  // A whole number is a float too ("input = 1"), as long as the double holds it exactly.
  Error Decode(const toml::node& n, const std::string& path, double& out) {
    if (const auto* f = n.as_floating_point()) {
      out = f->get();
      return {};
    }
    const auto* i = n.as_integer();
    if (!i) return BadType(n, path, "float");
    if (i->get() > kMaxExactFloatInt || i->get() < -kMaxExactFloatInt) {
      return Errorf("toml: line %d (last key %q): integer %d cannot be held by a float without loss", Line(n),
                    path, i->get());
    }
    out = static_cast<double>(i->get());
    return {};
  }

  template <class T>
  Error Decode(const toml::node& n, const std::string& path, std::optional<T>& out) {
    T value = out.value_or(T{});
    TRY(Decode(n, path, value));
    out = std::move(value);
    return {};
  }

  Error Decode(const toml::node& n, const std::string& path, std::vector<std::string>& out) {
    return Array(n, path, "array of strings", out);
  }

  // Values of a string map merge into what is there, key by key.
  Error Decode(const toml::node& n, const std::string& path, StringMap& out) {
    return Map(n, path, "table of strings", out);
  }
  Error Decode(const toml::node& n, const std::string& path, std::map<std::string, int64_t>& out) {
    return Map(n, path, "table of integers", out);
  }
  Error Decode(const toml::node& n, const std::string& path, std::map<std::string, Pricing>& out) {
    return Map(n, path, "table of price tables", out);
  }
  Error Decode(const toml::node& n, const std::string& path,
               std::map<std::string, ProviderModelOverride>& out) {
    return Map(n, path, "table of model override tables", out);
  }
  Error Decode(const toml::node& n, const std::string& path, std::map<std::string, LSPServerConfig>& out) {
    return Map(n, path, "table of language server tables", out);
  }

  Error Decode(const toml::node& n, const std::string& path, Json& out) {
    const auto* t = n.as_table();
    if (!t) return BadType(n, path, "table");
    if (!out.is_object()) out = Json::object();
    for (auto&& [k, v] : *t) out[std::string(k.str())] = ToJson(v);
    return {};
  }

  Error Decode(const toml::node& n, const std::string& path, std::vector<ProviderEntry>& out) {
    return Array(n, path, "array of tables", out);
  }
  Error Decode(const toml::node& n, const std::string& path, std::vector<PluginEntry>& out) {
    return Array(n, path, "array of tables", out);
  }
  Error Decode(const toml::node& n, const std::string& path, std::vector<BotRouteConfig>& out) {
    return Array(n, path, "array of tables", out);
  }
  Error Decode(const toml::node& n, const std::string& path, std::vector<BotConnectionConfig>& out) {
    return Array(n, path, "array of tables", out);
  }
  Error Decode(const toml::node& n, const std::string& path, std::vector<BotConnectionSessionMapping>& out) {
    return Array(n, path, "array of tables", out);
  }

  Error Decode(const toml::node& n, const std::string& path, Pricing& p) {
    return Table(
        n, path,
        {F("cache_hit", p.cache_hit), F("input", p.input), F("output", p.output), F("currency", p.currency)});
  }

  Error Decode(const toml::node& n, const std::string& path, ProviderModelOverride& o) {
    return Table(n, path,
                 {F("reasoning_protocol", o.reasoning_protocol), F("supported_efforts", o.supported_efforts),
                  F("default_effort", o.default_effort), F("vision", o.vision)});
  }

  Error Decode(const toml::node& n, const std::string& path, ProviderEntry& p) {
    return Table(n, path,
                 {F("name", p.name),
                  F("kind", p.kind),
                  F("base_url", p.base_url),
                  F("chat_url", p.chat_url),
                  F("model", p.model),
                  F("models", p.models),
                  F("models_url", p.models_url),
                  F("default", p.default_model),
                  F("api_key_env", p.api_key_env),
                  F("preset_id", p.preset_id),
                  F("preset_version", p.preset_version),
                  F("headers", p.headers),
                  F("extra_body", p.extra_body),
                  F("auth_header", p.auth_header),
                  F("balance_url", p.balance_url),
                  F("context_window", p.context_window),
                  F("price", p.price),
                  F("prices", p.prices),
                  F("thinking", p.thinking),
                  F("effort", p.effort),
                  F("vision", p.vision),
                  F("vision_models", p.vision_models),
                  F("vision_detail", p.vision_detail),
                  F("reasoning_protocol", p.reasoning_protocol),
                  F("supported_efforts", p.supported_efforts),
                  F("default_effort", p.default_effort),
                  F("model_overrides", p.model_overrides),
                  F("no_proxy", p.no_proxy)});
  }

  Error Decode(const toml::node& n, const std::string& path, PluginEntry& p) {
    return Table(
        n, path,
        {F("name", p.name), F("type", p.type), F("command", p.command), F("args", p.args), F("env", p.env),
         F("url", p.url), F("headers", p.headers), F("call_timeout_seconds", p.call_timeout_seconds),
         F("tool_timeout_seconds", p.tool_timeout_seconds),
         F("trusted_read_only_tools", p.trusted_read_only_tools), F("auto_start", p.auto_start),
         F("tier", p.tier)});
  }

  Error Decode(const toml::node& n, const std::string& path, UIConfig& ui) {
    return Table(n, path,
                 {F("theme", ui.theme), F("theme_style", ui.theme_style),
                  F("shortcut_layout", ui.shortcut_layout), F("close_behavior", ui.close_behavior),
                  F("show_reasoning", ui.show_reasoning), F("cursor_shape", ui.cursor_shape)});
  }

  Error Decode(const toml::node& n, const std::string& path, DesktopConfig& d) {
    return Table(n, path,
                 {F("language", d.language),
                  F("layout_style", d.layout_style),
                  F("theme", d.theme),
                  F("theme_style", d.theme_style),
                  F("close_behavior", d.close_behavior),
                  F("display_mode", d.display_mode),
                  F("status_bar_style", d.status_bar_style),
                  F("status_bar_items", d.status_bar_items),
                  F("default_tool_approval_mode", d.default_tool_approval_mode),
                  F("check_updates", d.check_updates),
                  F("provider_access", d.provider_access),
                  F("expand_thinking", d.expand_thinking),
                  F("density", d.density),
                  F("scale", d.scale),
                  F("ui_font", d.ui_font),
                  F("ui_font_custom", d.ui_font_custom),
                  F("code_font", d.code_font),
                  F("code_font_custom", d.code_font_custom),
                  F("code_size", d.code_size),
                  F("motion", d.motion),
                  F("contrast", d.contrast),
                  F("transparency", d.transparency)});
  }

  Error Decode(const toml::node& n, const std::string& path, NotificationsConfig& c) {
    return Table(n, path,
                 {F("enabled", c.enabled), F("turn_done", c.turn_done),
                  F("approval_request", c.approval_request), F("ask_request", c.ask_request)});
  }

  Error Decode(const toml::node& n, const std::string& path, MemoryCompilerConfig& c) {
    return Table(n, path, {F("enabled", c.enabled), F("verbosity", c.verbosity)});
  }

  Error Decode(const toml::node& n, const std::string& path, AgentConfig& a) {
    return Table(n, path,
                 {F("system_prompt", a.system_prompt),
                  F("system_prompt_file", a.system_prompt_file),
                  F("max_steps", a.max_steps),
                  F("planner_max_steps", a.planner_max_steps),
                  F("temperature", a.temperature),
                  F("planner_model", a.planner_model),
                  F("guardian_model", a.guardian_model),
                  F("guardian_temperature", a.guardian_temperature),
                  F("subagent_model", a.subagent_model),
                  F("subagent_models", a.subagent_models),
                  F("subagent_effort", a.subagent_effort),
                  F("subagent_efforts", a.subagent_efforts),
                  F("max_subagent_depth", a.max_subagent_depth),
                  F("output_style", a.output_style),
                  F("auto_plan", a.auto_plan),
                  F("reasoning_language", a.reasoning_language),
                  F("auto_plan_classifier", a.auto_plan_classifier),
                  F("soft_compact_ratio", a.soft_compact_ratio),
                  F("tool_result_snip_ratio", a.tool_result_snip_ratio),
                  F("compact_ratio", a.compact_ratio),
                  F("compact_force_ratio", a.compact_force_ratio),
                  F("keep", a.keep),
                  F("recent_keep", a.recent_keep),
                  F("cold_resume_prune", a.cold_resume_prune),
                  F("plan_mode_allowed_tools", a.plan_mode_allowed_tools),
                  F("plan_mode_read_only_commands", a.plan_mode_read_only_commands),
                  F("memory_compiler", a.memory_compiler)});
  }

  Error Decode(const toml::node& n, const std::string& path, KnowledgeConfig& k) {
    return Table(n, path, {F("model_mode", k.model_mode), F("model", k.model)});
  }

  Error Decode(const toml::node& n, const std::string& path, BackgroundJobsConfig& b) {
    return Table(n, path, {F("stalled_warning_seconds", b.stalled_warning_seconds)});
  }
  Error Decode(const toml::node& n, const std::string& path, SearchConfig& s) {
    return Table(n, path, {F("engine", s.engine), F("rg_path", s.rg_path)});
  }
  Error Decode(const toml::node& n, const std::string& path, ShellConfig& s) {
    return Table(n, path, {F("prefer", s.prefer), F("path", s.path)});
  }

  Error Decode(const toml::node& n, const std::string& path, ToolsConfig& t) {
    return Table(n, path,
                 {F("enabled", t.enabled), F("bash_timeout_seconds", t.bash_timeout_seconds),
                  F("mcp_call_timeout_seconds", t.mcp_call_timeout_seconds),
                  F("background_jobs", t.background_jobs), F("search", t.search), F("shell", t.shell)});
  }

  Error Decode(const toml::node& n, const std::string& path, PermissionsConfig& p) {
    return Table(n, path, {F("mode", p.mode), F("allow", p.allow), F("ask", p.ask), F("deny", p.deny)});
  }

  Error Decode(const toml::node& n, const std::string& path, SandboxConfig& s) {
    return Table(n, path,
                 {F("workspace_root", s.workspace_root), F("allow_write", s.allow_write),
                  F("forbid_read", s.forbid_read), F("bash", s.bash), F("network", s.network)});
  }

  Error Decode(const toml::node& n, const std::string& path, NetworkProxyConfig& p) {
    return Table(n, path,
                 {F("type", p.type), F("server", p.server), F("port", p.port), F("username", p.username),
                  F("password", p.password)});
  }

  Error Decode(const toml::node& n, const std::string& path, NetworkConfig& c) {
    return Table(n, path,
                 {F("proxy_mode", c.proxy_mode), F("proxy_url", c.proxy_url), F("no_proxy", c.no_proxy),
                  F("proxy", c.proxy)});
  }

  Error Decode(const toml::node& n, const std::string& path, EnvironmentConfig& e) {
    return Table(n, path, {F("enabled", e.enabled), F("tools", e.tools)});
  }

  Error Decode(const toml::node& n, const std::string& path, SkillsConfig& s) {
    return Table(n, path,
                 {F("paths", s.paths), F("excluded_paths", s.excluded_paths),
                  F("disabled_skills", s.disabled_skills), F("max_depth", s.max_depth)});
  }

  Error Decode(const toml::node& n, const std::string& path, StatusLineConfig& s) {
    return Table(n, path, {F("command", s.command)});
  }

  Error Decode(const toml::node& n, const std::string& path, LSPServerConfig& s) {
    return Table(
        n, path,
        {F("command", s.command), F("args", s.args), F("env", s.env), F("language_id", s.language_id),
         F("extensions", s.extensions), F("install_hint", s.install_hint)});
  }

  Error Decode(const toml::node& n, const std::string& path, LSPConfig& l) {
    return Table(n, path, {F("enabled", l.enabled), F("servers", l.servers)});
  }

  Error Decode(const toml::node& n, const std::string& path, BotSelfUserIDs& s) {
    return Table(n, path, {F("qq", s.qq), F("feishu", s.feishu), F("weixin", s.weixin)});
  }
  Error Decode(const toml::node& n, const std::string& path, BotControlConfig& c) {
    return Table(n, path, {F("enabled", c.enabled), F("addr", c.addr), F("token_env", c.token_env)});
  }
  Error Decode(const toml::node& n, const std::string& path, BotPairingConfig& c) {
    return Table(n, path,
                 {F("enabled", c.enabled), F("request_ttl_minutes", c.request_ttl_minutes),
                  F("max_pending_per_platform", c.max_pending_per_platform)});
  }
  Error Decode(const toml::node& n, const std::string& path, BotAllowlist& a) {
    return Table(n, path,
                 {F("enabled", a.enabled), F("allow_all", a.allow_all), F("qq_users", a.qq_users),
                  F("feishu_users", a.feishu_users), F("weixin_users", a.weixin_users),
                  F("qq_approvers", a.qq_approvers), F("feishu_approvers", a.feishu_approvers),
                  F("weixin_approvers", a.weixin_approvers), F("qq_admins", a.qq_admins),
                  F("feishu_admins", a.feishu_admins), F("weixin_admins", a.weixin_admins),
                  F("qq_groups", a.qq_groups), F("feishu_groups", a.feishu_groups),
                  F("weixin_groups", a.weixin_groups)});
  }
  Error Decode(const toml::node& n, const std::string& path, QQBotConfig& q) {
    return Table(n, path,
                 {F("enabled", q.enabled), F("app_id", q.app_id), F("app_secret_env", q.app_secret_env),
                  F("sandbox", q.sandbox)});
  }
  Error Decode(const toml::node& n, const std::string& path, FeishuBotConfig& f) {
    return Table(
        n, path,
        {F("enabled", f.enabled), F("domain", f.domain), F("app_id", f.app_id),
         F("app_secret_env", f.app_secret_env), F("verification_token", f.verification_token),
         F("mode", f.mode), F("webhook_port", f.webhook_port), F("require_mention", f.require_mention)});
  }
  Error Decode(const toml::node& n, const std::string& path, WeixinBotConfig& w) {
    return Table(n, path,
                 {F("enabled", w.enabled), F("account_id", w.account_id), F("token_env", w.token_env),
                  F("api_base", w.api_base)});
  }
  Error Decode(const toml::node& n, const std::string& path, BotRouteConfig& r) {
    return Table(
        n, path,
        {F("connection_id", r.connection_id), F("platform", r.platform), F("chat_type", r.chat_type),
         F("chat_id", r.chat_id), F("user_id", r.user_id), F("thread_id", r.thread_id), F("model", r.model),
         F("tool_approval_mode", r.tool_approval_mode), F("workspace_root", r.workspace_root)});
  }
  Error Decode(const toml::node& n, const std::string& path, BotConnectionCredential& c) {
    return Table(n, path,
                 {F("app_id", c.app_id), F("app_secret_env", c.app_secret_env), F("account_id", c.account_id),
                  F("token_env", c.token_env)});
  }
  Error Decode(const toml::node& n, const std::string& path, BotConnectionSessionMapping& m) {
    return Table(
        n, path,
        {F("remote_id", m.remote_id), F("session_id", m.session_id), F("session_source", m.session_source),
         F("chat_type", m.chat_type), F("user_id", m.user_id), F("thread_id", m.thread_id),
         F("scope", m.scope), F("workspace_root", m.workspace_root), F("updated_at", m.updated_at)});
  }
  Error Decode(const toml::node& n, const std::string& path, BotConnectionConfig& c) {
    return Table(
        n, path,
        {F("id", c.id), F("provider", c.provider), F("domain", c.domain), F("label", c.label),
         F("enabled", c.enabled), F("status", c.status), F("model", c.model),
         F("tool_approval_mode", c.tool_approval_mode), F("workspace_root", c.workspace_root),
         F("credential", c.credential), F("session_mappings", c.session_mappings),
         F("last_error", c.last_error), F("created_at", c.created_at), F("updated_at", c.updated_at)});
  }

  Error Decode(const toml::node& n, const std::string& path, BotConfig& b) {
    return Table(n, path,
                 {F("enabled", b.enabled), F("model", b.model), F("tool_approval_mode", b.tool_approval_mode),
                  F("max_steps", b.max_steps), F("debounce_ms", b.debounce_ms), F("queue_mode", b.queue_mode),
                  F("queue_cap", b.queue_cap), F("queue_drop", b.queue_drop),
                  F("ignore_self_messages", b.ignore_self_messages), F("self_user_ids", b.self_user_ids),
                  F("control", b.control), F("pairing", b.pairing), F("allowlist", b.allowlist),
                  F("qq", b.qq), F("feishu", b.feishu), F("weixin", b.weixin), F("routes", b.routes),
                  F("connections", b.connections)});
  }

  Error Decode(const toml::node& n, const std::string& path, Config& c) {
    return Table(n, path,
                 {F("config_version", c.config_version),
                  F("default_model", c.default_model),
                  F("language", c.language),
                  F("credentials_store", c.credentials_store),
                  F("ui", c.ui),
                  F("desktop", c.desktop),
                  F("notifications", c.notifications),
                  F("agent", c.agent),
                  F("knowledge", c.knowledge),
                  F("providers", c.providers),
                  F("tools", c.tools),
                  F("permissions", c.permissions),
                  F("sandbox", c.sandbox),
                  F("network", c.network),
                  F("environment", c.environment),
                  F("plugins", c.plugins),
                  F("skills", c.skills),
                  F("statusline", c.statusline),
                  F("lsp", c.lsp),
                  F("bot", c.bot)});
  }

 private:
  using FieldFn = std::function<Error(const toml::node&, const std::string&)>;
  struct Field {
    std::string_view key;
    FieldFn decode;
  };

  template <class T>
  Field F(std::string_view key, T& out) {
    return {key, [this, &out](const toml::node& n, const std::string& path) { return Decode(n, path, out); }};
  }

  // The known keys of one table; the others are left alone.
  Error Table(const toml::node& n, const std::string& path, std::initializer_list<Field> fields) {
    const toml::table* t = n.as_table();
    if (!t) return BadType(n, path, "table");
    for (auto&& [k, v] : *t) {
      const std::string sub = SubPath(path, k.str());
      if (keys_) keys_->insert(sub);
      for (const Field& f : fields) {
        if (f.key != k.str()) continue;
        TRY(f.decode(v, sub));
        break;
      }
    }
    return {};
  }

  // An array replaces the list whole; each element is decoded fresh.
  template <class T>
  Error Array(const toml::node& n, const std::string& path, std::string_view want, std::vector<T>& out) {
    const toml::array* a = n.as_array();
    if (!a) return BadType(n, path, want);
    std::vector<T> items;
    items.reserve(a->size());
    for (const toml::node& e : *a) {
      TRY(Decode(e, path, items.emplace_back()));
    }
    out = std::move(items);
    return {};
  }

  // A table of values merges into the map: each key the text names gets a fresh value.
  template <class V>
  Error Map(const toml::node& n, const std::string& path, std::string_view want,
            std::map<std::string, V>& out) {
    const toml::table* t = n.as_table();
    if (!t) return BadType(n, path, want);
    for (auto&& [k, v] : *t) {
      V value{};
      TRY(Decode(v, SubPath(path, k.str()), value));
      out[std::string(k.str())] = std::move(value);
    }
    return {};
  }

  std::set<std::string>* keys_;
};

}  // namespace

struct TOMLDocument::Impl {
  toml::table table;
};

Result<TOMLDocument> TOMLDocument::Parse(std::string_view text) {
  TRY(detail::checkTOMLKeyDepth(text));
  auto impl = std::make_shared<Impl>();
  try {
    impl->table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return Fail(Errorf("toml: line %d: %s", static_cast<int64_t>(e.source().begin.line),
                       std::string(e.description())));
  }
  TOMLDocument doc;
  doc.impl_ = std::move(impl);
  return doc;
}

Error DecodeTOML(const TOMLDocument& doc, Config& cfg, std::set<std::string>* defined_keys) {
  Config decoded = cfg;
  std::set<std::string> keys;
  TRY(DecodeTOMLInPlace(doc, decoded, defined_keys ? &keys : nullptr));
  cfg = std::move(decoded);
  if (defined_keys) defined_keys->merge(keys);
  return {};
}

Error DecodeTOMLInPlace(const TOMLDocument& doc, Config& cfg, std::set<std::string>* defined_keys) {
  Decoder decoder(defined_keys);
  return decoder.Decode(doc.impl().table, "", cfg);
}

Error DecodeTOML(std::string_view text, Config& cfg, std::set<std::string>* defined_keys) {
  TOMLDocument doc = TRY(TOMLDocument::Parse(text));
  return DecodeTOML(doc, cfg, defined_keys);
}

}  // namespace kestrune::config
