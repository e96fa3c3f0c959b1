/*
 * Hands out single-use previews and answers late or repeated requests with the reason they fail.
 * Put stores a binding under a random id, and Take moves it out to the caller or returns the error
 * left in its place. The map holds the entries while order_ ranks their ids for eviction, and both
 * are changed under mu_. The Locked helpers expect that mutex to be held already. A handle is
 * closed before its binding is dropped, unless Take passes it to the caller.
 */
#include "provenance/preview_store.h"

#include <algorithm>

namespace kestrune::provenance {

void rejectRootOwner::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  root_.Close();
}

bool rejectRootOwner::open() const {
  std::lock_guard lock(mu_);
  return !closed_ && root_.valid();
}

void rejectPreviewBinding::CloseRetainedRoot() {
  // Put moves the handle into root_owner, so a binding that was never stored still has it in
  // root_handle.
  if (root_owner) {
    root_owner->Close();
  } else {
    root_handle.Close();
  }
}

const fileutil::File& rejectPreviewBinding::RetainedRoot() const {
  return root_owner ? root_owner->root() : root_handle;
}

bool rejectPreviewBinding::HoldsRoot() const {
  return root_owner ? root_owner->open() : root_handle.valid();
}

rejectPreviewStore::~rejectPreviewStore() {
  std::lock_guard lock(mu_);
  for (auto& [id, e] : entries_) {
    if (e.binding) e.binding->CloseRetainedRoot();
  }
}

bool rejectPreviewStore::agedLocked(const entry& e, const Time& now) const {
  // Strictly greater: at exactly 5 minutes an entry is still live.
  return now.Sub(e.created) > ttl_;
}

void rejectPreviewStore::pruneLocked() {
  const Time now = now_->Now();
  std::vector<std::string> kept;
  kept.reserve(order_.size());
  for (std::string& id : order_) {
    auto it = entries_.find(id);
    if (it == entries_.end()) continue;
    if (agedLocked(it->second, now)) {
      // An aged preview is erased outright here, without a tombstone.
      if (it->second.binding) it->second.binding->CloseRetainedRoot();
      entries_.erase(it);
      continue;
    }
    kept.push_back(std::move(id));
  }
  order_ = std::move(kept);
}

void rejectPreviewStore::removeLocked(std::string_view id) {
  auto it = std::find(order_.begin(), order_.end(), id);
  if (it != order_.end()) order_.erase(it);
}

void rejectPreviewStore::touchLocked(std::string_view id) {
  order_.emplace_back(id);
}

void rejectPreviewStore::tombstoneLocked(entry& e, Error why, const Time& now) {
  // Callers close or move out the handle first. The new created time starts another full ttl for
  // the tombstone.
  e.binding.reset();
  e.tombstone = std::move(why);
  e.created = now;
}

Result<std::string> rejectPreviewStore::Put(rejectPreviewBinding& binding) {
  std::lock_guard lock(mu_);
  std::string id = TRY(randomRejectID("reject-preview", random_));
  // Checked before binding is touched; a repeated id would overwrite a stored entry and put its id
  // in order_ twice.
  if (entries_.contains(id))
    return std::unexpected(Error::New("generated duplicate selective reject preview id"));
  pruneLocked();
  // Tombstones take up slots as well: at 128 ids the front one goes, leaving 127 and room for the
  // new.
  while (order_.size() >= capacity_) {
    const std::string oldest = order_.front();
    order_.erase(order_.begin());
    auto it = entries_.find(oldest);
    if (it == entries_.end()) continue;
    if (it->second.binding) it->second.binding->CloseRetainedRoot();
    entries_.erase(it);
  }
  const Time now = now_->Now();
  binding.created = now;
  binding.preview.id = id;
  binding.root_owner = std::make_shared<rejectRootOwner>(std::move(binding.root_handle));
  entry& e = entries_[id];
  e.binding.emplace(std::move(binding));
  e.created = now;
  order_.push_back(id);
  return id;
}

Result<rejectPreviewBinding> rejectPreviewStore::Take(std::string_view tab_id, std::string_view id) {
  std::lock_guard lock(mu_);
  // Looked up before pruning, which would erase an aged preview and turn its expired error into
  // not found.
  auto it = entries_.find(std::string(id));
  if (it == entries_.end()) {
    pruneLocked();
    return std::unexpected(kErrRejectPreviewNotFound);
  }
  entry& e = it->second;
  const Time now = now_->Now();
  if (agedLocked(e, now)) {
    if (!e.binding) {
      removeLocked(id);
      entries_.erase(it);
      pruneLocked();
      return std::unexpected(kErrRejectPreviewNotFound);
    }
    e.binding->CloseRetainedRoot();
    tombstoneLocked(e, kErrRejectPreviewExpired, now);
    removeLocked(id);
    touchLocked(id);
    pruneLocked();
    return std::unexpected(kErrRejectPreviewExpired);
  }
  pruneLocked();
  removeLocked(id);
  touchLocked(id);
  if (e.tombstone) return std::unexpected(e.tombstone);
  if (!e.binding) return std::unexpected(kErrRejectPreviewNotFound);
  // A request from another tab leaves the binding in place, so its own tab can still take it.
  if (e.binding->tab_id != tab_id) return std::unexpected(kErrRejectPreviewStale);
  rejectPreviewBinding taken = std::move(*e.binding);
  tombstoneLocked(e, kErrRejectPreviewConsumed, now);
  return taken;
}

void rejectPreviewStore::InvalidateAll() {
  std::lock_guard lock(mu_);
  pruneLocked();
  const Time now = now_->Now();
  for (const std::string& id : order_) {
    entry& e = entries_.at(id);
    // Existing tombstones keep their error and their time.
    if (!e.binding) continue;
    e.binding->CloseRetainedRoot();
    tombstoneLocked(e, kErrRejectPreviewStale, now);
  }
}

size_t rejectPreviewStore::Len() {
  std::lock_guard lock(mu_);
  pruneLocked();
  return std::count_if(entries_.begin(), entries_.end(),
                       [](const auto& kv) { return kv.second.binding.has_value(); });
}

size_t rejectPreviewStore::EntryCount() {
  std::lock_guard lock(mu_);
  pruneLocked();
  return entries_.size();
}

size_t rejectPreviewStore::RetainedRootCount() {
  std::lock_guard lock(mu_);
  pruneLocked();
  return std::count_if(entries_.begin(), entries_.end(),
                       [](const auto& kv) { return kv.second.binding && kv.second.binding->HoldsRoot(); });
}

}  // namespace kestrune::provenance
