// The person's verdicts in the knowledge library, against the started App and its
// real knowledge store: two contradicting items merged into a note of the person's
// words, an item archived and restored, contradicting claims refused as "both"
// while their scopes overlap and then settled by keeping one, or kept both with
// scopes the person sets, and a proposed item accepted into knowledge.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/knowledge/knowledge_app.h"
#include "desktop/tabs/tab_meta.h"
#include "event/event.h"
#include "pagetest/page_scenarios.h"
#include "i18n/shown.h"
#include "i18n/shown_texts.h"
#include "knowledge/ids.h"
#include "knowledge/search/wiki.h"
#include "knowledge/seed_test_util.h"

namespace kestrune::frontend {
namespace {

using namespace testing;  // NOLINT: the rows read as steps

// The one creation time given to the seeded notes, claims, conflict, proposal and candidate. With
// equal times nothing in these rows can depend on which record is newer, and the run date never
// enters the seeded data.
const Time kVerdictSeeded = Time::Date(2026, 3, 2, 10, 0, 0, 0);

// Takes the service from the running App, so the rows read and write the same store the page uses.
// A failure is recorded with EXPECT, because ASSERT's bare return does not compile in a function
// that returns a value; null then comes back. Callers dereference the result at once, so the App
// must already have a knowledge store it can open.
std::shared_ptr<knowledge::Service> VerdictService(Scenarios& s) {
  auto service = s.app_.knowledge()->OrvelKnowledge();
  EXPECT_TRUE(service) << service.error().Text();
  return service.value_or(nullptr);
}

// Writes straight into the store, past the page and its calls, so nothing seeded here shows up in
// the calls a browser run sent. A failed ASSERT ends only this function, not the seeding function
// that called it.
void VerdictCommit(Scenarios& s, const std::vector<knowledge::CommitValue>& values) {
  auto done = knowledge::commitValues(Context::Background(), VerdictService(s)->store(), "", "verdict test", values);
  ASSERT_TRUE(done) << done.error().Text();
}

// A source with one snapshot and span of body, and an item on them.
std::vector<knowledge::CommitValue> VerdictItem(const std::string& suffix, const std::string& title,
                                                const std::string& body, const std::string& conflict,
                                                const std::vector<std::string>& projects = {"proj-harbour"}) {
  // The suffix keys both the item and its source, and the rest of the file relies on the ids that
  // follow from it: "pier" is later addressed as item-pier, src-pier and ev-pier. Renaming a
  // suffix means changing the claims, selectors and lookups too.
  return knowledge::testing::SeedNoteValues({.key = suffix,
                                             .title = title,
                                             .sources = {{suffix, title + " notes", body}},
                                             .at = kVerdictSeeded,
                                             .conflict_state = conflict,
                                             .project_ids = projects});
}

// Dusk and nine share a title and a project, differ in body and are both marked suspected, so they
// form one conflict group. Pier is clear and stays out of the group, which leaves it free for the
// archive and restore steps after the merge.
void SeedVerdictItems(Scenarios& s) {
  VerdictCommit(s, VerdictItem("dusk", "Harbour hours", "The harbour closes at dusk.", "suspected"));
  VerdictCommit(s, VerdictItem("nine", "Harbour hours", "The harbour closes at nine.", "suspected"));
  VerdictCommit(s, VerdictItem("pier", "Pier notice", "The pier is painted in May.", "clear"));
}

// Builds one side of the contradiction. Subject and predicate are fixed and only the value
// differs, so "dusk" and "nine" give "the harbour closes at dusk" against "the harbour closes at
// nine". The page must exist, and the pier item must be seeded first, since its source and
// evidence are cited here.
knowledge::Claim VerdictClaim(const std::string& id, const std::string& page, const std::string& value) {
  knowledge::Claim c;
  c.id = id;
  c.page_id = page;
  c.subject = "the harbour";
  c.predicate = "closes at";
  c.value = value;
  // Both claims get this same project and no other scope, so they overlap. That is what makes a
  // plain "Keep both" refused, and what the scope form later changes for one of them.
  c.project_ids = {"proj-harbour"};
  c.source_ids = {"src-pier"};
  c.evidence_ids = {"ev-pier"};
  c.assertion_state = "extracted";
  c.support_state = "single_lineage";
  c.conflict_state = "suspected";
  c.validity_state = "current";
  c.lifecycle_state = "active";
  c.created_at = c.updated_at = kVerdictSeeded;
  return c;
}

// Two contradicting claims on the pier item's wiki page, and a proposal of a new item.
void SeedVerdictClaimsAndProposal(Scenarios& s) {
  // Comes first because everything below leans on it: the claims, the conflict and the proposal
  // cite its evidence, and the wiki page is made from it.
  VerdictCommit(s, VerdictItem("pier", "Pier notice", "The pier is painted in May.", "clear"));
  auto service = VerdictService(s);
  // The claims need the id of a real wiki page. Items committed directly to the store get theirs
  // through this backfill, so it has to run after the pier commit and before the pages are listed.
  Error err = desktop::BackfillWikiProjections(Context::Background(), *service);
  ASSERT_FALSE(err) << err.Text();
  auto pages = knowledge::search::ListWikiPages(*service, {});
  // One item was seeded, so exactly one page is expected. This also guards front() below, and
  // means the listing order cannot matter.
  ASSERT_TRUE(pages && pages->size() == 1u);
  const std::string page = pages->front().id;
  knowledge::ClaimConflict conflict;
  conflict.id = "claim-conflict-verdict";
  // These ids must match the two claims committed at the end of this function; the page builds its
  // "Keep" buttons from them.
  conflict.claim_ids = std::vector<std::string>{"claim-verdict-dusk", "claim-verdict-nine"};
  conflict.evidence_ids = std::vector<std::string>{"ev-pier"};
  conflict.reason = "同一主题与陈述类型在重叠范围内出现不同值";
  conflict.state = "suspected";
  conflict.created_at = conflict.updated_at = kVerdictSeeded;
  knowledge::KnowledgeItem proposed;
  // This item is never committed by itself and exists only inside the candidate. Finding
  // item-proposed in the store at the end therefore proves that accepting the proposal created it.
  proposed.id = "item-proposed";
  proposed.kind = "fact";
  proposed.capture_mode = "user_saved";
  proposed.title = "Ferry times";
  // The tags are deliberate: the row later expects the accepted body to hold these exact
  // characters, neither stripped nor escaped.
  proposed.body = "The ferry leaves at <b>seven</b>.";
  proposed.source_ids = {"src-pier"};
  proposed.evidence_ids = {"ev-pier"};
  proposed.assertion_state = "extracted";
  proposed.support_state = "single_lineage";
  proposed.conflict_state = "clear";
  proposed.validity_state = "current";
  proposed.lifecycle_state = "active";
  proposed.created_at = proposed.updated_at = kVerdictSeeded;
  knowledge::Candidate candidate;
  candidate.id = "candidate-verdict";
  candidate.proposed_type = "knowledge_item";
  // The candidate carries the whole item in encoded form, and proposed_type above has to name the
  // kind of record these bytes hold.
  candidate.proposed_object.bytes = knowledge::EncodePayload(proposed).value();
  candidate.evidence_ids = std::vector<std::string>{"ev-pier"};
  candidate.risk = "low";
  candidate.reason = "seen in the pier notice";
  candidate.created_at = kVerdictSeeded;
  // Claims, conflict and candidate go in with a single commit, so the conflict arrives together
  // with the claims it names.
  VerdictCommit(s, {knowledge::MakeCommitValue("claim", "claim-verdict-dusk", VerdictClaim("claim-verdict-dusk", page, "dusk")).value(),
                    knowledge::MakeCommitValue("claim", "claim-verdict-nine", VerdictClaim("claim-verdict-nine", page, "nine")).value(),
                    knowledge::MakeCommitValue("claim_conflict", conflict.id, conflict).value(),
                    knowledge::MakeCommitValue("candidate", candidate.id, candidate).value()});
}

// The common start of each row's steps. It waits for the summary text before clicking, and then
// for the overview inside a library that is no longer hidden, so later selectors do not run
// against a closed or half-filled library.
Json OpenVerdictLibrary() {
  return Steps({Control("Knowledge"), WaitText(".knowledge-library-summary", "The knowledge library holds"),
                Click(".knowledge-library-open"), WaitFor("#knowledge-library:not([hidden]) .knowledge-overview")});
}

// The verdicts offered: the conflict groups' and claim conflicts' buttons, the items' and the candidates'.
constexpr const char* kVerdictsShown = R"js(() => {
  const lib = document.querySelector("#knowledge-library");
  const buttons = (s) => [...lib.querySelectorAll(s)].map((e) => [...e.querySelectorAll("button")].map((b) => b.textContent));
  return {
    groups: buttons(".knowledge-conflict-group"),
    claims: [...lib.querySelectorAll(".knowledge-claim-conflict")].map((c) => ({
      said: [...c.querySelectorAll(".knowledge-claim-conflict-claims li")].map((e) => e.textContent),
      buttons: [...c.querySelectorAll("button")].map((b) => b.textContent),
    })),
    items: [...lib.querySelectorAll(".knowledge-item")].map((e) => e.dataset.id + ": " + [...e.querySelectorAll(".knowledge-item-lifecycle button")].map((b) => b.textContent).join(",")),
    candidates: [...lib.querySelectorAll(".knowledge-candidate")].map((c) => c.textContent),
  };
})js";

