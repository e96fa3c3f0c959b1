// The content digest of a save's bytes, computed beside the save's other steps: on
// a long transcript hashing costs about as much as encoding, and the save needs
// the digest only after it checked and wrote the file. When the bytes begin with
// those of the session's last save or load, only what follows them is hashed.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "agent/store/transcript_digest.h"

namespace kestrune::agent::detail {

class PendingDigest {
 public:
  // data must outlive the object (or the first Get); base, when given, is the
  // digest of bytes data may begin with.
  explicit PendingDigest(std::string_view data, std::shared_ptr<const TranscriptDigest> base = nullptr);
  // A digest already taken.
  explicit PendingDigest(std::shared_ptr<const TranscriptDigest> ready) : digest_(std::move(ready)) {}
  ~PendingDigest() = default;  // the worker is joined
  PendingDigest(const PendingDigest&) = delete;
  PendingDigest& operator=(const PendingDigest&) = delete;

  // 32 raw bytes of SHA-256; waits for the worker the first time.
  const std::string& Get();
  // The digest with what a later save extends it by.
  std::shared_ptr<const TranscriptDigest> Take();

 private:
  static std::shared_ptr<const TranscriptDigest> compute(std::string_view data, const TranscriptDigest* base);

  std::string_view data_;
  std::shared_ptr<const TranscriptDigest> base_;
  std::shared_ptr<const TranscriptDigest> digest_;
  std::jthread worker_;
};

}  // namespace kestrune::agent::detail
