// The provider, tool, skill, permission, sandbox and status-line tables of the
// settings-file rendering.
#include <algorithm>

#include "base/format.h"
#include "config/accessors.h"
#include "config/render_parts.h"

namespace kestrune::config::detail {
namespace {

// Appends one [[providers]] element. Optional keys are left out when unset, so reading the file
// back leaves them at their starting value; name, kind, base_url and api_key_env are written even
// when empty.
void renderProvider(std::string& out, const ProviderEntry& p) {
  out += "[[providers]]\n";
  out += "name        = " + Q(p.name) + "\n";
  out += "kind        = " + Q(p.kind) + "\n";
  out += "base_url    = " + Q(p.base_url) + "\n";
  if (!p.chat_url.empty()) {
    out += "chat_url    = " + Q(p.chat_url) +
           "   # optional full chat completions URL; disables automatic /chat/completions suffix\n";
  }
  // A filled models list wins over the single model. Without a list the default is dropped too:
  // default_model "x" beside model "deepseek-v4-flash" gives only the model line.
  if (!p.models.empty()) {
    out += "models      = " + renderStringArray(p.models) + "\n";
    if (!p.default_model.empty()) out += "default     = " + Q(p.default_model) + "\n";
  } else if (!p.model.empty()) {
    out += "model       = " + Q(p.model) + "\n";
  }
  if (!p.models_url.empty()) out += "models_url  = " + Q(p.models_url) + "   # auto-fetch models from this URL on startup\n";
  // Only the name of the environment variable goes into the file. ProviderEntry also holds a
  // resolved api_key, which must stay out of this text.
  out += "api_key_env = " + Q(p.api_key_env) + "\n";
  if (!p.preset_id.empty()) {
    out += "preset_id   = " + Q(p.preset_id) +
           "   # curated preset identity; settings UI uses it to avoid duplicate installs\n";
  }
  if (p.preset_version > 0) out += Sprintf("preset_version = %d\n", p.preset_version);
  if (!p.headers.empty()) {
    out += "headers     = " + renderStringMap(p.headers) + "   # extra static request headers; keep secrets in api_key_env\n";
  }
  // The key is written as a table, so a value that is not an object, such as null or an array, is
  // skipped just like an empty object.
  if (p.extra_body.is_object() && !p.extra_body.empty()) {
    out += "extra_body  = " + renderAnyMap(p.extra_body) +
           "   # extra top-level JSON request body fields for compatible gateways\n";
  }
  if (p.auth_header) {
    out += "auth_header = true   # Anthropic-compatible: send Authorization: Bearer <api_key> instead of x-api-key\n";
  }
  if (!p.balance_url.empty()) {
    out += "balance_url = " + Q(p.balance_url) + "   # optional; wallet-balance endpoint shown in the status bar\n";
  }
  if (p.context_window > 0) {
    out += Sprintf("context_window = %d   # tokens; compaction triggers near this limit\n", p.context_window);
  }
  if (p.price) out += "price       = " + renderPricingInline(p.price) + "   # provider-wide fallback, per 1M tokens\n";
  if (!p.prices.empty()) out += "prices      = " + renderPricingMap(p.prices) + "   # per-model prices, per 1M tokens\n";
  if (!p.thinking.empty()) out += "thinking    = " + Q(p.thinking) + "\n";
  if (!p.effort.empty()) out += "effort      = " + Q(p.effort) + "\n";
  if (p.vision) out += "vision      = true   # provider accepts image input for all listed models\n";
  // Unset and empty differ here: an unset list writes nothing, while an empty one is written as
  // vision_models = [] and reads back as a list that names no model.
  if (p.vision_models) {
    out += "vision_models = " + renderStringArray(*p.vision_models) +
           "   # models in this provider that accept image input\n";
  }
  if (!p.vision_detail.empty()) {
    out += "vision_detail = " + Q(p.vision_detail) + "   # openai image detail hint: low|high; empty = auto\n";
  }
  if (!p.reasoning_protocol.empty()) {
    out += "reasoning_protocol = " + Q(p.reasoning_protocol) +
           "   # auto|deepseek|openai|none; overrides model/endpoint reasoning detection\n";
  }
  if (!p.supported_efforts.empty()) {
    out += "supported_efforts = " + renderStringArray(p.supported_efforts) +
           "   # custom /effort levels exposed by this provider; overrides the built-in Kind/BaseURL default\n";
  }
  if (!p.default_effort.empty()) {
    out += "default_effort    = " + Q(p.default_effort) +
           "   # used when /effort is auto or unset; must be one of supported_efforts\n";
  }
  if (!p.model_overrides.empty()) {
    out += "model_overrides   = " + renderModelOverrides(p.model_overrides) +
           "   # per-model reasoning/vision overrides for mixed gateways\n";
  }
  if (p.no_proxy) out += "no_proxy    = true   # reach this base_url directly, never via the proxy\n";
  out += "\n";
}

// Appends [skills]. A setting with no value appears as a commented example instead of a live key,
// so the file shows what can be set without setting it.
void renderSkills(std::string& out, const Config& cfg) {
  const SkillsConfig& s = cfg.skills;
  out += "[skills]\n";
  if (!s.paths.empty()) {
    out += "paths = " + renderStringArray(s.paths) + "   # extra custom skill roots\n";
  } else {
    out += "# paths = [\"~/my-skills\", \"../shared/skills\"]   # extra custom skill roots\n";
  }
  if (!s.excluded_paths.empty()) {
    out += "excluded_paths = " + renderStringArray(s.excluded_paths) + "   # skill roots hidden from discovery\n";
  } else {
    out += "# excluded_paths = [\"~/.agents/skills\"]   # hide convention roots without deleting folders\n";
  }
  // The raw field decides whether the key is live, since 0 means unset, but the number written
  // comes from SkillMaxDepth. So 9 is written as 5, -2 as 1, and 0 leaves the commented example.
  if (s.max_depth == 0) {
    out += "# max_depth = 3   # nested scan depth; set 1 for legacy root-only discovery\n";
  } else {
    out += Sprintf("max_depth = %d   # nested scan depth; default 3, set 1 for legacy root-only discovery\n",
                   SkillMaxDepth(&cfg));
  }
  // Emptiness is tested on what DisabledSkillNames returns, not on the raw field, so the live line
  // is never an empty list.
  if (const std::vector<std::string> disabled = DisabledSkillNames(cfg); !disabled.empty()) {
    out += "disabled_skills = " + renderStringArray(disabled) +
           "   # hidden from the prompt, slash invocation, and skill tools\n\n";
  } else {
    out += "# disabled_skills = [\"review\"]   # hide noisy or unwanted skills\n\n";
  }
}

void renderPermissions(std::string& out, const Config& cfg) {
  const PermissionsConfig& p = cfg.permissions;
  out += "[permissions]\n";
  out += "# Per-call gating. mode = writer fallback when no rule matches: ask|allow|deny.\n";
  out += "# Readers always default to allow. Precedence: deny > ask > allow > fallback.\n";
  out += "# Rules are \"Tool\" or \"Tool(specifier)\"; e.g. Bash(go test:*), Edit(src/**).\n";
  // An empty mode is spelled out as ask. Other text is written as held, without trimming or case
  // folding: " Allow" stays " Allow".
  out += "mode  = " + Q(p.mode.empty() ? "ask" : p.mode) + "\n";
  renderRuleList(out, "deny", p.deny, "[\"Bash(rm -rf*)\", \"Bash(git push*)\"]   # hard-blocked in every mode");
  renderRuleList(out, "allow", p.allow, "[\"Bash(go test:*)\", \"Bash(git status:*)\"]   # never prompted");
  renderRuleList(out, "ask", p.ask, "[\"Edit(src/**)\"]   # force a prompt even if otherwise allowed");
  out += "\n";
}

// Appends [sandbox]. The root and the directory lists are live only when filled and commented
// otherwise, while bash and network are written in every case.
void renderSandbox(std::string& out, const Config& cfg) {
  const SandboxConfig& s = cfg.sandbox;
  out += "[sandbox]\n";
  out += "# Confine tool blast radius. File-writers (write_file/edit_file/multi_edit/move_file)\n";
  out += "# may only write under workspace_root (empty = current dir) and allow_write extras.\n";
  out += "# bash = \"off\" is the Kestrune default and runs commands without OS isolation.\n";
  out += "# Set \"enforce\" to jail each command; without an available OS sandbox, execution is refused. network allows "
         "egress.\n";
  if (!s.workspace_root.empty()) {
    out += "workspace_root = " + Q(s.workspace_root) + "\n";
  } else {
    out += "# workspace_root = \"\"            # default: current working directory\n";
  }
  if (!s.allow_write.empty()) {
    out += "allow_write = " + renderStringArray(s.allow_write) + "\n";
  } else {
    out += "# allow_write = [\"/tmp\"]          # extra dirs writers may also modify\n";
  }
  if (!s.forbid_read.empty()) {
    out += "forbid_read = " + renderStringArray(s.forbid_read) + "\n";
  } else {
    out += "# forbid_read = []                  # dirs the agent cannot read or list\n";
  }
  // The value comes from BashMode, not from s.bash: " enforce" with its leading space is written
  // as off, so the file shows the effective mode.
  out += "bash    = " + Q(BashMode(cfg)) + "\n";
  // Written for true and false alike; leaving out false would let the reader's starting value take
  // its place.
  out += Sprintf("network = %v\n", s.network);
  out += "\n";
}

void renderStatusLine(std::string& out, const Config& cfg) {
  out += "[statusline]\n";
  out += "# A custom status line: a command whose first stdout line replaces the built-in\n";
  out += "# data row. It receives {\"model\",\"contextUsed\",\"contextWindow\",\"cwd\"} as JSON on stdin.\n";
  if (!cfg.statusline.command.empty()) {
    out += "command = " + Q(cfg.statusline.command) + "\n";
  } else {
    out += "# command = \"my-statusline.sh\"\n";
  }
  out += "\n";
}

// Read by the configuration but absent from the documented listing; written when set
// so that a save of the user file keeps what the user wrote by hand.
void renderSearch(std::string& out, const SearchConfig& s) {
  // Either field alone is enough for the table, and with both empty not even the header is
  // written. With just rg_path set, the result is the header, that line and a blank line.
  if (s.engine.empty() && s.rg_path.empty()) return;
  out += "[tools.search]\n";
  if (!s.engine.empty()) out += "engine = " + Q(s.engine) + "\n";
  if (!s.rg_path.empty()) out += "rg_path = " + Q(s.rg_path) + "\n";
  out += "\n";
}

}  // namespace

// Keeps the order of cfg.providers, which is also the order of the array a TOML reader builds. An
// empty list appends nothing.
void renderProviders(std::string& out, const Config& cfg) {
  for (const ProviderEntry& p : cfg.providers) renderProvider(out, p);
}

// Appends [tools] and its sub-tables. A TOML header ends the table before it, so the plain tools
// keys must all come before [tools.background_jobs]; a key added later would land in the wrong
// table.
void renderTools(std::string& out, const Config& cfg) {
  const ToolsConfig& t = cfg.tools;
  out += "[tools]\n";
  if (!t.enabled.empty()) {
    out += "enabled = " + renderStringArray(t.enabled) + "\n";
  } else {
    out += "enabled = []   # empty = all built-in tools\n";
  }
  // The accessor's result is written, not the raw field: -5 becomes 120, while 0 is kept because
  // it means no cap.
  out += Sprintf("bash_timeout_seconds = %d   # foreground safety cap; set 0 for no tool-local cap\n",
                 BashTimeoutSeconds(cfg));
  // Zero does not switch this cap off; the accessor turns it into 300.
  out += Sprintf(
      "mcp_call_timeout_seconds = %d   # default MCP call safety cap; per-plugin/tool overrides may raise it\n\n",
      MCPCallTimeoutSeconds(cfg));
  out += "[tools.background_jobs]\n";
  // Large values are cut, so 100000 is written as 86400; 0 passes through and disables the
  // warning.
  out += Sprintf(
      "stalled_warning_seconds = %d   # warn once per background job after this many quiet seconds; 0 disables\n\n",
      BackgroundJobStalledWarningSeconds(cfg));
  out += "[tools.shell]\n";
  if (!t.shell.prefer.empty()) {
    out += "prefer = " + Q(t.shell.prefer) + "   # auto|bash|powershell|pwsh; empty/default = auto-detect\n";
  } else {
    out += "# prefer = \"auto\"   # auto|bash|powershell|pwsh; empty/default = auto-detect\n";
  }
  if (!t.shell.path.empty()) {
    out += "path   = " + Q(t.shell.path) + "   # absolute path to the shell executable; empty = PATH lookup\n\n";
  } else {
    out += "# path   = \"/opt/homebrew/bin/bash\"   # absolute path to the shell executable; empty = PATH lookup\n\n";
  }
  renderSearch(out, t.search);
}

// Appends four tables, the status line included although the name stops at the sandbox. Reordering
// the calls changes the rendered bytes and with them the golden files.
void renderSkillsToSandbox(std::string& out, const Config& cfg) {
  renderSkills(out, cfg);
  renderPermissions(out, cfg);
  renderSandbox(out, cfg);
  renderStatusLine(out, cfg);
}

}  // namespace kestrune::config::detail
