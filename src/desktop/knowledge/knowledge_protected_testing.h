// What the protected bridge's tests share: a keychain held in memory, so the real
// master key provider runs without a session bus and never touches the person's own.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "base/hash.h"
#include "desktop/knowledge/knowledge_protected_key.h"
#include "platform/keychain/keychain.h"

namespace kestrune::desktop::testing {

// A keychain in memory whose reads can be made to fail the way a locked keyring does.
class MemoryKeychain final : public keychain::SecretStore {
 public:
  Result<std::string> Get(const Context&, std::string_view service, std::string_view account) override {
    std::lock_guard lock(mu_);
    ++gets_;
    if (fail_) return Fail(fail_);
    auto it = items_.find(Key(service, account));
    if (it == items_.end()) return Fail(keychain::kErrNotFound);
    return it->second;
  }
  Error Set(const Context&, std::string_view service, std::string_view account, std::string_view secret) override {
    std::lock_guard lock(mu_);
    items_[Key(service, account)] = std::string(secret);
    return {};
  }
  Error Delete(const Context&, std::string_view service, std::string_view account) override {
    std::lock_guard lock(mu_);
    items_.erase(Key(service, account));
    return {};
  }
  // The keyring's own unlock prompt, answered as set by AnswerUnlock: yes unlocks a
  // keyring that failed as locked.
  Error Unlock(const Context&) override {
    std::lock_guard lock(mu_);
    ++unlocks_;
    if (!fail_.Is(keychain::kErrLocked)) return {};
    if (!unlock_answer_) return keychain::kErrLocked;
    fail_ = Error{};
    return {};
  }
  void AnswerUnlock(bool yes) {
    std::lock_guard lock(mu_);
    unlock_answer_ = yes;
  }
  int unlocks() {
    std::lock_guard lock(mu_);
    return unlocks_;
  }
  void FailWith(Error err) {
    std::lock_guard lock(mu_);
    fail_ = std::move(err);
  }
  void PutVaultKey(const std::string& key) {
    std::lock_guard lock(mu_);
    items_[Key(ProtectedMasterKeyService(), kProtectedMasterKeyAccount)] = Base64StdEncode(key);
  }
  int gets() {
    std::lock_guard lock(mu_);
    return gets_;
  }

 private:
  static std::string Key(std::string_view service, std::string_view account) {
    return std::string(service) + "\n" + std::string(account);
  }
  std::mutex mu_;
  std::map<std::string, std::string> items_;
  Error fail_;
  int gets_ = 0;
  int unlocks_ = 0;
  bool unlock_answer_ = false;
};

}  // namespace kestrune::desktop::testing
