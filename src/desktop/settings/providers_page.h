// The providers page of the settings: saving a provider, listing a service's models,
// adding the official provider and the curated presets, setting and clearing keys,
// and taking a provider away. Entries live in the user settings file, keys in the
// credential store under the provider's variable; a provider counts as added once its
// name is in the access list. Every write goes through the settings write path
// (settings_writes.h), which also moves the open tabs off a provider taken away.
//
//   ProvidersPage page(writes, appearance, workspace_files, host);
//   TRY(page.SaveProvider(view));
//   page.AddMethods(methods);  // "SaveProvider", "FetchProviderModels", ...
#pragma once

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop {

class DesktopAppearancePage;
struct ProviderView;
class SettingsWrites;
class TabRebuildHost;
class WorkspaceFiles;

class ProvidersPage {
 public:
  // writes is the one write path; appearance recovers an unfinished appearance change
  // before a write; workspace_files gives the active tab's workspace, whose keys a
  // fetch may read; host gives the context a fetch runs under.
  ProvidersPage(SettingsWrites& writes, DesktopAppearancePage& appearance, WorkspaceFiles& workspace_files,
                TabRebuildHost& host)
      : writes_(writes), appearance_(appearance), workspace_files_(workspace_files), host_(host) {}
  ProvidersPage(const ProvidersPage&) = delete;
  ProvidersPage& operator=(const ProvidersPage&) = delete;

  // Saving and the official and preset additions go through ApplyConfigChange; a
  // fetch takes no lock and sends the stored key only where ProviderKeyRouteFor allows
  // it, within the fetch timeout (15 s unless set). SetProviderKey and
  // ClearProviderKey hold the settings write lock throughout, rebuild the active tab,
  // and take only provider key variables; a failed SetProviderKey puts the previous
  // key back.
  Error SaveProvider(const ProviderView& view);
  Result<std::vector<std::string>> FetchProviderModels(const ProviderView& view);
  Result<std::string> AddOfficialProviderAccess(std::string_view kind, std::string_view key);
  Result<std::string> AddProviderPresetAccess(std::string_view id, std::string_view key);
  Error ResetProviderPresetAccess(std::string_view id);
  Result<std::string> SetProviderKey(std::string_view name, std::string_view key);
  Error ClearProviderKey(std::string_view name);
  void SetProviderModelFetchTimeout(std::chrono::nanoseconds timeout);
  // Provider removal: open tabs on the provider move to a fallback model of another
  // provider, their sessions saved first; a busy tab on it refuses the whole
  // operation before anything is written (SettingsWrites::RemoveProviderAndRetargetTabs).
  Error DeleteProvider(std::string_view name);
  Error RemoveProviderAccess(std::string_view name);

  // Adds the page's methods to m.
  void AddMethods(shell::Methods& m);

 private:
  // The key variables that belong to the bots, which a provider may not take.
  std::set<std::string> ReservedProviderKeyNames();
  // Grants access to the providers that read the key variable name; the caller holds
  // the settings write lock.
  Error EnsureProviderAccessForKeyLocked(std::string_view name);

  SettingsWrites& writes_;
  DesktopAppearancePage& appearance_;
  WorkspaceFiles& workspace_files_;
  TabRebuildHost& host_;
  std::mutex fetch_mu_;
  std::chrono::nanoseconds fetch_timeout_ = std::chrono::seconds(15);  // under fetch_mu_
};

}  // namespace kestrune::desktop
