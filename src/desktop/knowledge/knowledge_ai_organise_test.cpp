// AI organisation of a tab's knowledge through the real App: the page's bound
// methods, the real store, the user's keyring (a private test keyring) and the
// scripted model service on loopback; the withdrawal of what was organised, and a
// model's wiki proposal handed in.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <map>

#include "base/env.h"
#include "boot/provider_client.h"
#include "config/credentials.h"
#include "desktop/knowledge/knowledge_ai_app.h"
#include "desktop/knowledge/knowledge_ai_testing.h"
#include "desktop/knowledge/knowledge_multimodal.h"
#include "desktop/knowledge/knowledge_tab_testing.h"
#include "desktop/tabs/tab.h"
#include "fileutil/os_error.h"
#include "i18n/messages.h"
#include "i18n/said_forms.h"
#include "i18n/testing.h"
#include "knowledge/capture/capture_test_world.h"
#include "knowledge/compile/ai_audit.h"
#include "knowledge/compile/audit_seal.h"
#include "knowledge/compile/manifest.h"
#include "knowledge/compile/material.h"
#include "knowledge/compile/material_records.h"
#include "knowledge/compile/runs.h"
#include "knowledge/compile/synthesis_request.h"
#include "knowledge/compile/window.h"
#include "knowledge/governance.h"
#include "knowledge/ids.h"
#include "knowledge/search/ai_synthesis.h"
#include "knowledge/search/wiki.h"
#include "knowledge/service_test_world.h"
#include "knowledge/store.h"
#include "platform/keychain/keychain.h"
#include "platform/keychain/test_keyring.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop {
namespace {

using boot::testing::TextReply;

class KnowledgeOrganiseTest : public testing::KnowledgeOrganiseWorld {};

TEST_F(KnowledgeOrganiseTest, ThePreviewShowsTheModelTheSourcesAndTheFingerprintAndSendsNothing) {
  // The texts read as the Chinese interface shows them.
  i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
  const size_t calls = server_.count();
  Json preview = Preview();
  EXPECT_EQ(preview["provider"], "loop");
  EXPECT_EQ(preview["model"], "m");
  EXPECT_EQ(preview["modelRef"], "loop/m");
  EXPECT_EQ(preview["modelMode"], "follow_session");
  EXPECT_EQ(preview["scopeLabel"], "当前项目的已授权来源");
  ASSERT_GE(preview["sources"].size(), 1u);
  EXPECT_EQ(preview["sources"][0]["inputModes"], Json::array({"text"}));
  EXPECT_GT(preview["characterCount"].get<int64_t>(), 0);
  EXPECT_EQ(preview["previewManifestHash"].get<std::string>().size(), 64u);
  ASSERT_GE(preview["modelOptions"].size(), 1u);
  EXPECT_EQ(preview["modelOptions"][0]["modelRef"], "loop/m");
  EXPECT_EQ(server_.count(), calls) << "the preview called the model";
  EXPECT_TRUE(Stored<knowledge::KnowledgeCompilationRun>("compilation_run").empty());
  // The same request previews to the same fingerprint.
  EXPECT_EQ(Preview()["previewManifestHash"], preview["previewManifestHash"]);
}

TEST_F(KnowledgeOrganiseTest, ScopesAndBudgetsReadAsTheRequestMeansThem) {
  // The texts read as the Chinese interface shows them.
  i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
  EXPECT_EQ(Preview({{"scope", " Project "}})["scopeLabel"], "当前项目的已授权来源");
  EXPECT_EQ(Preview({{"scope", "GLOBAL"}})["scopeLabel"], "全部知识中已授权的来源");
  EXPECT_EQ(CallError("KnowledgePreviewAIOrganization", Json::array({Request({{"scope", "team"}})})),
            "不支持的 AI 知识整理范围 \"team\"");
  EXPECT_EQ(ResolveKnowledgeAIOrganizationScope("project", " ").error().Text(),
            "按项目范围进行 AI 知识整理需要先打开一个项目");
  EXPECT_EQ(ResolveKnowledgeAIOrganizationScope("", "").value(), "");
  EXPECT_EQ(KnowledgeAIOrganizationBudget(0, 3), 1);
  EXPECT_EQ(KnowledgeAIOrganizationBudget(0, 10), 2);
  EXPECT_EQ(KnowledgeAIOrganizationBudget(0, 0), 0);
  EXPECT_EQ(KnowledgeAIOrganizationBudget(7, 100), 7);
  EXPECT_EQ(KnowledgeCompilationOperationID(" run-1 ", "0123456789abcdef"), "op-compile-run-1-0123456789ab");
  EXPECT_EQ(KnowledgeCompilationOperationID("run-1", "abc"), "op-compile-run-1-abc");
}

// What a person reads when the preview's model cannot be had or the organisation is
// refused before any model is asked, in each interface language; the model's name
// as it was given.
TEST_F(KnowledgeOrganiseTest, ARefusedPreviewOrOrganisationIsSaidInTheInterfacesLanguage) {
  const std::string hash = Preview()["previewManifestHash"];
  const size_t calls = server_.count();
  struct Case {
    std::string name;
    Json request;
    std::array<std::string, 3> want;  // English, Simplified and Traditional Chinese
  } cases[] = {
      {"KnowledgePreviewAIOrganization", Request({{"modelRef", "nowhere"}}),
       {R"(knowledge model "nowhere" is unavailable)", R"(知识整理模型 "nowhere" 不可用)", R"(知識整理模型 "nowhere" 無法使用)"}},
      {"KnowledgeOrganizeTabKnowledgeWithAI", Request({{"expectedPreviewManifestHash", hash + "0"}}),
       {"AI knowledge preview changed; review the exact model and source scope again before sending",
        "AI 知识整理预览已变化；发送前请重新确认确切的模型和来源范围",
        "AI 知識整理預覽已變化；傳送前請重新確認確切的模型和來源範圍"}},
  };
  const i18n::Messages* languages[] = {&i18n::English(), &i18n::SimplifiedChinese(), &i18n::TraditionalChinese()};
  for (const Case& c : cases) {
    for (size_t lang = 0; lang < std::size(languages); ++lang) {
      SCOPED_TRACE(c.want[lang]);
      i18n::testing::ScopedInterface said(*languages[lang]);
      EXPECT_EQ(CallError(c.name, Json::array({c.request})), c.want[lang]);
    }
  }
  EXPECT_EQ(server_.count(), calls);
  EXPECT_TRUE(Stored<knowledge::KnowledgeCompilationRun>("compilation_run").empty());
}

// A project file of the workspace that cannot be read as settings: the preview says
// that the knowledge model's configuration could not be read, in the interface's
// language with every form for a later switch, the file's own fault after it as the
// reader gave it; nothing is sent and no run is made.
TEST_F(KnowledgeOrganiseTest, APreviewOverAProjectFileThatIsNoSettingsSaysSoInEachLanguage) {
  const std::string project_file = work_.path() + "/kestrune.toml";
  ASSERT_TRUE(static_cast<bool>(std::ofstream(project_file) << "[tools]\nbash_timeout_seconds = [02\n"));
  const size_t calls = server_.count();
  const std::array<std::string, 3> heads = {
      "load knowledge model configuration: ", "无法读取知识整理模型的配置：", "無法讀取知識整理模型的設定："};
  const std::array<const char*, 3> keys = {"en", "zh", "zh-TW"};
  const i18n::Messages* languages[] = {&i18n::English(), &i18n::SimplifiedChinese(),
                                       &i18n::TraditionalChinese()};
  for (size_t lang = 0; lang < std::size(languages); ++lang) {
    SCOPED_TRACE(keys[lang]);
    i18n::testing::ScopedInterface said(*languages[lang]);
    const std::string reply = shell::Dispatch(
        methods_, Context::Background(),
        Json{{"name", "KnowledgePreviewAIOrganization"}, {"args", Json::array({Request()})}}.dump());
    auto got = ParseJson(reply);
    ASSERT_TRUE(got) << reply;
    const std::string error = got->value("error", "");
    EXPECT_TRUE(error.starts_with(heads[lang])) << error;
    EXPECT_NE(error.find(project_file), std::string::npos) << "the file at fault is named: " << error;
    for (size_t form = 0; form < keys.size(); ++form)
      EXPECT_TRUE((*got)["forms"].value(keys[form], "").starts_with(heads[form])) << reply;
  }
  EXPECT_EQ(server_.count(), calls);
  EXPECT_TRUE(Stored<knowledge::KnowledgeCompilationRun>("compilation_run").empty());
}

TEST_F(KnowledgeOrganiseTest, AnyOtherFingerprintIsRefusedBeforeARunExists) {
  const std::string hash = Preview()["previewManifestHash"];
  std::string changed = hash;
  changed[0] = changed[0] == 'a' ? 'b' : 'a';
  const size_t calls = server_.count();
  for (const std::string& given : {std::string(), std::string("  "), changed, " " + hash + " "}) {
    SCOPED_TRACE(given);
    auto got = Organise(given);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(),
              "AI knowledge preview changed; review the exact model and source scope again before sending");
  }
  EXPECT_EQ(server_.count(), calls);
  EXPECT_TRUE(Stored<knowledge::KnowledgeCompilationRun>("compilation_run").empty());
  EXPECT_TRUE(Changes().empty());
}

