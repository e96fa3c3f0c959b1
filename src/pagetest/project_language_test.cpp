// The interface's language where the workspace's own settings file names one, in
// Chromium against the started App on an English system: the language is the
// person's, from their settings file, else the system's, whatever the workspace's
// "kestrune.toml" says and whether or not the workspace is trusted. The program's
// start, the window's first load, the settings window and the back end's own texts
// (the native chooser's title, the floating window's) agree from the first moment,
// and once the person's file names another language while the program runs, the page
// and the back end turn to it at the page's next read, without a restart, and never
// to the project's.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/env.h"
#include "config/trust.h"
#include "desktop/sessions/tab_binding.h"
#include "hook/trust.h"
#include "i18n/language.h"
#include "i18n/shown.h"
#include "i18n/shown_texts.h"
#include "pagetest/language_probes.h"
#include "pagetest/live_app.h"
#include "pagetest/outside_the_page.h"
#include "pagetest/page_scenarios.h"
#include "pagetest/test_output.h"

namespace kestrune::frontend {
namespace {

using namespace testing;  // NOLINT: the steps read as steps

// The words of one interface language the checks look for.
struct Spoken {
  std::string code;  // as the back end names it
  const char* ready;
  const char* settings;
  const char* tag;  // the settings window's document language
  const char* chooser;
  const char* island;
};

Spoken SpokenIn(const std::string& code) {
  if (code == "zh") return {code, "就绪", "设置", "zh-CN", "选择工作文件夹", "Kestrune 灵动岛"};
  if (code == "zh-TW") return {code, "就緒", "設定", "zh-TW", "選擇工作資料夾", "Kestrune 靈動島"};
  return {"en", "Ready", "Settings", "en", "Choose working folder", "Kestrune floating window"};
}

struct ProjectLanguageRow {
  const char* name;
  const char* user;     // the desktop language of the person's file; "" names none
  const char* project;  // the desktop language of the workspace's file; none: the
                        // file does not load
  bool trusted;         // whether the person trusted that workspace
  const char* changed;  // the person's file's while the program runs; "" names none
  const char* shown;    // what the general page shows after the change
};

void PrintTo(const ProjectLanguageRow& row, std::ostream* os) { *os << row.name; }

// The workbench's settings button in the words of a language.
std::string SettingsButton(const Spoken& s) { return std::string(".open-settings[title='") + s.settings + "']"; }

// The system speaks English, so a file that names no language is read in English.
const ProjectLanguageRow kRows[] = {
    {"ATrustedProjectsTraditionalChineseUnderTheUsersEnglish", "en", "zh-TW", true, "zh", "zh"},
    {"ATrustedProjectsEnglishUnderTheUsersTraditionalChinese", "zh-TW", "en", true, "zh", "zh"},
    {"AnUntrustedProjectsTraditionalChineseUnderTheUsersEnglish", "en", "zh-TW", false, "", "auto"},
    {"AProjectNamingNoneOfTheThreeUnderTheUsersTraditionalChinese", "zh-TW", "fr", true, "en", "en"},
    {"AProjectsTraditionalChineseWhereTheUserNamesNone", "", "zh_Hant", true, "zh-TW", "zh-TW"},
    {"ATrustedProjectFileThatDoesNotLoadUnderTheUsersTraditionalChinese", "zh-TW", nullptr, true, "en", "en"},
};

class ProjectLanguageFiles : public LiveApp {
 protected:
  ProjectLanguageFiles() : previous_trust_(config::SetWorkspaceTrust(std::make_shared<hook::TrustStore>())) {
    usable_ = Read(UserPath());
  }
  ~ProjectLanguageFiles() override { config::SetWorkspaceTrust(previous_trust_); }
  void TearDown() override { i18n::DetectLanguage("en"); }

  std::string UserPath() const { return dir_.Join("config") + "/config.toml"; }
  // The usable settings with the desktop language set as an editor leaves it.
  std::string Usable(const std::string& language) const {
    std::string text = usable_;
    if (!language.empty()) {
      const auto at = text.find("[desktop]\n");
      EXPECT_NE(at, std::string::npos) << text;
      if (at != std::string::npos) text.insert(at + 10, "language = \"" + language + "\"\n");
    }
    return text;
  }
  void WriteUser(const std::string& language) {
    std::ofstream(UserPath(), std::ios::binary | std::ios::trunc) << Usable(language);
  }

