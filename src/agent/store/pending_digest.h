// The content digest of a save's bytes, computed beside the save's other steps: on
// a long transcript hashing costs about as much as encoding, and the save needs
// the digest only after it checked and wrote the file.
#pragma once

#include <string>
#include <string_view>
#include <thread>

namespace kestrune::agent::detail {

class PendingDigest {
 public:
  // data must outlive the object (or the first Get).
  explicit PendingDigest(std::string_view data);
  ~PendingDigest() = default;  // the worker is joined
  PendingDigest(const PendingDigest&) = delete;
  PendingDigest& operator=(const PendingDigest&) = delete;

  // 32 raw bytes of SHA-256; waits for the worker the first time.
  const std::string& Get();

 private:
  std::string_view data_;
  std::string digest_;
  std::jthread worker_;
};

}  // namespace kestrune::agent::detail
