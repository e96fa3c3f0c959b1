/*
 * Reads and writes the records appended to a turn file and keeps the picture of what that file
 * holds. Reading goes from splitTurnFile to applyTurnTail, which checks a record's frame and
 * digest, decodes it, lets FillBlobs put the content back and then merges it through ApplyRecord.
 * Writing compares a checkpoint with a TurnOnDisk in turnTailRecordInto and builds one record in
 * the same layout. Once that record is appended, advanceTurnOnDisk must follow with the same
 * change, or the next record is built against a stale base. Both directions use crc32c for the
 * blobs.
 */
#include "checkpoint/turn_tail.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "base/hash.h"
#include "base/json_table.h"
#include "checkpoint/errors.h"

namespace kestrune::checkpoint {
namespace {

constexpr size_t kDigestHex = 64;

// One appended record: the snapshots added to the turn, the blobs holding the
// content of some of them, and the receipts added or replaced, each with its index
// in the turn's list.
struct TailReceipt {
  // Out of range on purpose: an index that was never set is refused by ApplyRecord instead of
  // replacing receipt 0.
  int64_t at = -1;
  std::optional<WriteReceipt> receipt;
};
// The entries stand in the order of the bytes after the JSON. No offset is stored: a blob begins
// where the sizes before it end.
struct TailBlob {
  int64_t file = -1;  // index in the record's files
  int64_t size = 0;
  bool bytes = false;  // the exact bytes, else UTF-8 content
  // Wider than the checksum, so a negative or oversized number read from a file simply never
  // matches.
  int64_t crc32c = 0;
};
struct TailRecord {
  std::vector<FileSnap> files;
  std::vector<TailBlob> blobs;
  std::vector<TailReceipt> receipts;
};

// Reading and writing share these tables, so the member names cannot drift apart. Empty lists and
// a false "bytes" are left out, which keeps a typical record short.
constexpr auto kTailReceiptFields = json::Fields(
    json::Field{"at", &TailReceipt::at}, json::Field{"receipt", &TailReceipt::receipt, json::Omit::kAbsent});
KESTRUNE_JSON_RECORD(TailReceipt, kTailReceiptFields, "receipts")
constexpr auto kTailBlobFields = json::Fields(
    json::Field{"file", &TailBlob::file}, json::Field{"size", &TailBlob::size},
    json::Field{"bytes", &TailBlob::bytes, json::Omit::kZero}, json::Field{"crc32c", &TailBlob::crc32c});
KESTRUNE_JSON_RECORD(TailBlob, kTailBlobFields, "blobs")
constexpr auto kTailRecordFields =
    json::Fields(json::Field{"files", &TailRecord::files, json::Omit::kEmpty},
                 json::Field{"blobs", &TailRecord::blobs, json::Omit::kEmpty},
                 json::Field{"receipts", &TailRecord::receipts, json::Omit::kEmpty});

// Puts the blobs into the record's snapshots; false when they are not the ones the
// record lists (cut short or damaged: the record is torn), an error when the list
// does not fit the record's snapshots.
Result<bool> FillBlobs(std::string_view blobs, TailRecord* record) {
  // Marks the snapshots that already have their blob, so a second blob for the same one is an
  // error.
  std::vector<bool> filled(record->files.size(), false);
  for (const auto& blob : record->blobs) {
    if (blob.file < 0 || static_cast<size_t>(blob.file) >= record->files.size() ||
        filled[static_cast<size_t>(blob.file)]) {
      // The JSON has passed its digest by now, so a bad index is no torn write and rejects the
      // file instead of ending the tail.
      return Fail(SaidError(i18n::text::kErrTurnRecordBlobRangeFmt, blob.file));
    }
    FileSnap& snap = record->files[static_cast<size_t>(blob.file)];
    if (!snap.Absent()) return Fail(SaidError(i18n::text::kErrTurnRecordBlobAndContentFmt, snap.path));
    // The sign is tested before the cast, which would turn -1 into a huge size.
    if (blob.size < 0 || static_cast<uint64_t>(blob.size) > blobs.size()) return false;
    std::string_view data = blobs.substr(0, static_cast<size_t>(blob.size));
    blobs.remove_prefix(data.size());
    if (static_cast<int64_t>(crc32c(data)) != blob.crc32c) return false;
    filled[static_cast<size_t>(blob.file)] = true;
    if (blob.bytes) {
      snap.bytes = std::string(data);
    } else {
      snap.content = std::string(data);
    }
  }
  // Bytes left over mean that the frame's blob length and the listed sizes disagree, so the record
  // counts as torn.
  return blobs.empty();
}

// An index equal to the list's length appends and a smaller one replaces: with three receipts, 1
// replaces the second, 3 appends and 4 is an error. The snapshots go in first, so cp has already
// changed when a receipt is refused.
Error ApplyRecord(TailRecord record, Checkpoint* cp) {
  cp->files.insert(cp->files.end(), std::make_move_iterator(record.files.begin()),
                   std::make_move_iterator(record.files.end()));
  for (auto& [at, receipt] : record.receipts) {
    if (!receipt) return SaidError(i18n::text::kErrTurnRecordReceiptMissing);
    if (at < 0 || static_cast<size_t>(at) > cp->receipts.size()) {
      return SaidError(i18n::text::kErrTurnRecordReceiptRangeFmt, at);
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
  // Twelve digits keep the value below 10^12, so neither n nor the sum of two such lengths can
  // overflow. Signs and blanks are refused by the loop.
  if (digits.empty() || digits.size() > 12) return false;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = n;
  return true;
}

// CRC-32C, reflected, polynomial 0x82F63B78: eight bytes a step by table, or by the
// SSE 4.2 instruction where there is one.
constexpr std::array<std::array<uint32_t, 256>, 8> MakeCrcTables() {
  std::array<std::array<uint32_t, 256>, 8> t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; i++) {
    // t[k][i] is the effect of byte i followed by k zero bytes, derived from the table before it.
    // That lets eight bytes be looked up independently and combined by XOR.
    for (size_t k = 1; k < 8; k++) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
  }
  return t;
}
constexpr auto kCrcTables = MakeCrcTables();

// Takes and returns the raw register; crc32c does the inversion before and after.
uint32_t Crc32cTable(uint32_t crc, const unsigned char* p, size_t n) {
  while (n >= 8) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    // The lookups expect the first byte of the data in the lowest bits, so big-endian loads are
    // swapped.
    if constexpr (std::endian::native == std::endian::big) {
      lo = __builtin_bswap32(lo);
      hi = __builtin_bswap32(hi);
    }
    lo ^= crc;
    // The first byte has seven more after it and uses table 7, the last uses table 0. The running
    // crc was folded into the first four bytes only.
    crc = kCrcTables[7][lo & 0xff] ^ kCrcTables[6][(lo >> 8) & 0xff] ^ kCrcTables[5][(lo >> 16) & 0xff] ^
          kCrcTables[4][lo >> 24] ^ kCrcTables[3][hi & 0xff] ^ kCrcTables[2][(hi >> 8) & 0xff] ^
          kCrcTables[1][(hi >> 16) & 0xff] ^ kCrcTables[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = (crc >> 8) ^ kCrcTables[0][(crc ^ *p++) & 0xff];
  return crc;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Built for SSE 4.2 whatever the build's own target is, so it may be called only after
// kCrcHardware has said yes.
[[gnu::target("sse4.2")]] uint32_t Crc32cHardware(uint32_t crc, const unsigned char* p, size_t n) {
  uint64_t c = crc;
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c = __builtin_ia32_crc32di(c, v);
    p += 8;
    n -= 8;
  }
  // The 64-bit instruction leaves the upper half zero, so narrowing loses nothing.
  uint32_t c32 = static_cast<uint32_t>(c);
  while (n-- > 0) c32 = __builtin_ia32_crc32qi(c32, *p++);
  return c32;
}
const bool kCrcHardware = __builtin_cpu_supports("sse4.2");
#endif

}  // namespace

uint32_t crc32c(std::string_view data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  // Both paths give the same value, so a blob written on one machine verifies on another. Empty
  // data gives 0.
  if (kCrcHardware) return ~Crc32cHardware(~0u, p, data.size());
#endif
  return ~Crc32cTable(~0u, p, data.size());
}

std::pair<std::string_view, std::string_view> splitTurnFile(std::string_view bytes) {
  // The length is given because the set contains a NUL, which would end a plain C string after the
  // newline.
  size_t end = bytes.find_first_of(std::string_view("\n\0", 2));
  if (end == std::string_view::npos) return {bytes, {}};
  // The separator stays at the head of the tail, where applyTurnTail looks for it.
  return {bytes.substr(0, end), bytes.substr(end)};
}

// An empty Error also covers a tail that ends early; what was applied before that point stays.
// Failures are reported only for a record whose digest matched.
Error applyTurnTail(std::string_view tail, Checkpoint* cp) {
  // The size test comes first, so index 65, the blank after the digest, exists. Reserved zeros
  // fail the newline test and end the loop.
  while (tail.size() > kDigestHex + 2 && tail[0] == '\n' && tail[kDigestHex + 1] == ' ') {
    std::string_view digest = tail.substr(1, kDigestHex);
    std::string_view rest = tail.substr(kDigestHex + 2);
    size_t space = rest.find(' ');
    if (space == std::string_view::npos) return {};
    std::string_view lengths = rest.substr(0, space);
    size_t plus = lengths.find('+');
    uint64_t length = 0, blob_length = 0;
    // Without a plus sign, substr up to npos takes the whole text. "120+4096" gives 120 bytes of
    // JSON and 4096 of blobs.
    if (!ParseLength(lengths.substr(0, plus), &length)) return {};
    if (plus != std::string_view::npos && !ParseLength(lengths.substr(plus + 1), &blob_length)) return {};
    rest = rest.substr(space + 1);
    // Written as a subtraction after the first test, so it cannot wrap below zero.
    if (length > rest.size() || blob_length > rest.size() - length) return {};
    std::string_view json = rest.substr(0, length);
    std::string_view blobs = rest.substr(length, blob_length);
    if (Sha256Hex(json) != digest) return {};
    auto parsed = ParseJson(json);
    if (!parsed) return SaidError(i18n::text::kErrTurnRecordFmt, parsed.error());
    if (!parsed->is_object()) return SaidError(i18n::text::kErrTurnRecordNotObject);
    TailRecord record;
    TRY(json::Decode(*parsed, &record, kTailRecordFields, "turn record"));
    if (plus == std::string_view::npos && !record.blobs.empty()) {
      return SaidError(i18n::text::kErrTurnRecordBlobsWithoutLength);
    }
    auto filled = FillBlobs(blobs, &record);
    if (!filled) return filled.error();
    // Torn blobs are found before ApplyRecord runs, so cp never receives half a record.
    if (!*filled) return {};
    TRY(ApplyRecord(std::move(record), cp));
    tail = rest.substr(length + blob_length);
  }
  return {};
}

TurnOnDisk turnOnDiskOf(const Checkpoint& cp) {
  TurnOnDisk disk;
  disk.turn = cp.turn;
  disk.association_id = cp.association_id;
  disk.time = cp.time;
  disk.prompt = cp.prompt;
  disk.msg_index = cp.msg_index;
  // Starting from empty lists, this copies every path and receipt.
  advanceTurnOnDisk(&disk, cp);
  return disk;
}

void advanceTurnOnDisk(TurnOnDisk* disk, const Checkpoint& cp, const TurnChange* change) {
  for (size_t i = disk->file_paths.size(); i < cp.files.size(); i++)
    disk->file_paths.push_back(cp.files[i].path);
  // After this the disk list is no longer than cp's, so the loops below may index both by the same
  // i.
  disk->receipts.resize(std::min(disk->receipts.size(), cp.receipts.size()));
  if (change) {
    for (size_t i : change->replaced_receipts) {
      // Receipts that change does not name are trusted to be equal already; an unnamed replacement
      // would leave the picture wrong.
      if (i < disk->receipts.size()) disk->receipts[i] = cp.receipts[i];
    }
  } else {
    // Only what changed is copied: most receipts of a long turn stay as they are.
    for (size_t i = 0; i < disk->receipts.size(); i++) {
      if (!(disk->receipts[i] == cp.receipts[i])) disk->receipts[i] = cp.receipts[i];
    }
  }
  for (size_t i = disk->receipts.size(); i < cp.receipts.size(); i++)
    disk->receipts.push_back(cp.receipts[i]);
}

bool turnTailRecordInto(std::string& out, const TurnOnDisk& disk, const Checkpoint& cp,
                        const TurnChange* change) {
  out.clear();
  // A record can add snapshots and add or replace receipts. It cannot shorten a list or alter the
  // checkpoint's own fields, so such a difference needs a whole rewrite.
  if (disk.turn != cp.turn || cp.files.size() < disk.file_paths.size() ||
      cp.receipts.size() < disk.receipts.size() || cp.association_id != disk.association_id ||
      !(cp.time == disk.time) || cp.prompt != disk.prompt || cp.msg_index != disk.msg_index) {
    return false;
  }
  // Snapshots are only ever added to a turn: the recorded ones are matched by path.
  for (size_t i = 0; i < disk.file_paths.size(); i++) {
    if (cp.files[i].path != disk.file_paths[i]) return false;
  }
  TailRecord record;
  std::vector<std::string_view> blobs;
  size_t blob_length = 0;
  for (size_t i = disk.file_paths.size(); i < cp.files.size(); i++) {
    const FileSnap& snap = cp.files[i];
    const std::optional<std::string>& data = snap.bytes ? snap.bytes : snap.content;
    // A snapshot with no content, or with both kinds, cannot be expressed as one blob and goes
    // into the JSON as it is.
    if (!data || (snap.bytes && snap.content)) {
      record.files.push_back(snap);
      continue;
    }
    FileSnap placeholder;
    placeholder.path = snap.path;
    placeholder.encoding = snap.encoding;
    placeholder.mode = snap.mode;
    // The index is taken before the placeholder is pushed, so it names the slot the placeholder is
    // about to fill.
    record.blobs.push_back({static_cast<int64_t>(record.files.size()), static_cast<int64_t>(data->size()),
                            snap.bytes.has_value(), static_cast<int64_t>(crc32c(*data))});
    record.files.push_back(std::move(placeholder));
    // A view into cp's own string, so cp must stay unchanged until the blobs are copied into out.
    blobs.push_back(*data);
    blob_length += data->size();
  }
  auto add = [&](size_t i) {
    if (i < disk.receipts.size() && disk.receipts[i] == cp.receipts[i]) return;
    record.receipts.push_back({static_cast<int64_t>(i), cp.receipts[i]});
  };
  if (change) {
    // Sorted and without repeats, so {3, 1, 3} is written as 1, 3. Indexes past the file's end are
    // left to the loop below, which would otherwise list them twice.
    std::vector<size_t> replaced = change->replaced_receipts;
    std::sort(replaced.begin(), replaced.end());
    replaced.erase(std::unique(replaced.begin(), replaced.end()), replaced.end());
    for (size_t i : replaced) {
      if (i < disk.receipts.size()) add(i);
    }
    for (size_t i = disk.receipts.size(); i < cp.receipts.size(); i++) add(i);
  } else {
    for (size_t i = 0; i < cp.receipts.size(); i++) add(i);
  }
  std::string json;
  if (json::Append(json, record, kTailRecordFields)) return false;
  out.reserve(json.size() + blob_length + kDigestHex + 32);
  out += '\n';
  out += Sha256Hex(json);
  out += ' ';
  out += std::to_string(json.size());
  // Depends on the list and not on the length: one empty file still writes "+0", because the
  // reader refuses listed blobs without a blob length.
  if (!record.blobs.empty()) {
    out += '+';
    out += std::to_string(blob_length);
  }
  out += ' ';
  out += json;
  // Same order as the list, since FillBlobs takes them off the front one by one.
  for (std::string_view blob : blobs) out += blob;
  return true;
}

}  // namespace kestrune::checkpoint
