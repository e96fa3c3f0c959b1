// The SHA-256 of a transcript's bytes as a session saved or loaded them, with what
// the next save needs to hash only what it adds: the hash's state before it was
// finished, the length, and a 128-bit XXH3 of the bytes, which shows in about a
// millisecond that a new encoding still begins with exactly them. Without that, a
// save after one appended message hashes the whole transcript again, which on a
// long one costs more than writing it. (Should XXH3 ever take two prefixes for one,
// the save records a digest that is not its file's; the ownership checks then
// read the file as another writer's, a conflict and never a lost history.)
//
// A load's digest is taken on a worker that owns the bytes read: nothing waits for
// it until a save needs it, and dropping the last reference stops it.
//
//   auto digest = TranscriptDigest::Later(std::move(raw));   // load
//   if (auto next = digest->Extended(data)) ...              // save of data
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/hash.h"

namespace kestrune::agent {

// Bytes below this are hashed on the caller's thread: starting one costs more.
inline constexpr size_t kBackgroundDigestBytes = size_t{1} << 20;

class TranscriptDigest {
 public:
  // data hashed here and now.
  static std::shared_ptr<const TranscriptDigest> Of(std::string_view data);
  // data hashed on a worker that owns it (short data here and now).
  static std::shared_ptr<const TranscriptDigest> Later(std::string data);
  // Only the value is known: a save after it hashes its bytes whole.
  static std::shared_ptr<const TranscriptDigest> Known(std::string digest);

  ~TranscriptDigest();
  TranscriptDigest(const TranscriptDigest&) = delete;
  TranscriptDigest& operator=(const TranscriptDigest&) = delete;

  // 32 raw bytes; waits for the worker.
  const std::string& Get() const;
  // data's digest when data begins with this digest's bytes, hashing only the rest;
  // nullptr otherwise, and for a Known digest.
  std::shared_ptr<const TranscriptDigest> Extended(std::string_view data) const;
  // The digest of this digest's bytes followed by more, hashing only more; nullptr
  // for a Known digest. For a save that knows the bytes it adds to.
  std::shared_ptr<const TranscriptDigest> Appended(std::string_view more) const;

 private:
  struct Fast {
    uint64_t low = 0, high = 0;
    bool operator==(const Fast&) const = default;
  };
  struct FastState;
  struct Hashes {
    std::optional<Sha256Hasher> sha;  // unfinished, over the bytes
    std::shared_ptr<const FastState> fast_state;  // the same for the XXH3
    Fast fast;
    size_t size = 0;
    std::string digest;
  };

  TranscriptDigest() = default;
  // False when stopped first.
  static bool hash(Hashes& out, std::string_view data, const std::stop_token& stop);
  const Hashes& wait() const;

  mutable std::mutex mu_;
  std::string data_;  // Later's bytes, the worker's until hashed
  Hashes hashes_;     // the worker's until joined
  mutable std::jthread worker_;
};

}  // namespace kestrune::agent
