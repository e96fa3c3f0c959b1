// A conversation whose session cannot be written says so: the global sessions folder
// replaced by a plain file, a person sends a message in the global tab, the turn
// answers, and the tab tells, in the interface's language, that the conversation is
// not being saved and which folder to free; once, however long the turn streamed.
// The status row, the tab strip and the sidebar say the same for as long as it holds,
// and go back to their usual words once a save succeeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <vector>
#include <string>

#include "control/session_api.h"
#include "desktop/tabs/tab.h"
#include "pagetest/live_app.h"
#include "pagetest/scripted_turn.h"

namespace kestrune::frontend {
namespace {

using namespace testing;  // NOLINT: the rows read as steps

class UnsavedSession : public LiveApp, public ::testing::WithParamInterface<const char*> {
 protected:
  std::string ConfigPath() const { return dir_.Join("config") + "/config.toml"; }
  void Language(const std::string& language) {
    std::string text = Read(ConfigPath());
    const auto at = text.find("[desktop]\n");
    ASSERT_NE(at, std::string::npos) << text;
    text.insert(at + 10, "language = \"" + language + "\"\n");
    Write(ConfigPath(), text);
  }
};

// The tab's warnings as the conversation shows them.
constexpr const char* kWarnings =
    R"js(() => [...document.querySelectorAll(".notice-warn")].map((n) => n.textContent))js";

// What the other views say of the tab: the status row's state and its title, the tab
// strip's mark, and the sidebar rows' marks.
constexpr const char* kUnsavedViews = R"js(() => ({
  status: document.querySelector("#status .status-ready").textContent,
  statusTitle: document.querySelector("#status .status-ready").title,
  tab: [...document.querySelectorAll("#tabs .tab-unsaved")].map((m) => m.textContent),
  tree: [...document.querySelectorAll("#project-tree .tree-marks")].map((m) => m.textContent.trim()),
}))js";

// A turn typed in the composer, read until its answer is shown.
std::vector<Json> Turn(const std::string& typed, const std::string& answer) {
  return {Json{{"fill", {"#composer textarea", typed}}}, Json{{"press", {"#composer textarea", "Enter"}}},
          Json{{"waitText", {".msg-assistant", answer}}}};
}

struct Said {
  const char* language;
  const char* not_saved;  // the notice's opening words
  const char* cause;      // the system's words for a file where the folder should be
  const char* status;     // the status row's words before the folder, in place of "Ready"
  const char* mark;       // the tab strip's and the sidebar's mark
  const char* whole;      // the status row's title, before the folder
  const char* ready;
};

