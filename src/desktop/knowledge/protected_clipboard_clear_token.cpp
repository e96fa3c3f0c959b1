/*
 * Ties the clipboard to a copied value by a keyed digest, so that a later read can be recognised
 * without keeping the value; creating, matching and clearing a token all work on that digest.
 */
#include "desktop/knowledge/knowledge_protected_clipboard.h"

#include <openssl/crypto.h>

#include "base/hash.h"
#include "desktop/knowledge/knowledge_protected_app.h"
#include "desktop/knowledge/knowledge_protected_key.h"

namespace kestrune::desktop {

bool ProtectedClipboardClearToken::Matches(std::string_view text, std::string_view key) const {
  if (!active || digest.size() != 32 || key.size() != 32) return false;
  std::string computed = HmacSha256(key, text);
  // The size test comes first, since the comparison reads exactly 32 bytes; CRYPTO_memcmp takes
  // the same time wherever they differ.
  const bool same = computed.size() == 32 && CRYPTO_memcmp(computed.data(), digest.data(), 32) == 0;
  clearProtectedDesktopBytes(computed);
  return same;
}

void ProtectedClipboardClearToken::Clear() {
  clearProtectedDesktopBytes(digest);
  digest.clear();
  active = false;
}

Result<ProtectedClipboardClearToken> newProtectedClipboardClearToken(std::string_view value, std::string_view key) {
  if (value.empty() || key.size() != 32) return Fail(kErrProtectedKnowledgeUnavailable);
  return ProtectedClipboardClearToken{HmacSha256(key, value), true};
}

}  // namespace kestrune::desktop
