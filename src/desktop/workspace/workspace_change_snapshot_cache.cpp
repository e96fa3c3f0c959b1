/*
 * Holds at most one current snapshot per tab and decides whether a hunk may still be rejected
 * against it. A run calls BeginRequest, builds its snapshot outside the cache's lock, then hands
 * it to ReplaceAtRequest, which admits it if both of the tab's counters still match.
 * RejectAuthorityToken turns a held snapshot into a token, and RejectAuthorityTokenCurrent tests
 * that token again later. entries_, current_ and order_ describe one set under mu_ and shrink
 * together in RemoveLocked, while a single timer is armed for the earliest expiry.
 */
#include "desktop/workspace/workspace_change_snapshots.h"

#include <algorithm>

#include "base/strings.h"
#include "desktop/core/lock_order.h"

namespace kestrune::desktop {

WorkspaceChangeSnapshotCache::WorkspaceChangeSnapshotCache(WorkspaceChangeSnapshotOptions options)
    : options_(std::move(options)) {}

// Without the lock-rank check: the last owner may let go during static destruction,
// after this thread's rank records are gone, and nothing else can hold the cache.
WorkspaceChangeSnapshotCache::~WorkspaceChangeSnapshotCache() {
  std::lock_guard lock(mu_);
  ShutdownLocked();
}

std::shared_ptr<WorkspaceChangeSnapshotCache> NewWorkspaceChangeSnapshotCache(WorkspaceChangeSnapshotOptions options) {
  return std::make_shared<WorkspaceChangeSnapshotCache>(std::move(options));
}

Time WorkspaceChangeSnapshotCache::Now() const {
  return options_.clock ? options_.clock->Now() : SystemClock().Now();
}

WorkspaceChangeRequest WorkspaceChangeSnapshotCache::BeginRequest(std::string_view tab_id) {
  LockRankGuard rank(LockRank::kWorkspaceChangeSnapshots);
  std::lock_guard lock(mu_);
  // A tab's counters start at zero and outlive its snapshots, so a run is judged even for a tab
  // that has published nothing. Two runs begun on a new tab get requests 1 and 2, and then only 2
  // can publish.
  uint64_t& request = requests_[std::string(tab_id)];
  ++request;
  return {authority_[std::string(tab_id)], request};
}

// Runs with mu_ held, so on_close must not call a locking method of this cache: std::mutex is not
// recursive, and the thread would deadlock.
void WorkspaceChangeSnapshotCache::CloseSnapshotRootLocked(WorkspaceChangeSnapshot& snapshot) {
  (void)snapshot.root.Close();
  if (options_.on_close) options_.on_close();
}

WorkspaceChangePublication WorkspaceChangeSnapshotCache::ReplaceAtRequest(
    std::unique_ptr<WorkspaceChangeSnapshot> snapshot, WorkspaceChangeRequest begun) {
  if (!snapshot || !snapshot->root.valid() || snapshot->id.empty()) {
    if (snapshot) (void)snapshot->root.Close();
    return {false, "invalid-snapshot"};
  }
  LockRankGuard rank(LockRank::kWorkspaceChangeSnapshots);
  std::lock_guard lock(mu_);
  const std::string& tab = snapshot->tab_id;
  // Authority is tested before the request number, so a run overtaken by both a CloseTab and a
  // newer run reports the controller change. After shutdown this refuses whatever the counters
  // say.
  if (closed_ || authority_[tab] != begun.authority) {
    CloseSnapshotRootLocked(*snapshot);
    return {false, "tab-authority-changed"};
  }
  if (requests_[tab] != begun.request) {
    CloseSnapshotRootLocked(*snapshot);
    return {false, "workspace-refresh-superseded"};
  }
  PurgeExpiredLocked(Now());
  // The id is copied because RemoveLocked erases the map node that holds it and still needs the id
  // afterwards.
  if (auto it = current_.find(tab); it != current_.end()) RemoveLocked(std::string(it->second));
  // An id still held at this point belongs to another tab, whose snapshot goes. Otherwise its root
  // would stay unclosed here and order_ would list the id twice.
  if (entries_.contains(snapshot->id)) RemoveLocked(snapshot->id);
  Time now = Now();
  if (snapshot->created_at.IsZero()) snapshot->created_at = now;
  if (snapshot->expires_at.IsZero()) snapshot->expires_at = now.Add(kWorkspaceChangeSnapshotTTL);
  // Copied before the move below; tab refers into the snapshot too, so its last use also precedes
  // that move.
  std::string id = snapshot->id;
  current_[tab] = id;
  order_.push_back(id);
  entries_[id] = std::shared_ptr<WorkspaceChangeSnapshot>(std::move(snapshot));
  while (entries_.size() > kWorkspaceChangeSnapshotLimit && !order_.empty()) RemoveLocked(std::string(order_.front()));
  ScheduleExpiryLocked();
  return {true, ""};
}

void WorkspaceChangeSnapshotCache::CloseTab(std::string_view tab_id) {
  LockRankGuard rank(LockRank::kWorkspaceChangeSnapshots);
  std::lock_guard lock(mu_);
  // Raised even when the tab holds nothing: a run begun at authority 0 then meets 1 and is
  // refused.
  ++authority_[std::string(tab_id)];
  if (auto it = current_.find(tab_id); it != current_.end()) RemoveLocked(std::string(it->second));
  ScheduleExpiryLocked();
}

void WorkspaceChangeSnapshotCache::Shutdown() {
  LockRankGuard rank(LockRank::kWorkspaceChangeSnapshots);
  std::lock_guard lock(mu_);
  ShutdownLocked();
}

void WorkspaceChangeSnapshotCache::ShutdownLocked() {
  // Set first, so that ScheduleExpiryLocked arms no timer from here on. The raised generation
  // disowns a callback already waiting for mu_.
  closed_ = true;
  ++timer_generation_;
  if (timer_) {
    timer_->Stop();
    timer_.reset();
  }
  while (!order_.empty()) RemoveLocked(std::string(order_.front()));
  // Entries missing from order cannot exist, but a removal must never be skipped.
  while (!entries_.empty()) RemoveLocked(std::string(entries_.begin()->first));
}

void WorkspaceChangeSnapshotCache::PurgeExpiredLocked(Time now) {
  // A copy, because RemoveLocked erases from order_ while the loop runs.
  std::vector<std::string> ids = order_;
  for (const std::string& id : ids) {
    auto it = entries_.find(id);
    if (it != entries_.end() && !it->second->expires_at.After(now)) RemoveLocked(id);
  }
  ScheduleExpiryLocked();
}

void WorkspaceChangeSnapshotCache::RemoveLocked(const std::string& id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  // Keeps the snapshot alive past its map entry until its root is closed. A token may share the
  // object for longer, but the handle is closed all the same.
  std::shared_ptr<WorkspaceChangeSnapshot> snapshot = std::move(it->second);
  entries_.erase(it);
  if (auto cur = current_.find(snapshot->tab_id); cur != current_.end() && cur->second == id) current_.erase(cur);
  if (auto pos = std::find(order_.begin(), order_.end(), id); pos != order_.end()) order_.erase(pos);
  CloseSnapshotRootLocked(*snapshot);
}

void WorkspaceChangeSnapshotCache::ScheduleExpiryLocked() {
  if (closed_) return;
  // A new generation disowns callbacks of earlier timers, even one that waits for mu_ while this
  // runs; Fired compares the numbers.
  const uint64_t generation = ++timer_generation_;
  if (timer_) {
    timer_->Stop();
    timer_.reset();
  }
  std::optional<Time> earliest;
  for (const auto& [id, snapshot] : entries_) {
    if (!earliest || snapshot->expires_at.Before(*earliest)) earliest = snapshot->expires_at;
  }
  if (!earliest) return;
  // An overdue expiry would give a negative delay, so it is raised to zero. A remainder of 1 ns
  // becomes 1 ms by the rounding below.
  auto delay = std::max(earliest->Sub(Now()), std::chrono::nanoseconds(0));
  // Rounded up, so the timer never fires before the first expiry is due.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay);
  // Weak, so that a pending timer does not keep the cache alive. It can be locked only if a
  // shared_ptr owns the cache, hence the factory function.
  std::weak_ptr<WorkspaceChangeSnapshotCache> weak = weak_from_this();
  auto fire = [weak, generation] {
    if (auto self = weak.lock()) self->Fired(generation);
  };
  timer_ = options_.after_func ? options_.after_func(ms, std::move(fire))
                               : telemetry::DefaultTelemetryAfterFunc(ms, std::move(fire));
}

void WorkspaceChangeSnapshotCache::Fired(uint64_t generation) {
  LockRankGuard rank(LockRank::kWorkspaceChangeSnapshots);
  std::lock_guard lock(mu_);
  if (closed_ || generation != timer_generation_) return;
  // This timer has run, so it is dropped before the purge, which arms the next one if entries
  // remain.
  timer_.reset();
  PurgeExpiredLocked(Now());
}

Result<WorkspaceRejectAuthorityToken> WorkspaceChangeSnapshotCache::RejectAuthorityToken(
    std::string_view tab_id, std::string_view snapshot_id, std::string_view hunk_id) {
  LockRankGuard rank(LockRank::kWorkspaceChangeSnapshots);
  std::lock_guard lock(mu_);
  // Purging first refuses an expired snapshot even if its timer is late.
  PurgeExpiredLocked(Now());
  auto cur = current_.find(tab_id);
  if (cur == current_.end()) return Fail(kErrRejectSnapshotStale);
  auto entry = entries_.find(cur->second);
  if (entry == entries_.end() || entry->second->tab_id != tab_id) return Fail(kErrRejectSnapshotStale);
  const WorkspaceChangeSnapshot& snapshot = *entry->second;
  // snapshot_id names a file's hunk result, not the cache's entry id, which the token carries as
  // current_id. The search goes on after a hit, because a second one means the pair does not
  // single out one hunk.
  const WorkspaceChangeSnapshotFile* match = nullptr;
  for (const auto& [path, file] : snapshot.files) {
    if (file.hunk_result.snapshot_id != snapshot_id) continue;
    for (const provenance::Hunk& hunk : file.hunk_result.hunks) {
      if (hunk.id != hunk_id || hunk.snapshot_id != snapshot_id) continue;
      if (match) return Fail(kErrRejectSnapshotAmbiguous);
      match = &file;
    }
  }
  if (!match) return Fail(kErrRejectHunkStale);
  auto blank = [](const std::string& s) { return strings::TrimSpace(s).empty(); };
  // Checked at lookup, not at publication: a snapshot with a blank field can be current, yet none
  // of its hunks gets a token.
  if (!snapshot.root.valid() || blank(snapshot.root_path) || blank(snapshot.root_handle_identity) ||
      blank(snapshot.root_id) || blank(snapshot.session_id) || blank(snapshot.controller_boot_id)) {
    return Fail(kErrRejectSnapshotIncomplete);
  }
  WorkspaceRejectAuthorityToken token;
  // Shared ownership keeps the object's address from being reused, so the later pointer comparison
  // cannot take another snapshot for it.
  token.snapshot = entry->second;
  token.current_id = cur->second;
  token.tab_id = std::string(tab_id);
  token.snapshot_id = std::string(snapshot_id);
  token.hunk_id = std::string(hunk_id);
  token.root_id = snapshot.root_id;
  token.root_path = snapshot.root_path;
  token.root_handle_identity = snapshot.root_handle_identity;
  token.session_id = snapshot.session_id;
  token.controller_boot_id = snapshot.controller_boot_id;
  token.controller_epoch = snapshot.controller_epoch;
  token.journal_generation = snapshot.journal_generation;
  token.created_at = snapshot.created_at;
  token.file = *match;  // value members all the way down: a deep copy
  return token;
}

bool WorkspaceChangeSnapshotCache::RejectAuthorityTokenCurrent(const WorkspaceRejectAuthorityToken& token) {
  LockRankGuard rank(LockRank::kWorkspaceChangeSnapshots);
  std::lock_guard lock(mu_);
  PurgeExpiredLocked(Now());
  auto entry = entries_.find(token.current_id);
  // The pointer is compared as well, as the same id may have been published again.
  if (entry == entries_.end() || entry->second != token.snapshot) return false;
  auto cur = current_.find(token.tab_id);
  if (cur == current_.end() || cur->second != token.current_id) return false;
  const WorkspaceChangeSnapshot& s = *entry->second;
  if (s.tab_id != token.tab_id || s.root_id != token.root_id || s.root_path != token.root_path ||
      s.root_handle_identity != token.root_handle_identity || s.session_id != token.session_id ||
      s.controller_boot_id != token.controller_boot_id || s.controller_epoch != token.controller_epoch ||
      s.journal_generation != token.journal_generation) {
    return false;
  }
  auto file = s.files.find(token.file.path);
  if (file == s.files.end() || file->second.hunk_result.snapshot_id != token.snapshot_id) return false;
  return std::any_of(file->second.hunk_result.hunks.begin(), file->second.hunk_result.hunks.end(),
                     [&](const provenance::Hunk& h) { return h.id == token.hunk_id && h.snapshot_id == token.snapshot_id; });
}

std::vector<std::string> WorkspaceChangeSnapshotCache::Order() {
  LockRankGuard rank(LockRank::kWorkspaceChangeSnapshots);
  std::lock_guard lock(mu_);
  return order_;
}

std::string WorkspaceChangeSnapshotCache::CurrentID(std::string_view tab_id) {
  LockRankGuard rank(LockRank::kWorkspaceChangeSnapshots);
  std::lock_guard lock(mu_);
  auto it = current_.find(tab_id);
  return it == current_.end() ? "" : it->second;
}

}  // namespace kestrune::desktop
