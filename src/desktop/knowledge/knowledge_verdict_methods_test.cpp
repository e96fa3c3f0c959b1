// The library's verdict methods over the App's real store: each success announced
// with the id its event names, refusals passed unchanged with nothing
// announced, and an unavailable service refusing every method with the opener's text.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "boot/test_util.h"
#include "desktop/knowledge/knowledge_app.h"
#include "desktop/knowledge/knowledge_owners_test_util.h"
#include "event/event.h"
#include "knowledge/assembly/assembly.h"
#include "knowledge/service_test_world.h"
#include "platform/shell/recording.h"

namespace kestrune::desktop {
namespace {

using namespace std::chrono_literals;
using VerdictChanges = std::vector<std::pair<std::string, std::string>>;

// Two contradicting items, a proposal of a third, and a suspected conflict between claims.
void SeedVerdicts(knowledge::Service& service) {
  using namespace knowledge::testing;
  // The records are gathered into one list and committed together at the end. They refer to each
  // other by id: the span to the snapshot, the items to source and span, the claims to the page,
  // the conflict to the claims. Renaming one id means renaming it wherever it is cited.
  knowledge::Snapshot snap = WorldSnapshot("snap-verdict", "src-verdict");
  std::vector<knowledge::CommitValue> values;
  values.push_back(knowledge::MakeCommitValue("source", "src-verdict", WorldSource("src-verdict")).value());
  values.push_back(knowledge::MakeCommitValue("snapshot", snap.id, snap).value());
  values.push_back(knowledge::MakeCommitValue("evidence_span", "ev-verdict", WorldSpan("ev-verdict", snap)).value());
  // Both start as "suspected", so the "resolved" that the keep_both verdict returns later is a
  // real change of state.
  for (const char* id : {"item-x", "item-y"}) {
    knowledge::KnowledgeItem item = WorldItem(id, {"src-verdict"}, {"ev-verdict"});
    item.conflict_state = "suspected";
    values.push_back(knowledge::MakeCommitValue("knowledge_item", id, item).value());
  }
  knowledge::Candidate c = ValidCandidate("candidate-plain");
  c.workflow.clear();
  c.proposed_type = "knowledge_item";
  // item-z is committed only as the encoded payload of this candidate, not as an item of its own.
  c.proposed_object.bytes = knowledge::EncodePayload(WorldItem("item-z", {"src-verdict"}, {"ev-verdict"})).value();
  values.push_back(knowledge::MakeCommitValue("candidate", c.id, c).value());
  knowledge::WikiPage page = ValidWikiPage("wiki-verdict");
  // The page names its current revision before that revision exists in the list; the revision
  // follows under the same id and points back at the page.
  page.current_revision_id = "revision-verdict";
  page.source_ids = {"src-verdict"};
  values.push_back(knowledge::MakeCommitValue("wiki_page", page.id, page).value());
  values.push_back(knowledge::MakeCommitValue("wiki_revision", "revision-verdict",
                                              ValidWikiRevision("revision-verdict", page.id))
                       .value());
  for (const char* id : {"claim-verdict-1", "claim-verdict-2"}) {
    knowledge::Claim claim = ValidClaim(id, page.id);
    claim.evidence_ids = {"ev-verdict"};
    values.push_back(knowledge::MakeCommitValue("claim", id, claim).value());
  }
  knowledge::ClaimConflict conflict = ValidClaimConflict("claim-conflict-verdict");
  conflict.claim_ids = {"claim-verdict-1", "claim-verdict-2"};
  conflict.evidence_ids = {"ev-verdict"};
  values.push_back(knowledge::MakeCommitValue("claim_conflict", conflict.id, conflict).value());
  // The ASSERT macros return from the function they stand in, which is why this helper returns
  // void.
  auto done = knowledge::commitValues(Context::Background(), service.store(), "", "verdict methods", values);
  ASSERT_TRUE(done) << done.error().Text();
}

// Runs the verdict methods by their bound names and reads back what the window heard. A test
// either calls Started for a seeded store or, to change the seams first, does the startup steps
// itself.
class KnowledgeVerdictMethodsTest : public boot::testing::BootTest {
 protected:
  KnowledgeVerdictMethodsTest() { WriteUserConfig(); }
  // The body runs before any member is destroyed, so the shutdown still finds the window alive.
  ~KnowledgeVerdictMethodsTest() override { app_->ShutdownForExit(); }

