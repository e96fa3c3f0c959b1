// Strict readers of the three small files the overview reads beside each session
// file: the metadata sidecar, the usage telemetry sidecar and the cleanup-pending
// marker. Each read opens a bounded source, takes at most 8 MiB plus one byte,
// decodes exactly one JSON value with known keys and range-checked values, requires
// nothing but white space after it and checks the file again; every failure is one
// of the eight errors of source.h, and the partial record is dropped.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_tokens.h"
#include "desktop/overview/source.h"

namespace kestrune::desktop::overview {

// Bounds of the decoded values.
inline constexpr int kSettingsOverviewSkipDepth = 64;
inline constexpr size_t kSettingsOverviewMaxRuns = 512;
inline constexpr size_t kSettingsOverviewMaxCapabilityEvents = 2048;

// Times are Unix milliseconds as the writers store them.
struct SettingsOverviewMetaRecord {
  std::string id;
  std::string parent_id;
  int64_t created_at = 0;  // 0 when absent or the zero time
  int64_t updated_at = 0;
  bool recovered = false;
  std::string recovery_digest;
  int64_t schema_version = 0;  // 0 or 1
};

// A run's profile and outcome as codes, so the aggregation compares small integers
// where it would compare words millions of times. kOther stands for every other
// word: the reader refuses a run holding one, the aggregation counts it invalid.
enum class SettingsOverviewRunProfile : uint8_t { kNone, kStandard, kStudent, kOther };  // "", ...
enum class SettingsOverviewRunOutcome : uint8_t { kNone, kCompleted, kCancelled, kFailed, kOther };
SettingsOverviewRunProfile SettingsOverviewRunProfileOf(std::string_view word);
SettingsOverviewRunOutcome SettingsOverviewRunOutcomeOf(std::string_view word);

// A flag a file may leave out: true, false or not said, in one byte that says which,
// so the aggregation tests a run's flags without a branch for each. It is set, read
// and compared as a std::optional<bool>.
class SettingsOverviewTriState {
 public:
  constexpr SettingsOverviewTriState() = default;
  constexpr SettingsOverviewTriState(std::nullopt_t) {}                       // NOLINT: as optional
  constexpr SettingsOverviewTriState(bool b) : state_(b ? kTrue : kFalse) {}  // NOLINT: as optional
  constexpr SettingsOverviewTriState(const std::optional<bool>& b)            // NOLINT: as optional
      : state_(!b   ? kUnset
               : *b ? kTrue
                    : kFalse) {}
  constexpr bool has_value() const { return state_ != kUnset; }
  constexpr explicit operator bool() const { return has_value(); }
  constexpr bool operator*() const { return state_ == kTrue; }
  constexpr bool value_or(bool otherwise) const { return has_value() ? state_ == kTrue : otherwise; }
  constexpr void reset() { state_ = kUnset; }
  constexpr bool IsTrue() const { return state_ == kTrue; }
  constexpr bool IsFalse() const { return state_ == kFalse; }
  friend constexpr bool operator==(SettingsOverviewTriState, SettingsOverviewTriState) = default;

