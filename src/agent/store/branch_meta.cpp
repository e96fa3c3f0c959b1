/*
 * Reads and writes the JSON sidecar that holds a session's metadata. Reads go straight to the
 * file, while the functions that save run inside withBranchMetaWriteLock. Most updates pass
 * through mutateBranchMeta, which loads or creates the record, applies a change, saves it and
 * reads it back. A save merges in the revision fields already on disk, so a caller with an older
 * record does not set them back. A sidecar that no longer decodes is copied aside before a new one
 * takes its place.
 */
#include "agent/store/branch_meta.h"

#include <fcntl.h>

#include <filesystem>

#include "agent/store/session_lock.h"
#include "agent/store/session_store_files.h"
#include "base/filepath.h"
#include "base/json_table.h"
#include "base/json_text.h"
#include "base/log.h"
#include "base/strings.h"
#include "fileutil/atomic_write.h"
#include "fileutil/os_error.h"
#include "i18n/shown.h"
#include "store/session_files.h"

namespace kestrune::agent {
namespace {

Error emptyPath() {
  return i18n::KeptEnglishError(i18n::text::kErrEmptySessionPath);
}

// Drops the value of a result, for callers that report only success or failure.
template <class T>
Error errorOf(const Result<T>& r) {
  return ErrorOf(r);
}

// Marks the error of a sidecar whose bytes do not decode, as opposed to one that
// cannot be read at all.
struct branchMetaDecodeFailure {};

Result<std::string> encodeBranchMeta(const BranchMeta& meta) {
  std::string data = TRY(MarshalIndent(Json(meta), "", "  "));
  data += '\n';
  return data;
}

// Declared ahead because the bodies need the field tables, which can only follow the record types'
// JSON setup further down, while readBranchMeta already calls them here.
Error decodeBranchMetaInto(std::string_view session_path, const std::string& meta_path, std::string_view data,
                           BranchMeta& meta);
Result<BranchMeta> decodeBranchMeta(std::string_view session_path, const std::string& meta_path,
                                    std::string_view data);

// The decoded sidecar, with kErrNotExist passed through for a missing one.
Result<BranchMeta> readBranchMeta(std::string_view session_path) {
  std::string meta_path = BranchMetaPath(session_path);
  std::string data = TRY(detail::readWholeFile(meta_path));
  return decodeBranchMeta(session_path, meta_path, data);
}

// The Unix nanoseconds a set-aside copy's name ends in, when it is one of ours.
std::optional<int64_t> corruptCopyTime(std::string_view suffix) {
  if (suffix.empty()) return std::nullopt;
  int64_t nanos = 0;
  for (char c : suffix) {
    // Refuses anything but digits and stops before the multiplication could overflow. At
    // 922337203685477580 a next digit of 7 still gives INT64_MAX, while for 8 the bound drops to
    // 922337203685477579 and the name is rejected.
    if (c < '0' || c > '9' || nanos > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    nanos = nanos * 10 + (c - '0');
  }
  return nanos;
}

// One pass over the copies set aside beside path: those made longer than
// kCorruptCopyMaxAge ago go, so a sidecar damaged again and again cannot fill the
// disk; of the rest, the one that holds exactly bytes is returned.
std::optional<std::string> sweepCorruptCopies(const std::string& path, std::string_view bytes, Time now) {
  std::error_code ec;
  std::string prefix = filepath::Base(path) + ".corrupt-";
  const int64_t oldest = now.Add(-kCorruptCopyMaxAge).UnixNano();
  std::optional<std::string> same;
  // A directory that cannot be opened gives an empty range through ec, so the sweep finds nothing
  // and the caller simply writes a new copy.
  for (const auto& entry : std::filesystem::directory_iterator(filepath::Dir(path), ec)) {
    std::string name = entry.path().filename().string();
    if (!strings::HasPrefix(name, prefix)) continue;
    auto made = corruptCopyTime(std::string_view(name).substr(prefix.size()));
    std::error_code kind_ec;
    // Age is known only from the name. A file whose suffix is not a plain number is never removed,
    // though it can still be matched by content below.
    if (made && *made < oldest && entry.is_regular_file(kind_ec)) {
      std::error_code rm_ec;
      // remove also returns false when the file is already gone, for instance after another
      // process swept it; only a set rm_ec is worth a warning.
      if (!std::filesystem::remove(entry.path(), rm_ec) && rm_ec) {
        log::Warn("old copy of damaged session metadata not removed", {{"path", entry.path().string()},
                                                                       {"err", rm_ec.message()}});
      }
      // An expired copy is never offered as the match, even when it could not be removed. The
      // caller then makes a new copy with a new date.
      continue;
    }
    std::error_code size_ec;
    // The size is compared first so that only likely matches are read. After a match the loop
    // still goes on, because the remaining entries may include expired copies.
    if (same || entry.file_size(size_ec) != bytes.size() || size_ec) continue;
    auto content = detail::readWholeFile(entry.path().string());
    if (content && *content == bytes) same = entry.path().string();
  }
  return same;
}

// Keeps the bytes of a sidecar that no longer decodes beside it before a rebuilt
// record replaces it, so the lineage and revision they held are not lost: once per
// distinct content, since a damaged sidecar may be met again at every save. The
// copy's path; "" when the file held nothing.
Result<std::string> setDamagedSidecarAside(const std::string& meta_path) {
  std::string bytes = TRY(detail::readWholeFile(meta_path));
  if (bytes.empty()) return std::string();
  Time now = SystemClock().Now();
  // Has to come before the write: it is what keeps equal content from being copied again, and it
  // also clears out the expired copies.
  if (auto existing = sweepCorruptCopies(meta_path, bytes, now)) return *existing;
  // The number at the end is what corruptCopyTime reads back to tell the copy's age, so the two
  // must keep the same form.
  std::string copy = Sprintf("%s.corrupt-%d", meta_path, now.UnixNano());
  TRY(fileutil::AtomicWriteFile(copy, bytes, 0600));
  return copy;
}

}  // namespace

// Only the exact word "project" counts; an empty or unknown scope is treated as global.
std::string BranchMeta::DefaultScope() const {
  return scope == "project" ? "project" : "global";
}

// No field is left out here: a start index of 0 and a false preserve_user are real values and are
// written as such.
constexpr auto kInFlightTurnMetaFields =
    json::Fields(json::Field{"start_message_index", &InFlightTurnMeta::start_message_index},
                 json::Field{"preserve_user", &InFlightTurnMeta::preserve_user},
                 json::Field{"started_at", &InFlightTurnMeta::started_at});

KESTRUNE_JSON_RECORD(InFlightTurnMeta, kInFlightTurnMetaFields, "in_flight_turn")

// Everything but the id and the two times is left out when empty, zero or false.
constexpr auto kBranchMetaFields = json::Fields(
    json::Field{"id", &BranchMeta::id},
    json::Field{"name", &BranchMeta::name, json::Omit::kEmpty},
    json::Field{"parent_id", &BranchMeta::parent_id, json::Omit::kEmpty},
    json::Field{"fork_turn", &BranchMeta::fork_turn, json::Omit::kZero},
    json::Field{"fork_message_index", &BranchMeta::fork_message_index, json::Omit::kZero},
    json::Field{"created_at", &BranchMeta::created_at},
    json::Field{"updated_at", &BranchMeta::updated_at},
    json::Field{"scope", &BranchMeta::scope, json::Omit::kEmpty},
    json::Field{"workspace_root", &BranchMeta::workspace_root, json::Omit::kEmpty},
    json::Field{"topic_id", &BranchMeta::topic_id, json::Omit::kEmpty},
    json::Field{"topic_title", &BranchMeta::topic_title, json::Omit::kEmpty},
    json::Field{"custom_title", &BranchMeta::custom_title, json::Omit::kEmpty},
    json::Field{"model", &BranchMeta::model, json::Omit::kEmpty},
    json::Field{"token_mode", &BranchMeta::token_mode, json::Omit::kEmpty},
    json::Field{"mode", &BranchMeta::mode, json::Omit::kEmpty},
    json::Field{"tool_approval_mode", &BranchMeta::tool_approval_mode, json::Omit::kEmpty},
    json::Field{"goal", &BranchMeta::goal, json::Omit::kEmpty},
    json::Field{"student_mode", &BranchMeta::student_mode, json::Omit::kZero},
    json::Field{"skill_profile", &BranchMeta::skill_profile, json::Omit::kEmpty},
    json::Field{"recovered", &BranchMeta::recovered, json::Omit::kZero},
    json::Field{"recovery_reason", &BranchMeta::recovery_reason, json::Omit::kEmpty},
    json::Field{"recovery_digest", &BranchMeta::recovery_digest, json::Omit::kEmpty},
    json::Field{"recovery_root_id", &BranchMeta::recovery_root_id, json::Omit::kEmpty},
    json::Field{"revision", &BranchMeta::revision, json::Omit::kZero},
    json::Field{"content_digest", &BranchMeta::content_digest, json::Omit::kEmpty},
    json::Field{"writer_id", &BranchMeta::writer_id, json::Omit::kEmpty},
    json::Field{"schema_version", &BranchMeta::schema_version, json::Omit::kZero},
    json::Field{"turns", &BranchMeta::turns, json::Omit::kZero},
    json::Field{"preview", &BranchMeta::preview, json::Omit::kEmpty},
    json::Field{"in_flight_turn", &BranchMeta::in_flight_turn, json::Omit::kAbsent});

KESTRUNE_JSON_RECORD(BranchMeta, kBranchMetaFields, "BranchMeta")

namespace {

// Skips the four whitespace characters that JSON allows. Empty or blank text is no object.
bool startsAnObject(std::string_view data) {
  size_t i = 0;
  while (i < data.size() && (data[i] == ' ' || data[i] == '\t' || data[i] == '\n' || data[i] == '\r')) ++i;
  return i < data.size() && data[i] == '{';
}

// A listing decodes every sidecar of a directory: the record is read straight from
// its text, which builds no tree. Text that does not read so (or is no object, which
// the text reader would take as an empty record) goes through the parsed tree, so a
// damaged sidecar fails with the same message as before.
// Into a default meta: a listing decodes a few hundred sidecars, and the record is
// large enough that each move of it on the way out costs as much as a short decode.
Error decodeBranchMetaInto(std::string_view session_path, const std::string& meta_path, std::string_view data,
                           BranchMeta& meta) {
  if (!startsAnObject(data) || json::DecodeText(data, &meta, kBranchMetaFields, "BranchMeta")) {
    // The text reader may have filled some fields before it failed, so the tree reader starts
    // again from a default record. If it succeeds, the sidecar counts as good.
    meta = BranchMeta{};
    auto j = ParseJson(data);
    Error err = j ? FromJson(*j, &meta) : j.error();
    if (err) {
      // The attached detail lets mutateBranchMeta tell damaged content from a file that could not
      // be read; only the former may be rebuilt.
      return Error::WithDetail(Sprintf("decode branch meta %s: %s", meta_path, err.Text()),
                               branchMetaDecodeFailure{}, {err});
    }
  }
  // A record without an id takes it from the session's file name, so a decoded meta has one
  // whenever the path yields one.
  if (meta.id.empty()) meta.id = BranchID(session_path);
  return {};
}

Result<BranchMeta> decodeBranchMeta(std::string_view session_path, const std::string& meta_path,
                                    std::string_view data) {
  BranchMeta meta;
  TRY(decodeBranchMetaInto(session_path, meta_path, data, meta));
  return meta;
}

}  // namespace

std::string BranchMetaPath(std::string_view session_path) {
  return store::SessionMeta(session_path);
}

std::string BranchID(std::string_view path) {
  if (path.empty()) return "";
  std::string base = filepath::Base(path);
  std::string ext = filepath::Ext(base);
  // Only the last extension goes: "1.jsonl" gives "1", and "a.b.jsonl" gives "a.b".
  return base.substr(0, base.size() - ext.size());
}

// An empty path and a missing sidecar are both success with found false. Other read failures and
// damaged content come back as errors.
Result<LoadedBranchMeta> LoadBranchMeta(std::string_view session_path) {
  if (session_path.empty()) return LoadedBranchMeta{};
  auto meta = readBranchMeta(session_path);
  if (!meta) {
    if (fileutil::IsNotExist(meta.error())) return LoadedBranchMeta{};
    return Fail(meta.error());
  }
  return LoadedBranchMeta{std::move(*meta), true};
}

Result<LoadedBranchMeta> LoadBranchMetaAt(int dir_fd, std::string_view session_path, struct stat* st_out) {
  if (session_path.empty()) return LoadedBranchMeta{};
  std::string meta_path = BranchMetaPath(session_path);
  // With an open directory only the base name is looked up, relative to that directory; with
  // AT_FDCWD the whole path is used.
  auto data = detail::readWholeFileAt(dir_fd, dir_fd == AT_FDCWD ? meta_path : filepath::Base(meta_path),
                                      meta_path, st_out);
  if (!data) {
    if (fileutil::IsNotExist(data.error())) return LoadedBranchMeta{};
    return Fail(data.error());
  }
  // Built in place and decoded into directly, which saves moving the large record. On failure the
  // half-filled value is replaced by the error.
  Result<LoadedBranchMeta> out{std::in_place};
  if (Error err = decodeBranchMetaInto(session_path, meta_path, *data, out->meta)) {
    out = Fail(std::move(err));
  } else {
    out->found = true;
  }
  return out;
}

// A failed read, a missing sidecar and a blank model all give nullopt, so a caller cannot tell
// them apart.
std::optional<std::string> LoadSessionModel(std::string_view session_path) {
  auto loaded = LoadBranchMeta(session_path);
  if (!loaded || !loaded->found) return std::nullopt;
  std::string model(strings::TrimSpace(loaded->meta.model));
  if (model.empty()) return std::nullopt;
  return model;
}

// Runs action with both locks held until it returns. The action must use the Unlocked functions,
// since SaveBranchMeta would ask for the same locks again. An error from action is passed on as it
// is.
Error withBranchMetaWriteLock(std::string_view session_path, const std::function<Error()>& action) {
  if (session_path.empty()) return emptyPath();
  std::string meta_path = BranchMetaPath(session_path);
  // Made first, so that a session in a directory that does not exist yet can still be saved.
  TRY(detail::makeParentDir(meta_path));
  // Threads of this process are sorted out before the file lock is asked for. Keep this order in
  // every place that takes both, or two callers could wait for each other.
  auto in_process = lockSessionSavePath(meta_path);
  auto file_lock = lockSessionFile(meta_path);
  if (!file_lock) return i18n::KeptEnglishError(i18n::text::kErrLockBranchMetaFmt, file_lock.error());
  return action();
}

namespace {

// The bytes saveBranchMetaUnlocked writes for meta.
Result<std::string> branchMetaBytesUnlocked(std::string_view session_path, bool touch, BranchMeta meta) {
  // One reading of the clock serves both fields, so a new record starts with equal times.
  Time now = SystemClock().Now().UTC();
  if (meta.id.empty()) meta.id = BranchID(session_path);
  if (meta.created_at.IsZero()) meta.created_at = now;
  if (touch || meta.updated_at.IsZero()) meta.updated_at = now;
  // Reads the disk once more, as the caller's record may be older than what is stored. A failed
  // read is passed over: a missing or damaged sidecar must not stop the save that replaces it.
  if (auto existing = readBranchMeta(session_path)) preserveBranchMetaPersistence(meta, *existing);
  return encodeBranchMeta(meta);
}

}  // namespace

// The caller must hold the write lock. Otherwise another save could land between the read inside
// branchMetaBytesUnlocked and the write here, and its revision would be lost.
Error saveBranchMetaUnlocked(std::string_view session_path, bool touch, BranchMeta meta) {
  std::string data = TRY(branchMetaBytesUnlocked(session_path, touch, std::move(meta)));
  return fileutil::AtomicWriteFile(BranchMetaPath(session_path), data, 0600);
}

// Works out the changed sidecar without writing it. A missing sidecar is an error here, and change
// must be set, since it is called unchecked. An updated_at that is already set stays unless change
// alters it.
Result<std::string> changedBranchMetaBytesUnlocked(std::string_view session_path,
                                                   const BranchMetaChange& change) {
  BranchMeta meta = TRY(readBranchMeta(session_path));
  change(meta);
  return branchMetaBytesUnlocked(session_path, false, std::move(meta));
}

// Revision, digest and writer belong together. With 7 on disk and 5 in fresh, all three come from
// disk. With equal revisions only a blank digest or writer is filled in, and with 8 in fresh
// nothing is touched.
void preserveBranchMetaPersistence(BranchMeta& fresh, const BranchMeta& existing) {
  if (existing.revision > fresh.revision) {
    fresh.revision = existing.revision;
    fresh.content_digest = existing.content_digest;
    fresh.writer_id = existing.writer_id;
  } else if (existing.revision == fresh.revision) {
    if (strings::TrimSpace(fresh.content_digest).empty()) fresh.content_digest = existing.content_digest;
    if (strings::TrimSpace(fresh.writer_id).empty()) fresh.writer_id = existing.writer_id;
  }
}

BranchMeta initialBranchMeta(std::string_view session_path) {
  BranchMeta meta;
  meta.id = BranchID(session_path);
  // The transcript's own modification time keeps an old session from looking new when its record
  // is rebuilt; the current time serves only when that cannot be read.
  auto mod = detail::modTime(std::string(session_path));
  Time t = mod ? mod->UTC() : SystemClock().Now().UTC();
  meta.created_at = t;
  meta.updated_at = t;
  return meta;
}

// The common path of the updates. change may be null, touch moves updated_at to now, and create
// allows a missing or damaged sidecar to be built anew. The result's found flag stays false only
// when no sidecar is there at the end.
Result<MutatedBranchMeta> mutateBranchMeta(std::string_view session_path, bool touch, bool create,
                                           const BranchMetaChange& change) {
  MutatedBranchMeta result;
  Error err = withBranchMetaWriteLock(session_path, [&]() -> Error {
    BranchMeta meta;
    auto existing = readBranchMeta(session_path);
    if (existing) {
      meta = std::move(*existing);
      // Nothing to change, so the file is not rewritten and the record is returned as read.
      if (!change && !touch) {
        result = {std::move(meta), true};
        return {};
      }
    } else if (fileutil::IsNotExist(existing.error())) {
      // A missing sidecar is no failure for a caller that does not want one made; the result stays
      // empty.
      if (!create) return {};
      meta = initialBranchMeta(session_path);
    } else if (create && existing.error().As<branchMetaDecodeFailure>()) {
      // The copy has to succeed first, because the save below overwrites the damaged file. If it
      // fails, the update stops and that file stays in place.
      auto copy = setDamagedSidecarAside(BranchMetaPath(session_path));
      if (!copy) return i18n::KeptEnglishError(i18n::text::kErrSetDamagedBranchMetaAsideFmt, copy.error());
      log::Warn("session metadata unreadable, rebuilt from the transcript",
                {{"path", BranchMetaPath(session_path)}, {"copy", *copy}, {"err", existing.error()}});
      meta = initialBranchMeta(session_path);
    } else {
      // Reached by a sidecar that could not be read, or a damaged one when create is false.
      // Rebuilding after a mere read failure could replace a good record.
      return existing.error();
    }
    if (change) change(meta);
    TRY(saveBranchMetaUnlocked(session_path, touch, std::move(meta)));
    // The save may have filled in the id and times and taken over revision fields, so the caller
    // gets what is on disk and not the record passed in.
    auto reread = LoadBranchMeta(session_path);
    if (!reread) return reread.error();
    result = {std::move(reread->meta), reread->found};
    return {};
  });
  if (err) return Fail(err);
  return result;
}

Error SaveBranchMeta(std::string_view session_path, BranchMeta meta) {
  // touch is true, so updated_at becomes the time of this save, whatever meta carried.
  return withBranchMetaWriteLock(session_path,
                                 [&] { return saveBranchMetaUnlocked(session_path, true, std::move(meta)); });
}

Result<BranchMeta> EnsureBranchMeta(std::string_view session_path) {
  if (session_path.empty()) return Fail(emptyPath());
  // With no change and no touch, an existing record comes back unwritten; only a missing or
  // damaged one leads to a save.
  auto result = TRY(mutateBranchMeta(session_path, false, true, nullptr));
  return result.meta;
}

// Creates the sidecar when it is missing. updated_at stays as it was, so such an update does not
// make the session look recently used.
Error UpdateBranchMetaPreserveUpdated(std::string_view session_path, const BranchMetaChange& change) {
  return errorOf(mutateBranchMeta(session_path, false, true, change));
}

Error RenameSession(std::string_view session_path, std::string_view title) {
  if (session_path.empty()) return emptyPath();
  std::string trimmed(strings::TrimSpace(title));
  // A blank title clears the custom one, and the empty field is then left out of the JSON.
  return UpdateBranchMetaPreserveUpdated(session_path, [&](BranchMeta& m) { m.custom_title = trimmed; });
}

Error UpdateSessionMeta(std::string_view session_path, std::string_view model, std::string_view preview,
                        int64_t turns, bool touch) {
  if (session_path.empty()) return emptyPath();
  std::string trimmed(strings::TrimSpace(model));
  auto change = [&](BranchMeta& m) {
    // A blank model leaves the stored one alone, while preview and turns are overwritten even by
    // an empty text or 0.
    if (!trimmed.empty()) m.model = trimmed;
    m.preview = std::string(preview);
    m.turns = turns;
    m.schema_version = 1;
  };
  return errorOf(mutateBranchMeta(session_path, touch, true, change));
}

Error MarkSessionInFlightTurn(std::string_view session_path, int64_t start_message_index,
                              bool preserve_user) {
  // A negative index becomes 0, so -1 marks the turn as starting at the first message.
  InFlightTurnMeta turn{std::max<int64_t>(start_message_index, 0), preserve_user, SystemClock().Now().UTC()};
  return UpdateBranchMetaPreserveUpdated(session_path, [&](BranchMeta& m) { m.in_flight_turn = turn; });
}

Error ClearSessionInFlightTurn(std::string_view session_path) {
  auto change = [](BranchMeta& m) { m.in_flight_turn.reset(); };
  // create is false: without a sidecar there is no mark to clear and none is made, while a damaged
  // one is reported and not rebuilt.
  return errorOf(mutateBranchMeta(session_path, false, false, change));
}

}  // namespace kestrune::agent
