#include "knowledge/vault/protected_types.h"

#include <algorithm>
#include <array>
#include <limits>
#include <set>

#include "base/strings.h"
#include "knowledge/bundle.h"
#include "knowledge/capture/protected_spans.h"
#include "knowledge/ids.h"
#include "knowledge/service.h"
#include "knowledge/vault/errors.h"
#include "knowledge/vault/sensitive_classifier.h"

namespace kestrune::knowledge::vault {
namespace {

template <size_t N>
bool oneOf(std::string_view value, const std::array<std::string_view, N>& values) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

bool controlRune(char32_t r) {
  return r <= 0x1F || (r >= 0x7F && r <= 0x9F);
}

// Valid UTF-8 without a control character, within the text bound.
bool cleanText(std::string_view text) {
  if (text.size() > kMaxProtectedTextBytes || !strings::ValidUTF8(text)) return false;
  for (size_t i = 0; i < text.size();) {
    const strings::DecodedRune r = strings::DecodeRune(text, i);
    if (controlRune(r.rune)) return false;
    i += r.size;
  }
  return true;
}

// normalizeProtectedMetadata's text as a view of its input: the validation of a
// state looks at every item's metadata on each open and seal, and needs no copy.
std::optional<std::string_view> normalizedView(std::string_view text) {
  if (!strings::ValidUTF8(text)) return std::nullopt;
  const std::string_view trimmed = strings::TrimSpace(text);
  if (!cleanText(trimmed)) return std::nullopt;
  return trimmed;
}

// Whether protectedPublicMetadataValue keeps a text that is already normalised.
bool publicNormalised(std::string_view normalised) {
  if (normalised.empty() || containsBareHashSegment(normalised)) return false;
  auto spans = capture::highConfidenceProtectedSpansObserved(normalised, ClassifySensitiveText, nullptr);
  return spans && spans->empty();
}

// Non-empty and already in normalised form.
bool normalisedNonEmpty(std::string_view text) {
  auto n = normalizedView(text);
  return n && !n->empty() && n->size() == text.size();
}

bool publicField(std::string_view text) {
  auto n = normalizedView(text);
  return n && (n->empty() || publicNormalised(*n));
}

bool publicList(const std::vector<std::string>& list) {
  if (list.size() > kMaxProtectedListEntries) return false;
  return std::all_of(list.begin(), list.end(), [](const std::string& entry) {
    return normalisedNonEmpty(entry) && publicNormalised(entry);
  });
}

template <class T>
bool noRepeats(const std::vector<T>& list) {
  std::set<T> seen(list.begin(), list.end());
  return seen.size() == list.size();
}

bool validIdentifier(std::string_view id) {
  return !validateIdentifier(id);
}

bool validItemRecord(const std::string& key, const protectedVaultRecord& record) {
  const ProtectedItem& item = record.item;
  return validProtectedID(key) && item.id == key && record.secret.item_id == key &&
         knownProtectedCategory(item.category) && knownProtectedMode(item.policy.local_mode) &&
         knownProtectedModelSendPolicy(item.policy.model_send) && item.policy.epoch != 0 &&
         !record.secret.secret.empty() && record.secret.secret.size() <= kMaxProtectedSecretBytes &&
         validProtectedItemMetadata(item) && validProtectedTime(item.created_at) &&
         validProtectedTime(item.updated_at) && !item.updated_at.Before(item.created_at);
}

bool validAccessEvent(const ProtectedAccessEvent& e) {
  const bool item_ok = validProtectedID(e.item_id) || (e.operation == "policy_change" && e.item_id.empty());
  return knownProtectedActor(e.actor) && knownSensitiveOperation(e.operation) && item_ok &&
         validProtectedTime(e.at) && (e.decision == "allowed" || e.decision == "denied") &&
         knownProtectedPurpose(e.purpose) && !e.result.empty() && validProtectedAuditText(e.result) &&
         (e.grant_id.empty() || validIdentifier(e.grant_id));
}

}  // namespace

bool knownProtectedMode(std::string_view mode) {
  return oneOf(mode, std::array<std::string_view, 3>{"local_open", "user_first", "strict"});
}
bool knownProtectedModelSendPolicy(std::string_view policy) {
  return oneOf(policy, std::array<std::string_view, 3>{"never", "scoped_grants", "ask_every_time"});
}
bool knownSensitiveOperation(std::string_view operation) {
  return oneOf(operation, std::array<std::string_view, 10>{"act", "read", "send", "index", "delete", "derive",
                                                           "export", "capture", "retrieve", "policy_change"});
}
bool knownProtectedIndexMode(std::string_view mode) {
  return oneOf(mode, std::array<std::string_view, 2>{"exact", "local_semantic"});
}
bool knownProtectedGrantPurpose(std::string_view purpose) {
  return oneOf(purpose, std::array<std::string_view, 2>{"send", "derive"});
}
bool knownProtectedExportOutcome(std::string_view outcome) {
  return oneOf(outcome, std::array<std::string_view, 4>{"exported", "published_verification_incomplete",
                                                        "publication_failed",
                                                        "publication_outcome_unknown_after_interruption"});
}

std::optional<std::string> normalizeProtectedMetadata(std::string_view text) {
  auto n = normalizedView(text);
  if (!n) return std::nullopt;
  return std::string(*n);
}

std::string protectedPublicMetadataValue(std::string_view text) {
  auto normalised = normalizedView(text);
  if (!normalised || !publicNormalised(*normalised)) return {};
  return std::string(*normalised);
}

std::optional<std::vector<std::string>> normalizeProtectedMetadataList(
    const std::vector<std::string>& texts) {
  if (texts.size() > kMaxProtectedListEntries) return std::nullopt;
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& text : texts) {
    auto n = normalizeProtectedMetadata(text);
    if (!n) return std::nullopt;
    if (n->empty() || !seen.insert(*n).second) continue;
    out.push_back(std::move(*n));
  }
  return out;
}

