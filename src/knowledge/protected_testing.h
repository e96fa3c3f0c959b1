// An in-memory ProtectedVault for tests of the code that moves secrets into the
// vault: it keeps the vault's checks and error values (access, empty or repeated
// batches, capacity, categories, missing items, other bytes) and lets a test make
// each operation fail, so capture's compensation can be watched without the real
// encrypted vault.
//
//   auto vault = std::make_shared<knowledge::testing::MemoryProtectedVault>();
//   service->AttachProtectedVault(vault);
//   vault->FailSave(knowledge::kErrProtectedSaveFailed, /*keep_items=*/true);
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fileutil/pinned.h"
#include "knowledge/ids.h"
#include "knowledge/protected.h"

namespace kestrune::knowledge::testing {

}  // namespace kestrune::knowledge::testing

namespace kestrune::knowledge {

// Contexts no real caller can make (another actor, no host verification), for the
// tests of the refusals.
struct ProtectedAccessContextFields {
  // The flags start false, so a test has to switch on each part of the authority it wants a
  // context to have.
  std::string actor;
  bool authenticated = false;
  bool authoritative_current_user = false;
  std::string purpose;
  bool host_verified = false;
};
// Make writes the context's own members directly, with no check between, so a test can get
// combinations that would otherwise be refused. Fields reads the same five values back, which lets
// ChangedAccess alter one and keep the rest.
struct ProtectedAccessContextForTest {
  static ProtectedAccessContext Make(const ProtectedAccessContextFields& f) {
    ProtectedAccessContext access;
    access.actor_ = f.actor;
    access.authenticated_ = f.authenticated;
    access.authoritative_current_user_ = f.authoritative_current_user;
    access.purpose_ = f.purpose;
    access.host_verified_ = f.host_verified;
    return access;
  }
  static ProtectedAccessContextFields Fields(const ProtectedAccessContext& a) {
    // The values are matched by position with the declaration of ProtectedAccessContextFields.
    // Three of them are bools, so a changed order there would still compile and silently swap
    // them.
    return {a.actor(), a.authenticated(), a.authoritativeCurrentUser(), a.purpose(), a.hostVerified()};
  }
};

}  // namespace kestrune::knowledge

namespace kestrune::knowledge::testing {

// A copy of access with change applied to its fields.
inline ProtectedAccessContext ChangedAccess(const ProtectedAccessContext& access,
                                            const std::function<void(ProtectedAccessContextFields&)>& change) {
  ProtectedAccessContextFields f = ProtectedAccessContextForTest::Fields(access);
  change(f);
  return ProtectedAccessContextForTest::Make(f);
}

// The access a capture needs to save secrets.
inline ProtectedAccessContext TrustedSaveAccess() {
  return *NewHostVerifiedProtectedAccessContext(true, "save");
}

// One mutex guards the items, the planned faults and the counters. Each of the three operations
// counts its call before any check, so the counters include cancelled and refused calls.
class MemoryProtectedVault : public ProtectedVault {
 public:
  struct Item {
    std::string id;
    std::string category;
    std::string service;
    std::vector<std::string> tags;
    std::string project_id;
    std::string secret;
  };

  // Takes no lock, so no other thread may still be using the vault when it is destroyed.
  ~MemoryProtectedVault() override {
    for (auto& [id, item] : items_) fileutil::detail::ZeroBytes(item.secret);
  }

  // The next saves fail with err; with keep_items the items stay saved and come back
  // in the batch (a save that failed after its write). An empty err clears the fault.
  void FailSave(Error err, bool keep_items = false) {
    std::lock_guard lock(mu_);
    save_error_ = std::move(err);
    save_keeps_items_ = keep_items;
  }
  // The fault applies after the access and batch checks, so a malformed batch still gets its own
  // error. The items stay in place, and the fault lasts until an empty err replaces it.
  void FailRollback(Error err) {
    std::lock_guard lock(mu_);
    rollback_error_ = std::move(err);
  }
  void FailCompare(Error err) {
    std::lock_guard lock(mu_);
    compare_error_ = std::move(err);
  }
  // Read only by a save. With a limit of 2 and one item held, a batch of two makes 3 and is
  // refused whole; lowering the limit removes nothing.
  void SetItemLimit(size_t limit) {
    std::lock_guard lock(mu_);
    item_limit_ = limit;
  }
  // Copies come out in id order, the order of the map, not in the order of saving.
  std::vector<Item> Items() const {
    std::lock_guard lock(mu_);
    std::vector<Item> out;
    for (const auto& [id, item] : items_) out.push_back(item);
    return out;
  }
  size_t ItemCount() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  int SaveCalls() const {
    std::lock_guard lock(mu_);
    return save_calls_;
  }
  int RollbackCalls() const {
    std::lock_guard lock(mu_);
    return rollback_calls_;
  }
  int CompareCalls() const {
    std::lock_guard lock(mu_);
    return compare_calls_;
  }

