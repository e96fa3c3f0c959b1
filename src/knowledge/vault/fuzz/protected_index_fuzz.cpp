// Arbitrary bytes as the secret index's decrypted plaintext, as a secret or query to
// normalise, and split in two as a value and a query to match: nothing may crash, a
// refused plaintext is the one corrupt-index error, an accepted and valid one encodes
// to bytes read back unchanged, and normalising is idempotent and leaves no leading,
// trailing or doubled space, and a value always matches itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "knowledge/vault/errors.h"
#include "knowledge/vault/protected_index.h"

namespace {

namespace vault = kestrune::knowledge::vault;

void ProtectedIndexFuzzRequire(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

void checkIndexPlaintext(std::string_view input) {
  vault::protectedIndexPlaintext p;
  if (kestrune::Error err = vault::decodeProtectedIndexPlaintext(input, &p, nullptr)) {
    ProtectedIndexFuzzRequire(err.Is(vault::kErrProtectedIndexCorrupt), "a bad plaintext is corrupt");
    return;
  }
  if (!vault::validProtectedIndexPlaintext(p)) {
    vault::clearProtectedIndexPlaintext(&p, nullptr);
    return;
  }
  const std::string encoded = vault::encodeProtectedIndexPlaintext(p);
  vault::protectedIndexPlaintext again;
  ProtectedIndexFuzzRequire(!vault::decodeProtectedIndexPlaintext(encoded, &again, nullptr),
                            "an accepted plaintext encodes to a readable one");
  ProtectedIndexFuzzRequire(vault::validProtectedIndexPlaintext(again), "and a valid one");
  ProtectedIndexFuzzRequire(vault::encodeProtectedIndexPlaintext(again) == encoded, "encoding is stable");
  vault::clearProtectedIndexPlaintext(&again, nullptr);
  vault::clearProtectedIndexPlaintext(&p, nullptr);
}

void checkNormalized(std::string_view input) {
  std::string out;
  if (!vault::normalizeProtectedIndexValue(input, &out)) {
    ProtectedIndexFuzzRequire(out.empty(), "a refusal leaves nothing");
    return;
  }
  ProtectedIndexFuzzRequire(!out.empty() && out.front() != ' ' && out.back() != ' ', "trimmed");
  ProtectedIndexFuzzRequire(out.find("  ") == std::string::npos, "runs collapsed");
  std::string twice;
  ProtectedIndexFuzzRequire(vault::normalizeProtectedIndexValue(out, &twice) && twice == out, "idempotent");
  for (const char* mode : {"exact", "local_semantic"}) {
    ProtectedIndexFuzzRequire(vault::protectedIndexValueMatches(mode, out, out), "a value matches itself");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkIndexPlaintext(input);
  checkNormalized(input);
  const size_t half = input.size() / 2;
  for (const char* mode : {"exact", "local_semantic", "other"}) {
    (void)vault::protectedIndexValueMatches(mode, input.substr(0, half), input.substr(half));
  }
  return 0;
}
