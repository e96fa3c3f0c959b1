// The execution-safety settings the settings pages change one at a time: the
// permission mode and rules, the sandbox and the network proxy. Each edit saves the
// user file and rebuilds the active tab, so the next turn runs under it; a value that
// is refused writes nothing, so a typo never switches a safeguard off.
#include <string>

#include "base/strings.h"
#include "config/setters.h"
#include "desktop/settings/settings_models.h"
#include "desktop/settings/settings_setters.h"
#include "desktop/settings/settings_view.h"
#include "desktop/settings/settings_writes.h"
#include "event/event.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

namespace {

// The sandbox words the typed sandbox change accepts: anything else would read as
// "off" once stored, turning the shell sandbox off while the call said it succeeded.
Result<std::string> SandboxSetterBashMode(std::string_view raw) {
  std::string mode = strings::ToLower(strings::TrimSpace(raw));
  if (mode != "enforce" && mode != "off") return Fail(Error::New("sandbox bash mode is invalid"));
  return mode;
}

Result<std::string> SandboxSetterShell(std::string_view raw) {
  std::string shell = strings::ToLower(strings::TrimSpace(raw));
  if (shell != "auto" && shell != "bash" && shell != "powershell" && shell != "pwsh")
    return Fail(Error::New("sandbox shell is invalid"));
  return shell;
}

}  // namespace

Error SettingsSetters::SetPermissionMode(std::string_view mode) {
  return writes_.ApplyConfigChange([&](config::Config& cfg) { return config::SetPermissionMode(cfg, mode); });
}

Error SettingsSetters::AddPermissionRule(std::string_view list, std::string_view rule) {
  return writes_.ApplyConfigChange(
      [&](config::Config& cfg) { return config::AddPermissionRule(cfg, list, rule); });
}

Error SettingsSetters::RemovePermissionRule(std::string_view list, std::string_view rule) {
  return writes_.ApplyConfigChange([&](config::Config& cfg) -> Error {
    // A rule already gone is what the user asked for.
    auto removed = config::RemovePermissionRule(cfg, list, rule);
    return removed ? Error() : removed.error();
  });
}

Error SettingsSetters::ReloadSettings() {
  TRY(writes_.EnsureActiveTabRebuildAllowed(i18n::text::kBusySubjectSettings));
  return writes_.Rebuild();
}

Error SettingsSetters::SetSandbox(const SandboxSettings& sandbox) {
  // Checked before any lock, so a refusal touches nothing.
  const std::string bash = TRY(SandboxSetterBashMode(sandbox.bash));
  const std::string shell = TRY(SandboxSetterShell(sandbox.shell));
  return writes_.ApplyConfigChange([&](config::Config& cfg) -> Error {
    cfg.sandbox.bash = bash;
    cfg.sandbox.network = sandbox.network;
    cfg.sandbox.workspace_root = std::string(strings::TrimSpace(sandbox.workspace_root));
    cfg.sandbox.allow_write = TrimList(sandbox.allow_write);
    cfg.tools.shell.prefer = shell;
    return {};
  });
}

Error SettingsSetters::SetNetwork(const config::NetworkConfig& network) {
  return writes_.ApplyConfigChange([&](config::Config& cfg) -> Error {
    config::NetworkConfig next = network;
    // No view sends the stored password back, so a form saved without one keeps it.
    if (next.proxy.password.empty()) next.proxy.password = cfg.network.proxy.password;
    // The view shows the URL without the password of its user information; a form
    // that sends that form back keeps the stored URL rather than losing the password.
    if (!next.proxy_url.empty() && next.proxy_url == SettingsViewProxyURL(cfg.network.proxy_url))
      next.proxy_url = cfg.network.proxy_url;
    return config::SetNetwork(cfg, next);
  });
}

Error SettingsSetters::ClearNetworkPassword() {
  return writes_.ApplyConfigChange([](config::Config& cfg) -> Error {
    cfg.network.proxy.password.clear();
    return {};
  });
}

}  // namespace kestrune::desktop
