// Plans as task lists, the conductor prompt and the module scan, on plain texts and
// temporary directory trees.
#include "control/plan_todos.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "control/plan_test_util.h"
#include "fileutil/test_util.h"

namespace kestrune::control {
namespace {

namespace fs = std::filesystem;

// Rows that are not items must also come back with empty content and level 0, so ListItem has to
// leave its result at the defaults when it rejects a line. The indent rows pin the threshold: one
// blank stays level 0, two blanks or a tab give level 1.
TEST(PlanTodos, ListItem) {
  struct Case {
    std::string line;
    bool is_item;
    std::string content;
    int64_t level;
  } cases[] = {
      {"- add the parser", true, "add the parser", 0},
      {"* star", true, "star", 0},
      {"+ plus", true, "plus", 0},
      {"12. twelfth", true, "twelfth", 0},
      {"3) third", true, "third", 0},
      {" - one blank", true, "one blank", 0},
      {"  - two blanks", true, "two blanks", 1},
      {"\t- a tab", true, "a tab", 1},
      {"      ## 2. heading step", true, "heading step", 0},  // a heading is a step however indented
      {"##no blank - x", false, "", 0},
      {"- [x] done thing", true, "done thing", 0},
      {"- [ ] open thing", true, "open thing", 0},
      {"- [ ] [x] both", true, "both", 0},
      {"- [X] upper", true, "[X] upper", 0},  // only a lower-case box is dropped
      {"- [x]", true, "[x]", 0},              // the box stays when nothing follows it
      {"- **bold** `code`", true, "bold code", 0},
      {"- ** ``", false, "", 0},
      {"-", false, "", 0},
      {"- ", false, "", 0},
      {"-x", false, "", 0},
      {"1.x", false, "", 0},
      {"a. letter", false, "", 0},
      {"plain text", false, "", 0},
      {"   ", false, "", 0},
      {"", false, "", 0},
  };
  // Non-fatal checks let the remaining rows run after a mismatch; the streamed line tells which
  // row failed.
  for (const auto& c : cases) {
    PlanListItem got = ListItem(c.line);
    EXPECT_EQ(got.is_item, c.is_item) << c.line;
    EXPECT_EQ(got.content, c.content) << c.line;
    EXPECT_EQ(got.level, c.level) << c.line;
  }
}

TEST(PlanTodos, SeedsAtMostTwentyEntries) {
  std::string plan = "Plan:\n\n";
  // 25 numbered lines against a cap of 20. The "Plan:" line and the blank one are no list items
  // and must not use up any of the 20 places.
  for (int i = 1; i <= 25; i++) plan += std::to_string(i) + ". step " + std::to_string(i) + "\n";
  auto todos = ParsePlanTodos(plan);
  ASSERT_EQ(todos.size(), kMaxPlanTodos);
  EXPECT_EQ(todos[0].status, "in_progress");
  for (size_t i = 1; i < todos.size(); i++) EXPECT_EQ(todos[i].status, "pending") << i;
  // The cap keeps the first twenty in plan order, so steps 21 to 25 are the ones dropped.
  EXPECT_EQ(todos.back().content, "step 20");

  EXPECT_TRUE(ParsePlanTodos("no list here\nat all").empty());
  EXPECT_EQ(PlanTodosJSON("no list here"), "");
}

TEST(PlanTodos, Documents) {
  const std::string doc = PlanTodosJSON("1. Parse\n   - edge <cases>\n2. Test");
  EXPECT_EQ(doc, R"({"todos":[{"content":"Parse","status":"in_progress"},)"
                 R"({"content":"edge \u003ccases\u003e","status":"pending","level":1},)"
                 R"({"content":"Test","status":"pending"}]})");
  // Completing reads the document back and writes it again: content, order and level survive, and
  // the status alone changes.
  EXPECT_EQ(CompletedPlanTodosJSON(doc),
            R"({"todos":[{"content":"Parse","status":"completed"},)"
            R"({"content":"edge \u003ccases\u003e","status":"completed","level":1},)"
            R"({"content":"Test","status":"completed"}]})");
  auto items = TodoStateFromArgs(doc);
  ASSERT_EQ(items.size(), 3u);
  // Reading undoes the escapes, so the content is the plan's own text again.
  EXPECT_EQ(items[1], (evidence::TodoItem{"edge <cases>", "pending", "", 1}));

  // Malformed JSON, a wrong type at the root, in the list, in an entry or in its content, an empty
  // list and a missing key must all look the same to callers: no entries, and no completed
  // document.
  for (std::string bad : {"", "{", "[]", R"({"todos":{}})", R"({"todos":[]})", R"({"todos":[1]})",
                          R"({"todos":[{"content":3}]})", R"({"other":[]})"}) {
    EXPECT_TRUE(TodoStateFromArgs(bad).empty()) << bad;
    EXPECT_EQ(CompletedPlanTodosJSON(bad), "") << bad;
  }
}

TEST(PlanTodos, ConductorPrompt) {
  // One entry of each status, and a sub-step, so the golden text covers how each is rendered. The
  // comparison is exact, so any change to the prompt's wording needs the golden text changed too.
  std::vector<evidence::TodoItem> items = {{"Add the parser", "in_progress", "", 0},
                                           {"Write the schema", "completed", "", 0},
                                           {"Wire the CLI", "pending", "", 0},
                                           {"Document it", "pending", "", 1}};
  EXPECT_EQ(PlanExecPrompt(items, {"cmd", "cmd/tool", "src"}), testing::PlanExecGolden("modules.golden"));
  // An entry with an empty status and no modules must still give a full prompt.
  EXPECT_EQ(PlanExecPrompt({{"Only step", "", "", 0}}, {}), testing::PlanExecGolden("no_modules.golden"));
}

using testing::Touch;

TEST(PlanTodos, SourceDirectories) {
  fileutil::testing::TempDir tmp;
  const fs::path root = tmp.Join("proj");
  Touch(root / "main.go");
  Touch(root / "cmd" / "tool" / "main.go");        // cmd itself holds no file
  Touch(root / "cmd" / "tool" / "deep" / "x.go");  // a third level is not scanned
  Touch(root / "api" / "a.go");
  Touch(root / "api" / "v1" / ".hidden");  // hidden files do not count
  Touch(root / "lib" / "z" / "z.go");
  Touch(root / "lib" / "a" / "a.go");
  // Each of these directories holds a visible file, so its absence from the result can come from
  // its name alone.
  for (const char* skipped :
       {".git", "node_modules", "vendor", "build", "dist", "bin", ".kestrune", ".hidden"}) {
    Touch(root / skipped / "f.go");
  }
  fs::create_directories(root / "empty");
  fs::create_directory_symlink(root / "api", root / "linked");  // links are passed over

  // Paths are relative to the root, which is not listed itself despite its main.go. cmd and lib
  // hold only directories, so they are left out, yet the scan still goes through them to reach
  // cmd/tool, lib/a and lib/z.
  EXPECT_EQ(ListSourceDirs(root.string(), 2),
            (std::vector<std::string>{"api", "cmd/tool", "lib/a", "lib/z"}));
  // With depth 1 the scan stops before cmd/tool and lib's children, leaving api.
  EXPECT_EQ(ListSourceDirs(root.string(), 1), (std::vector<std::string>{"api"}));
  EXPECT_TRUE(ListSourceDirs(root.string(), 0).empty());
  EXPECT_TRUE(ListSourceDirs(tmp.Join("missing"), 2).empty());
}

TEST(PlanTodos, ProjectRootIsAtMostTwoLevelsUp) {
  fileutil::testing::TempDir tmp;
  const fs::path root = tmp.Join("proj");
  // An empty .git directory is enough to mark the root.
  fs::create_directories(root / ".git");
  Touch(root / "pkg" / "a.go");
  // These directories hold no files, so they serve as starting points without showing up among the
  // modules.
  fs::create_directories(root / "a" / "b" / "c");
  const std::vector<std::string> want = {"pkg"};
  EXPECT_EQ(DetectProjectModules(root.string()), want);
  // From a/b the search looks at a/b, a and proj, and finds the marker at the second parent. From
  // a/b/c it ends at a, one short of proj, and gives nothing.
  EXPECT_EQ(DetectProjectModules((root / "a" / "b").string()), want);
  EXPECT_TRUE(DetectProjectModules((root / "a" / "b" / "c").string()).empty());
  EXPECT_TRUE(DetectProjectModules("").empty());

  // A manifest marks a root as well as a repository does.
  const fs::path node = tmp.Join("web");
  Touch(node / "package.json");
  Touch(node / "src" / "index.js");
  EXPECT_EQ(DetectProjectModules(node.string()), std::vector<std::string>{"src"});
}

}  // namespace
}  // namespace kestrune::control
