// Detached minisign signatures: Ed25519 over the message (or over its BLAKE2b-512
// digest for pre-hashed signatures), bound to the key's id, with a second signature
// over the trusted comment. The key text is the minisign public-key file: an
// optional "untrusted comment:" line, then the base64 key line.
//
//   if (Error err = VerifyWith(key_text, manifest_bytes, signature_bytes)) ...
#pragma once

#include <string_view>

#include "base/error.h"

namespace kestrune::updatecontract {

// A key text that does not parse: "update: parse public key: %w"; every other
// failure, a signature that does not parse included, is kErrSignatureInvalid.
Error VerifyWith(std::string_view public_key, std::string_view message, std::string_view signature);

// VerifyWith under the build's public key.
Error Verify(std::string_view message, std::string_view signature);

inline const Error kErrSignatureInvalid = Error::New("update: signature verification failed");

}  // namespace kestrune::updatecontract