 private:
  static constexpr uint8_t kUnset = 0, kFalse = 1, kTrue = 2;
  uint8_t state_ = kUnset;
};

// The numbers first and the strings last: the aggregation reads every field of every
// run, and this order keeps a run in few cache lines.
struct SettingsOverviewRunRecord {
  int64_t completed_at = 0;
  int64_t duration_ms = 0;
  int64_t request_count = 0;
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t cache_hit_tokens = 0;
  int64_t cache_miss_tokens = 0;
  double cost = 0;
  bool duration_present = false;
  SettingsOverviewRunProfile profile = SettingsOverviewRunProfile::kNone;
  SettingsOverviewRunOutcome outcome = SettingsOverviewRunOutcome::kNone;
  SettingsOverviewTriState usage_known;
  SettingsOverviewTriState pricing_known;
  SettingsOverviewTriState mixed_currency;
  std::string model;
  std::string currency;
};

// A run's one-byte fields from duration_present to mixed_currency, one byte each
// from the lowest, in the order they are declared.
inline uint64_t SettingsOverviewRunFlagBytes(const SettingsOverviewRunRecord& run) {
  const auto byte = [](auto v) { return uint64_t{std::bit_cast<uint8_t>(v)}; };
  return byte(run.duration_present) | (byte(run.profile) << 8) | (byte(run.outcome) << 16) |
         (byte(run.usage_known) << 24) | (byte(run.pricing_known) << 32) | (byte(run.mixed_currency) << 40);
}

// A record's runs taken together when they are alike, made once as the file is
// decoded: when they all fall in one day and period and would each be counted the
// same way, the aggregation adds these sums instead of reading every run again (or,
// when the first run opens a day of its own, all but that one). It describes the
// runs of the record it was made for and stands for nothing otherwise (runs is 0
// when they are not alike, or fewer than two): a record built or changed elsewhere
// is counted run by run.
struct SettingsOverviewRunSummary {
  static constexpr size_t kMaxModels = 16;    // distinct model names
  static constexpr size_t kMaxBinades = 8;    // distinct exponents of the costs
  static constexpr size_t kModelBytes = 192;  // of the distinct names together
  // Every count of a run summed is below this, so the sums of up to 512 runs stay
  // below 2^63.
  static constexpr unsigned kCountBits = 53;

