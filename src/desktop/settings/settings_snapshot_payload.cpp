// The snapshot payload against the configuration: the safe-text rule, capture (which
// normalises what it may keep and leaves out what it may not), apply (which checks
// everything first), the change list a restore would make, and whether an automatic
// snapshot can restore the field a risky change is about to alter.
#include <algorithm>

#include "base/strings.h"
#include "config/accessors.h"
#include "config/knowledge_model.h"
#include "config/setters.h"
#include "desktop/settings/settings_models.h"
#include "desktop/settings/settings_snapshots.h"
#include "netclient/proxy.h"

namespace kestrune::desktop {

namespace {

// The match is exact, including case and spaces. The capture helpers below lower and trim a value
// before asking, while the validators ask about the payload as it stands, so a document holding
// "Bash" is refused rather than folded to "bash".
bool OneOfSnapshot(std::string_view v, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

std::string SnapshotLowerTrim(std::string_view s) { return strings::ToLower(strings::TrimSpace(s)); }

// "ask" counts as on here, so "Ask " is recorded as "on". Whatever else the configuration holds,
// an empty string included, becomes "off", which keeps the result within the two words
// ValidSettingsSnapshotModels accepts.
std::string SnapshotAutoPlan(std::string_view s) {
  const std::string v = SnapshotLowerTrim(s);
  return v == "on" || v == "ask" ? "on" : "off";
}
// An unknown or empty mode becomes "ask", so a misspelt value is never recorded as "allow" or
// "deny".
std::string SnapshotPermissionMode(std::string_view s) {
  const std::string v = SnapshotLowerTrim(s);
  return v == "allow" || v == "deny" ? v : "ask";
}
std::string SnapshotSandboxBash(std::string_view s) { return SnapshotLowerTrim(s) == "enforce" ? "enforce" : "off"; }
// "auto" is both a valid choice and the fallback, so it reaches the result without being listed.
std::string SnapshotShell(std::string_view s) {
  const std::string v = SnapshotLowerTrim(s);
  return OneOfSnapshot(v, {"bash", "powershell", "pwsh"}) ? v : "auto";
}
// "socks5" is the fallback as well as a valid type: "SOCKS5H " gives "socks5h", while "ftp" and ""
// both give "socks5".
std::string SnapshotProxyType(std::string_view s) {
  const std::string v = SnapshotLowerTrim(s);
  return OneOfSnapshot(v, {"http", "https", "socks5h"}) ? v : "socks5";
}

// Nullopt means the value was left out, and applying the payload then leaves the current setting
// alone. An empty string is different: it passes the text rule, is recorded as present, and clears
// the setting on restore. Trimming comes first because the text rule refuses surrounding spaces.
std::optional<std::string> SafeSettingsSnapshotPointer(std::string_view s) {
  std::string v = strings::Trimmed(s);
  if (!SafeSettingsSnapshotText(v)) return std::nullopt;
  return v;
}

// One refused rule drops the whole list, not just that rule. A shortened list would replace the
// full one on restore and lose the rule silently, whereas nullopt leaves the current list in
// place. An empty list is returned as present, and restoring it empties the configured list.
std::optional<std::vector<std::string>> SafeSettingsSnapshotList(const std::vector<std::string>& rules) {
  std::vector<std::string> out;
  for (const std::string& r : rules) {
    std::string v = strings::Trimmed(r);
    if (!SafeSettingsSnapshotRule(v)) return std::nullopt;
    out.push_back(std::move(v));
  }
  return out;
}

// The status-bar items as the configuration normalises them.
std::vector<std::string> ConfigStatusBarItems(const std::vector<std::string>& items) {
  // The accessor takes a whole configuration, so the items are placed in a default one and read
  // back.
  config::Config fresh = config::Default();
  fresh.desktop.status_bar_items = items;
  return config::DesktopStatusBarItems(fresh);
}

// Here the payload must already be in normal form, since nothing is corrected. The status-bar
// items have to equal their own normalised list, so one that the accessor would change is refused.
// An empty language is accepted, but the other choices must be named.
bool ValidSettingsSnapshotGeneral(const SettingsSnapshotGeneral& g) {
  return OneOfSnapshot(g.language, {"", "en", "zh", "zh-TW"}) &&
         OneOfSnapshot(g.layout_style, {"classic", "workbench", "creation"}) &&
         OneOfSnapshot(g.close_behavior, {"quit", "background"}) &&
         OneOfSnapshot(g.display_mode, {"standard", "compact"}) &&
         OneOfSnapshot(g.status_bar_style, {"icon", "text"}) &&
         g.status_bar_items == ConfigStatusBarItems(g.status_bar_items) &&
         OneOfSnapshot(g.default_tool_approval_mode, {"ask", "auto", "yolo"});
}

// An absent value passes, because leaving a value out is how capture reports that it could not
// keep it.
bool SafeOptional(const std::optional<std::string>& v) { return !v || SafeSettingsSnapshotText(*v); }

// Model names and the effort are checked only as text, not looked up. Whether a fixed knowledge
// model exists is settled later, in ApplySnapshotPayload, where a configuration is at hand.
bool ValidSettingsSnapshotModels(const SettingsSnapshotModels& m) {
  if (!SafeOptional(m.default_model) || !SafeOptional(m.planner_model) || !SafeOptional(m.subagent_model) ||
      !SafeOptional(m.subagent_effort)) {
    return false;
  }
  // The mode and the reference are only meaningful together, so both are present or both absent.
  // Capture keeps to this by resetting the pair when either half is refused.
  if (m.knowledge_model_mode.has_value() != m.knowledge_model_ref.has_value()) return false;
  if (m.knowledge_model_mode) {
    if (!SafeSettingsSnapshotText(*m.knowledge_model_mode) || !SafeSettingsSnapshotText(*m.knowledge_model_ref))
      return false;
    // Two shapes are allowed: "fixed" with a reference, and "follow_session" with an empty one.
    // "fixed" with "" fails, and so does "follow_session" with a model name beside it.
    const bool fixed = *m.knowledge_model_mode == "fixed" && !m.knowledge_model_ref->empty();
    const bool follow = *m.knowledge_model_mode == "follow_session" && m.knowledge_model_ref->empty();
    if (!fixed && !follow) return false;
  }
  return OneOfSnapshot(m.auto_plan, {"on", "off"});
}

// An absent list passes and so does an empty one. A list that is present is held to the count
// limit, and each entry to the rule check, which refuses an empty string.
bool ValidSnapshotRules(const std::optional<std::vector<std::string>>& rules) {
  if (!rules) return true;
  if (rules->size() > kSettingsSnapshotRuleLimit) return false;
  return std::all_of(rules->begin(), rules->end(), [](const std::string& r) { return SafeSettingsSnapshotRule(r); });
}

bool ValidSettingsSnapshotPermissions(const SettingsSnapshotPermissions& p) {
  return OneOfSnapshot(p.mode, {"ask", "allow", "deny"}) && ValidSnapshotRules(p.allow) &&
         ValidSnapshotRules(p.ask) && ValidSnapshotRules(p.deny);
}

bool ValidSettingsSnapshotSandbox(const SettingsSnapshotSandbox& s) {
  return OneOfSnapshot(s.bash, {"enforce", "off"}) && OneOfSnapshot(s.shell, {"auto", "bash", "powershell", "pwsh"});
}

// Port 0 is accepted because capture writes 0 for a configured port outside the range; 65536 is
// refused.
bool ValidSettingsSnapshotNetwork(const SettingsSnapshotNetwork& n) {
  return OneOfSnapshot(n.proxy_mode, {"auto", "env", "custom", "off"}) &&
         OneOfSnapshot(n.type, {"http", "https", "socks5", "socks5h"}) && n.port >= 0 && n.port <= 65535;
}

// Writes the payload into cfg; resolve says whether a fixed knowledge model is
// resolved in cfg or only checked for its form.
Error ApplySnapshotPayload(config::Config& cfg, const SettingsSnapshotPayload& p, bool resolve) {
  // All five group checks come before the first write to cfg, so a payload with a bad word or port
  // is turned away before it has changed a setting.
  if (!ValidSettingsSnapshotGeneral(p.general) || !ValidSettingsSnapshotModels(p.models) ||
      !ValidSettingsSnapshotPermissions(p.permissions) || !ValidSettingsSnapshotSandbox(p.sandbox) ||
      !ValidSettingsSnapshotNetwork(p.network)) {
    return kErrSettingsSnapshotCorrupt;
  }
  {
    // The appearance setter can refuse its input, and it has its own rules that are not repeated
    // here. Trying it on a copy finds a refusal before the writes below begin.
    config::Config trial = cfg;
    if (config::SetDesktopAppearancePreferences(trial, ConfigPreferences(p.appearance)))
      return kErrSettingsSnapshotCorrupt;
  }
  auto& d = cfg.desktop;
  d.language = p.general.language;
  d.layout_style = p.general.layout_style;
  d.close_behavior = p.general.close_behavior;
  d.display_mode = p.general.display_mode;
  d.status_bar_style = p.general.status_bar_style;
  d.status_bar_items = std::vector<std::string>(p.general.status_bar_items);
  d.default_tool_approval_mode = p.general.default_tool_approval_mode;
  d.expand_thinking = p.general.expand_thinking;
  const SettingsSnapshotModels& m = p.models;
  // An optional that is absent leaves the configured value as it was; a present empty string
  // overwrites it. The default model goes in before the knowledge model, so the resolver below
  // sees cfg with the snapshot's default already set.
  if (m.default_model) cfg.default_model = *m.default_model;
  if (m.knowledge_model_mode && m.knowledge_model_ref) {
    if (*m.knowledge_model_mode == "fixed") {
      std::string ref = *m.knowledge_model_ref;
      // Resolving needs the configuration that will use the model. ValidateSettingsSnapshotPayload
      // works on config::Default() and passes false, so the reference is then kept as written.
      if (resolve) {
        Result<std::string> resolved = SelectableDesktopModelRef(cfg, ref);
        // The resolver's own error is wrapped, so the caller can still match the corrupt-snapshot
        // error and also see why the model was refused.
        if (!resolved) return Errorf("%w: %v", kErrSettingsSnapshotCorrupt, resolved.error());
        ref = std::move(*resolved);
      }
      cfg.knowledge = config::KnowledgeConfig{"fixed", std::move(ref)};
    } else {
      cfg.knowledge = config::KnowledgeConfig{"follow_session", ""};
    }
  }
  if (m.planner_model) cfg.agent.planner_model = *m.planner_model;
  if (m.subagent_model) cfg.agent.subagent_model = *m.subagent_model;
  if (m.subagent_effort) cfg.agent.subagent_effort = *m.subagent_effort;
  cfg.agent.auto_plan = m.auto_plan;
  cfg.permissions.mode = p.permissions.mode;
  // The mode above is always replaced, but each rule list only when the snapshot holds it. A
  // snapshot without an allow list can therefore restore the mode and keep today's allow rules.
  if (p.permissions.allow) cfg.permissions.allow = *p.permissions.allow;
  if (p.permissions.ask) cfg.permissions.ask = *p.permissions.ask;
  if (p.permissions.deny) cfg.permissions.deny = *p.permissions.deny;
  cfg.sandbox.bash = p.sandbox.bash;
  cfg.sandbox.network = p.sandbox.network;
  cfg.tools.shell.prefer = p.sandbox.shell;
  cfg.network.proxy_mode = p.network.proxy_mode;
  cfg.network.proxy.type = p.network.type;
  cfg.network.proxy.port = p.network.port;
  // This is the call already tried on the copy, now made on cfg itself; its result is still
  // checked.
  if (config::SetDesktopAppearancePreferences(cfg, ConfigPreferences(p.appearance)))
    return kErrSettingsSnapshotCorrupt;
  d.check_updates = p.updates.check_updates;
  return {};
}

// The change rows.
class SnapshotChangeList {
 public:
  // The reserve matches the largest possible list: 8 general rows, 6 for models, 4 for
  // permissions, 3 for sandbox, 3 for network, 10 for appearance and 1 for updates make 35.
  SnapshotChangeList() { rows_.reserve(35); }
  // Equal values add no row. Otherwise both sides carry the label as a prefix: a language going
  // from "en" to "zh" gives "language:en" and "language:zh". The closing false marks the values as
  // shown.
  void Text(std::string_view domain, std::string_view field, std::string_view label, const std::string& before,
            const std::string& after) {
    if (before == after) return;
    rows_.push_back({std::string(domain), std::string(field), Sprintf("%s:%s", label, before),
                     Sprintf("%s:%s", label, after), false});
  }
  void Flag(std::string_view domain, std::string_view field, bool before, bool after) {
    if (before == after) return;
    rows_.push_back({std::string(domain), std::string(field), before ? "boolean:on" : "boolean:off",
                     after ? "boolean:on" : "boolean:off", false});
  }
  // The row says that the field would change but carries two empty strings, with the last member
  // true so that a reader can tell this from a change between empty values.
  void Hidden(std::string_view domain, std::string_view field, bool differs) {
    if (differs) rows_.push_back({std::string(domain), std::string(field), "", "", true});
  }
  // A value the snapshot holds, shown beside the current one (none when absent).
  void TextOptional(std::string_view domain, std::string_view field, std::string_view label,
                    const std::optional<std::string>& before, const std::optional<std::string>& after) {
    // A value the snapshot does not hold would be left alone by a restore, so it gets no row even
    // when a current value exists. The reverse case, unset now and "x" in the snapshot, is shown
    // as "model:" against "model:x".
    if (!after.has_value() || before == after) return;
    if (before.value_or("") == *after) {
      Hidden(domain, field, true);  // unset now, set to nothing there: no words tell them apart
      return;
    }
    Text(domain, field, label, before.value_or(""), *after);
  }
  template <class T>
  void HiddenOptional(std::string_view domain, std::string_view field, const std::optional<T>& before,
                      const std::optional<T>& after) {
    // The comparison includes presence: a current list that could not be captured differs from the
    // list the snapshot holds, and the row appears.
    Hidden(domain, field, after.has_value() && before != after);
  }
  // The rows are moved out, so the list is finished with after this call.
  std::vector<SettingsSnapshotChangeView> Take() { return std::move(rows_); }

 private:
  std::vector<SettingsSnapshotChangeView> rows_;
};

// Presence is what counts, not content: an unset planner model is captured as "" and passes. A
// single nullopt means that a restore could not bring back the whole configuration.
bool SnapshotCapturesEveryOptional(const SettingsSnapshotPayload& p) {
  const SettingsSnapshotModels& m = p.models;
  return m.default_model && m.planner_model && m.subagent_model && m.subagent_effort && m.knowledge_model_mode &&
         m.knowledge_model_ref && p.permissions.allow && p.permissions.ask && p.permissions.deny;
}

// The answer comes from a real capture of cfg, so it follows whatever capture leaves out. If one
// allow rule fails the rule check, "permissions-allow" is not recoverable while "permissions-mode"
// still is. An empty field stands for the group and needs all three lists; an unknown name is
// never covered.
Error ValidatePermissionsSnapshotRecoveryCoverage(const config::Config& cfg, std::string_view field) {
  const SettingsSnapshotPermissions p = CaptureSettingsSnapshotPayload(cfg).permissions;
  bool covered = false;
  if (field == "permissions-mode") covered = true;
  if (field == "permissions-allow") covered = p.allow.has_value();
  if (field == "permissions-ask") covered = p.ask.has_value();
  if (field == "permissions-deny") covered = p.deny.has_value();
  if (field.empty()) covered = p.allow && p.ask && p.deny;
  return covered ? Error() : kErrSettingsChangeNotRecoverable;
}

}  // namespace

// A leading slash or double backslash counts as a path, and so does a drive letter with a colon
// and a separator, such as "C:/x". A slash further in does not, so a reference like "vendor/model"
// passes.
bool SettingsSnapshotContainsPath(std::string_view s) {
  s = strings::TrimSpace(s);
  if (strings::HasPrefix(s, "/") || strings::HasPrefix(s, "\\\\")) return true;
  if (s.size() >= 3 && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z')) && s[1] == ':' &&
      (s[2] == '/' || s[2] == '\\')) {
    return true;
  }
  // These markers find a home or system folder in the middle of a text, as in "cat /home/x", which
  // the prefix tests above miss. The match is case-sensitive.
  for (std::string_view marker : {"/Users/", "/home/", "/var/", "\\\\Users\\\\", "\\\\home\\\\"})
    if (strings::Contains(s, marker)) return true;
  return false;
}

// Empty text passes, and callers that need a value must check that themselves, as the rule check
// does. The limit of 256 is in bytes, so text outside ASCII reaches it with fewer characters.
bool SafeSettingsSnapshotText(std::string_view s) {
  if (s.empty()) return true;
  if (!strings::ValidUTF8(s) || s.size() > 256 || strings::TrimSpace(s) != s) return false;
  // The unsigned type matters: where plain char is signed, the bytes of a multi-byte UTF-8
  // character would be negative, fall below 0x20 and be refused as control characters.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return false;
  return !SettingsSnapshotContainsPath(s);
}

// A rule must not be empty, and its argument must not start with a path separator. "Read(/etc/x)"
// neither starts with a slash nor contains a marker of the path check, so only the "(/" test
// catches it.
bool SafeSettingsSnapshotRule(std::string_view s) {
  return !s.empty() && SafeSettingsSnapshotText(s) && !strings::Contains(s, "(/") && !strings::Contains(s, "(\\");
}

// Capture cannot report an error. A field with a fixed set of words is folded to one of them, and
// free text that fails the check is left out as nullopt. Code that must know whether something was
// left out asks ValidateSettingsSnapshotRecoveryCoverage.
SettingsSnapshotPayload CaptureSettingsSnapshotPayload(const config::Config& cfg) {
  SettingsSnapshotPayload p;
  SettingsSnapshotGeneral& g = p.general;
  g.language = config::DesktopLanguage(cfg);
  g.layout_style = config::DesktopLayoutStyle(cfg);
  g.close_behavior = config::DesktopCloseBehavior(cfg);
  g.display_mode = config::DesktopDisplayMode(cfg);
  g.status_bar_style = config::DesktopStatusBarStyle(cfg);
  g.status_bar_items = config::DesktopStatusBarItems(cfg);
  g.default_tool_approval_mode = config::NormalizeToolApprovalMode(cfg.desktop.default_tool_approval_mode);
  g.expand_thinking = cfg.desktop.expand_thinking;
  SettingsSnapshotModels& m = p.models;
  m.default_model = SafeSettingsSnapshotPointer(cfg.default_model);
  const config::KnowledgeModelConfig km = config::NormalizedKnowledgeModelConfig(&cfg);
  m.knowledge_model_mode = SafeSettingsSnapshotPointer(km.mode);
  m.knowledge_model_ref = SafeSettingsSnapshotPointer(km.model_ref);
  // Half a pair would fail validation and make the whole snapshot corrupt, so losing one half
  // drops both.
  if (!m.knowledge_model_mode || !m.knowledge_model_ref) {
    m.knowledge_model_mode.reset();
    m.knowledge_model_ref.reset();
  }
  m.planner_model = SafeSettingsSnapshotPointer(cfg.agent.planner_model);
  m.subagent_model = SafeSettingsSnapshotPointer(cfg.agent.subagent_model);
  m.subagent_effort = SafeSettingsSnapshotPointer(cfg.agent.subagent_effort);
  m.auto_plan = SnapshotAutoPlan(cfg.agent.auto_plan);
  p.permissions.mode = SnapshotPermissionMode(cfg.permissions.mode);
  p.permissions.allow = SafeSettingsSnapshotList(cfg.permissions.allow);
  p.permissions.ask = SafeSettingsSnapshotList(cfg.permissions.ask);
  p.permissions.deny = SafeSettingsSnapshotList(cfg.permissions.deny);
  p.sandbox = {SnapshotSandboxBash(cfg.sandbox.bash), cfg.sandbox.network, SnapshotShell(cfg.tools.shell.prefer)};
  // A port outside the range is recorded as 0, which validation accepts: 70000 becomes 0, while
  // 8080 stays as it is.
  const int64_t port = cfg.network.proxy.port;
  p.network = {netclient::NormalizeMode(cfg.network.proxy_mode), SnapshotProxyType(cfg.network.proxy.type),
               port >= 0 && port <= 65535 ? port : 0};
  p.appearance = SnapshotFromConfig(cfg, false);
  // The font name and its custom text are changed together, since "custom" without the text would
  // name no font. The payload then shows "system" with no sign that a font was dropped, which is
  // why the bulk-restore check reads the fonts from the configuration again.
  if (!SafeSettingsSnapshotText(p.appearance.ui_font_custom)) {
    p.appearance.ui_font = "system";
    p.appearance.ui_font_custom.clear();
  }
  if (!SafeSettingsSnapshotText(p.appearance.code_font_custom)) {
    p.appearance.code_font = "system";
    p.appearance.code_font_custom.clear();
  }
  p.updates.check_updates = config::DesktopCheckUpdates(&cfg);
  return p;
}

// The reference of a fixed knowledge model is resolved in the caller's cfg, so a snapshot that
// validates can still be refused here when the model cannot be selected.
Error ApplySettingsSnapshotPayload(config::Config& cfg, const SettingsSnapshotPayload& payload) {
  return ApplySnapshotPayload(cfg, payload, true);
}

// Validation is a full apply to a throwaway default configuration, so a rule added to the apply
// path also holds for stored documents. Whatever the cause, the caller gets the one plain corrupt
// error.
Error ValidateSettingsSnapshotPayload(const SettingsSnapshotPayload& payload) {
  config::Config fresh = config::Default();
  return ApplySnapshotPayload(fresh, payload, false) ? kErrSettingsSnapshotCorrupt : Error();
}

// The first side of each row is the current value and the second is what a restore would set. A
// new payload field needs a row here, and the reserve and the recoverable-field count have to grow
// with it.
std::vector<SettingsSnapshotChangeView> SettingsSnapshotChanges(const SettingsSnapshotPayload& cur,
                                                                const SettingsSnapshotPayload& snap) {
  SnapshotChangeList c;
  const auto &a = cur.general, &b = snap.general;
  c.Text("general", "general-language", "language", a.language, b.language);
  c.Text("general", "general-layout-style", "layout", a.layout_style, b.layout_style);
  c.Text("general", "general-close-behavior", "close", a.close_behavior, b.close_behavior);
  c.Text("general", "general-display-mode", "display", a.display_mode, b.display_mode);
  c.Text("general", "general-status-bar-style", "statusbar", a.status_bar_style, b.status_bar_style);
  // Item names, model references, a port, fonts and a size hold nothing secret: a
  // person deciding on a restore is shown them. The permission rules may quote a
  // command line with a token in it, and stay hidden.
  c.Text("general", "general-status-bar-items", "items", strings::Join(a.status_bar_items, ", "),
         strings::Join(b.status_bar_items, ", "));
  c.Text("general", "general-default-tool-approval-mode", "approval", a.default_tool_approval_mode,
         b.default_tool_approval_mode);
  c.Flag("general", "general-expand-thinking", a.expand_thinking, b.expand_thinking);
  const auto &ma = cur.models, &mb = snap.models;
  c.TextOptional("models", "default-new-session-model", "model", ma.default_model, mb.default_model);
  // The mode and reference make one row between them, and only when the snapshot holds both, which
  // is also the condition for applying them.
  if (mb.knowledge_model_mode && mb.knowledge_model_ref &&
      (ma.knowledge_model_mode != mb.knowledge_model_mode || ma.knowledge_model_ref != mb.knowledge_model_ref)) {
    const auto knowledge = [](const SettingsSnapshotModels& m) {
      if (!m.knowledge_model_mode) return std::string();
      return *m.knowledge_model_mode == "fixed" ? m.knowledge_model_ref.value_or("") : *m.knowledge_model_mode;
    };
    const std::string before = knowledge(ma), after = knowledge(mb);
    // Different pairs can read the same: a fixed model named "follow_session" and the
    // follow_session mode both give that word. Text would drop such a row as unchanged, so it is
    // added as a hidden one.
    if (before == after) {
      c.Hidden("models", "knowledge-model", true);
    } else {
      c.Text("models", "knowledge-model", "model", before, after);
    }
  }
  c.TextOptional("models", "models-planner-model", "model", ma.planner_model, mb.planner_model);
  c.TextOptional("models", "models-subagent-model", "model", ma.subagent_model, mb.subagent_model);
  c.TextOptional("models", "models-subagent-effort", "effort", ma.subagent_effort, mb.subagent_effort);
  c.Text("models", "models-auto-plan", "autoplan", ma.auto_plan, mb.auto_plan);
  const auto &pa = cur.permissions, &pb = snap.permissions;
  c.Text("permissions", "permissions-mode", "permission", pa.mode, pb.mode);
  c.HiddenOptional("permissions", "permissions-allow", pa.allow, pb.allow);
  c.HiddenOptional("permissions", "permissions-ask", pa.ask, pb.ask);
  c.HiddenOptional("permissions", "permissions-deny", pa.deny, pb.deny);
  c.Text("sandbox", "sandbox-bash", "sandbox", cur.sandbox.bash, snap.sandbox.bash);
  c.Flag("sandbox", "sandbox-network", cur.sandbox.network, snap.sandbox.network);
  c.Text("sandbox", "sandbox-shell", "shell", cur.sandbox.shell, snap.sandbox.shell);
  c.Text("network", "network-proxy-mode", "proxy", cur.network.proxy_mode, snap.network.proxy_mode);
  c.Text("network", "network-type", "proxytype", cur.network.type, snap.network.type);
  c.Text("network", "network-port", "port", std::to_string(cur.network.port), std::to_string(snap.network.port));
  const auto &xa = cur.appearance, &xb = snap.appearance;
  c.Text("appearance", "appearance-theme", "theme", xa.theme, xb.theme);
  c.Text("appearance", "appearance-theme-style", "themestyle", xa.theme_style, xb.theme_style);
  c.Text("appearance", "appearance-density", "density", xa.density, xb.density);
  c.Text("appearance", "interface-scale", "scale", xa.scale, xb.scale);
  // The custom text counts only while the name is "custom". Two different custom fonts therefore
  // give a row, and leftover custom text beside "system" does not.
  const auto font = [](const std::string& name, const std::string& custom) { return name == "custom" ? custom : name; };
  c.Text("appearance", "appearance-ui-font", "font", font(xa.ui_font, xa.ui_font_custom),
         font(xb.ui_font, xb.ui_font_custom));
  c.Text("appearance", "appearance-code-font", "font", font(xa.code_font, xa.code_font_custom),
         font(xb.code_font, xb.code_font_custom));
  c.Text("appearance", "appearance-code-size", "size", std::to_string(xa.code_size), std::to_string(xb.code_size));
  c.Text("appearance", "appearance-motion", "motion", xa.motion, xb.motion);
  c.Text("appearance", "appearance-contrast", "contrast", xa.contrast, xb.contrast);
  c.Text("appearance", "appearance-transparency", "transparency", xa.transparency, xb.transparency);
  c.Flag("updates", "updates-check-updates", cur.updates.check_updates, snap.updates.check_updates);
  return c.Take();
}

// Success means that a snapshot taken for this reason could put the named field back. A null
// configuration and an uncovered field give the same error.
Error ValidateSettingsSnapshotRecoveryCoverage(const config::Config* cfg, std::string_view reason,
                                               std::string_view domain, std::string_view field) {
  if (cfg == nullptr) return kErrSettingsChangeNotRecoverable;
  bool covered = false;
  if (reason == "automatic") {
    covered = true;
  } else if (reason == "before-bulk-restore") {
    // A bulk restore may overwrite everything, so the snapshot before it must have captured every
    // optional value.
    const SettingsSnapshotPayload p = CaptureSettingsSnapshotPayload(*cfg);
    // The fonts are read directly from the configuration because capture has already replaced a
    // refused one with "system", and p would look complete.
    const DesktopAppearanceSnapshot stored = SnapshotFromConfig(*cfg, false);
    covered = SnapshotCapturesEveryOptional(p) && SafeSettingsSnapshotText(stored.ui_font_custom) &&
              SafeSettingsSnapshotText(stored.code_font_custom);
  } else if (reason == "before-network-change") {
    // The network and sandbox fields are not optional in the payload, so matching the name is
    // enough and no capture is needed. An empty field is not covered here, unlike in the
    // permissions check.
    covered = OneOfSnapshot(field, {"network-proxy-mode", "network-type", "network-port"});
  } else if (reason == "before-sandbox-change") {
    covered = OneOfSnapshot(field, {"sandbox-bash", "sandbox-shell", "sandbox-network"});
  } else if (reason == "before-permissions-change") {
    return ValidatePermissionsSnapshotRecoveryCoverage(*cfg, field);
  } else if (reason == "before-provider-delete" || reason == "before-profile-root-change") {
    // Capture records neither providers nor a profile root, so a snapshot cannot undo these
    // changes.
    covered = false;
  } else {
    // The remaining reasons, "manual" among them, are covered only when they name neither a domain
    // nor a field.
    covered = domain.empty() && field.empty();
  }
  return covered ? Error() : kErrSettingsChangeNotRecoverable;
}

int64_t SettingsSnapshotRecoverableFieldCount(const SettingsSnapshotPayload& p) {
  const SettingsSnapshotModels& m = p.models;
  // These 27 are held by every payload: 8 general, the auto-plan setting, the permission mode, 3
  // sandbox, 3 network, 10 appearance with each font and its custom text as one, and the update
  // check. The optional ones below add up to 8, which gives the 35 rows of the change list.
  int64_t n = 27;
  n += m.default_model.has_value() + m.planner_model.has_value() + m.subagent_model.has_value() +
       m.subagent_effort.has_value();
  // The condition adds 0 or 1, so the mode and reference count as one field, as they do in the
  // change list.
  n += m.knowledge_model_mode && m.knowledge_model_ref;
  n += p.permissions.allow.has_value() + p.permissions.ask.has_value() + p.permissions.deny.has_value();
  return n;
}

}  // namespace kestrune::desktop