// Returns the argument lists of the calls with this name, in the order sent, or an empty list if
// there were none. Each entry is itself an array, so calls[1][0] is the second call's first
// argument.
std::vector<Json> VerdictCalls(const BrowserRun& run, std::string_view name) {
  std::vector<Json> out;
  for (const Json& sent : run.sent)
    if (sent["name"] == name) out.push_back(sent["args"]);
  return out;
}

// The projects a conflicting item belongs to, as the group shows them: the summary
// line and what Details holds under it.
constexpr const char* kVerdictProjectsShown = R"js(() =>
  [...document.querySelectorAll("#knowledge-library .knowledge-conflict-item")].map((e) => {
    const p = e.querySelector(".knowledge-conflict-projects");
    return p ? [p.querySelector("summary").textContent,
      ...[...p.querySelectorAll(".knowledge-project-folder, .knowledge-project-id")].map((x) => x.textContent)] : [];
  }))js";

// Each row gives a name, a seeding function, the browser steps and a check; the claims row adds
// the opening words of the notice it provokes. The steps are built during static initialisation,
// before an App exists, so values such as the tab's project id can be read only inside the
// functions. In a check, results[n] belongs to the n-th Eval of the run.
const Scenario kVerdictRows[] = {
    // A conflicting item names its projects by their folders, the one of the tab's
    // workspace and one this computer does not know; the identities are under Details.
    {"AConflictingItemNamesItsProjectsByTheirFolders",
     [](Scenarios& s) {
       // A real id from the tab is needed here: its folder is known to the App, while the made-up
       // proj-harbour has none. One item thus covers both ways of naming a project.
       auto project = s.app_.knowledge()->KnowledgeProjectIDForTab(s.GlobalID());
       ASSERT_TRUE(project) << project.error().Text();
       VerdictCommit(s, VerdictItem("dusk", "Harbour hours", "The harbour closes at dusk.", "suspected",
                                    {*project, "proj-harbour"}));
       VerdictCommit(s, VerdictItem("nine", "Harbour hours", "The harbour closes at nine.", "suspected"));
     },
     {Steps({OpenVerdictLibrary(), WaitFor(".knowledge-conflict-group .knowledge-conflict-projects"),
             Eval(kVerdictProjectsShown)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       auto project = s.app_.knowledge()->KnowledgeProjectIDForTab(s.GlobalID());
       ASSERT_TRUE(project) << project.error().Text();
       // The summary line shows just the last part of the path, so a root of /tmp/work would read
       // "work"; the full path is expected under Details.
       const std::string folder = std::filesystem::path(s.Root()).filename().string();
       const Json& shown = runs[0].results[0];
       ASSERT_EQ(shown.size(), 2u) << shown;
       // The summary comes first, then the Details lines in page order. Two projects give the
       // plural "Projects:", and proj-harbour has an identity line but no folder line.
       Json both = Json::array({"Projects: " + folder + ", a project whose folder is not known on this computer",
                                "Folder: " + s.Root(), "Identity: " + *project, "Identity: proj-harbour"});
       Json one = Json::array({"Project: a project whose folder is not known on this computer", "Identity: proj-harbour"});
       // The group's order is the store's: either item may come first.
       EXPECT_TRUE((shown[0] == both && shown[1] == one) || (shown[0] == one && shown[1] == both)) << shown.dump(1);
     }},
    // Two items that say different things are merged into the person's own note; an
    // item archived shows "Restore", and restored is active again.
    {"ConflictingItemsAreMergedAndAnItemIsArchivedAndRestored",
     SeedVerdictItems,
     {Steps({OpenVerdictLibrary(), WaitFor(".knowledge-conflict-group"), Eval(kVerdictsShown),
             Click(".knowledge-conflict-merge"), WaitFor(".knowledge-merge-form"),
             Json{{"fill", {"input[aria-label='Merged title']", "Harbour closing"}}},
             Json{{"fill", {"textarea[aria-label='Merged text']", "The harbour closes at nine, at dusk in winter."}}},
             Click(".knowledge-merge-save"), WaitGone(".knowledge-conflict-group"),
             Click(".knowledge-item[data-id='item-pier'] .knowledge-item-archive"),
             WaitFor(".knowledge-item[data-id='item-pier'] .knowledge-item-restore"), Eval(kVerdictsShown),
             Click(".knowledge-item[data-id='item-pier'] .knowledge-item-restore"),
             WaitFor(".knowledge-item[data-id='item-pier'] .knowledge-item-archive")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& before = runs[0].results[0];
       ASSERT_EQ(before["groups"].size(), 1u) << before;
       // Both items have the same title, so the two "Keep" buttons read alike.
       EXPECT_EQ(before["groups"][0],
                 Json::array({"Keep both", "Keep “Harbour hours”", "Keep “Harbour hours”", "Merge…"}))
           << before;
       auto service = VerdictService(s);
       // The merged note's id is computed from the two item ids, joined in this order, and the
       // hash of the merged text. The text must equal what the steps typed, character for
       // character; the title plays no part.
       const std::string merged_id =
           knowledge::stableID("knowledge", {"merged", "item-dusk:item-nine",
                                             knowledge::hashBytes("The harbour closes at nine, at dusk in winter.")});
       knowledge::KnowledgeItem merged, dusk, pier;
       ASSERT_TRUE(service->store().Get("knowledge_item", merged_id, &merged));
       EXPECT_EQ(merged.title, "Harbour closing");
       EXPECT_EQ(merged.capture_mode, "user_authored");
       ASSERT_TRUE(service->store().Get("knowledge_item", "item-dusk", &dusk));
       // The merged-away item stays in the store and points to its replacement.
       EXPECT_EQ(dusk.validity_state, "superseded");
       EXPECT_EQ(dusk.superseded_by, merged_id);
       ASSERT_TRUE(service->store().Get("knowledge_item", "item-pier", &pier));
       EXPECT_EQ(pier.lifecycle_state, "active");
       const Json& archived = runs[0].results[1];
       // The script joins an item's lifecycle buttons with commas, so this exact string also shows
       // that "Restore" is the only one offered while the item is archived.
       EXPECT_NE(std::find(archived["items"].begin(), archived["items"].end(), Json("item-pier: Restore")),
                 archived["items"].end())
           << archived;
       EXPECT_EQ(VerdictCalls(runs[0], "KnowledgeSetLifecycle"),
                 (std::vector<Json>{Json::array({"item-pier", "archived"}), Json::array({"item-pier", "active"})}));
       const std::vector<Json> merges = VerdictCalls(runs[0], "KnowledgeResolveConflict");
       ASSERT_EQ(merges.size(), 1u);
       EXPECT_EQ(merges[0][0]["resolution"], "merge");
       EXPECT_EQ(merges[0][0]["itemIds"], Json::array({"item-dusk", "item-nine"}));
     }},
    // "Keep both" is refused while the claims hold for the same project and time, and
    // nothing changes; keeping one settles the conflict and supersedes the other; the
    // proposed item, its markup shown as text, is accepted into knowledge.
    {"ClaimsAreSettledByKeepingOneAndAProposalIsAccepted",
     SeedVerdictClaimsAndProposal,
     {Steps({OpenVerdictLibrary(), WaitFor(".knowledge-claim-conflict"), Eval(kVerdictsShown),
             Click(".knowledge-claim-keep-both"), WaitFor(".notice"), WaitFor(".knowledge-claim-keep-both:not([disabled])"),
             Click(".knowledge-claim-keep[data-id='claim-verdict-nine']"), WaitGone(".knowledge-claim-conflict"),
             Click(".knowledge-candidate[data-id='candidate-verdict'] .knowledge-candidate-accept"),
             WaitGone(".knowledge-candidate"), Eval(kVerdictsShown)})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       const Json& before = runs[0].results[0];
       ASSERT_EQ(before["claims"].size(), 1u) << before;
       EXPECT_EQ(before["claims"][0]["said"], Json::array({"the harbour closes at dusk", "the harbour closes at nine"}));
       EXPECT_EQ(before["claims"][0]["buttons"],
                 Json::array({"Keep “the harbour closes at dusk”", "Keep “the harbour closes at nine”", "Keep both",
                              "Keep both with new scopes…"}));
       ASSERT_EQ(before["candidates"].size(), 1u) << before;
       // The proposal is named by what it is, not by the store's code for it.
       EXPECT_NE(before["candidates"][0].get<std::string>().find("knowledge item"), std::string::npos) << before;
       EXPECT_EQ(before["candidates"][0].get<std::string>().find("knowledge_item"), std::string::npos) << before;
       auto service = VerdictService(s);
       knowledge::ClaimConflict conflict;
       ASSERT_TRUE(service->store().Get("claim_conflict", "claim-conflict-verdict", &conflict));
       // A settled conflict keeps its record and gains a resolution; it only leaves the page.
       EXPECT_EQ(conflict.resolution, "keep_selected");
       knowledge::Claim lost;
       ASSERT_TRUE(service->store().Get("claim", "claim-verdict-dusk", &lost));
       EXPECT_EQ(lost.superseded_by, "claim-verdict-nine");
       knowledge::Candidate candidate;
       ASSERT_TRUE(service->store().Get("candidate", "candidate-verdict", &candidate));
       EXPECT_EQ(candidate.resolution, "accepted");
       knowledge::KnowledgeItem accepted;
       ASSERT_TRUE(service->store().Get("knowledge_item", "item-proposed", &accepted));
       EXPECT_EQ(accepted.body, "The ferry leaves at <b>seven</b>.");
       const std::vector<Json> judged = VerdictCalls(runs[0], "KnowledgeResolveClaimConflict");
       // Two calls are expected: the refused "Keep both" did reach the back end, and the choice of
       // one claim followed it.
       ASSERT_EQ(judged.size(), 2u);
       EXPECT_EQ(judged[0][0]["resolution"], "keep_both_scoped");
       // Compares the whole argument, so an extra key would fail the row as well.
       EXPECT_EQ(judged[1][0], (Json{{"conflictId", "claim-conflict-verdict"}, {"resolution", "keep_selected"},
                                     {"selectedClaimId", "claim-verdict-nine"}}));
       EXPECT_EQ(VerdictCalls(runs[0], "KnowledgeResolveCandidate"),
                 (std::vector<Json>{Json::array({"candidate-verdict", true})}));
       // The back end's refusal comes with its forms: the page reads it in its own
       // language, whatever language the back end runs in.
       EXPECT_EQ(runs[0].observed["notices"],
                 Json::array({"Keeping both claims failed: " + std::string(i18n::text::kRefusedClaimScopesOverlap.en)}));
     },
     "Keeping both claims failed: "},
    // Both claims kept once the person says one holds for another project: the form
    // comes filled with each claim's scopes, and what it says replaces them.
    {"BothClaimsAreKeptWithTheScopesThePersonSets",
     SeedVerdictClaimsAndProposal,
     {Steps({OpenVerdictLibrary(), WaitFor(".knowledge-claim-conflict"), Click(".knowledge-claim-scopes"),
             WaitFor(".knowledge-claim-scope-form"),
             Eval(R"js(() => [...document.querySelectorAll(".knowledge-claim-scope input")].map((i) => i.value))js"),
             Json{{"fill", {".knowledge-claim-scope[data-id='claim-verdict-nine'] input[aria-label='Projects']", "proj-ferry"}}},
             Click(".knowledge-claim-scope-save"), WaitGone(".knowledge-claim-conflict")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       // Two claims with four inputs each make eight values. Projects is the first of each four,
       // and the other three are empty because VerdictClaim sets no further scope.
       EXPECT_EQ(runs[0].results[0], Json::array({"proj-harbour", "", "", "", "proj-harbour", "", "", ""}));
       auto service = VerdictService(s);
       knowledge::ClaimConflict conflict;
       ASSERT_TRUE(service->store().Get("claim_conflict", "claim-conflict-verdict", &conflict));
       EXPECT_EQ(conflict.resolution, "keep_both_scoped");
       knowledge::Claim dusk, nine;
       ASSERT_TRUE(service->store().Get("claim", "claim-verdict-dusk", &dusk));
       ASSERT_TRUE(service->store().Get("claim", "claim-verdict-nine", &nine));
       EXPECT_EQ(dusk.project_ids, std::vector<std::string>{"proj-harbour"});
       // The typed project replaced proj-harbour instead of being added to it, and the claims no
       // longer overlap.
       EXPECT_EQ(nine.project_ids, std::vector<std::string>{"proj-ferry"});
       EXPECT_EQ(dusk.validity_state, "current");
       EXPECT_EQ(nine.validity_state, "current");
       const std::vector<Json> judged = VerdictCalls(runs[0], "KnowledgeResolveClaimConflict");
       ASSERT_EQ(judged.size(), 1u);
       // Inputs left empty are absent from the amendment, except the qualifiers, which are sent as
       // an empty object.
       EXPECT_EQ(judged[0][0]["scopeAmendments"]["claim-verdict-nine"],
                 (Json{{"projectIds", {"proj-ferry"}}, {"qualifiers", Json::object()}}));
     }},
};

// An own fixture type gives these rows their own suite name; the behaviour is all inherited.
class KnowledgeVerdictScenarios : public Scenarios {};
TEST_P(KnowledgeVerdictScenarios, Run) {
  REQUIRE_BROWSER();
  RunRow(GetParam());
}
INSTANTIATE_TEST_SUITE_P(Library, KnowledgeVerdictScenarios, ::testing::ValuesIn(kVerdictRows), RowName);

}  // namespace
}  // namespace kestrune::frontend
