// An apply racing a literal-compile capture onto the page it rewrites, under
// ThreadSanitizer: either the apply fails stale and writes nothing, or the capture
// retries on top of it; no revision or claim state of one is lost to the other.
#include <gtest/gtest.h>

#include <map>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "knowledge/compile/apply_test_world.h"

namespace kestrune::knowledge::compile {
namespace {

using testing::ApplyClaim;
using testing::ApplyWorld;
using testing::WorldMust;

// The keyring's bus library is not instrumented, so the audit key lives in memory here.
class RaceSecrets final : public keychain::SecretStore {
 public:
  Result<std::string> Get(const Context&, std::string_view service, std::string_view account) override {
    std::lock_guard lock(mu_);
    auto it = items_.find(std::string(service) + "/" + std::string(account));
    if (it == items_.end()) return Fail(keychain::kErrNotFound);
    return it->second;
  }
  Error Set(const Context&, std::string_view service, std::string_view account, std::string_view secret) override {
    std::lock_guard lock(mu_);
    items_[std::string(service) + "/" + std::string(account)] = std::string(secret);
    return {};
  }
  Error Delete(const Context&, std::string_view service, std::string_view account) override {
    std::lock_guard lock(mu_);
    items_.erase(std::string(service) + "/" + std::string(account));
    return {};
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> items_;
};

capture::CaptureRequest RaceCapture(std::string content) {
  capture::CaptureRequest r = capture::testing::FileRequest(std::move(content), "Race notes");
  r.location = "/race-notes.md";
  r.project_id = std::string(testing::kApplyProject);
  r.compile_literal = true;
  return r;
}

// The page's revisions form one chain ending at its current revision and holding
// every revision in must_hold: a write lost to the other would leave a fork. When
// the apply wrote last, the claims it did not state are retired.
void ExpectOnePageHistory(ApplyWorld& w, const std::string& page_id, const std::vector<std::string>& must_hold,
                          const std::string& apply_derivation) {
  const WikiPage page = w.Get<WikiPage>("wiki_page", page_id);
  std::map<std::string, WikiRevision> revisions;
  for (const WikiRevision& r : WorldMust(listDecoded<WikiRevision>(w.store(), "wiki_revision")))
    if (r.page_id == page_id) revisions.emplace(r.id, r);
  std::string at = page.current_revision_id;
  std::set<std::string> chain;
  for (int64_t number = int64_t(revisions.size()); number >= 1; --number) {
    ASSERT_TRUE(revisions.contains(at)) << at;
    EXPECT_EQ(revisions.at(at).revision, number);
    chain.insert(at);
    at = revisions.at(at).parent_revision_id;
  }
  EXPECT_EQ(at, "");
  for (const std::string& id : must_hold) EXPECT_TRUE(chain.contains(id)) << id;
  for (const std::string& id : page.claim_ids) EXPECT_EQ(w.Get<Claim>("claim", id).lifecycle_state, "active") << id;
  if (revisions.at(page.current_revision_id).derivation_id != apply_derivation) return;
  std::set<std::string> live;
  for (const Claim& c : WorldMust(listDecoded<Claim>(w.store(), "claim")))
    if (c.page_id == page_id && c.lifecycle_state == "active") live.insert(c.id);
  EXPECT_EQ(live, std::set<std::string>(page.claim_ids.begin(), page.claim_ids.end()));
}

TEST(ApplyAIWikiChangeSetStress, AnApplyRacingACaptureOntoItsPageLosesNothing) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    ApplyWorld w(true, std::make_unique<RaceSecrets>());
    WorldMust(w.Capture(RaceCapture("Race notes start here.")));
    const WikiPage target = w.PageTitled("Race notes");
    AIWikiPageChange change =
        ApplyWorld::Page("update", target.title, {ApplyClaim("deploys", "run at", "noon", {w.Evidence(0)})});
    change.target_page_id = target.id;
    const AIWikiChangeSet set = w.Set({change});
    const ApplyChangeSetRequest r = w.Request(set, w.ValidatingRun());
    // Both write with the system clock's time, as in the program. The capture starts
    // once the apply has read its time, so whichever writes second writes later; the
    // capture then races the apply's commit.
    w.service().setClock(SystemClock());

    Result<KnowledgeCompilationReceipt> applied = Fail(Error::New("not run"));
    Result<capture::CaptureResult> captured = Fail(Error::New("not run"));
    std::promise<void> checked;
    std::atomic<bool> released{false};
    auto release = [&] {
      if (!released.exchange(true)) checked.set_value();
    };
    ApplyTestHooks hooks;
    hooks.before_commit = release;
    std::thread apply([&] {
      applied = applyAIWikiChangeSet(w.ctx(), w.service(), set, r, hooks);
      release();  // an apply that failed before its commit must not hold the capture back
    });
    std::thread capture([&] {
      checked.get_future().wait();
      captured = w.Capture(RaceCapture(Sprintf("Race notes, round %d, go on.", round)));
    });
    apply.join();
    capture.join();
    ASSERT_TRUE(captured.has_value()) << captured.error().Text();
    const std::string derivation = stableID("derivation", {"ai-wiki-change-set", r.operation_id});
    std::vector<std::string> must_hold;
    for (const WikiRevision& rev : WorldMust(listDecoded<WikiRevision>(w.store(), "wiki_revision"))) {
      if (rev.page_id != target.id) continue;
      if (rev.derivation_id == derivation || rev.body.find(Sprintf("round %d", round)) != std::string::npos)
        must_hold.push_back(rev.id);
    }
    if (applied) {
      EXPECT_EQ(must_hold.size(), 2u) << "the capture's and the apply's revisions";
    } else {
      EXPECT_EQ(applied.error().Text(), "knowledge commit observation is stale");
      EXPECT_FALSE(w.store().Get("compilation_receipt", stableID("compilation-receipt", {r.operation_id})));
      EXPECT_EQ(must_hold.size(), 1u) << "the capture's revision";
    }
    ExpectOnePageHistory(w, target.id, must_hold, derivation);
  }
}

}  // namespace
}  // namespace kestrune::knowledge::compile