  // Seeds through a service of its own over the test's state directory. The inner block ends that
  // service before the App starts, so the two are not held at the same time.
  void Started() {
    {
      auto earlier = knowledge::assembly::OpenService(home_.Join("state"));
      ASSERT_TRUE(earlier) << earlier.error().Text();
      SeedVerdicts(**earlier);
    }
    app_->Startup(window_);
    methods_ = app_->Methods();
  }
  // An unbound name comes back as an error like any refusal, so a test sees it in the compared
  // text.
  Result<Json> Call(const std::string& name, Json args) {
    auto found = methods_.find(name);
    if (found == methods_.end()) return Fail(Errorf("%s is not bound", name));
    return found->second(Context::Background(), args);
  }
  // Polls until at least n events have arrived or 60 seconds have passed. It returns all of them,
  // not just n, so that an exact comparison also catches one too many that has arrived by then.
  VerdictChanges Changes(size_t n) {
    VerdictChanges out;
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      // Each pass reads the whole recording again. Without the clearing, one event seen in the
      // first pass and three in the second would count as four.
      out.clear();
      for (const auto& e : window_.Events())
        if (e.name == "knowledge:changed") out.emplace_back(e.payload["kind"], e.payload["id"]);
      if (out.size() >= n) break;
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_GE(out.size(), n) << "awaited " << n << " knowledge:changed events";
    return out;
  }

