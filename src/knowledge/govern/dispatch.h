// Context dispatch: assembled local knowledge reaches a conversation only as exactly
// the bytes the user was shown, once, for the model, purpose and conversation it was
// admitted for. Preparation fixes the texts, grants "send" over the receipt's sources
// for ten minutes, checks policy and records the admission in the receipt; submission
// accepts only those bytes and that identity, consumes the one-shot token, checks
// policy again, hands the input to the conversation through the caller's callback and
// records what was sent.
//
//   auto prepared = TRY(govern::PrepareContextDispatch(ctx, service, {.receipt_id = id,
//       .provider = "openai", .model = "gpt", .purpose = "chat", .display = shown}));
//   auto sent = TRY(govern::SubmitPreparedContext(ctx, service,
//       [&] { return controller.Submit(request_id, prepared.display, prepared.input); },
//       {.receipt_id = id, .policy_decision_id = prepared.decision.id, .request_id = request_id, ...}));
//
// The callback runs on the submitting thread under the service's operation lock, so
// it must not call an operation that takes that lock (such a call fails at once).
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "knowledge/records.h"
#include "knowledge/service.h"

namespace kestrune::knowledge::govern {

// What a dispatch is prepared for; display blank means the receipt's query.
struct AuthorizeContextRequest {
  std::string receipt_id;
  std::string provider;
  std::string model;
  std::string purpose;
  std::string display;
};

struct PreparedContextDispatch {
  ContextReceipt receipt;
  PolicyDecision decision;
  std::string display;  // what the user's message shows
  std::string input;    // what the model receives
};

// A submission; display and input must be byte for byte the prepared ones.
struct SubmitPreparedContextRequest {
  std::string receipt_id;
  std::string policy_decision_id;
  std::string request_id;
  std::string provider;
  std::string model;
  std::string purpose;
  std::string session_path;
  std::string display;
  std::string input;
};

void to_json(Json& j, const AuthorizeContextRequest& v);
Error FromJson(const Json& j, AuthorizeContextRequest* out);
void to_json(Json& j, const PreparedContextDispatch& v);
Error FromJson(const Json& j, PreparedContextDispatch* out);
void to_json(Json& j, const SubmitPreparedContextRequest& v);
Error FromJson(const Json& j, SubmitPreparedContextRequest* out);

// Hands the prepared display and input to the conversation's controller; its error
// comes back from SubmitPreparedContext unchanged.
using TrustedControllerCallback = std::function<Error()>;

// Three commits on success: the send grant (kept even when the check denies), the
// decision, and the receipt's admission. A later preparation replaces the admission,
// so only the latest can be submitted.
Result<PreparedContextDispatch> PrepareContextDispatch(const Context& ctx, Service& service,
                                                       const AuthorizeContextRequest& request);

// A later submission of a receipt whose token was consumed fails with this.
inline const Error kErrContextDispatchConsumed = Error::New("knowledge context dispatch token has already been consumed");

// Submits a prepared dispatch once. The token is consumed in a commit of its own
// before the callback is called; from then on every submission of the receipt fails
// (kErrContextDispatchConsumed), whether or not the callback or the record of the
// "sent" entries succeeded.
Result<ContextReceipt> SubmitPreparedContext(const Context& ctx, Service& service,
                                             const TrustedControllerCallback& callback,
                                             const SubmitPreparedContextRequest& request);

// A ten-minute send grant over the receipt's assembled sources, without preparing a
// dispatch.
Result<PolicyGrant> AuthorizeContextDispatch(const Context& ctx, Service& service,
                                             const AuthorizeContextRequest& request);

}  // namespace kestrune::knowledge::govern
