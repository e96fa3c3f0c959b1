#include "agent/store/pending_digest.h"

#include <system_error>

namespace kestrune::agent::detail {

PendingDigest::PendingDigest(std::string_view data, const TranscriptDigest* base) : data_(data) {
  if (base != nullptr && (digest_ = base->Extended(data))) return;
  if (data.size() >= kBackgroundDigestBytes) {
    try {
      worker_ = std::jthread([this, data] {
        try {
          digest_ = TranscriptDigest::Of(data);
        } catch (...) {
          // Left empty; Get hashes again on the caller's thread.
        }
      });
      return;
    } catch (const std::system_error&) {
      // No thread to be had: hash here.
    }
  }
  digest_ = TranscriptDigest::Of(data);
}

std::shared_ptr<const TranscriptDigest> PendingDigest::Take() {
  if (worker_.joinable()) {
    worker_.join();
    if (!digest_) digest_ = TranscriptDigest::Of(data_);
  }
  return digest_;
}

const std::string& PendingDigest::Get() {
  return Take()->Get();
}

}  // namespace kestrune::agent::detail