TEST_F(KnowledgeOrganiseTest, TwoInvalidAnswersFailTheRunAndBothStaySealed) {
  const std::string hash = Preview()["previewManifestHash"];
  const size_t calls = server_.count();
  server_.Script({TextReply("  not a change set  "), TextReply("still not one")});
  auto got = Organise(hash);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "AI knowledge change set remained invalid after one bounded repair (structured_output_invalid)");
  EXPECT_EQ(server_.count(), calls + 2);
  // The repair request carries the code, never the rejected answer.
  const std::string repair = server_.received().back().body;
  EXPECT_NE(repair.find("Validation code: structured_output_invalid"), std::string::npos);
  EXPECT_EQ(repair.find("not a change set"), std::string::npos);

  auto runs = Stored<knowledge::KnowledgeCompilationRun>("compilation_run");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].state, "failed");
  EXPECT_EQ(runs[0].error_code, "structured_output_invalid");
  auto audits = Stored<knowledge::AIRawAudit>("ai_raw_audit");
  ASSERT_EQ(audits.size(), 2u);
  std::sort(audits.begin(), audits.end(), [](const auto& a, const auto& b) { return a.attempt < b.attempt; });
  EXPECT_NE(audits[0].id, audits[1].id);
  const knowledge::compile::AuditKeyring keyring{*store_, Bridge().KnowledgeAuditKeyLockPath()};
  std::vector<std::string> answers;
  for (const auto& audit : audits) {
    EXPECT_EQ(audit.run_id, runs[0].id);
    EXPECT_EQ(audit.validation_code, "structured_output_invalid");
    EXPECT_EQ(audit.ciphertext.find("not a change set"), std::string::npos);
    answers.push_back(knowledge::compile::OpenAIRawAudit(Context::Background(), keyring, audit).value());
  }
  EXPECT_EQ(answers, (std::vector<std::string>{"  not a change set  ", "still not one"}));
  EXPECT_TRUE(Changes().empty());
}

TEST_F(KnowledgeOrganiseTest, AValidAnswerIsCommittedOnceWithItsSealedRecordAndAnnounced) {
  Json preview = Preview();
  const size_t calls = server_.count();
  server_.Script({TextReply(ValidAnswer(preview))});
  auto got = Organise(preview["previewManifestHash"]);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(server_.count(), calls + 1);
  EXPECT_EQ((*got)["runState"], "committed");
  EXPECT_EQ((*got)["modelRef"], "loop/m");
  EXPECT_EQ((*got)["partial"], false);
  const std::string receipt = (*got)["receipt"]["id"];
  ASSERT_EQ((*got)["receipt"]["pageIds"].size(), 1u);
  EXPECT_TRUE(AwaitChange("ai_wiki_compilation " + receipt));

  auto runs = Stored<knowledge::KnowledgeCompilationRun>("compilation_run");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].state, "committed");
  EXPECT_TRUE(runs[0].knowledge_changed);
  EXPECT_EQ(runs[0].output_ids.front(), receipt);
  auto audits = Stored<knowledge::AIRawAudit>("ai_raw_audit");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].attempt, 1);
  EXPECT_EQ(audits[0].validation_code, "");
  EXPECT_EQ((*got)["inputDecisionId"], audits[0].input_policy_decision_id);
  knowledge::WikiPage page;
  auto stored = Service().store().Get("wiki_page", (*got)["receipt"]["pageIds"][0].get<std::string>(), &page);
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(page.title, "Release train");
}

// The repair is a second dispatch with a grant of its own: neither the first
// dispatch's grant nor its own makes the confirmed manifest stale.
TEST_F(KnowledgeOrganiseTest, AnInvalidAnswerThenAValidRepairCommitsTheRepairsDecisionAndRecord) {
  Json preview = Preview();
  const size_t calls = server_.count();
  server_.Script({TextReply("{\"pages\": []"), TextReply(ValidAnswer(preview))});
  auto got = Organise(preview["previewManifestHash"]);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(server_.count(), calls + 2);
  auto audits = Stored<knowledge::AIRawAudit>("ai_raw_audit");
  ASSERT_EQ(audits.size(), 2u);
  std::sort(audits.begin(), audits.end(), [](const auto& a, const auto& b) { return a.attempt < b.attempt; });
  EXPECT_NE(audits[0].validation_code, "");
  EXPECT_EQ(audits[1].validation_code, "");
  EXPECT_NE(audits[0].input_policy_decision_id, audits[1].input_policy_decision_id);
  EXPECT_EQ((*got)["inputDecisionId"], audits[1].input_policy_decision_id);
}

// A store that has been organised once (and holds that organisation's grant) is
// organised again.
TEST_F(KnowledgeOrganiseTest, ASecondOrganisationOfTheSameStoreCommitsToo) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    if (round == 1) {
      KeepFact("The freeze before a release starts on the Monday before it.");
    }
    Json preview = Preview();
    // Each round organises into a page of its own: a second "create" of one title
    // is refused by the apply.
    server_.Script({TextReply(ValidAnswer(preview, round == 0 ? "Release train" : "Release freeze"))});
    auto got = Organise(preview["previewManifestHash"]);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ((*got)["runState"], "committed");
  }
}

