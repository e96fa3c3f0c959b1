// Knowledge context for a tab's next turn, in the three steps the page takes: the
// context is assembled and receipted for the tab's trusted intent, the exact text is
// prepared and its send decided, and that text, byte for byte and once, is admitted
// by the tab's controller as a model turn. Every step checks again that the receipt
// belongs to this tab's session and project; the knowledge service compares the
// submitted bytes with the prepared ones and spends the receipt before the
// controller sees them, so nothing the page changes on the way reaches the model.
//
//   auto assembled = TRY(KnowledgeAssembleTabContext(bridge, {.tab_id = id, .query = text}));
//   auto prepared = TRY(KnowledgePrepareTabContextDispatch(bridge, {.tab_id = id,
//       .receipt_id = assembled.receipt.id, .purpose = "answer"}));
//   TRY(KnowledgeSubmitPreparedContextToTab(bridge, {..., .display = prepared.display,
//       .input = prepared.input}));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "desktop/knowledge/knowledge_app.h"
#include "knowledge/govern/dispatch.h"
#include "knowledge/govern/receipts.h"
#include "knowledge/records.h"
#include "knowledge/search/context_assembly.h"

namespace kestrune::desktop {

inline constexpr std::string_view kTrustedTabIntent = "trusted_tab_intent";

inline const Error kErrKnowledgeReceiptNotBound =
    Error::New("knowledge receipt is not bound to the trusted current tab intent");
inline const Error kErrKnowledgeReceiptForeignSet =
    Error::New("knowledge receipt references a set outside the trusted current project");
inline const Error kErrKnowledgeNeedsModelSubmission =
    Error::New("prepared knowledge context requires a model submission");
inline const Error kErrKnowledgeSubmitExactSession =
    Error::New("prepared knowledge context requires the exact current sessionPath");

// What the page asks to assemble; the scope comes from the parsed request, never from
// the page.
struct DesktopKnowledgeContextRequest {
  std::string tab_id;
  std::string session_path;
  std::string query;
  std::string scope;
  int64_t max_chars = 0;
  int64_t max_tokens = 0;
  // The person chose "use my knowledge" for this message on the page (the composer or
  // a search result) instead of phrasing the request for the intent parser.
  bool direct = false;
  // With direct only: the sources of the search result the person chose.
  std::vector<std::string> source_ids;
};
void to_json(Json& j, const DesktopKnowledgeContextRequest& v);
Error FromJson(const Json& j, DesktopKnowledgeContextRequest* out);

struct DesktopKnowledgeDispatchRequest {
  std::string tab_id;
  std::string session_path;
  std::string receipt_id;
  std::string purpose;
  std::string display;  // blank: the receipt's query
};
void to_json(Json& j, const DesktopKnowledgeDispatchRequest& v);
Error FromJson(const Json& j, DesktopKnowledgeDispatchRequest* out);

struct DesktopKnowledgePreparedSubmitRequest {
  std::string tab_id;
  std::string session_path;
  std::string receipt_id;
  std::string policy_decision_id;
  std::string submission_id;
  std::string display;  // empty: the input is what the transcript shows
  std::string input;
  std::string sensitive_authorization;
};
void to_json(Json& j, const DesktopKnowledgePreparedSubmitRequest& v);
Error FromJson(const Json& j, DesktopKnowledgePreparedSubmitRequest* out);

// The controller's admission of the submitted turn.
struct DesktopKnowledgeSubmission {
  std::string submission_id;
  std::string status;
};
void to_json(Json& j, const DesktopKnowledgeSubmission& v);

// Assembles and receipts the context of a "use_this_turn" request; nothing is sent.
Result<knowledge::search::AssembleContextResult> KnowledgeAssembleTabContext(
    KnowledgeDesktop& bridge, const DesktopKnowledgeContextRequest& request);
// Fixes the display and the input for the tab's model, announced "context_prepared".
Result<knowledge::govern::PreparedContextDispatch> KnowledgePrepareTabContextDispatch(
    KnowledgeDesktop& bridge, const DesktopKnowledgeDispatchRequest& request);
// The kind of the refusal of a prepared context sent already: the page says what to do
// by it, whatever language its words are in.
inline constexpr std::string_view kContextSpentReply = "context_spent";

// Has the tab's controller run the prepared input now, announced "context_sent". The
// controller is held in place from its workspace check to the end. A second submission
// of the receipt is refused as kContextSpentReply.
Result<DesktopKnowledgeSubmission> KnowledgeSubmitPreparedContextToTab(
    KnowledgeDesktop& bridge, const DesktopKnowledgePreparedSubmitRequest& request);
// Marks the receipt's objects that the answer cited, announced "context_cited".
Result<knowledge::ContextReceipt> KnowledgeRecordContextCited(KnowledgeDesktop& bridge,
                                                              const knowledge::govern::RecordCitedRequest& request);

}  // namespace kestrune::desktop
