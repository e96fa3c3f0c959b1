// The knowledge bridge over its owners as the App composes them, no App: the lazy
// open of the real store under the test's state home, its sticky failures, the tab
// helpers, the model identity and the "knowledge:changed" events through the
// recording window. The App's shutdown closing its own bridge is tried on the App
// (knowledge_app_shutdown_test.cpp).
#include "desktop/knowledge/knowledge_app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "boot/test_util.h"
#include "desktop/knowledge/knowledge_owners_test_util.h"
#include "desktop/knowledge/knowledge_project_id.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_steps.h"
#include "event/event.h"
#include "knowledge/assembly/assembly.h"
#include "knowledge/ids.h"
#include "knowledge/schema.h"
#include "knowledge/search/lint.h"
#include "knowledge/search/wiki.h"
#include "knowledge/search/wiki_backfill.h"
#include "platform/shell/recording.h"

namespace kestrune::desktop {
namespace {

using namespace std::chrono_literals;

// A real service that also runs one background task of its own, standing for the
// continuous set refresh, which reports when it has ended.
struct TaskedService {
  // Shared with the background task, which holds its own copy, so the task can still set the flag
  // if the service outlives this struct, and a test can read it after the service is gone.
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  // Atomic because whichever of several calling threads wins the lazy open is the one that raises
  // it. It goes up before the open is tried, so failed attempts count too.
  std::atomic<int> opens{0};

