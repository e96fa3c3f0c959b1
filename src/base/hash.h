// Digests and encodings: SHA-256 and HMAC-SHA-256 over OpenSSL, Go's FNV-1a, and
// hex and base64 with the alphabets, padding and error texts of Go's encoding/hex
// and encoding/base64.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune {

inline constexpr size_t kSha256Size = 32;

// The 32 raw bytes of the SHA-256 digest of data.
std::string Sha256(std::string_view data);
// Lower-case hex of Sha256(data) (64 characters).
std::string Sha256Hex(std::string_view data);
// Sha256(data) as a fixed array: no string is allocated, and the digest context is
// one per thread, used again by every call, so hashing many short keys (file IDs,
// manifest keys) costs the hashing only.
std::array<uint8_t, kSha256Size> Sha256Bytes(std::string_view data);

// SHA-256 over data given piece by piece.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void Update(std::string_view data);
  // The digest of everything given so far (raw bytes); the hasher can go on
  // taking data afterwards, like Go's hash.Hash.Sum.
  std::string Sum() const;
  std::string SumHex() const;
  void Reset();
  // A hasher that goes on from this one's state, which is left as it is.
  Sha256Hasher Clone() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The 32 raw bytes of HMAC-SHA-256 of data under key.
std::string HmacSha256(std::string_view key, std::string_view data);

// Go's hash/fnv New32a / New64a over data.
uint32_t Fnv1a32(std::string_view data);
uint64_t Fnv1a64(std::string_view data);
// Continues an FNV-1a hash from a previous value (start with the offset basis).
inline constexpr uint32_t kFnv32Offset = 0x811c9dc5u;
inline constexpr uint64_t kFnv64Offset = 0xcbf29ce484222325ull;
uint32_t Fnv1a32Update(uint32_t h, std::string_view data);
uint64_t Fnv1a64Update(uint64_t h, std::string_view data);

// Lower-case hex.
std::string HexEncode(std::string_view data);
// Upper- or lower-case hex; errors as Go's: "encoding/hex: invalid byte: U+0067 'g'",
// "encoding/hex: odd length hex string".
Result<std::string> HexDecode(std::string_view hex);
inline const Error kErrHexLength = Error::New("encoding/hex: odd length hex string");

// Go's base64.StdEncoding / URLEncoding (padded) and RawStdEncoding /
// RawURLEncoding (unpadded). Decoders accept exactly their own form and ignore
// '\r' and '\n', as Go's do; errors read "illegal base64 data at input byte N".
std::string Base64StdEncode(std::string_view data);
std::string Base64URLEncode(std::string_view data);
std::string Base64RawStdEncode(std::string_view data);
std::string Base64RawURLEncode(std::string_view data);
Result<std::string> Base64StdDecode(std::string_view text);
Result<std::string> Base64URLDecode(std::string_view text);
Result<std::string> Base64RawStdDecode(std::string_view text);
Result<std::string> Base64RawURLDecode(std::string_view text);

}  // namespace kestrune
