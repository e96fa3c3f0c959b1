// The header, the top-level keys and the tables ui, knowledge, desktop,
// notifications, network and agent of the settings-file rendering.
#include <cmath>

#include "base/format.h"
#include "base/strings.h"
#include "config/accessors.h"
#include "config/knowledge_model.h"
#include "config/render_parts.h"
#include "config/roots.h"
#include "netclient/proxy.h"

namespace kestrune::config::detail {

using strings::TrimSpace;

namespace {

// Trims and lowers the stored mode and accepts just two names. " Keyring " becomes "keyring",
// while an empty or unknown value becomes "auto", so the header writes one of three known words.
std::string normalizeCredentialsStoreMode(std::string_view mode) {
  const std::string m = strings::ToLower(TrimSpace(mode));
  if (m == "file" || m == "keyring") return m;
  return "auto";
}

// A line that is written with the value when set, else as its commented example.
void SetOrExample(std::string& out, const std::string& value, std::string_view written_fmt,
                  std::string_view example) {
  // Empty is the only test, so a value of blanks counts as set and is written.
  if (!value.empty()) {
    // The value arrives at the format already quoted, so written_fmt needs exactly one %s with no
    // quotes around it.
    out += Sprintf(written_fmt, Q(value));
  } else {
    // The example is appended as it stands and does not pass through Sprintf, so it must bring its
    // own comment sign and line end.
    out += example;
  }
}

// Decides between a real system_prompt line and the commented hint. The "full" scope writes the
// prompt even when it is blank or equals the default; the other scopes write it only when it holds
// text and differs. This way a file that merely carries the default prompt does not pin it.
bool ShouldRenderSystemPrompt(const RenderInput& in) {
  if (in.scope == "full") return true;
  const std::string& p = in.cfg.agent.system_prompt;
  return !strings::IsBlank(p) && p != in.d.agent.system_prompt;
}

}  // namespace

// Not part of the documented listing; written only when set, so that a save keeps
// what the user wrote by hand.
void renderGuardian(std::string& out, const AgentConfig& a) {
  // Both keys are written without a header, so the caller must be inside the [agent] table when it
  // calls this. The project delta uses the same function for its own agent table.
  if (!a.guardian_model.empty()) out += "guardian_model = " + Q(a.guardian_model) + "\n";
  // Zero stands for unset, but negative zero compares equal to 0, so the sign bit is tested as
  // well: 0.0 gives no line, -0.0 does. A value that is not a number is unequal to 0 and is
  // written too.
  if (a.guardian_temperature != 0 || std::signbit(a.guardian_temperature)) {
    out += "guardian_temperature = " + formatFloat(a.guardian_temperature) + "\n";
  }
}

// Writes the explanatory comment block and then the bare top-level keys. It has to run before any
// function that writes a table header, because TOML would otherwise assign these keys to that
// table.
void renderHeader(std::string& out, const RenderInput& in) {
  const Config& c = in.cfg;
  out += "# Kestrune configuration.\n";
  out += Sprintf("# Resolution order: flag > project config file > %s > built-in defaults.\n", userConfigDisplayPath());
  out += "# Fields marked user/global only are not overridden by project config files.\n";
  out += "# Secrets are named via api_key_env and stored in Kestrune's global .env; never put keys here.\n\n";
  // A stored version below 1 is replaced by the default's, so the file does not carry 0 or a
  // negative schema number.
  const int64_t version = c.config_version >= 1 ? c.config_version : in.d.config_version;
  out += Sprintf("config_version = %d   # schema marker for diagnostics; old versions may ignore it\n", version);
  out += Sprintf("default_model = %s\n", Q(c.default_model));
  SetOrExample(out, c.language,
               "language      = %s   # ui/model language; empty = auto-detect from $LANG / $KESTRUNE_LANG\n",
               "# language      = \"zh\"   # ui/model language; empty = auto-detect from $LANG / $KESTRUNE_LANG\n");
  // The key is left out for the project scope and written for every other scope, in normalized
  // form.
  if (!in.project()) {
    out += Sprintf(
        "credentials_store = %s   # legacy compatibility; provider keys are saved in Kestrune's global .env\n",
        Q(normalizeCredentialsStoreMode(c.credentials_store)));
  }
  out += "\n";
}

// Writes the [ui] table in full. Settings that are unset or at their plain choice become commented
// examples, so the file shows the available keys without fixing their values.
void renderUI(std::string& out, const RenderInput& in) {
  const Config& c = in.cfg;
  out += "[ui]\n";
  out += Sprintf("theme = %s   # auto|dark|light; CLI colors only; KESTRUNE_THEME can override per run\n",
                 Q(UITheme(c)));
  // The accessor's result decides: if it yields an empty style, the key stays commented out.
  if (const std::string style = UIThemeStyle(c); !style.empty()) {
    out += Sprintf("theme_style = %s   # CLI accent palette; KESTRUNE_THEME_STYLE can override per run\n", Q(style));
  } else {
    out += "# theme_style = \"graphite\"   # graphite|aurora|slate|carbon|nocturne|amber and legacy aliases\n";
  }
  const std::string layout = UIShortcutLayout(c);
  // "classic" is shown as a comment that offers the other choice, so a live shortcut_layout line
  // appears only for a layout other than "classic".
  if (layout == "classic") {
    out += "# shortcut_layout = \"desktop\"   # classic|desktop; compatibility setting; Shift+Tab toggles Plan, Ctrl+Y "
           "toggles YOLO\n";
  } else {
    out += Sprintf(
        "shortcut_layout = %s   # classic|desktop; compatibility setting; Shift+Tab toggles Plan, Ctrl+Y toggles YOLO\n",
        Q(layout));
  }
  // Tests the stored text for blanks, but writes the shape that the accessor resolves from it.
  if (!strings::IsBlank(c.ui.cursor_shape)) {
    out += Sprintf("cursor_shape = %s   # block|underline|bar; text input cursor shape\n", Q(UICursorShape(c)));
  } else {
    out += "# cursor_shape = \"underline\"   # block|underline|bar; text input cursor shape\n";
  }
  // The key appears in this table only for the project scope and only when set. In the other
  // scopes it is left out here; renderDesktop writes a close_behavior of its own.
  if (in.project() && !strings::IsBlank(c.ui.close_behavior)) {
    out += Sprintf(
        "close_behavior = %s   # legacy desktop close behavior; prefer [desktop].close_behavior in user config\n",
        Q(DesktopCloseBehavior(c)));
  }
  // The line is built in two pieces: the text is the same for both values, and false merely puts a
  // comment sign before it. With false the key is therefore absent from the file, and no
  // "show_reasoning = false" is written.
  out += c.ui.show_reasoning ? "" : "# ";
  out += "show_reasoning = true   # CLI: show thinking text by default; false = collapsed (toggle with Ctrl+O)\n";
  out += "\n";
}

// Works on a normalized copy of the knowledge settings, so the mode it writes and the mode it
// tests are the same value.
void renderKnowledge(std::string& out, const Config& cfg) {
  const KnowledgeModelConfig k = NormalizedKnowledgeModelConfig(&cfg);
  out += "[knowledge]\n";
  out += Sprintf("model_mode = %s   # follow_session (recommended) | fixed\n", Q(k.mode));
  // The model reference is written only in "fixed" mode. In any other mode a stored reference is
  // replaced by the commented example and does not reach the file.
  if (k.mode == "fixed") {
    out += Sprintf("model = %s   # configured provider/model used for explicit knowledge organization\n",
                   Q(k.model_ref));
  } else {
    out += "# model = \"provider/model\"   # required only when model_mode = \"fixed\"\n";
  }
  out += "\n";
}

// Takes no scope and no defaults, so nothing here is compared: nearly every key is written with
// the value its accessor resolves, also when the user never set it. Whether the table belongs in a
// given file is for the caller to decide.
void renderDesktop(std::string& out, const Config& cfg) {
  out += "[desktop]\n";
  // An empty result from the accessor means automatic detection and is shown as a commented
  // example, not as an empty string.
  if (const std::string lang = DesktopLanguage(cfg); !lang.empty()) {
    out += Sprintf("language = %s   # desktop UI language; empty/auto = browser/OS auto-detect\n", Q(lang));
  } else {
    out += "# language = \"zh\"   # desktop UI language; empty/auto = browser/OS auto-detect\n";
  }
  out += Sprintf("layout_style = %s   # desktop layout: classic|workbench|creation\n", Q(DesktopLayoutStyle(cfg)));
  out += Sprintf("theme = %s   # desktop only: auto|dark|light\n", Q(DesktopTheme(cfg)));
  out += Sprintf("theme_style = %s   # desktop accent palette\n", Q(DesktopThemeStyle(cfg)));
  out += Sprintf("close_behavior = %s   # desktop: quit|background when the window close button is clicked\n",
                 Q(DesktopCloseBehavior(cfg)));
  out += Sprintf("status_bar_style = %s   # desktop: icon|text metric labels in the bottom status bar\n",
                 Q(DesktopStatusBarStyle(cfg)));
  out += Sprintf("status_bar_items = %s   # desktop: ordered visible bottom status bar items\n",
                 renderStringArray(DesktopStatusBarItems(cfg)));
  out += Sprintf("default_tool_approval_mode = %s   # desktop: Ask/Auto/YOLO default for newly-created sessions\n",
                 Q(DesktopDefaultToolApprovalMode(&cfg)));
  out += Sprintf("check_updates = %v   # desktop: check for new versions on startup\n", DesktopCheckUpdates(&cfg));
  // An empty list leaves no trace here, not even an example line.
  if (!cfg.desktop.provider_access.empty()) {
    out += Sprintf("provider_access = %s   # desktop settings: providers shown on Settings > Model > Access\n",
                   renderStringArray(cfg.desktop.provider_access));
  }
  out += Sprintf("expand_thinking = %v   # desktop: show reasoning text expanded by default; false = collapsed\n",
                 cfg.desktop.expand_thinking);
  out += Sprintf("display_mode = %s   # desktop: standard|compact transcript display mode\n",
                 Q(DesktopDisplayMode(cfg)));
  // The appearance settings are resolved together once, and all lines from density to transparency
  // read that one result.
  const DesktopAppearancePreferences p = DesktopAppearancePreferencesOf(cfg);
  out += Sprintf("density = %s   # desktop: compact|standard|comfortable\n", Q(p.density));
  out += Sprintf("scale = %s   # desktop: small|default|large|xlarge|xxlarge\n", Q(p.scale));
  out += Sprintf("ui_font = %s   # desktop: system|yahei|pingfang|noto|custom\n", Q(p.ui_font));
  // The custom name is written whenever it is non-empty, whatever ui_font says, so a name survives
  // a save while another font is selected. The same holds for code_font_custom below.
  if (!p.ui_font_custom.empty()) {
    out += Sprintf("ui_font_custom = %s   # installed custom UI font name\n", Q(p.ui_font_custom));
  }
  out += Sprintf("code_font = %s   # desktop: system|cascadia|jetbrains|sfmono|custom\n", Q(p.code_font));
  if (!p.code_font_custom.empty()) {
    out += Sprintf("code_font_custom = %s   # installed custom monospace font name\n", Q(p.code_font_custom));
  }
  out += Sprintf("code_size = %d   # desktop code text size in CSS pixels\n", p.code_size);
  out += Sprintf("motion = %s   # desktop: system|reduced\n", Q(p.motion));
  out += Sprintf("contrast = %s   # desktop: system|more\n", Q(p.contrast));
  out += Sprintf("transparency = %s   # desktop: system|reduced\n", Q(p.transparency));
  out += "\n";
}

// The four switches are written as stored, including false, so the table shows its current state
// in full.
void renderNotifications(std::string& out, const Config& cfg) {
  const NotificationsConfig& n = cfg.notifications;
  out += "[notifications]\n";
  out += Sprintf("enabled = %v   # system notifications for CLI and desktop turns; default off\n", n.enabled);
  out += Sprintf("turn_done = %v   # notify when a turn finishes\n", n.turn_done);
  out += Sprintf("approval_request = %v   # notify when a tool approval is waiting\n", n.approval_request);
  out += Sprintf("ask_request = %v   # notify when a question is waiting\n", n.ask_request);
  out += "\n";
}

// Writes [network] and its proxy sub-table with both headers in every case, and shows unset values
// as commented examples. This differs from the project delta, which opens the sub-table only when
// one of its fields is set.
void renderNetwork(std::string& out, const Config& cfg) {
  const NetworkConfig& n = cfg.network;
  out += "[network]\n";
  out += Sprintf("proxy_mode = %s   # auto|env|custom|off; auto currently uses env proxy\n",
                 Q(netclient::NormalizeMode(n.proxy_mode)));
  SetOrExample(out, n.proxy_url, "proxy_url  = %s   # custom override, e.g. socks5://127.0.0.1:7890\n",
               "# proxy_url  = \"socks5://127.0.0.1:7890\"   # optional custom override\n");
  SetOrExample(out, n.no_proxy, "no_proxy   = %s   # honored for proxy_mode = \"custom\"\n",
               "# no_proxy   = \"localhost,127.0.0.1,.local\"   # honored for proxy_mode = \"custom\"\n");
  // From this header on, keys belong to network.proxy, so proxy_url and no_proxy must be written
  // above it.
  out += "\n[network.proxy]\n";
  // An empty type is written as "socks5", the same fallback the project delta uses.
  out += Sprintf("type = %s   # http|https|socks5|socks5h\n", Q(n.proxy.type.empty() ? "socks5" : n.proxy.type));
  SetOrExample(out, n.proxy.server, "server = %s\n", "# server = \"127.0.0.1\"\n");
  // Zero or a negative port counts as unset and gives the example line.
  if (n.proxy.port > 0) {
    out += Sprintf("port = %d\n", n.proxy.port);
  } else {
    out += "# port = 7890\n";
  }
  SetOrExample(out, n.proxy.username, "username = %s\n", "# username = \"\"\n");
  SetOrExample(out, n.proxy.password, "password = %s   # supports ${VAR} expansion\n",
               "# password = \"${KESTRUNE_PROXY_PASSWORD}\"   # optional; supports ${VAR} expansion\n");
  out += "\n";
}

// Writes the [agent] table key by key, with a live line for a set value and a commented example
// otherwise. The scope changes two things: which keys may appear at all, and when the system
// prompt is written out.
void renderAgent(std::string& out, const RenderInput& in) {
  const AgentConfig& a = in.cfg.agent;
  const AgentConfig& d = in.d.agent;
  const bool project = in.project();
  out += "[agent]\n";
  // The prompt goes out untrimmed, unlike in the project delta.
  if (ShouldRenderSystemPrompt(in)) {
    out += "system_prompt = " + renderTOMLPrompt(a.system_prompt) + "\n";
  } else {
    out += "# system_prompt = \"\"\"...\"\"\"   # omit to use the built-in prompt for this version\n";
  }
  SetOrExample(out, a.system_prompt_file, "system_prompt_file = %s\n",
               "# system_prompt_file = \"prompts/system.md\"   # overrides system_prompt when set\n");
  // The step limits are left out for the project scope. Elsewhere a limit is written only if it
  // differs from the default, so an unchanged one stays a comment.
  if (!project) {
    if (a.max_steps == d.max_steps) {
      out += "# max_steps         = 0   # executor tool-call rounds; 0 = no limit\n";
    } else {
      out += Sprintf("max_steps         = %d   # executor tool-call rounds; 0 = no limit\n", a.max_steps);
    }
    if (a.planner_max_steps == d.planner_max_steps) {
      out += "# planner_max_steps = 0    # planner read-only tool-call rounds; 0 = no limit\n";
    } else {
      out += Sprintf("planner_max_steps = %d   # planner read-only tool-call rounds; 0 = no limit\n",
                     a.planner_max_steps);
    }
  }
  out += "temperature       = " + formatFloat(a.temperature) + "\n";
  // Two more keys that the project scope does not get. They are written in every other scope, even
  // at their default.
  if (!project) {
    // "ask" is accepted as another word for "on", so " Ask " is written as "on"; anything else,
    // including an empty value, is written as "off".
    const std::string plan = strings::ToLower(TrimSpace(a.auto_plan));
    out += Sprintf("auto_plan   = %s   # user-level only: off|on; off keeps plan mode manual\n",
                   Q(plan == "on" || plan == "ask" ? "on" : "off"));
    out += Sprintf("memory_compiler = { enabled = %v, verbosity = %s }   # user-level only: observe|compact\n",
                   MemoryCompilerEnabled(&in.cfg), Q(MemoryCompilerVerbosity(&in.cfg)));
  }
  // The resolved language is tested, so a stored value that resolves to "auto" is also shown as
  // the commented example.
  if (const std::string lang = ReasoningLanguage(&in.cfg); lang == "auto") {
    out += "# reasoning_language = \"zh\"   # visible reasoning language: auto|zh|en\n";
  } else {
    out += Sprintf("reasoning_language = %s   # visible reasoning language: auto|zh|en\n", Q(lang));
  }
  SetOrExample(out, a.auto_plan_classifier,
               "auto_plan_classifier = %s   # optional provider/model for borderline auto-plan decisions\n",
               "# auto_plan_classifier = \"deepseek-flash\"   # optional; only used for borderline tasks\n");
  // The four ratios are written in every scope without a comparison or a range check, so a save
  // fixes the current numbers in the file.
  out += "soft_compact_ratio  = " + formatFloat(a.soft_compact_ratio) +
         "   # notice only; keeps cache-first prefix intact\n";
  out += "tool_result_snip_ratio = " + formatFloat(a.tool_result_snip_ratio) +
         "   # snip stale tool results at this fraction before summary compaction\n";
  out += "compact_ratio       = " + formatFloat(a.compact_ratio) +
         "   # try compacting when prompt reaches this fraction\n";
  out += "compact_force_ratio = " + formatFloat(a.compact_force_ratio) + "   # force compacting at this high-water mark\n";
  // Presence decides here, not content: an empty list that was set is written as an empty array,
  // while an unset one gives the example.
  if (a.keep) {
    out += Sprintf("keep                = %s   # compaction keep policy: errors, user_marked\n",
                   renderStringArray(*a.keep));
  } else {
    out += "# keep                = [\"errors\"]   # compaction keep policy: errors, user_marked\n";
  }
  if (a.recent_keep > 0) {
    out += Sprintf("recent_keep         = %d   # minimum recent messages kept verbatim\n", a.recent_keep);
  } else {
    out += "# recent_keep         = 2   # minimum recent messages kept verbatim\n";
  }
  // Writes the resolved setting, so the line is there even when the user stored nothing; the
  // project delta writes it only when a value is stored.
  out += Sprintf(
      "cold_resume_prune   = %v   # elide stale tool results when reopening a session past the provider cache "
      "window\n",
      ColdResumePruneEnabled(&in.cfg));
  // For this list and the next, empty and unset are the same and both lead to the example line.
  if (!a.plan_mode_allowed_tools.empty()) {
    out += Sprintf(
        "plan_mode_allowed_tools = %s   # extra read-only declarations for custom tools; cannot unlock known blocked "
        "tools or unsafe bash\n",
        renderStringArray(a.plan_mode_allowed_tools));
  } else {
    out += "# plan_mode_allowed_tools = [\"custom_reader\"]   # extra read-only declarations; cannot unlock known "
           "blocked tools or unsafe bash\n";
  }
  if (!a.plan_mode_read_only_commands.empty()) {
    out += Sprintf("plan_mode_read_only_commands = %s   # concrete read-only shell prefixes available while planning\n",
                   renderStringArray(a.plan_mode_read_only_commands));
  } else {
    out += "# plan_mode_read_only_commands = [\"gh issue view\", \"gh pr diff\"]   # concrete read-only shell "
           "prefixes; does not allow shell operators or shell interpreters\n";
  }
  SetOrExample(out, a.planner_model, "planner_model = %s   # low-frequency planner (two-model collaboration)\n",
               "# planner_model = \"deepseek-pro\"   # optional: enable two-model collaboration\n");
  SetOrExample(out, a.subagent_model, "subagent_model = %s   # default model for runAs=subagent skills\n",
               "# subagent_model = \"deepseek-pro\"   # optional default for runAs=subagent skills\n");
  // The map is written as one inline table, which keeps the per-skill entries inside [agent]
  // without a header of their own.
  if (!a.subagent_models.empty()) {
    out += Sprintf("subagent_models = %s   # per-skill overrides\n", renderStringMap(a.subagent_models));
  } else {
    out += "# subagent_models = { review = \"deepseek-pro\", security_review = \"deepseek-pro\" }   # per-skill "
           "overrides\n";
  }
  SetOrExample(out, a.subagent_effort, "subagent_effort = %s   # default effort for subagent entry points\n",
               "# subagent_effort = \"high\"   # optional default effort for subagents\n");
  if (!a.subagent_efforts.empty()) {
    out += Sprintf("subagent_efforts = %s   # per-tool/skill effort overrides\n", renderStringMap(a.subagent_efforts));
  } else {
    out += "# subagent_efforts = { review = \"max\", task = \"high\" }   # per-tool/skill effort overrides\n";
  }
  // Compared with the default and not with zero, so a stored 0 is written as a live line unless 0
  // is the default.
  if (a.max_subagent_depth == d.max_subagent_depth) {
    out += "# max_subagent_depth = 2   # nested subagent delegation depth; set 1 to disable nested delegation\n";
  } else {
    out += Sprintf(
        "max_subagent_depth = %d   # nested subagent delegation depth; 1 restores the old single-layer boundary\n",
        a.max_subagent_depth);
  }
  SetOrExample(out, a.output_style, "output_style = %s   # persona/tone folded into the prompt\n",
               "# output_style = \"explanatory\"   # explanatory | learning | concise | custom; empty = default\n");
  // Must stay ahead of any new table header, because the keys it adds belong to [agent].
  renderGuardian(out, a);
  out += "\n";
}

}  // namespace kestrune::config::detail
