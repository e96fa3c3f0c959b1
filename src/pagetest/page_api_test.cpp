// The page's API from its one declaration: the page's generated module says what the
// back end's compiled rows say, every bound method has its row and every row its
// method, and a call whose arguments are not what the row declares gets the declared
// error, from the App's methods and from the page in Chromium.
#include "desktop/core/page_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/json_shape.h"
#include "base/strings.h"
#include "desktop/core/state_files.h"
#include "desktop/island/island_files.h"
#include "desktop/scheduled_prompts/scheduled_prompt_task.h"
#include "desktop/settings/plugin_packages.h"
#include "desktop/tabs/tab_status.h"
#include "desktop/window_controls.h"
#include "event/event.h"
#include "fileutil/test_util.h"
#include "i18n/messages.h"
#include "i18n/shown.h"
#include "i18n/testing.h"
#include "pagetest/live_app.h"

namespace kestrune::frontend {
namespace {

using desktop::page::Kind;
using testing::BrowserHarness;

class PageApi : public desktop::testing::PrivateRootsTest {
 protected:
  PageApi() { testing::WriteUsableConfig(dir_, "http://127.0.0.1:9"); }

  // What the window binds before the rows are applied.
  shell::Methods Undeclared() {
    return app_.Methods();
  }

  desktop::App app_{desktop::WithBoundServices(desktop::AppServices::StandIns())};
  shell::Methods methods_ = testing::WindowMethods(app_);
};

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The method lines of the page's module (of its interface iface), comments and blank
// lines left out.
std::vector<std::string> ModuleSignatures(const std::string& module, std::string_view iface = "Methods") {
  std::vector<std::string> out;
  bool inside = false;
  const std::string opening = "export interface " + std::string(iface) + " {";
  for (std::string_view line : strings::Split(module, "\n")) {
    std::string_view t = strings::TrimSpace(line);
    if (!inside) {
      inside = t == opening;
      continue;
    }
    if (t == "}") break;
    if (t.empty() || t.starts_with("//")) continue;
    out.emplace_back(t);
  }
  return out;
}

// A table's rows as its generated module and list say them: each row's signature in
// the rows' order, and the names sorted.
struct Rendered {
  std::vector<std::string> rows;
  Json names = Json::array();
};

Rendered Render(const desktop::page::Table& table) {
  Rendered out;
  for (const auto& row : table.rows) {
    out.rows.push_back(desktop::page::Signature(row));
    out.names.push_back(row.name);
  }
  std::sort(out.names.begin(), out.names.end());
  return out;
}

// The module the page compiles against declares every method with the parameters,
// in the order the wire carries them, and the result of its compiled row, and
// nothing else; its list of bound names is the rows' names.
TEST_F(PageApi, ThePagesModuleIsTheCompiledRows) {
  auto [rows, names] = Render(desktop::page::WorkbenchTable());
  EXPECT_EQ(ModuleSignatures(ReadText(KESTRUNE_FRONTEND_DIR "/src/api/methods.ts")), rows)
      << "run node scripts/page-api.mjs in frontend/";
  EXPECT_EQ(Json::parse(ReadText(KESTRUNE_FRONTEND_DIR "/src/api/bound-methods.json")), names);
  // A row of each kind reads as the page writes it.
  EXPECT_EQ(desktop::page::Signature(*desktop::page::Find("SubmitTrackedToTab")),
            "SubmitTrackedToTab(tabId: Tab, request: T.TrackedSubmitRequest): T.SubmissionReceipt;");
  EXPECT_EQ(desktop::page::Signature(*desktop::page::Find("UpdatePlugin")),
            "UpdatePlugin(name: string, planId?: string): string;");
  EXPECT_EQ(desktop::page::Signature(*desktop::page::Find("HeartbeatListTasks")),
            "HeartbeatListTasks(): T.HeartbeatTask[] | null;");
}

// A method bound without its row, or a row whose method is not bound, keeps the
// window's methods from being made, naming each.
TEST_F(PageApi, AMethodWithoutItsRowOrARowWithoutItsMethodIsRefused) {
  ASSERT_TRUE(desktop::page::Declared(Undeclared()));
  testing::ExpectRefusals(
      desktop::page::WorkbenchTable(), [this] { return Undeclared(); },
      {
          {"SubmitSecretly", nullptr, "bound without a row in page_methods.def: SubmitSecretly"},
          {nullptr, "SubmitToTab", "declared but not bound: SubmitToTab"},
          {"Zeta", "Cancel", "bound without a row in page_methods.def: Zeta; declared but not bound: Cancel"},
      });
}

// What the error says of an argument of each kind that is missing or of another type.
std::string Expected(const desktop::page::Param& p, size_t i) {
  std::string n = "argument " + std::to_string(i + 1) + " must be ";
  switch (p.kind) {
    case Kind::kText:
    case Kind::kTab:
    case Kind::kOptionalText:
      return n + "a text";
    case Kind::kFlag:
      return n + "true or false";
    case Kind::kWhole:
      return n + "a whole number";
    case Kind::kNumber:
      return n + "a number";
    case Kind::kTexts:
      return n + "a list of texts";
    case Kind::kRecord:
      return n + std::string(p.what);
    case Kind::kValue:
      break;
  }
  return "";
}

// A value each kind takes, and values it refuses (null is refused but by a text that
// may be left out).
Json Good(Kind k) {
  switch (k) {
    case Kind::kText:
    case Kind::kTab:
    case Kind::kOptionalText:
      return "";
    case Kind::kFlag:
      return false;
    case Kind::kWhole:
      return 0;
    case Kind::kNumber:
      return 0.5;
    case Kind::kTexts:
      return Json::array();
    case Kind::kRecord:
      return Json::object();
    case Kind::kValue:
      break;
  }
  return nullptr;
}

std::vector<Json> Bad(Kind k) {
  switch (k) {
    case Kind::kText:
    case Kind::kTab:
      return {7, nullptr, Json::array({"a"})};
    case Kind::kOptionalText:
      return {7, false};
    case Kind::kFlag:
      return {"true", 1, nullptr};
    case Kind::kWhole:
      return {"3", 1.5, true};
    case Kind::kNumber:
      return {"3", nullptr};
    case Kind::kTexts:
      return {"a", Json::array({"a", 1}), nullptr};
    case Kind::kRecord:
      return {"x", Json::array(), nullptr};
    case Kind::kValue:
      break;
  }
  return {};
}

// Every row's every argument, of another type or left out, gets its declared error
// from the App's method before the method runs; the first bad argument is the one
// named, whatever follows it.
TEST_F(PageApi, AMistypedOrMissingArgumentGetsItsDeclaredError) {
  const Context ctx = Context::Background();
  size_t checked = 0;
  for (const auto& row : desktop::page::MethodRows()) {
    const shell::Method& method = methods_.at(std::string(row.name));
    for (size_t j = 0; j < row.count; ++j) {
      const desktop::page::Param& p = row.params[j];
      if (p.kind == Kind::kValue) continue;
      std::vector<Json> calls;
      for (const Json& bad : Bad(p.kind)) {
        Json args = Json::array();
        for (size_t i = 0; i < row.count; ++i)
          args.push_back(i == j ? bad : i < j ? Good(row.params[i].kind) : "?");
        calls.push_back(args);
      }
      // Left out, with every argument after it.
      if (p.kind != Kind::kOptionalText) {
        Json args = Json::array();
        for (size_t i = 0; i < j; ++i) args.push_back(Good(row.params[i].kind));
        calls.push_back(args);
      }
      for (const Json& args : calls) {
        Result<Json> out = method(ctx, args);
        ASSERT_FALSE(out) << row.name << args.dump();
        EXPECT_EQ(out.error().Text(), Expected(p, j)) << row.name << args.dump();
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, desktop::page::MethodRows().size());
}

// The checks keep what the methods took before: a text that may be left out is, a
// number that is not whole reaches a method that takes any number, and arguments past
// the declared ones are the method's.
TEST_F(PageApi, WhatTheRowsTakeStillReachesTheMethod) {
  const Context ctx = Context::Background();
  // Whatever the method makes of it, the check let it through.
  auto passed = [&](const char* name, const Json& args) {
    Result<Json> out = methods_.at(name)(ctx, args);
    return out || !out.error().Text().starts_with("argument ");
  };
  EXPECT_TRUE(passed("HooksSettings", Json::array()));
  EXPECT_TRUE(passed("HooksSettings", Json::array({nullptr})));
  EXPECT_TRUE(passed("ScanPromptHistory", Json::array()));
  auto zoom = methods_.at("SetDesktopZoomFactor")(ctx, Json::array({1.25}));
  ASSERT_TRUE(zoom) << zoom.error().Text();
  EXPECT_EQ(app_.window_controls().GetDesktopZoomFactor(), 1.25);
  EXPECT_TRUE(methods_.at("Platform")(ctx, Json::array({"extra"})));
  // A bad argument stops the method: the factor stays.
  EXPECT_FALSE(methods_.at("SetDesktopZoomFactor")(ctx, Json::array({"2"})));
  EXPECT_EQ(app_.window_controls().GetDesktopZoomFactor(), 1.25);
  EXPECT_EQ(desktop::page::TakeMisfits(), std::vector<std::string>());
}

// The decoder's own error of value for a record of type T, as the method's decoder
// gives it.
template <class T>
std::string DecoderError(const Json& value) {
  T out{};
  Error err = FromJson(value, &out);
  EXPECT_TRUE(err) << value.dump();
  return err ? err.Text() : "";
}

// A value judged by its method's own decoder gets that decoder's error, and only its
// absence or its shape the method's own text; the arguments before it are checked
// first, by their rows.
TEST_F(PageApi, AValueItsMethodJudgesGetsTheMethodsOwnError) {
  const Context ctx = Context::Background();
  struct Case {
    const char* method;
    Json args;
    std::string error;
  } cases[] = {
      {"SaveWindowState", Json::array(), "argument 1 must be a window state"},
      {"SaveWindowState", Json::array({"wide"}), DecoderError<desktop::DesktopWindowState>("wide")},
      {"SetDynamicIslandSettings", Json::array(), "argument 1 must be dynamic island settings"},
      {"SetDynamicIslandSettings", Json::array({5}), DecoderError<desktop::DynamicIslandSettingsView>(5)},
      {"HeartbeatSaveTasks", Json::array(), "argument 1 must be a list of tasks"},
      {"HeartbeatSaveTasks", Json::array({"daily"}), "argument 1 must be a list of tasks"},
      {"HeartbeatSaveTasks", Json::array({Json::array({5})}), DecoderError<desktop::ScheduledPromptTask>(5)},
      {"AutoResearchRecordEvidence", Json::array({"", "c1"}), "argument 3 must be an evidence record"},
      {"AutoResearchRecordEvidence", Json::array({"", "c1", "x"}),
       DecoderError<desktop::AutoResearchEvidenceView>("x")},
      {"AutoResearchRecordEvidence", Json::array({7, "c1", "x"}), "argument 1 must be a text"},
      {"SaveHooksSettings", Json::array({"user"}), "argument 2 must be a list of hooks"},
      {"SaveHooksSettings", Json::array({"user", Json::object()}), "argument 2 must be a list of hooks"},
      {"SaveHooksSettingsForRoot", Json::array({"project", "/r", 5}), "argument 3 must be a list of hooks"},
      {"SaveHooksSettingsForRoot", Json::array({"project", 5, 5}), "argument 2 must be a text"},
      {"PlanPluginInstall", Json::array({"./p", 5}), DecoderError<desktop::PluginInstallOptions>(5)},
      {"InstallPlugin", Json::array({"./p", "x"}), DecoderError<desktop::PluginInstallOptions>("x")},
      {"KnowledgeCompleteLegacyMigration", Json::array({"j1"}), "argument 1 must be a list of texts"},
      {"KnowledgeCompleteLegacyMigration", Json::array({Json::array({"j1", 2})}),
       "argument 1 must be a list of texts"},
      {"KnowledgeCompleteLegacyMigration", Json::array(), "argument 1 must be a list of texts"},
      {"SettingsOverview", Json::array(), "invalid_settings_overview_request"},
      {"SettingsOverview", Json::array({"month"}), "invalid_settings_overview_request"},
      {"KnowledgeProtectedSettings", Json::array(), "protected knowledge is unavailable"},
      {"KnowledgeUpdateProtectedSettings", Json::array({"x"}), "protected knowledge is unavailable"},
      {"KnowledgeCreateProtectedGrant", Json::array({Json::object({{"capabilityToken", 5}})}),
       "protected knowledge is unavailable"},
      {"TranscribeVoiceInput", Json::array(), "argument 1 must be a voice input request"},
  };
  for (const Case& c : cases) {
    Result<Json> out = methods_.at(c.method)(ctx, c.args);
    ASSERT_FALSE(out) << c.method << c.args.dump();
    EXPECT_EQ(out.error().Text(), c.error) << c.method << c.args.dump();
  }
  // What the decoders take still reaches the method: null is an empty list of ids.
  Result<Json> migrated = methods_.at("KnowledgeCompleteLegacyMigration")(ctx, Json::array({nullptr}));
  EXPECT_TRUE(migrated || !migrated.error().Text().starts_with("argument ")) << migrated.error().Text();
}

// A call the page never makes, of the wrong shape or naming what the program does not
// know, is told why in the interface's language, with the names and values it gave.
TEST_F(PageApi, AMalformedCallIsToldWhyInTheInterfacesLanguage) {
  const Context ctx = Context::Background();
  const std::string outside = dir_.Join("home/x/y.jsonl"), trashed = dir_.Join("home/x/.trash/a/a.jsonl");
  struct Case {
    const char* method;
    Json args;
    std::string en, zh, tw;
    // A whole message to the bridge, for a call it refuses before any method hears it.
    const char* message = nullptr;
  } cases[] = {
      {"AutoResearchRecordEvidence", Json::array({7, "c1", "x"}), "argument 1 must be a text",
       "参数 1 必须是文本", "引數 1 必須是文字"},
      {"KnowledgeSetConversationSync", Json::array({"s1", "yes"}), "argument 2 must be true or false",
       "参数 2 必须是 true 或 false", "引數 2 必須是 true 或 false"},
      {"Fork", Json::array({1.5}), "argument 1 must be a whole number", "参数 1 必须是整数",
       "引數 1 必須是整數"},
      {"SetDesktopZoomFactor", Json::array({"big"}), "argument 1 must be a number", "参数 1 必须是数字",
       "引數 1 必須是數字"},
      {"KnowledgeCompleteLegacyMigration", Json::array({Json::array({"j1", 2})}),
       "argument 1 must be a list of texts", "参数 1 必须是文本的列表", "引數 1 必須是文字的清單"},
      {"SubmitTrackedToTab", Json::array({"tab_1", "hello"}), "argument 2 must be a tracked submission",
       "参数 2 必须是跟踪的提交", "引數 2 必須是追蹤的提交"},
      {"TranscribeVoiceInput", Json::array(), "argument 1 must be a voice input request",
       "参数 1 必须是语音输入的请求", "引數 1 必須是語音輸入的請求"},
      {"",
       {},
       "call message must be a JSON object",
       "调用消息必须是 JSON 对象",
       "呼叫訊息必須是 JSON 物件",
       "[1]"},
      {"",
       {},
       "call arguments must be a JSON array",
       "调用的参数必须是 JSON 数组",
       "呼叫的引數必須是 JSON 陣列",
       R"({"name":"Platform","args":{}})"},
      {"",
       {},
       "unknown method: NoSuchMethod",
       "未知的方法：NoSuchMethod",
       "未知的方法：NoSuchMethod",
       R"({"name":"NoSuchMethod"})"},
      {"SubmitTrackedToTab", Json::array({"tab_1", Json{{"submissionId", 5}}}),
       "argument 2: submissionId must be a text", "参数 2：submissionId 必须是文本",
       "引數 2：submissionId 必須是文字"},
      {"QueueTrackedToTab", Json::array({"tab_1", Json{{"submissionId", " "}, {"input", "hello"}}}),
       "submission ID is required", "需要提交编号", "需要提交編號"},
      {"AnswerQuestion", Json::array({"q1", "yes"}), "argument 2 must be a list of answers",
       "参数 2 必须是回答的列表", "引數 2 必須是回答的清單"},
      {"AnswerQuestionForTab", Json::array({"tab_1", "q1", Json::array({Json{{"questionId", 5}}})}),
       "argument 3 must be a list of answers", "参数 3 必须是回答的列表", "引數 3 必須是回答的清單"},
      {"AutoResearchRecordEvidence", Json::array({"", "c1"}), "argument 3 must be an evidence record",
       "参数 3 必须是证据记录", "引數 3 必須是證據記錄"},
      {"AutoResearchRecordEvidence", Json::array({"", "c1", "x"}), "evidence must be an object",
       "证据必须是对象", "證據必須是物件"},
      {"PreviewSession", Json::array({outside}), "session path outside known session dirs: " + outside,
       "会话文件不在已知的会话文件夹中：" + outside, "工作階段檔案不在已知的工作階段資料夾中：" + outside},
      {"PurgeTrashedSession", Json::array({trashed}),
       "trashed session path outside known session dirs: " + trashed,
       "回收站中的会话文件不在已知的会话文件夹中：" + trashed,
       "垃圾桶中的工作階段檔案不在已知的工作階段資料夾中：" + trashed},
      {"KnowledgeSetLifecycle", Json::array({"item-x", "draft"}),
       R"(unsupported knowledge lifecycle "draft")", R"(不支持的知识状态 "draft")",
       R"(不支援的知識狀態 "draft")"},
      {"KnowledgeSetWikiLifecycle", Json::array({"wiki-x", "deleted"}),
       R"(unsupported wiki lifecycle "deleted")", R"(不支持的 Wiki 页面状态 "deleted")",
       R"(不支援的 Wiki 頁面狀態 "deleted")"},
      // What one method takes, in its own words.
      {"SaveWindowState", Json::array(), "argument 1 must be a window state", "参数 1 必须是窗口状态",
       "引數 1 必須是視窗狀態"},
      {"HeartbeatSaveTasks", Json::array({5}), "argument 1 must be a list of tasks",
       "参数 1 必须是任务的列表", "引數 1 必須是任務的清單"},
      {"SaveHooksSettings", Json::array({"user", 5}), "argument 2 must be a list of hooks",
       "参数 2 必须是由 hooks 组成的列表", "引數 2 必須是由 hooks 組成的清單"},
      {"SaveHooksSettings", Json::array({"user", Json::array({5})}), "hook row must be an object",
       "hooks 的一行必须是对象", "hooks 的一列必須是物件"},
      {"SaveHooksSettings", Json::array({"user", Json::array({Json{{"timeout", "soon"}}})}),
       "hook timeout must be an integer", "hooks 的超时必须是整数", "hooks 的逾時必須是整數"},
      {"PlanPluginInstall", Json::array({"./p", 5}), "plugin install options must be an object",
       "插件包的安装选项必须是对象", "插件包的安裝選項必須是物件"},
      {"AddMCPServer", Json::array({Json{{"name", "s"}, {"env", "A=1"}}}),
       "MCP server env must be a map of texts", "MCP 服务器的 env 必须是文本的映射",
       "MCP 伺服器的 env 必須是文字的對應表"},
      // A member of a record read by its kind (base/json), the record named by what it is.
      {"SaveHooksSettings", Json::array({"user", Json::array({Json{{"command", 5}}})}),
       "hook command must be a text", "hooks 的 command 必须是文本", "hooks 的 command 必須是文字"},
      {"AddMCPServer", Json::array({Json{{"name", "s"}, {"args", "-v"}}}),
       "MCP server args must be a list of texts", "MCP 服务器的 args 必须是文本的列表",
       "MCP 伺服器的 args 必須是文字的清單"},
      {"ConfirmAction", Json::array({Json{{"title", 5}}}), "confirmation title must be a text",
       "确认框的 title 必须是文本", "確認框的 title 必須是文字"},
      {"PlanPluginInstall", Json::array({"./p", Json{{"dryRun", "yes"}}}), "dryRun must be true or false",
       "dryRun 必须是 true 或 false", "dryRun 必須是 true 或 false"},
  };
  for (const Case& c : cases) {
    const std::pair<const i18n::Messages*, const std::string*> languages[] = {
        {&i18n::English(), &c.en}, {&i18n::SimplifiedChinese(), &c.zh}, {&i18n::TraditionalChinese(), &c.tw}};
    for (const auto& [language, want] : languages) {
      i18n::testing::ScopedInterface said(*language);
      if (c.message) {
        Result<Json> reply = ParseJson(shell::Dispatch(methods_, ctx, c.message));
        ASSERT_TRUE(reply) << c.message;
        EXPECT_EQ(reply->value("error", ""), *want) << c.message;
        continue;
      }
      Result<Json> out = methods_.at(c.method)(ctx, c.args);
      ASSERT_FALSE(out) << c.method << c.args.dump();
      // A member refused by base/json for its kind is said when it is told (SaidCause);
      // every other refusal was made in the interface's words.
      EXPECT_EQ(i18n::SaidCause(out.error()), *want) << c.method << c.args.dump();
      // The page hears it through the bridge in the same words.
      const Json call{{"name", c.method}, {"args", c.args}};
      Result<Json> reply = ParseJson(shell::Dispatch(methods_, ctx, call.dump()));
      ASSERT_TRUE(reply) << call.dump();
      EXPECT_EQ(reply->value("error", ""), *want) << call.dump();
    }
  }
}

// An answer that is not the row's declared result is kept for the page's tests to
// see, and still reaches the page as it was.
TEST(PageApiAnswers, AnAnswerOtherThanDeclaredIsKept) {
  shell::Methods m;
  for (const auto& row : desktop::page::MethodRows())
    m[std::string(row.name)] = [](const Context&, const Json&) -> Result<Json> { return nullptr; };
  m["Platform"] = [](const Context&, const Json&) -> Result<Json> { return 3; };
  auto declared = desktop::page::Declared(std::move(m));
  ASSERT_TRUE(declared);
  (void)desktop::page::TakeMisfits();
  const Context ctx = Context::Background();
  EXPECT_EQ(*declared->at("Platform")(ctx, Json::array()), 3);
  EXPECT_TRUE(declared->at("HeartbeatListTasks")(ctx, Json::array()));
  EXPECT_TRUE(declared->at("Cancel")(ctx, Json::array()));
  EXPECT_EQ(desktop::page::TakeMisfits(),
            std::vector<std::string>({"Platform: answered a number where string was declared"}));
  EXPECT_TRUE(declared->at("ListTabs")(ctx, Json::array()));
  EXPECT_EQ(desktop::page::TakeMisfits(),
            std::vector<std::string>({"ListTabs: answered null where T.TabMeta[] was declared"}));
}

// The page's own calls with arguments of the wrong type are refused with the
// declared error, which the page's promise rejects with.
TEST_F(PageApi, ThePageGetsTheDeclaredErrorOfAMistypedArgument) {
  REQUIRE_BROWSER();
  constexpr const char* kCalls = R"js(async () => {
    const said = (p) => p.then(() => "resolved", (e) => (e instanceof Error ? e.message : String(e)));
    return [
      await said(kestrune.call("SubmitToTab", 5, "hello")),
      await said(kestrune.call("SetProjectPinned", "/nowhere")),
      await said(kestrune.call("SubmitTrackedToTab", "", "hello")),
      await said(kestrune.call("ReorderTabs", ["a", 2])),
    ];
  })js";
  BrowserHarness page(methods_);
  auto run = page.Run(Json::array({Json{{"eval", {kCalls, nullptr}}}}));
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(run->results[0],
            Json::array({"argument 1 must be a text", "argument 2 must be true or false",
                         "argument 2 must be a tracked submission", "argument 1 must be a list of texts"}));
}

// In a Chinese interface the page reads a method's own words for what it takes, a
// member of a record refused by its kind, and the system's cause of a call that failed
// (the settings' write lock a folder), each in the interface's language.
TEST_F(PageApi, ThePageReadsAMethodsOwnArgumentWordsAndTheSystemsCauseInTheInterfacesLanguage) {
  REQUIRE_BROWSER();
  const std::string lock = dir_.Join("config") + "/config.toml.kestrune.lock";
  std::filesystem::remove(lock);
  std::filesystem::create_directories(lock);
  std::filesystem::create_directories(dir_.Join("skills"));
  const std::string calls = std::string(R"js(async () => {
    const said = (p) => p.then(() => "resolved", (e) => (e instanceof Error ? e.message : String(e)));
    return [
      await said(kestrune.call("SaveWindowState")),
      await said(kestrune.call("HeartbeatSaveTasks", 5)),
      await said(kestrune.call("SaveHooksSettings", "user", [{ command: 5 }])),
      await said(kestrune.call("PlanPluginInstall", "./p", { dryRun: "yes" })),
      await said(kestrune.call("AddSkillPath", )js") +
                            Json(dir_.Join("skills")).dump() + R"js()),
    ];
  })js";
  struct Language {
    const i18n::Messages* messages;
    const char* setting;
    Json want;
  } languages[] = {
      {&i18n::SimplifiedChinese(), "zh",
       Json::array({"参数 1 必须是窗口状态", "参数 1 必须是任务的列表", "hooks 的 command 必须是文本",
                    "dryRun 必须是 true 或 false", "打开设置的写入锁：打开 " + lock + "：是一个目录"})},
      {&i18n::TraditionalChinese(), "zh-TW",
       Json::array({"引數 1 必須是視窗狀態", "引數 1 必須是任務的清單", "hooks 的 command 必須是文字",
                    "dryRun 必須是 true 或 false", "開啟設定的寫入鎖：開啟 " + lock + "：是一個目錄"})},
  };
  // The settings name the interface's language, as a person's would: the window reads
  // them as it loads and the back end follows what they say.
  const std::string settings = dir_.Join("config") + "/config.toml";
  const std::string before = ReadText(settings);
  const size_t desktop = before.find("[desktop]\n");
  ASSERT_NE(desktop, std::string::npos) << before;
  for (const Language& l : languages) {
    std::string named = before;
    named.insert(desktop + std::string_view("[desktop]\n").size(), std::string("language = \"") + l.setting + "\"\n");
    fileutil::testing::WriteFileOrDie(settings, named);
    i18n::testing::ScopedInterface said(*l.messages);
    BrowserHarness page(methods_);
    auto run = page.Run(Json::array({Json{{"eval", {calls, nullptr}}}}));
    ASSERT_TRUE(run) << run.error().Text();
    EXPECT_EQ(run->results[0], l.want);
  }
  std::filesystem::remove(lock);
  EXPECT_EQ(ReadText(dir_.Join("config") + "/config.toml").find(dir_.Join("skills")), std::string::npos)
      << "the refused folder is not in the settings";
}

// The page's declarations of the records (frontend/src/api/types.ts), read as far as
// the comparison needs: each interface's members with the kind of their type, whether
// they may be left out (?) and whether null is among their types.
struct TsMember {
  std::string kind;
  bool optional = false;
  bool nullable = false;
};

struct TsTypes {
  std::map<std::string, std::map<std::string, TsMember>> interfaces;
  std::map<std::string, std::vector<std::string>> bases;
  std::map<std::string, std::string> aliases;
};

std::string WithoutComments(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"' || text[i] == '\'') {
      const char q = text[i];
      size_t j = i + 1;
      while (j < text.size() && text[j] != q) j += text[j] == '\\' ? 2 : 1;
      out.append(text.substr(i, j - i + 1));
      i = j;
    } else if (text.substr(i, 2) == "//") {
      while (i < text.size() && text[i] != '\n') ++i;
      out += '\n';
    } else if (text.substr(i, 2) == "/*") {
      i = text.find("*/", i + 2);
      if (i == std::string_view::npos) break;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The parts of text split at sep where no bracket or quote is open.
std::vector<std::string> SplitTop(std::string_view text, char sep) {
  std::vector<std::string> out;
  int depth = 0;
  size_t start = 0;
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote) {
      if (c == '\\')
        ++i;
      else if (c == quote)
        quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '{' || c == '(' || c == '<' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ')' || c == '>' || c == ']') {
      --depth;
    } else if (c == sep && depth == 0) {
      out.emplace_back(strings::TrimSpace(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  std::string last(strings::TrimSpace(text.substr(start)));
  if (!last.empty()) out.push_back(last);
  return out;
}

TsTypes ReadTsTypes(const std::string& source) {
  TsTypes types;
  const std::string text = WithoutComments(source);
  size_t at = 0;
  while ((at = text.find("export ", at)) != std::string::npos) {
    at += 7;
    if (text.compare(at, 5, "type ") == 0) {
      const size_t eq = text.find('=', at);
      const std::string name(strings::TrimSpace(std::string_view(text).substr(at + 5, eq - at - 5)));
      // The definition ends at the first ; outside brackets.
      std::string_view rest = std::string_view(text).substr(eq + 1);
      types.aliases[name] = SplitTop(rest, ';').front();
    } else if (text.compare(at, 10, "interface ") == 0) {
      const size_t open = text.find('{', at);
      std::string head(strings::TrimSpace(std::string_view(text).substr(at + 10, open - at - 10)));
      std::string name = head;
      if (size_t ext = head.find(" extends "); ext != std::string::npos) {
        name = head.substr(0, ext);
        for (std::string base : SplitTop(std::string_view(head).substr(ext + 9), ','))
          types.bases[name].push_back(base);
      }
      int depth = 0;
      size_t close = open;
      for (; close < text.size(); ++close) {
        if (text[close] == '{') ++depth;
        if (text[close] == '}' && --depth == 0) break;
      }
      auto& members = types.interfaces[name];
      for (const std::string& member :
           SplitTop(std::string_view(text).substr(open + 1, close - open - 1), ';')) {
        if (member.empty() || member.front() == '[') continue;
        const size_t colon = member.find(':');
        std::string key(strings::TrimSpace(std::string_view(member).substr(0, colon)));
        TsMember m;
        if (key.ends_with('?')) {
          m.optional = true;
          key.pop_back();
        }
        if (key.size() > 1 && key.front() == '"') key = key.substr(1, key.size() - 2);
        m.kind = std::string(strings::TrimSpace(std::string_view(member).substr(colon + 1)));
        members[key] = m;
      }
      at = close;
    }
  }
  return types;
}

// The kind of a page type: literals are their primitive, aliases what they stand
// for, lists and maps of kinds; a union of one kind is that kind. Null and undefined
// are said apart, in nullable and optional.
std::string TsKind(const TsTypes& types, std::string type, bool* nullable, bool* optional, int depth = 0) {
  if (depth > 20) return type;
  std::vector<std::string> kinds;
  for (std::string part : SplitTop(type, '|')) {
    if (part.empty()) continue;  // the | that may open a union
    while (part.size() > 1 && part.front() == '(' && part.back() == ')')
      part = part.substr(1, part.size() - 2);
    if (SplitTop(part, '&').size() > 1) part = "{}";  // an intersection is a record of its own
    if (part.starts_with("T.")) part = part.substr(2);
    // A record whose members the page may each leave out is still that record.
    if (part.starts_with("Partial<") && part.ends_with('>')) part = part.substr(8, part.size() - 9);
    std::string kind;
    if (part == "null") {
      *nullable = true;
      continue;
    } else if (part == "undefined") {
      *optional = true;
      continue;
    } else if (part.front() == '"' || part.front() == '\'' || part.front() == '`') {
      kind = "string";
    } else if (std::isdigit(static_cast<unsigned char>(part.front())) || part.front() == '-') {
      kind = "number";
    } else if (part == "true" || part == "false") {
      kind = "boolean";
    } else if (part == "any") {
      kind = "unknown";
    } else if (part.ends_with("[]")) {
      bool n = false, o = false;
      kind = TsKind(types, part.substr(0, part.size() - 2), &n, &o, depth + 1) + (n ? "|null" : "") + "[]";
    } else if (part.starts_with("Array<")) {
      bool n = false, o = false;
      kind = TsKind(types, part.substr(6, part.size() - 7), &n, &o, depth + 1) + (n ? "|null" : "") + "[]";
    } else if (part.starts_with("Record<string,")) {
      bool n = false, o = false;
      kind = "Record<string, " + TsKind(types, part.substr(14, part.size() - 15), &n, &o, depth + 1) + ">";
    } else if (part.front() == '{') {
      kind = "object";
    } else if (auto alias = types.aliases.find(part); alias != types.aliases.end()) {
      kind = TsKind(types, alias->second, nullable, optional, depth + 1);
    } else {
      kind = part;
    }
    if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.push_back(kind);
  }
  std::sort(kinds.begin(), kinds.end());
  return strings::Join(kinds, " | ");
}

// Whether the back end's kind and the page's agree: the same, or one side any JSON,
// or a record the back end names to none against a record of the page's.
bool KindsAgree(const TsTypes& types, const std::string& ours, const std::string& page) {
  if (ours == page || ours == "unknown" || ours == "custom" || page == "unknown") return true;
  if (ours.ends_with("[]") && page.ends_with("[]"))
    return KindsAgree(types, ours.substr(0, ours.size() - 2), page.substr(0, page.size() - 2));
  constexpr std::string_view kMap = "Record<string, ";
  if (ours.starts_with(kMap) && page.starts_with(kMap))
    return KindsAgree(types, ours.substr(kMap.size(), ours.size() - kMap.size() - 1),
                      page.substr(kMap.size(), page.size() - kMap.size() - 1));
  if (ours == "object")
    return types.interfaces.contains(page) || page == "object" || page.starts_with("Record<string,");
  // A record the page writes out in place.
  if (page == "object")
    return !ours.ends_with("[]") && ours != "string" && ours != "number" && ours != "boolean";
  return false;
}

// The members of an interface with those of the interfaces it extends.
std::map<std::string, TsMember> MembersOf(const TsTypes& types, const std::string& name) {
  std::map<std::string, TsMember> out;
  if (auto it = types.bases.find(name); it != types.bases.end())
    for (const std::string& base : it->second) out.merge(MembersOf(types, base));
  if (auto it = types.interfaces.find(name); it != types.interfaces.end())
    for (const auto& [key, m] : it->second) out[key] = m;
  return out;
}

// Every record the back end sends to the page or reads from it, with a field table,
// is declared by the page with the same keys, each of the same kind, optional where
// the back end may leave it out (or, in a request, where the page may), present where
// it always writes it, and nullable where it may write null.
TEST(PageWireTypes, EachRecordOfTypesTsIsItsFieldTable) {
  const TsTypes types = ReadTsTypes(ReadText(KESTRUNE_FRONTEND_DIR "/src/api/types.ts"));
  ASSERT_GT(types.interfaces.size(), 100u);
  std::vector<std::string> differences;
  ASSERT_FALSE(json::WireRecords().empty());
  for (const json::WireRecord& record : json::WireRecords()) {
    const std::string name(record.page_name);
    if (!types.interfaces.contains(name)) {
      differences.push_back(name + ": not declared in types.ts");
      continue;
    }
    std::map<std::string, TsMember> page = MembersOf(types, name);
    for (const json::FieldShape& field : record.fields()) {
      auto it = page.find(field.key);
      if (it == page.end()) {
        differences.push_back(name + "." + field.key + ": not declared by the page (" + field.key +
                              (field.may_be_absent ? "?: " : ": ") + field.kind +
                              (field.may_be_null ? " | null" : "") + ")");
        continue;
      }
      TsMember m = it->second;
      page.erase(it);
      const std::string kind = TsKind(types, m.kind, &m.nullable, &m.optional);
      if (!KindsAgree(types, field.kind, kind))
        differences.push_back(name + "." + field.key + ": " + field.kind + " where the page says " + kind);
      // What the page sends it may leave out: the decoder keeps the member's own value.
      const bool page_may_leave_out = record.sent_by_page && m.optional;
      if (field.may_be_absent != m.optional && !page_may_leave_out)
        differences.push_back(name + "." + field.key +
                              (field.may_be_absent ? ": may be left out" : ": always written") +
                              " where the page says " + (m.optional ? "optional" : "present"));
      if (field.may_be_null && !m.nullable) differences.push_back(name + "." + field.key + ": may be null");
    }
    for (const auto& [key, m] : page)
      differences.push_back(name + "." + key + ": the back end has no such field");
  }
  EXPECT_TRUE(differences.empty()) << differences.size() << " differences:\n"
                                   << strings::Join(differences, "\n");
}

}  // namespace
}  // namespace kestrune::frontend
