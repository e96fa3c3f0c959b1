// A knowledge base for the governance tests: two enabled sources, a claim on a wiki
// page behind the first and a knowledge item behind the second, and a receipt that
// assembled both for one conversation; the service runs on a clock the test moves.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "knowledge/govern/dispatch.h"
#include "knowledge/govern/receipts.h"
#include "knowledge/service_test_world.h"

namespace kestrune::knowledge::govern::testing {

using namespace std::chrono_literals;

// A clock that moves on by a microsecond whenever it is read, so that no two
// decisions share an instant; tests move it further.
class TickingClock : public Clock {
 public:
  explicit TickingClock(Time start) : now_(start) {}
  // Returns the reading from before the step: started at T, two calls give T and T plus one
  // microsecond. The method is const yet moves the clock, which is why the members are mutable.
  Time Now() const override {
    std::lock_guard lock(mu_);
    Time t = now_;
    now_ = now_.Add(1us);
    return t;
  }
  void Advance(std::chrono::nanoseconds d) {
    // Shares the lock with Now, so an advance is not lost between its read and its write when
    // another thread reads the clock.
    std::lock_guard lock(mu_);
    now_ = now_.Add(d);
  }

 private:
  mutable std::mutex mu_;
  mutable Time now_;
};

// Twelve days after the creation time in GovernReceipt, so the receipt already has an age when a
// test starts.
inline const Time kGovernStart = Time::Date(2026, 4, 1, 9, 0, 0, 0);
inline constexpr std::string_view kGovernSession = "/work/sessions/one.jsonl";

inline ReceiptEntry GovernEntry(std::string object, std::string stage, std::string title,
                                std::string content) {
  ReceiptEntry e;
  e.object_id = std::move(object);
  e.stage = std::move(stage);
  e.title = std::move(title);
  e.content = std::move(content);
  // Reads the fields of e because the parameters have been moved from by now. An entry without
  // content gets the hash of its object id, so the "retrieved" and "policy_eligible" entries carry
  // a hash too.
  e.content_hash = hashBytes(e.content.empty() ? e.object_id : e.content);
  return e;
}

// Six entries, two of them assembled: the claim's without sources, evidence or
// roles, with markup in its title and content; the item's with all three.
inline std::vector<ReceiptEntry> GovernEntries() {
  std::vector<ReceiptEntry> out;
  for (const char* stage : {"retrieved", "policy_eligible"}) {
    out.push_back(GovernEntry("claim-a", stage, "Birds", ""));
    out.back().reason = "命中";
  }
  // The content holds both a bare "&" and a ready-made "&amp;", which shows whether escaping runs
  // exactly once over the raw text.
  out.push_back(
      GovernEntry("claim-a", "assembled", "Birds <fly> & swim", "Kestrels <hover> & dive; &amp; stays"));
  for (const char* stage : {"retrieved", "policy_eligible"})
    out.push_back(GovernEntry("item-b", stage, "Field notes", ""));
  // Its sources and evidence agree with the stored item-b, so the block text and a lookup in the
  // store name the same source.
  ReceiptEntry item = GovernEntry("item-b", "assembled", "Field notes", "Seen at dawn.");
  item.source_ids = {"src-b"};
  item.evidence_ids = {"ev-b"};
  item.speaker_roles = {"user", "assistant"};
  out.push_back(item);
  return out;
}

// Leaves the prepared display and input hashes unset. An empty session path gives a receipt that
// sameKnowledgeSessionPath matches with no conversation.
inline ContextReceipt GovernReceipt(std::string id, std::string session_path = std::string(kGovernSession)) {
  ContextReceipt r;
  r.id = std::move(id);
  r.project_id = "proj-1";
  r.session_path = std::move(session_path);
  r.query = "what birds <hover>?";
  r.commit_sequence = 1;
  r.provider = "assembly-provider";
  r.model = "assembly-model";
  r.entries = GovernEntries();
  r.created_at = Time::Date(2026, 3, 20, 9, 0, 0, 0);
  return r;
}

// Builds the stored records first, opens the service on them and only then puts it on the test's
// clock. Prepare, SubmitRequest and Submit chain together: the preparation's receipt, decision and
// texts become the submission, and a test changes one field of that request to see it refused.
class GovernWorld {
 public:
  GovernWorld() {
    Snapshot a = knowledge::testing::WorldSnapshot("snap-a", "src-a");
    Snapshot b = knowledge::testing::WorldSnapshot("snap-b", "src-b");
    w_.Add("source", knowledge::testing::WorldSource("src-a"));
    w_.Add("source", knowledge::testing::WorldSource("src-b"));
    w_.Add("snapshot", a);
    w_.Add("snapshot", b);
    w_.Add("evidence_span", knowledge::testing::WorldSpan("ev-a", a));
    w_.Add("evidence_span", knowledge::testing::WorldSpan("ev-b", b));
    WikiPage page = knowledge::testing::ValidWikiPage("wiki-1");
    page.source_ids = {"src-a"};
    w_.Add("wiki_page", page);
    w_.Add("wiki_revision", knowledge::testing::ValidWikiRevision("revision-1", "wiki-1"));
    Claim claim = knowledge::testing::ValidClaim("claim-a", "wiki-1");
    claim.source_ids = {"src-a"};
    claim.evidence_ids = {"ev-a"};
    w_.Add("claim", claim);
    w_.Add("knowledge_item", knowledge::testing::WorldItem("item-b", {"src-b"}, {"ev-b"}));
    w_.Commit();
    // The receipts go in with a second commit, after the claim and item their entries name are
    // already stored.
    w_.Add("context_receipt", GovernReceipt("receipt-1"));
    w_.Add("context_receipt", GovernReceipt("receipt-nosession", ""));
    w_.Commit();
    service_ = w_.Open();
    service_->setClock(clock_);
  }

