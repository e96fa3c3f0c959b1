#include "agent/store/branch_meta.h"

#include <filesystem>

#include "agent/store/session_lock.h"
#include "agent/store/session_store_files.h"
#include "base/filepath.h"
#include "base/log.h"
#include "base/strings.h"
#include "fileutil/atomic_write.h"
#include "fileutil/os_error.h"
#include "store/session_files.h"

namespace kestrune::agent {
namespace {

Error emptyPath() {
  return Error::New("empty session path");
}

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

// The decoded sidecar, with kErrNotExist passed through for a missing one.
Result<BranchMeta> readBranchMeta(std::string_view session_path) {
  std::string meta_path = BranchMetaPath(session_path);
  std::string data = TRY(detail::readWholeFile(meta_path));
  auto j = ParseJson(data);
  BranchMeta meta;
  Error err = j ? FromJson(*j, &meta) : j.error();
  if (err) {
    return Fail(Error::WithDetail(Sprintf("decode branch meta %s: %s", meta_path, err.Text()),
                                  branchMetaDecodeFailure{}, {err}));
  }
  if (meta.id.empty()) meta.id = BranchID(session_path);
  return meta;
}

// The Unix nanoseconds a set-aside copy's name ends in, when it is one of ours.
std::optional<int64_t> corruptCopyTime(std::string_view suffix) {
  if (suffix.empty()) return std::nullopt;
  int64_t nanos = 0;
  for (char c : suffix) {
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
  for (const auto& entry : std::filesystem::directory_iterator(filepath::Dir(path), ec)) {
    std::string name = entry.path().filename().string();
    if (!strings::HasPrefix(name, prefix)) continue;
    auto made = corruptCopyTime(std::string_view(name).substr(prefix.size()));
    std::error_code kind_ec;
    if (made && *made < oldest && entry.is_regular_file(kind_ec)) {
      std::error_code rm_ec;
      if (!std::filesystem::remove(entry.path(), rm_ec) && rm_ec) {
        log::Warn("old copy of damaged session metadata not removed", {{"path", entry.path().string()},
                                                                       {"err", rm_ec.message()}});
      }
      continue;
    }
    std::error_code size_ec;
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
  if (auto existing = sweepCorruptCopies(meta_path, bytes, now)) return *existing;
  std::string copy = Sprintf("%s.corrupt-%d", meta_path, now.UnixNano());
  TRY(fileutil::AtomicWriteFile(copy, bytes, 0600));
  return copy;
}

}  // namespace

std::string BranchMeta::DefaultScope() const {
  return scope == "project" ? "project" : "global";
}

void to_json(Json& j, const InFlightTurnMeta& v) {
  j = Json::object();
  j["start_message_index"] = v.start_message_index;
  j["preserve_user"] = v.preserve_user;
  j["started_at"] = v.started_at;
}

void to_json(Json& j, const BranchMeta& v) {
  j = Json::object();
  auto text = [&j](const char* key, const std::string& value) {
    if (!value.empty()) j[key] = value;
  };
  auto number = [&j](const char* key, int64_t value) {
    if (value != 0) j[key] = value;
  };
  auto flag = [&j](const char* key, bool value) {
    if (value) j[key] = true;
  };
  j["id"] = v.id;
  text("name", v.name);
  text("parent_id", v.parent_id);
  number("fork_turn", v.fork_turn);
  number("fork_message_index", v.fork_message_index);
  j["created_at"] = v.created_at;
  j["updated_at"] = v.updated_at;
  text("scope", v.scope);
  text("workspace_root", v.workspace_root);
  text("topic_id", v.topic_id);
  text("topic_title", v.topic_title);
  text("custom_title", v.custom_title);
  text("model", v.model);
  text("token_mode", v.token_mode);
  text("mode", v.mode);
  text("tool_approval_mode", v.tool_approval_mode);
  text("goal", v.goal);
  flag("student_mode", v.student_mode);
  text("skill_profile", v.skill_profile);
  flag("recovered", v.recovered);
  text("recovery_reason", v.recovery_reason);
  text("recovery_digest", v.recovery_digest);
  text("recovery_root_id", v.recovery_root_id);
  number("revision", v.revision);
  text("content_digest", v.content_digest);
  text("writer_id", v.writer_id);
  number("schema_version", v.schema_version);
  number("turns", v.turns);
  text("preview", v.preview);
  if (v.in_flight_turn) j["in_flight_turn"] = *v.in_flight_turn;
}

Error FromJson(const Json& j, InFlightTurnMeta* out) {
  if (!j.is_object()) return ExpectType(j, Json::value_t::object, "in_flight_turn");
  TRY(GetInt(j, "start_message_index", &out->start_message_index));
  TRY(GetBool(j, "preserve_user", &out->preserve_user));
  TRY(GetTime(j, "started_at", &out->started_at));
  return {};
}

Error FromJson(const Json& j, BranchMeta* out) {
  if (!j.is_object()) return ExpectType(j, Json::value_t::object, "BranchMeta");
  struct TextField {
    const char* key;
    std::string BranchMeta::*field;
  };
  static constexpr TextField kTexts[] = {
      {"id", &BranchMeta::id},
      {"name", &BranchMeta::name},
      {"parent_id", &BranchMeta::parent_id},
      {"scope", &BranchMeta::scope},
      {"workspace_root", &BranchMeta::workspace_root},
      {"topic_id", &BranchMeta::topic_id},
      {"topic_title", &BranchMeta::topic_title},
      {"custom_title", &BranchMeta::custom_title},
      {"model", &BranchMeta::model},
      {"token_mode", &BranchMeta::token_mode},
      {"mode", &BranchMeta::mode},
      {"tool_approval_mode", &BranchMeta::tool_approval_mode},
      {"goal", &BranchMeta::goal},
      {"skill_profile", &BranchMeta::skill_profile},
      {"recovery_reason", &BranchMeta::recovery_reason},
      {"recovery_digest", &BranchMeta::recovery_digest},
      {"recovery_root_id", &BranchMeta::recovery_root_id},
      {"content_digest", &BranchMeta::content_digest},
      {"writer_id", &BranchMeta::writer_id},
      {"preview", &BranchMeta::preview},
  };
  for (const auto& f : kTexts) TRY(GetString(j, f.key, &(out->*f.field)));
  TRY(GetInt(j, "fork_turn", &out->fork_turn));
  TRY(GetInt(j, "fork_message_index", &out->fork_message_index));
  TRY(GetTime(j, "created_at", &out->created_at));
  TRY(GetTime(j, "updated_at", &out->updated_at));
  TRY(GetBool(j, "student_mode", &out->student_mode));
  TRY(GetBool(j, "recovered", &out->recovered));
  TRY(GetInt(j, "revision", &out->revision));
  TRY(GetInt(j, "schema_version", &out->schema_version));
  TRY(GetInt(j, "turns", &out->turns));
  if (const Json* turn = FindKeyFold(j, "in_flight_turn"); turn && !turn->is_null()) {
    InFlightTurnMeta value;
    TRY(FromJson(*turn, &value));
    out->in_flight_turn = value;
  }
  return {};
}

std::string BranchMetaPath(std::string_view session_path) {
  return store::SessionMeta(session_path);
}

std::string BranchID(std::string_view path) {
  if (path.empty()) return "";
  std::string base = filepath::Base(path);
  std::string ext = filepath::Ext(base);
  return base.substr(0, base.size() - ext.size());
}

Result<LoadedBranchMeta> LoadBranchMeta(std::string_view session_path) {
  if (session_path.empty()) return LoadedBranchMeta{};
  auto meta = readBranchMeta(session_path);
  if (!meta) {
    if (fileutil::IsNotExist(meta.error())) return LoadedBranchMeta{};
    return Fail(meta.error());
  }
  return LoadedBranchMeta{std::move(*meta), true};
}

std::optional<std::string> LoadSessionModel(std::string_view session_path) {
  auto loaded = LoadBranchMeta(session_path);
  if (!loaded || !loaded->found) return std::nullopt;
  std::string model(strings::TrimSpace(loaded->meta.model));
  if (model.empty()) return std::nullopt;
  return model;
}

Error withBranchMetaWriteLock(std::string_view session_path, const std::function<Error()>& action) {
  if (session_path.empty()) return emptyPath();
  std::string meta_path = BranchMetaPath(session_path);
  TRY(detail::makeParentDir(meta_path));
  auto in_process = lockSessionSavePath(meta_path);
  auto file_lock = lockSessionFile(meta_path);
  if (!file_lock) return Errorf("lock branch metadata: %w", file_lock.error());
  return action();
}

namespace {

// The bytes saveBranchMetaUnlocked writes for meta.
Result<std::string> branchMetaBytesUnlocked(std::string_view session_path, bool touch, BranchMeta meta) {
  Time now = SystemClock().Now().UTC();
  if (meta.id.empty()) meta.id = BranchID(session_path);
  if (meta.created_at.IsZero()) meta.created_at = now;
  if (touch || meta.updated_at.IsZero()) meta.updated_at = now;
  if (auto existing = readBranchMeta(session_path)) preserveBranchMetaPersistence(meta, *existing);
  return encodeBranchMeta(meta);
}

}  // namespace

Error saveBranchMetaUnlocked(std::string_view session_path, bool touch, BranchMeta meta) {
  std::string data = TRY(branchMetaBytesUnlocked(session_path, touch, std::move(meta)));
  return fileutil::AtomicWriteFile(BranchMetaPath(session_path), data, 0600);
}

Result<std::string> changedBranchMetaBytesUnlocked(std::string_view session_path,
                                                   const BranchMetaChange& change) {
  BranchMeta meta = TRY(readBranchMeta(session_path));
  change(meta);
  return branchMetaBytesUnlocked(session_path, false, std::move(meta));
}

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
  auto mod = detail::modTime(std::string(session_path));
  Time t = mod ? mod->UTC() : SystemClock().Now().UTC();
  meta.created_at = t;
  meta.updated_at = t;
  return meta;
}

Result<MutatedBranchMeta> mutateBranchMeta(std::string_view session_path, bool touch, bool create,
                                           const BranchMetaChange& change) {
  MutatedBranchMeta result;
  Error err = withBranchMetaWriteLock(session_path, [&]() -> Error {
    BranchMeta meta;
    auto existing = readBranchMeta(session_path);
    if (existing) {
      meta = std::move(*existing);
      if (!change && !touch) {
        result = {std::move(meta), true};
        return {};
      }
    } else if (fileutil::IsNotExist(existing.error())) {
      if (!create) return {};
      meta = initialBranchMeta(session_path);
    } else if (create && existing.error().As<branchMetaDecodeFailure>()) {
      auto copy = setDamagedSidecarAside(BranchMetaPath(session_path));
      if (!copy) return Errorf("set damaged branch meta aside: %w", copy.error());
      log::Warn("session metadata unreadable, rebuilt from the transcript",
                {{"path", BranchMetaPath(session_path)}, {"copy", *copy}, {"err", existing.error()}});
      meta = initialBranchMeta(session_path);
    } else {
      return existing.error();
    }
    if (change) change(meta);
    TRY(saveBranchMetaUnlocked(session_path, touch, std::move(meta)));
    auto reread = LoadBranchMeta(session_path);
    if (!reread) return reread.error();
    result = {std::move(reread->meta), reread->found};
    return {};
  });
  if (err) return Fail(err);
  return result;
}

Error SaveBranchMeta(std::string_view session_path, BranchMeta meta) {
  return withBranchMetaWriteLock(session_path,
                                 [&] { return saveBranchMetaUnlocked(session_path, true, std::move(meta)); });
}

Result<BranchMeta> EnsureBranchMeta(std::string_view session_path) {
  if (session_path.empty()) return Fail(emptyPath());
  auto result = TRY(mutateBranchMeta(session_path, false, true, nullptr));
  return result.meta;
}

Error UpdateBranchMetaPreserveUpdated(std::string_view session_path, const BranchMetaChange& change) {
  return errorOf(mutateBranchMeta(session_path, false, true, change));
}

Error RenameSession(std::string_view session_path, std::string_view title) {
  if (session_path.empty()) return emptyPath();
  std::string trimmed(strings::TrimSpace(title));
  return UpdateBranchMetaPreserveUpdated(session_path, [&](BranchMeta& m) { m.custom_title = trimmed; });
}

Error UpdateSessionMeta(std::string_view session_path, std::string_view model, std::string_view preview,
                        int64_t turns, bool touch) {
  if (session_path.empty()) return emptyPath();
  std::string trimmed(strings::TrimSpace(model));
  auto change = [&](BranchMeta& m) {
    if (!trimmed.empty()) m.model = trimmed;
    m.preview = std::string(preview);
    m.turns = turns;
    m.schema_version = 1;
  };
  return errorOf(mutateBranchMeta(session_path, touch, true, change));
}

Error MarkSessionInFlightTurn(std::string_view session_path, int64_t start_message_index,
                              bool preserve_user) {
  InFlightTurnMeta turn{std::max<int64_t>(start_message_index, 0), preserve_user, SystemClock().Now().UTC()};
  return UpdateBranchMetaPreserveUpdated(session_path, [&](BranchMeta& m) { m.in_flight_turn = turn; });
}

Error ClearSessionInFlightTurn(std::string_view session_path) {
  auto change = [](BranchMeta& m) { m.in_flight_turn.reset(); };
  return errorOf(mutateBranchMeta(session_path, false, false, change));
}

}  // namespace kestrune::agent
