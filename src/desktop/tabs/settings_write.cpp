/*
 * Reads the user's settings file, and a trusted workspace's file beside it, into one configuration
 * for the settings pages. Each read goes through LoadDesktopConfigSnapshot, which reports a
 * missing file as defaults with exists left false, and the merge in LoadDesktopUserConfigAtRoot
 * turns on that flag. That merge starts from the user's snapshot, checks trust before it opens the
 * workspace's file, and then takes either nearly all of the project's settings or just its bot
 * section. Nothing here writes to disk or keeps state between calls.
 */
#include "desktop/tabs/settings_write.h"

#include <fcntl.h>

#include "base/filepath.h"
#include "base/strings.h"
#include "config/accessors.h"
#include "config/load.h"
#include "config/migrations.h"
#include "config/paths.h"
#include "config/roots.h"
#include "config/trust.h"
#include "fileutil/file.h"
#include "fileutil/os_error.h"

namespace kestrune::desktop {

namespace {

constexpr std::string_view kProviderAccessKey = "provider_access";

bool SettingsWriteBlank(std::string_view s) {
  return strings::TrimSpace(s).empty();
}

bool SettingsWriteAnyIDs(const config::BotSelfUserIDs& ids) {
  return !ids.qq.empty() || !ids.feishu.empty() || !ids.weixin.empty();
}

bool SettingsWriteAnyAllowlisted(const config::BotAllowlist& a) {
  for (const auto* list : {&a.qq_users, &a.feishu_users, &a.weixin_users, &a.qq_approvers, &a.feishu_approvers,
                           &a.weixin_approvers, &a.qq_admins, &a.feishu_admins, &a.weixin_admins, &a.qq_groups,
                           &a.feishu_groups, &a.weixin_groups})
    if (!list->empty()) return true;
  return false;
}

// A number the section sets: not zero and not the default's.
bool SettingsWriteSetNumber(int64_t v, int64_t def) {
  return v != 0 && v != def;
}
// A text the section sets: not blank and not the default's.
bool SettingsWriteSetText(const std::string& v, const std::string& def) {
  return !SettingsWriteBlank(v) && v != def;
}

// The snapshot with its provider-access list derived where the file names none.
Result<DesktopConfigSnapshot> SettingsWriteSnapshotForView(const std::string& path) {
  DesktopConfigSnapshot snap = TRY(LoadDesktopConfigSnapshot(path));
  // The test is on the file's text, not on the decoded list, so a list written out as empty stays
  // as the user left it. A missing file also has the flag false, so the defaults are normalized
  // too.
  if (!snap.declares_provider_access) config::NormalizeLegacyDesktopProviderAccess(&snap.config);
  return snap;
}

}  // namespace

Result<DesktopConfigSnapshot> LoadDesktopConfigSnapshot(const std::string& path) {
  DesktopConfigSnapshot snap;
  // O_CLOEXEC keeps the descriptor from passing to programs the process starts while the file is
  // open.
  auto file = fileutil::File::Open(path, O_RDONLY | O_CLOEXEC);
  if (!file) {
    // Only absence counts as an empty start. A file that exists but can't be read, for lack of
    // permission say, must fail, or the caller would show defaults in place of the user's real
    // settings.
    if (fileutil::IsNotExist(file.error())) {
      snap.config = config::Default();
      return snap;
    }
    return Fail(file.error());
  }
  std::string bytes = TRY(file->ReadAll());
  snap.exists = true;
  snap.config = TRY(config::DecodeForEditStrictWithoutCredentials(bytes));
  // Scans the same bytes that were decoded, so the flag and the configuration describe one state
  // of the file even if it changes on disk meanwhile.
  snap.declares_provider_access = ConfigBytesDeclareProviderAccess(bytes);
  return snap;
}

config::Config LoadDesktopConfigSnapshotOrDefault(const std::string& path) {
  auto snap = LoadDesktopConfigSnapshot(path);
  // The error is dropped here, so a caller can't tell a malformed file from a missing one; use
  // LoadDesktopConfigSnapshot where that matters.
  return snap ? std::move(snap->config) : config::Default();
}

bool ConfigBytesDeclareProviderAccess(std::string_view bytes) {
  for (std::string_view line : strings::Split(bytes, "\n")) {
    // A "#" inside a quoted value is cut as well, which does no harm: provider_access = ["a#b"]
    // becomes provider_access = ["a, and what follows the key still starts with "=".
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = strings::TrimSpace(line);
    if (!line.starts_with(kProviderAccessKey)) continue;
    return strings::TrimSpace(line.substr(kProviderAccessKey.size())).starts_with("=");
  }
  return false;
}

bool DesktopBotConfigConfigured(const config::BotConfig& bot) {
  const config::BotConfig def = config::Default().bot;
  if (bot.enabled || !SettingsWriteBlank(bot.model) || !bot.connections.empty() || !bot.routes.empty())
    return true;
  // A zero counts as unset even where the default is another number: with a default of 20, both 0
  // and 20 say nothing, while 30 marks the section as configured.
  if (SettingsWriteSetNumber(bot.max_steps, def.max_steps) ||
      SettingsWriteSetNumber(bot.debounce_ms, def.debounce_ms) ||
      SettingsWriteSetNumber(bot.queue_cap, def.queue_cap) ||
      SettingsWriteSetNumber(bot.pairing.request_ttl_minutes, def.pairing.request_ttl_minutes) ||
      SettingsWriteSetNumber(bot.pairing.max_pending_per_platform, def.pairing.max_pending_per_platform))
    return true;
  if (SettingsWriteSetText(bot.queue_mode, def.queue_mode) || SettingsWriteSetText(bot.queue_drop, def.queue_drop) ||
      SettingsWriteSetText(bot.control.addr, def.control.addr) ||
      SettingsWriteSetText(bot.control.token_env, def.control.token_env))
    return true;
  // A flag has no unset value, so one written out with its default can't be told from one left
  // out.
  if (bot.ignore_self_messages != def.ignore_self_messages || bot.control.enabled != def.control.enabled ||
      bot.pairing.enabled != def.pairing.enabled || bot.qq.sandbox != def.qq.sandbox ||
      bot.feishu.require_mention != def.feishu.require_mention)
    return true;
  if (SettingsWriteAnyIDs(bot.self_user_ids) || bot.allowlist.allow_all || SettingsWriteAnyAllowlisted(bot.allowlist))
    return true;
  // The secret's variable name is compared directly, unlike the texts above: a blank one counts as
  // configured when the default is not blank.
  if (bot.qq.enabled || !SettingsWriteBlank(bot.qq.app_id) || bot.qq.app_secret_env != def.qq.app_secret_env)
    return true;
  const config::FeishuBotConfig& f = bot.feishu;
  if (f.enabled || !SettingsWriteBlank(f.app_id) || !SettingsWriteBlank(f.verification_token) ||
      f.domain != def.feishu.domain || f.app_secret_env != def.feishu.app_secret_env || f.mode != def.feishu.mode ||
      f.webhook_port != def.feishu.webhook_port)
    return true;
  const config::WeixinBotConfig& w = bot.weixin;
  return w.enabled || w.account_id != def.weixin.account_id || w.token_env != def.weixin.token_env ||
         w.api_base != def.weixin.api_base;
}

std::string ProjectConfigPathForRoot(std::string_view root) {
  constexpr std::string_view kName = "kestrune.toml";
  if (SettingsWriteBlank(root) || root == ".") return std::string(kName);
  return filepath::Join(root, kName);
}

bool SameConfigPath(std::string_view a, std::string_view b) {
  std::string_view ta = strings::TrimSpace(a), tb = strings::TrimSpace(b);
  if (ta.empty() || tb.empty()) return false;
  auto abs_a = filepath::Abs(ta);
  auto abs_b = filepath::Abs(tb);
  // If either path can't be made absolute, both are compared as given, so an absolute form is
  // never set against a relative one.
  if (!abs_a || !abs_b) return filepath::Clean(ta) == filepath::Clean(tb);
  return filepath::Clean(*abs_a) == filepath::Clean(*abs_b);
}

Result<std::string> LoadUserDesktopLanguage() {
  const std::string path = config::UserConfigPath();
  // Checked before the load, since a blank path could otherwise pass for a missing file and yield
  // the defaults' language instead of an error.
  if (SettingsWriteBlank(path)) return Fail(Error::New("cannot resolve user config directory"));
  DesktopConfigSnapshot user = TRY(LoadDesktopConfigSnapshot(path));
  return config::DesktopLanguage(user.config);
}

std::string UserDesktopLanguage() { return LoadUserDesktopLanguage().value_or(""); }

Result<DesktopUserConfig> LoadDesktopUserConfigAtRoot(const std::string& user_path, std::string_view root) {
  if (SettingsWriteBlank(user_path)) return Fail(Error::New("cannot resolve user config directory"));
  DesktopConfigSnapshot user = TRY(SettingsWriteSnapshotForView(user_path));
  std::string source = config::SourcePathForRoot(root);
  // A workspace the user has not trusted lends nothing: its file may have come with
  // a cloned repository.
  if (source.empty() || SameConfigPath(source, user_path) || !config::IsWorkspaceTrusted(root))
    return DesktopUserConfig{std::move(user.config), user_path};
  // A trusted project file that fails to load fails the whole call, even when the user's own file
  // loaded well.
  DesktopConfigSnapshot project = TRY(SettingsWriteSnapshotForView(source));
  if (!user.exists) {
    // The project's settings are about to stand as the user's, so they carry the built-in version
    // number rather than the one in the project's file.
    project.config.config_version = config::Default().config_version;
    // The interface's language, its layout and what closing the window does are the
    // person's, whichever workspace the window opened on: a project's word for them
    // is neither shown nor saved as theirs. Lent, they would follow the workspace
    // active at each read: the folder the program started in at the start, the
    // active tab's later, and another after a restart on another workspace.
    project.config.desktop.language.clear();
    project.config.desktop.layout_style.clear();
    project.config.desktop.close_behavior.clear();
    // Close behaviour is held in two fields; clearing only the desktop one would let the project's
    // choice through in the other.
    project.config.ui.close_behavior.clear();
    return DesktopUserConfig{std::move(project.config), user_path};
  }
  // The section is lent whole or not at all: one setting of the user's own, such as a bot model,
  // keeps every project bot value out.
  if (!DesktopBotConfigConfigured(user.config.bot) && DesktopBotConfigConfigured(project.config.bot))
    user.config.bot = project.config.bot;
  return DesktopUserConfig{std::move(user.config), user_path};
}

}  // namespace kestrune::desktop