TEST_F(KnowledgeOrganiseTest, TheKeyLivesInTheCredentialsFileAndAnInvalidOneFailsTheRecording) {
  // A key in the environment is not the audit key: the record opens with the key the
  // credentials file holds, which the environment's could not have made.
  ScopedEnv planted("KESTRUNE_KNOWLEDGE_AUDIT_KEY", std::string(43, 'A'));
  // Nor does the keyring matter any more.
  ASSERT_FALSE(keychain::TestKeyring::Shared().Lock());
  Json preview = Preview();
  server_.Script({TextReply(ValidAnswer(preview))});
  ASSERT_TRUE(Organise(preview["previewManifestHash"]));
  ASSERT_FALSE(keychain::TestKeyring::Shared().Unlock());
  auto audits = Stored<knowledge::AIRawAudit>("ai_raw_audit");
  ASSERT_EQ(audits.size(), 1u);
  const knowledge::compile::AuditKeyring keyring{*store_, Bridge().KnowledgeAuditKeyLockPath()};
  EXPECT_TRUE(knowledge::compile::OpenAIRawAudit(Context::Background(), keyring, audits[0]));
  EXPECT_EQ(Getenv("KESTRUNE_KNOWLEDGE_AUDIT_KEY"), std::string(43, 'A')) << "the environment was written";
  EXPECT_EQ(config::SnapshotCredential("KESTRUNE_KNOWLEDGE_AUDIT_KEY").value.size(), 43u);

  ASSERT_TRUE(config::SetCredential("KESTRUNE_KNOWLEDGE_AUDIT_KEY", "not a key"));
  KeepFact("The freeze starts on the Monday before a release.");
  Json again = Preview();
  server_.Script({TextReply("not a change set")});
  const size_t changes = Changes().size();
  auto got = Organise(again["previewManifestHash"]);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "encrypt AI knowledge model attempt: Kestrune knowledge audit key is invalid");
  bool failed = false;
  for (const auto& run : Stored<knowledge::KnowledgeCompilationRun>("compilation_run"))
    failed |= run.state == "failed" && run.error_code == "raw_audit_commit_failed";
  EXPECT_TRUE(failed);
  EXPECT_EQ(Stored<knowledge::AIRawAudit>("ai_raw_audit").size(), 1u);
  EXPECT_EQ(Changes().size(), changes) << "a failed organisation announced a change";
  EXPECT_EQ(config::SnapshotCredential("KESTRUNE_KNOWLEDGE_AUDIT_KEY").value, "not a key") << "no key made over it";
}

// A run's own failure, in a Chinese interface, reaches the page through its bridge in
// Chinese with its three forms, so the page's failure line reads it again after a
// change of language; the run's record keeps only the failure's code.
TEST_F(KnowledgeOrganiseTest, ARunsOwnFailureIsSaidInTheReadersLanguageAndTheRecordKeepsItsCode) {
  i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
  const std::string hash = Preview()["previewManifestHash"];
  server_.Script({TextReply("  not a change set  "), TextReply("still not one")});
  Json request = Request();
  request["expectedPreviewManifestHash"] = hash;
  const std::string reply = shell::Dispatch(
      methods_, Context::Background(),
      Json{{"name", "KnowledgeOrganizeTabKnowledgeWithAI"}, {"args", Json::array({request})}}.dump());
  auto got = ParseJson(reply);
  ASSERT_TRUE(got) << reply;
  const Json forms{{"en", "AI knowledge change set remained invalid after one bounded repair (structured_output_invalid)"},
                   {"zh", "模型给出的知识改动在修正一次后仍然无效（structured_output_invalid）"},
                   {"zh-TW", "模型提供的知識變更在修正一次後仍然無效（structured_output_invalid）"}};
  EXPECT_EQ((*got)["error"], forms["zh"]) << reply;
  EXPECT_EQ((*got)["forms"], forms) << reply;
  auto runs = Stored<knowledge::KnowledgeCompilationRun>("compilation_run");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].state, "failed");
  EXPECT_EQ(runs[0].error_code, "structured_output_invalid");
  auto stored = Service().store().Get("compilation_run", runs[0].id);
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->value.find("修正"), std::string::npos) << "the record holds no said words: " << stored->value;
}

// A run whose failure the disk then refuses to record (full) stays open for the next
// organisation to close; the person is told both in their language, the store's step
// and the system's cause among them, with every form for a later switch.
TEST_F(KnowledgeOrganiseTest, AFailureTheDiskWouldNotRecordIsSaidWithTheStoresWordsInEachLanguage) {
  i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
  const std::string hash = Preview()["previewManifestHash"];
  server_.Script({TextReply("  not a change set  "), TextReply("still not one")});
  auto& ops = knowledge::detail::knowledgeStoreFileOps();
  struct Restore {
    ~Restore() { knowledge::detail::knowledgeStoreFileOps() = knowledge::detail::defaultKnowledgeStoreFileOps(); }
  } restore;
  auto real = ops.atomic_write;
  ops.atomic_write = [real](const std::string& path, std::string_view data, mode_t perm) -> Error {
    if (data.find("\"inputTotal\"") != std::string_view::npos &&
        data.find("\"state\":\"failed\"") != std::string_view::npos)
      return fileutil::SystemErrnoError(ENOSPC);
    return real(path, data, perm);
  };
  Json request = Request();
  request["expectedPreviewManifestHash"] = hash;
  const std::string reply = shell::Dispatch(
      methods_, Context::Background(),
      Json{{"name", "KnowledgeOrganizeTabKnowledgeWithAI"}, {"args", Json::array({request})}}.dump());
  knowledge::detail::knowledgeStoreFileOps() = knowledge::detail::defaultKnowledgeStoreFileOps();
  auto got = ParseJson(reply);
  ASSERT_TRUE(got) << reply;
  ASSERT_TRUE(got->contains("forms")) << reply;
  const Json& forms = (*got)["forms"];
  EXPECT_EQ((*got)["error"], forms["zh"]) << reply;
  struct Form {
    const char* language;
    std::string head, object, cause;
  } want[] = {
      {"en",
       "AI knowledge change set remained invalid after one bounded repair (structured_output_invalid); persist "
       "compilation failure: ",
       "knowledge write object ", ": No space left on device"},
      {"zh", "模型给出的知识改动在修正一次后仍然无效（structured_output_invalid）；而且无法记下这次整理已失败：",
       "无法写入知识对象 ", "：设备上没有空间"},
      {"zh-TW", "模型提供的知識變更在修正一次後仍然無效（structured_output_invalid）；而且無法記下這次整理已失敗：",
       "無法寫入知識物件 ", "：裝置上已無空間"},
  };
  for (const Form& f : want) {
    SCOPED_TRACE(f.language);
    const std::string said = forms.value(f.language, "");
    ASSERT_TRUE(said.starts_with(f.head + f.object)) << said;
    ASSERT_TRUE(said.ends_with(f.cause)) << said;
    // Between them, the object's hash alone.
    const std::string object = said.substr(f.head.size() + f.object.size(),
                                           said.size() - f.head.size() - f.object.size() - f.cause.size());
    EXPECT_EQ(object.size(), 64u) << said;
    EXPECT_EQ(object.find_first_not_of("0123456789abcdef"), std::string::npos) << said;
  }
  // The run the disk would not close stays open, with no code, for a later one to close.
  auto runs = Stored<knowledge::KnowledgeCompilationRun>("compilation_run");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].state, "running");
}

