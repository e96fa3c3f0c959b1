/*
 * Decides whether an access context may ask the vault for a given purpose, and handles buffers
 * that hold secrets. The access checks compare strings against fixed lists and build on each
 * other: the two-argument local check is the host check plus the one-argument local check. The
 * factory fills a context's private fields so that it passes these checks for the purpose it was
 * made with. The buffer helpers build their result first and wipe the source afterwards, since the
 * wipe destroys the bytes they copy from.
 */
#include "knowledge/protected.h"

#include <algorithm>
#include <array>

#include "fileutil/pinned.h"

namespace kestrune::knowledge {

namespace {

constexpr std::array<std::string_view, 6> kProtectedActors = {
    "tool", "model", "plugin", "renderer", "imported_content", "trusted_local_user"};
// The array size must equal the number of entries: a larger size would fill the rest with empty
// views, and "" would then count as a known purpose. The same holds for the other two lists.
constexpr std::array<std::string_view, 16> kProtectedPurposes = {"copy",
                                                                 "save",
                                                                 "import",
                                                                 "delete",
                                                                 "export",
                                                                 "reveal",
                                                                 "model_use",
                                                                 "tool_inject",
                                                                 "audit_review",
                                                                 "grant_change",
                                                                 "handle_issue",
                                                                 "index_search",
                                                                 "settings_read",
                                                                 "metadata_search",
                                                                 "settings_change",
                                                                 "initialization_retry"};
constexpr std::array<std::string_view, 8> kProtectedCategories = {
    "api_key",       "api_token",           "password",           "private_key",
    "recovery_code", "payment_information", "high_sensitive_pii", "user_marked"};
constexpr std::string_view kProtectedIDPrefix = "protected-";

template <size_t N>
bool ProtectedListHolds(const std::array<std::string_view, N>& list, std::string_view v) {
  // Exact, case-sensitive comparison: "save" is found among the purposes, "Save" is not.
  return std::find(list.begin(), list.end(), v) != list.end();
}

void ProtectedWipe(std::string& bytes, const ByteClearObserver& observer) {
  // The observer runs before the zeroing, as afterwards there would be no secret left to see; an
  // unset std::function is skipped because calling it would throw.
  if (observer) observer(bytes);
  fileutil::detail::ZeroBytes(bytes);
}

}  // namespace

bool knownProtectedActor(std::string_view actor) {
  return ProtectedListHolds(kProtectedActors, actor);
}

bool knownProtectedPurpose(std::string_view purpose) {
  return ProtectedListHolds(kProtectedPurposes, purpose);
}

bool knownProtectedCategory(std::string_view category) {
  return ProtectedListHolds(kProtectedCategories, category);
}

bool validProtectedHostAccess(const ProtectedAccessContext& access, std::string_view purpose) {
  if (!access.hostVerified() || !knownProtectedActor(access.actor())) return false;
  // Equality alone is not enough: if caller and context agreed on an unlisted purpose, the second
  // test still refuses it.
  if (access.purpose() != purpose || !knownProtectedPurpose(access.purpose())) return false;
  // Only the trusted local user needs the mark; a "model" context passes without it.
  return access.actor() != "trusted_local_user" || access.authoritativeCurrentUser();
}

// Looks at neither purpose nor host verification, so it does not replace the host check.
bool validProtectedLocalAccess(const ProtectedAccessContext& access) {
  return access.actor() == "trusted_local_user" && access.authoritativeCurrentUser();
}

bool validProtectedLocalAccess(const ProtectedAccessContext& access, std::string_view purpose) {
  return validProtectedHostAccess(access, purpose) && validProtectedLocalAccess(access);
}

Result<ProtectedAccessContext> NewHostVerifiedProtectedAccessContext(bool authenticated,
                                                                     std::string_view purpose) {
  if (!knownProtectedPurpose(purpose)) return Fail(kErrInvalidProtectedRequest);
  ProtectedAccessContext access;
  access.actor_ = "trusted_local_user";
  // Carried along for callers to read; none of the predicates above looks at it.
  access.authenticated_ = authenticated;
  access.authoritative_current_user_ = true;
  access.purpose_ = std::string(purpose);
  access.host_verified_ = true;
  return access;
}

Error protectedContextError(const Context& ctx) {
  return ctx.Err();
}

bool validProtectedID(std::string_view id) {
  // The length must be exactly 10 + 32 = 42. Checking it first also keeps the iterator offset
  // below within the text.
  if (id.size() != kProtectedIDPrefix.size() + 32 || !id.starts_with(kProtectedIDPrefix)) return false;
  return std::all_of(id.begin() + kProtectedIDPrefix.size(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string ownedBufferToStringClearing(std::string* buffer, const ByteClearObserver& observer) {
  if (buffer == nullptr) return {};
  std::string out(*buffer);
  ProtectedWipe(*buffer, observer);
  // Emptying comes after the wipe: on an already empty string the observer and the zeroing would
  // be given no bytes.
  buffer->clear();
  return out;
}

Result<std::string> replaceOwnedBytesClearing(std::string& buffer, int64_t start, int64_t end,
                                              std::string_view replacement,
                                              const ByteClearObserver& observer) {
  const int64_t size = static_cast<int64_t>(buffer.size());
  // Together these tests give 0 <= start <= end <= size, which the casts and the offsets below
  // rely on. start == end is allowed and inserts without removing anything.
  if (start < 0 || end < start || end > size) {
    ProtectedWipe(buffer, observer);
    return Fail(kErrInvalidProtectedRequest);
  }
  std::string out;
  // Reserves the exact final length, so that growing does not leave partial copies of the secret
  // in freed memory. With 10 bytes, a range of 2 to 5 and a 1-byte replacement this is 10 - 3 + 1
  // = 8.
  out.reserve(buffer.size() - static_cast<size_t>(end - start) + replacement.size());
  out.append(buffer, 0, static_cast<size_t>(start));
  out.append(replacement);
  out.append(buffer, static_cast<size_t>(end));
  ProtectedWipe(buffer, observer);
  return out;
}

Error compensateProtectedCapture(ProtectedVault* vault, const ProtectedAccessContext& access,
                                 const protectedCaptureBatch& batch) {
  if (vault == nullptr || batch.ItemCount() == 0) return {};
  return vault->rollbackProtectedCaptureBatch(Context::Background(), access, batch);
}

}  // namespace kestrune::knowledge
