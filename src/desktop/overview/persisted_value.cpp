/*
 * Turns the cached overview record into JSON text and back, and accepts a stored one only after a
 * chain of checks. Reading goes from the outside in: the folder, the opened file's mode, the size,
 * repeated keys, the four-key shape, a recheck of the source, then the key, the fingerprint and
 * the value itself. One field table serves both directions, so reading and writing stay in step.
 * The value validators share no state and answer with a bare bool, which the reader turns into
 * source_corrupt.
 */
#include "desktop/overview/persisted_value.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "base/filepath.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "desktop/overview/source.h"
#include "desktop/telemetry/sidecar_keys.h"

namespace kestrune::desktop::overview {

namespace {

using json::Field;

constexpr auto kPersistedCacheFields =
    json::Fields(Field{"schema", &SettingsOverviewPersistedCache::schema},
                 Field{"keyHash", &SettingsOverviewPersistedCache::key_hash},
                 Field{"manifestHash", &SettingsOverviewPersistedCache::manifest_hash},
                 Field{"value", &SettingsOverviewPersistedCache::value});

constexpr size_t kMaxBuckets = 1200;
constexpr size_t kMaxRanks = 10;
constexpr size_t kMaxHealth = 6;

constexpr std::string_view kNullableReasons[] = {
    "usage_unknown",     "mixed_currency",       "not_applicable",       "result_unknown",
    "pricing_unknown",   "profile_unknown",      "duration_unknown",     "numeric_overflow",
    "history_truncated", "correlations_dropped", "insufficient_samples", "recovery_profile_unknown",
};

bool IsNullableReason(std::string_view reason) {
  for (std::string_view r : kNullableReasons)
    if (r == reason) return true;
  return false;
}

// The bound of 96 counts bytes, not characters. Control bytes are refused, but bytes from 0x80 up
// pass once the whole name is valid UTF-8.
bool ValidName(std::string_view name, bool empty_allowed) {
  if (name.empty()) return empty_allowed;
  if (name.size() > 96 || !strings::ValidUTF8(name)) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// A count is either known or explained, never both: a value excludes a reason and a lower bound,
// while a missing value needs a listed reason. So 5 with "usage_unknown" fails, and no value with
// lower bound 5 and "history_truncated" passes.
bool ValidInt(const SettingsNullableInt64View& v) {
  if (v.value) return !v.lower_bound && v.unknown_reason.empty() && *v.value >= 0;
  return IsNullableReason(v.unknown_reason) && (!v.lower_bound || *v.lower_bound >= 0);
}

// The finite check is needed beside the comparisons because infinity would pass the test against
// 0. With at_most_one set, the value is a rate from 0 to 1 inclusive.
bool ValidReal(const SettingsNullableFloat64View& v, bool at_most_one) {
  if (v.value) {
    return v.unknown_reason.empty() && std::isfinite(*v.value) && *v.value >= 0 &&
           (!at_most_one || *v.value <= 1);
  }
  return IsNullableReason(v.unknown_reason);
}

bool ValidTotals(const SettingsOverviewTotalsView& t) {
  return ValidInt(t.total_tokens) && ValidInt(t.task_count) && ValidInt(t.longest_task_ms) &&
         ValidInt(t.active_days) && ValidInt(t.current_streak_days) && ValidInt(t.longest_streak_days) &&
         ValidInt(t.recovery_count) && ValidReal(t.cache_hit_rate, true);
}

bool ValidBuckets(const std::vector<SettingsActivityBucketView>& buckets) {
  int64_t previous_end = 0;
  for (size_t i = 0; i < buckets.size(); ++i) {
    const auto& b = buckets[i];
    if (!ValidName(b.key, false) || b.start_at < 0 || b.start_at >= b.end_at) return false;
    // Buckets run forward in time and may touch or leave gaps, but not overlap: 0 to 10 followed
    // by 10 to 20 passes, followed by 9 to 20 fails.
    if (i > 0 && b.start_at < previous_end) return false;
    previous_end = b.end_at;
    if (!ValidInt(b.total_tokens) || !ValidInt(b.task_count) || !ValidReal(b.cost, false)) return false;
    if (!ValidName(b.model, true)) return false;
    // Currency and cost go together: a known cost needs a currency name, an unknown one must leave
    // it empty.
    if (b.cost.value ? !ValidName(b.currency, false) : !b.currency.empty()) return false;
  }
  return true;
}

// Requires the order of a ranking, highest count first and equal counts by ascending name: b with
// 5, then a with 3 and c with 3 passes; swapping the last two fails.
bool ValidRanks(const std::vector<SettingsRankView>& ranks, std::string_view kind) {
  for (size_t i = 0; i < ranks.size(); ++i) {
    const auto& r = ranks[i];
    if (r.kind != kind || !ValidName(r.name, false) || r.count < 0) return false;
    if (!ValidInt(r.failures) || !ValidReal(r.success_rate, true)) return false;
    if (i == 0) continue;
    const auto& before = ranks[i - 1];
    if (r.count > before.count || (r.count == before.count && r.name < before.name)) return false;
  }
  return true;
}

// The code must be one that SettingsHealthItem knows, and the stored action must match the one it
// gives for that code.
bool ValidHealthItem(const SettingsHealthItemView& item) {
  std::optional<SettingsHealthItemView> expected = SettingsHealthItem(item.code);
  if (!expected || item.action != expected->action) return false;
  return item.severity == "info" || item.severity == "warning" || item.severity == "error";
}

// The lists of a value as the file holds them: arrays, never null or missing.
bool ValueListsPresent(const Json& value) {
  for (std::string_view key :
       {"partialReasons", "buckets", "models", "tools", "skills", "mcpServers", "health"}) {
    auto it = value.find(std::string(key));
    if (it == value.end() || !it->is_array()) return false;
  }
  return true;
}

}  // namespace

std::string SettingsOverviewHex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // High half first, so the byte 0xaf becomes "af".
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

Result<std::array<uint8_t, 32>> DecodeSettingsOverviewHash(std::string_view text) {
  if (text.size() != 64) return Fail(kErrSourceCorrupt);
  std::array<uint8_t, 32> out{};
  for (size_t i = 0; i < 64; ++i) {
    char c = text[i];
    // An upper-case digit maps to -1 like any other foreign character, so one hash has one
    // spelling and texts can be compared directly.
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) return Fail(kErrSourceCorrupt);
    // Two digits share one byte: for "a7" the first pass leaves 0x0a and the second makes 0xa7.
    // This relies on the array starting at zero.
    out[i / 2] = static_cast<uint8_t>(out[i / 2] << 4 | v);
  }
  return out;
}

bool ValidateSettingsOverviewCacheDirectory(const std::string& path) {
  struct stat st {};
  // lstat reports a link as a link, so a link to a directory fails the S_ISDIR test below. A mode
  // of 0700 passes and 0750 does not.
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && (st.st_mode & 077) == 0;
}

bool ValidateSettingsOverviewCachedValue(const SettingsOverviewCachedValue& v) {
  if (v.generated_at < 0 || v.updated_at < 0 || v.updated_at > v.generated_at || v.skipped_records < 0)
    return false;
  if (v.buckets.size() > kMaxBuckets || v.models.size() > kMaxRanks || v.tools.size() > kMaxRanks ||
      v.skills.size() > kMaxRanks || v.mcp_servers.size() > kMaxRanks || v.health.size() > kMaxHealth)
    return false;
  // Reasons must already equal their normalised form; a list in another order or with a repeat
  // would show that something else wrote it.
  if (NormalizeSettingsOverviewReasons(v.partial_reasons) != v.partial_reasons) return false;
  // The flag has to agree with the list: partial exactly when there is at least one reason.
  if (v.partial != !v.partial_reasons.empty()) return false;
  if (!ValidTotals(v.totals) || !ValidBuckets(v.buckets)) return false;
  if (!ValidRanks(v.models, "model") || !ValidRanks(v.tools, "tool") || !ValidRanks(v.skills, "skill") ||
      !ValidRanks(v.mcp_servers, "mcp"))
    return false;
  for (const auto& item : v.health)
    if (!ValidHealthItem(item)) return false;
  return true;
}

Result<SettingsOverviewPersistedRead> ReadSettingsOverviewPersistedCache(
    const std::string& path, const SettingsOverviewCacheKey& key) {
  if (!ValidateSettingsOverviewCacheDirectory(filepath::Dir(path))) return Fail(kErrSourceUnreadable);
  auto opened = OpenSettingsOverviewSource(path, kSettingsOverviewMaxCacheBytes);
  if (!opened) return Fail(kErrSourceUnreadable);
  std::unique_ptr<SettingsOverviewSource> file = std::move(*opened);
  // Declared after the owning pointer and so destroyed before it: Close runs on every return path
  // while the source still exists.
  struct Closer {
    SettingsOverviewSource& f;
    ~Closer() { (void)f.Close(); }
  } closer{*file};
  SettingsOverviewSourceSnapshot snap = file->Snapshot();
  // The mode comes from the snapshot of the opened source, not from another look at the path. A
  // mode of 0 is refused as well.
  if (snap.identity.st_mode == 0 || (snap.identity.st_mode & 077) != 0) return Fail(kErrSourceUnreadable);

  // At most one byte past the bound, to tell a file of exactly the bound from a larger one.
  const size_t limit = static_cast<size_t>(kSettingsOverviewMaxCacheBytes) + 1;
  std::string text;
  std::vector<char> buf(64 * 1024);
  while (text.size() < limit) {
    // The last request shrinks to what is left: after 128 full buffers, 8388608 bytes, it asks for
    // one byte, and getting it proves the file too large.
    auto n = file->Read(std::span<char>(buf.data(), std::min(buf.size(), limit - text.size())));
    if (!n) return Fail(kErrSourceCorrupt);
    if (*n == 0) break;
    text.append(buf.data(), *n);
  }
  if (text.size() > static_cast<size_t>(kSettingsOverviewMaxCacheBytes)) return Fail(kErrSourceCorrupt);

  // First, so that the parsed document below never hides a repeated key.
  if (!telemetry::TelemetryJsonHasUniqueObjectKeys(text)) return Fail(kErrSourceCorrupt);
  Result<Json> doc = ParseJson(text);
  // Exactly four members and all four names present together leave no room for an unknown key. The
  // names repeat those of the field table, so both must change together.
  if (!doc || !doc->is_object() || doc->size() != 4) return Fail(kErrSourceCorrupt);
  for (std::string_view k : {"schema", "keyHash", "manifestHash", "value"})
    if (!doc->contains(std::string(k))) return Fail(kErrSourceCorrupt);
  SettingsOverviewPersistedRead out;
  if (json::DecodeStrict(*doc, &out.record, kPersistedCacheFields, "settingsOverviewPersistedCache"))
    return Fail(kErrSourceCorrupt);
  if (!ValueListsPresent((*doc)["value"])) return Fail(kErrSourceCorrupt);
  // Done after the last byte was read and before the content is judged. Its error goes out
  // unchanged, so a file that changed is told apart from a corrupt one.
  if (Error err = file->Recheck()) return Fail(err);

  // A file for another key is refused even when it is well formed, whatever its name says.
  if (out.record.schema != 1 || out.record.key_hash != SettingsOverviewHex(key))
    return Fail(kErrSourceCorrupt);
  auto fingerprint = DecodeSettingsOverviewHash(out.record.manifest_hash);
  if (!fingerprint) return Fail(kErrSourceCorrupt);
  out.fingerprint = *fingerprint;
  if (!ValidateSettingsOverviewCachedValue(out.record.value)) return Fail(kErrSourceCorrupt);
  return out;
}

Result<std::string> MarshalSettingsOverviewPersistedCache(const SettingsOverviewPersistedCache& record) {
  std::string out;
  TRY(json::Append(out, record, kPersistedCacheFields));
  return out;
}

}  // namespace kestrune::desktop::overview
