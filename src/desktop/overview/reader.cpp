/*
 * Reads session metadata, telemetry sidecars and cleanup markers from bounded JSON files into
 * typed records. ReadSettingsOverviewJson opens, bounds and closes the file and hands its bytes as
 * a tokenizer to a decoder, which must consume exactly one value. The decoders pull tokens in
 * order, skip unknown keys and refuse repeated known ones. Wrong JSON shapes mostly end as
 * source_corrupt and unacceptable values as an invalid record; public entry points pass errors
 * through a common mapping. Telemetry also gets a compact summary of its runs.
 */
#include "desktop/overview/reader.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <unordered_set>

#include "base/timeutil.h"

namespace kestrune::desktop::overview {
namespace {

using json::Token;
using json::TokenKind;

// Which known keys an object has shown, so that a repeat is refused.
class ReaderSeenKeys {
 public:
  // The index must stay below 32, the width of the set; the longest key table here has 15 entries.
  Error Mark(int index) {
    const uint32_t bit = uint32_t{1} << index;
    if ((bits_ & bit) != 0) return kErrSourceCorrupt;
    bits_ |= bit;
    return {};
  }
  bool Has(int index) const { return (bits_ & (uint32_t{1} << index)) != 0; }

 private:
  uint32_t bits_ = 0;
};

// Matches exactly, case included. The position found is the case number in the caller's switch, so
// a key table and its switch must change together.
int ReaderKeyIndex(std::string_view key, std::span<const std::string_view> known) {
  for (size_t i = 0; i < known.size(); ++i) {
    if (known[i] == key) return static_cast<int>(i);
  }
  return -1;
}

Error ReaderExpect(json::Tokenizer& tok, TokenKind kind) {
  const Token t = TRY(tok.Next());
  if (t.kind != kind) return kErrSourceCorrupt;
  return {};
}

// The members of an object whose "{" was read: member(key) reads each value.
template <class F>
Error ReaderObjectMembers(json::Tokenizer& tok, F&& member) {
  // Each call of member must consume exactly one value. Reading less or more would make the next
  // token something other than a key, and the object would be refused.
  while (tok.More()) {
    const Token key = TRY(tok.Next());
    if (key.kind != TokenKind::kString || !key.key) return kErrSourceCorrupt;
    TRY(member(key.text));
  }
  return ReaderExpect(tok, TokenKind::kEndObject);
}

// A number's literal: a JSON number, a string that holds one, or "" for null.
Result<std::string_view> ReaderNumberLiteral(json::Tokenizer& tok) {
  const Token t = TRY(tok.Next());
  switch (t.kind) {
    case TokenKind::kNumber:
      return t.text;
    case TokenKind::kString:
      // A quoted number such as "12" counts as 12, but a string that holds no number literal is
      // corrupt, not merely out of range.
      if (!json::IsNumberLiteral(t.text)) return Fail(kErrSourceCorrupt);
      return t.text;
    case TokenKind::kNull:
      // The empty view stands for null. The number decoders refuse it as an invalid record, so
      // null never passes for 0.
      return std::string_view();
    default:
      return Fail(kErrSourceCorrupt);
  }
}

template <class T>
Result<T> ReaderParseInteger(std::string_view literal) {
  T v{};
  const char* end = literal.data() + literal.size();
  // from_chars ignores the locale and takes neither leading spaces nor a plus sign. For "1.5" or
  // "1e3" it stops after the 1, which the test on ptr catches; a number beyond the type's range
  // sets ec.
  const auto [ptr, ec] = std::from_chars(literal.data(), end, v, 10);
  if (literal.empty() || ec != std::errc() || ptr != end) return Fail(kErrInvalidRecord);
  return v;
}

// Null counts as false here, unlike in the optional form below, which keeps it apart as having no
// value.
Result<bool> ReaderPlainBool(json::Tokenizer& tok) {
  const Token t = TRY(tok.Next());
  if (t.kind == TokenKind::kTrue) return true;
  if (t.kind == TokenKind::kFalse || t.kind == TokenKind::kNull) return false;
  return Fail(kErrSourceCorrupt);
}

Result<std::optional<bool>> ReaderOptionalBool(json::Tokenizer& tok) {
  const Token t = TRY(tok.Next());
  if (t.kind == TokenKind::kTrue) return std::optional<bool>(true);
  if (t.kind == TokenKind::kFalse) return std::optional<bool>(false);
  if (t.kind == TokenKind::kNull) return std::optional<bool>();
  return Fail(kErrSourceCorrupt);
}

template <class R>
Result<R> ReaderStable(Result<R> r) {
  if (!r) return Fail(StableSettingsOverviewReaderError(r.error()));
  return r;
}

// The order gives the case numbers in the reader below.
constexpr std::string_view kReaderMetaKeys[] = {"id",        "parent_id",       "created_at",    "updated_at",
                                                "recovered", "recovery_digest", "schema_version"};

Result<SettingsOverviewMetaRecord> ReaderMeta(json::Tokenizer& tok) {
  TRY(ReaderExpect(tok, TokenKind::kBeginObject));
  SettingsOverviewMetaRecord m;
  ReaderSeenKeys seen;
  TRY(ReaderObjectMembers(tok, [&](std::string_view key) -> Error {
    const int i = ReaderKeyIndex(key, kReaderMetaKeys);
    if (i < 0) return SkipSettingsOverviewJsonValue(tok);
    TRY(seen.Mark(i));
    switch (i) {
      case 0:
        m.id = TRY(DecodeSettingsOverviewBoundedString(tok, 512));
        break;
      case 1:
        m.parent_id = TRY(DecodeSettingsOverviewBoundedString(tok, 512));
        break;
      case 2:
        m.created_at = TRY(DecodeSettingsOverviewTimestamp(tok));
        break;
      case 3:
        m.updated_at = TRY(DecodeSettingsOverviewTimestamp(tok));
        break;
      case 4:
        m.recovered = TRY(ReaderPlainBool(tok));
        break;
      case 5:
        m.recovery_digest = TRY(DecodeSettingsOverviewBoundedString(tok, 512));
        break;
      default:
        m.schema_version = TRY(DecodeSettingsOverviewNonNegativeInt64(tok));
        // Versions 0 and 1 pass; 2 gets an error of its own, so that a newer format is told apart
        // from a damaged one.
        if (m.schema_version > 1) return kErrUnsupportedVersion;
        break;
    }
    return {};
  }));
  return m;
}

}  // namespace

// An unknown word does not fail here but becomes kOther, which leaves the decision to the caller;
// the run reader refuses it. The match is exact, so "Standard" is kOther.
SettingsOverviewRunProfile SettingsOverviewRunProfileOf(std::string_view word) {
  if (word.empty()) return SettingsOverviewRunProfile::kNone;
  if (word == "standard") return SettingsOverviewRunProfile::kStandard;
  if (word == "student") return SettingsOverviewRunProfile::kStudent;
  return SettingsOverviewRunProfile::kOther;
}

SettingsOverviewRunOutcome SettingsOverviewRunOutcomeOf(std::string_view word) {
  if (word.empty()) return SettingsOverviewRunOutcome::kNone;
  if (word == "completed") return SettingsOverviewRunOutcome::kCompleted;
  if (word == "cancelled") return SettingsOverviewRunOutcome::kCancelled;
  if (word == "failed") return SettingsOverviewRunOutcome::kFailed;
  return SettingsOverviewRunOutcome::kOther;
}

namespace {

// The order gives the case numbers in the run reader, with the last entry handled by its default
// branch.
constexpr std::string_view kReaderRunKeys[] = {
    "completedAt",  "durationMs",   "model",        "profile",          "outcome",
    "requestCount", "usageKnown",   "pricingKnown", "mixedCurrency",    "promptTokens",
    "completionTokens", "cacheHitTokens", "cacheMissTokens", "cost", "currency"};

Result<SettingsOverviewRunRecord> ReaderRun(json::Tokenizer& tok) {
  TRY(ReaderExpect(tok, TokenKind::kBeginObject));
  SettingsOverviewRunRecord r;
  ReaderSeenKeys seen;
  TRY(ReaderObjectMembers(tok, [&](std::string_view key) -> Error {
    const int i = ReaderKeyIndex(key, kReaderRunKeys);
    if (i < 0) return SkipSettingsOverviewJsonValue(tok);
    TRY(seen.Mark(i));
    switch (i) {
      case 0:
        r.completed_at = TRY(DecodeSettingsOverviewNonNegativeInt64(tok));
        break;
      case 1:
        r.duration_ms = TRY(DecodeSettingsOverviewNonNegativeInt64(tok));
        // Tells a recorded duration of 0 from a run that had none.
        r.duration_present = true;
        break;
      case 2:
        r.model = TRY(DecodeSettingsOverviewBoundedString(tok, 96));
        break;
      case 3:
        // The bound comes before the classification: a word of more than 16 bytes fails while it
        // is read and never becomes kOther.
        r.profile = SettingsOverviewRunProfileOf(TRY(DecodeSettingsOverviewBoundedString(tok, 16)));
        break;
      case 4:
        r.outcome = SettingsOverviewRunOutcomeOf(TRY(DecodeSettingsOverviewBoundedString(tok, 16)));
        break;
      case 5:
        r.request_count = TRY(DecodeSettingsOverviewNonNegativeInt64(tok));
        break;
      case 6:
        r.usage_known = TRY(ReaderOptionalBool(tok));
        break;
      case 7:
        r.pricing_known = TRY(ReaderOptionalBool(tok));
        break;
      case 8:
        r.mixed_currency = TRY(ReaderOptionalBool(tok));
        break;
      case 9:
        r.prompt_tokens = TRY(DecodeSettingsOverviewNonNegativeInt64(tok));
        break;
      case 10:
        r.completion_tokens = TRY(DecodeSettingsOverviewNonNegativeInt64(tok));
        break;
      case 11:
        r.cache_hit_tokens = TRY(DecodeSettingsOverviewNonNegativeInt64(tok));
        break;
      case 12:
        r.cache_miss_tokens = TRY(DecodeSettingsOverviewNonNegativeInt64(tok));
        break;
      case 13:
        r.cost = TRY(DecodeSettingsOverviewNonNegativeFloat64(tok));
        break;
      default:
        r.currency = TRY(DecodeSettingsOverviewBoundedString(tok, 16));
        break;
    }
    return {};
  }));
  // Judged once the whole object is read, so the order of its keys does not matter. An absent or
  // empty word is kNone and passes.
  if (r.profile == SettingsOverviewRunProfile::kOther || r.outcome == SettingsOverviewRunOutcome::kOther) {
    return Fail(kErrInvalidRecord);
  }
  return r;
}

}  // namespace

// Condenses a list of runs into fixed-size totals without rounding. When something does not fit
// its slots or bit widths, it gives up and returns a summary in which runs was never set, rather
// than an approximate one. The count of runs is written last for that reason.
SettingsOverviewRunSummary SummarizeSettingsOverviewRuns(const std::vector<SettingsOverviewRunRecord>& runs) {
  using Summary = SettingsOverviewRunSummary;
  Summary s;
  if (runs.size() < 2 || runs.size() > kSettingsOverviewMaxRuns) return s;
  // The first run fixes the currency; a later run with another one ends the summary, since costs
  // in different currencies cannot be added.
  const std::string& currency = runs[0].currency;
  if (currency.size() > s.currency.size()) return s;
  std::memcpy(s.currency.data(), currency.data(), currency.size());
  s.currency_size = static_cast<uint8_t>(currency.size());
  size_t model_bytes = 0;
  // Starting values that any real time or duration replaces: the smallest is sought from the top,
  // the largest from the bottom.
  s.first = std::numeric_limits<int64_t>::max();
  s.latest = std::numeric_limits<int64_t>::min();
  s.longest = std::numeric_limits<int64_t>::min();
  std::array<uint8_t, 6> low, high;
  low.fill(0xFF);
  high.fill(0);
  for (size_t i = 0; i < runs.size(); ++i) {
    const SettingsOverviewRunRecord& run = runs[i];
    // One test covers five counts: a bit set in any of them is set in the combined word. If the
    // width were 8 bits, 3 and 256 would combine to 259, and shifting by 8 would leave 1. A
    // negative count sets the top bit and is caught the same way.
    const uint64_t counts =
        static_cast<uint64_t>(run.request_count | run.prompt_tokens | run.completion_tokens |
                              run.cache_hit_tokens | run.cache_miss_tokens);
    if ((counts >> Summary::kCountBits) != 0 || run.currency != currency) return {};
    const uint64_t bits = std::bit_cast<uint64_t>(run.cost);
    // A cost of plain zero adds nothing and takes no slot. Negative zero has its sign bit set and
    // is refused by the exponent test.
    if (bits != 0) {
      const uint16_t exponent = static_cast<uint16_t>(bits >> 52);  // the sign bit too
      if (exponent == 0 || exponent >= 0x7FF) return {};            // subnormal, negative, infinite or NaN
      // Puts back the leading one that a normal double leaves out. For 1.5 the exponent field is
      // 0x3FF and the mantissa becomes 3 times 2^51; adding 1.0, which is 2^52, gives 5 times
      // 2^51, or 2.5. Costs with the same exponent thus add up as integers, without rounding and
      // whatever their order.
      const uint64_t mantissa = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
      size_t k = 0;
      while (k < s.binade_count && s.costs[k].exponent != exponent) ++k;
      if (k == s.binade_count) {
        // A cost whose exponent has no slot yet needs a free one; with all slots taken the whole
        // summary is given up, not just this cost.
        if (k == Summary::kMaxBinades) return {};
        s.costs[k].exponent = exponent;
        ++s.binade_count;
      }
      s.costs[k].mantissas += mantissa;
    }
    if (!run.model.empty()) {
      size_t k = 0;
      while (k < s.model_count && s.ModelName(s.models[k]) != run.model) ++k;
      if (k == s.model_count) {
        // The room left is found by subtraction, which cannot wrap because model_bytes only grows
        // by sizes that passed this test.
        if (k == Summary::kMaxModels || run.model.size() > Summary::kModelBytes - model_bytes) return {};
        std::memcpy(s.model_bytes.data() + model_bytes, run.model.data(), run.model.size());
        // Names lie end to end in one shared array and each entry keeps its start and length:
        // after a name of 5 bytes, the next one starts at 5.
        s.models[k].at = static_cast<uint8_t>(model_bytes);
        s.models[k].size = static_cast<uint8_t>(run.model.size());
        model_bytes += run.model.size();
        ++s.model_count;
      }
      // Runs without a model are left out, so the uses may add up to less than the number of runs.
      ++s.models[k].uses;
    }
    s.first = std::min(s.first, run.completed_at);
    s.latest = std::max(s.latest, run.completed_at);
    s.longest = std::max(s.longest, run.duration_ms);
    s.tokens += static_cast<uint64_t>(run.prompt_tokens) + static_cast<uint64_t>(run.completion_tokens);
    s.requests += static_cast<uint64_t>(run.request_count);
    s.hits += static_cast<uint64_t>(run.cache_hit_tokens);
    s.misses += static_cast<uint64_t>(run.cache_miss_tokens);
    // The aggregation tests the bounds of the bytes by subtracting whole words,
    // which holds for bytes below 128 only (no reader writes others).
    const uint64_t flags = SettingsOverviewRunFlagBytes(run);
    if ((flags & 0x808080808080ULL) != 0) return {};
    // Keeps the smallest and largest value of each of the six flag bytes on its own; byte 1, for
    // example, is bits 8 to 15 of the word.
    for (size_t b = 0; b < low.size(); ++b) {
      const uint8_t v = static_cast<uint8_t>(flags >> (8 * b));
      low[b] = std::min(low[b], v);
      high[b] = std::max(high[b], v);
    }
  }
  // Packs the bytes back at the same places: a low of 2 in byte 0 and 1 in byte 1 gives 0x0102 in
  // flags_low.
  for (size_t b = 0; b < low.size(); ++b) {
    s.flags_low |= uint64_t{low[b]} << (8 * b);
    s.flags_high |= uint64_t{high[b]} << (8 * b);
  }
  s.runs = static_cast<uint32_t>(runs.size());
  return s;
}

namespace {

constexpr std::string_view kReaderCapabilityKeys[] = {"kind",        "name",          "profile", "usedAt",
                                                      "resultKnown", "durationKnown", "failed",  "durationMs"};

Result<SettingsOverviewCapabilityRecord> ReaderCapability(json::Tokenizer& tok) {
  TRY(ReaderExpect(tok, TokenKind::kBeginObject));
  SettingsOverviewCapabilityRecord c;
  ReaderSeenKeys seen;
  TRY(ReaderObjectMembers(tok, [&](std::string_view key) -> Error {
    const int i = ReaderKeyIndex(key, kReaderCapabilityKeys);
    if (i < 0) return SkipSettingsOverviewJsonValue(tok);
    TRY(seen.Mark(i));
    switch (i) {
      case 0:
        c.kind = TRY(DecodeSettingsOverviewBoundedString(tok, 16));
        break;
      case 1:
        c.name = TRY(DecodeSettingsOverviewBoundedString(tok, 96));
        break;
      case 2:
        c.profile = TRY(DecodeSettingsOverviewBoundedString(tok, 16));
        break;
      case 3:
        c.used_at = TRY(DecodeSettingsOverviewNonNegativeInt64(tok));
        break;
      case 4:
        c.result_known = TRY(ReaderOptionalBool(tok));
        break;
      case 5:
        c.duration_known = TRY(ReaderOptionalBool(tok));
        break;
      case 6:
        c.failed = TRY(ReaderPlainBool(tok));
        break;
      default:
        c.duration_ms = TRY(DecodeSettingsOverviewNonNegativeInt64(tok));
        break;
    }
    return {};
  }));
  // Kind and name are required, while the profile may be empty. Tested after the whole object, so
  // a key that never came is caught as well.
  if (!(c.kind == "tool" || c.kind == "skill" || c.kind == "mcp") || c.name.empty() ||
      !(c.profile.empty() || c.profile == "standard" || c.profile == "student")) {
    return Fail(kErrInvalidRecord);
  }
  return c;
}

// A list of member objects, at most limit of them.
template <class R>
Result<std::vector<R>> ReaderList(json::Tokenizer& tok, size_t limit, Result<R> (*member)(json::Tokenizer&)) {
  TRY(ReaderExpect(tok, TokenKind::kBeginArray));
  std::vector<R> out;
  while (tok.More()) {
    // Tested before a member is read: with a limit of 3, three members pass and the start of a
    // fourth ends the list with source_limit. An oversized list is thus refused, not cut short.
    if (out.size() == limit) return Fail(kErrSourceLimit);
    // Room for a few at once: most lists are short, and growing one by one from a
    // single member moves every member read so far each time.
    if (out.empty()) out.reserve(std::min<size_t>(limit, 4));
    out.push_back(TRY(member(tok)));
  }
  TRY(ReaderExpect(tok, TokenKind::kEndArray));
  return out;
}

constexpr std::string_view kReaderCountKeys[] = {"standard", "student", "unknown"};

// A count triple; complete when all three counts were there.
Result<bool> ReaderProfileCounts(json::Tokenizer& tok, SettingsOverviewProfileCounts* out) {
  // Incompleteness is the returned false, not an error; the counts that did come are stored all
  // the same.
  TRY(ReaderExpect(tok, TokenKind::kBeginObject));
  ReaderSeenKeys seen;
  TRY(ReaderObjectMembers(tok, [&](std::string_view key) -> Error {
    const int i = ReaderKeyIndex(key, kReaderCountKeys);
    if (i < 0) return SkipSettingsOverviewJsonValue(tok);
    TRY(seen.Mark(i));
    // A count written as 0 still marks its key as seen, so a true zero differs from an absent
    // count.
    const int64_t v = TRY(DecodeSettingsOverviewNonNegativeInt64(tok));
    (i == 0 ? out->standard : i == 1 ? out->student : out->unknown) = v;
    return {};
  }));
  return seen.Has(0) && seen.Has(1) && seen.Has(2);
}

constexpr std::string_view kReaderRetentionKeys[] = {
    "droppedRuns",         "droppedCapabilityEvents", "newestDroppedAt",       "oldestRetainedAt",
    "namesDropped",        "correlationsDropped",     "legacyReadFilesDropped"};

// The retention object; complete when all seven keys and both triples were complete.
Result<bool> ReaderRetention(json::Tokenizer& tok, SettingsOverviewRetentionRecord* out) {
  TRY(ReaderExpect(tok, TokenKind::kBeginObject));
  ReaderSeenKeys seen;
  bool triples_complete = true;
  TRY(ReaderObjectMembers(tok, [&](std::string_view key) -> Error {
    const int i = ReaderKeyIndex(key, kReaderRetentionKeys);
    if (i < 0) return SkipSettingsOverviewJsonValue(tok);
    TRY(seen.Mark(i));
    switch (i) {
      case 0:
        // The read stands left of the && on purpose. The other way round, an earlier incomplete
        // triple would skip the read and leave this value unread in the tokenizer.
        triples_complete = TRY(ReaderProfileCounts(tok, &out->dropped_runs)) && triples_complete;
        break;
      case 1:
        triples_complete = TRY(ReaderProfileCounts(tok, &out->dropped_capability_events)) && triples_complete;
        break;
      case 2:
        out->newest_dropped_at = TRY(DecodeSettingsOverviewNonNegativeInt64(tok));
        break;
      case 3:
        out->oldest_retained_at = TRY(DecodeSettingsOverviewNonNegativeInt64(tok));
        break;
      case 4:
        out->names_dropped = TRY(DecodeSettingsOverviewNonNegativeInt64(tok));
        break;
      case 5:
        out->correlations_dropped = TRY(DecodeSettingsOverviewNonNegativeInt64(tok));
        break;
      default:
        out->legacy_read_files_dropped = TRY(DecodeSettingsOverviewNonNegativeInt64(tok));
        break;
    }
    return {};
  }));
  // Every one of the seven keys must have appeared. Without "namesDropped", say, the answer is
  // false although the other six values are stored.
  bool all = triples_complete;
  for (int i = 0; i < 7; ++i) all = all && seen.Has(i);
  return all;
}

Error ReaderUsage(json::Tokenizer& tok, SettingsOverviewTelemetryRecord* rec) {
  TRY(ReaderExpect(tok, TokenKind::kBeginObject));
  bool seen = false;
  return ReaderObjectMembers(tok, [&](std::string_view key) -> Error {
    if (key != "totalTokens") return SkipSettingsOverviewJsonValue(tok);
    // The seen set is not needed for a single known key; this flag refuses a second "totalTokens"
    // in the same way.
    if (seen) return kErrSourceCorrupt;
    seen = true;
    rec->confirmed_total_tokens = TRY(DecodeSettingsOverviewNonNegativeInt64(tok));
    // Separates a recorded total of 0 from no total at all.
    rec->confirmed_total_tokens_present = true;
    return {};
  });
}

// The values index the key table below and drive the switch, so both lists must keep the same
// order.
enum ReaderTelemetryKey {
  kTelemetryVersion,
  kTelemetryGeneration,
  kTelemetryHistoryUnknown,
  kTelemetryRuns,
  kTelemetryCapabilityEvents,
  kTelemetryRetention,
  kTelemetryReadFiles,
  kTelemetryUsage,
};
constexpr std::string_view kReaderTelemetryKeys[] = {"version",          "generation", "historyUnknown",
                                                     "runs",             "capabilityEvents", "retention",
                                                     "readFiles",        "usage"};

// Accepts three shapes: a bare array, an object without a version that has "readFiles", and an
// object with version 1 to 4. The first two count as version 1 with unknown history.
Result<SettingsOverviewTelemetryRecord> ReaderTelemetry(json::Tokenizer& tok) {
  const Token first = TRY(tok.Next());
  SettingsOverviewTelemetryRecord rec;
  if (first.kind == TokenKind::kBeginArray) {
    // The oldest form: a bare list of read files.
    while (tok.More()) TRY(SkipSettingsOverviewJsonValue(tok));
    TRY(ReaderExpect(tok, TokenKind::kEndArray));
    rec.version = 1;
    rec.history_unknown = true;
    return rec;
  }
  if (first.kind != TokenKind::kBeginObject) return Fail(kErrSourceCorrupt);
  ReaderSeenKeys seen;
  // Set only when the value was really decoded; the seen set also marks the key when an older
  // version makes the reader skip it.
  bool history_key = false;
  TRY(ReaderObjectMembers(tok, [&](std::string_view key) -> Error {
    const int i = ReaderKeyIndex(key, kReaderTelemetryKeys);
    if (i < 0) return SkipSettingsOverviewJsonValue(tok);
    TRY(seen.Mark(i));
    const bool versioned = i == kTelemetryVersion || i == kTelemetryReadFiles || i == kTelemetryUsage;
    // What these keys mean depends on the version, so it has to come first: a file starting with
    // "runs" is corrupt even if "version" follows. "readFiles" and "usage" read the same in every
    // version and may come before it.
    if (!versioned && !seen.Has(kTelemetryVersion)) return kErrSourceCorrupt;
    switch (i) {
      case kTelemetryVersion:
        rec.version = TRY(DecodeSettingsOverviewNonNegativeInt64(tok));
        // Accepted are 1 to 4. 0 is an invalid record and 5 an unsupported version.
        if (rec.version == 0) return kErrInvalidRecord;
        if (rec.version > 4) return kErrUnsupportedVersion;
        break;
      case kTelemetryGeneration:
        // In a file older than the key's version the value is skipped, not refused; its contents
        // then need only be skippable JSON.
        if (rec.version < 3) return SkipSettingsOverviewJsonValue(tok);
        rec.generation = TRY(DecodeSettingsOverviewNonNegativeUint64(tok));
        break;
      case kTelemetryHistoryUnknown:
        if (rec.version < 4) return SkipSettingsOverviewJsonValue(tok);
        rec.history_unknown = TRY(DecodeSettingsOverviewRequiredBool(tok));
        history_key = true;
        break;
      case kTelemetryRuns:
        if (rec.version < 3) return SkipSettingsOverviewJsonValue(tok);
        rec.runs = TRY(ReaderList(tok, kSettingsOverviewMaxRuns, &ReaderRun));
        break;
      case kTelemetryCapabilityEvents:
        if (rec.version < 3) return SkipSettingsOverviewJsonValue(tok);
        rec.capability_events = TRY(ReaderList(tok, kSettingsOverviewMaxCapabilityEvents, &ReaderCapability));
        break;
      case kTelemetryRetention:
        if (rec.version < 4) return SkipSettingsOverviewJsonValue(tok);
        // An incomplete retention object does not fail the file. The flag passes the fact on, and
        // a separate one tells that the object was there at all.
        rec.retention_complete = TRY(ReaderRetention(tok, &rec.retention));
        rec.retention_present = true;
        break;
      case kTelemetryReadFiles:
        return SkipSettingsOverviewJsonValue(tok);
      default:
        return ReaderUsage(tok, &rec);
    }
    return {};
  }));
  if (!seen.Has(kTelemetryVersion)) {
    // With neither a version nor "readFiles", as in an empty object, nothing marks this as a
    // telemetry file.
    if (!seen.Has(kTelemetryReadFiles)) return Fail(kErrSourceCorrupt);
    rec.version = 1;
    rec.history_unknown = true;
    return rec;
  }
  // History counts as known only if a version 4 file says so itself; older versions, or a version
  // 4 file without the key, read as unknown.
  if (rec.version <= 3 || !history_key) rec.history_unknown = true;
  rec.run_summary = SummarizeSettingsOverviewRuns(rec.runs);
  return rec;
}

Result<SettingsOverviewCleanupMarkerRecord> ReaderCleanupMarker(json::Tokenizer& tok) {
  TRY(ReaderExpect(tok, TokenKind::kBeginObject));
  SettingsOverviewCleanupMarkerRecord m;
  // Every key is remembered here, known or not: a marker is written whole by one
  // writer, so any repeat means the file is not what that writer wrote.
  std::unordered_set<std::string> seen;
  TRY(ReaderObjectMembers(tok, [&](std::string_view key) -> Error {
    // The set stores its own copy of each key. Repeats of unknown keys are refused too, which the
    // other decoders let pass.
    if (!seen.emplace(key).second) return kErrSourceCorrupt;
    if (key == "operation") {
      m.operation = TRY(DecodeSettingsOverviewBoundedString(tok, 16));
    } else if (key == "createdAt") {
      m.created_at = TRY(DecodeSettingsOverviewNonNegativeInt64(tok));
    } else {
      return SkipSettingsOverviewJsonValue(tok);
    }
    return {};
  }));
  // A marker without an operation fails here as well, while an absent "createdAt" is accepted.
  if (m.operation != "delete" && m.operation != "clear") return Fail(kErrInvalidRecord);
  return m;
}

}  // namespace

// Null reads as an empty string. A value of another type is corrupt, whereas a string over the
// bound is an invalid record.
Result<std::string> DecodeSettingsOverviewBoundedString(json::Tokenizer& tok, size_t max_bytes) {
  const Token t = TRY(tok.Next());
  if (t.kind == TokenKind::kNull) return std::string();
  if (t.kind != TokenKind::kString) return Fail(kErrSourceCorrupt);
  // The tokenizer hands out valid UTF-8 only (bad bytes read as U+FFFD), so the
  // bound is on the decoded text.
  if (t.text.size() > max_bytes) return Fail(kErrInvalidRecord);
  return std::string(t.text);
}

Result<int64_t> DecodeSettingsOverviewTimestamp(json::Tokenizer& tok) {
  // As DecodeSettingsOverviewBoundedString reads it, the text parsed where the
  // tokenizer holds it: a time with its fraction is too long to be copied for free.
  const Token token = TRY(tok.Next());
  std::string_view text;
  // Null leaves the text empty, and the time parser then decides on it as on any other text.
  if (token.kind == TokenKind::kString) {
    if (token.text.size() > 64) return Fail(kErrInvalidRecord);
    text = token.text;
  } else if (token.kind != TokenKind::kNull) {
    return Fail(kErrSourceCorrupt);
  }
  const Result<Time> t = ParseRFC3339(text);
  if (!t) return Fail(kErrSourceCorrupt);
  // The zero time is answered with 0 at once and so never reaches the sign test, which refuses
  // times before the Unix epoch.
  if (t->IsZero()) return int64_t{0};
  const int64_t ms = t->UnixMilli();
  if (ms < 0) return Fail(kErrInvalidRecord);
  return ms;
}

// Takes 12 and "12" alike. -1, 1.5, null and numbers beyond 64 signed bits are invalid records.
Result<int64_t> DecodeSettingsOverviewNonNegativeInt64(json::Tokenizer& tok) {
  const std::string_view literal = TRY(ReaderNumberLiteral(tok));
  const int64_t v = TRY(ReaderParseInteger<int64_t>(literal));
  if (v < 0) return Fail(kErrInvalidRecord);
  return v;
}

Result<uint64_t> DecodeSettingsOverviewNonNegativeUint64(json::Tokenizer& tok) {
  const std::string_view literal = TRY(ReaderNumberLiteral(tok));
  // Needs no sign test: from_chars accepts no minus for an unsigned type, so "-1" fails to parse.
  // The full range up to 18446744073709551615 passes.
  return ReaderParseInteger<uint64_t>(literal);
}

Result<double> DecodeSettingsOverviewNonNegativeFloat64(json::Tokenizer& tok) {
  const std::string_view literal = TRY(ReaderNumberLiteral(tok));
  if (literal.empty()) return Fail(kErrInvalidRecord);
  // strtod in the C locale: the process's own locale may write decimals with a comma.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  // strtod_l needs a terminated string, which a view does not promise, hence the copy.
  const std::string text(literal);
  char* end = nullptr;
  const double v = ::strtod_l(text.c_str(), &end, c_locale);
  // The end test refuses text that was read only in part. A literal such as 1e999 overflows to
  // infinity and is refused as well, while one too small becomes 0 or a subnormal and passes.
  if (end != text.c_str() + text.size() || std::isnan(v) || std::isinf(v) || v < 0) {
    return Fail(kErrInvalidRecord);
  }
  return v;
}

// Unlike the other two forms it refuses null, so the value has to be stated outright.
Result<bool> DecodeSettingsOverviewRequiredBool(json::Tokenizer& tok) {
  const Token t = TRY(tok.Next());
  if (t.kind == TokenKind::kTrue) return true;
  if (t.kind == TokenKind::kFalse) return false;
  return Fail(kErrSourceCorrupt);
}

Error SkipSettingsOverviewJsonValue(json::Tokenizer& tok) {
  Error err = tok.SkipValue(kSettingsOverviewSkipDepth);
  // Nesting beyond the depth bound is reported as a limit of this reader, not as a damaged file.
  if (err.Is(json::kErrTooDeep)) return kErrSourceLimit;
  return err;
}

// This and the next two wrap the internal decoders so that callers see mapped errors even when
// they drive a tokenizer themselves.
Result<SettingsOverviewMetaRecord> DecodeSettingsOverviewMeta(json::Tokenizer& tok) {
  return ReaderStable(ReaderMeta(tok));
}

Result<SettingsOverviewTelemetryRecord> DecodeSettingsOverviewTelemetry(json::Tokenizer& tok) {
  return ReaderStable(ReaderTelemetry(tok));
}

Result<SettingsOverviewCleanupMarkerRecord> DecodeSettingsOverviewCleanupMarker(json::Tokenizer& tok) {
  return ReaderStable(ReaderCleanupMarker(tok));
}

// Reads the file whole, decodes it, and only then settles which error counts: a change found by
// the recheck comes before oversize, and oversize before a read or decode error.
Error ReadSettingsOverviewJson(const std::string& path, const SettingsOverviewReaderOptions& options,
                               const std::function<Error(json::Tokenizer&)>& decode) {
  Result<std::unique_ptr<SettingsOverviewSource>> opened =
      options.open ? options.open(path, kSettingsOverviewMaxSourceBytes)
                   : OpenSettingsOverviewSource(path, kSettingsOverviewMaxSourceBytes);
  if (!opened) return StableSettingsOverviewReaderError(opened.error());
  std::unique_ptr<SettingsOverviewSource> source = std::move(*opened);
  // An injected opener may report success and still hand over nothing; the snapshot and the closer
  // below need a real source.
  if (!source) return kErrSourceUnreadable;
  struct ReaderCloser {
    SettingsOverviewSource* source;
    ~ReaderCloser() { (void)source->Close(); }
  } closer{source.get()};

  const SettingsOverviewSourceSnapshot snapshot = source->Snapshot();
  // Lets the caller refuse the opened file by its snapshot before a byte of it is read.
  if (options.verify_snapshot) {
    if (Error err = options.verify_snapshot(snapshot)) return StableSettingsOverviewReaderError(err);
  }

  // At most one byte past the bound: enough to know the file grew beyond it.
  constexpr size_t kLimit = static_cast<size_t>(kSettingsOverviewMaxSourceBytes) + 1;
  std::string data;
  // Room for the size seen at the open plus one byte, so the usual file needs no second
  // allocation. A negative size counts as 0, and the bound caps a huge one.
  data.reserve(std::min(kLimit, static_cast<size_t>(std::max<int64_t>(snapshot.size, 0)) + 1));
  Error result;
  char buffer[64 * 1024];
  while (data.size() < kLimit) {
    const size_t want = std::min(sizeof buffer, kLimit - data.size());
    const Result<size_t> n = source->Read(std::span<char>(buffer, want));
    if (!n) {
      // Kept instead of returned, so that the recheck below can still report a changed file as the
      // real cause.
      result = n.error();
      break;
    }
    if (*n == 0) break;
    // Never takes more than was asked for, even if a source reports a larger count, so the buffer
    // is not read past its filled part.
    data.append(buffer, std::min(*n, want));
    // All the bytes the open saw: whether more came after it the size check after
    // the read tells (the recheck, or the caller's listing), so the read that would
    // only find the end is spared.
    if (snapshot.size > 0 && data.size() == static_cast<size_t>(snapshot.size)) break;
  }
  const bool exhausted = data.size() >= kLimit;
  if (result.ok()) {
    // The tokenizer works on data, which must stay alive and unchanged until decoding has ended.
    json::Tokenizer tok(data);
    result = decode(tok);
    if (result.ok()) {
      const Result<Token> end = tok.Next();
      // The decoder stops after its one value; whatever follows it, such as a second object, makes
      // the file corrupt.
      if (!end || end->kind != TokenKind::kEnd) result = kErrSourceCorrupt;
    }
  }
  // Replaces the decoder's verdict: text cut off at the bound would otherwise look like broken
  // JSON.
  if (exhausted) result = kErrSourceOversize;
  if (options.recheck) {
    if (Error changed = source->Recheck()) return StableSettingsOverviewReaderError(changed);
  }
  return StableSettingsOverviewReaderError(result);
}

// This and the two readers below differ only in the decoder they pass; path handling, bounds and
// rechecks are shared.
Result<SettingsOverviewMetaRecord> ReadSettingsOverviewMetaWithOptions(const std::string& path,
                                                                       const SettingsOverviewReaderOptions& options) {
  return ReadSettingsOverviewJsonAs(path, options, &DecodeSettingsOverviewMeta);
}

Result<SettingsOverviewTelemetryRecord> ReadSettingsOverviewTelemetryWithOptions(
    const std::string& path, const SettingsOverviewReaderOptions& options) {
  return ReadSettingsOverviewJsonAs(path, options, &DecodeSettingsOverviewTelemetry);
}

Result<SettingsOverviewCleanupMarkerRecord> ReadSettingsOverviewCleanupMarkerWithOptions(
    const std::string& path, const SettingsOverviewReaderOptions& options) {
  return ReadSettingsOverviewJsonAs(path, options, &DecodeSettingsOverviewCleanupMarker);
}

}  // namespace kestrune::desktop::overview
