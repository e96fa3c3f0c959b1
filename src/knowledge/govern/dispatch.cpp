/*
 * Admits a context receipt for one send to a model and later hands over the payload that was fixed
 * then. The stored receipt carries the state between the two phases: preparation leaves the text
 * hashes, the identity and the decision id on it, and submission compares its request with them
 * and marks the receipt with a request id. Both phases derive a manifest from the receipt and have
 * the policy evaluated against it. Receipt writes are conditional on the copy that was read; the
 * admission and the "sent" entries are retried when that copy is stale, while the consuming write
 * is not.
 */
#include "knowledge/govern/dispatch.h"

#include <chrono>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "i18n/shown.h"
#include "knowledge/govern/dispatch_text.h"
#include "knowledge/govern/receipts.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"
#include "knowledge/policy.h"
#include "knowledge/rewrite.h"

namespace kestrune::knowledge::govern {

constexpr auto kAuthorizeContextRequestFields =
    json::Fields(json::Field{"receiptId", &AuthorizeContextRequest::receipt_id},
                 json::Field{"provider", &AuthorizeContextRequest::provider},
                 json::Field{"model", &AuthorizeContextRequest::model},
                 json::Field{"purpose", &AuthorizeContextRequest::purpose},
                 json::Field{"display", &AuthorizeContextRequest::display});
KESTRUNE_JSON_RECORD(AuthorizeContextRequest, kAuthorizeContextRequestFields, "AuthorizeContextRequest")

constexpr auto kPreparedContextDispatchFields =
    json::Fields(json::Field{"receipt", &PreparedContextDispatch::receipt},
                 json::Field{"decision", &PreparedContextDispatch::decision},
                 json::Field{"display", &PreparedContextDispatch::display},
                 json::Field{"input", &PreparedContextDispatch::input});
// The same field table feeds both records, so a field added to it appears in both under one name.
KESTRUNE_WIRE_RECORD(PreparedContextDispatch, kPreparedContextDispatchFields, "KnowledgePreparedDispatch");
KESTRUNE_JSON_RECORD(PreparedContextDispatch, kPreparedContextDispatchFields, "PreparedContextDispatch")

constexpr auto kSubmitPreparedContextRequestFields =
    json::Fields(json::Field{"receiptId", &SubmitPreparedContextRequest::receipt_id},
                 json::Field{"policyDecisionId", &SubmitPreparedContextRequest::policy_decision_id},
                 json::Field{"requestId", &SubmitPreparedContextRequest::request_id},
                 json::Field{"provider", &SubmitPreparedContextRequest::provider},
                 json::Field{"model", &SubmitPreparedContextRequest::model},
                 json::Field{"purpose", &SubmitPreparedContextRequest::purpose},
                 json::Field{"sessionPath", &SubmitPreparedContextRequest::session_path},
                 json::Field{"display", &SubmitPreparedContextRequest::display},
                 json::Field{"input", &SubmitPreparedContextRequest::input});
KESTRUNE_JSON_RECORD(SubmitPreparedContextRequest, kSubmitPreparedContextRequestFields,
                     "SubmitPreparedContextRequest")

namespace {

// Counted from the service clock at the time of granting: a grant made at 09:00:00 expires at
// 09:10:00.
constexpr auto kSendGrantLifetime = std::chrono::seconds(600);

// Grant, policy check and receipt are all filled from this one trimmed copy, so stray spaces in a
// request cannot make them disagree.
struct DispatchIdentity {
  std::string provider;
  std::string model;
  std::string purpose;
};

// The trimmed identity a dispatch is admitted for; none of it may be blank, or a
// send grant would cover any model or any purpose.
Result<DispatchIdentity> DispatchIdentityOf(const AuthorizeContextRequest& request) {
  DispatchIdentity id{std::string(strings::TrimSpace(request.provider)),
                      std::string(strings::TrimSpace(request.model)),
                      std::string(strings::TrimSpace(request.purpose))};
  if (id.provider.empty() || id.model.empty() || id.purpose.empty()) {
    return Fail(Error::New("knowledge context dispatch requires trusted provider, model, and purpose"));
  }
  return id;
}

// Shared by preparation and plain authorization, so both give the same narrow grant: the "send"
// operation, the listed sources, one provider, one model and one purpose.
Result<PolicyGrant> DispatchSendGrant(const Context& ctx, Service& service, std::vector<std::string> sources,
                                      const DispatchIdentity& id) {
  GrantRequest grant;
  grant.source_ids = std::move(sources);
  grant.operations = {"send"};
  grant.provider = id.provider;
  grant.model = id.model;
  grant.purpose = id.purpose;
  grant.expires_at = utcNow(service.clock()).Add(kSendGrantLifetime);
  return GrantPolicy(ctx, service, grant);
}

// Both policy checks of a dispatch are built here and differ in the manifest hash: preparation
// passes the hash of the content manifest, submission the transport hash that also covers its
// request.
PolicyCheckRequest DispatchSendCheck(std::vector<std::string> sources, std::string project,
                                     std::string provider, std::string model, std::string purpose,
                                     std::string manifest_hash) {
  PolicyCheckRequest check;
  check.source_ids = std::move(sources);
  check.project_id = std::move(project);
  check.operation = "send";
  check.provider = std::move(provider);
  check.model = std::move(model);
  check.purpose = std::move(purpose);
  check.manifest_hash = std::move(manifest_hash);
  return check;
}

// Copies just the fields that make up an admission. The rest of the receipt stays as read, which
// lets a retry apply the same admission to a newer copy without losing what another writer added.
void DispatchAdmit(ContextReceipt& receipt, const ContextReceipt& prepared, const PolicyDecision& decision,
                   const DispatchIdentity& id) {
  receipt.prepared_display_hash = prepared.prepared_display_hash;
  receipt.prepared_input_hash = prepared.prepared_input_hash;
  receipt.policy_decision_id = decision.id;
  receipt.provider = id.provider;
  receipt.model = id.model;
  receipt.purpose = id.purpose;
}

// Writes the admission onto the receipt as stored, reading it again when another
// writer changed it meanwhile.
Result<ContextReceipt> DispatchCommitAdmission(const Context& ctx, Service& service, StoredReceipt read,
                                               const ContextReceipt& prepared, const PolicyDecision& decision,
                                               const DispatchIdentity& id) {
  // Derived from the receipt and the decision, not from the attempt, so all retries of one
  // admission share an operation id.
  const std::string op = stableID("op", {"prepare-dispatch", read.receipt.id, decision.id});
  for (int attempt = 1;; ++attempt) {
    DispatchAdmit(read.receipt, prepared, decision, id);
    CommitRequest commit;
    commit.operation_id = op;
    commit.reason = "commit knowledge dispatch admission before model submission";
    commit.mutations.push_back(TRY(NewUpsert("context_receipt", read.receipt.id, read.receipt)));
    // Ties the write to the copy that was read. Without it a change made in between would be
    // silently overwritten instead of coming back as a stale precondition.
    commit.preconditions.push_back(expectStored(read.stored));
    auto committed = service.store().Commit(ctx, commit);
    if (committed) return std::move(read.receipt);
    // Only a stale precondition is worth another try. With a limit of 3, for example, the receipt
    // is read again at most twice and the third refusal is returned.
    if (!isStalePrecondition(committed.error()) || attempt == kRewriteAttempts)
      return Fail(committed.error());
    // The new copy may differ from the one the decision was made on. That is settled at
    // submission, which computes the manifest again and compares it with the hash in the decision.
    read = TRY(readContextReceipt(service, read.receipt.id));
  }
}

struct SubmissionIdentity {
  std::string request_id;
  std::string provider;
  std::string model;
  std::string purpose;
  std::string session_path;
};

Result<SubmissionIdentity> SubmissionIdentityOf(const SubmitPreparedContextRequest& request) {
  SubmissionIdentity id{
      std::string(strings::TrimSpace(request.request_id)), std::string(strings::TrimSpace(request.provider)),
      std::string(strings::TrimSpace(request.model)), std::string(strings::TrimSpace(request.purpose)),
      std::string(strings::TrimSpace(request.session_path))};
  // The identity fields are judged after trimming, but display and input as they are: a display of
  // one space passes here, since these two are compared by their exact bytes later.
  if (id.request_id.empty() || id.provider.empty() || id.model.empty() || id.purpose.empty() ||
      id.session_path.empty() || request.display.empty() || request.input.empty()) {
    return Fail(Error::New("knowledge context submission requires exact transport identity and bytes"));
  }
  return id;
}

// Checks three parties against each other: the stored decision, the receipt and the submission.
// Provider and model ignore case, so "OpenAI" matches "openai", but purpose does not, so "Chat"
// fails against "chat". The caller passes a manifest hash computed at submission, so a decision
// made over a different manifest does not match.
bool SubmissionMatchesAdmission(const PolicyDecision& decision, const std::string& content_manifest,
                                const ContextReceipt& receipt, const SubmissionIdentity& id) {
  return decision.allowed && decision.operation == "send" && decision.manifest_hash == content_manifest &&
         strings::EqualFold(decision.provider, receipt.provider) &&
         strings::EqualFold(decision.model, receipt.model) &&
         strings::EqualFold(receipt.provider, id.provider) && strings::EqualFold(receipt.model, id.model) &&
         receipt.purpose == id.purpose && decision.purpose == receipt.purpose &&
         sameKnowledgeSessionPath(receipt.session_path, id.session_path);
}

// The receipt with one "sent" entry per assembled entry after all others.
ContextReceipt ReceiptWithSent(ContextReceipt receipt) {
  std::vector<ReceiptEntry> entries = receiptEntries(receipt);
  // The count is fixed before the loop because entries are appended to the same vector. For the
  // stages assembled, cited, assembled it visits three entries and ends with five, the two new
  // ones last.
  const size_t existing = entries.size();
  for (size_t i = 0; i < existing; ++i) {
    // This reference is good until the push_back below, which may move the vector's storage; all
    // copying from it has to happen before that.
    const ReceiptEntry& a = entries[i];
    if (a.stage != "assembled") continue;
    ReceiptEntry sent;
    sent.object_id = a.object_id;
    sent.stage = "sent";
    sent.title = a.title;
    sent.content_hash = a.content_hash;
    sent.source_id = a.source_id;
    sent.source_ids = a.source_ids;
    sent.evidence_id = a.evidence_id;
    sent.evidence_ids = a.evidence_ids;
    sent.speaker_roles = a.speaker_roles;
    // The reason is the one field not taken over from the assembled entry; it says why this entry
    // exists.
    sent.reason = std::string(i18n::text::kStoredReceiptSent.zh);
    entries.push_back(std::move(sent));
  }
  receipt.entries = std::move(entries);
  return receipt;
}

// The receipt is the first and only mutation. SubmitPreparedContext relies on that when it hashes
// mutations[0] to know what was stored.
Result<CommitRequest> ReceiptRewrite(std::string op, std::string reason, const ContextReceipt& receipt,
                                     const ObjectPrecondition& as_read) {
  CommitRequest commit;
  commit.operation_id = std::move(op);
  commit.reason = std::move(reason);
  commit.mutations.push_back(TRY(NewUpsert("context_receipt", receipt.id, receipt)));
  commit.preconditions.push_back(as_read);
  return commit;
}

// Records the "sent" entries on the consumed receipt. When another writer (a citation,
// a preparation) changed it after the consume commit, the entries go onto the stored
// copy while it still carries this submission's request id; otherwise the receipt
// stays consumed without them and the store's refusal comes back.
Result<ContextReceipt> SubmissionRecordSent(const Context& ctx, Service& service, ContextReceipt consumed,
                                            ObjectPrecondition as_read, const std::string& decision_id) {
  const std::string op = stableID("op", {"record-sent", consumed.id, decision_id});
  // Kept apart because consumed is replaced on a retry, and the new copy must be compared with the
  // submission that started this.
  const std::string request_id = consumed.request_id;
  for (int attempt = 1;; ++attempt) {
    // Built from the receipt without "sent" entries on each attempt, so a failed try does not
    // leave its entries behind to be added twice.
    ContextReceipt sent = ReceiptWithSent(consumed);
    CommitRequest commit = TRY(ReceiptRewrite(
        op, "confirm knowledge context dispatch after trusted controller admission", sent, as_read));
    auto committed = service.store().Commit(ctx, commit);
    if (committed) return sent;
    if (!isStalePrecondition(committed.error()) || attempt == kRewriteAttempts)
      return Fail(committed.error());
    // A failed read is not passed on by itself: the caller gets the commit's refusal, the error
    // that began the retry. A different request id means the stored receipt no longer belongs to
    // this submission, so nothing is written to it.
    auto fresh = readContextReceipt(service, consumed.id);
    if (!fresh || fresh->receipt.request_id != request_id) return Fail(committed.error());
    consumed = std::move(fresh->receipt);
    as_read = expectStored(fresh->stored);
  }
}

}  // namespace

// Everything that can fail on the request alone, such as a blank model, is checked before the
// first commit, so such a call leaves the store unchanged.
Result<PreparedContextDispatch> PrepareContextDispatch(const Context& ctx, Service& service,
                                                       const AuthorizeContextRequest& request) {
  StoredReceipt read = TRY(readContextReceipt(service, request.receipt_id));
  const DispatchIdentity id = TRY(DispatchIdentityOf(request));
  PreparedContextDispatch out;
  // Blankness is tested on the trimmed text, but a display that is not blank is kept with its
  // spaces, because these exact bytes are hashed and must be sent back at submission.
  out.display = strings::TrimSpace(request.display).empty() ? read.receipt.query : request.display;
  out.input = TRY(trustedKnowledgeContextInput(out.display, read.receipt));
  // The manifest is computed over a copy that already carries the new hashes, as the stored
  // receipt will at submission. The copy in read stays as it was read for the conditional write.
  ContextReceipt prepared = read.receipt;
  prepared.prepared_display_hash = hashBytes(out.display);
  prepared.prepared_input_hash = hashBytes(out.input);
  const ContextDispatchManifest manifest = TRY(contextDispatchManifest(service, prepared));

  // Committed before the evaluation so that the evaluation can find it. The returned grant is not
  // needed; only a failure matters here.
  TRY(DispatchSendGrant(ctx, service, manifest.source_ids, id));
  out.decision = TRY(EvaluatePolicy(ctx, service,
                                    DispatchSendCheck(manifest.source_ids, prepared.project_id, id.provider,
                                                      id.model, id.purpose, manifest.hash)));
  // A denial returns before the receipt is written, so an earlier admission on it stays in force.
  if (!out.decision.allowed) return Fail(Errorf("knowledge context send denied: %s", out.decision.reason));
  out.receipt = TRY(DispatchCommitAdmission(ctx, service, std::move(read), prepared, out.decision, id));
  return out;
}

Result<ContextReceipt> SubmitPreparedContext(const Context& ctx, Service& service,
                                             const TrustedControllerCallback& callback,
                                             const SubmitPreparedContextRequest& request) {
  // Tested before anything is consumed: calling an empty std::function would throw after the token
  // was already spent.
  if (!callback)
    return Fail(Error::New("knowledge context submission requires a trusted controller callback"));
  // Held until the function returns, through the callback and the recording of the "sent" entries,
  // so another submission that takes this lock cannot pass the consumed check in the meantime.
  auto lock = TRY(service.lockOperation());
  StoredReceipt read = TRY(readContextReceipt(service, request.receipt_id));
  // A reference into read: the edits below change this receipt, while read.stored still describes
  // the copy in the store and serves as the precondition.
  ContextReceipt& receipt = read.receipt;
  const SubmissionIdentity id = TRY(SubmissionIdentityOf(request));
  // A request id on the receipt is the mark of a spent token. The test comes before the byte and
  // decision checks, so a repeat with a complete identity gets this error whatever else differs.
  if (!receipt.request_id.empty())
    return Fail(kErrContextDispatchConsumed);
  // The comparison is over raw bytes, so even one added trailing space is refused.
  if (hashBytes(request.display) != receipt.prepared_display_hash ||
      hashBytes(request.input) != receipt.prepared_input_hash) {
    return Fail(Error::New("knowledge context submission bytes do not match the trusted prepared payload"));
  }
  const std::string decision_id(strings::TrimSpace(request.policy_decision_id));
  // The empty case is tested separately because an empty id would otherwise equal that of a
  // receipt with no decision on it.
  if (decision_id.empty() || decision_id != receipt.policy_decision_id) {
    return Fail(Error::New("knowledge context submission requires its prepared policy decision"));
  }
  PolicyDecision prepared;
  TRY(service.store().Get("policy_decision", decision_id, &prepared));
  const ContextDispatchManifest manifest = TRY(contextDispatchManifest(service, receipt));
  if (!SubmissionMatchesAdmission(prepared, manifest.hash, receipt, id)) {
    return Fail(Error::New("knowledge context submission does not match the prepared admission"));
  }

  // The second check runs against this hash, which takes in the request as well as the content, so
  // its decision belongs to this submission and not just to the prepared content.
  const std::string transport = TRY(contextTransportManifestHash(manifest.hash, receipt, request));
  const PolicyDecision check =
      TRY(EvaluatePolicy(ctx, service,
                         DispatchSendCheck(manifest.source_ids, receipt.project_id, id.provider, id.model,
                                           id.purpose, transport)));
  if (!check.allowed) {
    return Fail(Errorf("knowledge context submission denied at dispatch barrier: %s", check.reason));
  }

  // Both ids go into one commit, so a stored receipt that shows itself consumed by this path also
  // names the decision that let it through.
  receipt.dispatch_decision_id = check.id;
  receipt.request_id = id.request_id;
  CommitRequest consume =
      TRY(ReceiptRewrite(stableID("op", {"consume-context-dispatch", receipt.id, id.request_id}),
                         "consume exact knowledge dispatch token before controller submission", receipt,
                         expectStored(read.stored)));
  // Must come before the callback: if the process dies between the two, the hand-over is lost but
  // cannot happen twice. A receipt changed since it was read makes this commit fail, and then
  // nothing is handed over.
  TRY(service.store().Commit(ctx, consume));
  // The precondition for the next write is computed from the bytes just committed, not from a new
  // read, so a change by another writer during the callback is noticed.
  const ObjectPrecondition consumed =
      expectHash("context_receipt", receipt.id, hashBytes(consume.mutations[0].value));

  // An error leaves here with the token spent and no "sent" entries, so those entries mean that
  // the callback reported success.
  TRY(callback());
  return SubmissionRecordSent(ctx, service, std::move(receipt), consumed, check.id);
}

// Writes a grant but leaves the receipt alone, so it does not make the receipt submittable by
// itself.
Result<PolicyGrant> AuthorizeContextDispatch(const Context& ctx, Service& service,
                                             const AuthorizeContextRequest& request) {
  const ContextReceipt receipt = TRY(GetContextReceipt(service, request.receipt_id));
  const DispatchIdentity id = TRY(DispatchIdentityOf(request));
  std::vector<std::string> sources;
  for (const ReceiptEntry& e : receiptEntries(receipt)) {
    if (e.stage != "assembled") continue;
    // Merges without duplicates: entries resting on {src-a} and {src-a, src-b} give {src-a,
    // src-b}.
    sources = uniqueStrings(sources, TRY(sourceIDsForContextObject(service, e.object_id)));
  }
  // Stops before a grant that would name no source at all.
  if (sources.empty()) return Fail(Error::New("knowledge context authorization has no assembled sources"));
  return DispatchSendGrant(ctx, service, std::move(sources), id);
}

}  // namespace kestrune::knowledge::govern
