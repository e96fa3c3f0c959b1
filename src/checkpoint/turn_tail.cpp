#include "checkpoint/turn_tail.h"

#include <algorithm>

#include "base/hash.h"
#include "base/json_table.h"

namespace kestrune::checkpoint {
namespace {

constexpr size_t kDigestHex = 64;

// One appended record: the snapshots added to the turn, and the receipts added or
// replaced, each with its index in the turn's list.
struct TailReceipt {
  int64_t at = -1;
  std::optional<WriteReceipt> receipt;
};
struct TailRecord {
  std::vector<FileSnap> files;
  std::vector<TailReceipt> receipts;
};

constexpr auto kTailReceiptFields = json::Fields(
    json::Field{"at", &TailReceipt::at}, json::Field{"receipt", &TailReceipt::receipt, json::Omit::kAbsent});
KESTRUNE_JSON_RECORD(TailReceipt, kTailReceiptFields, "receipts")
constexpr auto kTailRecordFields =
    json::Fields(json::Field{"files", &TailRecord::files, json::Omit::kEmpty},
                 json::Field{"receipts", &TailRecord::receipts, json::Omit::kEmpty});

Error ApplyRecord(const Json& json, Checkpoint* cp) {
  if (!json.is_object()) return Error::New("turn record: not an object");
  TailRecord record;
  TRY(json::Decode(json, &record, kTailRecordFields, "turn record"));
  cp->files.insert(cp->files.end(), std::make_move_iterator(record.files.begin()),
                   std::make_move_iterator(record.files.end()));
  for (auto& [at, receipt] : record.receipts) {
    if (!receipt) return Error::New("turn record: receipt missing");
    if (at < 0 || static_cast<size_t>(at) > cp->receipts.size()) {
      return Errorf("turn record: receipt index %d out of range", at);
    }
    if (static_cast<size_t>(at) == cp->receipts.size()) {
      cp->receipts.push_back(std::move(*receipt));
    } else {
      cp->receipts[static_cast<size_t>(at)] = std::move(*receipt);
    }
  }
  return {};
}

bool ParseLength(std::string_view digits, uint64_t* out) {
  if (digits.empty() || digits.size() > 12) return false;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = n;
  return true;
}

}  // namespace

std::pair<std::string_view, std::string_view> splitTurnFile(std::string_view bytes) {
  size_t end = bytes.find('\n');
  if (end == std::string_view::npos) return {bytes, {}};
  return {bytes.substr(0, end), bytes.substr(end)};
}

Error applyTurnTail(std::string_view tail, Checkpoint* cp) {
  while (tail.size() > kDigestHex + 2 && tail[0] == '\n' && tail[kDigestHex + 1] == ' ') {
    std::string_view digest = tail.substr(1, kDigestHex);
    std::string_view rest = tail.substr(kDigestHex + 2);
    size_t space = rest.find(' ');
    uint64_t length = 0;
    if (space == std::string_view::npos || !ParseLength(rest.substr(0, space), &length)) return {};
    rest = rest.substr(space + 1);
    if (length > rest.size()) return {};
    std::string_view json = rest.substr(0, length);
    if (Sha256Hex(json) != digest) return {};
    auto record = ParseJson(json);
    if (!record) return Errorf("turn record: %w", record.error());
    TRY(ApplyRecord(*record, cp));
    tail = rest.substr(length);
  }
  return {};
}

std::string turnHeader(const Checkpoint& cp) {
  Checkpoint header;
  header.turn = cp.turn;
  header.association_id = cp.association_id;
  header.time = cp.time;
  header.prompt = cp.prompt;
  header.msg_index = cp.msg_index;
  return Marshal(Json(header)).value_or(std::string());
}

TurnOnDisk turnOnDiskOf(const Checkpoint& cp) {
  TurnOnDisk disk;
  disk.turn = cp.turn;
  disk.header = turnHeader(cp);
  advanceTurnOnDisk(&disk, cp);
  return disk;
}

void advanceTurnOnDisk(TurnOnDisk* disk, const Checkpoint& cp) {
  for (size_t i = disk->file_paths.size(); i < cp.files.size(); i++)
    disk->file_paths.push_back(cp.files[i].path);
  // Only what changed is copied: most receipts of a long turn stay as they are.
  for (size_t i = 0; i < disk->receipts.size() && i < cp.receipts.size(); i++) {
    if (!(disk->receipts[i] == cp.receipts[i])) disk->receipts[i] = cp.receipts[i];
  }
  disk->receipts.resize(std::min(disk->receipts.size(), cp.receipts.size()));
  for (size_t i = disk->receipts.size(); i < cp.receipts.size(); i++)
    disk->receipts.push_back(cp.receipts[i]);
}

std::optional<std::string> turnTailRecord(const TurnOnDisk& disk, const Checkpoint& cp) {
  if (disk.turn != cp.turn || cp.files.size() < disk.file_paths.size() ||
      cp.receipts.size() < disk.receipts.size() || turnHeader(cp) != disk.header) {
    return std::nullopt;
  }
  // Snapshots are only ever added to a turn: the recorded ones are matched by path.
  for (size_t i = 0; i < disk.file_paths.size(); i++) {
    if (cp.files[i].path != disk.file_paths[i]) return std::nullopt;
  }
  TailRecord record;
  record.files.assign(cp.files.begin() + static_cast<std::ptrdiff_t>(disk.file_paths.size()), cp.files.end());
  for (size_t i = 0; i < cp.receipts.size(); i++) {
    if (i < disk.receipts.size() && disk.receipts[i] == cp.receipts[i]) continue;
    record.receipts.push_back({static_cast<int64_t>(i), cp.receipts[i]});
  }
  Json tail;
  json::Encode(tail, record, kTailRecordFields);
  auto json = Marshal(tail);
  if (!json) return std::nullopt;
  return "\n" + Sha256Hex(*json) + " " + std::to_string(json->size()) + " " + *json;
}

}  // namespace kestrune::checkpoint
