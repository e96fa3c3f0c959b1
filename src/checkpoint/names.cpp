/*
 * Turns turn numbers, transcript paths and receipt facts into the journal's names and ids, and
 * decides which names belong to the journal. Recognition rests on one strict parser of turn-file
 * names, which the checks for temporaries and backups apply to the part they cut out. Ids made
 * from content hash cleaned paths, so equal inputs give equal ids in every run; restore plan ids
 * are random.
 */
#include "checkpoint/names.h"

#include <charconv>

#include "base/filepath.h"
#include "base/hash.h"
#include "base/random.h"
#include "base/strings.h"
#include "checkpoint/errors.h"
#include "fileutil/root.h"

namespace kestrune::checkpoint {

std::string canonicalCheckpointName(int64_t turn) { return Sprintf("turn-%d.json", turn); }

std::optional<int64_t> canonicalCheckpointTurn(std::string_view name) {
  constexpr std::string_view kPrefix = "turn-", kSuffix = ".json";
  // The "<=" asks for at least one character between prefix and suffix: "turn-.json" has exactly 5
  // + 5 characters and is refused.
  if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  std::string_view digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
  int64_t turn = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), turn);
  // from_chars stops at the first character it cannot use, so the end check refuses "7x"; it also
  // accepts a minus sign, hence the test for a negative turn.
  if (ec != std::errc() || end != digits.data() + digits.size() || turn < 0) return std::nullopt;
  // Catches what parsing lets through: "-0" reads as 0, but formats back as "turn-0.json" and not
  // "turn--0.json".
  if (canonicalCheckpointName(turn) != name) return std::nullopt;
  return turn;
}

bool isOwnedCheckpointTemp(std::string_view name) {
  constexpr std::string_view kCut = ".json.tmp-";
  size_t at = name.find(kCut);
  // Something must follow the cut, or the name is not a temporary's.
  if (at == std::string_view::npos || at + kCut.size() >= name.size()) return false;
  return canonicalCheckpointTurn(std::string(name.substr(0, at)) + ".json").has_value();
}

bool isBeginJournalFile(std::string_view name) {
  return name == kJournalMetaName || canonicalCheckpointTurn(name).has_value();
}

namespace {
constexpr std::string_view kBeginBackupPrefix = ".begin-rollback.";
}  // namespace

std::string beginBackupName(std::string_view journal_file) {
  return std::string(kBeginBackupPrefix) + std::string(journal_file);
}

bool isBeginBackupName(std::string_view name) {
  return name.starts_with(kBeginBackupPrefix) && isBeginJournalFile(name.substr(kBeginBackupPrefix.size()));
}

std::string JournalDirForTranscript(std::string_view transcript_path) {
  if (transcript_path.ends_with(".jsonl")) {
    // 6 is the length of ".jsonl".
    return std::string(transcript_path.substr(0, transcript_path.size() - 6)) + ".ckpt";
  }
  return std::string(transcript_path) + ".ckpt";
}

namespace {

std::string HashParts(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool first = true;
  for (auto part : parts) {
    // A zero byte between parts keeps their borders in the hash: "a", "bc" and "ab", "c" would
    // otherwise join to the same text.
    if (!first) joined.push_back('\0');
    first = false;
    joined.append(part);
  }
  return HexEncode(Sha256(joined).substr(0, 16));
}

}  // namespace

std::string journalSessionID(std::string_view dir, std::string_view root) {
  if (strings::TrimSpace(dir).empty()) return HashParts({"memory:" + filepath::Clean(root)});
  return HashParts({filepath::Clean(dir)});
}

std::string inFlightReceiptID(std::string_view session_id, int64_t turn, std::string_view correlation,
                              std::string_view path) {
  // Call id and tool are not hashed, so calls with the same session, turn, correlation and path
  // share this id, where journalReceiptID tells them apart.
  return "receipt-" + HashParts({session_id, std::to_string(turn), correlation, filepath::Clean(path)});
}

std::string journalReceiptID(std::string_view session_id, int64_t turn, std::string_view correlation,
                             std::string_view call_id, std::string_view tool, std::string_view path) {
  return "receipt-" +
         HashParts({session_id, std::to_string(turn), correlation, call_id, tool, filepath::Clean(path)});
}

RandomSource defaultRandomSource() {
  return [](size_t n) -> Result<std::string> { return RandomBytes(n); };
}

Result<std::string> newRestorePlanID(const RandomSource& random) {
  // An unset source falls back to the default one; 24 bytes give the 48 digits validRandomID asks
  // for.
  auto bytes = random ? random(24) : defaultRandomSource()(24);
  if (!bytes) return Fail(SaidError(i18n::text::kErrCreateRestorePlanIDFmt, bytes.error()));
  return HexEncode(*bytes);
}

bool validRandomID(std::string_view id) {
  if (id.size() != 48) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<std::string> safePath(std::string_view root, std::string_view path) {
  std::string joined = strings::HasPrefix(path, "/") ? std::string(path) : filepath::Join(root, path);
  // Cleaning comes before the check, so ".." steps are resolved first: "src/../a.txt" under /ws is
  // judged as /ws/a.txt.
  std::string clean = filepath::Clean(joined);
  if (!root.empty()) {
    auto rel = filepath::Rel(filepath::Clean(root), clean);
    if (!rel || !fileutil::IsLocal(*rel)) {
      return Fail(SaidError(i18n::text::kErrCheckpointPathEscapesFmt, path, root));
    }
  }
  return clean;
}

}  // namespace kestrune::checkpoint