  Result<std::unique_ptr<knowledge::Service>> Open(std::string_view state_home) {
    ++opens;
    // A failed open returns its error here, before any task has been started.
    auto service = TRY(knowledge::assembly::OpenService(state_home));
    // The task blocks until the service's task context ends and only then sets the flag. A set
    // flag therefore shows that the service was closed and that its task ran to its end, not
    // merely that it was told to stop.
    service->tasks().Go([ended = ended](const Context& ctx) {
      ctx.Wait();
      *ended = true;
    });
    return service;
  }
};

// Each test gets fresh owners. Member initialisers run before the constructor's body, so app_
// already exists when the user configuration is written. Tests that need other seams build a
// second KnowledgeDesktop over *app_ and leave the one inside app_ unopened.
class KnowledgeBridgeTest : public boot::testing::BootTest {
 protected:
  KnowledgeBridgeTest() { WriteUserConfig(); }
  std::unique_ptr<testing::KnowledgeOwners> app_ = std::make_unique<testing::KnowledgeOwners>();
};

// Forces the two first calls to overlap: the opener is held inside open_service until thread b has
// announced that it is about to call. If b itself wins the race the flag is already set and
// nothing waits; in either order there must be one open and one shared service.
TEST_F(KnowledgeBridgeTest, TheAppOpensTheStoreOnceForConcurrentFirstCalls) {
  TaskedService tasked;
  // These locals are declared before the bridge because its open_service seam refers to them; they
  // must outlive it.
  std::mutex mu;
  std::condition_variable cv;
  bool second_calling = false;
  KnowledgeDesktop bridge(*app_, {.open_service = [&](std::string_view home) {
                                   std::unique_lock lock(mu);
                                   // The wait has a limit so that a bridge which never lets the
                                   // second call through ends in a failed test and not in a hang.
                                   cv.wait_for(lock, 60s, [&] { return second_calling; });
                                   return tasked.Open(home);
                                 }});
  std::shared_ptr<knowledge::Service> first, second;
  std::thread a([&] { first = bridge.OrvelKnowledge().value_or(nullptr); });
  std::thread b([&] {
    {
      // The lock must be released before b calls the bridge. If b kept it while blocked on the
      // bridge's own lock, the opener could not get mu back to leave its wait, and both threads
      // would stand still.
      std::lock_guard lock(mu);
      second_calling = true;
    }
    cv.notify_all();
    second = bridge.OrvelKnowledge().value_or(nullptr);
  });
  // Joining both threads comes before reading first and second, which the threads write without a
  // lock.
  a.join();
  b.join();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(tasked.opens, 1);
  EXPECT_EQ(first->store().Root(), home_.Join("state") + "/knowledge/v1");
  EXPECT_EQ(bridge.OrvelKnowledge().value_or(nullptr), first);
  // The open installed the schema its backfill ensures.
  EXPECT_GT(first->GetStoreStatus().sequence, 0u);
  // Counted again after the later call above, which must have returned the kept service without
  // opening another.
  EXPECT_EQ(tasked.opens, 1);
}

TEST_F(KnowledgeBridgeTest, RootsThatCannotBeResolvedFailEveryCallAlike) {
  // Counts how often the roots are asked for; a sticky failure leaves it at 1 however many calls
  // follow.
  int resolves = 0;
  KnowledgeDesktop bridge(*app_, {.resolve_roots = [&]() -> Result<config::UserRoots> {
                                   ++resolves;
                                   return Fail(Error::New("Kestrune configuration directory is unavailable"));
                                 }});
  auto first = bridge.OrvelKnowledge();
  ASSERT_FALSE(first);
  // The bridge puts its own prefix before the cause. A failure of the roots reads "unavailable",
  // while a failure of the backfill reads "migration unavailable", so the text tells which stage
  // of the open failed.
  EXPECT_EQ(first.error().Text(),
            "Orvel Knowledge unavailable: Kestrune configuration directory is unavailable");
  for (int i = 0; i < 3; ++i) {
    auto again = bridge.OrvelKnowledge();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Text(), first.error().Text());
  }
  // A tab's project needs no roots once the open has failed.
  EXPECT_EQ(bridge.ProjectIDFor(nullptr, "project"), "");
  // One resolve for four opens and one project lookup: the lookup, too, works from the kept
  // failure instead of asking for the roots again.
  EXPECT_EQ(resolves, 1);
  // The failure comes before the store is made, so it must leave no directory behind in the state
  // home.
  EXPECT_FALSE(std::filesystem::exists(home_.Join("state/knowledge")));
}

// A failing backfill leaves no service behind: the one made is closed, its task
// ended, before the error is kept.
TEST_F(KnowledgeBridgeTest, AFailingBackfillClosesTheNewServiceAndSticks) {
  TaskedService tasked;
  int backfills = 0;
  KnowledgeDesktop bridge(*app_, {.open_service = [&](std::string_view home) { return tasked.Open(home); },
                                  .backfill = [&](const Context&, knowledge::Service&) {
                                    ++backfills;
                                    return Error::New("wiki page schema cannot be upgraded");
                                  }});
  auto first = bridge.OrvelKnowledge();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "Orvel Knowledge migration unavailable: wiki page schema cannot be upgraded");
  // Read straight after the failed call, with no waiting. That holds only because the bridge
  // closes the service, and so joins its task, before it returns the error.
  EXPECT_TRUE(*tasked.ended);
  EXPECT_EQ(bridge.OrvelKnowledge().error().Text(), first.error().Text());
  // The second call must neither open the store again nor, as the next line checks, run the
  // backfill again.
  EXPECT_EQ(tasked.opens, 1);
  EXPECT_EQ(backfills, 1);
}

