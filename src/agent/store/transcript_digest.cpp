/*
 * Computes a transcript's SHA-256 together with a cheaper XXH3-128 of the same bytes, and keeps
 * both running states so that a longer transcript need not be hashed anew. Long inputs are hashed
 * on a worker thread, and readers go through wait(), which joins that worker before handing out
 * the hashes. Extended and Appended clone the finished states and build a new object, so the base
 * stays usable for further extensions.
 */
#include "agent/store/transcript_digest.h"

#include <xxhash.h>

#include <memory>
#include <new>
#include <system_error>

namespace kestrune::agent {
namespace {

// How much the worker hashes between looks at whether it is still wanted.
constexpr size_t kStopCheckBytes = size_t{64} << 10;

// XXH3-128 of data, and of a prefix of it on the way.
class FastHasher {
 public:
  FastHasher() : state_(XXH3_createState()) {
    if (state_ == nullptr) throw std::bad_alloc();
    XXH3_128bits_reset(state_);
  }
  // Goes on from other's state.
  explicit FastHasher(const XXH3_state_t& other) : state_(XXH3_createState()) {
    if (state_ == nullptr) throw std::bad_alloc();
    XXH3_copyState(state_, &other);
  }
  ~FastHasher() { XXH3_freeState(state_); }
  FastHasher(const FastHasher&) = delete;
  FastHasher& operator=(const FastHasher&) = delete;

  void Update(std::string_view data) { XXH3_128bits_update(state_, data.data(), data.size()); }
  template <class Fast>
  Fast Sum() const {
    // Taking the digest leaves the state as it was, so Extended can check the prefix here and then
    // keep feeding the same hasher.
    XXH128_hash_t h = XXH3_128bits_digest(state_);
    return Fast{h.low64, h.high64};
  }
  const XXH3_state_t& state() const { return *state_; }

 private:
  XXH3_state_t* state_;
};

}  // namespace

// The XXH3 state kept beside the finished value, so that an append goes on from it.
struct TranscriptDigest::FastState {
  // Takes a copy because the hasher it comes from frees its own state when it goes out of scope.
  explicit FastState(const XXH3_state_t& from) : state(XXH3_createState()) {
    if (state == nullptr) throw std::bad_alloc();
    XXH3_copyState(state, &from);
  }
  ~FastState() { XXH3_freeState(state); }
  FastState(const FastState&) = delete;
  FastState& operator=(const FastState&) = delete;
  XXH3_state_t* state;
};

// Fills out only after the last stop check, so a stopped run leaves it untouched. The stop is
// looked for before each SHA-256 slice: 150 KiB makes slices of 64, 64 and 22 KiB.
bool TranscriptDigest::hash(Hashes& out, std::string_view data, const std::stop_token& stop) {
  Sha256Hasher sha;
  for (size_t at = 0; at < data.size(); at += kStopCheckBytes) {
    if (stop.stop_requested()) return false;
    sha.Update(data.substr(at, kStopCheckBytes));
  }
  FastHasher fast;
  fast.Update(data);
  out.fast = fast.Sum<Fast>();
  out.fast_state = std::make_shared<const FastState>(fast.state());
  out.digest = sha.Sum();
  out.sha = std::move(sha);
  out.size = data.size();
  return true;
}

std::shared_ptr<const TranscriptDigest> TranscriptDigest::Of(std::string_view data) {
  std::shared_ptr<TranscriptDigest> d(new TranscriptDigest);
  hash(d->hashes_, data, {});
  return d;
}

std::shared_ptr<const TranscriptDigest> TranscriptDigest::Later(std::string data) {
  if (data.size() < kBackgroundDigestBytes) return Of(data);
  std::shared_ptr<TranscriptDigest> d(new TranscriptDigest);
  d->data_ = std::move(data);
  try {
    // A raw pointer, since a shared one held by the worker would keep the object from being
    // destroyed; the destructor joins, so self outlives the thread.
    TranscriptDigest* self = d.get();
    d->worker_ = std::jthread([self](std::stop_token stop) {
      try {
        if (hash(self->hashes_, self->data_, stop)) std::string().swap(self->data_);
      } catch (...) {
        // Left unhashed: Get hashes on the caller's thread.
      }
    });
  } catch (const std::system_error&) {
    // worker_ is not joinable here, so wait() would never hash data_ later; it has to happen now.
    hash(d->hashes_, d->data_, {});  // no thread to be had
    std::string().swap(d->data_);
  }
  return d;
}

std::shared_ptr<const TranscriptDigest> TranscriptDigest::Known(std::string digest) {
  std::shared_ptr<TranscriptDigest> d(new TranscriptDigest);
  d->hashes_.digest = std::move(digest);
  return d;
}

TranscriptDigest::~TranscriptDigest() {
  // Nobody can ask for the digest any more: the worker stops at its next look.
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
}

const TranscriptDigest::Hashes& TranscriptDigest::wait() const {
  // The lock lets one caller join while others wait. After the join the worker's writes are
  // visible, and an empty digest with data_ still held means its hashing threw.
  std::lock_guard lock(mu_);
  if (worker_.joinable()) {
    worker_.join();
    auto& self = const_cast<TranscriptDigest&>(*this);
    if (self.hashes_.digest.empty() && !self.data_.empty()) {
      hash(self.hashes_, self.data_, {});
      std::string().swap(self.data_);
    }
  }
  return hashes_;
}

const std::string& TranscriptDigest::Get() const {
  return wait().digest;
}

std::shared_ptr<const TranscriptDigest> TranscriptDigest::Extended(std::string_view data) const {
  const Hashes& base = wait();
  // An object from Known has a digest but no SHA-256 state, so there is nothing to go on from.
  if (!base.sha || data.size() < base.size) return nullptr;
  FastHasher fast;
  fast.Update(data.substr(0, base.size));
  // Equal XXH3 values stand for an equal prefix. With a base of 100 bytes and data of 130, XXH3
  // reads all 130 but SHA-256 only the last 30.
  if (fast.Sum<Fast>() != base.fast) return nullptr;
  fast.Update(data.substr(base.size));
  std::shared_ptr<TranscriptDigest> d(new TranscriptDigest);
  Sha256Hasher sha = base.sha->Clone();
  sha.Update(data.substr(base.size));
  d->hashes_.fast = fast.Sum<Fast>();
  d->hashes_.fast_state = std::make_shared<const FastState>(fast.state());
  d->hashes_.digest = sha.Sum();
  d->hashes_.sha = std::move(sha);
  d->hashes_.size = data.size();
  return d;
}

// Unlike Extended, this sees only the new bytes and checks no prefix: the caller must know they
// directly follow the base's.
std::shared_ptr<const TranscriptDigest> TranscriptDigest::Appended(std::string_view more) const {
  const Hashes& base = wait();
  if (!base.sha || !base.fast_state) return nullptr;
  FastHasher fast(*base.fast_state->state);
  fast.Update(more);
  Sha256Hasher sha = base.sha->Clone();
  sha.Update(more);
  std::shared_ptr<TranscriptDigest> d(new TranscriptDigest);
  d->hashes_.fast = fast.Sum<Fast>();
  d->hashes_.fast_state = std::make_shared<const FastState>(fast.state());
  d->hashes_.digest = sha.Sum();
  d->hashes_.sha = std::move(sha);
  d->hashes_.size = base.size + more.size();
  return d;
}

}  // namespace kestrune::agent