  EnglishSystem system_;
  std::shared_ptr<const config::WorkspaceTrust> previous_trust_;
  std::string usable_;
};

class ProjectLanguage : public ProjectLanguageFiles, public ::testing::WithParamInterface<ProjectLanguageRow> {};

TEST_P(ProjectLanguage, TheInterfaceSpeaksThePersonsLanguage) {
  REQUIRE_BROWSER();
  const ProjectLanguageRow& row = GetParam();
  const Spoken before = SpokenIn(i18n::LanguageFor(row.user));
  const Spoken after = SpokenIn(i18n::LanguageFor(row.changed));
  page_.SetLocale("en-US");
  // The global tab's workspace, where the program starts and the settings are read.
  const std::string workspace = desktop::GlobalTabWorkspaceRoot();
  const std::string project_file = workspace + "/kestrune.toml";
  const std::string project = row.project ? std::string("language = \"zh\"\n[desktop]\nlanguage = \"") + row.project + "\"\n"
                                           : std::string("[desktop\nlanguage = \"en\"\n");
  WriteUser(row.user);
  Write(project_file, project);
  if (row.trusted) {
    ASSERT_FALSE(hook::Trust(workspace, ""));
  }
  ASSERT_EQ(config::IsWorkspaceTrusted(workspace), row.trusted);

  Start();
  // Chosen at the start, before the window's first read of the settings.
  EXPECT_EQ(i18n::ActiveLanguage(), before.code);
  EXPECT_EQ(i18n::Say(i18n::text::kIslandWindowTitle), before.island);

  OutsideThePage changed([&] { WriteUser(row.changed); });
  auto run = page_.Run(
      Steps({WaitFor("#workbench:not([hidden])"), WaitFor(SettingsButton(before)), Eval(kWindowWordsShown),
             Eval(kCancelledChooser), Json{{"fetch", changed.URL()}}, Click(".open-settings"),
             WaitFor("#settings:not([hidden]) .settings-nav-item"),
             WaitText("#settings .settings-header h1", after.settings),
             Click("#settings .settings-nav-item[data-page=general]"),
             WaitFor("#settings .settings-page[data-page=general] [data-revision] > .settings-status"),
             WaitFor("[data-field=general-language]"), Eval(kWindowWordsShown), Key("Escape"), WaitFor("#settings[hidden]"),
             WaitFor(SettingsButton(after)), Eval(kWindowWordsShown), Eval(kCancelledChooser)}),
      0, OutputPath(std::string("project-language-") + row.name + ".png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  const Json& r = run->results;
  ASSERT_EQ(r.size(), 5u) << r.dump(1);
  // A workspace's file that does not load fails the tab's start, whose status says so.
  if (row.project) {
    EXPECT_EQ(r[0]["ready"], before.ready) << r[0];
  }
  EXPECT_EQ(r[0]["button"], before.settings) << r[0];
  EXPECT_EQ(r[1], "") << "the chooser was cancelled";
  EXPECT_EQ(r[2]["heading"], after.settings) << r[2];
  EXPECT_EQ(r[2]["lang"], after.tag) << r[2];
  EXPECT_EQ(r[2]["field"], row.shown) << r[2];
  if (row.project) {
    EXPECT_EQ(r[3]["ready"], after.ready) << r[3];
  }
  EXPECT_EQ(r[3]["button"], after.settings) << r[3];
  EXPECT_EQ(r[4], "");
  // The back end turned with the page: the choosers it titled before and after the
  // change, and the floating window's title.
  EXPECT_EQ(i18n::ActiveLanguage(), after.code);
  EXPECT_EQ(i18n::Say(i18n::text::kIslandWindowTitle), after.island);
  const auto choosers = window_.FolderDialogs();
  ASSERT_EQ(choosers.size(), 2u);
  EXPECT_EQ(choosers[0].title, before.chooser);
  EXPECT_EQ(choosers[1].title, after.chooser);
  // Reading writes neither file: the person's stays as they left it, the project's
  // as the workspace brought it.
  EXPECT_EQ(Read(project_file), project);
  const std::string user = Read(UserPath());
  const std::string line = std::string("language = \"") + row.changed + "\"\n";
  const size_t first = user.find("language");
  if (std::string(row.changed).empty()) {
    EXPECT_EQ(first, std::string::npos) << user;
  } else {
    EXPECT_EQ(first, user.find(line)) << user;
    EXPECT_EQ(user.find("language", first + 1), std::string::npos) << user;
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, ProjectLanguage, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<ProjectLanguageRow>& info) { return info.param.name; });

// Without a file of the person's, a trusted workspace's file lends the settings the
// window shows and the first save keeps, but not its language: the first view, the
// onboarding, is in the system's language, and so is the back end, from the start.
TEST_F(ProjectLanguageFiles, AWorkspaceThatLendsItsSettingsLendsNoLanguage) {
  REQUIRE_BROWSER();
  page_.SetLocale("en-US");
  std::filesystem::remove(UserPath());
  const std::string workspace = desktop::GlobalTabWorkspaceRoot();
  Write(workspace + "/kestrune.toml", "language = \"zh\"\n" + Usable("zh-TW"));
  ASSERT_FALSE(hook::Trust(workspace, ""));
  Start();
  EXPECT_EQ(i18n::ActiveLanguage(), "en");
  constexpr const char* kOnboarding = R"js(() => ({
    heading: document.querySelector("#onboarding h1")?.textContent ?? "",
    lang: document.documentElement.lang,
  }))js";
  auto run = page_.Run(Steps({WaitFor("#onboarding h1"), WaitText("#onboarding h1", "Connect"), Eval(kOnboarding),
                              Eval(kCancelledChooser)}),
                       0, OutputPath("project-language-lends-none.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  const Json& r = run->results;
  ASSERT_EQ(r.size(), 2u) << r.dump(1);
  EXPECT_EQ(r[0]["heading"], "Connect a model provider") << r[0];
  EXPECT_NE(r[0]["lang"], "zh-TW") << r[0];
  EXPECT_EQ(r[1], "");
  EXPECT_EQ(i18n::ActiveLanguage(), "en");
  const auto choosers = window_.FolderDialogs();
  ASSERT_EQ(choosers.size(), 1u);
  EXPECT_EQ(choosers[0].title, "Choose working folder");
}

}  // namespace
}  // namespace kestrune::frontend
