// The memory panel's methods, the page's native confirmation and the first-start
// onboarding of the App. The memory methods act on the controller of the tab named
// (a blank id: the active tab) and answer empty, writing nothing, when that tab has
// no controller; the controller's memory manager serialises the writes and reloads
// the memory after each.
#include "base/log.h"
#include "base/strings.h"
#include "billing/balance.h"
#include "config/credentials.h"
#include "config/load.h"
#include "config/roots.h"
#include "desktop/app.h"
#include "desktop/confirm_action.h"
#include "desktop/memory_view.h"
#include "desktop/onboarding.h"
#include "desktop/shared_host.h"
#include "desktop/tab.h"
#include "event/event.h"

namespace kestrune::desktop {

MemoryView App::Memory() {
  return MemoryForTab("");
}

MemoryView App::MemoryForTab(std::string_view tab_id) {
  return MemoryViewFor(registry_.CtrlByTabID(tab_id).get());
}

Result<std::string> App::Remember(std::string_view scope, std::string_view note) {
  return RememberForTab("", scope, note);
}

Result<std::string> App::RememberForTab(std::string_view tab_id, std::string_view scope,
                                        std::string_view note) {
  auto ctrl = registry_.CtrlByTabID(tab_id);
  if (!ctrl) return std::string();
  return ctrl->QuickAdd(RememberScope(scope), note);
}

Error App::Forget(std::string_view name) {
  return ForgetForTab("", name);
}

Error App::ForgetForTab(std::string_view tab_id, std::string_view name) {
  auto ctrl = registry_.CtrlByTabID(tab_id);
  if (!ctrl) return {};
  return ctrl->ForgetMemory(name);
}

Result<std::string> App::SaveDoc(std::string_view path, std::string_view content) {
  return SaveDocForTab("", path, content);
}

Result<std::string> App::SaveDocForTab(std::string_view tab_id, std::string_view path,
                                       std::string_view content) {
  auto ctrl = registry_.CtrlByTabID(tab_id);
  if (!ctrl) return std::string();
  return ctrl->SaveDoc(path, content);
}

Result<bool> App::ConfirmAction(const NativeConfirmRequest& req) {
  return desktop::ConfirmAction(window(), req);
}

bool App::NeedsOnboarding() {
  // Without resolving credentials: only the credentials file counts, not a key the
  // user happens to have exported in the shell that started the program.
  config::Config cfg = config::LoadForEditWithoutCredentials(config::UserConfigPath());
  return NeedsOnboardingFor(cfg, [](std::string_view name) { return config::CredentialStored(name); });
}

void App::SetKeyCheck(KeyCheck check) {
  std::lock_guard lock(key_check_mu_);
  *key_check_ = std::move(check);
}

Error App::CheckProviderKey(std::string_view key) {
  KeyCheck check;
  {
    std::lock_guard lock(key_check_mu_);
    check = *key_check_;
  }
  CancelableContext ctx = WithTimeout(RuntimeContext().value_or(Context::Background()), kKeyCheckTimeout);
  auto balance = billing::FetchWithClient(ctx.ctx, check.client.get(), check.BalanceURL(), key);
  ctx.cancel();
  if (!balance) return balance.error();
  return {};
}

Result<std::string> App::ConnectKey(std::string_view api_key) {
  std::string key(strings::TrimSpace(api_key));
  if (key.empty()) return Fail(Error::New("key is required"));
  if (ControllerHasActiveRuntimeWork(registry_.ActiveCtrl().get()))
    return Fail(RebuildControllerActiveWorkError("provider key"));
  // The balance client keeps the key out of its error texts, also when the service
  // echoes it back.
  if (Error err = CheckProviderKey(key)) return Fail(Errorf("validate: %w", err));
  if (auto saved = SaveProviderCredential(kOnboardingCredentialName, key); !saved)
    return Fail(Errorf("save: %w", saved.error()));
  RebuildActiveTabForKey();
  return std::string();
}

// The active tab's controller built again, so that it reads the key just stored; a
// failure is the tab's to show, as its start-up error, since the key itself was
// connected.
void App::RebuildActiveTabForKey() {
  auto tab = registry_.ActiveTab();
  if (!tab) return;
  std::unique_lock hold(tab->controller_mu);
  std::shared_ptr<control::SessionAPI> old;
  {
    std::shared_lock lock(registry_.mutex());
    old = tab->ctrl;
  }
  // The tab may have become busy since ConnectKey looked; its turn is not cut short.
  Error refused = ControllerHasActiveRuntimeWork(old.get())
                      ? RebuildControllerActiveWorkError("provider key")
                      : SnapshotTabForActionLocked(*tab, "provider key");
  if (refused) return RecordKeyRebuildError(*tab, refused);
  std::string old_key;
  {
    std::unique_lock lock(registry_.mutex());
    old_key = std::exchange(tab->shared_host_key, "");
  }
  BuildTabController(tab);
  std::string failure;
  {
    std::unique_lock lock(registry_.mutex());
    // A failed build gave the session lease back: the old controller may not go on.
    if (tab->ctrl == old) {
      tab->ctrl = nullptr;
      failure = tab->build.startup_err;
    }
  }
  CloseWorkspaceChangeSnapshot(tab->id);
  if (old) old->Close();
  if (!old_key.empty()) shared_hosts_->ReleaseSharedHost(old_key);
  if (!failure.empty())
    log::Warn("desktop: rebuild after a connected key failed", {{"tab", tab->id}, {"err", failure}});
}

void App::RecordKeyRebuildError(WorkspaceTab& tab, const Error& err) {
  log::Warn("desktop: rebuild after a connected key failed", {{"tab", tab.id}, {"err", err}});
  std::unique_lock lock(registry_.mutex());
  tab.build.startup_err = err.Text();
}

}  // namespace kestrune::desktop
