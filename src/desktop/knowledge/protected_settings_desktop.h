// The protected settings of the settings window: the view, the update, the protected
// index's enable and disable, and the scoped grants (create, revoke, revoke all).
// Each spends its one-time capability for the exact change first and works only on a
// vault this run already opened; every refusal is kErrProtectedKnowledgeUnavailable.
// It is given the protected part for the capabilities, the clock and the
// authentication, the bridge for its boot context, and the protected lock with the
// protected state, of which it reads the vault and sets the clipboard's delay.
//
//   ProtectedKnowledgeDesktop& p = app.knowledge()->protected_knowledge();
//   auto cap = TRY(p.KnowledgeConfirmProtectedAction({.purpose = "settings_read", .scope =
//   "settings:read"})); auto view = TRY(p.settings().KnowledgeProtectedSettings({.capability =
//   cap.capability}));
#pragma once

#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "desktop/knowledge/knowledge_protected_call.h"
#include "desktop/knowledge/knowledge_protected_settings.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop {

class KnowledgeDesktop;
class ProtectedKnowledgeDesktop;
struct ProtectedKnowledgeState;

class ProtectedSettingsDesktop {
 public:
  // protected_knowledge is the part that holds it, protected_mu its lock
  // (LockRank::kProtected) and state the state it guards; they and the bridge must
  // outlive it.
  ProtectedSettingsDesktop(ProtectedKnowledgeDesktop& protected_knowledge, KnowledgeDesktop& bridge,
                           std::mutex& protected_mu, ProtectedKnowledgeState& state);
  ProtectedSettingsDesktop(const ProtectedSettingsDesktop&) = delete;
  ProtectedSettingsDesktop& operator=(const ProtectedSettingsDesktop&) = delete;

  // The seven methods of the settings window's protected section
  // (protected_settings_desktop_methods.cpp).
  void AddMethods(shell::Methods& m);

  // The methods themselves (protected_settings_desktop.cpp).
  Result<DesktopProtectedSettingsView> KnowledgeProtectedSettings(
      const DesktopProtectedSettingsReadRequest& request);
  Result<DesktopProtectedSettingsView> KnowledgeUpdateProtectedSettings(
      const DesktopProtectedSettingsUpdateRequest& request);
  Result<DesktopProtectedSettingsView> KnowledgeEnableProtectedIndex(
      const DesktopProtectedIndexMutationRequest& request);
  Result<DesktopProtectedSettingsView> KnowledgeDisableProtectedIndex(
      const DesktopKnowledgeProtectedCapabilityRequest& request);
  Result<DesktopProtectedSettingsView> KnowledgeRevokeAllProtectedGrants(
      const DesktopKnowledgeProtectedCapabilityRequest& request);
  Result<DesktopProtectedSettingsView> KnowledgeCreateProtectedGrant(
      const DesktopProtectedGrantMutationRequest& request);
  Result<DesktopProtectedSettingsView> KnowledgeRevokeProtectedGrant(
      const DesktopProtectedGrantMutationRequest& request);
  // What the running App takes from new settings: the clipboard delay, when in range.
  void ApplyProtectedSettingsRuntime(const knowledge::vault::ProtectedSettings& settings);
  // The vault's settings as the desktop reads them for its own decisions (an
  // unauthenticated "settings_read"); the protected settings page reads them so too.
  Result<knowledge::vault::ProtectedSettings> DesktopReadProtectedSettingsForHost(
      knowledge::vault::ProtectedVault& vault, const Context& ctx);

 private:
  // The vault only when this run opened it and the App is not closing; never opens it.
  Result<std::shared_ptr<knowledge::vault::ProtectedVault>> ReadyProtectedVaultWithoutInitialization();
  // The grant's "now", in UTC, from the protected clock.
  Time ProtectedGrantNow() const;

  ProtectedKnowledgeDesktop& protected_knowledge_;
  KnowledgeDesktop& knowledge_;
  std::mutex& protected_mu_;            // the protected part's: LockRank::kProtected
  ProtectedKnowledgeState& protected_;  // the protected part's, under protected_mu_
};

}  // namespace kestrune::desktop
