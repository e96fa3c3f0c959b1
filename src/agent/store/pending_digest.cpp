#include "agent/store/pending_digest.h"

#include <system_error>

namespace kestrune::agent::detail {

// Extending the base digest still hashes its bytes once with XXH3 to know that data
// begins with them, which on a long transcript is worth doing beside the save too.
std::shared_ptr<const TranscriptDigest> PendingDigest::compute(std::string_view data,
                                                               const TranscriptDigest* base) {
  if (base != nullptr) {
    if (auto extended = base->Extended(data)) return extended;
  }
  return TranscriptDigest::Of(data);
}

PendingDigest::PendingDigest(std::string_view data, std::shared_ptr<const TranscriptDigest> base)
    : data_(data), base_(std::move(base)) {
  if (data.size() >= kBackgroundDigestBytes) {
    try {
      worker_ = std::jthread([this] {
        try {
          digest_ = compute(data_, base_.get());
        } catch (...) {
          // Left empty; Take hashes again on the caller's thread.
        }
      });
      return;
    } catch (const std::system_error&) {
      // No thread to be had: hash here.
    }
  }
  digest_ = compute(data_, base_.get());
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