// A model service that refuses the call with its own error body, as the services
// publish them: the organise line says the refusal in the program's words, in the
// reader's language with every form, and never the service's text, which may echo
// what was sent.
TEST_F(KnowledgeOrganiseTest, AServicesRefusalIsSaidInTheProgramsWordsAndNeverItsBody) {
  struct Case {
    const char* name;
    std::string body;
    std::array<std::string, 3> ending;  // English, Simplified and Traditional Chinese
    int status = 400;
  } cases[] = {
      // The key refused: said by the program's entry (kept in English for the log),
      // in the reader's language on the organise line.
      {"a key refused",
       R"({"error":{"message":"Incorrect API key provided: ECHOED-REQUEST-TEXT","type":"invalid_request_error","param":null,"code":"invalid_api_key"}})",
       {" is invalid or expired — update it (in .env or your environment) and retry, or run `kestrune setup`",
        "无效或已过期 — 请更新它（在 .env 或环境变量中）后重试，或运行 `kestrune setup`",
        "無效或已過期 — 請更新它（在 .env 或環境變數中）後重試，或執行 `kestrune setup`"},
       401},
      {"a request refused",
       R"({"error":{"message":"Invalid value for 'messages': ECHOED-REQUEST-TEXT","type":"invalid_request_error","param":"messages","code":null}})",
       {": status 400: provider request details redacted", "：服务返回状态码 400：服务拒绝了请求（其说明未显示）",
        "：服務回傳狀態碼 400：服務拒絕了請求（其說明未顯示）"}},
      {"too long a request",
       R"({"error":{"message":"This model's maximum context length is 8192 tokens. However, your messages resulted in 9120 tokens. ECHOED-REQUEST-TEXT","type":"invalid_request_error","param":"messages","code":"context_length_exceeded"}})",
       {": status 400: provider request context length exceeded", "：服务返回状态码 400：请求超出了模型的上下文长度",
        "：服務回傳狀態碼 400：請求超出了模型的上下文長度"}},
  };
  const i18n::Messages* languages[] = {&i18n::English(), &i18n::SimplifiedChinese(), &i18n::TraditionalChinese()};
  const char* kForms[] = {"en", "zh", "zh-TW"};
  for (const Case& c : cases) {
    for (size_t lang = 0; lang < std::size(languages); ++lang) {
      SCOPED_TRACE(std::string(c.name) + " in " + kForms[lang]);
      i18n::testing::ScopedInterface in(*languages[lang]);
      Json request = Request();
      request["expectedPreviewManifestHash"] = Preview()["previewManifestHash"];
      boot::testing::Reply refused;
      refused.status = c.status;
      refused.content_type = "application/json";
      refused.body = c.body;
      // A refused key is asked again before the failure is given.
      server_.Script({refused, refused, refused});
      const std::string reply = shell::Dispatch(
          methods_, Context::Background(),
          Json{{"name", "KnowledgeOrganizeTabKnowledgeWithAI"}, {"args", Json::array({request})}}.dump());
      EXPECT_EQ(reply.find("ECHOED-REQUEST-TEXT"), std::string::npos) << reply;
      auto got = ParseJson(reply);
      ASSERT_TRUE(got) << reply;
      ASSERT_TRUE(got->contains("forms")) << reply;
      EXPECT_EQ((*got)["error"], (*got)["forms"][kForms[lang]]) << reply;
      // The frame is the program's own, in the form's language too.
      const char* kStarts[] = {"start AI knowledge organization: ", "无法开始 AI 知识整理：",
                               "無法開始 AI 知識整理："};
      for (size_t form = 0; form < std::size(kForms); ++form) {
        const std::string said = (*got)["forms"].value(kForms[form], "");
        EXPECT_TRUE(said.ends_with(c.ending[form])) << said;
        EXPECT_TRUE(said.starts_with(kStarts[form])) << said;
      }
    }
  }
  for (const auto& run : Stored<knowledge::KnowledgeCompilationRun>("compilation_run")) {
    EXPECT_EQ(run.state, "failed");
    EXPECT_EQ(run.error_code, "provider_dispatch_failed");
  }
}

TEST_F(KnowledgeOrganiseTest, AModelThatNeverFinishesIsCutAtTheDeadline) {
  Bridge().ReplaceAIOrganizationSeamsForTesting(
      {.deadline = std::chrono::milliseconds(300), .renderer = [] { return nullptr; }});
  Json preview = Preview();
  // The service answers, then says nothing more.
  boot::testing::Reply stalled;
  stalled.pieces = {": still thinking\n\n"};
  stalled.end = boot::testing::Reply::End::kStall;
  server_.Script({stalled});
  auto got = Organise(preview["previewManifestHash"]);
  server_.Release();
  ASSERT_FALSE(got);
  auto runs = Stored<knowledge::KnowledgeCompilationRun>("compilation_run");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].state, "failed");
  EXPECT_EQ(runs[0].error_code, "provider_dispatch_failed") << got.error().Text();
  // Said as a model that stopped answering, and still the deadline underneath.
  EXPECT_TRUE(got.error().Text().starts_with("loop/m stopped answering before it finished; an organisation waits for it "
                                             "at most 300 ms: "))
      << got.error().Text();
  EXPECT_TRUE(got.error().Is(kErrDeadlineExceeded)) << got.error().Text();
  // Its forms, for the page that reads it in another language.
  auto forms = i18n::KeptForms(got.error(), got.error().Text());
  ASSERT_TRUE(forms) << got.error().Text();
  EXPECT_EQ(forms->en, got.error().Text());
  EXPECT_TRUE(forms->zh.starts_with("loop/m 在完成前停止了回应；一次整理最多等待 300 毫秒：")) << forms->zh;
  EXPECT_TRUE(forms->tw.starts_with("loop/m 在完成前停止了回應；一次整理最多等待 300 毫秒：")) << forms->tw;
}

TEST_F(KnowledgeOrganiseTest, ARunLeftOpenIsClosedByTheNextOrganisationOfItsScope) {
  Json preview = Preview();
  knowledge::compile::CompilationInputManifest manifest;
  ASSERT_FALSE(FromJson(preview["compilationManifest"], &manifest));
  auto window = knowledge::compile::SelectCompilationInputWindow(0, std::nullopt, SystemClock().Now(), manifest);
  ASSERT_TRUE(window) << window.error().Text();
  // One run left in each state a call can leave open before its change set is applied.
  std::map<std::string, std::string> left;  // run id -> the state it was left in
  for (std::string_view state : {"running", "validating"}) {
    auto run = knowledge::compile::PrepareKnowledgeCompilationRun(Context::Background(), Service(), manifest, *window);
    ASSERT_TRUE(run) << run.error().Text();
    for (std::string_view to : {"confirmed", "running", "validating"}) {
      if (run->state == state) break;
      auto moved = knowledge::compile::TransitionKnowledgeCompilationRun(Context::Background(), Service(), run->id,
                                                                         run->state, to, {});
      ASSERT_TRUE(moved) << moved.error().Text();
      run = moved;
    }
    left[run->id] = run->state;
    // The next run of the same window is a run of its own.
    window = knowledge::compile::SelectCompilationInputWindow(0, std::nullopt, SystemClock().Now(), manifest);
    ASSERT_TRUE(window) << window.error().Text();
  }
  ASSERT_EQ(left.size(), 2u);
  // Eleven minutes later, by the organisation's clock.
  FakeClock later(SystemClock().Now().Add(std::chrono::minutes(11)));
  Bridge().ReplaceAIOrganizationSeamsForTesting({.renderer = [] { return nullptr; }, .clock = &later});
  Json fresh = Preview();
  server_.Script({TextReply(ValidAnswer(fresh))});
  auto got = Organise(fresh["previewManifestHash"]);
  ASSERT_TRUE(got) << got.error().Text();
  for (const auto& run : Stored<knowledge::KnowledgeCompilationRun>("compilation_run")) {
    if (!left.contains(run.id)) continue;
    EXPECT_EQ(run.state, "failed") << left[run.id];
    EXPECT_EQ(run.error_code, left[run.id] == "validating" ? "knowledge_commit_failed" : "provider_dispatch_failed");
  }
}

// The model is sent the window, and its change set covers that window only.
TEST_F(KnowledgeOrganiseTest, APartialWindowIsOrganisedRightAfterItsPreview) {
  KeepFact("The freeze starts on the Monday before a release.");
  Json whole = Preview();
  ASSERT_GE(whole["compilationManifest"]["inputs"].size(), 2u);
  const int64_t first = whole["compilationManifest"]["inputs"][0]["tokenEstimate"];
  Json budget{{"maxTokens", first}};
  Json preview = Preview(budget);
  ASSERT_EQ(preview["partial"], true);
  ASSERT_TRUE(preview.contains("nextCursor"));
  server_.Script({TextReply(ValidAnswer(preview))});
  auto got = Organise(preview["previewManifestHash"], budget);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ((*got)["partial"], true);
  ASSERT_TRUE(got->contains("nextCursor"));
  EXPECT_FALSE((*got)["nextCursor"]["expiresAt"].get<std::string>().starts_with("0001")) << "the result keeps the expiry";
  auto runs = Stored<knowledge::KnowledgeCompilationRun>("compilation_run");
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_TRUE(runs[0].cursor);
  EXPECT_EQ(runs[0].cursor->next_input_index, (*got)["nextCursor"]["nextInputIndex"].get<int64_t>());
}