bool validProtectedItemMetadata(const ProtectedItem& item) {
  return publicField(item.service) && publicField(item.account_alias) && publicField(item.project_id) &&
         publicList(item.tags) && publicList(item.source_refs);
}

bool validProtectedAuditText(std::string_view text) {
  return cleanText(text);
}

bool validProtectedTime(const Time& t) {
  return !t.IsZero() && t.offset_seconds() == 0;
}

ProtectedPublicMetadata ProtectedItem::PublicMetadata() const {
  ProtectedPublicMetadata out;
  if (validProtectedID(id)) out.id = id;
  if (knownProtectedCategory(category)) out.category = category;
  out.service = protectedPublicMetadataValue(service);
  out.account_alias = protectedPublicMetadataValue(account_alias);
  out.project_id = protectedPublicMetadataValue(project_id);
  for (const std::string& tag : tags) {
    std::string v = protectedPublicMetadataValue(tag);
    if (!v.empty()) out.tags.push_back(std::move(v));
  }
  return out;
}

const std::vector<ProtectedScopedGrant>& ProtectedSettings::Grants() const {
  static const std::vector<ProtectedScopedGrant> kNone;
  return grants ? *grants : kNone;
}

ProtectedSettings newDefaultProtectedSettings() {
  return ProtectedSettings{};
}

Result<ProtectedSettings> disabledProtectedSettings(const ProtectedSettings& settings) {
  if (settings.epoch == std::numeric_limits<uint64_t>::max()) return Fail(kErrProtectedCapacity);
  ProtectedSettings out = cloneProtectedSettings(settings);
  out.epoch = settings.epoch + 1;
  out.index = ProtectedIndexConfiguration{};
  out.grants = std::vector<ProtectedScopedGrant>{};
  return out;
}

ProtectedSettings cloneProtectedSettings(const ProtectedSettings& settings) {
  return settings;
}

void clearProtectedSettings(ProtectedSettings& settings) {
  settings.index.scope = ProtectedIndexScope{};
  settings.grants.reset();
}

bool emptyProtectedIndexScope(const ProtectedIndexScope& scope) {
  return !scope.all_items && scope.item_ids.empty() && scope.categories.empty() && scope.project_ids.empty();
}

