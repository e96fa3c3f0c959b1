// The exact change a protected confirmation stands for: the text forms of the scopes
// of settings and grant changes, the check that makes a scope canonical, the
// canonical payloads inside them, the checks of item ids, grant summaries and binding
// texts, and the scope line the confirmation dialog shows. The page builds a scope
// when it asks for a confirmation, and the method that applies the change builds the
// same text from the values it is about to apply, so a confirmation of one change can
// never pay for another. Nothing here keeps state.
//
//   auto scope = canonicalDesktopProtectedActionScope("settings_change",
//                                                     "settings:update:strict:true:true:30:never:v1");
//   if (!scope.ok) ...;  // refused before any dialog
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "knowledge/vault/protected_types.h"

namespace kestrune::desktop {

// What a scoped grant change names, as the page and the settings methods write it.
struct DesktopProtectedGrantSummary {
  std::string item_id;
  std::string category;
  std::string project_id;
  std::string provider;
  std::string model;
  std::string purpose;
  int64_t max_bytes = 0;
  int64_t expires_at = 0;
  std::string session_id;
};
// The summary's JSON, as the page sends and receives it: the same writer as the
// scope payload, so a listed grant can be sent back for revocation unchanged.
void to_json(Json& j, const DesktopProtectedGrantSummary& v);
Error FromJson(const Json& j, DesktopProtectedGrantSummary* out);

inline constexpr size_t kProtectedScopePayloadMaxText = 4096;
inline constexpr size_t kProtectedScopePayloadMaxBytes = 3072;
inline constexpr int64_t kProtectedGrantMaxBytes = 1048576;

struct CanonicalProtectedScope {
  std::string text;
  bool ok = false;
};

// The trimmed scope when it is acceptable for purpose ("settings:read" for
// "settings_read"); every purpose but the three scoped ones takes only the empty scope.
CanonicalProtectedScope canonicalDesktopProtectedActionScope(std::string_view purpose, std::string_view scope);

// Whether payload is the one text this desktop's writer gives for a record: unpadded
// base64url of 1 to 3072 bytes of JSON that decode strictly into *out and write out
// again byte for byte. The decoded bytes are wiped.
bool decodeCanonicalProtectedActionScope(std::string_view payload, DesktopProtectedGrantSummary* out);
bool decodeCanonicalProtectedActionScope(std::string_view payload, knowledge::vault::ProtectedIndexScope* out);
// The payload text the page and the settings methods must send for a record.
std::string encodeProtectedActionScopePayload(const DesktopProtectedGrantSummary& summary);
std::string encodeProtectedActionScopePayload(const knowledge::vault::ProtectedIndexScope& scope);

bool validDesktopProtectedGrantSummary(const DesktopProtectedGrantSummary& summary);
// "protected-" and 32 lower-case hexadecimal digits.
bool validDesktopProtectedItemID(std::string_view id);
// 1 to 256 bytes of valid UTF-8, no white space at either end, no control character.
bool validProtectedHandleBindingText(std::string_view text);

// The last 8 bytes of an id, the whole id when shorter.
std::string_view protectedItemIDSuffix(std::string_view id);
// The dialog's scope line for a canonical scope.
std::string protectedActionScopeLabel(std::string_view scope);
std::string protectedIndexScopeLabel(bool all_items, std::span<const std::string> item_ids,
                                     std::span<const std::string> categories,
                                     std::span<const std::string> project_ids);

}  // namespace kestrune::desktop
