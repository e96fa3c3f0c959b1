// Arbitrary bytes as the vault's state file and as its decrypted plaintext: nothing
// may crash, every refusal is the one corrupt-vault error, and a plaintext that is
// accepted (read, normalised, validated) encodes to bytes that are accepted again,
// unchanged, and that seal and open under the vault's cipher.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "knowledge/vault/errors.h"
#include "knowledge/vault/protected_crypto.h"
#include "knowledge/vault/protected_json.h"

namespace {

namespace vault = kestrune::knowledge::vault;

const std::string kFuzzKey(32, '\x5a');

void ProtectedFuzzRequire(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// The state the plaintext reads as, when the vault would accept it.
bool acceptedPlaintext(std::string_view plaintext, vault::protectedVaultState* state) {
  if (vault::decodeProtectedVaultState(plaintext, state, nullptr)) return false;
  vault::normalizeProtectedVaultState(*state);
  return !vault::validateProtectedVaultState(*state, vault::kProtectedVaultLimits);
}

void checkPlaintext(std::string_view plaintext) {
  vault::protectedVaultState state;
  if (!acceptedPlaintext(plaintext, &state)) return;
  const std::string encoded = vault::encodeProtectedVaultState(state);
  vault::protectedVaultState again;
  ProtectedFuzzRequire(acceptedPlaintext(encoded, &again), "an accepted state encodes to an accepted state");
  ProtectedFuzzRequire(vault::encodeProtectedVaultState(again) == encoded, "encoding is stable");
  auto sealed = vault::sealProtectedVaultState(state, kFuzzKey, vault::kProtectedVaultLimits, nullptr);
  ProtectedFuzzRequire(sealed.has_value(), "an accepted state seals");
  auto opened = vault::openProtectedVaultState(*sealed, kFuzzKey, vault::kProtectedVaultLimits, nullptr);
  ProtectedFuzzRequire(opened.has_value(), "a sealed state opens");
  ProtectedFuzzRequire(vault::encodeProtectedVaultState(*opened) == encoded,
                       "a sealed state opens unchanged");
  vault::clearProtectedVaultState(*opened, nullptr);
  vault::clearProtectedVaultState(again, nullptr);
  vault::clearProtectedVaultState(state, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto opened = vault::openProtectedVaultState(input, kFuzzKey, vault::kProtectedVaultLimits, nullptr);
  if (!opened) {
    ProtectedFuzzRequire(opened.error().Is(vault::kErrProtectedVaultCorrupt),
                         "a bad file is corrupt, nothing else");
  } else {
    vault::clearProtectedVaultState(*opened, nullptr);
  }
  checkPlaintext(input);
  // The same bytes sealed as the plaintext of a well-formed file.
  std::string sealed;
  const std::string nonce(vault::kProtectedNonceSize, '\x01');
  if (!vault::sealProtected(kFuzzKey, nonce, vault::kProtectedStateLabel, input, &sealed)) {
    (void)vault::openProtected(kFuzzKey, nonce, vault::kProtectedStateLabel, sealed, &sealed);
  }
  return 0;
}
