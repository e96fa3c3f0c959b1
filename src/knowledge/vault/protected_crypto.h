// AES-256-GCM as the vault seals with it: one 32-byte key used directly, a 12-byte
// nonce, the 16-byte tag appended to the ciphertext, and a fixed additional-data
// label per kind of sealed bytes, so a sealed state can never be opened as an index
// or an archive. The output buffers are sized before any byte goes in and wiped on
// every failure, so no partial plaintext or reallocated copy survives a refusal.
//
//   std::string sealed;
//   TRY(sealProtected(key, nonce, kProtectedStateLabel, plaintext, &sealed));
//   std::string plain;
//   TRY(openProtected(key, nonce, kProtectedStateLabel, sealed, &plain));  // plain: caller wipes
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::knowledge::vault {

inline constexpr size_t kProtectedKeySize = 32;
inline constexpr size_t kProtectedNonceSize = 12;
inline constexpr size_t kProtectedTagSize = 16;

// The additional-data labels, fixed for every writer and reader (each holds a NUL).
inline constexpr std::string_view kProtectedStateLabel{"kestrune-protected-knowledge-vault\0v1", 37};
inline constexpr std::string_view kProtectedIndexKeyLabel{"kestrune-protected-index-key\0v1", 31};
inline constexpr std::string_view kProtectedIndexLabel{"kestrune-protected-index\0v1", 27};
inline constexpr std::string_view kProtectedArchiveLabel{"kestrune-protected-knowledge-export\0v1\0", 39};

// *out = ciphertext || tag. A key that is not 32 bytes gives
// kErrProtectedMasterKeyUnavailable; a nonce that is not 12 bytes or a cipher failure
// kErrProtectedSaveFailed.
Error sealProtected(std::string_view key, std::string_view nonce, std::string_view label,
                    std::string_view plaintext, std::string* out);

// *out = the plaintext of sealed (ciphertext || tag). A key that is not 32 bytes gives
// kErrProtectedMasterKeyUnavailable; a nonce that is not 12 bytes, sealed bytes
// shorter than the tag or a failed authentication kErrProtectedVaultCorrupt, with
// *out wiped and empty.
Error openProtected(std::string_view key, std::string_view nonce, std::string_view label,
                    std::string_view sealed, std::string* out);

// Piece sizes of the streaming forms below: a multiple of 3, so each piece but the
// last turns into whole base64 quanta, and of the cipher's block.
inline constexpr size_t kProtectedCipherPiece = 3 * 16 * 1024;

// sealProtected handing ciphertext || tag to emit in consecutive pieces instead of one
// buffer (a sealed state is tens of megabytes, and it is base64-encoded next anyway):
// every piece but the last is kProtectedCipherPiece bytes, the last holds the tag.
// Errors as sealProtected's; on an error some pieces may have been emitted.
Error sealProtectedPieces(std::string_view key, std::string_view nonce, std::string_view label,
                          std::string_view plaintext, const std::function<void(std::string_view)>& emit);

// openProtected of sealed bytes that read hands over in order instead of in one
// buffer: read(n, dst) writes the next n of the sealed_size bytes of ciphertext || tag
// into dst (n is kProtectedCipherPiece on every call but the last) and says whether it
// could. Errors as openProtected's: a failed read is kErrProtectedVaultCorrupt, with
// *out wiped and empty.
Error openProtectedPieces(std::string_view key, std::string_view nonce, std::string_view label,
                          size_t sealed_size, const std::function<bool(size_t, char*)>& read,
                          std::string* out);

}  // namespace kestrune::knowledge::vault
