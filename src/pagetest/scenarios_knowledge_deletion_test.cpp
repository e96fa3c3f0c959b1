// Deleting knowledge from the library in the page against the started App and its
// real store: "Delete…" on a source shows everything the deletion removes before
// anything changes; cancelled, nothing changed; confirmed, the closure is hidden,
// purged and verified, and the lists no longer show it. A deletion that stopped
// says why and is finished by "Resume"; one left unfinished by an earlier run is
// listed and resumed from its row.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "desktop/knowledge/knowledge_app.h"
#include "desktop/tabs/tab_meta.h"
#include "event/event.h"
#include "pagetest/page_scenarios.h"
#include "knowledge/assembly/assembly.h"
#include "knowledge/govern/deletion_jobs.h"
#include "knowledge/ids.h"
#include "knowledge/seed_test_util.h"

namespace kestrune::frontend {
namespace {

using namespace testing;  // NOLINT: the rows read as steps

std::shared_ptr<knowledge::Service> DeletionService(Scenarios& s) {
  auto service = s.app_.knowledge()->OrvelKnowledge();
  EXPECT_TRUE(service) << service.error().Text();
  return service.value_or(nullptr);
}

// A source, its snapshot and span, and the item resting on it, made into its wiki
// page as the library's load makes it.
void SeedDeletionSource(Scenarios& s) {
  auto service = DeletionService(s);
  ASSERT_NE(service, nullptr);
  auto done = knowledge::commitValues(
      Context::Background(), service->store(), "", "deletion test",
      knowledge::testing::SeedNoteValues({.key = "tide",
                                          .title = "Tides",
                                          .sources = {{"tide", "Tide tables", "High tide is at noon. Low tide is at six."}},
                                          .at = Time::Date(2026, 4, 2, 10, 0, 0, 0)}));
  ASSERT_TRUE(done) << done.error().Text();
  Error err = desktop::BackfillWikiProjections(Context::Background(), *service);
  ASSERT_FALSE(err) << err.Text();
}

// The App's service, whose first purge of the search projection fails as a busy
// disk would make it fail; every later one goes through.
void ProjectionFailsOnce(Scenarios& s) {
  desktop::KnowledgeDesktopSeams seams;
  seams.open_service = [](std::string_view state_home) -> Result<std::unique_ptr<knowledge::Service>> {
    auto store = TRY(knowledge::OpenForStateDir(state_home));
    knowledge::ServiceHooks hooks = knowledge::assembly::Hooks();
    auto purge = hooks.purge_search_projection;
    auto failed = std::make_shared<std::atomic<bool>>(false);
    hooks.purge_search_projection = [purge, failed](knowledge::Service& service) -> Error {
      if (!failed->exchange(true)) return Error::New("search index file is busy");
      return purge(service);
    };
    return knowledge::NewService(std::move(store), std::move(hooks));
  };
  Error err = s.app_.knowledge()->ReplaceSeamsForTesting(std::move(seams));
  ASSERT_FALSE(err) << err.Text();
}

Json OpenDeletionLibrary() {
  return Steps({Control("Knowledge"), WaitText(".knowledge-library-summary", "The knowledge library holds"),
                Click(".knowledge-library-open"),
                WaitFor("#knowledge-library:not([hidden]) .knowledge-overview"),
                WaitFor(".knowledge-sources .knowledge-delete")});
}

// The preview, the progress and the lists as the person reads them.
constexpr const char* kDeletionShown = R"js(() => {
  const lib = document.querySelector("#knowledge-library");
  const all = (s) => [...lib.querySelectorAll(s)].map((e) => e.textContent);
  return {
    heading: lib.querySelector(".knowledge-deletion h3")?.textContent ?? "",
    summary: lib.querySelector(".knowledge-deletion-summary")?.textContent ?? "",
    removed: [...lib.querySelectorAll(".knowledge-deletion-removed-ids li")].map((e) => e.dataset.id),
    removedWords: all(".knowledge-deletion-removed li"),
    state: lib.querySelector(".knowledge-deletion-state")?.textContent ?? "",
    phase: lib.querySelector(".knowledge-deletion-progress")?.dataset.phase ?? "",
    verified: all(".knowledge-deletion-verified li"),
    sources: lib.querySelector(".knowledge-sources h3").textContent,
    items: lib.querySelector(".knowledge-items h3").textContent,
    pages: all(".knowledge-page-open"),
    unfinished: all(".knowledge-deletions li"),
  };
})js";