// A backfill that went through all but one item opens the service: the library is
// not closed for good over one item, and each later open is the same service.
// Anything short of a run that went through still sticks.
TEST_F(KnowledgeBridgeTest, ABackfillThatLeftOneItemBehindStillOpensTheService) {
  // Both cases fail with the same text and the same single failed item; they differ only in
  // finished. The bridge therefore has to decide from the progress carried in the error, not from
  // its message.
  struct Case {
    std::string name;
    bool finished;
    bool opens;
  } cases[] = {{"went through, one item left", true, true}, {"stopped before the end", false, false}};
  for (const Case& c : cases) {
    // A new service counter and a new bridge for each case, since a bridge keeps its first outcome
    // and would carry it into the next case.
    TaskedService tasked;
    int backfills = 0;
    KnowledgeDesktop bridge(*app_, {.open_service = [&](std::string_view home) { return tasked.Open(home); },
                                    .backfill = [&](const Context&, knowledge::Service&) {
                                      ++backfills;
                                      const Error refused = Error::New("knowledge object precondition failed");
                                      // With finished true this says that the run reached its end
                                      // and left item-1 behind, so the open succeeds. With
                                      // finished false the same record means that the run stopped
                                      // early, and the open must fail.
                                      knowledge::search::WikiBackfillProgress progress{
                                          .count = 3,
                                          .failures = {{.kind = "knowledge_item", .id = "item-1", .title = "Tides",
                                                        .error = refused}},
                                          .finished = c.finished};
                                      // The backfill returns an error in both cases; the progress
                                      // travels as its detail, and the item's refusal is kept as
                                      // its cause.
                                      return Error::WithDetail(refused.Text(), std::move(progress), {refused});
                                    }});
    auto first = bridge.OrvelKnowledge();
    EXPECT_EQ(first.has_value(), c.opens) << c.name;
    auto again = bridge.OrvelKnowledge();
    EXPECT_EQ(again.has_value(), c.opens) << c.name;
    if (first && again) {
      // Compares the addresses of the two services: a second service over the same store would
      // also count as opened, but not as the same one.
      EXPECT_EQ(first->get(), again->get()) << c.name;
    }
    if (!first) {
      EXPECT_EQ(first.error().Text(), "Orvel Knowledge migration unavailable: knowledge object precondition failed");
    }
    // One run in both cases: neither a failed open nor one that left an item behind makes the next
    // call try the backfill again.
    EXPECT_EQ(backfills, 1) << c.name;
  }
}

// Older knowledge in the store of the state home: an item without a page and a page
// on no schema. Times are fixed so the store accepts every reference.
void SeedLegacyKnowledge(knowledge::Service& service, const std::string& suffix) {
  const Time at = Time::Date(2026, 3, 2, 10, 0, 0, 0);
  knowledge::Source src;
  src.id = "src-" + suffix;
  src.type = "file";
  src.title = "Harbour notes";
  src.lineage_id = "lineage-" + suffix;
  src.authorized_ops = {"read", "index"};
  src.created_at = src.updated_at = at;
  knowledge::Snapshot snap;
  snap.id = "snap-" + suffix;
  snap.source_id = src.id;
  snap.content = "The harbour closes at dusk. Boats leave at dawn.";
  // The snapshot's hash is taken from this very text, and the span and the item below reuse it, so
  // changing the text here keeps them all in agreement.
  snap.content_hash = knowledge::hashBytes(snap.content);
  snap.mime = "text/markdown";
  snap.observed_at = at;
  snap.version = 1;
  knowledge::EvidenceSpan span;
  span.id = "ev-" + suffix;
  span.snapshot_id = snap.id;
  // The span covers the whole content: its end is 48, the size of the text in bytes, and the text
  // has no line break, so its first and last line are both 1. Its hash is therefore the hash of
  // the full content.
  span.end = static_cast<int64_t>(snap.content.size());
  span.line_start = span.line_end = 1;
  span.span_hash = knowledge::hashBytes(snap.content);
  knowledge::KnowledgeItem item;
  item.id = "item-" + suffix;
  item.kind = "note";
  item.capture_mode = "user_saved";
  item.title = "Harbour " + suffix;
  item.body = snap.content;
  item.source_ids = {src.id};
  item.evidence_ids = {span.id};
  item.assertion_state = "extracted";
  item.support_state = "single_lineage";
  item.conflict_state = "clear";
  item.validity_state = "current";
  item.lifecycle_state = "active";
  item.created_at = item.updated_at = at;
  // All four records go into one commit, each placed after the records it refers to: the snapshot
  // after its source, the span after its snapshot, the item last.
  std::vector<knowledge::CommitValue> values;
  values.push_back(knowledge::MakeCommitValue("source", src.id, src).value());
  values.push_back(knowledge::MakeCommitValue("snapshot", snap.id, snap).value());
  values.push_back(knowledge::MakeCommitValue("evidence_span", span.id, span).value());
  values.push_back(knowledge::MakeCommitValue("knowledge_item", item.id, item).value());
  auto done = knowledge::commitValues(Context::Background(), service.store(), "", "legacy knowledge", values);
  // A fatal assertion leaves only this helper, not the test that called it; the caller goes on and
  // fails at its own checks.
  ASSERT_TRUE(done) << done.error().Text();
}

