/*
 * Makes and checks the identifiers and hashes of the knowledge base. Both id makers end in 32 hex
 * digits, from random bytes or from a SHA-256 cut in half, so only the second gives the same id
 * again for the same input. Neither runs the identifier check on its result.
 */
#include "knowledge/ids.h"

#include "base/format.h"
#include "base/hash.h"
#include "base/random.h"
#include "base/strings.h"

namespace kestrune::knowledge {

Result<std::string> NewID(std::string_view prefix) {
  std::string normal = strings::ToLower(strings::TrimSpace(prefix));
  // This is a view into normal, which must stay alive until id has been built.
  std::string_view stripped = strings::Trim(normal, "-");
  std::string id(stripped.empty() ? std::string_view("obj") : stripped);
  id += '-';
  id += HexEncode(RandomBytes(16));
  return id;
}

std::string stableID(std::string_view prefix, std::span<const std::string_view> parts) {
  Sha256Hasher hasher;
  for (std::string_view part : parts) {
    hasher.Update(part);
    // The length of 1 is needed: from the literal alone the view would end at the zero byte and be
    // empty, and "a","bc" would hash like "ab","c".
    hasher.Update(std::string_view("\0", 1));
  }
  std::string id(prefix);
  id += '-';
  id += HexEncode(hasher.Sum().substr(0, 16));
  return id;
}

std::string stableID(std::string_view prefix, std::initializer_list<std::string_view> parts) {
  return stableID(prefix, std::span<const std::string_view>(parts.begin(), parts.size()));
}

std::string hashBytes(std::string_view data) {
  return Sha256Hex(data);
}

bool validHash(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

Error validateIdentifier(std::string_view id) {
  const std::string_view trimmed = strings::TrimSpace(id);
  if (trimmed.empty() || trimmed.size() > kMaxIdentifierBytes)
    return Error::New("knowledge identifier is empty or too long");
  for (size_t i = 0; i < trimmed.size();) {
    const strings::DecodedRune r = strings::DecodeRune(trimmed, i);
    // Size 1 marks a broken byte; a U+FFFD really present takes three bytes, and is refused as
    // neither letter nor digit.
    const bool invalid = r.rune == strings::kRuneError && r.size == 1;
    const bool safe = !invalid && (strings::IsLetter(r.rune) || strings::IsDigit(r.rune) || r.rune == '-' ||
                                   r.rune == '.' || r.rune == ':' || r.rune == '_');
    if (!safe) return Errorf("knowledge identifier %q contains unsafe characters", trimmed);
    i += r.size;
  }
  // Single dots pass the loop above, so "a.b" is accepted while "a..b" is stopped here.
  if (trimmed == "." || trimmed == ".." || strings::Contains(trimmed, ".."))
    return Errorf("knowledge identifier %q is unsafe", trimmed);
  return {};
}

}  // namespace kestrune::knowledge
