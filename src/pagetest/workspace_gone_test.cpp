// A project whose folder is deleted on disk while its tab is open: once the page reads
// the tabs again (a turn there ends), the tab strip, the status row, the sidebar's
// folder and the workspace list all say the folder is gone, in the interface's
// language, and the status row says what mends it. Removed from the workspace list
// then, its tab closes and no view shows it any more.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "desktop/tabs/tab_opening.h"
#include "pagetest/live_app.h"
#include "pagetest/page_scenarios.h"

namespace kestrune::frontend {
namespace {

using namespace testing;  // NOLINT: the rows read as steps

class WorkspaceGone : public LiveApp, public ::testing::WithParamInterface<const char*> {
 protected:
  void Language(const std::string& language) {
    const std::string path = dir_.Join("config") + "/config.toml";
    std::string text = Read(path);
    const auto at = text.find("[desktop]\n");
    ASSERT_NE(at, std::string::npos) << text;
    text.insert(at + 10, "language = \"" + language + "\"\n");
    Write(path, text);
  }
};

// What each view says: the tab strip's marks, the status row's state and its title,
// the sidebar folders' marks, the workspace list's marks, and the tabs' titles.
constexpr const char* kGoneViews = R"js(() => ({
  tabMarks: [...document.querySelectorAll("#tabs .tab-gone")].map((m) => m.textContent),
  status: document.querySelector("#status .status-ready").textContent,
  statusTitle: document.querySelector("#status .status-ready").title,
  folderMarks: [...document.querySelectorAll("#project-tree .tree-folder .tree-marks")].map((m) => m.textContent.trim()),
  workspaceMarks: [...document.querySelectorAll(".workspace-row .workspace-gone")].map((m) => m.textContent.trim()),
  tabs: [...document.querySelectorAll("#tabs .tab")].map((t) => t.title),
}))js";

struct GoneSaid {
  const char* language;
  const char* mark;    // the strip's, the sidebar's and the list's
  const char* status;  // before the folder
  const char* whole;   // the status row's title, before the folder
  const char* remove;  // the confirmation's button
  const char* ready;
};

TEST_P(WorkspaceGone, AFolderDeletedUnderItsTabIsShownGoneInEveryViewUntilRemoved) {
  REQUIRE_BROWSER();
  static const GoneSaid kSaid[] = {
      {"en", "folder gone", "Folder gone: ", "The folder ", "Remove", "Ready"},
      {"zh", "文件夹已不存在", "文件夹已不存在：", "此标签页的文件夹 ", "删除", "就绪"},
  };
  const GoneSaid& said = *std::find_if(std::begin(kSaid), std::end(kSaid), [&](const GoneSaid& s) {
    return std::string(s.language) == GetParam();
  });
  Language(said.language);
  Start();
  const std::string project = dir_.Join("gone-project");
  std::filesystem::create_directories(project);
  auto opened = app_.tab_runtimes().opening().OpenProjectTab(project, "");
  ASSERT_TRUE(opened) << opened.error().Text();
  shell::RecordingWindow::Answers answers;
  answers.pressed_button = said.remove;
  window_.SetAnswers(std::move(answers));
  // The folder goes while the tab's turn streams: the model holds its answer until then.
  model_.Push(testing::HeldAnswer({"Working. "}, {"Done."}));
  std::jthread deleter([&] {
    if (!desktop::testing::WaitUntil([&] { return !model_.Requests().empty(); })) return;
    std::filesystem::remove_all(project);
    model_.Release();
  });
  auto run = page_.Run(
      Steps({WaitCount(".tab", 2), Click(".workspaces > summary"), WaitFor(".workspace-row.current"),
             Json{{"fill", {"#composer textarea", "look at the folder"}}},
             Json{{"press", {"#composer textarea", "Enter"}}}, WaitCount(".turn-end", 1),
             WaitFor("#tabs .tab-gone"), WaitFor("#status .status-ready[data-gone]"),
             WaitFor(".workspace-row .workspace-gone"), WaitFor("#project-tree .tree-marks[data-gone]"),
             Eval(kGoneViews), Click(".workspace-row.current .workspace-remove"), WaitGone("#tabs .tab-gone"),
             WaitGone("#project-tree .tree-marks[data-gone]"), WaitGone(".workspace-row"),
             WaitFor("#status .status-ready:not([data-gone])"), WaitText("#status .status-ready", said.ready),
             Eval(kGoneViews)}),
      0, testing::OutputPath(std::string("workspace-gone-") + said.language + ".png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  ASSERT_EQ(run->results.size(), 2u) << run->results;
  const Json& gone = run->results[0];
  EXPECT_EQ(gone["tabMarks"], Json::array({said.mark})) << gone;
  EXPECT_EQ(gone["status"], said.status + project) << gone;
  EXPECT_TRUE(gone["statusTitle"].get<std::string>().starts_with(said.whole + project)) << gone;
  EXPECT_TRUE(std::ranges::any_of(gone["folderMarks"], [&](const Json& m) {
    return m.get<std::string>().find(said.mark) != std::string::npos;
  })) << gone;
  EXPECT_EQ(gone["workspaceMarks"], Json::array({said.mark})) << gone;
  const Json& removed = run->results[1];
  EXPECT_EQ(removed["tabMarks"], Json::array()) << removed;
  EXPECT_EQ(removed["status"], said.ready) << removed;
  for (const Json& m : removed["folderMarks"])
    EXPECT_EQ(m.get<std::string>().find(said.mark), std::string::npos) << removed;
  for (const Json& title : removed["tabs"])
    EXPECT_EQ(title.get<std::string>().find(project), std::string::npos) << removed;
}

INSTANTIATE_TEST_SUITE_P(Languages, WorkspaceGone, ::testing::Values("en", "zh"));

}  // namespace
}  // namespace kestrune::frontend