// Pages of the service whose sources include source_id.
size_t PagesCiting(knowledge::Service& service, const std::string& source_id) {
  // Archived and trashed pages are listed as well, so a page the backfill had hidden would still
  // be counted.
  auto pages = knowledge::search::ListWikiPages(service, {.project_id = "", .include_archived = true,
                                                         .include_trashed = true});
  EXPECT_TRUE(pages) << pages.error().Text();
  size_t n = 0;
  // A failed listing is reported above and then counts as no pages. The sum is of mentions, so a
  // page naming the source twice adds two; a result of 1 means one page that cites it once.
  for (const knowledge::WikiPage& p : pages.value_or(std::vector<knowledge::WikiPage>{}))
    n += std::count(p.source_ids.begin(), p.source_ids.end(), source_id);
  return n;
}

// The program's open runs the real backfill: older knowledge has a readable page on
// the active schema before the first call returns, and the workbench load runs it
// again for what arrived since.
TEST_F(KnowledgeBridgeTest, TheOpenAndTheWorkbenchBackfillReadablePages) {
  {
    // The enclosing block ends this service before the bridge opens its own over the same state
    // home, so the bridge finds the older knowledge in the store and not in a service still
    // running.
    auto earlier = knowledge::assembly::OpenService(home_.Join("state"));
    ASSERT_TRUE(earlier) << earlier.error().Text();
    SeedLegacyKnowledge(**earlier, "a");
  }
  auto service = app_->knowledge()->OrvelKnowledge();
  ASSERT_TRUE(service) << service.error().Text();
  EXPECT_EQ(PagesCiting(**service, "src-a"), 1u);
  auto pages = knowledge::search::ListWikiPages(**service, {});
  ASSERT_TRUE(pages) << pages.error().Text();
  ASSERT_EQ(pages->size(), 1u);
  EXPECT_EQ(pages->at(0).schema_id, knowledge::kBuiltInKnowledgeSchemaID);
  // The seeded source has no processing status set; the backfill that made its page is also what
  // marked it.
  EXPECT_EQ((*service)->GetSource("src-a").value().processing_status, "compiled");

  // Knowledge that arrives later gets its page at the next workbench load.
  SeedLegacyKnowledge(**service, "b");
  // Taken after the second seeding, so that any growth seen later comes from the workbench load
  // and not from the seeding itself.
  const uint64_t before = (*service)->GetStoreStatus().sequence;
  // Committing to a service that is already open makes no page by itself, which leaves the next
  // workbench load something to do.
  EXPECT_EQ(PagesCiting(**service, "src-b"), 0u);
  auto m = app_->Methods();
  (void)m["KnowledgeWorkbench"](Context::Background(), Json::array());
  EXPECT_EQ(PagesCiting(**service, "src-b"), 1u);
  EXPECT_GT((*service)->GetStoreStatus().sequence, before);
  // A third load finds nothing left to do.
  const uint64_t settled = (*service)->GetStoreStatus().sequence;
  (void)m["KnowledgeWorkbench"](Context::Background(), Json::array());
  // The sequence grew when the earlier load wrote its page, so an unchanged one shows that this
  // load committed nothing.
  EXPECT_EQ((*service)->GetStoreStatus().sequence, settled);
}

