#include "agent/store/pending_digest.h"

#include <system_error>

#include "base/hash.h"

namespace kestrune::agent::detail {
namespace {

// Below this a thread costs more than it saves.
constexpr size_t kBackgroundDigestBytes = size_t{1} << 20;

}  // namespace

PendingDigest::PendingDigest(std::string_view data) {
  if (data.size() >= kBackgroundDigestBytes) {
    try {
      worker_ = std::jthread([this, data] {
        try {
          digest_ = Sha256(data);
        } catch (...) {
          // Left empty; Get hashes again on the caller's thread.
        }
      });
      data_ = data;
      return;
    } catch (const std::system_error&) {
      // No thread to be had: hash here.
    }
  }
  digest_ = Sha256(data);
}

const std::string& PendingDigest::Get() {
  if (worker_.joinable()) {
    worker_.join();
    if (digest_.empty()) digest_ = Sha256(data_);
  }
  return digest_;
}

}  // namespace kestrune::agent::detail
