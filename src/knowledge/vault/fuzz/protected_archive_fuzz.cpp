// Arbitrary bytes as an archive's envelope and as its decrypted plaintext: nothing may
// crash; a refused plaintext is the one invalid-archive error with nothing left in the
// list; an accepted one encodes to bytes that read back to the same records; an
// accepted envelope written again from its values reads back to the same values.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/vault/errors.h"
#include "knowledge/vault/protected_archive.h"
#include "knowledge/vault/protected_json.h"

namespace {

namespace vault = kestrune::knowledge::vault;

void ProtectedArchiveFuzzRequire(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

void checkArchivePlaintext(std::string_view input) {
  std::vector<vault::protectedVaultRecord> records;
  if (kestrune::Error err = vault::decodeProtectedArchivePlaintext(input, &records, nullptr)) {
    ProtectedArchiveFuzzRequire(err.Is(vault::kErrProtectedArchiveInvalid), "a bad plaintext is invalid");
    ProtectedArchiveFuzzRequire(records.empty(), "a refusal leaves no record");
    return;
  }
  const std::string encoded = vault::encodeProtectedArchivePlaintext(records);
  std::vector<vault::protectedVaultRecord> again;
  ProtectedArchiveFuzzRequire(!vault::decodeProtectedArchivePlaintext(encoded, &again, nullptr), "re-reads");
  ProtectedArchiveFuzzRequire(vault::encodeProtectedArchivePlaintext(again) == encoded, "round trip");
  vault::clearProtectedArchivePlaintextObserved(&records, nullptr);
  vault::clearProtectedArchivePlaintextObserved(&again, nullptr);
}

void checkArchiveEnvelope(std::string_view input) {
  vault::protectedArchiveEnvelope env;
  if (!vault::decodeProtectedArchiveEnvelope(input, &env)) return;
  std::string sealed;
  if (!vault::decodeCanonicalBase64(env.ciphertext, &sealed)) return;
  vault::protectedArchiveEnvelope again;
  ProtectedArchiveFuzzRequire(
      vault::decodeProtectedArchiveEnvelope(vault::encodeProtectedArchiveEnvelope(env.header, sealed), &again),
      "a written envelope reads");
  ProtectedArchiveFuzzRequire(vault::encodeProtectedArchiveHeader(again.header) ==
                                  vault::encodeProtectedArchiveHeader(env.header),
                              "the header's values survive");
  ProtectedArchiveFuzzRequire(again.ciphertext == env.ciphertext, "the ciphertext survives");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkArchivePlaintext(input);
  checkArchiveEnvelope(input);
  return 0;
}
