/*
 * Turns a selective reject intent into versioned JSON and back, and checks that the record agrees
 * with itself. Marshalling copies the fields into an envelope without judging them. Decoding
 * refuses unknown fields, fills a fresh record, checks the version and then runs the same
 * validation that callers can run directly. A decoded intent is therefore returned only when its
 * ids are filled, its bytes match their fingerprints and its receipt describes this very change.
 */
#include "provenance/reject_intent.h"

#include "base/format.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/strings.h"
#include "fileutil/root.h"
#include "i18n/shown.h"

namespace kestrune::provenance {
namespace {

// One error for each stage of validateRejectIntent, so the message tells which stage refused the
// intent.
const Error kErrIncomplete = Error::New("selective reject intent authority is incomplete");
const Error kErrBytes = Error::New("selective reject intent bytes do not match fingerprints");
const Error kErrReceipt = Error::New("selective reject intent receipt authority is invalid");

bool blank(std::string_view s) {
  return strings::TrimSpace(s).empty();
}

// Whitespace counts as missing, so a tab id of two spaces fails like an empty one. Turn 0 is
// accepted; only negative turns are refused.
bool authorityComplete(const rejectIntent& in) {
  for (const std::string* s :
       {&in.id, &in.receipt_id, &in.tab_id, &in.root_identity, &in.root_handle_identity, &in.session_id,
        &in.controller_boot_id, &in.snapshot_id, &in.hunk_id, &in.path}) {
    if (blank(*s)) return false;
  }
  // A default-constructed fingerprint stands for "never set". An intent needs both sides, the file
  // before and the result.
  const checkpoint::Fingerprint zero;
  return fileutil::IsLocal(in.path) && in.before != zero && in.result != zero && in.turn >= 0;
}

// Ties the receipt to the intent that carries it: the call id must be the intent's id, and the
// change must be a completed, successful modification of the same path. For an intent on a.txt, a
// receipt listing a.txt and b.txt fails because exactly one path is allowed. The size test also
// has to come before paths[0], which must not be read on an empty list.
bool receiptOwn(const rejectIntent& in) {
  const checkpoint::EditReceipt& r = in.receipt;
  return r.receipt_id == in.receipt_id && r.call_id == in.id && r.tool == kRejectTool &&
         r.origin == checkpoint::kOriginUserAuthorized && r.operation == checkpoint::kOperationUpdate &&
         r.complete && r.succeeded && r.change.path == in.path && r.change.kind == "modify" &&
         r.paths.size() == 1 && r.paths[0] == in.path;
}

// These keys must stay in step with the list in receiptFromJson, which refuses names it does not
// know. The keys inside Change come from diff::to_json and have their own list there.
Json receiptJson(const checkpoint::EditReceipt& r) {
  Json change;
  diff::to_json(change, r.change);
  Json j = Json::object();
  j["ReceiptID"] = r.receipt_id;
  j["CallID"] = r.call_id;
  j["Tool"] = r.tool;
  j["Change"] = std::move(change);
  j["Succeeded"] = r.succeeded;
  j["Origin"] = r.origin;
  j["Operation"] = r.operation;
  j["Paths"] = r.paths;
  j["GroupID"] = r.group_id;
  j["Complete"] = r.complete;
  return j;
}

Json intentJson(const rejectIntent& in) {
  Json j = Json::object();
  j["ID"] = in.id;
  j["ReceiptID"] = in.receipt_id;
  j["TabID"] = in.tab_id;
  j["RootIdentity"] = in.root_identity;
  j["RootHandleIdentity"] = in.root_handle_identity;
  j["SessionID"] = in.session_id;
  j["ControllerBootID"] = in.controller_boot_id;
  j["ControllerEpoch"] = in.controller_epoch;
  j["JournalGeneration"] = in.journal_generation;
  j["SnapshotID"] = in.snapshot_id;
  j["HunkID"] = in.hunk_id;
  j["Path"] = in.path;
  j["Before"] = in.before;
  j["Result"] = in.result;
  // File contents need not be valid UTF-8, which JSON strings require, so they travel as base64:
  // the three bytes of "hi" and a line feed become "aGkK".
  j["BeforeBytes"] = Base64StdEncode(in.before_bytes);
  j["ResultBytes"] = Base64StdEncode(in.result_bytes);
  j["Encoding"] = in.encoding;
  j["EOL"] = in.eol;
  j["BOM"] = in.bom;
  j["FinalNewline"] = in.final_newline;
  j["Turn"] = in.turn;
  j["Receipt"] = receiptJson(in.receipt);
  return j;
}

// A nested record decoded only when present, as Go leaves an absent field zero.
template <class Decode>
Error member(const Json& object, std::string_view key, Decode&& decode) {
  // Null is treated like an absent key. A null "Before" thus leaves the fingerprint at its
  // default, which authorityComplete later refuses.
  const Json* m = FindKeyFold(object, key);
  if (m == nullptr || m->is_null()) return {};
  return decode(*m);
}

Error fingerprintFromJson(const Json& j, checkpoint::Fingerprint* out) {
  if (Error err = CheckKnownFields(j, {"exists", "size", "sha256"})) return err;
  return checkpoint::FromJson(j, out);
}

// The output is assigned only after the base64 has decoded, so malformed text leaves it untouched.
Error bytesFromJson(const Json& object, std::string_view key, std::string* out) {
  std::string text;
  if (Error err = GetString(object, key, &text)) return err;
  Result<std::string> bytes = Base64StdDecode(text);
  if (!bytes) return bytes.error();
  *out = std::move(*bytes);
  return {};
}

Error receiptFromJson(const Json& j, checkpoint::EditReceipt* r) {
  if (Error err = CheckKnownFields(j, {"ReceiptID", "CallID", "Tool", "Change", "Succeeded", "Origin",
                                       "Operation", "Paths", "GroupID", "Complete"}))
    return err;
  // The braced list runs every getter, left to right, before the loop looks at a result. The error
  // returned is the first in list order, and the receipt may be partly filled by then.
  for (Error err : {GetString(j, "ReceiptID", &r->receipt_id), GetString(j, "CallID", &r->call_id),
                    GetString(j, "Tool", &r->tool), GetBool(j, "Succeeded", &r->succeeded),
                    GetString(j, "Origin", &r->origin), GetString(j, "Operation", &r->operation),
                    GetStrings(j, "Paths", &r->paths), GetString(j, "GroupID", &r->group_id),
                    GetBool(j, "Complete", &r->complete)}) {
    if (err) return err;
  }
  return member(j, "Change", [&](const Json& c) -> Error {
    if (Error err = CheckKnownFields(c, {"path", "kind", "old_text", "new_text", "added", "removed", "diff",
                                         "binary", "mode", "hunks"}))
      return err;
    return diff::ChangeFromJson(c, &r->change);
  });
}

Error intentFromJson(const Json& j, rejectIntent* in) {
  // A field added to intentJson must be added here too, or decoding will refuse what
  // marshalRejectIntent writes.
  if (Error err = CheckKnownFields(j, {"ID",
                                       "ReceiptID",
                                       "TabID",
                                       "RootIdentity",
                                       "RootHandleIdentity",
                                       "SessionID",
                                       "ControllerBootID",
                                       "ControllerEpoch",
                                       "JournalGeneration",
                                       "SnapshotID",
                                       "HunkID",
                                       "Path",
                                       "Before",
                                       "Result",
                                       "BeforeBytes",
                                       "ResultBytes",
                                       "Encoding",
                                       "EOL",
                                       "BOM",
                                       "FinalNewline",
                                       "Turn",
                                       "Receipt"}))
    return err;
  for (Error err :
       {GetString(j, "ID", &in->id), GetString(j, "ReceiptID", &in->receipt_id),
        GetString(j, "TabID", &in->tab_id), GetString(j, "RootIdentity", &in->root_identity),
        GetString(j, "RootHandleIdentity", &in->root_handle_identity),
        GetString(j, "SessionID", &in->session_id), GetString(j, "ControllerBootID", &in->controller_boot_id),
        GetUint(j, "ControllerEpoch", &in->controller_epoch),
        GetUint(j, "JournalGeneration", &in->journal_generation),
        GetString(j, "SnapshotID", &in->snapshot_id), GetString(j, "HunkID", &in->hunk_id),
        GetString(j, "Path", &in->path), bytesFromJson(j, "BeforeBytes", &in->before_bytes),
        bytesFromJson(j, "ResultBytes", &in->result_bytes), GetString(j, "Encoding", &in->encoding),
        GetString(j, "EOL", &in->eol), GetBool(j, "BOM", &in->bom),
        GetBool(j, "FinalNewline", &in->final_newline), GetInt(j, "Turn", &in->turn)}) {
    if (err) return err;
  }
  // Nested records are read only after the plain fields succeed. On failure the record stays half
  // filled, and decodeRejectIntent drops it.
  for (Error err : {member(j, "Before", [&](const Json& f) { return fingerprintFromJson(f, &in->before); }),
                    member(j, "Result", [&](const Json& f) { return fingerprintFromJson(f, &in->result); }),
                    member(j, "Receipt", [&](const Json& r) { return receiptFromJson(r, &in->receipt); })}) {
    if (err) return err;
  }
  return {};
}

}  // namespace

// Goes from presence to content to receipt, and the first failure wins. Fingerprints are
// recomputed from the carried bytes, so a single changed byte in either copy gives kErrBytes.
Error validateRejectIntent(const rejectIntent& intent) {
  if (!authorityComplete(intent)) return kErrIncomplete;
  if (checkpoint::fingerprintBytes(intent.before_bytes) != intent.before ||
      checkpoint::fingerprintBytes(intent.result_bytes) != intent.result)
    return kErrBytes;
  if (!receiptOwn(intent)) return kErrReceipt;
  return {};
}

// Nothing is validated here; an incomplete intent still marshals and is refused when decoded.
Result<std::string> marshalRejectIntent(const rejectIntent& intent) {
  Json envelope = Json::object();
  envelope["version"] = 1;
  envelope["intent"] = intentJson(intent);
  Result<std::string> out = Marshal(envelope);
  if (!out) return std::unexpected(Errorf("marshal selective reject intent: %w", out.error()));
  return out;
}

Result<rejectIntent> decodeRejectIntent(std::string_view bytes) {
  auto decodeErr = [](const Error& err) {
    // Kept: a binding change blocks the workspace with it, and the changes panel says
    // the block whenever it is asked, in the language of then.
    return std::unexpected(i18n::SayKeptError(i18n::text::kRejectIntentDecodeFmt, err));
  };
  Result<Json> doc = ParseJson(bytes);
  if (!doc) return decodeErr(doc.error());
  if (Error err = CheckKnownFields(*doc, {"version", "intent"})) return decodeErr(err);
  int64_t version = 0;
  if (Error err = GetInt(*doc, "version", &version)) return decodeErr(err);
  rejectIntent intent;
  // Without an "intent" member the record keeps its defaults and goes on to validation.
  if (Error err = member(*doc, "intent", [&](const Json& j) { return intentFromJson(j, &intent); }))
    return decodeErr(err);
  // Tested after the intent is decoded, so a record of version 2 with an extra field reports the
  // unknown field, not the version.
  if (version != 1) return std::unexpected(i18n::SayKeptError(i18n::text::kRejectIntentVersionFmt, version));
  // Validation errors are returned as they are, without the decode wording, so callers see which
  // stage refused.
  if (Error err = validateRejectIntent(intent)) return std::unexpected(err);
  return intent;
}

}  // namespace kestrune::provenance
