// The bridge's part of AI organisation: its replaceable seams and the keyring of
// the raw answers' audit key.

#include <algorithm>

#include "base/filepath.h"
#include "desktop/knowledge/knowledge_ai_app.h"
#include "desktop/knowledge/knowledge_app.h"
#include "platform/keychain/keychain.h"

namespace kestrune::desktop {

// Returns a copy made under the lock, so a caller keeps a consistent set of seams even if they are
// replaced while it works. With nothing replaced, the caller gets a default-constructed value.
AIOrganizationSeams KnowledgeDesktop::AIOrganizationSeamsNow() {
  std::lock_guard lock(ai_seams_mu_);
  return ai_seams_ ? *ai_seams_ : AIOrganizationSeams{};
}

void KnowledgeDesktop::ReplaceAIOrganizationSeamsForTesting(AIOrganizationSeams seams) {
  std::lock_guard lock(ai_seams_mu_);
  ai_seams_ = std::make_shared<const AIOrganizationSeams>(std::move(seams));
}

namespace {

// Drops the entries whose cursor has lapsed at now.
template <class Map>
void DropLapsedContinuations(Map& kept, Time now) {
  // Callers hold ai_continuations_mu_. An entry stays just while now is before its expiry, so one
  // that expires at 12:00:00 is gone at 12:00:00. erase returns the next iterator, which keeps the
  // walk valid after a removal.
  for (auto it = kept.begin(); it != kept.end();)
    it = now.UTC().Before(it->second->cursor.expires_at) ? std::next(it) : kept.erase(it);
}

}  // namespace

// Lapsed entries go before the lookup, so a lapsed hash and an unknown one both give null. The
// entry stays in the map, and the shared pointer keeps it alive for the caller if another call
// erases it.
std::shared_ptr<const KeptKnowledgeAIContinuation> KnowledgeDesktop::KeptKnowledgeAIContinuationFor(
    std::string_view cursor_hash, Time now) {
  std::lock_guard lock(ai_continuations_mu_);
  DropLapsedContinuations(ai_continuations_, now);
  auto it = ai_continuations_.find(cursor_hash);
  return it == ai_continuations_.end() ? nullptr : it->second;
}

void KnowledgeDesktop::AdvanceKnowledgeAIContinuation(std::string_view from_cursor_hash,
                                                      std::shared_ptr<const KeptKnowledgeAIContinuation> next,
                                                      Time now) {
  std::lock_guard lock(ai_continuations_mu_);
  DropLapsedContinuations(ai_continuations_, now);
  if (auto it = ai_continuations_.find(from_cursor_hash); it != ai_continuations_.end()) ai_continuations_.erase(it);
  // Checked after the erase above: the old cursor is spent even when no usable continuation
  // follows it.
  if (!next || !now.UTC().Before(next->cursor.expires_at)) return;
  // Makes room before the insert, so the map stays within its limit. With the map full and
  // expiries of 10:05 and 10:20, the 10:05 entry goes first.
  while (ai_continuations_.size() >= kMaxKeptKnowledgeAIContinuations) {
    auto soonest = std::min_element(ai_continuations_.begin(), ai_continuations_.end(), [](const auto& a, const auto& b) {
      return a.second->cursor.expires_at.Before(b.second->cursor.expires_at);
    });
    ai_continuations_.erase(soonest);
  }
  std::string key = next->cursor.cursor_hash;
  ai_continuations_[std::move(key)] = std::move(next);
}

std::shared_ptr<keychain::SecretStore> KnowledgeDesktop::KnowledgeAuditSecretStore() {
  // The seam's store wins when the seam is set and returns one; a null store falls through to the
  // Secret Service.
  if (seams_.protected_credential_store)
    if (auto store = seams_.protected_credential_store()) return store;
  return keychain::NewSecretServiceStore();
}

std::string KnowledgeDesktop::KnowledgeAuditKeyLockPath() {
  const std::string home = StateHome();
  // An empty state home gives an empty path, not a bare file name that would resolve against the
  // working directory.
  return home.empty() ? "" : filepath::Join(home, "knowledge-audit-key.lock");
}

}  // namespace kestrune::desktop
