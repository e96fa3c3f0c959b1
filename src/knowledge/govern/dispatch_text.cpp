/*
 * Turns a context receipt into the text sent to the model and into the hashes that pin that text
 * down. The input builder and the content manifest both walk receiptEntries and use only entries
 * whose stage is "assembled". The manifest also asks the service for the sources behind each
 * object. The content manifest hash is then an argument to the transport manifest, which binds it
 * to one submission's texts. The functions keep no state between calls.
 */
#include "knowledge/govern/dispatch_text.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "knowledge/govern/dispatch.h"
#include "knowledge/govern/receipts.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"
#include "knowledge/store.h"

namespace kestrune::knowledge::govern {

namespace {

// What a submission's transport manifest hashes, keys in their fixed order.
struct TransportManifest {
  std::string receipt_id;
  std::string project_id;
  std::string knowledge_set_id;
  std::vector<std::string> knowledge_set_ids;
  std::string content_manifest_hash;
  std::string provider;
  std::string model;
  std::string purpose;
  std::string session_path;
  std::string request_id;
  std::string display;
  std::string input;
};
// This table decides the bytes that get hashed, so renaming, reordering or adding a field changes
// the hash of an otherwise equal submission. The project and knowledge set fields drop out when
// empty; the others are written even when blank.
constexpr auto kTransportManifestFields = json::Fields(
    json::Field{"receiptId", &TransportManifest::receipt_id},
    json::Field{"projectId", &TransportManifest::project_id, json::Omit::kEmpty},
    json::Field{"knowledgeSetId", &TransportManifest::knowledge_set_id, json::Omit::kEmpty},
    json::Field{"knowledgeSetIds", &TransportManifest::knowledge_set_ids, json::Omit::kEmpty},
    json::Field{"contentManifestHash", &TransportManifest::content_manifest_hash},
    json::Field{"provider", &TransportManifest::provider}, json::Field{"model", &TransportManifest::model},
    json::Field{"purpose", &TransportManifest::purpose},
    json::Field{"sessionPath", &TransportManifest::session_path},
    json::Field{"requestId", &TransportManifest::request_id},
    json::Field{"display", &TransportManifest::display}, json::Field{"input", &TransportManifest::input});

// The block text form of a title or content: the markup characters escaped once.
std::string DispatchEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      // The input is read once and the output is never scanned again, so text that already holds
      // "&amp;" comes out as "&amp;amp;" and reads back as it was written.
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The list wins over the single value, and the fallback is used only when both are missing. {"s1",
// "s2"} gives "s1,s2"; an empty list with " s1 " gives "s1"; an empty list with " " gives the
// fallback.
std::string DispatchJoinedOr(const std::vector<std::string>& list, std::string_view single,
                             std::string_view fallback) {
  if (!list.empty()) return strings::Join(list, ",");
  std::string one(strings::TrimSpace(single));
  return one.empty() ? std::string(fallback) : one;
}

// Trimming serves only the blank test. The hash is taken over the content as stored, so this check
// has to run on the raw entry and not on the escaped text of DispatchBlock.
bool DispatchValidBlock(const ReceiptEntry& e) {
  return !strings::TrimSpace(e.object_id).empty() && !strings::TrimSpace(e.title).empty() &&
         !strings::TrimSpace(e.content).empty() && hashBytes(e.content) == e.content_hash;
}

// An entry numbered 2 with source src-b, evidence ev-b and roles user and assistant gives "[K2]
// Field notes", then "sources=src-b; evidence=ev-b; speaker_roles=user,assistant", then its
// content.
std::string DispatchBlock(size_t number, const ReceiptEntry& e) {
  return Sprintf("[K%d] %s\nsources=%s; evidence=%s; speaker_roles=%s\n%s", number, DispatchEscape(e.title),
                 DispatchJoinedOr(e.source_ids, e.source_id, "local"),
                 DispatchJoinedOr(e.evidence_ids, e.evidence_id, "recorded"),
                 DispatchJoinedOr(e.speaker_roles, "", "document"), DispatchEscape(e.content));
}

// Reads one record type. The flag found tells a stored record without sources from a missing
// record, since both come back as an empty list.
template <class T>
Result<std::vector<std::string>> DispatchSourcesOf(Service& service, std::string_view type,
                                                   std::string_view id, bool& found) {
  T record;
  auto read = service.store().Get(type, id, &record);
  found = read.has_value();
  if (read) return record.source_ids;
  // A missing record is an answer here, which lets the caller try the next type. Any other store
  // error ends the lookup.
  if (!isNotFound(read.error())) return Fail(read.error());
  return std::vector<std::string>{};
}

}  // namespace

Result<std::string> trustedKnowledgeContextInput(std::string_view display, const ContextReceipt& receipt) {
  std::vector<std::string> parts;
  parts.push_back(Sprintf("<orvel-knowledge-context receipt-id=\"%s\">", receipt.id));
  parts.emplace_back(kKnowledgeContextInstruction);
  size_t blocks = 0;
  for (const ReceiptEntry& e : receiptEntries(receipt)) {
    // Skipped entries use up no number: with six entries of which the third and sixth are
    // assembled, the blocks are K1 and K2.
    if (e.stage != "assembled") continue;
    // One invalid block fails the whole input instead of being dropped, so the model never gets a
    // partial selection.
    if (!DispatchValidBlock(e))
      return Fail(Error::New("knowledge context receipt contains an invalid assembled block"));
    parts.push_back(DispatchBlock(++blocks, e));
  }
  if (blocks == 0) return Fail(Error::New("knowledge context dispatch has no assembled blocks"));
  parts.emplace_back("</orvel-knowledge-context>");
  return std::string(display) + "\n\n" + strings::Join(parts, "\n\n");
}

Result<ContextDispatchManifest> contextDispatchManifest(Service& service, const ContextReceipt& receipt) {
  // Preparation has to fill both hashes on the receipt before this call; the manifest is built
  // from them and not from the texts.
  if (!validHash(receipt.prepared_display_hash) || !validHash(receipt.prepared_input_hash)) {
    return Fail(Error::New("knowledge context dispatch has no exact prepared transport bytes"));
  }
  std::vector<std::string> lines{"display:" + receipt.prepared_display_hash,
                                 "input:" + receipt.prepared_input_hash};
  ContextDispatchManifest out;
  for (const ReceiptEntry& e : receiptEntries(receipt)) {
    if (e.stage != "assembled") continue;
    lines.push_back(e.object_id + ":" + e.content_hash);
    // An object that cannot be read fails the whole manifest. Sources shared by several objects
    // are kept once.
    out.source_ids = uniqueStrings(out.source_ids, TRY(sourceIDsForContextObject(service, e.object_id)));
  }
  // Reached both when no entry is assembled and when the assembled objects name no sources.
  if (out.source_ids.empty()) return Fail(Error::New("knowledge context dispatch has no assembled sources"));
  // Sorting makes the hash independent of entry order: "claim-a:…" comes before "display:…", then
  // "input:…", then "item-b:…". The source list is not sorted.
  std::sort(lines.begin(), lines.end());
  out.hash = hashBytes(strings::Join(lines, "\n"));
  return out;
}

Result<std::string> contextTransportManifestHash(std::string_view content_manifest_hash,
                                                 const ContextReceipt& receipt,
                                                 const SubmitPreparedContextRequest& request) {
  // The request's identity fields are trimmed, so " openai " and "openai" hash alike. Display and
  // input go in untouched, so one extra space there gives another hash.
  TransportManifest m{
      .receipt_id = receipt.id,
      .project_id = receipt.project_id,
      .knowledge_set_id = receipt.knowledge_set_id,
      .knowledge_set_ids = receipt.knowledge_set_ids,
      .content_manifest_hash = std::string(content_manifest_hash),
      .provider = std::string(strings::TrimSpace(request.provider)),
      .model = std::string(strings::TrimSpace(request.model)),
      .purpose = std::string(strings::TrimSpace(request.purpose)),
      .session_path = std::string(strings::TrimSpace(request.session_path)),
      .request_id = std::string(strings::TrimSpace(request.request_id)),
      .display = request.display,
      .input = request.input,
  };
  std::string bytes;
  TRY(json::Append(bytes, m, kTransportManifestFields));
  return hashBytes(bytes);
}

bool sameKnowledgeSessionPath(std::string_view receipt_path, std::string_view requested) {
  const std::string_view stored = strings::TrimSpace(receipt_path);
  // Without the empty test, a receipt with no session path would match a request with a blank one.
  return !stored.empty() && stored == strings::TrimSpace(requested);
}

Result<std::vector<std::string>> sourceIDsForContextObject(Service& service, std::string_view object_id) {
  // Comes before the typed reads, so an object refused here fails whatever type it has.
  TRY(service.ensureObjectReadable(object_id));
  bool found = false;
  auto claim = TRY(DispatchSourcesOf<Claim>(service, "claim", object_id, found));
  // Tests found and not the list's size: a claim with no sources ends the search with an empty
  // list.
  if (found) return claim;
  auto page = TRY(DispatchSourcesOf<WikiPage>(service, "wiki_page", object_id, found));
  if (found) return page;
  // As the last type tried, this read also supplies the error for an id that is stored under none
  // of the three.
  KnowledgeItem item = TRY(service.GetKnowledgeItem(object_id));
  return item.source_ids;
}

}  // namespace kestrune::knowledge::govern