// Through the App's bound methods the real assembly answers: the overview and the
// workbench show no health check before the first lint, and the newest report's
// score and counts after it.
TEST_F(KnowledgeBridgeTest, TheBoundMethodsReachTheProgramsService) {
  auto m = app_->Methods();
  auto overview = m["KnowledgeOverview"](Context::Background(), Json::array());
  ASSERT_TRUE(overview) << overview.error().Text();
  EXPECT_EQ((*overview)["stats"]["lintChecked"], false);
  EXPECT_FALSE((*overview)["stats"].contains("lastLintAt"));
  auto workbench = m["KnowledgeWorkbench"](Context::Background(), Json::array());
  ASSERT_TRUE(workbench) << workbench.error().Text();
  // Before any lint the report is still present in the reply, with an empty id, so the page can
  // tell "never checked" by that id.
  EXPECT_EQ((*workbench)["health"]["id"], "");

  auto service = app_->knowledge()->OrvelKnowledge();
  ASSERT_TRUE(service) << service.error().Text();
  // Run on the service directly, not through a bound method. The replies that follow must
  // therefore come from the report in the store.
  auto report = knowledge::search::RunWikiLint(Context::Background(), **service);
  ASSERT_TRUE(report) << report.error().Text();
  overview = m["KnowledgeOverview"](Context::Background(), Json::array());
  ASSERT_TRUE(overview) << overview.error().Text();
  const Json& stats = (*overview)["stats"];
  EXPECT_EQ(stats["lintChecked"], true);
  EXPECT_EQ(stats["healthScore"], report->health_score);
  EXPECT_EQ(stats["lintErrors"], report->errors);
  EXPECT_EQ(stats["lintWarnings"], report->warnings);
  // The expected time goes through the same conversion to JSON as the reply, so the two forms can
  // be compared directly.
  EXPECT_EQ(stats["lastLintAt"], Json(report->created_at));
  workbench = m["KnowledgeWorkbench"](Context::Background(), Json::array());
  ASSERT_TRUE(workbench) << workbench.error().Text();
  EXPECT_EQ((*workbench)["health"], Json(*report));
  EXPECT_EQ((*workbench)["overview"]["stats"]["healthScore"], report->health_score);

  // Blank ids mean the active tab, and this test has added none, so the call fails at the tab
  // lookup.
  auto state = m["KnowledgeConversationState"](Context::Background(), Json::array({"", ""}));
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().Text(), "knowledge capture tab is unavailable");
  EXPECT_EQ(m["KnowledgeConversationState"](Context::Background(), Json::array({1})).error().Text(),
            "argument 1 must be a text");
  // Arguments are numbered from 1 and a text is not turned into a boolean. The same missing source
  // with a proper boolean gets "not found" below, so the argument check comes before the lookup.
  EXPECT_EQ(m["KnowledgeSetConversationSync"](Context::Background(), Json::array({"source-1", "yes"})).error().Text(),
            "argument 2 must be true or false");
  EXPECT_EQ(m["KnowledgeSetConversationSync"](Context::Background(), Json::array({"source-1", true})).error().Text(),
            "knowledge object not found");
}

std::shared_ptr<WorkspaceTab> KnowledgeTab(std::string id, std::string root, std::string session, bool read_only = false) {
  auto tab = std::make_shared<WorkspaceTab>();
  tab->id = std::move(id);
  // The scope is chosen while root still holds its text; the next line moves it away, so the two
  // must stay in this order.
  tab->place.scope = root.empty() ? "global" : "project";
  tab->place.workspace_root = std::move(root);
  tab->session_path = std::move(session);
  tab->read_only = read_only;
  tab->place.topic_title = "Harbour";
  tab->settings.model = "loop/m";
  return tab;
}

