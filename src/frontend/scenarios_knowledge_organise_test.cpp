// Organising a tab's knowledge with AI from the tab's knowledge panel, in the page
// against the started App, its real store, a private keyring and the scripted model:
// the preview shows the model and the source before anything is sent, the send
// carries exactly the previewed fingerprint, and the pages made or the failure are
// said in words.
#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/knowledge_app.h"
#include "frontend/page_scenarios.h"
#include "knowledge/capture/pipeline.h"
#include "platform/keychain/keychain.h"
#include "platform/keychain/test_keyring.h"

namespace kestrune::frontend {
namespace {

using namespace testing;  // NOLINT: the rows read as steps

// The audit key's keyring made the test's own, before the knowledge opens.
void UseTestKeyring(Scenarios& s) {
  // The keyring is one shared object, so it is reset before this test's store is made. A failed
  // ASSERT returns from this helper alone; the caller's next line still runs.
  keychain::TestKeyring& keyring = keychain::TestKeyring::Shared();
  ASSERT_FALSE(keyring.error()) << keyring.error().Text();
  ASSERT_FALSE(keyring.Reset());
  std::shared_ptr<keychain::SecretStore> store = keychain::NewSecretServiceStore();
  desktop::KnowledgeDesktopSeams seams;
  // The lambda holds its own share of the store, so the store outlives this function and each call
  // hands out the same one.
  seams.protected_credential_store = [store] { return store; };
  ASSERT_FALSE(s.app_.knowledge()->ReplaceSeamsForTesting(std::move(seams)));
}

// A note kept from a file of the tab's project.
void KeepNote(Scenarios& s, const std::string& title, const std::string& content) {
  // This call reaches the knowledge service, so UseTestKeyring has to run before the first note is
  // kept.
  auto service = s.app_.knowledge()->OrvelKnowledge();
  ASSERT_TRUE(service) << service.error().Text();
  knowledge::capture::CaptureRequest request;
  request.source_type = "file";
  request.title = title;
  // The title is part of the location, so notes with different titles also get different
  // locations: "train.md" is kept as /notes/train.md.
  request.location = "/notes/" + title;
  request.mime = "text/markdown";
  request.text_status = "available";
  // Of the tab's project, where the tab's scope looks for it.
  auto project = s.app_.knowledge()->KnowledgeProjectIDForTab(s.GlobalID());
  ASSERT_TRUE(project) << project.error().Text();
  request.project_id = *project;
  request.content = content;
  // The first star unwraps the result, which the ASSERT above has checked, and the second the
  // pointer in it.
  auto kept = knowledge::capture::Capture(Context::Background(), **service, request);
  ASSERT_TRUE(kept) << kept.error().Text();
}

void KeepReleaseNote(Scenarios& s) {
  UseTestKeyring(s);
  // The note's text holds an image tag whose handler would push to window.__pwned if the page drew
  // it as markup. The row that uses the note checks that the panel has no such element.
  KeepNote(s, "release.md",
           "The release train leaves every second Tuesday <img src=x onerror=\"window.__pwned.push('korg')\">.");
}

// Two notes of some 7000 tokens each: no request holds both, so the organisation
// takes two windows.
void KeepTwoLongNotes(Scenarios& s) {
  UseTestKeyring(s);
  std::string train, freeze;
  // The sentences are 14 and 13 characters long, so 500 rounds give texts of 7000 and 6500
  // characters.
  for (int i = 0; i < 500; ++i) {
    train += "发布列车每隔一个星期二出发。";
    freeze += "发布之前的星期一开始冻结。";
  }
  KeepNote(s, "train.md", train);
  KeepNote(s, "freeze.md", freeze);
}

// A change set of the units from start up to end (0: the manifest's end) of the
// store's manifest, as the model's one answer.
std::string ReleaseChangeSet(Scenarios& s, size_t start = 0, size_t end = 0,
                             const std::string& title = "Release train") {
  // The answer has to cite the ids the store gave the notes, so they are read from a real preview.
  // The notes must be kept before this is called. The call goes straight to the App's method and
  // not through the page, so it is not among the page's sent calls.
  auto preview = s.app_.Methods()["KnowledgePreviewAIOrganization"](
      Context::Background(), Json::array({Json{{"tabId", s.GlobalID()}, {"sessionPath", ""}}}));
  EXPECT_TRUE(preview) << preview.error().Text();
  // ASSERT cannot be used in a function that returns a value, so a failed preview is recorded by
  // the EXPECT and ends here with an empty answer.
  if (!preview) return "";
  const Json& manifest = (*preview)["compilationManifest"];
  if (end == 0) end = manifest["inputs"].size();
  Json evidence = Json::array(), sources = Json::array();
  // The range leaves out its end. With five units and a first window ending at 3, (0, 3) takes
  // units 0, 1 and 2, and (3, 0) takes units 3 and 4, so the two answers neither overlap nor leave
  // a gap.
  for (size_t i = start; i < end; ++i) {
    const Json& unit = manifest["inputs"][i];
    // Several units can come from one source, which is listed once, in the order it is first met.
    if (std::find(sources.begin(), sources.end(), unit["sourceId"]) == sources.end())
      sources.push_back(unit["sourceId"]);
    for (const Json& id : unit["evidenceIds"]) evidence.push_back(id);
  }
  // The page has one paragraph resting on the claim at index 0, and that claim cites the first
  // evidence id of the range. A range without evidence makes at(0) throw.
  Json page{{"action", "create"},
            {"pageKind", "topic"},
            {"title", title},
            {"summary", "When releases leave"},
            {"blocks", Json::array({Json{{"kind", "paragraph"},
                                         {"text", "Releases leave every second Tuesday."},
                                         {"claimIndexes", {0}}}})},
            {"claims", Json::array({Json{{"subject", "release train"},
                                         {"predicate", "leaves"},
                                         {"value", "every second Tuesday"},
                                         {"evidenceIds", {evidence.at(0)}}}})}};
  // The coverage names all the evidence of the range, not just the id the claim cites. Its unit
  // counts are those of the window: for units 3 and 4 both are 2, whatever the manifest's size.
  return MustMarshal(Json{{"pages", Json::array({page})},
                          {"relations", Json::array()},
                          {"coverage", Json{{"sourceIds", sources},
                                            {"evidenceIds", evidence},
                                            {"processedUnits", end - start},
                                            {"totalUnits", end - start},
                                            {"failedUnits", Json::array()}}}});
}

// Where the first window of the store's organisation ends.
size_t FirstWindowEnd(Scenarios& s) {
  auto preview = s.app_.Methods()["KnowledgePreviewAIOrganization"](
      Context::Background(), Json::array({Json{{"tabId", s.GlobalID()}, {"sessionPath", ""}}}));
  EXPECT_TRUE(preview) << preview.error().Text();
  // Without a next cursor one request holds everything. The 0 returned then must not be passed on
  // as an end, since ReleaseChangeSet reads 0 as the manifest's end.
  if (!preview || !preview->contains("nextCursor")) return 0;
  return (*preview)["nextCursor"]["nextInputIndex"].get<size_t>();
}

// The arguments of each call the page made to the method, in the order sent. Each entry is a whole
// argument list, so sends[1][0] is the first argument of the second call.
std::vector<Json> OrganiseSentTo(const BrowserRun& run, const std::string& method) {
  std::vector<Json> out;
  for (const Json& e : run.sent)
    if (e["name"] == method) out.push_back(e["args"]);
  return out;
}

// A missing part reads as an empty text, so the row's check reports it instead of the script
// throwing. The list of active elements stays empty as long as a note's markup is shown as plain
// text.
constexpr const char* kPreviewShown = R"js(() => {
  const panel = document.querySelector(".session-panel .knowledge-panel");
  const text = (sel) => panel.querySelector(sel)?.textContent ?? "";
  return {
    model: text(".knowledge-organise-model"),
    amount: text(".knowledge-organise-amount"),
    sources: [...panel.querySelectorAll(".knowledge-organise-source")].map((e) => e.textContent),
    notice: text(".knowledge-organise-notice"),
    active: [...panel.querySelectorAll(".knowledge-organise img, .knowledge-organise script")].map((e) => e.tagName),
  };
})js";

