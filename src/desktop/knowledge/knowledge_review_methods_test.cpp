// The library's decision on a wiki page a model proposed, over the App's real store:
// accepted, the page is written and the change announced with the id as the page
// sent it; the service's refusals reach the page unchanged and announce nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "boot/test_util.h"
#include "desktop/knowledge/knowledge_app.h"
#include "desktop/knowledge/knowledge_owners_test_util.h"
#include "event/event.h"
#include "knowledge/assembly/assembly.h"
#include "knowledge/ids.h"
#include "knowledge/search/ai_synthesis.h"
#include "platform/shell/recording.h"

namespace kestrune::desktop {
namespace {

using namespace std::chrono_literals;

// A source with one evidence span, and a proposal over it staged as candidate_id.
void SeedReviewCandidate(knowledge::Service& service, const std::string& candidate_id) {
  const Time at = Time::Date(2026, 3, 2, 10, 0, 0, 0);
  knowledge::Source src;
  src.id = "src-review";
  src.type = "file";
  src.title = "Harbour notes";
  src.lineage_id = "lineage-review";
  src.authorized_ops = {"read", "index"};
  src.created_at = src.updated_at = at;
  knowledge::Snapshot snap;
  snap.id = "snap-review";
  snap.source_id = src.id;
  snap.content = "The harbour closes at dusk.";
  // The snapshot and its span carry the same hash because the span's text is the whole content:
  // its end is the byte length, 27 for this sentence.
  snap.content_hash = knowledge::hashBytes(snap.content);
  snap.observed_at = at;
  snap.version = 1;
  knowledge::EvidenceSpan span;
  span.id = "ev-review";
  span.snapshot_id = snap.id;
  span.end = static_cast<int64_t>(snap.content.size());
  span.span_hash = knowledge::hashBytes(snap.content);
  knowledge::search::AIWikiSynthesisRequest r;
  r.page_kind = "topic";
  r.title = "Harbour timetable";
  r.summary = "When the harbour is open.";
  r.body = "The harbour closes at dusk.";
  r.source_ids = {src.id};
  // The claim cites the evidence span by id, and the candidate lists that same id below, so all
  // three must change together.
  r.claims = {{"harbour", "closes at", "dusk", {}, {span.id}}};
  r.provider = "openai";
  r.model = "gpt-test";
  r.risk = "medium";
  knowledge::Candidate c;
  c.id = candidate_id;
  c.workflow = "ai_wiki_synthesis";
  c.proposed_type = "wiki_page";
  // The proposal travels inside the candidate as serialized JSON. The title set above is what the
  // test later expects on the accepted page.
  c.proposed_object.bytes = Marshal(Json(r)).value();
  c.evidence_ids = std::vector<std::string>{span.id};
  c.risk = "medium";
  c.reason = "AI 建议更新知识内容，需要核验";
  c.created_at = at;
  // The records refer to one another by id (snapshot to source, span to snapshot, candidate to
  // span), so all four go to the store in a single commit.
  std::vector<knowledge::CommitValue> values;
  values.push_back(knowledge::MakeCommitValue("source", src.id, src).value());
  values.push_back(knowledge::MakeCommitValue("snapshot", snap.id, snap).value());
  values.push_back(knowledge::MakeCommitValue("evidence_span", span.id, span).value());
  values.push_back(knowledge::MakeCommitValue("candidate", c.id, c).value());
  auto done = knowledge::commitValues(Context::Background(), service.store(), "", "review knowledge", values);
  ASSERT_TRUE(done) << done.error().Text();
}

class KnowledgeReviewMethodsTest : public boot::testing::BootTest {
 protected:
  KnowledgeReviewMethodsTest() { WriteUserConfig(); }
  // This body runs before any member is destroyed, so the app shuts down while the window and the
  // method table still exist.
  ~KnowledgeReviewMethodsTest() override { app_->ShutdownForExit(); }

  void Started() {
    {
      // The inner block ends the lifetime of this handle on the store before Startup runs, so the
      // app finds the candidate already stored.
      auto earlier = knowledge::assembly::OpenService(home_.Join("state"));
      ASSERT_TRUE(earlier) << earlier.error().Text();
      SeedReviewCandidate(**earlier, "candidate-review");
    }
    app_->Startup(window_);
    methods_ = app_->Methods();
  }
  Result<Json> Call(Json args) {
    // Calling by bound name takes the page's route into the app. An absent name becomes an error
    // whose text matches none of the expected refusals, so a lost binding fails the test.
    auto found = methods_.find("KnowledgeResolveAIWikiSynthesis");
    if (found == methods_.end()) return Fail(Error::New("KnowledgeResolveAIWikiSynthesis is not bound"));
    return found->second(Context::Background(), args);
  }
  std::vector<std::pair<std::string, std::string>> Changes(size_t n) {
    std::vector<std::pair<std::string, std::string>> out;
    // Polls because the event may arrive after the call has returned. Each pass rebuilds the list
    // from everything recorded so far, hence the clear; it ends once n matches are seen or after
    // 60 seconds.
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      out.clear();
      for (const auto& e : window_.Events())
        if (e.name == "knowledge:changed") out.emplace_back(e.payload["kind"], e.payload["id"]);
      if (out.size() >= n) break;
      std::this_thread::sleep_for(2ms);
    }
    // A fatal assertion cannot be used in a function that returns a value, so a timeout is
    // recorded here and the short list still goes back to the caller.
    EXPECT_GE(out.size(), n) << "awaited " << n << " knowledge:changed events";
    return out;
  }

  // Declared first, so that it outlives the owners and the tasks they end on their way out.
  shell::RecordingWindow window_;
  std::unique_ptr<testing::KnowledgeOwners> app_ = std::make_unique<testing::KnowledgeOwners>();
  shell::Methods methods_;
};

TEST_F(KnowledgeReviewMethodsTest, RefusalsPassUnchangedAndAnAcceptanceIsAnnouncedWithTheIdSent) {
  Started();
  struct Case {
    Json args;
    std::string want;
  } refused[] = {
      {Json::array({"candidate-none", true}), "knowledge object not found"},
      {Json::array({"candidate-review"}), "argument 2 must be true or false"},
      {Json::array({7, true}), "argument 1 must be a text"},
  };
  // The refusals run first, while the seeded candidate is still undecided; the second case names
  // it but leaves out the decision.
  for (const Case& c : refused) {
    auto got = Call(c.args);
    ASSERT_FALSE(got) << c.args;
    EXPECT_EQ(got.error().Text(), c.want) << c.args;
  }
  // The spaces around the id are deliberate: the call must still find the candidate stored without
  // them.
  auto accepted = Call(Json::array({" candidate-review ", true}));
  ASSERT_TRUE(accepted) << accepted.error().Text();
  EXPECT_EQ((*accepted)["applied"], true);
  EXPECT_EQ((*accepted)["candidate"]["resolution"], "accepted");
  EXPECT_EQ((*accepted)["page"]["title"], "Harbour timetable");
  // The whole list is compared, so an event already recorded for a refusal would fail here too.
  // The id keeps its spaces, as sent.
  EXPECT_EQ(Changes(1), (std::vector<std::pair<std::string, std::string>>{
                            {"ai_wiki_synthesis_resolved", " candidate-review "}}));
}

}  // namespace
}  // namespace kestrune::desktop