TEST_F(KnowledgeBridgeTest, TabsForCaptureAndForTheirProject) {
  const std::string session = home_.Join("sessions/a.jsonl");
  app_->tab_steps().AddTab(KnowledgeTab("tab_a", work_.path(), session));
  app_->tab_steps().AddTab(KnowledgeTab("tab_channel", work_.path(), home_.Join("sessions/c.jsonl"), true));
  // A session path of one space counts as blank, so this tab has no session to capture from, even
  // when the caller gives no path.
  app_->tab_steps().AddTab(KnowledgeTab("tab_empty", work_.path(), " "));
  auto global = KnowledgeTab("tab_global", "", home_.Join("sessions/g.jsonl"));
  app_->tab_steps().AddTab(global);
  // Its scope is global although it has a workspace root, which separates the two ideas: the
  // project lookup by tab goes by the root and ignores the scope.
  auto scoped_global = KnowledgeTab("tab_scoped", work_.path(), home_.Join("sessions/s.jsonl"));
  scoped_global->place.scope = "global";
  app_->tab_steps().AddTab(scoped_global);
  KnowledgeDesktop& bridge = *app_->knowledge();

  // The given path is trimmed and normalised before it is compared, so "sessions/./a.jsonl"
  // matches "sessions/a.jsonl" while b.jsonl is refused. The tab id is taken exactly as given: "
  // tab_a" finds no tab. A blank id gives tab_a, which is still the active tab after the others
  // were added.
  struct Case {
    std::string tab, path, want;  // want: the tab's id, or the error
  } cases[] = {
      {"tab_a", "", "tab_a"},
      {"", "", "tab_a"},
      {"tab_a", "  " + session + " ", "tab_a"},
      {"tab_a", home_.Join("sessions/./a.jsonl"), "tab_a"},
      {"tab_a", home_.Join("sessions/b.jsonl"), "knowledge capture requires the active exact sessionPath"},
      {"tab_empty", "", "knowledge capture requires the active exact sessionPath"},
      {"tab_channel", "", "read-only channel transcript cannot enable ongoing knowledge sync"},
      {"tab_missing", "", "knowledge capture tab is unavailable"},
      {" tab_a", "", "knowledge capture tab is unavailable"},
  };
  for (const Case& c : cases) {
    auto tab = bridge.KnowledgeCaptureTab(c.tab, c.path);
    EXPECT_EQ(tab ? tab->id : tab.error().Text(), c.want) << Quote(c.tab) << " " << Quote(c.path);
  }
  auto snap = bridge.KnowledgeCaptureTab("tab_a", "");
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->workspace_root, work_.path());
  EXPECT_EQ(snap->topic_title, "Harbour");
  EXPECT_EQ(snap->model_ref, "loop/m");

  const std::string project = FallbackKnowledgeProjectID(work_.path());
  // Unlike a capture, this lookup trims the tab id and accepts a channel tab and a tab without a
  // session. A tab without a root gives an empty project, which is a success; only a missing tab
  // is an error.
  struct ProjectCase {
    std::string tab, want;
  } projects[] = {
      {"tab_a", project},         {" tab_a ", project}, {"", project},
      {"tab_scoped", project},    {"tab_global", ""},   {"tab_missing", "knowledge search tab is unavailable"},
      {"tab_channel", project},
  };
  for (const ProjectCase& c : projects) {
    auto id = bridge.KnowledgeProjectIDForTab(c.tab);
    EXPECT_EQ(id ? *id : id.error().Text(), c.want) << Quote(c.tab);
  }
  // The scope given here does count, in any letter case: "GLOBAL" empties the project even though
  // the snapshot has a root, while a blank scope keeps the root's project.
  EXPECT_EQ(bridge.ProjectIDFor(&*snap, "GLOBAL"), "");
  EXPECT_EQ(bridge.ProjectIDFor(&*snap, ""), project);
}

