// The interface's language when the person edits the settings file by hand, in
// Chromium against the started App on an English system: the desktop language
// removed from a file that chose Simplified Chinese turns the settings window, its
// general page and the workbench under it to English at the page's next read of the
// file (the settings window opening), and the back end with them: its texts, the
// native chooser's title and the floating window's, without a restart and without
// writing the file. So does the window's first load when the line went before it,
// after the program's start or before it. A file that does not load keeps the
// language of both, and the window says it cannot read the settings. A window shown
// before its first read of the file is answered reads in the system's language.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "base/env.h"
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

class LanguageByHand : public LiveApp {
 protected:
  std::string ConfigPath() const { return dir_.Join("config") + "/config.toml"; }
  // The file as the general page's choice of Simplified Chinese leaves it (the desktop
  // language, and the sessions' language beside it), or with the desktop language
  // taken out by the person's editor, which leaves the rest.
  void WriteChosen(bool with_desktop_language) {
    if (removed_.empty()) removed_ = "language = \"zh\"\n" + Read(ConfigPath());
    std::string text = removed_;
    if (with_desktop_language) {
      const auto at = text.find("[desktop]\n");
      ASSERT_NE(at, std::string::npos) << text;
      text.insert(at + 10, "language = \"zh\"\n");
    }
    std::ofstream(ConfigPath(), std::ios::binary | std::ios::trunc) << text;
  }
  // The file as a choice of lang on the general page leaves it: the sessions'
  // language beside it stays Simplified Chinese.
  void WriteChosenDesktopLanguage(const std::string& lang) {
    WriteChosen(true);
    std::string text = Read(ConfigPath());
    const std::string chosen = "[desktop]\nlanguage = \"zh\"\n";
    const auto at = text.find(chosen);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, chosen.size(), "[desktop]\nlanguage = \"" + lang + "\"\n");
    std::ofstream(ConfigPath(), std::ios::binary | std::ios::trunc) << text;
  }
  const std::string& Removed() const { return removed_; }
  // The window's first load on the file as it is: its own words and the chooser's
  // title in the system's language, and the back end's with them.
  void ExpectTheFirstLoadInEnglish() {
    page_.SetLocale("en-US");
    auto run = page_.Run(Steps({WaitFor("#workbench:not([hidden])"), WaitText(".status-ready", "Ready"),
                                Eval(kWindowWordsShown), Eval(kCancelledChooser)}),
                         0,
                         OutputPath(std::string("language-removed-by-hand-") +
                                    ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".png"));
    ASSERT_TRUE(run) << run.error().Text();
    ExpectOnlyBoundCalls(*run);
    ASSERT_EQ(run->results.size(), 2u) << run->results.dump(1);
    EXPECT_EQ(run->results[0]["button"], "Settings") << run->results[0];
    EXPECT_EQ(run->results[1], "") << "the chooser was cancelled";
    EXPECT_EQ(i18n::ActiveLanguage(), "en");
    EXPECT_EQ(i18n::Say(i18n::text::kIslandWindowTitle), "Kestrune floating window");
    const auto choosers = window_.FolderDialogs();
    ASSERT_EQ(choosers.size(), 1u);
    EXPECT_EQ(choosers[0].title, "Choose working folder");
    // The start may stamp the file's version on it; nothing writes a language back.
    const std::string file = Read(ConfigPath());
    EXPECT_EQ(file.find("language"), 0u) << file;
    EXPECT_EQ(file.find("language", 1), std::string::npos) << file;
  }
  void TearDown() override { i18n::DetectLanguage("en"); }

  EnglishSystem system_;

 private:
  std::string removed_;
};