  const std::string& state_dir() const { return w_.state_dir(); }
  Service& service() { return *service_; }
  Store& store() { return service_->store(); }
  TickingClock& clock() { return clock_; }
  // Asks the store anew on each call, so a test can compare the values before and after an action
  // to see whether anything was committed.
  uint64_t sequence() { return store().Status().sequence; }
  size_t count(std::string_view type) { return store().List(type)->size(); }
  ContextReceipt Receipt(std::string_view id = "receipt-1") {
    ContextReceipt r;
    // A failed read is reported as a test failure, but the caller still gets a default receipt and
    // the test runs on.
    EXPECT_TRUE(store().Get("context_receipt", id, &r));
    return r;
  }

  static AuthorizeContextRequest PrepareRequest(std::string receipt = "receipt-1", std::string display = "") {
    AuthorizeContextRequest r;
    r.receipt_id = std::move(receipt);
    // The spaces are absent from the provider in SubmitRequest, so the two agree only where the
    // code under test trims.
    r.provider = " openai ";
    r.model = "gpt-5";
    r.purpose = "chat";
    r.display = std::move(display);
    return r;
  }
  PreparedContextDispatch Prepare(std::string receipt = "receipt-1", std::string display = "") {
    auto p =
        PrepareContextDispatch(Context::Background(), *service_, PrepareRequest(std::move(receipt), display));
    EXPECT_TRUE(p) << p.error().Text();
    // On failure the expectation above records the error text, and an empty preparation is
    // returned instead of reading a value that is not there.
    return p.value_or(PreparedContextDispatch{});
  }
  // Display and input are copied from the preparation, so the request carries exactly the prepared
  // texts until a test alters them.
  static SubmitPreparedContextRequest SubmitRequest(const PreparedContextDispatch& p,
                                                    std::string request_id = "req-1") {
    SubmitPreparedContextRequest r;
    r.receipt_id = p.receipt.id;
    r.policy_decision_id = p.decision.id;
    r.request_id = std::move(request_id);
    r.provider = "openai";
    r.model = "gpt-5";
    r.purpose = "chat";
    r.session_path = std::string(kGovernSession);
    r.display = p.display;
    r.input = p.input;
    return r;
  }
  Result<ContextReceipt> Submit(
      const SubmitPreparedContextRequest& request,
      TrustedControllerCallback callback = [] { return Error(); }) {
    return SubmitPreparedContext(Context::Background(), *service_, callback, request);
  }
  // A deletion job, not yet verified, whose barrier hides objects.
  void Bar(std::vector<std::string> objects) {
    // The id is taken before objects is moved away, and the list must not be empty. {"item-b",
    // "claim-a"} gives "deletion-item-b", so two jobs with the same first object share an id.
    const std::string id = "deletion-" + objects.front();
    DeletionJob job = knowledge::testing::WorldJob(id, std::move(objects));
    ASSERT_TRUE(store().Save(Context::Background(), "", "bar", "deletion_job", job.id, job));
  }

 private:
  // Members are destroyed in reverse order, so the service goes first, while the clock and the
  // world it was opened from still exist.
  knowledge::testing::ServiceWorld w_;
  TickingClock clock_{kGovernStart};
  std::unique_ptr<Service> service_;
};

inline size_t CountStage(const ContextReceipt& r, std::string_view stage) {
  size_t n = 0;
  // Each comparison adds 0 or 1; in GovernEntries each of the three stages occurs twice.
  for (const ReceiptEntry& e : receiptEntries(r)) n += e.stage == stage;
  return n;
}

}  // namespace kestrune::knowledge::govern::testing