std::vector<std::string> SentNames(const BrowserRun& run) {
  std::vector<std::string> out;
  for (const Json& sent : run.sent) {
    const std::string name = sent["name"];
    if (name.find("Deletion") != std::string::npos) out.push_back(name);
  }
  return out;
}

// Every id the job hid is gone from the store.
void ExpectNoneResolves(Scenarios& s, const std::vector<std::string>& ids) {
  auto service = DeletionService(s);
  for (const std::string& id : ids) {
    auto obj = knowledge::govern::resolveObject(service->store(), id);
    EXPECT_FALSE(obj) << id << " still resolves";
  }
}

const Scenario kDeletionRows[] = {
    // The preview names the source and everything resting only on it; confirmed, the
    // job ends verified with its five statements and the lists are empty.
    {"ASourceIsPreviewedDeletedAndVerified",
     [](Scenarios& s) { SeedDeletionSource(s); },
     {Steps({OpenDeletionLibrary(), Click(".knowledge-sources .knowledge-delete"),
             WaitFor(".knowledge-deletion-preview"), Eval(kDeletionShown), Click(".knowledge-delete-confirm"),
             WaitFor(".knowledge-deletion-progress[data-phase='verified']"),
             WaitText(".knowledge-sources h3", "Sources (0)"), WaitText(".knowledge-deletions h3", "Unfinished deletions (0)"),
             Eval(kDeletionShown)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& preview = runs[0].results[0];
       EXPECT_EQ(preview["heading"], "Delete “Tide tables”?") << preview;
       std::vector<std::string> removed = preview["removed"];
       for (const char* want : {"src-tide", "snap-tide", "ev-tide", "item-tide"})
         EXPECT_NE(std::ranges::find(removed, want), removed.end()) << want << " in " << preview;
       EXPECT_NE(std::ranges::find(preview["removedWords"], "source: Tide tables"),
                 preview["removedWords"].end())
           << preview;
       EXPECT_NE(std::ranges::find(preview["removedWords"], "knowledge item: Tides"),
                 preview["removedWords"].end())
           << preview;
       // The list names what has a title and counts the rest by kind; the ids are only
       // in its details.
       for (const Json& words : preview["removedWords"])
         for (const std::string& id : removed)
           EXPECT_EQ(words.get<std::string>().find(id), std::string::npos) << words;
       EXPECT_EQ(preview["summary"],
                 "This removes " + std::to_string(removed.size()) +
                     " objects for good: what you chose and everything that exists only because of it.");
       const Json& done = runs[0].results[1];
       EXPECT_EQ(done["phase"], "verified");
       EXPECT_EQ(done["state"], "Deleted for good: " + std::to_string(removed.size()) + " objects removed.")
           << done;
       EXPECT_EQ(done["verified"].size(), 5u) << done;
       // Each check the job recorded is said in a person's words, not as the job's statement.
       EXPECT_EQ(done["verified"], Json::array({"Nothing kept refers to what was deleted.", "The knowledge history no longer holds it.",
                                                "The stored contents nothing uses any more are removed.",
                                                "The search index no longer holds it.", "The files kept for its sources are removed."}))
           << done;
       EXPECT_EQ(done["items"], "Knowledge items (0)");
       EXPECT_EQ(done["pages"], Json::array());
       EXPECT_EQ(done["unfinished"], Json::array());
       EXPECT_EQ(SentNames(runs[0]),
                 (std::vector<std::string>{"KnowledgeDeletionPreview", "KnowledgeStartDeletion",
                                           "KnowledgeResumeDeletion"}));
       ExpectNoneResolves(s, removed);
       auto jobs = knowledge::govern::ListDeletionJobs(*DeletionService(s), true);
       ASSERT_TRUE(jobs) << jobs.error().Text();
       ASSERT_EQ(jobs->size(), 1u);
       EXPECT_EQ(jobs->at(0).phase, "verified");
     }},
    // Cancelled after the preview, nothing is committed and nothing is hidden.
    {"ACancelledDeletionChangesNothing",
     [](Scenarios& s) { SeedDeletionSource(s); },
     {Steps({OpenDeletionLibrary(), Click(".knowledge-items .knowledge-delete"),
             WaitFor(".knowledge-deletion-preview"), Click(".knowledge-delete-cancel"),
             WaitGone(".knowledge-deletion-preview"), Eval(kDeletionShown)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       EXPECT_EQ(runs[0].results[0]["items"], "Knowledge items (1)");
       EXPECT_EQ(SentNames(runs[0]), std::vector<std::string>{"KnowledgeDeletionPreview"});
       auto service = DeletionService(s);
       EXPECT_TRUE(service->GetKnowledgeItem("item-tide"));
       auto jobs = knowledge::govern::ListDeletionJobs(*service, true);
       ASSERT_TRUE(jobs);
       EXPECT_TRUE(jobs->empty());
     }},
    // The first resume stops at the search projection: the page says so and why, the
    // objects stay hidden, and "Resume" finishes the job.
    {"AStoppedDeletionSaysWhyAndIsResumed",
     [](Scenarios& s) {
       ProjectionFailsOnce(s);
       SeedDeletionSource(s);
     },
     {Steps({OpenDeletionLibrary(), Click(".knowledge-sources .knowledge-delete"),
             WaitFor(".knowledge-deletion-preview"), Click(".knowledge-delete-confirm"),
             WaitFor(".knowledge-deletion-progress[data-phase='failed'] .knowledge-deletion-resume"),
             WaitText(".knowledge-sources h3", "Sources (0)"), Eval(kDeletionShown),
             Click(".knowledge-deletion-progress .knowledge-deletion-resume"),
             WaitFor(".knowledge-deletion-progress[data-phase='verified']"),
             WaitText(".knowledge-deletions h3", "Unfinished deletions (0)"), Eval(kDeletionShown)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& stopped = runs[0].results[0];
       EXPECT_EQ(stopped["state"],
                 "The deletion stopped: search index file is busy. What it removes stays hidden; resume it "
                 "to finish.")
           << stopped;
       EXPECT_EQ(runs[0].results[1]["phase"], "verified");
       EXPECT_EQ(SentNames(runs[0]),
                 (std::vector<std::string>{"KnowledgeDeletionPreview", "KnowledgeStartDeletion",
                                           "KnowledgeResumeDeletion", "KnowledgeResumeDeletion"}));
       auto jobs = knowledge::govern::ListDeletionJobs(*DeletionService(s), true);
       ASSERT_TRUE(jobs && jobs->size() == 1u);
       EXPECT_EQ(jobs->at(0).phase, "verified");
       ExpectNoneResolves(s, *jobs->at(0).object_ids);
     }},
    // A job left behind its barrier by an earlier run is listed with what it hides
    // and resumed from its row; the list then has no unfinished deletion.
    {"AnUnfinishedDeletionIsResumedFromItsRow",
     [](Scenarios& s) {
       SeedDeletionSource(s);
       std::vector<std::string> ids{"item-tide"};
       auto job = knowledge::govern::StartDeletion(Context::Background(), *DeletionService(s), ids);
       ASSERT_TRUE(job) << job.error().Text();
     },
     {Steps({Control("Knowledge"), WaitText(".knowledge-library-summary", "The knowledge library holds"),
             Click(".knowledge-library-open"), WaitFor(".knowledge-deletions .knowledge-deletion-resume"),
             Eval(kDeletionShown), Click(".knowledge-deletions .knowledge-deletion-resume"),
             WaitFor(".knowledge-deletion-progress[data-phase='verified']"),
             WaitText(".knowledge-deletions h3", "Unfinished deletions (0)"), Eval(kDeletionShown)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& before = runs[0].results[0];
       ASSERT_EQ(before["unfinished"].size(), 1u) << before;
       const std::string row = before["unfinished"][0];
       EXPECT_TRUE(row.find(" hidden · not removed yet") != std::string::npos) << row;
       EXPECT_EQ(before["items"], "Knowledge items (0)") << before;
       EXPECT_EQ(runs[0].results[1]["unfinished"], Json::array());
       auto jobs = knowledge::govern::ListDeletionJobs(*DeletionService(s), true);
       ASSERT_TRUE(jobs && jobs->size() == 1u);
       EXPECT_EQ(jobs->at(0).phase, "verified");
       EXPECT_FALSE(DeletionService(s)->GetKnowledgeItem("item-tide"));
       EXPECT_TRUE(DeletionService(s)->GetSource("src-tide"));
     }},
};

class KnowledgeDeletionScenarios : public Scenarios {};
TEST_P(KnowledgeDeletionScenarios, Run) {
  REQUIRE_BROWSER();
  RunRow(GetParam());
}
INSTANTIATE_TEST_SUITE_P(Library, KnowledgeDeletionScenarios, ::testing::ValuesIn(kDeletionRows), RowName);

}  // namespace
}  // namespace kestrune::frontend
