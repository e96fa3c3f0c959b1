// The bridge's part of AI organisation: its replaceable seams and the keyring of
// the raw answers' audit key.

#include "base/filepath.h"
#include "desktop/knowledge_ai_app.h"
#include "desktop/knowledge_app.h"
#include "platform/keychain/keychain.h"

namespace kestrune::desktop {

AIOrganizationSeams KnowledgeDesktop::AIOrganizationSeamsNow() {
  std::lock_guard lock(ai_seams_mu_);
  return ai_seams_ ? *ai_seams_ : AIOrganizationSeams{};
}

void KnowledgeDesktop::ReplaceAIOrganizationSeamsForTesting(AIOrganizationSeams seams) {
  std::lock_guard lock(ai_seams_mu_);
  ai_seams_ = std::make_shared<const AIOrganizationSeams>(std::move(seams));
}

std::shared_ptr<keychain::SecretStore> KnowledgeDesktop::KnowledgeAuditSecretStore() {
  if (seams_.protected_credential_store)
    if (auto store = seams_.protected_credential_store()) return store;
  return keychain::NewSecretServiceStore();
}

std::string KnowledgeDesktop::KnowledgeAuditKeyLockPath() {
  const std::string home = StateHome();
  return home.empty() ? "" : filepath::Join(home, "knowledge-audit-key.lock");
}

}  // namespace kestrune::desktop