  uint32_t runs = 0;
  int64_t first = 0, latest = 0;  // the earliest and latest completed_at
  int64_t longest = 0;            // of duration_ms
  // Of prompt and completion tokens, requests, cache hits and misses.
  uint64_t tokens = 0, requests = 0, hits = 0, misses = 0;
  // Byte by byte (SettingsOverviewRunFlagBytes), the lowest and the highest of the runs.
  uint64_t flags_low = 0, flags_high = 0;
  // The currency of every run, and each model name that is not empty with how many
  // of the runs hold it (the first run's first), their bytes kept here: the
  // aggregation reads no run.
  std::array<char, 16> currency{};
  uint8_t currency_size = 0;
  struct Model {
    uint8_t at = 0;    // in model_bytes
    uint8_t size = 0;  // of the name
    uint16_t uses = 0;
  };
  std::array<Model, kMaxModels> models{};
  uint8_t model_count = 0;
  std::array<char, kModelBytes> model_bytes{};
  std::string_view Currency() const { return {currency.data(), currency_size}; }
  std::string_view ModelName(const Model& m) const { return {model_bytes.data() + m.at, m.size}; }
  // The costs by binade (a normal exponent; a cost of +0 adds nothing), the first
  // run's first: the sum of their mantissas with the implicit bit.
  struct Binade {
    uint64_t mantissas = 0;
    uint16_t exponent = 0;
  };
  std::array<Binade, kMaxBinades> costs{};
  uint8_t binade_count = 0;
};

// The summary of the runs, or one of no runs when they are not alike: a
// count of 2^53 or more (or a negative one), a cost that is not +0 or a positive
// normal double, a one-byte field of 128 or more (never decoded: a code or a flag
// is small), another currency than the first run's (or one of more than 16
// bytes), more than 16 model names or more than 192 bytes of them, or more than 8
// exponents of costs.
SettingsOverviewRunSummary SummarizeSettingsOverviewRuns(const std::vector<SettingsOverviewRunRecord>& runs);

struct SettingsOverviewCapabilityRecord {
  std::string kind;  // "tool", "skill" or "mcp"
  std::string name;  // never empty
  std::string profile;
  int64_t used_at = 0;
  std::optional<bool> result_known;
  std::optional<bool> duration_known;
  bool failed = false;
  int64_t duration_ms = 0;
};

struct SettingsOverviewProfileCounts {
  int64_t standard = 0;
  int64_t student = 0;
  int64_t unknown = 0;
};

struct SettingsOverviewRetentionRecord {
  SettingsOverviewProfileCounts dropped_runs;
  SettingsOverviewProfileCounts dropped_capability_events;
  int64_t newest_dropped_at = 0;
  int64_t oldest_retained_at = 0;
  int64_t names_dropped = 0;
  int64_t correlations_dropped = 0;
  int64_t legacy_read_files_dropped = 0;
};

struct SettingsOverviewTelemetryRecord {
  int64_t version = 0;  // 1 to 4
  uint64_t generation = 0;
  int64_t confirmed_total_tokens = 0;
  std::vector<SettingsOverviewRunRecord> runs;
  SettingsOverviewRunSummary run_summary;  // the decoder's, of these runs
  std::vector<SettingsOverviewCapabilityRecord> capability_events;
  SettingsOverviewRetentionRecord retention;
  bool history_unknown = false;  // the file cannot vouch for complete history
  bool confirmed_total_tokens_present = false;
  bool retention_present = false;
  bool retention_complete = false;
};

struct SettingsOverviewCleanupMarkerRecord {
  std::string operation;  // "delete" or "clear"
  int64_t created_at = 0;
};

// How a read opens and vets its file; the scan sets them per file, tests use them to
// change the file at each step.
struct SettingsOverviewReaderOptions {
  SettingsOverviewOpener open;  // unset: OpenSettingsOverviewSource
  std::function<Error(const SettingsOverviewSourceSnapshot&)> verify_snapshot;  // optional
  // False only for a caller that lists the file again once the read is done and
  // fails on any change of its identity, size or modification time (the scan's
  // confirming pass): that sees every change the source's recheck would.
  bool recheck = true;
};

// Decoders read exactly one value at the tokenizer's position and leave what follows.
Result<SettingsOverviewMetaRecord> DecodeSettingsOverviewMeta(json::Tokenizer& tok);
Result<SettingsOverviewTelemetryRecord> DecodeSettingsOverviewTelemetry(json::Tokenizer& tok);
Result<SettingsOverviewCleanupMarkerRecord> DecodeSettingsOverviewCleanupMarker(json::Tokenizer& tok);

// The generic read: open (with the options' opener and 8 MiB), vet the snapshot, read
// at most 8 MiB plus one byte, decode, require the end of input, then re-check the
// file. A used-up byte limit makes any result source_oversize; a failed re-check wins
// over every decoding result. Errors are always one of the eight.
Error ReadSettingsOverviewJson(const std::string& path, const SettingsOverviewReaderOptions& options,
                               const std::function<Error(json::Tokenizer&)>& decode);

template <class R>
Result<R> ReadSettingsOverviewJsonAs(const std::string& path, const SettingsOverviewReaderOptions& options,
                                     Result<R> (*decode)(json::Tokenizer&)) {
  R record;
  Error err = ReadSettingsOverviewJson(path, options, [&](json::Tokenizer& tok) -> Error {
    record = TRY(decode(tok));
    return {};
  });
  if (err) return Fail(err);
  return record;
}

Result<SettingsOverviewMetaRecord> ReadSettingsOverviewMetaWithOptions(
    const std::string& path, const SettingsOverviewReaderOptions& options);
Result<SettingsOverviewTelemetryRecord> ReadSettingsOverviewTelemetryWithOptions(
    const std::string& path, const SettingsOverviewReaderOptions& options);
Result<SettingsOverviewCleanupMarkerRecord> ReadSettingsOverviewCleanupMarkerWithOptions(
    const std::string& path, const SettingsOverviewReaderOptions& options);

// The value rules, each reading one complete value; exposed for the cache reader.
// A JSON string, null as "", at most max_bytes once decoded.
Result<std::string> DecodeSettingsOverviewBoundedString(json::Tokenizer& tok, size_t max_bytes);
// An RFC 3339 time as Unix milliseconds; the zero time as 0; none before 1970.
Result<int64_t> DecodeSettingsOverviewTimestamp(json::Tokenizer& tok);
// A number (or a string holding a number literal) as a base-10 integer of at least 0.
Result<int64_t> DecodeSettingsOverviewNonNegativeInt64(json::Tokenizer& tok);
Result<uint64_t> DecodeSettingsOverviewNonNegativeUint64(json::Tokenizer& tok);
// A finite number of at least 0 (-0 passes).
Result<double> DecodeSettingsOverviewNonNegativeFloat64(json::Tokenizer& tok);
// Exactly true or false.
Result<bool> DecodeSettingsOverviewRequiredBool(json::Tokenizer& tok);
// Skips a value nested at most 64 levels below itself (source_limit beyond).
Error SkipSettingsOverviewJsonValue(json::Tokenizer& tok);

}  // namespace kestrune::desktop::overview
