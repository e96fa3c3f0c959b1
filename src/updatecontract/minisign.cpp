/*
 * Checks a detached signature by parsing two untrusted texts into fixed-size binary fields and
 * handing those to OpenSSL. The key text is parsed first and its failures keep their own message;
 * after that, whatever goes wrong with the signature text, the key id or the cryptography ends in
 * the same error value. The parsers settle all lengths, so the verification step can use the
 * fields without measuring them again.
 */
#include "updatecontract/minisign.h"

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/strings.h"
#include "updatecontract/build_settings.h"

namespace kestrune::updatecontract {
namespace {

constexpr size_t kKeyIdSize = 8;
constexpr size_t kEd25519Size = 32;
constexpr size_t kSigSize = 64;

struct PublicKey {
  std::string key_id;
  std::string key;
};

struct Signature {
  bool prehashed = false;
  std::string key_id;
  std::string sig;
  std::string trusted_comment;
  std::string global_sig;
};

// Lines without their line feed and a carriage return before it; a final line
// feed does not start another line.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    // Without a line feed nl is npos and substr takes the whole remaining text as the last line.
    std::string_view line = text.substr(0, nl);
    if (strings::HasSuffix(line, "\r")) line.remove_suffix(1);
    out.push_back(line);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return out;
}

Result<PublicKey> parsePublicKey(std::string_view text) {
  // An empty text yields no lines at all and ends in the line-count error below.
  std::vector<std::string_view> ls = lines(strings::TrimSpace(text));
  if (!ls.empty() && strings::HasPrefix(ls[0], "untrusted comment:")) ls.erase(ls.begin());
  if (ls.size() != 1) return Fail(Error::New("public key must be one base64 line after an optional comment"));
  auto bin = Base64StdDecode(strings::TrimSpace(ls[0]));
  if (!bin) return Fail(bin.error());
  // 2 + 8 + 32 = 42 bytes: algorithm tag, key id, key. The offsets below depend on exactly this
  // size.
  if (bin->size() != 2 + kKeyIdSize + kEd25519Size)
    return Fail(Error::New("public key has the wrong length"));
  if (bin->substr(0, 2) != "Ed") return Fail(Error::New("public key is not an Ed25519 key"));
  return PublicKey{bin->substr(2, kKeyIdSize), bin->substr(2 + kKeyIdSize)};
}

std::optional<Signature> parseSignature(std::string_view text) {
  // Trimming the end first gives four lines whether or not the file ends in a line feed: untrusted
  // comment, signature, trusted comment, global signature.
  const std::vector<std::string_view> ls = lines(strings::TrimRight(text, " \r\n"));
  if (ls.size() != 4 || !strings::HasPrefix(ls[0], "untrusted comment:")) return std::nullopt;
  auto [comment, trusted] = strings::CutPrefix(ls[2], "trusted comment: ");
  auto sig = Base64StdDecode(strings::TrimSpace(ls[1]));
  auto global = Base64StdDecode(strings::TrimSpace(ls[3]));
  if (!trusted || !sig || !global) return std::nullopt;
  // 2 + 8 + 64 = 74 bytes for the tagged signature, while the global one is a bare 64 bytes
  // without tag or key id.
  if (sig->size() != 2 + kKeyIdSize + kSigSize || global->size() != kSigSize) return std::nullopt;
  const std::string alg = sig->substr(0, 2);
  // Case carries meaning: "Ed" signs the message itself, "ED" its digest.
  if (alg != "Ed" && alg != "ED") return std::nullopt;
  return Signature{alg == "ED", sig->substr(2, kKeyIdSize), sig->substr(2 + kKeyIdSize), std::string(comment),
                   *std::move(global)};
}

bool ed25519Verify(const std::string& key, std::string_view message, const std::string& sig) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key.data()), key.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so no digest type is given and the message must go in whole
  // through one EVP_DigestVerify call.
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return false;
  // Only 1 means a valid signature; 0 and negative results are both failures, hence the exact
  // comparison.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(message.data(), message.size(), out, &n, EVP_blake2b512(), nullptr) != 1)
    return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out), n);
}

bool verified(const PublicKey& key, std::string_view message, const Signature& sig) {
  if (sig.key_id != key.key_id) return false;
  // Lives outside the branch because message becomes a view into it and is still read after the
  // branch ends.
  std::optional<std::string> digest;
  if (sig.prehashed) {
    digest = blake2b512(message);
    if (!digest) return false;
    message = *digest;
  }
  // The second signature covers the 64 raw bytes of the first followed by the trusted comment
  // without its prefix, so an edited comment fails even when the message still matches.
  return ed25519Verify(key.key, message, sig.sig) &&
         ed25519Verify(key.key, sig.sig + sig.trusted_comment, sig.global_sig);
}

}  // namespace

Error VerifyWith(std::string_view public_key, std::string_view message, std::string_view signature) {
  auto key = parsePublicKey(public_key);
  if (!key) return Errorf("update: parse public key: %w", key.error());
  const std::optional<Signature> sig = parseSignature(signature);
  if (!sig || !verified(*key, message, *sig)) return kErrSignatureInvalid;
  return {};
}

Error Verify(std::string_view message, std::string_view signature) {
  return VerifyWith(BuiltinPublicKey(), message, signature);
}

}  // namespace kestrune::updatecontract