TEST_F(KnowledgeBridgeTest, TheModelIdentityOfATab) {
  // The configuration is asked first, so "loop" alone resolves to its model m. It does not know
  // "ghost", so that reference must be split at the slash and both halves trimmed; "ghost",
  // "ghost/" and "/model-x" each lack a half and are refused.
  struct Case {
    std::string ref, want;
  } cases[] = {
      {"loop/m", "loop m"},
      {" loop/m ", "loop m"},
      {"loop", "loop m"},  // the configuration resolves a bare provider name
      {"ghost/model-x", "ghost model-x"},
      {" ghost / model-x ", "ghost model-x"},
      {"ghost", "active session model identity is unavailable"},
      {"ghost/", "active session model identity is unavailable"},
      {"/model-x", "active session model identity is unavailable"},
  };
  for (const Case& c : cases) {
    KnowledgeTabSnapshot tab{.workspace_root = work_.path(), .model_ref = c.ref};
    auto id = DesktopKnowledgeModelIdentity(&tab);
    EXPECT_EQ(id ? id->provider + " " + id->model : id.error().Text(), c.want) << Quote(c.ref);
  }
  // A null tab is an ordinary error with a text of its own, not a precondition on the caller.
  EXPECT_EQ(DesktopKnowledgeModelIdentity(nullptr).error().Text(), "knowledge dispatch tab is unavailable");
}

TEST(CoalesceDesktop, TakesTheFirstTextThatIsNotBlank) {
  // The blank first text is skipped, and the second is returned without its outer spaces; "Other"
  // is never reached.
  EXPECT_EQ(CoalesceDesktop({"  ", " Title ", "Other"}), "Title");
  EXPECT_EQ(CoalesceDesktop({"", "\t\n"}), "");
  EXPECT_EQ(CoalesceDesktop({}), "");
  EXPECT_EQ(CoalesceDesktop({"Kestrune 会话"}), "Kestrune 会话");
}

// No event before the window exists, while the operation itself goes on; then one
// event per successful change and none for a failed one.
TEST_F(KnowledgeBridgeTest, ChangesAreAnnouncedOnlyOnceTheWindowExistsAndOnlyWhenTheySucceeded) {
  KnowledgeDesktop& bridge = *app_->knowledge();
  // An empty Error means success and comes back unchanged. Its event is dropped, not saved for
  // later: if it were queued, "source-early" would arrive ahead of the first event checked below.
  EXPECT_FALSE(bridge.Announce(Error{}, "conversation_sync", "source-early"));
  EXPECT_TRUE(bridge.OrvelKnowledge());

  // The window is local while app_ belongs to the fixture and lives longer, which is why the test
  // ends by shutting the App down while the window still exists.
  shell::RecordingWindow window;
  app_->Startup(window);
  const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  // Two failed changes are placed before the last successful one. If either were announced, its
  // event would come in ahead of "source-1" and upset the checks by position.
  EXPECT_TRUE(bridge.Announce(Error::New("source/s is not a conversation"), "conversation_sync", "s"));
  // For a result that carries a value, the id of the event is taken from that value through the
  // function given, which is called only on success.
  auto saved = bridge.Announce(Result<std::string>("item-1"), "message_saved", [](const std::string& id) { return id; });
  EXPECT_TRUE(saved);
  auto failed = bridge.Announce(Result<std::string>(Fail(Error::New("capture failed"))), "message_saved",
                                [](const std::string& id) { return id; });
  EXPECT_FALSE(failed);
  EXPECT_FALSE(bridge.Announce(Error{}, "conversation_sync", "source-1"));
  std::vector<shell::RecordedEvent> events;
  // Events are awaited, not expected at once: the loop looks every 2 ms and gives up after 60
  // seconds, leaving the count below to report what is missing.
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    events = window.Events();
    if (events.size() >= 2) break;
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "knowledge:changed");
  EXPECT_EQ(events[0].payload["kind"], "message_saved");
  EXPECT_EQ(events[0].payload["id"], "item-1");
  // The time is in milliseconds since the Unix epoch, the same unit as before, which was read
  // ahead of the first announcement.
  EXPECT_GE(events[0].payload["at"].get<int64_t>(), before);
  EXPECT_EQ(events[1].payload["kind"], "conversation_sync");
  EXPECT_EQ(events[1].payload["id"], "source-1");
  // Exactly kind, id and at: a field added to the event has to be added here too.
  EXPECT_EQ(events[1].payload.size(), 3u);
  app_->ShutdownForExit();
}

}  // namespace
}  // namespace kestrune::desktop