  // Declared first, so that it outlives the owners and the tasks they end on their way out.
  shell::RecordingWindow window_;
  std::unique_ptr<testing::KnowledgeOwners> app_ = std::make_unique<testing::KnowledgeOwners>();
  shell::Methods methods_;
};

TEST_F(KnowledgeVerdictMethodsTest, RefusalsPassUnchangedAndSuccessesAreAnnounced) {
  Started();
  struct Case {
    const char* method;
    Json args;
    // Looked for anywhere in the error text, so the expected wording need not be the whole
    // message.
    std::string want;
  } refused[] = {
      {"KnowledgeSetLifecycle", Json::array({"item-x", "draft"}), R"(unsupported knowledge lifecycle "draft")"},
      {"KnowledgeSetLifecycle", Json::array({"item-x"}), "argument 2 must be a text"},
      {"KnowledgeResolveConflict", Json::array({"item-x"}), "argument 1 must be a conflict resolution"},
      {"KnowledgeResolveConflict", Json::array({Json{{"itemIds", {"item-x", "item-x"}}, {"resolution", "keep_both"}}}),
       "conflict resolution requires at least two knowledge items"},
      {"KnowledgeResolveClaimConflict", Json::array({Json{{"conflictId", "claim-conflict-none"}, {"resolution", "supersede"}}}),
       "knowledge object not found"},
      {"KnowledgeResolveClaimConflict", Json::array({Json{{"conflictId", "c"}, {"scopeAmendments", "all"}}}),
       R"(json: cannot unmarshal string into field "scopeAmendments" of type object)"},
      {"KnowledgeResolveCandidate", Json::array({"candidate-plain"}), "argument 2 must be true or false"},
  };
  // Nothing is awaited here. That the refusals stayed silent is shown by the last comparison: an
  // event from one of them would stand ahead of the three expected.
  for (const Case& c : refused) {
    auto got = Call(c.method, c.args);
    ASSERT_FALSE(got) << c.method << " " << c.args;
    EXPECT_NE(got.error().Text().find(c.want), std::string::npos) << c.method << ": " << got.error().Text();
  }
  // The ids are sent as y, x on purpose: the event below must name them in the order sent,
  // "item-y,item-x", not sorted.
  auto both = Call("KnowledgeResolveConflict",
                   Json::array({Json{{"itemIds", {"item-y", "item-x"}}, {"resolution", "keep_both"}}}));
  ASSERT_TRUE(both) << both.error().Text();
  EXPECT_EQ((*both)[0]["conflictState"], "resolved");
  auto archived = Call("KnowledgeSetLifecycle", Json::array({"item-x", "archived"}));
  ASSERT_TRUE(archived) << archived.error().Text();
  EXPECT_EQ((*archived)["lifecycleState"], "archived");
  // The same candidate was refused above for its missing second argument; accepting it now shows
  // that the refusal left it open.
  auto accepted = Call("KnowledgeResolveCandidate", Json::array({"candidate-plain", true}));
  ASSERT_TRUE(accepted) << accepted.error().Text();
  EXPECT_EQ((*accepted)["resolution"], "accepted");
  // The expected order is the order of the three successful calls above, so moving one of them
  // means moving its entry here.
  EXPECT_EQ(Changes(3), (VerdictChanges{{"conflict_resolved", "item-y,item-x"},
                                        {"lifecycle", "item-x"},
                                        {"candidate_resolved", "candidate-plain"}}));
}

// The service trims the conflict id it was sent; the event names the conflict it returned.
TEST_F(KnowledgeVerdictMethodsTest, AJudgedClaimConflictIsAnnouncedWithTheIdTheServiceReturned) {
  Started();
  // The blanks around the id are the point: " claim-conflict-verdict " goes in, and both the
  // result and the event must carry the id without them.
  auto deferred = Call("KnowledgeResolveClaimConflict",
                       Json::array({Json{{"conflictId", " claim-conflict-verdict "}, {"resolution", "defer"}}}));
  ASSERT_TRUE(deferred) << deferred.error().Text();
  EXPECT_EQ((*deferred)["id"], "claim-conflict-verdict");
  EXPECT_EQ(Changes(1), (VerdictChanges{{"claim_conflict_resolved", "claim-conflict-verdict"}}));
}

TEST_F(KnowledgeVerdictMethodsTest, AnUnavailableServiceFailsEveryVerdictWithTheOpenersText) {
  KnowledgeDesktopSeams seams;
  seams.resolve_roots = []() -> Result<config::UserRoots> {
    return Fail(Error::New("Kestrune configuration directory is unavailable"));
  };
  // A returned error counts as true, so ASSERT_FALSE means the seams were accepted. They are
  // replaced before Startup, so the App starts with the failing roots already in place.
  ASSERT_FALSE(app_->knowledge()->ReplaceSeamsForTesting(std::move(seams)));
  app_->Startup(window_);
  methods_ = app_->Methods();
  for (const char* method : {"KnowledgeResolveCandidate", "KnowledgeResolveClaimConflict", "KnowledgeResolveConflict",
                             "KnowledgeSetLifecycle"}) {
    // No arguments are passed, yet the text is the opener's and not one about a missing argument:
    // the unavailable service is reported before the arguments are judged.
    auto got = Call(method, Json::array());
    ASSERT_FALSE(got) << method;
    EXPECT_EQ(got.error().Text(), "Orvel Knowledge unavailable: Kestrune configuration directory is unavailable")
        << method;
  }
  // An event sent by hand closes the recording. Were one of the four failed calls announced, it
  // would come before the probe and break the comparison, so no waiting for silence is needed.
  app_->knowledge()->EmitKnowledgeChanged("probe", "p");
  EXPECT_EQ(Changes(1), (VerdictChanges{{"probe", "p"}}));
}

}  // namespace
}  // namespace kestrune::desktop