bool validProtectedIndexScope(const ProtectedIndexScope& scope) {
  const bool lists_empty = scope.item_ids.empty() && scope.categories.empty() && scope.project_ids.empty();
  if (scope.all_items) return lists_empty;
  if (lists_empty || scope.item_ids.size() > kMaxProtectedListEntries || scope.categories.size() > 8 ||
      scope.project_ids.size() > kMaxProtectedListEntries) {
    return false;
  }
  return std::all_of(scope.item_ids.begin(), scope.item_ids.end(), validProtectedID) &&
         std::all_of(scope.categories.begin(), scope.categories.end(), knownProtectedCategory) &&
         std::all_of(scope.project_ids.begin(), scope.project_ids.end(), normalisedNonEmpty) &&
         noRepeats(scope.item_ids) && noRepeats(scope.categories) && noRepeats(scope.project_ids);
}

bool validProtectedIndexConfiguration(const ProtectedIndexConfiguration& config) {
  if (!knownProtectedIndexMode(config.mode)) return false;
  return config.enabled ? validProtectedIndexScope(config.scope) : emptyProtectedIndexScope(config.scope);
}

bool validProtectedSettings(const ProtectedSettings& s) {
  return knownProtectedMode(s.local_mode) && knownProtectedModelSendPolicy(s.model_send) && s.epoch != 0 &&
         s.clipboard_timeout_seconds >= 5 && s.clipboard_timeout_seconds <= 3600 &&
         s.Grants().size() <= kMaxProtectedGrants && validProtectedIndexConfiguration(s.index);
}

bool validPersistedProtectedGrant(uint64_t epoch, const std::map<std::string, protectedVaultRecord>& items,
                                  const ProtectedScopedGrant& g) {
  if (!validIdentifier(g.id)) return false;
  if (g.item_id.empty() ? g.category.empty() : !validProtectedID(g.item_id)) return false;
  if (!g.category.empty() && !knownProtectedCategory(g.category)) return false;
  if (!normalisedNonEmpty(g.project_id) || !normalisedNonEmpty(g.provider) || !normalisedNonEmpty(g.model))
    return false;
  if (!g.session_id.empty() && !normalisedNonEmpty(g.session_id)) return false;
  if (!knownProtectedGrantPurpose(g.purpose) || g.max_bytes < 1 ||
      g.max_bytes > static_cast<int64_t>(kMaxProtectedSecretBytes) || !validProtectedTime(g.expires_at) ||
      g.epoch != epoch) {
    return false;
  }
  if (g.item_id.empty()) return true;
  auto it = items.find(g.item_id);
  if (it == items.end()) return false;
  const ProtectedItem& item = it->second.item;
  return (g.category.empty() || g.category == item.category) &&
         static_cast<uint64_t>(item.policy.epoch) == epoch;
}

bool validProtectedArchiveJournal(std::string_view key, const protectedArchiveExportJournal& j) {
  if (key.empty() || key != j.operation_id || j.token.size() != kProtectedExportTokenBytes) return false;
  if (j.item_ids.empty() || j.item_ids.size() > 4096) return false;
  if (j.actor != "trusted_local_user" || j.purpose != "export" || !j.authoritative_current_user ||
      !j.host_verified)
    return false;
  if (!validProtectedTime(j.prepared_at) || !validIdentifier(key)) return false;
  if (!std::all_of(j.item_ids.begin(), j.item_ids.end(), validProtectedID) || !noRepeats(j.item_ids))
    return false;
  if (j.outcome.empty()) return j.finalized_at.IsZero();
  return knownProtectedExportOutcome(j.outcome) && validProtectedTime(j.finalized_at) &&
         !j.finalized_at.Before(j.prepared_at);
}

protectedVaultState newProtectedVaultState() {
  protectedVaultState state;
  state.items.emplace();
  state.access_events.emplace();
  state.archive_exports.emplace();
  state.settings = newDefaultProtectedSettings();
  return state;
}

void normalizeProtectedVaultState(protectedVaultState& state) {
  if (!state.archive_exports) state.archive_exports.emplace();
  if (!state.settings) state.settings = newDefaultProtectedSettings();
}