// The stored payloads of the objects a compilation writes, by type and id.
using StoredPayloads = std::map<std::string, std::string>;
StoredPayloads WikiPayloads(knowledge::Service& service) {
  StoredPayloads out;
  for (const char* type : {"wiki_page", "wiki_revision", "claim", "claim_conflict", "relation", "candidate",
                           "derivation_run"}) {
    auto listed = service.store().List(type);
    EXPECT_TRUE(listed) << listed.error().Text();
    if (!listed) continue;
    for (const auto& object : *listed) out[std::string(type) + "/" + object.id] = object.value;
  }
  return out;
}

// Withdrawing through the page's method: the rewritten page comes back byte for byte
// and the page it made goes, announced once with the receipt; a second withdrawal
// changes nothing and says so; a compilation whose page was edited since is refused
// with the store's words and nothing moves; only the withdrawals carried out are the
// workbench's "compilationRollbacks".
TEST_F(KnowledgeOrganiseTest, AWithdrawalPutsTheWikiBackOnceAndRefusesToLoseALaterEdit) {
  // Pages of the tab's project, which a later organisation of it may rewrite.
  Json first = Preview();
  const Json project = first["compilationManifest"]["projectId"];
  Json doc = ParseJson(ValidAnswer(first)).value();
  doc["pages"][0]["projectIds"] = Json::array({project});
  server_.Script({TextReply(MustMarshal(doc))});
  auto made = Organise(first["previewManifestHash"]);
  ASSERT_TRUE(made) << made.error().Text();
  const std::string first_run = (*made)["runId"], first_receipt = (*made)["receipt"]["id"];
  const std::string page_id = (*made)["receipt"]["pageIds"][0];
  const StoredPayloads after_first = WikiPayloads(Service());

  // A second organisation rewrites that page and makes another.
  const std::string fact = "The freeze before a release starts on the Monday before it.";
  Turn(fact, "Noted.");
  auto prepared = PrepareKnowledgeMessageCapture(Bridge(), {.role = "user", .content = fact});
  ASSERT_TRUE(prepared) << prepared.error().Text();
  prepared->hold.Release();
  ASSERT_TRUE(knowledge::capture::Capture(Context::Background(), Service(), prepared->request));
  Json second = Preview();
  doc = ParseJson(ValidAnswer(second, "Release freeze")).value();
  doc["pages"][0]["projectIds"] = Json::array({project});
  Json update = doc["pages"][0];
  update["action"] = "update";
  update["targetPageId"] = page_id;
  update["title"] = "Release train";
  update["summary"] = "When releases leave and freeze";
  update["blocks"][0]["text"] = "A freeze starts on the Monday before.";
  doc["pages"].push_back(update);
  server_.Script({TextReply(MustMarshal(doc))});
  auto rewrote = Organise(second["previewManifestHash"]);
  ASSERT_TRUE(rewrote) << rewrote.error().Text();
  EXPECT_EQ((*rewrote)["receipt"]["pagesCreated"], 1);
  EXPECT_EQ((*rewrote)["receipt"]["pagesUpdated"], 1);
  const std::string second_run = (*rewrote)["runId"], second_receipt = (*rewrote)["receipt"]["id"];
  ASSERT_NE(WikiPayloads(Service()), after_first);

  struct Refused {
    Json args;
    std::string want;
  } refused[] = {
      {Json::array(), "argument 1 must be a text"},
      {Json::array({7}), "argument 1 must be a text"},
      {Json::array({"   "}), "knowledge compilation rollback requires a valid run ID"},
      {Json::array({"run/../other"}), "knowledge compilation rollback requires a valid run ID"},
      {Json::array({"run-never-applied"}), "knowledge object not found"},
  };
  for (const Refused& c : refused) {
    EXPECT_EQ(CallError("KnowledgeRollbackCompilation", c.args), c.want) << c.args;
    // None of them is one the page says as a withdrawal's refusal of its own.
    Result<Json> reply = ParseJson(shell::Dispatch(
        methods_, Context::Background(), Json{{"name", "KnowledgeRollbackCompilation"}, {"args", c.args}}.dump()));
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->contains("kind")) << *reply;
    EXPECT_FALSE(reply->contains("values")) << *reply;
  }

  auto withdrawn = Call("KnowledgeRollbackCompilation", Json::array({" " + second_run + " "}));
  ASSERT_TRUE(withdrawn) << withdrawn.error().Text();
  EXPECT_EQ((*withdrawn)["runId"], second_run);
  EXPECT_EQ((*withdrawn)["receiptId"], second_receipt);
  EXPECT_EQ((*withdrawn)["rolledBack"], true);
  EXPECT_EQ((*withdrawn)["duplicate"], false);
  EXPECT_GE((*withdrawn)["restoredObjects"].get<int64_t>(), 1) << "the rewritten page";
  EXPECT_GE((*withdrawn)["removedObjects"].get<int64_t>(), 1) << "the page made";
  EXPECT_EQ(WikiPayloads(Service()), after_first) << "the wiki is as the first organisation left it";
  ASSERT_TRUE(AwaitChange("compilation_rolled_back " + second_receipt));

  auto again = Call("KnowledgeRollbackCompilation", Json::array({second_run}));
  ASSERT_TRUE(again) << again.error().Text();
  Json same = *withdrawn;
  same["duplicate"] = true;
  EXPECT_EQ(*again, same);

  // Edited by hand after the first organisation, its page keeps the edit.
  knowledge::search::UpdateWikiPageRequest edit;
  edit.page_id = page_id;
  edit.title = "Release train";
  edit.body = "Releases leave every second Tuesday at nine.";
  ASSERT_TRUE(Call("KnowledgeUpdateWikiPage", Json::array({Json(edit)})));
  const StoredPayloads edited = WikiPayloads(Service());
  EXPECT_EQ(CallError("KnowledgeRollbackCompilation", Json::array({first_run})),
            "knowledge object " + page_id + " changed since compilation; rollback requires review");
  // The page is given the refusal by its kind, and the object it names as data, in
  // every language its words are said in.
  const std::array<std::string, 3> words = {
      "knowledge object " + page_id + " changed since compilation; rollback requires review",
      "知识对象 " + page_id + " 在这次整理之后被更改过；撤回需要人工审阅",
      "知識物件 " + page_id + " 在這次整理之後被變更過；撤回需要人工審閱"};
  const i18n::Messages* languages[] = {&i18n::English(), &i18n::SimplifiedChinese(), &i18n::TraditionalChinese()};
  for (size_t lang = 0; lang < std::size(languages); ++lang) {
    SCOPED_TRACE(words[lang]);
    i18n::testing::ScopedInterface said(*languages[lang]);
    Result<Json> reply = ParseJson(shell::Dispatch(
        methods_, Context::Background(),
        Json{{"name", "KnowledgeRollbackCompilation"}, {"args", Json::array({first_run})}}.dump()));
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["error"], words[lang]) << *reply;
    EXPECT_EQ((*reply)["kind"], "changed-since-compilation") << *reply;
    EXPECT_EQ((*reply)["values"], Json({{"id", page_id}, {"type", "wiki_page"}})) << *reply;
  }
  EXPECT_EQ(WikiPayloads(Service()), edited);

  // Only the withdrawal carried out is listed, and the refusals and the repeat said
  // nothing: the probe follows the edit's event directly.
  Bridge().EmitKnowledgeChanged("probe", "p");
  ASSERT_TRUE(AwaitChange("probe p"));
  std::vector<std::string> said = Changes();
  said.erase(said.begin(), std::find(said.begin(), said.end(), "compilation_rolled_back " + second_receipt));
  EXPECT_EQ(said, (std::vector<std::string>{"compilation_rolled_back " + second_receipt, "wiki_updated " + page_id,
                                            "probe p"}));
  auto wb = Call("KnowledgeWorkbench", Json::array());
  ASSERT_TRUE(wb) << wb.error().Text();
  EXPECT_EQ((*wb)["compilationReceipts"].size(), 2u);
  ASSERT_EQ((*wb)["compilationRollbacks"].size(), 1u);
  EXPECT_EQ((*wb)["compilationRollbacks"][0]["runId"], second_run);
  EXPECT_EQ((*wb)["compilationRollbacks"][0]["rollbackOperationId"], (*withdrawn)["rollbackOperationId"]);
}

