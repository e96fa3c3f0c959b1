// The scope guard that wipes one owned buffer of captured material on every way out
// of the scope that made it, showing it to the service's byte-clear observer first.
//
//   std::string copy(content);
//   ScopedByteWipe wipe(observer, copy);
#pragma once

#include <string>
#include <vector>

#include "knowledge/protected.h"
#include "knowledge/service.h"

namespace kestrune::knowledge::capture {

class ScopedByteWipe {
 public:
  ScopedByteWipe(const ByteClearObserver& observer, std::string& bytes)
      : observer_(observer), bytes_(bytes) {}
  ScopedByteWipe(const ScopedByteWipe&) = delete;
  ScopedByteWipe& operator=(const ScopedByteWipe&) = delete;
  ~ScopedByteWipe() { clearOwnedBytes(observer_, bytes_); }

 private:
  const ByteClearObserver& observer_;
  std::string& bytes_;
};

// The same for the secrets of a list of save requests.
class ScopedSecretsWipe {
 public:
  ScopedSecretsWipe(const ByteClearObserver& observer, std::vector<SaveProtectedRequest>& requests)
      : observer_(observer), requests_(requests) {}
  ScopedSecretsWipe(const ScopedSecretsWipe&) = delete;
  ScopedSecretsWipe& operator=(const ScopedSecretsWipe&) = delete;
  ~ScopedSecretsWipe() {
    for (SaveProtectedRequest& r : requests_) clearOwnedBytes(observer_, r.secret);
  }

 private:
  const ByteClearObserver& observer_;
  std::vector<SaveProtectedRequest>& requests_;
};

}  // namespace kestrune::knowledge::capture
