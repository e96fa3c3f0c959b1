/*
 * Converts the journal records of a truncate and of a workspace rewind to and from JSON, checks
 * their form, and builds and parses the file names that carry their ids. One field table per group
 * of members serves both directions, so a key is spelled the same when written and when read.
 * Decoding a truncate intent also validates its version, decision and ids, while the workspace
 * decoders check no more than the mode range and leave version and state to their caller. The name
 * parsers hand back an id after validRandomID accepts it, and the test for temporaries is built on
 * them. No state is kept between calls.
 */
#include "checkpoint/plans.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "base/hash.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "checkpoint/errors.h"
#include "checkpoint/names.h"

namespace kestrune::checkpoint {

TranscriptIdentity TranscriptIdentityOf(std::string_view bytes) {
  return TranscriptIdentity{static_cast<int64_t>(bytes.size()), Sha256Hex(bytes)};
}

namespace {

// A SHA-256 digest is 32 bytes, so 64 hex digits. Upper case is refused, which leaves one spelling
// per digest and lets digests be compared as plain strings.
bool LowerHexDigest(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

bool validTranscriptIdentity(const TranscriptIdentity& id) {
  return id.size >= 0 && LowerHexDigest(id.sha256);
}

// Checks form alone: turn 0 is allowed, and before and after may be equal. Whether the id is the
// expected one is for the decoder to compare.
bool validTruncatePreparation(const TruncatePreparation& p) {
  return p.from_turn >= 0 && validRandomID(p.id) && validTranscriptIdentity(p.before) &&
         validTranscriptIdentity(p.after);
}

namespace {

// The end of the first JSON value of text when it is an object or an array, so a
// second value after it can be told from trailing garbage.
size_t EndOfFirstContainer(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && strings::IsSpace(static_cast<unsigned char>(text[i]))) i++;
  // A scalar gives npos, so for text like "1 2" the caller reports the ordinary parse error.
  if (i == text.size() || (text[i] != '{' && text[i] != '[')) return std::string_view::npos;
  // Both kinds of bracket share one depth, so "{]" counts as closed; the caller parses the slice
  // again to settle that. For {"a":"}"} {} the brace inside the string is skipped, depth returns
  // to 0 at index 8 and the result is 9, the offset just past the first value.
  int depth = 0;
  bool in_string = false;
  for (; i < text.size(); i++) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // The character after a backslash is stepped over, so an escaped quote does not end the
        // string. A backslash at the very end moves i past the size and the loop stops with npos.
        i++;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') in_string = true;
    if (c == '{' || c == '[') depth++;
    if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

// The whole text is tried first, and the scan runs after a failure. "{} {}" then gets the
// trailing-value error, while "{} x" keeps the first parse error because its rest is not JSON.
Result<Json> ParseSingleValue(std::string_view bytes) {
  auto parsed = ParseJson(bytes);
  if (parsed) return parsed;
  size_t end = EndOfFirstContainer(bytes);
  if (end != std::string_view::npos && ParseJson(bytes.substr(0, end))) {
    if (ParseJson(bytes.substr(end))) return Fail(Error::New("unexpected trailing JSON value"));
  }
  return parsed;
}

}  // namespace

namespace {

using json::Field;
using json::Omit;

// A value past 32 bits stays out of range for the check after decoding instead of
// wrapping into it.
Error ReadModeBits(const Json& object, std::string_view key, uint32_t* out) {
  // The clamp is what keeps a wide value refusable: 4294967716 is 2^32 + 420, and a bare cast
  // would make it 420, the valid mode 0644. Clamped, it becomes 4294967295 and fails the 0777
  // check of the item.
  uint64_t mode = 0;
  TRY(GetUint(object, key, &mode));
  *out = static_cast<uint32_t>(std::min<uint64_t>(mode, UINT32_MAX));
  return {};
}

// A key added here must also be added to the CheckKnownFields list in this type's FromJson, or
// records written with it are refused on reading.
constexpr auto kIdentityFields =
    json::Fields(Field{"size", &TranscriptIdentity::size}, Field{"sha256", &TranscriptIdentity::sha256});

// An intent is written whole with its preparation's fields beside its own.
constexpr auto kIntentFields = json::Fields(Field{"version", &TruncateIntentRecord::version},
                                            Field{"decision", &TruncateIntentRecord::decision});
// These keys and those of kIntentFields land in one flat object, so no name may occur in both. The
// decoder's list of known keys repeats all six and has to change with them.
constexpr auto kPreparationFields =
    json::Fields(Field{"id", &TruncatePreparation::id}, Field{"fromTurn", &TruncatePreparation::from_turn},
                 Field{"before", &TruncatePreparation::before}, Field{"after", &TruncatePreparation::after});

constexpr auto kRestoreItemFields = json::Fields(
    Field{"path", &WorkspaceRestoreItem::path}, Field{"before", &WorkspaceRestoreItem::before},
    Field{"applied", &WorkspaceRestoreItem::applied},
    Field{"mode", &WorkspaceRestoreItem::mode, Omit::kZero, nullptr, ReadModeBits},
    Field{"appliedMode", &WorkspaceRestoreItem::applied_mode, Omit::kZero, nullptr, ReadModeBits});

constexpr auto kRestoreRecordFields = json::Fields(
    Field{"version", &WorkspaceRestoreRecord::version}, Field{"id", &WorkspaceRestoreRecord::id},
    Field{"state", &WorkspaceRestoreRecord::state},
    Field{"rootIdentity", &WorkspaceRestoreRecord::root_identity},
    Field{"planId", &WorkspaceRestoreRecord::plan_id}, Field{"items", &WorkspaceRestoreRecord::items});

}  // namespace

void to_json(Json& j, const TranscriptIdentity& id) {
  json::Encode(j, id, kIdentityFields);
}

// An identity names exactly what was digested: a key beside them is damage.
Error FromJson(const Json& j, TranscriptIdentity* out) {
  TRY(ExpectType(j, Json::value_t::object, "transcriptIdentity"));
  TRY(CheckKnownFields(j, {"size", "sha256"}));
  return json::Decode(j, out, kIdentityFields, "transcriptIdentity");
}

void to_json(Json& j, const WorkspaceRestoreItem& item) {
  json::Encode(j, item, kRestoreItemFields);
}

Error FromJson(const Json& j, WorkspaceRestoreItem* out) {
  TRY(json::Decode(j, out, kRestoreItemFields, "items"));
  // 0777 is octal, so the nine permission bits pass and set-id or sticky bits do not: 04755 is
  // refused. The check follows the decode because it needs both modes and names the item's path in
  // the error.
  if (out->mode > 0777 || out->applied_mode > 0777)
    return SaidError(i18n::text::kErrPlanModeOutOfRangeFmt, out->path);
  return {};
}

void to_json(Json& j, const WorkspaceRestoreRecord& r) {
  json::Encode(j, r, kRestoreRecordFields);
}

Error FromJson(const Json& j, WorkspaceRestoreRecord* out) {
  // The member's default is 1, so without this reset a record that lacks the key would read as a
  // version 1 record.
  out->version = 0;
  return json::Decode(j, out, kRestoreRecordFields, "workspaceRestoreRecovery");
}

std::string encodeTruncateIntentRecord(const TruncateIntentRecord& r) {
  Json j = Json::object();
  json::Encode(j, r, kIntentFields);
  json::Encode(j, r.preparation, kPreparationFields);
  return MustMarshal(j);
}

// The lambda gathers every parsing failure so that all of them get the same outer message. The
// checks after it run from the outside in: version, then decision, then the preparation. A
// well-formed record whose id differs from the id argument is refused too, so an intent cannot be
// taken for another truncate's.
Result<TruncateIntentRecord> decodeTruncateIntentRecord(std::string_view bytes, std::string_view id) {
  auto decode = [&]() -> Result<TruncateIntentRecord> {
    Json j = TRY(ParseSingleValue(bytes));
    TRY(ExpectType(j, Json::value_t::object, "truncateIntentRecord"));
    TRY(CheckKnownFields(j, {"version", "decision", "id", "fromTurn", "before", "after"}));
    TruncateIntentRecord r;
    // Cleared for the same reason as in the workspace record: a missing version must fail the
    // check for 1 below.
    r.version = 0;
    TRY(json::Decode(j, &r, kIntentFields, "truncateIntentRecord"));
    TRY(json::Decode(j, &r.preparation, kPreparationFields, "truncateIntentRecord"));
    return r;
  };
  auto r = decode();
  if (!r) return Fail(SaidError(i18n::text::kErrTruncateIntentDecodeFmt, r.error()));
  if (r->version != 1) return Fail(SaidError(i18n::text::kErrTruncateIntentVersionFmt, r->version));
  if (r->decision != kTruncatePrepared && r->decision != kTruncateTranscriptCommitted) {
    return Fail(SaidError(i18n::text::kErrTruncateIntentDecisionFmt, r->decision));
  }
  if (!validTruncatePreparation(r->preparation) || r->preparation.id != id) {
    return Fail(SaidError(i18n::text::kErrTruncateIntentIdentityInvalid));
  }
  return r;
}

std::string truncateIntentName(std::string_view id) {
  return Sprintf(".truncate-%s.intent.json", id);
}
std::string truncateStageName(std::string_view id, std::string_view turn_file) {
  return Sprintf(".truncate-%s.%s", id, turn_file);
}
std::string truncateMarkerName(std::string_view id) {
  return Sprintf(".truncate-%s.commit", id);
}

std::optional<std::string> parseTruncateIntentName(std::string_view name) {
  constexpr std::string_view kPrefix = ".truncate-", kSuffix = ".intent.json";
  // The length test keeps the size subtraction below from wrapping around. The prefix has 10
  // characters and the suffix 12, so a 22-character name yields an empty id, which is left to
  // validRandomID.
  if (name.size() < kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  std::string_view id = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  if (!validRandomID(id)) return std::nullopt;
  return std::string(id);
}

std::optional<TruncateOwnedName> parseTruncateOwnedName(std::string_view name) {
  constexpr std::string_view kPrefix = ".truncate-";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = name.substr(kPrefix.size());
  // The first dot ends the id, so the tail may hold dots of its own, as a turn file's name can.
  size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view id = rest.substr(0, dot), tail = rest.substr(dot + 1);
  if (!validRandomID(id) || tail.empty()) return std::nullopt;
  // The marker is told by its tail before the turn file test, and its turn_file stays empty.
  if (tail == "commit") return TruncateOwnedName{std::string(id), "", true};
  if (!canonicalCheckpointTurn(tail)) return std::nullopt;
  return TruncateOwnedName{std::string(id), std::string(tail), false};
}

std::string workspaceRestoreIntentName(std::string_view id) {
  return Sprintf(".workspace-rewind-%s.intent.json", id);
}
std::string workspaceRestoreBlobName(std::string_view id, size_t index) {
  return Sprintf(".workspace-rewind-%s.%d.before", id, index);
}

std::optional<std::string> parseWorkspaceRestoreIntentName(std::string_view name) {
  constexpr std::string_view kPrefix = ".workspace-rewind-", kSuffix = ".intent.json";
  if (name.size() < kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  std::string_view id = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  if (!validRandomID(id)) return std::nullopt;
  return std::string(id);
}

std::optional<WorkspaceRestoreBlobName> parseWorkspaceRestoreBlobName(std::string_view name) {
  constexpr std::string_view kPrefix = ".workspace-rewind-", kSuffix = ".before";
  if (name.size() < kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  std::string_view middle = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  size_t dot = middle.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view id = middle.substr(0, dot), index = middle.substr(dot + 1);
  // Leading zeros are refused so that each index has a single file name: "0" and "7" pass, "07"
  // does not.
  if (!validRandomID(id) || index.empty() || (index.size() > 1 && index[0] == '0')) return std::nullopt;
  size_t n = 0;
  auto [end, ec] = std::from_chars(index.data(), index.data() + index.size(), n);
  // The number must use up the whole text: "3x" stops early, a sign is not accepted for an
  // unsigned type, and a value too large for size_t sets ec.
  if (ec != std::errc() || end != index.data() + index.size()) return std::nullopt;
  return WorkspaceRestoreBlobName{std::string(id), n};
}

bool isOwnedJournalTemp(std::string_view name) {
  if (isOwnedCheckpointTemp(name) || isBeginBackupName(name)) return true;
  constexpr std::string_view kCut = ".tmp-";
  // The last ".tmp-" is the cut, and at least one character must follow it.
  // ".truncate-<id>.commit.tmp-42" has the base ".truncate-<id>.commit", which parses as a marker
  // and is accepted.
  size_t at = name.rfind(kCut);
  if (at == std::string_view::npos || at + kCut.size() >= name.size()) return false;
  std::string_view base = name.substr(0, at);
  auto stage = parseTruncateOwnedName(base);
  // A staged turn file parses as well but has marker false, so its temporary is not claimed by
  // this test.
  return (stage && stage->marker) || parseTruncateIntentName(base) || parseWorkspaceRestoreIntentName(base) ||
         parseWorkspaceRestoreBlobName(base);
}

bool validRecoveryFingerprint(const Fingerprint& f) {
  // An absent file may carry neither size nor digest. An empty file that exists has size 0 but
  // still needs its 64-digit digest.
  if (!f.exists) return f.size == 0 && f.sha256.empty();
  return f.size >= 0 && LowerHexDigest(f.sha256);
}

}  // namespace kestrune::checkpoint
