// The page's API from its one declaration: the page's generated module says what the
// back end's compiled rows say, every bound method has its row and every row its
// method, and a call whose arguments are not what the row declares gets the declared
// error, from the App's methods and from the page in Chromium.
#include "desktop/page_api.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "desktop/heartbeat_task.h"
#include "frontend/live_app.h"

namespace kestrune::frontend {
namespace {

using desktop::page::Kind;
using testing::BrowserHarness;

class PageApi : public desktop::testing::PrivateRootsTest {
 protected:
  PageApi() { testing::WriteUsableConfig(dir_, "http://127.0.0.1:9"); }

  // What the window binds before the rows are applied.
  shell::Methods Undeclared() {
    shell::Methods m = app_.Methods();
    desktop::BindServices(*services_, app_, m, [] {});
    return m;
  }

  std::shared_ptr<desktop::BoundServices> services_ = desktop::NewBoundServices();
  desktop::App app_{desktop::AppServices::StandIns(), desktop::SlotsFor(services_)};
  shell::Methods methods_ = testing::WindowMethods(app_, *services_);
};

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The method lines of the page's module, comments and blank lines left out.
std::vector<std::string> ModuleSignatures(const std::string& module) {
  std::vector<std::string> out;
  bool inside = false;
  for (std::string_view line : strings::Split(module, "\n")) {
    std::string_view t = strings::TrimSpace(line);
    if (!inside) {
      inside = t == "export interface Methods {";
      continue;
    }
    if (t == "}") break;
    if (t.empty() || t.starts_with("//")) continue;
    out.emplace_back(t);
  }
  return out;
}

// The module the page compiles against declares every method with the parameters,
// in the order the wire carries them, and the result of its compiled row, and
// nothing else; its list of bound names is the rows' names.
TEST_F(PageApi, ThePagesModuleIsTheCompiledRows) {
  std::vector<std::string> rows;
  Json names = Json::array();
  for (const auto& row : desktop::page::MethodRows()) {
    rows.push_back(desktop::page::Signature(row));
    names.push_back(row.name);
  }
  EXPECT_EQ(ModuleSignatures(ReadText(KESTRUNE_FRONTEND_DIR "/src/api/methods.ts")), rows)
      << "run node scripts/page-api.mjs in frontend/";
  std::sort(names.begin(), names.end());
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
  struct Case {
    const char* add;
    const char* remove;
    const char* error;
  } cases[] = {
      {"SubmitSecretly", nullptr, "bound without a row in page_methods.def: SubmitSecretly"},
      {nullptr, "SubmitToTab", "declared but not bound: SubmitToTab"},
      {"Zeta", "Cancel", "bound without a row in page_methods.def: Zeta; declared but not bound: Cancel"},
  };
  for (const Case& c : cases) {
    shell::Methods m = Undeclared();
    if (c.add) m[c.add] = [](const Context&, const Json&) -> Result<Json> { return nullptr; };
    if (c.remove) m.erase(c.remove);
    auto declared = desktop::page::Declared(std::move(m));
    ASSERT_FALSE(declared) << c.error;
    EXPECT_EQ(declared.error().Text(), c.error);
  }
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
  EXPECT_EQ(app_.GetDesktopZoomFactor(), 1.25);
  EXPECT_TRUE(methods_.at("Platform")(ctx, Json::array({"extra"})));
  // A bad argument stops the method: the factor stays.
  EXPECT_FALSE(methods_.at("SetDesktopZoomFactor")(ctx, Json::array({"2"})));
  EXPECT_EQ(app_.GetDesktopZoomFactor(), 1.25);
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
      {"HeartbeatSaveTasks", Json::array({Json::array({5})}), DecoderError<desktop::HeartbeatTask>(5)},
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

}  // namespace
}  // namespace kestrune::frontend
