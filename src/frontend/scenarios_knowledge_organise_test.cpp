// Organising a tab's knowledge with AI from the tab's knowledge panel, in the page
// against the started App, its real store, a private keyring and the scripted model:
// the preview shows the model and the source before anything is sent, the send
// carries exactly the previewed fingerprint, and the pages made or the failure are
// said in words.
#include <gtest/gtest.h>

#include "desktop/knowledge_app.h"
#include "frontend/page_scenarios.h"
#include "knowledge/capture/pipeline.h"
#include "platform/keychain/keychain.h"
#include "platform/keychain/test_keyring.h"

namespace kestrune::frontend {
namespace {

using namespace testing;  // NOLINT: the rows read as steps

// A note kept from a file, and the audit key's keyring made the test's own.
void KeepReleaseNote(Scenarios& s) {
  keychain::TestKeyring& keyring = keychain::TestKeyring::Shared();
  ASSERT_FALSE(keyring.error()) << keyring.error().Text();
  ASSERT_FALSE(keyring.Reset());
  std::shared_ptr<keychain::SecretStore> store = keychain::NewSecretServiceStore();
  desktop::KnowledgeDesktopSeams seams;
  seams.protected_credential_store = [store] { return store; };
  ASSERT_FALSE(s.app_.knowledge()->ReplaceSeamsForTesting(std::move(seams)));
  auto service = s.app_.knowledge()->OrvelKnowledge();
  ASSERT_TRUE(service) << service.error().Text();
  knowledge::capture::CaptureRequest request;
  request.source_type = "file";
  request.title = "release.md";
  request.location = "/notes/release.md";
  request.mime = "text/markdown";
  request.text_status = "available";
  // Of the tab's project, where the tab's scope looks for it.
  auto project = s.app_.knowledge()->KnowledgeProjectIDForTab(s.GlobalID());
  ASSERT_TRUE(project) << project.error().Text();
  request.project_id = *project;
  request.content = "The release train leaves every second Tuesday <img src=x onerror=\"window.__pwned.push('korg')\">.";
  auto kept = knowledge::capture::Capture(Context::Background(), **service, request);
  ASSERT_TRUE(kept) << kept.error().Text();
}

// A change set the store's manifest admits, as the model's one answer.
std::string ReleaseChangeSet(Scenarios& s) {
  auto preview = s.app_.Methods()["KnowledgePreviewAIOrganization"](
      Context::Background(), Json::array({Json{{"tabId", s.GlobalID()}, {"sessionPath", ""}}}));
  EXPECT_TRUE(preview) << preview.error().Text();
  if (!preview) return "";
  const Json& manifest = (*preview)["compilationManifest"];
  Json evidence = Json::array();
  for (const Json& unit : manifest["inputs"])
    for (const Json& id : unit["evidenceIds"]) evidence.push_back(id);
  Json page{{"action", "create"},
            {"pageKind", "topic"},
            {"title", "Release train"},
            {"summary", "When releases leave"},
            {"blocks", Json::array({Json{{"kind", "paragraph"},
                                         {"text", "Releases leave every second Tuesday."},
                                         {"claimIndexes", {0}}}})},
            {"claims", Json::array({Json{{"subject", "release train"},
                                         {"predicate", "leaves"},
                                         {"value", "every second Tuesday"},
                                         {"evidenceIds", {evidence.at(0)}}}})}};
  return MustMarshal(Json{{"pages", Json::array({page})},
                          {"relations", Json::array()},
                          {"coverage", Json{{"sourceIds", manifest["sourceIds"]},
                                            {"evidenceIds", evidence},
                                            {"processedUnits", manifest["inputs"].size()},
                                            {"totalUnits", manifest["inputs"].size()},
                                            {"failedUnits", Json::array()}}}});
}

std::vector<Json> OrganiseSentTo(const BrowserRun& run, const std::string& method) {
  std::vector<Json> out;
  for (const Json& e : run.sent)
    if (e["name"] == method) out.push_back(e["args"]);
  return out;
}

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
       KeepReleaseNote(s);
       s.model_.Push(Answer("", {ReleaseChangeSet(s)}));
     },
     {Steps({Control("Knowledge"), WaitFor(".knowledge-organise-start"), Click(".knowledge-organise-start"),
             WaitFor(".knowledge-organise-send"), Eval(kPreviewShown), Click(".knowledge-organise-send"),
             WaitFor(".knowledge-organise-result"),
             Eval(R"js(() => document.querySelector(".knowledge-organise-result").textContent)js")})},
     [](Scenarios& s, const std::vector<BrowserRun>& runs) {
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
    {"AFailedOrganisationSaysWhyInTheBackEndsWords",
     [](Scenarios& s) {
       KeepReleaseNote(s);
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

class KnowledgeOrganiseScenarios : public Scenarios {};
TEST_P(KnowledgeOrganiseScenarios, Run) {
  REQUIRE_BROWSER();
  RunRow(GetParam());
}
INSTANTIATE_TEST_SUITE_P(Workbench, KnowledgeOrganiseScenarios, ::testing::ValuesIn(kOrganiseRows), RowName);

}  // namespace
}  // namespace kestrune::frontend