// A wiki page a model proposed, handed in through the page's method as a model call
// leaves it (its material sent under a "send" decision, the raw answer recorded, the
// answer authorised): one source only, so it waits for review, announced with its
// (empty) target; handed in again, its decision is spent. Malformed proposals get
// the service's own words and announce nothing.
TEST_F(KnowledgeOrganiseTest, AHandedInProposalIsJudgedByTheServiceAndAnnouncedWithItsTarget) {
  struct Refused {
    Json args;
    std::string want;
  } refused[] = {
      {Json::array(), "argument 1 must be an AI wiki synthesis request"},
      {Json::array({"a page"}), "argument 1 must be an AI wiki synthesis request"},
      {Json::array({Json::object()}),
       "AI Wiki synthesis requires page kind, readable content, sources, claims, provider/model, prompt hash, and "
       "risk"},
  };
  for (const Refused& c : refused) EXPECT_EQ(CallError("KnowledgeSubmitAIWikiSynthesis", c.args), c.want) << c.args;

  namespace compile = knowledge::compile;
  const Context ctx = Context::Background();
  // Material comes only from sources some knowledge rests on: the note organised once.
  std::vector<std::string> sources;
  const Json preview = Preview();
  const std::string project = preview["compilationManifest"]["projectId"];
  Json doc = ParseJson(ValidAnswer(preview)).value();
  doc["pages"][0]["projectIds"] = Json::array({project});
  server_.Script({TextReply(MustMarshal(doc))});
  ASSERT_TRUE(Organise(preview["previewManifestHash"]));
  for (const Json& id : preview["compilationManifest"]["sourceIds"]) sources.push_back(id);
  auto material = compile::PrepareAISynthesisMaterial(ctx, Service(), sources, project, 0);
  ASSERT_TRUE(material) << material.error().Text();
  ASSERT_FALSE(material->spans.empty());
  const std::string sent_hash = compile::AISynthesisInputManifestHash("loop", "m", "sys", "user", *material);
  auto send = compile::AuthorizeAISynthesisInput(ctx, Service(), "loop", "m", "sys", *material, "user", sent_hash);
  ASSERT_TRUE(send) << send.error().Text();
  knowledge::AIRawAudit audit;
  audit.id = knowledge::stableID("ai-audit", {send->id});
  audit.input_policy_decision_id = send->id;
  audit.provider = "loop";
  audit.model = "m";
  audit.nonce = "bm9uY2U";
  audit.ciphertext = "Y2lwaGVy";
  audit.plaintext_hash = std::string(64, 'a');
  audit.algorithm = "AES-256-GCM";
  audit.created_at = SystemClock().Now();
  ASSERT_TRUE(compile::RecordAIRawAudit(ctx, Service(), audit));
  knowledge::search::AIWikiSynthesisRequest r;
  r.page_kind = "topic";
  r.title = "Release cadence";
  r.summary = "How often releases leave.";
  r.body = "The release train leaves every second Tuesday.";
  r.project_ids = {project};
  r.source_ids = sources;
  r.claims = {{"release train", "leaves", "every second Tuesday", {}, {material->spans[0].evidence_id}}};
  r.provider = "loop";
  r.model = "m";
  r.prompt_template_hash = Service().ActiveKnowledgeSchema().value().prompt_template_hash;
  r.input_policy_decision_id = send->id;
  r.input_manifest_hash = send->manifest_hash;
  r.raw_audit_id = audit.id;
  r.risk = "low";
  auto authorised = compile::AuthorizeAISynthesisOutput(ctx, Service(), r);
  ASSERT_TRUE(authorised) << authorised.error().Text();

  auto staged = Call("KnowledgeSubmitAIWikiSynthesis", Json::array({Json(*authorised)}));
  ASSERT_TRUE(staged) << staged.error().Text();
  EXPECT_EQ((*staged)["applied"], false);
  EXPECT_EQ((*staged)["candidate"]["workflow"], "ai_wiki_synthesis");
  EXPECT_TRUE(AwaitChange("ai_wiki_synthesis "));
  EXPECT_EQ(CallError("KnowledgeSubmitAIWikiSynthesis", Json::array({Json(*authorised)})),
            "AI Wiki synthesis policy decision has already been consumed");

  Bridge().EmitKnowledgeChanged("probe", "p");
  ASSERT_TRUE(AwaitChange("probe p"));
  std::vector<std::string> said = Changes();
  said.erase(said.begin(), std::find(said.begin(), said.end(), "ai_wiki_synthesis "));
  EXPECT_EQ(said, (std::vector<std::string>{"ai_wiki_synthesis ", "probe p"}));
}

// An organisation larger than one request goes on window by window over the manifest
// its first window was cut from, although every window's commit moves the store on;
// the last window marks its sources organised.
TEST_F(KnowledgeOrganiseTest, AnOrganisationOfSeveralWindowsContinuesItsFirstManifestToTheEnd) {
  KeepFact("The freeze starts on the Monday before a release.");
  KeepFact("Release notes are written by whoever merged last.");
  Json whole = Preview();
  const Json& units = whole["compilationManifest"]["inputs"];
  ASSERT_GE(units.size(), 3u);
  int64_t largest = 0;
  for (const Json& unit : units) largest = std::max(largest, unit["tokenEstimate"].get<int64_t>());
  // No two units fit one window, so every unit is a window of its own.
  const Json budget{{"maxTokens", largest}};

  std::string manifest_hash;
  std::vector<Json> cursors;  // every cursor a result handed out, in order
  size_t start = 0, windows = 0;
  for (std::optional<Json> cursor; windows == 0 || cursor; ++windows) {
    SCOPED_TRACE(windows);
    ASSERT_LT(windows, units.size()) << "the organisation never ended";
    Json extra = budget;
    if (cursor) extra["cursor"] = *cursor;
    Json preview = Preview(extra);
    ASSERT_TRUE(preview.contains("compilationManifest"));
    if (windows == 0) manifest_hash = preview["compilationManifest"]["manifestHash"];
    EXPECT_EQ(preview["compilationManifest"]["manifestHash"], manifest_hash) << "a window left its manifest";
    server_.Script({TextReply(ValidAnswer(preview, "Release window " + std::to_string(windows), start))});
    auto got = Organise(preview["previewManifestHash"], extra);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ((*got)["runState"], "committed");
    EXPECT_EQ((*got)["partial"], got->contains("nextCursor"));
    cursor.reset();
    if (got->contains("nextCursor")) {
      cursor = (*got)["nextCursor"];
      cursors.push_back(*cursor);
      start = (*cursor)["nextInputIndex"].get<size_t>();
    }
  }
  EXPECT_GE(windows, 2u);

  auto runs = Stored<knowledge::KnowledgeCompilationRun>("compilation_run");
  ASSERT_EQ(runs.size(), windows);
  std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.input_start < b.input_start; });
  int64_t next = 0;
  for (const auto& run : runs) {
    EXPECT_EQ(run.state, "committed");
    EXPECT_EQ(run.manifest_hash, manifest_hash);
    EXPECT_EQ(run.input_start, next);
    next = run.input_end;
  }
  EXPECT_EQ(next, static_cast<int64_t>(units.size()));
  for (const Json& id : whole["sourceIds"]) {
    auto source = Service().GetSource(id.get<std::string>());
    ASSERT_TRUE(source) << source.error().Text();
    EXPECT_EQ(source->processing_status, "compiled") << source->id;
  }

  // Nothing continues a window that was already organised, nor a cursor the App did
  // not hand out as an organisation's result.
  Json forged = cursors.at(0);
  knowledge::CompilationCursor moved;
  ASSERT_FALSE(FromJson(forged, &moved));
  moved.next_input_index += 1;
  moved.cursor_hash.clear();
  moved.cursor_hash = knowledge::compilationCursorHash(moved);
  struct Case {
    std::string name;
    Json cursor;
  };
  for (const Case& c : std::vector<Case>{
           {"a window organised already", cursors.at(0)},
           {"the last cursor, after the end", cursors.back()},
           {"a cursor resealed at another unit", Json(moved)},
       }) {
    SCOPED_TRACE(c.name);
    Json extra = budget;
    extra["cursor"] = c.cursor;
    EXPECT_EQ(CallError("KnowledgePreviewAIOrganization", Json::array({Request(extra)})),
              "compilation cursor is invalid, expired, or belongs to another manifest");
  }
}

