// The appearance lease: an exclusive advisory lock (flock) on its own descriptor of a
// regular 0600 file, taken without waiting. It serialises appearance transitions
// between processes and, because every acquisition opens a descriptor of its own,
// also within one: a second acquisition while one is held answers busy. The file is
// never written or deleted; only a held lock means something, and a process that ends
// in any way drops it with its descriptors.
//
//   DesktopAppearanceLeaseAttempt got = TRY(TryAcquireDesktopAppearanceLease(journal + ".lease.lock"));
//   if (got.busy) return ...;          // another holder; no error
//   ... got.lease->Release();          // or let it go out of scope
//
// In the lock order the lease comes after a scope's write stripe and the App's
// settings write lock and before every tab controller lock and the App lock; it may
// be held across calls (begin to commit), so only its acquisition is checked.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "fileutil/file.h"

namespace kestrune::desktop {

inline const Error kErrUnsafeAppearanceLease = Error::New("unsafe appearance lease");

// A held lease; Release (or the destructor) unlocks and closes its descriptor once.
class DesktopAppearanceLease {
 public:
  explicit DesktopAppearanceLease(fileutil::File file) : file_(std::move(file)) {}
  ~DesktopAppearanceLease() { Release(); }
  DesktopAppearanceLease(const DesktopAppearanceLease&) = delete;
  DesktopAppearanceLease& operator=(const DesktopAppearanceLease&) = delete;
  void Release();

 private:
  fileutil::File file_;
};

// Exactly one of: a lease (busy false), busy without a lease, or an error.
struct DesktopAppearanceLeaseAttempt {
  std::unique_ptr<DesktopAppearanceLease> lease;
  bool busy = false;
};

// Opens path read-write (created 0600, a link at its name refused by the open),
// sets its bits to 0600 and checks through the descriptor that it is a regular file
// with exactly those bits (else kErrUnsafeAppearanceLease), then tries the lock.
// Open, chmod and lock errors come back unchanged; no descriptor is left open
// unless a lease is returned.
Result<DesktopAppearanceLeaseAttempt> TryAcquireDesktopAppearanceLease(const std::string& path);

}  // namespace kestrune::desktop