  Error saveProtectedCaptureBatch(const Context& ctx, std::span<const SaveProtectedRequest> requests,
                                  const ProtectedAccessContext& access,
                                  protectedCaptureBatch* batch) override {
    std::lock_guard lock(mu_);
    ++save_calls_;
    *batch = {};
    if (Error err = ctx.Err()) return err;
    if (!SaveAccess(access) || requests.empty()) return kErrProtectedAccessDenied;
    if (items_.size() + requests.size() > item_limit_) return kErrProtectedCapacity;
    // The whole batch is checked before anything is stored, so one bad request at the end leaves
    // no items from those before it.
    for (const SaveProtectedRequest& r : requests) {
      if (!knownProtectedCategory(r.category) || r.secret.empty()) return kErrInvalidProtectedRequest;
    }
    if (save_error_ && !save_keeps_items_) return save_error_;
    auto record = std::make_shared<Record>();
    record->vault = this;
    for (const SaveProtectedRequest& r : requests) {
      auto id = NewID("protected");
      if (!id || items_.contains(*id)) return kErrProtectedSaveFailed;
      items_[*id] = Item{*id, r.category, r.service, r.tags, r.project_id, r.secret};
      batch->item_ids.push_back(*id);
    }
    // The record keeps its own copy of the ids, so a rollback can tell when the batch's list was
    // changed after the save.
    record->ids = batch->item_ids;
    batch->record = record;
    // Empty on a normal save. With keep_items it is the planned error, returned beside a complete
    // batch that the caller can still roll back.
    return save_error_;
  }

  Error compareProtectedCaptureBatch(const Context& ctx, std::span<const std::string> ids,
                                     std::span<const std::string> secrets,
                                     const ProtectedAccessContext& access) override {
    std::lock_guard lock(mu_);
    ++compare_calls_;
    if (Error err = ctx.Err()) return err;
    // Equal lengths are required first, because the loop below reads secrets[i] for each index of
    // ids.
    if (!SaveAccess(access) || ids.empty() || ids.size() != secrets.size()) return kErrProtectedAccessDenied;
    if (compare_error_) return compare_error_;
    for (size_t i = 0; i < ids.size(); ++i) {
      auto it = items_.find(ids[i]);
      if (!validProtectedID(ids[i]) || it == items_.end() || it->second.secret != secrets[i]) {
        return kErrInvalidProtectedRequest;
      }
    }
    // Asks again, so a cancellation that came during the comparison is not reported as success.
    return ctx.Err();
  }

  Error rollbackProtectedCaptureBatch(const Context& ctx, const ProtectedAccessContext& access,
                                      const protectedCaptureBatch& batch) override {
    std::lock_guard lock(mu_);
    ++rollback_calls_;
    if (Error err = ctx.Err()) return err;
    if (!SaveAccess(access) || batch.ItemCount() == 0) return kErrProtectedAccessDenied;
    std::set<std::string> seen;
    // The set catches a repeated id: for a list of a, a the second insert fails and nothing is
    // removed.
    for (const std::string& id : batch.IDs()) {
      if (!validProtectedID(id) || !seen.insert(id).second) return kErrInvalidProtectedRequest;
    }
    // The cast gives null for a missing record or one of another type. The two further tests
    // refuse a batch made by another vault or one whose ids no longer match.
    auto* record = dynamic_cast<const Record*>(batch.record.get());
    if (record == nullptr || record->vault != this || record->ids != batch.IDs())
      return kErrInvalidProtectedRequest;
    if (rollback_error_) return rollback_error_;
    // All ids are looked up before the first is erased, so a rollback removes the whole batch or
    // nothing. Rolling back the same batch twice fails here.
    for (const std::string& id : batch.IDs()) {
      if (!items_.contains(id)) return kErrProtectedSaveFailed;
    }
    for (const std::string& id : batch.IDs()) {
      // Wiped before the erase, since freeing a string does not clear its bytes.
      fileutil::detail::ZeroBytes(items_[id].secret);
      items_.erase(id);
    }
    return {};
  }

 private:
  struct Record : ProtectedCaptureBatchRecord {
    const MemoryProtectedVault* vault = nullptr;
    std::vector<std::string> ids;
  };
  // Comparing and rolling back ask for the same "save" purpose as saving, so one context serves
  // the whole capture.
  static bool SaveAccess(const ProtectedAccessContext& access) {
    return validProtectedHostAccess(access, "save") && validProtectedLocalAccess(access);
  }
  mutable std::mutex mu_;
  std::map<std::string, Item> items_;
  Error save_error_;
  bool save_keeps_items_ = false;
  Error rollback_error_;
  Error compare_error_;
  size_t item_limit_ = 10000;
  int save_calls_ = 0;
  int rollback_calls_ = 0;
  int compare_calls_ = 0;
};

}  // namespace kestrune::knowledge::testing
