// The store of reject previews: at most 128 slots of short-lived, single-use previews,
// each holding its own handle on the workspace root. A preview lives 5 minutes; once
// it is consumed, invalidated or expired its slot stays another 5 minutes as a
// tombstone so that a late apply gets a precise error rather than "not found".
// Expiry is checked lazily on every operation, with no timer.
//
//   auto id = TRY(store.Put(std::move(binding)));     // the store owns the handle now
//   auto taken = TRY(store.Take(tab_id, id));          // the caller owns it now
//   taken.CloseRetainedRoot();
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"
#include "checkpoint/records.h"
#include "fileutil/file.h"
#include "provenance/reject_ids.h"
#include "provenance/reject_records.h"

namespace kestrune::provenance {

inline const Error kErrRejectPreviewNotFound = Error::New("selective reject preview not found");
inline const Error kErrRejectPreviewExpired = Error::New("selective reject preview expired");
inline const Error kErrRejectPreviewConsumed = Error::New("selective reject preview already consumed");
inline const Error kErrRejectPreviewStale = Error::New("selective reject preview is stale");

inline constexpr size_t kRejectPreviewCapacity = 128;
inline constexpr std::chrono::nanoseconds kRejectPreviewTTL = std::chrono::minutes(5);

// A retained root handle that is closed exactly once, whichever path closes it.
class rejectRootOwner {
 public:
  explicit rejectRootOwner(fileutil::File root) : root_(std::move(root)) {}
  void Close();
  bool open() const;
  const fileutil::File& root() const { return root_; }

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
  fileutil::File root_;
};

// What a preview is bound to, and the handle it keeps on the root.
struct rejectPreviewBinding {
  std::string tab_id;
  std::string root_identity;
  std::string session_id;
  std::string controller_boot_id;
  uint64_t controller_epoch = 0;
  uint64_t journal_generation = 0;
  std::string snapshot_id;
  std::string hunk_id;
  checkpoint::Fingerprint expected_fingerprint;
  checkpoint::Fingerprint result_fingerprint;
  fileutil::File root_handle;  // moved into root_owner when stored
  RejectPreview preview;
  Time created;
  std::shared_ptr<rejectRootOwner> root_owner;

  // Closes the retained handle once; later calls do nothing.
  void CloseRetainedRoot();
  // The retained handle, or an invalid one once closed.
  const fileutil::File& RetainedRoot() const;
  bool HoldsRoot() const;
};

class rejectPreviewStore {
 public:
  rejectPreviewStore(const Clock& clock, RandomSource random) : now_(&clock), random_(std::move(random)) {}
  ~rejectPreviewStore();
  rejectPreviewStore(const rejectPreviewStore&) = delete;
  rejectPreviewStore& operator=(const rejectPreviewStore&) = delete;

  // Stores binding under a new id, evicting (and closing) the least recently used
  // slots beyond capacity. On error binding keeps its handle.
  Result<std::string> Put(rejectPreviewBinding& binding);
  // The live preview id of tab_id, handed over with its root handle, once.
  Result<rejectPreviewBinding> Take(std::string_view tab_id, std::string_view id);
  // Every live preview becomes a "stale" tombstone and its handle is closed.
  void InvalidateAll();

  size_t Len();
  size_t EntryCount();
  size_t RetainedRootCount();

 private:
  struct entry {
    std::optional<rejectPreviewBinding> binding;
    Error tombstone;
    Time created;
  };

  bool agedLocked(const entry& e, const Time& now) const;
  void pruneLocked();
  void removeLocked(std::string_view id);
  void touchLocked(std::string_view id);
  void tombstoneLocked(entry& e, Error why, const Time& now);

  std::mutex mu_;
  size_t capacity_ = kRejectPreviewCapacity;
  std::chrono::nanoseconds ttl_ = kRejectPreviewTTL;
  const Clock* now_;
  RandomSource random_;
  std::unordered_map<std::string, entry> entries_;
  std::vector<std::string> order_;  // least recently used first
};

}  // namespace kestrune::provenance