// The cursor of a window continues only the organisation that made it: another
// scope asks for another manifest, and a changed source makes the kept one stale.
TEST_F(KnowledgeOrganiseTest, AContinuationRefusesAnotherScopeAndAStaleManifest) {
  KeepFact("The freeze starts on the Monday before a release.");
  Json whole = Preview();
  int64_t largest = 0;
  for (const Json& unit : whole["compilationManifest"]["inputs"])
    largest = std::max(largest, unit["tokenEstimate"].get<int64_t>());
  const Json budget{{"maxTokens", largest}};
  Json preview = Preview(budget);
  ASSERT_EQ(preview["partial"], true);
  server_.Script({TextReply(ValidAnswer(preview))});
  auto got = Organise(preview["previewManifestHash"], budget);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(got->contains("nextCursor"));
  Json extra = budget;
  extra["cursor"] = (*got)["nextCursor"];

  Json global = extra;
  global["scope"] = "global";
  EXPECT_EQ(CallError("KnowledgePreviewAIOrganization", Json::array({Request(global)})),
            "compilation cursor is invalid, expired, or belongs to another manifest");
  // The organisation's own scope still continues.
  Json next = Preview(extra);
  const size_t start = (*got)["nextCursor"]["nextInputIndex"];
  ASSERT_GT(next["compilationManifest"]["inputs"].size(), start);

  // A source of the manifest changes (here only its update time): the kept manifest
  // no longer describes the store.
  const std::string changed = next["compilationManifest"]["inputs"][start]["sourceId"];
  knowledge::Source source = Service().GetSource(changed).value();
  source.updated_at = source.updated_at.Add(std::chrono::seconds(1));
  ASSERT_TRUE(Service().store().Save(Context::Background(), "", "edit source", "source", source.id, source));
  const std::string stale = "compilation preview is stale because source bytes or metadata changed";
  EXPECT_EQ(CallError("KnowledgePreviewAIOrganization", Json::array({Request(extra)})), stale);
  const size_t calls = server_.count();
  auto sent = Organise(next["previewManifestHash"], extra);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Text(), stale);
  EXPECT_EQ(server_.count(), calls);
}

// A change set whose every page is held back for review changes no page, and is
// still the organisation's durable result.
TEST_F(KnowledgeOrganiseTest, AReceiptWithOnlyCandidatesCommitsWithTheKnowledgeUnchanged) {
  Json preview = Preview();
  server_.Script({TextReply(ValidAnswer(preview, "Release decision", 0, "decision"))});
  auto got = Organise(preview["previewManifestHash"]);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ((*got)["runState"], "committed");
  EXPECT_FALSE((*got)["receipt"].contains("pageIds") && !(*got)["receipt"]["pageIds"].empty());
  ASSERT_EQ((*got)["receipt"]["candidateIds"].size(), 1u);
  const std::string receipt = (*got)["receipt"]["id"];
  EXPECT_TRUE(AwaitChange("ai_wiki_compilation " + receipt));
  auto runs = Stored<knowledge::KnowledgeCompilationRun>("compilation_run");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].state, "committed");
  EXPECT_FALSE(runs[0].knowledge_changed);
  EXPECT_EQ(runs[0].output_ids,
            (std::vector<std::string>{receipt, (*got)["receipt"]["candidateIds"][0].get<std::string>()}));
  for (const auto& page : Stored<knowledge::WikiPage>("wiki_page")) EXPECT_NE(page.title, "Release decision");
}

// The store refuses to write the committed run after the change set was applied:
// the change is announced all the same, and the error is the caller's.
TEST_F(KnowledgeOrganiseTest, AFailingMoveToCommittedStillAnnouncesTheAppliedChange) {
  Json preview = Preview();
  server_.Script({TextReply(ValidAnswer(preview))});
  auto& ops = knowledge::detail::knowledgeStoreFileOps();
  struct Restore {
    ~Restore() { knowledge::detail::knowledgeStoreFileOps() = knowledge::detail::defaultKnowledgeStoreFileOps(); }
  } restore;
  auto real = ops.atomic_write;
  ops.atomic_write = [real](const std::string& path, std::string_view data, mode_t perm) -> Error {
    if (data.find("\"inputTotal\"") != std::string_view::npos &&
        data.find("\"state\":\"committed\"") != std::string_view::npos)
      return Error::New("disk full");
    return real(path, data, perm);
  };
  auto got = Organise(preview["previewManifestHash"]);
  knowledge::detail::knowledgeStoreFileOps() = knowledge::detail::defaultKnowledgeStoreFileOps();
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find("disk full"), std::string::npos) << got.error().Text();
  auto receipts = Stored<knowledge::KnowledgeCompilationReceipt>("compilation_receipt");
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_TRUE(AwaitChange("ai_wiki_compilation " + receipts[0].id));
  auto runs = Stored<knowledge::KnowledgeCompilationRun>("compilation_run");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].state, "validating");

  // The next preview of the scope, once the run is stale, closes it as committed: its
  // change set is in the store, and the receipt says what it wrote. Its source is then
  // organised, so nothing is left to organise.
  FakeClock later(SystemClock().Now().Add(std::chrono::minutes(11)));
  Bridge().ReplaceAIOrganizationSeamsForTesting({.renderer = [] { return nullptr; }, .clock = &later});
  auto fresh = Call("KnowledgePreviewAIOrganization", Json::array({Request()}));
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().Text(), "knowledge compilation requires at least one uncompiled source");
  // The page knows "nothing left to organise" by its kind, in every language, for the
  // preview and the send alike; the store's words stay as its callers compare them.
  for (const i18n::Messages* language : {&i18n::English(), &i18n::SimplifiedChinese(), &i18n::TraditionalChinese()}) {
    i18n::testing::ScopedInterface in(*language);
    for (const char* method : {"KnowledgePreviewAIOrganization", "KnowledgeOrganizeTabKnowledgeWithAI"}) {
      SCOPED_TRACE(std::string(method) + " in " + std::string(i18n::ActiveLanguage()));
      Json request = Request();
      if (std::string_view(method) == "KnowledgeOrganizeTabKnowledgeWithAI") request["expectedPreviewManifestHash"] = std::string(64, 'a');
      const std::string reply =
          shell::Dispatch(methods_, Context::Background(), Json{{"name", method}, {"args", Json::array({request})}}.dump());
      Result<Json> parsed = ParseJson(reply);
      ASSERT_TRUE(parsed) << reply;
      EXPECT_FALSE(parsed->contains("result")) << reply;
      EXPECT_EQ((*parsed)["error"], "knowledge compilation requires at least one uncompiled source") << reply;
      EXPECT_EQ(parsed->value("kind", ""), kNothingToOrganiseReply) << reply;
    }
  }
  auto again = Call("KnowledgePreviewAIOrganization", Json::array({Request()}));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(knowledge::compile::kErrNoUncompiledSource)) << again.error().Text();
  bool closed = false;
  for (const auto& run : Stored<knowledge::KnowledgeCompilationRun>("compilation_run")) {
    if (run.id != runs[0].id) continue;
    closed = true;
    EXPECT_EQ(run.state, "committed");
    EXPECT_TRUE(run.error_code.empty()) << run.error_code;
    ASSERT_FALSE(run.output_ids.empty());
    EXPECT_EQ(run.output_ids.front(), receipts[0].id);
    EXPECT_EQ(run.knowledge_changed, receipts[0].pages_created + receipts[0].pages_updated > 0);
  }
  EXPECT_TRUE(closed);
}