const Scenario kOrganiseRows[] = {
    {"TheKnowledgeIsOrganisedAfterItsPreview",
     [](Scenarios& s) {
       // The note comes first, since the model's answer is built from the ids it gets in the
       // store.
       KeepReleaseNote(s);
       s.model_.Push(Answer("", {ReleaseChangeSet(s)}));
     },
     {Steps({Control("Knowledge"), WaitFor(".knowledge-organise-start"), Click(".knowledge-organise-start"),
             WaitFor(".knowledge-organise-send"), Eval(kPreviewShown), Click(".knowledge-organise-send"),
             WaitFor(".knowledge-organise-result"),
             Eval(R"js(() => document.querySelector(".knowledge-organise-result").textContent)js")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       // The results follow the order of the Eval steps: the preview's parts first, then the
       // result's text.
       const Json& shown = runs[0].results[0];
       EXPECT_EQ(shown["model"], "Model: loop/m (runs on this machine)") << shown;
       ASSERT_EQ(shown["sources"].size(), 1u) << shown;
       EXPECT_EQ(shown["sources"][0], "release.md — sends text");
       EXPECT_NE(shown["notice"].get<std::string>().find("只包含下列已授权来源与证据"), std::string::npos);
       EXPECT_EQ(shown["active"], Json::array());
       EXPECT_EQ(runs[0].results[1], "Knowledge organised: 1 wiki pages made, 0 updated.");

       auto previews = OrganiseSentTo(runs[0], "KnowledgePreviewAIOrganization");
       auto sends = OrganiseSentTo(runs[0], "KnowledgeOrganizeTabKnowledgeWithAI");
       ASSERT_EQ(previews.size(), 1u);
       ASSERT_EQ(sends.size(), 1u);
       EXPECT_EQ(sends[0][0]["expectedPreviewManifestHash"].get<std::string>().size(), 64u);
       // The model was asked once, with the note fenced as untrusted material.
       ASSERT_EQ(s.model_.Requests().size(), 1u);
       EXPECT_NE(s.Request(0).find("untrusted-source-material-json"), std::string::npos);
     },
     "Knowledge organised: 1 wiki pages made, 0 updated."},
    {"AnOrganisationTooLargeForOneRequestIsContinuedToTheEnd",
     [](Scenarios& s) {
       KeepTwoLongNotes(s);
       // Both answers are built before the page sends anything, and are pushed in the order the
       // windows are sent. The second starts at the very unit where the first stops.
       const size_t end = FirstWindowEnd(s);
       ASSERT_GT(end, 0u) << "the notes fit one request";
       s.model_.Push(Answer("", {ReleaseChangeSet(s, 0, end, "Release train")}));
       s.model_.Push(Answer("", {ReleaseChangeSet(s, end, 0, "Release freeze")}));
     },
     {Steps({Control("Knowledge"), WaitFor(".knowledge-organise-start"), Click(".knowledge-organise-start"),
             WaitFor(".knowledge-organise-partial"), Click(".knowledge-organise-send"),
             WaitFor(".knowledge-organise-continue"), Click(".knowledge-organise-continue"),
             WaitFor(".knowledge-organise-send"), Click(".knowledge-organise-send"),
             WaitFor(".knowledge-organise-result"),
             Eval(R"js(() => ({
               result: document.querySelector(".knowledge-organise-result").textContent,
               more: document.querySelectorAll(".knowledge-organise-continue").length,
             }))js")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       // The text says one page although each of the two answers creates one.
       EXPECT_EQ(runs[0].results[0]["result"], "Knowledge organised: 1 wiki pages made, 0 updated.");
       EXPECT_EQ(runs[0].results[0]["more"], 0) << "the last window offered more";
       auto sends = OrganiseSentTo(runs[0], "KnowledgeOrganizeTabKnowledgeWithAI");
       ASSERT_EQ(sends.size(), 2u);
       // Only the continued send carries a cursor; the first starts at the beginning of the
       // manifest.
       EXPECT_FALSE(sends[0][0].contains("cursor"));
       ASSERT_TRUE(sends[1][0].contains("cursor"));
       EXPECT_EQ(s.model_.Requests().size(), 2u);
       // Both windows were applied, and the notes count as organised.
       auto service = s.app_.knowledge()->OrvelKnowledge();
       ASSERT_TRUE(service) << service.error().Text();
       auto runs_stored = (*service)->store().List("compilation_run");
       ASSERT_TRUE(runs_stored) << runs_stored.error().Text();
       ASSERT_EQ(runs_stored->size(), 2u);
       for (const auto& object : *runs_stored) EXPECT_EQ(ParseJson(object.value).value()["state"], "committed");
       auto sources = (*service)->store().List("source");
       ASSERT_TRUE(sources) << sources.error().Text();
       for (const auto& object : *sources) {
         Json source = ParseJson(object.value).value();
         EXPECT_EQ(source["processingStatus"], "compiled") << source["title"];
       }
     },
     "Knowledge organised: 1 wiki pages made, 0 updated.",
     nullptr,
     nullptr,
     2},
    {"AFailedOrganisationSaysWhyInTheBackEndsWords",
     [](Scenarios& s) {
       KeepReleaseNote(s);
       // Two bad answers are needed: the first brings on the repair request, and the second fails
       // that repair and ends the organisation.
       s.model_.Push(Answer("", {"not a change set"}));
       s.model_.Push(Answer("", {"still not one"}));
     },
     {Steps({Control("Knowledge"), WaitFor(".knowledge-organise-start"), Click(".knowledge-organise-start"),
             WaitFor(".knowledge-organise-send"), Click(".knowledge-organise-send"),
             WaitFor(".knowledge-organise-failure"),
             Eval(R"js(() => document.querySelector(".knowledge-organise-failure").textContent)js")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
       EXPECT_EQ(runs[0].results[0],
                 "Not organised: AI knowledge change set remained invalid after one bounded repair "
                 "(structured_output_invalid)");
       EXPECT_EQ(s.model_.Requests().size(), 2u) << "one answer and one repair";
     },
     "Organising knowledge with AI failed"},
};

// A class of its own gives these rows their own suite, apart from other rows run on Scenarios.
class KnowledgeOrganiseScenarios : public Scenarios {};
TEST_P(KnowledgeOrganiseScenarios, Run) {
  REQUIRE_BROWSER();
  RunRow(GetParam());
}
// RowName supplies the last part of each test's name, which gtest requires to be unique in the
// suite and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Workbench, KnowledgeOrganiseScenarios, ::testing::ValuesIn(kOrganiseRows), RowName);

}  // namespace
}  // namespace kestrune::frontend