TEST_F(LanguageByHand, TheLanguageRemovedFromTheFileTurnsTheWindowAndTheBackEndToTheSystems) {
  REQUIRE_BROWSER();
  page_.SetLocale("en-US");
  WriteChosen(true);
  Start();
  ASSERT_EQ(i18n::ActiveLanguage(), "zh");
  OutsideThePage removed([&] { WriteChosen(false); });
  auto run = page_.Run(
      Steps({WaitFor("#workbench:not([hidden])"), WaitText(".status-ready", "就绪"), Eval(kWindowWordsShown),
             Eval(kCancelledChooser), Json{{"fetch", removed.URL()}}, Click(".open-settings"),
             WaitFor("#settings:not([hidden]) .settings-nav-item"), WaitText("#settings .settings-header h1", "Settings"),
             Click("#settings .settings-nav-item[data-page=general]"),
             WaitFor("#settings .settings-page[data-page=general] [data-revision] > .settings-status"),
             WaitFor("[data-field=general-language]"), Eval(kWindowWordsShown), Key("Escape"), WaitFor("#settings[hidden]"),
             WaitText(".status-ready", "Ready"), Eval(kWindowWordsShown), Eval(kCancelledChooser)}),
      0, OutputPath("language-removed-by-hand.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  const Json& r = run->results;
  ASSERT_EQ(r.size(), 5u) << r.dump(1);
  EXPECT_EQ(r[0]["ready"], "就绪") << r[0];
  EXPECT_EQ(r[0]["button"], "设置") << r[0];
  EXPECT_EQ(r[1], "") << "the chooser was cancelled";
  EXPECT_EQ(r[2]["heading"], "Settings") << r[2];
  EXPECT_EQ(r[2]["lang"], "en") << r[2];
  EXPECT_EQ(r[2]["field"], "auto") << "the general page shows the system's language chosen: " << r[2];
  EXPECT_EQ(r[3]["ready"], "Ready") << r[3];
  EXPECT_EQ(r[3]["button"], "Settings") << r[3];
  EXPECT_EQ(r[4], "");
  // The back end speaks English too: the choosers it titled before and after, and the
  // floating window's title.
  EXPECT_EQ(i18n::ActiveLanguage(), "en");
  EXPECT_EQ(i18n::Say(i18n::text::kIslandWindowTitle), "Kestrune floating window");
  const auto choosers = window_.FolderDialogs();
  ASSERT_EQ(choosers.size(), 2u);
  EXPECT_EQ(choosers[0].title, "选择工作文件夹");
  EXPECT_EQ(choosers[1].title, "Choose working folder");
  EXPECT_EQ(Read(ConfigPath()), Removed()) << "the file stays as the person left it";
}

// Half edited, the file does not load: the window and the back end keep Simplified
// Chinese and the settings window says, in it, that the settings cannot be read, and
// goes by Escape as by its back button; once
// the file loads again without the desktop language, both turn to the system's.
TEST_F(LanguageByHand, AFileThatDoesNotLoadKeepsTheLanguageAndSaysSo) {
  REQUIRE_BROWSER();
  page_.SetLocale("en-US");
  WriteChosen(true);
  Start();
  const std::string chosen = Read(ConfigPath());
  OutsideThePage broken([&] {
    std::ofstream(ConfigPath(), std::ios::binary | std::ios::trunc) << chosen << "[desktop\nlanguage = \"en\"\n";
  });
  OutsideThePage mended([&] { WriteChosen(false); });
  constexpr const char* kSaid = R"js(() => ({
    heading: document.querySelector("#settings .settings-header h1")?.textContent ?? "",
    error: document.querySelector("#settings .settings-error")?.textContent ?? "",
    notices: [...document.querySelectorAll("#notices .notice-words")].map((e) => e.textContent),
  }))js";
  auto run = page_.Run(
      Steps({WaitFor("#workbench:not([hidden])"), WaitText(".status-ready", "就绪"), Json{{"fetch", broken.URL()}},
             Click(".open-settings"), WaitFor("#settings:not([hidden]) .settings-error"), Json{{"waitNotices", 1}},
             Eval(kSaid), Eval(kWindowWordsShown), Key("Escape"), WaitFor("#settings[hidden]"),
             Click(".open-settings"), WaitFor("#settings:not([hidden]) .settings-error"),
             Click("#settings .settings-back"), WaitFor("#settings[hidden]"),
             Json{{"fetch", mended.URL()}},
             Click(".open-settings"), WaitFor("#settings:not([hidden]) .settings-nav-item"),
             WaitText("#settings .settings-header h1", "Settings"), Key("Escape"), WaitFor("#settings[hidden]"),
             WaitText(".status-ready", "Ready"), Eval(kWindowWordsShown)}),
      0, OutputPath("language-file-does-not-load.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  const Json& r = run->results;
  ASSERT_EQ(r.size(), 3u) << r.dump(1);
  EXPECT_EQ(r[0]["heading"], "设置") << r[0];
  EXPECT_EQ(r[0]["error"], "现在无法读取设置。") << r[0];
  ASSERT_EQ(r[0]["notices"].size(), 1u) << r[0];
  // Said whole in Chinese, with where the parser stopped; the parser's English is the
  // log's.
  const std::string notice = r[0]["notices"][0];
  EXPECT_TRUE(notice.starts_with("读取设置失败：TOML 第 ")) << notice;
  EXPECT_TRUE(notice.ends_with("列：内容不是有效的 TOML")) << notice;
  EXPECT_EQ(notice.find("toml:"), std::string::npos) << notice;
  EXPECT_EQ(r[1]["ready"], "就绪") << r[1];
  EXPECT_EQ(r[1]["lang"], "zh-CN") << r[1];
  EXPECT_EQ(r[2]["ready"], "Ready") << r[2];
  EXPECT_EQ(r[2]["button"], "Settings") << r[2];
  EXPECT_EQ(i18n::ActiveLanguage(), "en");
}

// Taken out after the program chose Simplified Chinese at its start, before the
// window's first read of the file.
TEST_F(LanguageByHand, TheLanguageRemovedBeforeTheWindowsFirstReadIsTheSystems) {
  REQUIRE_BROWSER();
  WriteChosen(true);
  Start();
  ASSERT_EQ(i18n::ActiveLanguage(), "zh");
  WriteChosen(false);
  ExpectTheFirstLoadInEnglish();
}

// The start-up read answered later than the first paint waits for (a loaded machine,
// a slow disk): the window shown meanwhile reads in the system's language the page
// has, not in English, and turns to the stored language once the answer comes. The
// system writes Simplified Chinese, the file chose Traditional.
TEST_F(LanguageByHand, AWindowShownBeforeItsStartUpReadReadsInTheSystemsLanguage) {
  REQUIRE_BROWSER();
  page_.SetLocale("zh-CN");
  WriteChosenDesktopLanguage("zh-TW");
  Start();
  ASSERT_EQ(i18n::ActiveLanguage(), "zh-TW");
  page_.SetHeldCalls({"DesktopStartupSettings"});
  auto run = page_.Run(Steps({WaitHeld("DesktopStartupSettings", 1), WaitShown(".status-ready"),
                              Eval(kWindowWordsShown), Eval("() => document.documentElement.lang"),
                              Json{{"release", "DesktopStartupSettings"}}, WaitText(".status-ready", "就緒"),
                              Eval(kWindowWordsShown), Eval("() => document.documentElement.lang")}),
                       0, OutputPath("language-before-the-start-up-read.png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  const Json& r = run->results;
  ASSERT_EQ(r.size(), 4u) << r.dump(1);
  EXPECT_EQ(r[0]["ready"], "就绪") << "shown before the answer, in the system's language: " << r[0];
  EXPECT_EQ(r[0]["button"], "设置") << r[0];
  EXPECT_EQ(r[1], "zh-CN");
  EXPECT_EQ(r[2]["ready"], "就緒") << "in the stored language once the answer came: " << r[2];
  EXPECT_EQ(r[2]["button"], "設定") << r[2];
  EXPECT_EQ(r[3], "zh-TW");
}

// The file broken by hand while the general page is open, then a change made there:
// the save is refused in the window's language, its status line and its notice whole
// in it with where the parser stopped, none of the parser's English; the file is left
// as the person left it.
class SaveOverABrokenFile : public LanguageByHand, public ::testing::WithParamInterface<const char*> {};

TEST_P(SaveOverABrokenFile, IsRefusedWholeInTheWindowsLanguage) {
  REQUIRE_BROWSER();
  const std::string lang = GetParam();
  page_.SetLocale("en-US");
  WriteChosenDesktopLanguage(lang);
  Start();
  const std::string chosen = Read(ConfigPath());
  const std::string broken = chosen + "[tools\nbash_timeout_seconds = 5\n";
  OutsideThePage breaks([&] { std::ofstream(ConfigPath(), std::ios::binary | std::ios::trunc) << broken; });
  constexpr const char* kSaid = R"js(() => ({
    status: document.querySelector("#settings .settings-general .settings-status")?.textContent ?? "",
    failed: document.querySelector("#settings .settings-general .settings-status")?.classList.contains("settings-status-failed") ?? false,
    notices: [...document.querySelectorAll("#notices .notice-words")].map((e) => e.textContent),
  }))js";
  auto run = page_.Run(
      Steps({WaitFor("#workbench:not([hidden])"), Click(".open-settings"),
             WaitFor("#settings:not([hidden]) .settings-nav-item"),
             Click("#settings .settings-nav-item[data-page=general]"),
             WaitFor("#settings .settings-page[data-page=general] [data-revision] > .settings-status"),
             WaitFor("#settings .settings-status:not([data-pending])"), Json{{"fetch", breaks.URL()}},
             Json{{"select", {"[data-field=general-display-mode]", "compact"}}},
             WaitFor("#settings .settings-general .settings-status-failed"),
             WaitFor("#settings .settings-status:not([data-pending])"), Json{{"waitNotices", 1}}, Eval(kSaid)}),
      0, OutputPath("save-over-a-broken-file-" + lang + ".png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  const Json& r = run->results;
  ASSERT_EQ(r.size(), 1u) << r.dump(1);
  // The line the parser stopped at is the one added by hand, after the file's own.
  const std::string line = std::to_string(std::count(chosen.begin(), chosen.end(), '\n') + 1);
  const std::string place = lang == "zh" ? "TOML 第 " + line + " 行第 7 列：内容不是有效的 TOML"
                                         : "TOML 第 " + line + " 行第 7 欄：內容不是有效的 TOML";
  EXPECT_EQ(r[0]["status"], place) << r[0];
  EXPECT_EQ(r[0]["failed"], true) << r[0];
  EXPECT_EQ(r[0]["notices"], Json::array({(lang == "zh" ? "保存设置失败：" : "儲存設定失敗：") + place})) << r[0];
  EXPECT_EQ(Read(ConfigPath()), broken) << "the file stays as the person left it";
}
INSTANTIATE_TEST_SUITE_P(Languages, SaveOverABrokenFile, ::testing::Values("zh", "zh-TW"),
                         [](const auto& info) { return std::string(info.param) == "zh" ? "Simplified" : "Traditional"; });

// Taken out before the program starts: the sessions' language beside it is no
// interface language.
TEST_F(LanguageByHand, AStartWithTheLanguageRemovedIsInTheSystems) {
  REQUIRE_BROWSER();
  WriteChosen(true);
  WriteChosen(false);
  Start();
  ExpectTheFirstLoadInEnglish();
}

}  // namespace
}  // namespace kestrune::frontend