// A source the chosen model cannot read is shown with why, and nothing is sent.
TEST_F(KnowledgeOrganiseTest, ASourceWithoutUsableUnitsIsPreviewedButNeverSent) {
  auto asset = Service().StoreSourceAsset(knowledge::testing::BytesReader("%PDF-1.4 scanned"), "application/pdf",
                                          1 << 20);
  ASSERT_TRUE(asset) << asset.error().Text();
  knowledge::capture::CaptureRequest scan = knowledge::capture::testing::FileRequest("scanned pages", "Scan");
  scan.source_type = "pdf";
  scan.managed_asset = *asset;
  scan.text_status = "unavailable";
  auto captured = knowledge::capture::Capture(Context::Background(), Service(), scan);
  ASSERT_TRUE(captured) << captured.error().Text();
  const Json only{{"scope", "global"}, {"sourceIds", Json::array({captured->source_id})}};
  Json preview = Preview(only);
  EXPECT_EQ(preview["characterCount"], 0);
  ASSERT_EQ(preview["sources"].size(), 1u);
  EXPECT_FALSE(preview["sources"][0].contains("inputModes"));
  // Without vision the scan cannot be read; with it, no renderer is there here.
  const std::string reason = preview["vision"].get<bool>() ? "pdf_renderer_unavailable" : "vision_unavailable";
  EXPECT_EQ(preview["sources"][0]["unavailableReasons"], Json::array({reason}));
  const size_t calls = server_.count();
  auto got = Organise(preview["previewManifestHash"], only);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "selected sources have no verified input route for the chosen knowledge model");
  EXPECT_EQ(server_.count(), calls);
  EXPECT_TRUE(Stored<knowledge::KnowledgeCompilationRun>("compilation_run").empty());
}

TEST(KnowledgePayloadTextsTest, ImagesAndHandlesReadAsTheModelIsToldOfThem) {
  EXPECT_EQ(CompilationImageDataURL(" IMAGE/PNG ", "ab"), "data:image/png;base64,YWI=");
  knowledge::CompilationSourceInput image;
  image.source_id = "src-1";
  image.mode = "image";
  image.unit_index = 2;
  image.evidence_ids = std::vector<std::string>{" ", " ev-1 ", "ev-2"};
  EXPECT_EQ(DesktopCompilationImageHandle(image), "[verified image handle source:src-1 unit:2 evidence:ev-1]");
  image.mode = "rendered_pdf_page";
  image.page = 3;
  EXPECT_EQ(DesktopCompilationImageHandle(image), "[verified image handle source:src-1 page:3 evidence:ev-1]");
  EXPECT_EQ(UniqueDesktopStrings(std::vector<std::string>{" a", "b", "", "a ", "b"}),
            (std::vector<std::string>{"a", "b"}));
  knowledge::compile::AISynthesisMaterial material;
  material.source_ids = {"src-1"};
  const std::string hash = knowledge::compile::aiSynthesisMaterialHash(material);
  material.manifest_hash = "anything";
  EXPECT_EQ(knowledge::compile::aiSynthesisMaterialHash(material), hash);
}

// Each way a stream fails is kept in English for the log and said again in the
// reader's language on the organise line; a cause the service or the transport gave
// goes inside, said as its own words are said.
TEST_F(KnowledgeOrganiseTest, TheModelCallEndsOnEveryWayAStreamCanFail) {
  const std::string big(kMaxKnowledgeAIAnswerBytes, 'x');
  boot::testing::Reply cut;
  cut.pieces = {boot::testing::Data(MustMarshal(Json{
      {"choices", Json::array({Json{{"delta", Json{{"content", "{"}}}, {"finish_reason", nullptr}}})}}))};
  cut.end = boot::testing::Reply::End::kCut;
  struct Case {
    std::string name;
    boot::testing::Reply reply;
    std::array<std::string, 3> want;  // English, Simplified and Traditional Chinese; "" for success
    bool begins = false;              // the words begin so, a cause after them
  };
  for (const Case& c : std::vector<Case>{
           {"exactly the limit", TextReply(big), {"", "", ""}},
           {"one byte more",
            TextReply(big + "y"),
            {"AI knowledge response exceeded the safe structured-output limit",
             "AI 知识整理的答复超过了结构化输出的安全上限", "AI 知識整理的答覆超過了結構化輸出的安全上限"}},
           {"a blank answer",
            TextReply("  \n "),
            {"AI knowledge organization returned no structured content", "AI 知识整理没有返回结构化内容",
             "AI 知識整理沒有傳回結構化內容"}},
           {"a tool call",
            boot::testing::ToolCallReply("c1", "read", Json::object()),
            {"AI knowledge organization rejected an unexpected tool call",
             "模型在 AI 知识整理中调用了工具，而整理不接受工具调用",
             "模型在 AI 知識整理中呼叫了工具，而整理不接受工具呼叫"}},
           {"a stream that breaks off",
            cut,
            {"AI knowledge organization failed: ", "AI 知识整理失败：", "AI 知識整理失敗："},
            true},
       }) {
    SCOPED_TRACE(c.name);
    server_.Script({c.reply});
    auto client = boot::NewProviderWithProxy(boot::testing::LoopEntry("loop", server_.url(), "LOOP_KEY"), {});
    ASSERT_TRUE(client) << client.error().Text();
    auto got = CollectKnowledgeAIResponse(Context::Background(), **client, {"system", "user"}, {});
    if (c.want[0].empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->size(), big.size());
      continue;
    }
    ASSERT_FALSE(got);
    const i18n::Messages* languages[] = {&i18n::English(), &i18n::SimplifiedChinese(),
                                         &i18n::TraditionalChinese()};
    for (size_t lang = 0; lang < std::size(languages); ++lang) {
      i18n::testing::ScopedInterface in(*languages[lang]);
      const std::string said = i18n::SayAgain(got.error());
      if (lang == 0) {
        EXPECT_EQ(said, got.error().Text()) << "English is the log's text";
      }
      if (c.begins) {
        EXPECT_TRUE(said.starts_with(c.want[lang]) && said.size() > c.want[lang].size()) << said;
      } else {
        EXPECT_EQ(said, c.want[lang]);
      }
    }
  }
}

}  // namespace
}  // namespace kestrune::desktop