// The global sessions folder is replaced by a plain file before the first turn: the
// turn answers, and once its save failed the tab warns that the conversation is not
// being saved, naming the folder, in the interface's language. A second turn that
// fails alike adds no warning. Once the folder is freed, the next turn saves the
// whole conversation, the turns kept in memory meanwhile among it.
TEST_P(UnsavedSession, ATurnWhoseSessionCannotBeWrittenSaysTheConversationIsNotSaved) {
  REQUIRE_BROWSER();
  static const Said kSaid[] = {
      {"en", "This conversation is not being saved: ", "not a directory", "Not saved: free the folder ",
       "not saved", "This conversation is not being saved. Free the folder ", "Ready"},
      {"zh", "此对话没有被保存：", "不是目录", "未保存：请腾出文件夹 ", "未保存",
       "此对话没有被保存。请腾出文件夹 ", "就绪"},
      {"zh-TW", "此對話沒有被儲存：", "不是目錄", "未儲存：請騰出資料夾 ", "未儲存",
       "此對話沒有被儲存。請騰出資料夾 ", "就緒"},
  };
  const Said& said = *std::find_if(std::begin(kSaid), std::end(kSaid),
                                   [&](const Said& s) { return std::string(s.language) == GetParam(); });
  Language(said.language);
  Start();
  auto tab = GlobalTab();
  ASSERT_TRUE(tab && tab->ctrl);
  const std::string path = tab->ctrl->SessionPath();
  ASSERT_FALSE(path.empty());
  const std::string folder = std::filesystem::path(path).parent_path().string();
  std::filesystem::remove_all(folder);
  Write(folder, "not a folder");
  model_.Push(testing::Answer("", {"First ", "answer ", "in ", "pieces."}));
  model_.Push(testing::Answer("", {"Second answer."}));
  model_.Push(testing::Answer("", {"Third answer."}));

  std::vector<Json> actions = Turn("first question", "pieces.");
  actions.push_back(Json{{"waitCount", {".turn-end", 1}}});
  actions.push_back(Json{{"waitFor", ".notice-warn"}});
  actions.push_back(Json{{"eval", {kWarnings, nullptr}}});
  actions.push_back(Json{{"waitFor", "#status .status-ready[data-unsaved]"}});
  actions.push_back(Json{{"waitFor", "#tabs .tab-unsaved"}});
  actions.push_back(Json{{"waitFor", "#project-tree .tree-marks[data-unsaved]"}});
  actions.push_back(Json{{"eval", {kUnsavedViews, nullptr}}});
  for (const Json& a : Turn("second question", "Second answer.")) actions.push_back(a);
  actions.push_back(Json{{"waitCount", {".turn-end", 2}}});
  actions.push_back(Json{{"eval", {kWarnings, nullptr}}});
  auto run = page_.Run(actions, 0, testing::OutputPath(std::string("unsaved-session-") + said.language + ".png"));
  ASSERT_TRUE(run) << run.error().Text();
  ExpectOnlyBoundCalls(*run);
  const Json& first = run->results[0];
  ASSERT_EQ(first.size(), 1u) << first.dump();
  const std::string warning = first[0].get<std::string>();
  EXPECT_TRUE(warning.starts_with(said.not_saved)) << warning;
  EXPECT_NE(warning.find(folder), std::string::npos) << warning;
  EXPECT_NE(warning.find(said.cause), std::string::npos) << warning;
  // The store's own step is said in the window's language too.
  if (std::string(GetParam()) != "en") {
    EXPECT_EQ(warning.find("create session dir"), std::string::npos) << warning;
  }
  const Json& views = run->results[1];
  EXPECT_EQ(views["status"], said.status + folder) << views;
  EXPECT_TRUE(views["statusTitle"].get<std::string>().starts_with(said.whole + folder)) << views;
  EXPECT_EQ(views["tab"], Json::array({said.mark})) << views;
  const Json& tree = views["tree"];
  EXPECT_TRUE(std::ranges::any_of(tree, [&](const Json& m) {
    return m.get<std::string>().find(said.mark) != std::string::npos;
  })) << views;
  // The first turn's save is retried, and the second turn's fails alike: no more warnings.
  EXPECT_EQ(run->results[2], first) << "a failure already told was told again";
  EXPECT_FALSE(std::filesystem::exists(path));

  std::filesystem::remove(folder);
  std::filesystem::create_directories(folder);
  std::vector<Json> freed = Turn("third question", "Third answer.");
  freed.push_back(Json{{"waitFor", "#status .status-ready:not([data-unsaved])"}});
  // The turn's end, saved: the status row is back to its usual word.
  freed.push_back(Json{{"waitText", {"#status .status-ready", said.ready}}});
  freed.push_back(Json{{"waitGone", "#tabs .tab-unsaved"}});
  freed.push_back(Json{{"waitGone", "#project-tree .tree-marks[data-unsaved]"}});
  freed.push_back(Json{{"eval", {kUnsavedViews, nullptr}}});
  auto again = page_.Run(freed);
  ASSERT_TRUE(again) << again.error().Text();
  const Json& after = again->results[0];
  EXPECT_EQ(after["status"], said.ready) << after;
  EXPECT_EQ(after["statusTitle"], "") << after;
  for (const Json& m : after["tree"])
    EXPECT_EQ(m.get<std::string>().find(said.mark), std::string::npos) << after;
  ASSERT_TRUE(desktop::testing::WaitUntil([&] {
    const std::string saved = Read(path);
    return saved.find("Third answer.") != std::string::npos;
  })) << "the freed folder did not get the conversation";
  const std::string saved = Read(path);
  for (const char* kept : {"first question", "First answer in pieces.", "second question", "Second answer."})
    EXPECT_NE(saved.find(kept), std::string::npos) << kept;
}

INSTANTIATE_TEST_SUITE_P(Languages, UnsavedSession, ::testing::Values("en", "zh", "zh-TW"));

}  // namespace
}  // namespace kestrune::frontend
