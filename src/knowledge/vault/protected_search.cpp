// The metadata search: the public texts of every item against a query, white space
// and case folded; secrets are never looked at.
#include <algorithm>

#include "base/strings.h"
#include "knowledge/vault/errors.h"
#include "knowledge/vault/protected_bytes.h"
#include "knowledge/vault/protected_items.h"
#include "knowledge/vault/protected_vault.h"

namespace kestrune::knowledge::vault {
namespace {

constexpr size_t kMaxProtectedQueryBytes = 1024;

bool queryControlRune(char32_t r) {
  return r <= 0x1F || (r >= 0x7F && r <= 0x9F);
}

bool allowedControl(char32_t r) {
  return r == '\t' || r == '\n' || r == '\v' || r == '\f' || r == '\r' || r == 0x85;
}

}  // namespace

bool validProtectedSearchQuery(std::string_view query) {
  if (query.size() > kMaxProtectedQueryBytes || !strings::ValidUTF8(query)) return false;
  for (size_t i = 0; i < query.size();) {
    const strings::DecodedRune r = strings::DecodeRune(query, i);
    if (queryControlRune(r.rune) && !allowedControl(r.rune)) return false;
    i += r.size;
  }
  return true;
}

std::string normalizeProtectedSearchQuery(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (size_t i = 0; i < text.size();) {
    const strings::DecodedRune r = strings::DecodeRune(text, i);
    i += r.size == 0 ? 1 : r.size;
    if (strings::IsSpace(r.rune)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    // The simple mapping may need more bytes than the letter it lowers.
    strings::AppendRune(out, strings::ToLowerRune(r.rune));
  }
  return out;
}

bool protectedMetadataMatches(std::string_view normalised_query, const ProtectedItem& item) {
  if (normalised_query.empty()) return true;
  auto holds = [&](const std::string& text) {
    return normalizeProtectedSearchQuery(text).find(normalised_query) != std::string::npos;
  };
  return holds(item.service) || holds(item.account_alias) || holds(item.project_id) ||
         std::any_of(item.tags.begin(), item.tags.end(), holds);
}

Error ProtectedVault::SearchProtected(const Context& ctx, const ProtectedAccessContext& access,
                                      std::string_view query, std::vector<ProtectedItem>* items) {
  items->clear();
  TRY(protectedContextError(ctx));
  if (!validProtectedLocalAccess(access, "metadata_search")) return kErrProtectedAccessDenied;
  if (!validProtectedSearchQuery(query)) return kErrInvalidProtectedRequest;
  const std::string normalised = normalizeProtectedSearchQuery(query);

  std::lock_guard lock(mu_);
  protectedVaultLock file_lock = TRY(lockVaultLocked());
  readState read = TRY(readStateLocked());
  protectedStateWipe wipe(nullptr, read.state);
  std::vector<ProtectedItem> found;
  for (const auto& [id, record] : *read.state.items) {
    if (protectedMetadataMatches(normalised, record.item)) found.push_back(cloneProtectedItem(record.item));
  }
  if (found.empty()) return {};
  // The map gives ascending ids, so a stable sort keeps them for equal instants.
  std::stable_sort(found.begin(), found.end(), [](const ProtectedItem& a, const ProtectedItem& b) {
    return b.updated_at.Before(a.updated_at);
  });
  const ProtectedPolicyDecision allowed = protectedAllow("authoritative metadata search");
  const Time now = nowLocked();
  std::vector<ProtectedAccessEvent> events;
  events.reserve(found.size());
  for (const ProtectedItem& item : found) {
    events.push_back(protectedAccessEvent(access, "retrieve", item.id, allowed, "found", now));
  }
  appendAccessEventsLocked(read.state, std::move(events), limits_);
  TRY(protectedContextError(ctx));
  Error err = writeStateLocked(read.state, read).err;
  *items = std::move(found);
  return err;
}

}  // namespace kestrune::knowledge::vault