namespace {

// All of the state but its records, which the callers validate as each needs.
Error validateProtectedVaultStateBesidesRecords(const protectedVaultState& state,
                                                const protectedVaultLimits& limits) {
  if (!state.items || !state.access_events || !state.archive_exports || !state.settings)
    return kErrProtectedVaultCorrupt;
  if (limits.max_file_size <= 0 || limits.max_items <= 0 || limits.max_access_events <= 0 ||
      limits.max_archive_exports <= 0 || state.items->size() > static_cast<size_t>(limits.max_items) ||
      state.access_events->size() > static_cast<size_t>(limits.max_access_events) ||
      state.archive_exports->size() > static_cast<size_t>(limits.max_archive_exports)) {
    return kErrProtectedVaultCorrupt;
  }
  if (!validProtectedSettings(*state.settings)) return kErrProtectedVaultCorrupt;
  if (!std::all_of(state.access_events->begin(), state.access_events->end(), validAccessEvent))
    return kErrProtectedVaultCorrupt;
  for (const auto& [key, journal] : *state.archive_exports) {
    if (!validProtectedArchiveJournal(key, journal)) return kErrProtectedVaultCorrupt;
  }
  for (const ProtectedScopedGrant& grant : state.settings->Grants()) {
    if (!validPersistedProtectedGrant(state.settings->epoch, *state.items, grant))
      return kErrProtectedVaultCorrupt;
  }
  return {};
}

}  // namespace

Error validateProtectedVaultState(const protectedVaultState& state, const protectedVaultLimits& limits) {
  TRY(validateProtectedVaultStateBesidesRecords(state, limits));
  for (const auto& [key, record] : *state.items) {
    if (!validItemRecord(key, record)) return kErrProtectedVaultCorrupt;
  }
  return {};
}

Error validateProtectedVaultStateChanged(const protectedVaultState& state, const protectedVaultLimits& limits,
                                         std::span<const std::string_view> changed_items) {
  TRY(validateProtectedVaultStateBesidesRecords(state, limits));
  for (std::string_view id : changed_items) {
    auto it = state.items->find(std::string(id));
    if (it != state.items->end() && !validItemRecord(it->first, it->second)) return kErrProtectedVaultCorrupt;
  }
  return {};
}

void clearProtectedVaultState(protectedVaultState& state, const ByteClearObserver& observer) {
  if (state.items) {
    for (auto& [key, record] : *state.items) clearOwnedBytes(observer, record.secret.secret);
    state.items.reset();
  }
  state.access_events.reset();
  state.omitted_access_events = 0;
  if (state.archive_exports) {
    for (auto& [key, journal] : *state.archive_exports) {
      clearOwnedBytes(observer, journal.token);
      journal.item_ids.clear();
    }
    state.archive_exports.reset();
  }
  if (state.settings) clearProtectedSettings(*state.settings);
  state.settings.reset();
}

void appendAccessEventsLocked(protectedVaultState& state, std::vector<ProtectedAccessEvent> events,
                              const protectedVaultLimits& limits) {
  if (events.empty()) return;
  if (!state.access_events) state.access_events.emplace();
  std::vector<ProtectedAccessEvent>& log = *state.access_events;
  const auto cap = static_cast<size_t>(std::max<int64_t>(limits.max_access_events, 0));
  const size_t total = log.size() + events.size();
  if (total > cap) {
    // The oldest go before the new ones come in: a full log then takes them in the room
    // it has, instead of moving all its events into a larger copy first and then
    // shifting them all back.
    const uint64_t dropped = total - cap;
    const size_t from_log = std::min(static_cast<size_t>(dropped), log.size());
    log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(from_log));
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(dropped - from_log));
    const uint64_t room = std::numeric_limits<uint64_t>::max() - state.omitted_access_events;
    state.omitted_access_events += std::min(dropped, room);
  }
  log.insert(log.end(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
}

ProtectedItem cloneProtectedItem(const ProtectedItem& item) {
  return item;
}
protectedVaultRecord cloneProtectedVaultRecord(const protectedVaultRecord& record) {
  return record;
}
std::vector<ProtectedAccessEvent> cloneProtectedAccessEvents(
    const std::vector<ProtectedAccessEvent>& events) {
  return events;
}

}  // namespace kestrune::knowledge::vault
