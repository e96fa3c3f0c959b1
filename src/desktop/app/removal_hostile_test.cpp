// Hostile paths and names given to the removals through the bound methods, against
// real files: nothing outside the session directories is ever moved or removed, and
// removing a workspace never touches its files.
#include <filesystem>
#include <fstream>

#include "agent/store/branch_meta.h"
#include "desktop/app/removal_test_util.h"
#include "desktop/sessions/projects_file.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/sessions/topic_files.h"
#include "desktop/tabs/tab_meta.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_steps.h"
#include "event/event.h"

namespace kestrune::desktop {
namespace {

namespace fs = std::filesystem;

// The tests plant files outside the session directories or behind links, call a bound method by
// name with Json arguments, and compare a listing of the endangered folder taken before the call
// with one taken after it. The listing holds paths and sizes, so it shows a file that was moved,
// added, removed or resized, but not one rewritten at the same length. The last test turns to the
// calls themselves: the shape of their results and the texts that refuse bad arguments.
class RemovalHostileTest : public testing::RemovalTest {
 protected:
  // Going through the method table runs the argument checks as well as the removal, and a refusal
  // comes back as a Result for the test to judge.
  Result<Json> Call(const std::string& name, Json args) {
    shell::Methods m = app_->Methods();
    return m.at(name)(Context::Background(), args);
  }
  // Every entry below root (links not followed), with its size for files.
  static std::map<std::string, uintmax_t> Tree(const std::string& root) {
    std::map<std::string, uintmax_t> out;
    // Asking whether an entry is a regular file follows a link, hence the second test: without it
    // a link to a file would be listed with its target's size instead of 0.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
      out[it->path().string()] = it->is_regular_file() && !it->is_symlink() ? it->file_size() : 0;
    return out;
  }
};

TEST_F(RemovalHostileTest, DeleteSessionMovesNothingOutsideTheSessionDirectories) {
  auto tab = OpenTab("topic_host");
  const std::string dir = SessionDir();
  const std::string outside = home_.Join("outside");
  fs::create_directories(outside);
  boot::testing::WriteFile(outside + "/victim.jsonl", "{\"role\":\"user\"}\n");
  boot::testing::WriteFile(outside + "/victim.jsonl.meta", "{}");
  // Both links have paths that begin with the session directory, and link.jsonl has the right
  // extension too, so comparing text alone would let them through; where they lead has to be
  // resolved.
  fs::create_symlink(outside + "/victim.jsonl", dir + "/link.jsonl");
  fs::create_directory_symlink(outside, dir + "/linked-dir");
  boot::testing::WriteFile(dir + "/notes.txt", "not a session");
  // Here the listing is victim.jsonl with 16 bytes and victim.jsonl.meta with 2.
  const auto outside_before = Tree(outside);

  // The last path holds a zero byte in its middle: a C call would stop reading at real.jsonl,
  // while the full string goes on to climb out of the directory. The byte is added as a
  // one-character string because appending the literal "\0" would add nothing.
  const std::vector<std::string> refused = {
      "",
      "../../../outside/victim.jsonl",
      outside + "/victim.jsonl",
      dir + "/link.jsonl",
      dir + "/linked-dir/victim.jsonl",
      dir + "/notes.txt",
      dir + "/../sessions/../../../../outside/victim.jsonl",
      std::string(dir + "/real.jsonl") + std::string(1, '\0') + "/../../../../outside/victim.jsonl",
  };
  for (const std::string& path : refused) {
    // Dumped as Json, the zero byte shows up escaped in a failure message.
    SCOPED_TRACE(Json(path).dump());
    auto res = Call("DeleteSession", Json::array({path}));
    EXPECT_FALSE(res);
    // Compared after each path, so that the trace names the one that did the harm.
    EXPECT_EQ(Tree(outside), outside_before);
    EXPECT_TRUE(fs::is_symlink(dir + "/link.jsonl")) << "the link itself stays too";
    EXPECT_TRUE(fs::exists(dir + "/notes.txt"));
  }
  EXPECT_FALSE(tab->removed);

  // A name with a newline is still just a session inside the directory.
  const std::string odd = dir + "/line\nbreak.jsonl";
  // The file is empty, so deleting a session must not depend on finding a conversation in it.
  boot::testing::WriteFile(odd, "");
  auto res = Call("DeleteSession", Json::array({odd}));
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_FALSE(fs::exists(odd));
  EXPECT_TRUE(Trashed().contains("line\nbreak.jsonl"));
  EXPECT_EQ(Tree(outside), outside_before);
}

TEST_F(RemovalHostileTest, TrashTopicLeavesASessionPathOutsideTheSessionDirectoriesAlone) {
  auto keep = OpenTab("topic_keep");
  const std::string outside = home_.Join("outside");
  boot::testing::WriteFile(outside + "/claimed.jsonl", "{\"role\":\"user\"}\n");
  // A tab whose recorded session lies outside: the claim of a damaged tabs file.
  auto stray = std::make_shared<WorkspaceTab>();
  // The tab is filled in by hand with no controller, which leaves the recorded path as its claim
  // to a session.
  stray->id = "tab_stray";
  stray->place.scope = "project";
  stray->place.workspace_root = work_.path();
  stray->place.topic_id = "topic_evil";
  stray->session_path = outside + "/claimed.jsonl";
  app_->tab_steps().AddTab(stray);
  ASSERT_FALSE(SetTopicTitleWithSource(NormalizeProjectRoot(work_.path()), "topic_evil", "Evil", "manual"));
  const auto before = Tree(outside);
  auto res = Call("TrashTopic", Json::array({"topic_evil"}));
  // The outside path is passed over, not reported: the topic still goes and its tab still closes.
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(Tree(outside), before);
  // Trashed sessions go to a .trash folder beside them, so moving claimed.jsonl would have created
  // this one.
  EXPECT_FALSE(fs::exists(outside + "/.trash"));
  EXPECT_TRUE(stray->removed);
  (void)keep;
}

TEST_F(RemovalHostileTest, RemoveWorkspaceNeverTouchesTheFolderWhateverThePathSays) {
  const std::string real = work_.Join("real");
  boot::testing::WriteFile(real + "/src/main.c", "int main(){}");
  boot::testing::WriteFile(real + "/.kestrune/desktop-topic-titles.json", "{\"t\":\"T\"}");
  const std::string link = work_.Join("link");
  fs::create_directory_symlink(real, link);
  ASSERT_FALSE(AddProject(link, ""));
  ASSERT_FALSE(AddProject(real, ""));
  auto meta = app_->tab_runtimes().opening().OpenProjectTab(link, "topic_link");
  ASSERT_TRUE(meta);
  // The opened tab's tasks must end before the listing is taken, or files they write could be
  // blamed on the removal.
  app_->tab_steps().WaitTabTasks();
  const auto before = Tree(real);

  // The same folder is named through its link, with a trailing slash and through dot-dot steps,
  // while the path with the newline matches no project added here. That call must succeed too, so
  // removing an unknown workspace is no error.
  for (const std::string& path :
       {link, link + "/", real + "/src/..", std::string("../") + "x\ny", work_.Join("real/../real")}) {
    SCOPED_TRACE(Json(path).dump());
    auto res = Call("RemoveWorkspace", Json::array({path}));
    EXPECT_TRUE(res) << res.error().Text();
    EXPECT_EQ(Tree(real), before) << "no file of the folder moved or went";
    // The link lies beside the folder, not in it, so the listing would not notice its loss.
    EXPECT_TRUE(fs::is_symlink(link));
  }
  // The real path is named just by dotted spellings or through the link, so an empty list shows
  // that such forms reach its entry.
  EXPECT_TRUE(LoadProjectsFile().projects.empty());
  EXPECT_TRUE(app_->tab_registry().TabByID(meta->id) == nullptr) << "the link's tab closed";
}

TEST_F(RemovalHostileTest, TheBoundMethodsTakeTheirArgumentsAndGiveThePagesRecords) {
  auto none = Call("ListWorkspaces", Json::array());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, Json::array()) << "an empty list, never null";
  // Creating the topic also registers its workspace, which is why the next listing has one entry
  // where the first had none.
  auto made = Call("CreateTopic", Json::array({"project", work_.path(), "Named"}));
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ((*made)["title"], "Named");
  EXPECT_TRUE((*made)["id"].get<std::string>().starts_with("topic_"));
  EXPECT_TRUE((*made)["createdAt"].is_number_integer());
  auto listed = Call("ListWorkspaces", Json::array());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["path"], NormalizeProjectRoot(work_.path()));
  EXPECT_EQ((*listed)[0]["name"], fs::path(work_.path()).filename().string());
  EXPECT_TRUE((*listed)[0]["current"].is_boolean());
  EXPECT_EQ(*Call("PickWorkspace", Json::array()), "") << "no window yet";
  struct Bad {
    const char* method;
    Json args;
    std::string text;
  };
  // Arguments are counted from 1, so "yes" after "t" is argument 2. The first four cases fail on
  // the type of an argument; the last two have the right types but an empty value, " \n " counting
  // as empty.
  for (const Bad& b : std::vector<Bad>{
           {"DeleteSession", Json::array(), "argument 1 must be a text"},
           {"SetTopicPinned", Json::array({"t", "yes"}), "argument 2 must be true or false"},
           {"ReorderProjects", Json::array({"not a list"}), "argument 1 must be a list of texts"},
           {"ReorderProjects", Json::array({Json::array({1})}), "argument 1 must be a list of texts"},
           {"SetProjectPinned", Json::array({"", true}), "workspaceRoot is required"},
           {"TrashTopic", Json::array({" \n "}), "topicID is required"},
       }) {
    auto res = Call(b.method, b.args);
    ASSERT_FALSE(res) << b.method;
    EXPECT_EQ(res.error().Text(), b.text) << b.method;
  }
  // The outer array is the argument list and the inner one the single argument, the same shape
  // that [[1]] failed for its number.
  EXPECT_TRUE(Call("ReorderProjects", Json::array({Json::array({NormalizeProjectRoot(work_.path())})})));
}

}  // namespace
}  // namespace kestrune::desktop
