#include "checkpoint/records.h"

#include "base/hash.h"

namespace kestrune::checkpoint {

void to_json(Json& j, const Fingerprint& f) {
  j = Json::object();
  j["exists"] = f.exists;
  j["size"] = f.size;
  j["sha256"] = f.sha256;
}

void to_json(Json& j, const FileSnap& s) {
  j = Json::object();
  j["path"] = s.path;
  j["content"] = s.content ? Json(*s.content) : Json(nullptr);
  if (s.bytes) j["bytes"] = Base64StdEncode(*s.bytes);
  if (s.encoding) j["encoding"] = *s.encoding;
  if (s.mode != 0) j["mode"] = s.mode;
}

void to_json(Json& j, const WriteReceipt& r) {
  j = Json::object();
  if (!r.receipt_id.empty()) j["receiptId"] = r.receipt_id;
  j["callId"] = r.call_id;
  j["tool"] = r.tool;
  j["path"] = r.path;
  if (!r.paths.empty()) j["paths"] = r.paths;
  if (!r.group_id.empty()) j["groupId"] = r.group_id;
  j["turn"] = r.turn;
  if (!r.origin.empty()) j["origin"] = r.origin;
  if (!r.outcome.empty()) j["outcome"] = r.outcome;
  if (!r.operation.empty()) j["operation"] = r.operation;
  if (r.complete) j["complete"] = true;
  if (r.after) j["after"] = *r.after;
  j["succeeded"] = r.succeeded;
  j["changed"] = r.changed;
  j["recordedAt"] = r.recorded_at;
}

void to_json(Json& j, const Checkpoint& c) {
  j = Json::object();
  j["turn"] = c.turn;
  if (!c.association_id.empty()) j["associationId"] = c.association_id;
  j["time"] = c.time;
  j["prompt"] = c.prompt;
  j["msgIndex"] = c.msg_index;
  j["files"] = c.files.empty() ? Json(nullptr) : Json(c.files);
  if (!c.receipts.empty()) j["receipts"] = c.receipts;
}

void to_json(Json& j, const JournalMeta& m) {
  j = Json::object();
  j["version"] = m.version;
  j["historyComplete"] = m.history_complete;
  j["retentionFloor"] = m.retention_floor;
  j["highWatermark"] = m.high_watermark;
  j["historyGapThrough"] = m.history_gap_through;
}

void to_json(Json& j, const JournalView& v) {
  j = Json::object();
  j["generation"] = v.generation;
  j["sessionId"] = v.session_id;
  j["root"] = v.root;
  if (!v.root_identity.empty()) j["rootIdentity"] = v.root_identity;
  j["historyComplete"] = v.history_complete;
  j["retentionFloor"] = v.retention_floor;
  j["historyAuthorityVersion"] = v.history_authority_version;
  j["highWatermark"] = v.high_watermark;
  j["historyGapThrough"] = v.history_gap_through;
  j["turns"] = v.turns;
  j["receipts"] = v.receipts;
}

namespace {

Error StringList(const Json& j, std::string_view key, std::vector<std::string>* out) {
  Json list;
  TRY(GetValue(j, key, &list));
  if (list.is_null()) return {};
  TRY(ExpectType(list, Json::value_t::array, key));
  out->clear();
  for (const auto& item : list) {
    TRY(ExpectType(item, Json::value_t::string, key));
    out->push_back(item.get<std::string>());
  }
  return {};
}

}  // namespace

Error FileSnapFromJson(const Json& j, FileSnap* out) {
  TRY(ExpectType(j, Json::value_t::object, "files"));
  TRY(GetString(j, "path", &out->path));
  if (const Json* content = FindKeyFold(j, "content"); content && !content->is_null()) {
    TRY(ExpectType(*content, Json::value_t::string, "content"));
    out->content = content->get<std::string>();
  }
  if (const Json* bytes = FindKeyFold(j, "bytes"); bytes && !bytes->is_null()) {
    TRY(ExpectType(*bytes, Json::value_t::string, "bytes"));
    auto decoded = Base64StdDecode(bytes->get_ref<const std::string&>());
    if (!decoded) return Errorf("illegal base64 data in field \"bytes\": %w", decoded.error());
    out->bytes = std::move(*decoded);
  }
  if (const Json* encoding = FindKeyFold(j, "encoding"); encoding && !encoding->is_null()) {
    int kind = 0;
    TRY(GetInt(j, "encoding", &kind));
    out->encoding = kind;
  }
  uint64_t mode = 0;
  TRY(GetUint(j, "mode", &mode));
  out->mode = static_cast<uint32_t>(mode & 0777);
  return {};
}

Error AppendFileSnapsFromJson(const Json& j, std::vector<FileSnap>* out) {
  const Json* files = FindKeyFold(j, "files");
  if (!files || files->is_null()) return {};
  TRY(ExpectType(*files, Json::value_t::array, "files"));
  for (const auto& item : *files) {
    FileSnap snap;
    TRY(FileSnapFromJson(item, &snap));
    out->push_back(std::move(snap));
  }
  return {};
}

Error ReceiptFromJson(const Json& j, WriteReceipt* out) {
  TRY(ExpectType(j, Json::value_t::object, "receipts"));
  TRY(GetString(j, "receiptId", &out->receipt_id));
  TRY(GetString(j, "callId", &out->call_id));
  TRY(GetString(j, "tool", &out->tool));
  TRY(GetString(j, "path", &out->path));
  TRY(StringList(j, "paths", &out->paths));
  TRY(GetString(j, "groupId", &out->group_id));
  TRY(GetInt(j, "turn", &out->turn));
  TRY(GetString(j, "origin", &out->origin));
  TRY(GetString(j, "outcome", &out->outcome));
  TRY(GetString(j, "operation", &out->operation));
  TRY(GetBool(j, "complete", &out->complete));
  if (const Json* after = FindKeyFold(j, "after"); after && !after->is_null()) {
    Fingerprint f;
    TRY(FingerprintFromJson(*after, &f));
    out->after = f;
  }
  TRY(GetBool(j, "succeeded", &out->succeeded));
  TRY(GetBool(j, "changed", &out->changed));
  TRY(GetTime(j, "recordedAt", &out->recorded_at));
  return {};
}

Error FingerprintFromJson(const Json& j, Fingerprint* out) {
  TRY(ExpectType(j, Json::value_t::object, "fingerprint"));
  TRY(GetBool(j, "exists", &out->exists));
  TRY(GetInt(j, "size", &out->size));
  TRY(GetString(j, "sha256", &out->sha256));
  return {};
}

Error CheckpointFromJson(const Json& j, Checkpoint* out) {
  TRY(ExpectType(j, Json::value_t::object, "checkpoint"));
  TRY(GetInt(j, "turn", &out->turn));
  TRY(GetString(j, "associationId", &out->association_id));
  TRY(GetTime(j, "time", &out->time));
  TRY(GetString(j, "prompt", &out->prompt));
  TRY(GetInt(j, "msgIndex", &out->msg_index));
  TRY(AppendFileSnapsFromJson(j, &out->files));
  if (const Json* receipts = FindKeyFold(j, "receipts"); receipts && !receipts->is_null()) {
    TRY(ExpectType(*receipts, Json::value_t::array, "receipts"));
    for (const auto& item : *receipts) {
      WriteReceipt receipt;
      TRY(ReceiptFromJson(item, &receipt));
      out->receipts.push_back(std::move(receipt));
    }
  }
  return {};
}

Error JournalMetaFromJson(const Json& j, JournalMeta* out) {
  TRY(ExpectType(j, Json::value_t::object, "journalMeta"));
  out->version = 0;
  TRY(GetInt(j, "version", &out->version));
  TRY(GetBool(j, "historyComplete", &out->history_complete));
  TRY(GetInt(j, "retentionFloor", &out->retention_floor));
  TRY(GetInt(j, "highWatermark", &out->high_watermark));
  TRY(GetInt(j, "historyGapThrough", &out->history_gap_through));
  return {};
}

Result<std::string> MarshalCheckpoint(const Checkpoint& c) {
  return Marshal(Json(c));
}

Result<Checkpoint> DecodeCheckpoint(std::string_view bytes) {
  Json j = TRY(ParseJson(bytes));
  Checkpoint c;
  TRY(CheckpointFromJson(j, &c));
  return c;
}

Fingerprint fingerprintBytes(std::string_view data) {
  return Fingerprint{true, static_cast<int64_t>(data.size()), Sha256Hex(data)};
}

bool StableReceiptEqual(const WriteReceipt& a, const WriteReceipt& b) {
  auto stable = [](WriteReceipt r) {
    r.recorded_at = Time();
    if (r.paths.empty()) r.paths = {r.path};
    return Marshal(Json(r));
  };
  auto ea = stable(a);
  auto eb = stable(b);
  return ea && eb && *ea == *eb;
}

}  // namespace kestrune::checkpoint
