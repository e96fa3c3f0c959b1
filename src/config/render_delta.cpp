// The project delta: the project-scoped values that differ from the built-in
// defaults, table by table, without comments. A table it writes replaces the project
// file's table of that name whole, so each table carries every key that differs.
#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "base/strings.h"
#include "config/accessors.h"
#include "config/render.h"
#include "config/render_parts.h"
#include "netclient/proxy.h"

namespace kestrune::config {
namespace {

using detail::formatFloat;
using detail::Q;
using detail::renderStringArray;
using detail::renderStringMap;

// A float differs from the default also when it is not a number.
bool FloatDiffers(double v, double d) { return std::isnan(v) || v != d; }

// Writes the bare top-level keys, one line for each value that departs from the default. A
// config_version below 1 counts as unset and takes the default's number, so 0 gives no line. An
// empty language is also unset and is skipped even when the default names one, while an empty
// default_model is written if the default is not empty.
void TopLevel(std::string& out, const Config& c, const Config& d) {
  const int64_t version = c.config_version >= 1 ? c.config_version : d.config_version;
  if (version != d.config_version) out += Sprintf("config_version = %d\n", version);
  if (c.default_model != d.default_model) out += "default_model = " + Q(c.default_model) + "\n";
  if (!c.language.empty() && c.language != d.language) out += "language = " + Q(c.language) + "\n";
}

// Returns without a header when the whole ui struct equals the default. Values are mostly compared
// as stored but written through their accessors, so the text that lands in the file is the
// resolved form and not the raw setting.
void UI(std::string& out, const Config& c, const Config& d) {
  if (c.ui == d.ui) return;
  out += "[ui]\n";
  if (c.ui.theme != d.ui.theme) out += "theme = " + Q(UITheme(c)) + "\n";
  // Both sides go through the same normalizer before the comparison, so two spellings that it maps
  // to one style count as equal and give no line.
  const std::string style = normalizeThemeStyle(c.ui.theme_style);
  if (!style.empty() && style != normalizeThemeStyle(d.ui.theme_style)) out += "theme_style = " + Q(style) + "\n";
  // The yardstick here is the literal "classic" and not the value in d; a layout that resolves to
  // "classic" is left out.
  if (const std::string layout = UIShortcutLayout(c); layout != "classic") {
    out += "shortcut_layout = " + Q(layout) + "\n";
  }
  // A cursor shape made of blanks alone counts as unset. The test looks at the stored text because
  // the accessor's result would not tell whether the user set anything.
  if (!strings::TrimSpace(c.ui.cursor_shape).empty()) out += "cursor_shape = " + Q(UICursorShape(c)) + "\n";
  if (c.ui.close_behavior != d.ui.close_behavior) out += "close_behavior = " + Q(DesktopCloseBehavior(c)) + "\n";
  if (c.ui.show_reasoning != d.ui.show_reasoning) out += Sprintf("show_reasoning = %v\n", c.ui.show_reasoning);
  out += "\n";
}

// Once any network value differs, proxy_url and no_proxy are written whenever they are non-empty,
// without a comparison of their own. An empty one is left out, so this table cannot express
// clearing a default.
void Network(std::string& out, const Config& c, const Config& d) {
  const NetworkConfig& n = c.network;
  if (n == d.network) return;
  out += "[network]\n";
  if (n.proxy_mode != d.network.proxy_mode) out += "proxy_mode = " + Q(netclient::NormalizeMode(n.proxy_mode)) + "\n";
  if (!n.proxy_url.empty()) out += "proxy_url = " + Q(n.proxy_url) + "\n";
  if (!n.no_proxy.empty()) out += "no_proxy = " + Q(n.no_proxy) + "\n";
  const NetworkProxyConfig& p = n.proxy;
  // One set field is enough to open the sub-table, and the type line is then written in any case,
  // with "socks5" for an empty type. With only port 1080 set, the result is type = "socks5" and
  // port = 1080. A port of 0 or less counts as unset. The sub-table has to follow the plain
  // network keys, since in TOML a key after this header would belong to network.proxy.
  if (!p.type.empty() || !p.server.empty() || !p.username.empty() || !p.password.empty() || p.port > 0) {
    out += "[network.proxy]\n";
    out += "type = " + Q(p.type.empty() ? "socks5" : p.type) + "\n";
    if (!p.server.empty()) out += "server = " + Q(p.server) + "\n";
    if (p.port > 0) out += Sprintf("port = %d\n", p.port);
    if (!p.username.empty()) out += "username = " + Q(p.username) + "\n";
    if (!p.password.empty()) out += "password = " + Q(p.password) + "\n";
  }
  out += "\n";
}

// Collects the keys in a local string first and adds the [agent] header only if something was
// collected. That matters because several values can differ from the default and still produce no
// line, for example a reasoning language that normalizes to "auto".
void Agent(std::string& out, const Config& c, const Config& d) {
  const AgentConfig& a = c.agent;
  const AgentConfig& da = d.agent;
  std::string lines;
  const std::string prompt(strings::TrimSpace(a.system_prompt));
  // The prompt is trimmed before it is compared and written, so a prompt of blanks alone is
  // treated as unset and leading or trailing white space does not reach the file.
  if (!prompt.empty() && prompt != da.system_prompt) {
    lines += "system_prompt = " + detail::renderTOMLPrompt(prompt) + "\n";
  }
  // An empty string means unset: with v empty and a default of "concise" no line is written. The
  // helpers text, ratio, list and map append to lines by reference, so the order of the calls
  // below is the order of the keys in the file.
  auto text = [&](std::string_view key, const std::string& v, const std::string& dv) {
    if (!v.empty() && v != dv) lines += std::string(key) + " = " + Q(v) + "\n";
  };
  auto ratio = [&](std::string_view key, double v, double dv) {
    if (FloatDiffers(v, dv)) lines += std::string(key) + " = " + formatFloat(v) + "\n";
  };
  text("system_prompt_file", a.system_prompt_file, da.system_prompt_file);
  ratio("temperature", a.temperature, da.temperature);
  // Two steps: the stored value must differ from the default, and its normalized form must be
  // something other than "auto".
  if (a.reasoning_language != da.reasoning_language) {
    const std::string lang = NormalizeReasoningLanguage(a.reasoning_language);
    if (lang != "auto") lines += "reasoning_language = " + Q(lang) + "\n";
  }
  text("auto_plan_classifier", a.auto_plan_classifier, da.auto_plan_classifier);
  ratio("soft_compact_ratio", a.soft_compact_ratio, da.soft_compact_ratio);
  ratio("tool_result_snip_ratio", a.tool_result_snip_ratio, da.tool_result_snip_ratio);
  ratio("compact_ratio", a.compact_ratio, da.compact_ratio);
  ratio("compact_force_ratio", a.compact_force_ratio, da.compact_force_ratio);
  // keep is optional, so unset and empty are different states. Unset gives no line, while an empty
  // list that was set is written as an empty array if the default differs.
  if (a.keep && a.keep != da.keep) lines += "keep = " + renderStringArray(*a.keep) + "\n";
  if (a.recent_keep > 0 && a.recent_keep != da.recent_keep) lines += Sprintf("recent_keep = %d\n", a.recent_keep);
  // Any stored value is written here, true or false, even if it matches the default; only the
  // unset state is skipped.
  if (a.cold_resume_prune) lines += Sprintf("cold_resume_prune = %v\n", *a.cold_resume_prune);
  // Lists are compared element by element, so the same entries in another order count as a
  // difference. An empty list is taken as unset.
  auto list = [&](std::string_view key, const std::vector<std::string>& v, const std::vector<std::string>& dv) {
    if (!v.empty() && v != dv) lines += std::string(key) + " = " + renderStringArray(v) + "\n";
  };
  auto map = [&](std::string_view key, const StringMap& v, const StringMap& dv) {
    if (!v.empty() && v != dv) lines += std::string(key) + " = " + renderStringMap(v) + "\n";
  };
  list("plan_mode_allowed_tools", a.plan_mode_allowed_tools, da.plan_mode_allowed_tools);
  list("plan_mode_read_only_commands", a.plan_mode_read_only_commands, da.plan_mode_read_only_commands);
  text("planner_model", a.planner_model, da.planner_model);
  text("subagent_model", a.subagent_model, da.subagent_model);
  map("subagent_models", a.subagent_models, da.subagent_models);
  text("subagent_effort", a.subagent_effort, da.subagent_effort);
  map("subagent_efforts", a.subagent_efforts, da.subagent_efforts);
  if (a.max_subagent_depth != da.max_subagent_depth) {
    lines += Sprintf("max_subagent_depth = %d\n", a.max_subagent_depth);
  }
  text("output_style", a.output_style, da.output_style);
  // The target is lines and not out, so a guardian value on its own is enough to produce the
  // [agent] table.
  detail::renderGuardian(lines, a);  // the table is replaced whole; keep what the file had
  if (lines.empty()) return;
  out += "[agent]\n" + lines + "\n";
}

// Writes one provider in full, with no comparison against the defaults; the caller has already
// decided that the list differs. Name, kind, base_url and api_key_env are written even when empty,
// the other keys only when they are set.
void Provider(std::string& out, const ProviderEntry& p) {
  out += "[[providers]]\n";
  out += "name        = " + Q(p.name) + "\n";
  out += "kind        = " + Q(p.kind) + "\n";
  out += "base_url    = " + Q(p.base_url) + "\n";
  if (!p.chat_url.empty()) out += "chat_url    = " + Q(p.chat_url) + "\n";
  // The list wins over the single model: with models "a" and "b" and a default of "b", the models
  // and default lines are written and p.model is ignored. A default_model without a list gives no
  // line.
  if (!p.models.empty()) {
    out += "models      = " + renderStringArray(p.models) + "\n";
    if (!p.default_model.empty()) out += "default     = " + Q(p.default_model) + "\n";
  } else if (!p.model.empty()) {
    out += "model       = " + Q(p.model) + "\n";
  }
  if (!p.models_url.empty()) out += "models_url  = " + Q(p.models_url) + "\n";
  out += "api_key_env = " + Q(p.api_key_env) + "\n";
  if (!p.preset_id.empty()) out += "preset_id   = " + Q(p.preset_id) + "\n";
  if (p.preset_version > 0) out += Sprintf("preset_version = %d\n", p.preset_version);
  if (!p.headers.empty()) out += "headers     = " + renderStringMap(p.headers) + "\n";
  // A value that is not an object is skipped, as is an object without entries.
  if (p.extra_body.is_object() && !p.extra_body.empty()) {
    out += "extra_body  = " + detail::renderAnyMap(p.extra_body) + "\n";
  }
  if (p.auth_header) out += "auth_header = true\n";
  if (!p.balance_url.empty()) out += "balance_url = " + Q(p.balance_url) + "\n";
  if (p.context_window > 0) out += Sprintf("context_window = %d\n", p.context_window);
  if (p.price) out += "price       = " + detail::renderPricingInline(p.price) + "\n";
  if (!p.prices.empty()) out += "prices      = " + detail::renderPricingMap(p.prices) + "\n";
  if (!p.thinking.empty()) out += "thinking    = " + Q(p.thinking) + "\n";
  if (!p.effort.empty()) out += "effort      = " + Q(p.effort) + "\n";
  if (p.vision) out += "vision      = true\n";
  // Tested for presence and not for content, so an empty list that was set is still written and
  // stays distinct from an unset one.
  if (p.vision_models) out += "vision_models = " + renderStringArray(*p.vision_models) + "\n";
  if (!p.vision_detail.empty()) out += "vision_detail = " + Q(p.vision_detail) + "\n";
  if (!p.reasoning_protocol.empty()) out += "reasoning_protocol = " + Q(p.reasoning_protocol) + "\n";
  if (!p.supported_efforts.empty()) out += "supported_efforts = " + renderStringArray(p.supported_efforts) + "\n";
  if (!p.default_effort.empty()) out += "default_effort    = " + Q(p.default_effort) + "\n";
  if (!p.model_overrides.empty()) {
    out += "model_overrides   = " + detail::renderModelOverrides(p.model_overrides) + "\n";
  }
  if (p.no_proxy) out += "no_proxy    = true\n";
  out += "\n";
}

// bash_timeout_seconds 0 (no cap) and stalled_warning_seconds 0 (no warning) differ
// from leaving them unset, so any stored value is written.
void Tools(std::string& out, const Config& c, const Config& d) {
  const ToolsConfig& t = c.tools;
  // Unlike the bash timeout, a stored 0 or negative value here is treated like an unset one.
  const bool mcp = t.mcp_call_timeout_seconds && *t.mcp_call_timeout_seconds > 0;
  // The condition repeats the tests of the three lines below. A key added to this table needs its
  // test here too, or it would be lost whenever it is the only one set.
  if (!t.enabled.empty() || t.bash_timeout_seconds || mcp) {
    out += "[tools]\n";
    if (!t.enabled.empty()) out += "enabled = " + renderStringArray(t.enabled) + "\n";
    if (t.bash_timeout_seconds) out += Sprintf("bash_timeout_seconds = %d\n", *t.bash_timeout_seconds);
    if (mcp) out += Sprintf("mcp_call_timeout_seconds = %d\n", *t.mcp_call_timeout_seconds);
    out += "\n";
  }
  if (t.background_jobs.stalled_warning_seconds) {
    out += Sprintf("[tools.background_jobs]\nstalled_warning_seconds = %d\n\n",
                   *t.background_jobs.stalled_warning_seconds);
  }
  // Both keys are compared directly, without a test for empty, so an empty string that replaces a
  // non-empty default is written as such.
  if (t.shell != d.tools.shell) {
    out += "[tools.shell]\n";
    if (t.shell.prefer != d.tools.shell.prefer) out += "prefer = " + Q(t.shell.prefer) + "\n";
    if (t.shell.path != d.tools.shell.path) out += "path = " + Q(t.shell.path) + "\n";
    out += "\n";
  }
}

void Skills(std::string& out, const Config& c, const Config& d) {
  const SkillsConfig& s = c.skills;
  if (s == d.skills) return;
  out += "[skills]\n";
  if (!s.paths.empty()) out += "paths = " + renderStringArray(s.paths) + "\n";
  if (!s.excluded_paths.empty()) out += "excluded_paths = " + renderStringArray(s.excluded_paths) + "\n";
  // Zero means unset and is not written. Other values are forced into 1 to 5: -3 becomes 1 and 9
  // becomes 5.
  if (s.max_depth != 0) out += Sprintf("max_depth = %d\n", std::clamp<int64_t>(s.max_depth, 1, 5));
  if (const std::vector<std::string> disabled = DisabledSkillNames(c); !disabled.empty()) {
    out += "disabled_skills = " + renderStringArray(disabled) + "\n\n";
  }
}

// Three independent tables, each guarded by its own comparison with the default, so a change in
// one does not write the others.
void Safety(std::string& out, const Config& c, const Config& d) {
  const PermissionsConfig& p = c.permissions;
  if (p != d.permissions) {
    out += "[permissions]\n";
    // An empty mode is read as "ask", and "ask" itself gives no line. The conditional yields a
    // temporary string, which the const reference keeps alive to the end of the if statement.
    if (const std::string& mode = p.mode.empty() ? std::string("ask") : p.mode; mode != "ask") {
      out += "mode = " + Q(mode) + "\n";
    }
    if (!p.deny.empty()) out += "deny = " + renderStringArray(p.deny) + "\n";
    if (!p.allow.empty()) out += "allow = " + renderStringArray(p.allow) + "\n";
    if (!p.ask.empty()) out += "ask = " + renderStringArray(p.ask) + "\n";
    out += "\n";
  }
  const SandboxConfig& s = c.sandbox;
  if (s != d.sandbox) {
    out += "[sandbox]\n";
    if (!s.workspace_root.empty()) out += "workspace_root = " + Q(s.workspace_root) + "\n";
    if (!s.allow_write.empty()) out += "allow_write = " + renderStringArray(s.allow_write) + "\n";
    if (!s.forbid_read.empty()) out += "forbid_read = " + renderStringArray(s.forbid_read) + "\n";
    // Both sides are resolved by BashMode before they are compared, so a stored value that
    // resolves to the default's mode gives no line.
    if (const std::string bash = BashMode(c); bash != BashMode(d)) out += "bash = " + Q(bash) + "\n";
    if (s.network != d.sandbox.network) out += Sprintf("network = %v\n", s.network);
    out += "\n";
  }
  if (c.statusline != d.statusline) {
    out += "[statusline]\n";
    if (!c.statusline.command.empty()) out += "command = " + Q(c.statusline.command) + "\n";
    out += "\n";
  }
}

}  // namespace

// Returns an empty string for a null config, and otherwise compares the project-scoped config made
// by the helper, not the argument itself, with a fresh set of defaults.
std::string RenderTOMLProjectDelta(const Config* cfg_in) {
  if (!cfg_in) return "";
  const Config d = Default();
  const Config c = detail::projectScopedConfigForRender(*cfg_in);
  std::string out;
  // This call has to come first: in TOML a bare key that follows a table header belongs to that
  // table, so config_version or default_model written later would end up in the wrong place.
  TopLevel(out, c, d);
  UI(out, c, d);
  Network(out, c, d);
  Agent(out, c, d);
  // The provider list is written whole or not at all. If one of three entries differs from the
  // defaults, all three are written, because the written list takes the place of the old one.
  if (!c.providers.empty() && c.providers != d.providers) {
    for (const ProviderEntry& p : c.providers) Provider(out, p);
  }
  Tools(out, c, d);
  if (c.lsp != d.lsp) detail::renderLSPConfig(out, c.lsp);
  Skills(out, c, d);
  Safety(out, c, d);
  // Plugins are not compared with the defaults; each entry gets its own [[plugins]] header here,
  // since the shared helper supplies the keys alone.
  for (const PluginEntry& p : c.plugins) {
    out += "[[plugins]]\n";
    detail::renderPluginKeys(out, p);
    out += "\n";
  }
  return out;
}

}  // namespace kestrune::config
