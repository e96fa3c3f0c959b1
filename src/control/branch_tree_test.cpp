/*
 * Checks the text that the branch tree code gives for ids, titles, whole trees and typed queries,
 * with tables of inputs held against exact results. The tables go from the pieces to the whole:
 * short ids and fitted titles come first, then the drawn tree that joins them, then the lookup
 * that takes the same ids and names back from a person. Session records are built in memory by one
 * helper, so rows differ only in the fields they name. The last test changes the interface's
 * language for a scope and checks that the built-in titles follow it while the user's words do
 * not.
 */
#include "control/branch_tree.h"

#include <gtest/gtest.h>

#include "agent/store/branch_meta.h"
#include "agent/store/session_list.h"
#include "i18n/messages.h"
#include "i18n/testing.h"

namespace kestrune::control {
namespace {

// The first four arguments are all strings, so a swapped pair still compiles: the order is id,
// parent, name, preview. An empty parent makes a root, and the path matters only where a query is
// matched against it.
agent::BranchInfo B(std::string id, std::string parent, std::string name, std::string preview, int64_t turns,
                    std::string path = "") {
  agent::BranchInfo b;
  b.meta.id = std::move(id);
  b.meta.parent_id = std::move(parent);
  b.meta.name = std::move(name);
  b.preview = std::move(preview);
  b.turns = turns;
  b.path = std::move(path);
  return b;
}

TEST(BranchTree, ShortIDs) {
  // The fraction is cut and not rounded, and ends at the first character that is no digit: ".12"
  // keeps two digits, and ".-x" loses its dot too. An id without the time's shape keeps its year
  // and falls under the limit of 18: "20260316-142501x123" has 19 characters, so the first 17 and
  // the dots remain.
  struct Case {
    std::string id, want;
  } cases[] = {
      {"20260316-142501.123456789-main", "0316-142501.123"},
      {"20260316-142501.12", "0316-142501.12"},
      {"20260316-142501.-x", "0316-142501"},
      {"20260316-142501x123", "20260316-142501x1..."},  // no "." where the time ends
      {"2026031x-142501.1", "2026031x-142501.1"},
      {"notes", "notes"},
      {"a-very-long-branch-name-indeed", "a-very-long-branc..."},
      {"two  words", "two words"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortBranchID(c.id), c.want) << c.id;

  // Ties the short form to the names that NewSessionPath really makes, which the fixed ids above
  // cannot do. Offset 4 holds month and day, 9 the time of day and 16 the first three digits of
  // the fraction; 8 and 15 are the separators between them.
  std::string made = agent::BranchID(agent::NewSessionPath("/d", "label"));
  std::string want = made.substr(4, 4) + "-" + made.substr(9, 6) + "." + made.substr(16, 3);
  EXPECT_EQ(shortBranchID(made), want) << made;
}

TEST(BranchTree, OneLineAndTitles) {
  // A max of 0 sets no limit. The limit counts code points and not bytes: "héllo wörld" at 5 keeps
  // four letters, though the second takes two bytes. A text of exactly max is left whole.
  struct Line {
    std::string text;
    size_t max;
    std::string want;
  } lines[] = {
      {"  a \n\t b  ", 0, "a b"},
      {"héllo wörld", 5, "héll..."},
      {"abc", 1, "a"},
      {"abc", 3, "abc"},
      {"", 4, ""},
  };
  for (const auto& c : lines) EXPECT_EQ(oneLineBranch(c.text, c.max), c.want) << c.text;

  // The error label goes by the key, in either case and also in the plural, and not by the value:
  // an empty list under "Errors" still counts. A "msg" of "ok" alone does not make a success.
  struct Label {
    std::string text;
    std::optional<std::string> want;
  } labels[] = {
      {"  [1, 2]", "JSON array"},
      {R"({"msg": "ok", "status": "SUCCESS"})", "JSON response: success"},
      {R"({"msg": "ok"})", "JSON object"},
      {R"({"a": 1})", "JSON object"},
      {R"({"error": "x"})", "JSON payload: error"},
      {R"({"Errors": []})", "JSON payload: error"},
      {"plain words", std::nullopt},
  };
  for (const auto& c : labels) EXPECT_EQ(structuredBranchLabel(c.text), c.want) << c.text;

  const std::string long_name(40, 'n');
  // The width is 32 at the root, loses 4 with each level and stops at 18. Depth 1 leaves 28, so 27
  // letters and the dots; depth 4 would leave 16 but gets 18, as does depth 7. A JSON name is
  // replaced by its label before the preview is considered.
  struct Title {
    int depth;
    agent::BranchInfo branch;
    std::string want;
  } titles[] = {
      {0, B("i", "", long_name, "", 1), std::string(31, 'n') + "..."},
      {1, B("i", "", long_name, "", 1), std::string(27, 'n') + "..."},
      {3, B("i", "", long_name, "", 1), std::string(19, 'n') + "..."},
      {4, B("i", "", long_name, "", 1), std::string(17, 'n') + "..."},
      {7, B("i", "", long_name, "", 1), std::string(17, 'n') + "..."},
      {0, B("i", "", std::string(32, 'n'), "", 1), std::string(32, 'n')},
      {0, B("i", "", "  ", " the  preview ", 1), "the preview"},
      {0, B("i", "", "", "", 1), "(untitled)"},
      {0, B("i", "", R"({"error": 1})", "fix it", 1), "JSON payload: error"},
      {0, B("i", "", "", "[{\"a\": 1}]", 1), "JSON array"},
  };
  for (const auto& c : titles) EXPECT_EQ(branchTitle(c.depth, c.branch), c.want) << c.branch.meta.name;

  EXPECT_EQ(branchDisplayName(B("id-1", "", " idea ", "", 0)), "idea (id-1)");
  EXPECT_EQ(branchDisplayName(B("id-1", "", "  ", "", 0)), "id-1");
}

TEST(BranchTree, Golden) {
  const std::string main = "20260316-142501.123456789-main", child = "20260316-150000.5-try";
  struct Case {
    std::string name;
    std::vector<agent::BranchInfo> list;
    // The full id as listed, not the short one that is drawn; an empty one marks no line here.
    std::string current;
    // The text has no final newline. In the cycle case x and y name each other as parent, so no
    // root reaches them: x, listed first, is drawn as a root, y goes under it, and x is not drawn
    // again below y.
    std::string want;
  } cases[] = {
      {"empty", {}, "", "branches: none"},
      {"roots and a current child",
       {B(main, "", "", "fix the parser", 3), B(child, main, "retry", "", 1), B("notes", "", "", "", 0)},
       child,
       "branches:\n"
       "├─ 0316-142501.123  fix the parser  3 turns\n"
       "│  └─ 0316-150000.5  retry  1 turn  current\n"
       "└─ notes  (untitled)  0 turns"},
      {"one root with two children, the second current",
       {B("r", "", "root", "", 2), B("c1", "r", "one", "", 1), B("c2", "r", "two", "", 1)},
       "c2",
       "branches:\n"
       "└─ r  root  2 turns\n"
       "   ├─ c1  one  1 turn\n"
       "   └─ c2  two  1 turn  current"},
      {"a parent not listed, and a cycle of parents after every root",
       {B("x", "y", "ex", "", 1), B("r", "missing", "root", "", 2), B("y", "x", "why", "", 1)},
       "",
       "branches:\n"
       "└─ r  root  2 turns\n"
       "└─ x  ex  1 turn\n"
       "   └─ y  why  1 turn"},
      {"titles narrow with depth",
       {B("a", "", std::string(40, 'a'), "", 1), B("b", "a", std::string(40, 'b'), "", 1),
        B("c", "b", R"({"msg": "done", "result": "success"})", "", 1)},
       "",
       "branches:\n"
       "└─ a  " +
           std::string(31, 'a') +
           "...  1 turn\n"
           "   └─ b  " +
           std::string(27, 'b') +
           "...  1 turn\n"
           "      └─ c  JSON response: success  1 turn"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatBranchTree(c.list, c.current), c.want) << c.name;
}

TEST(BranchTree, Resolve) {
  // The first two share the day, so "0316" fits both short ids, and "feat" begins two ids; only a
  // longer query tells them apart.
  const std::vector<agent::BranchInfo> list = {
      B("20260316-142501.123456789-main", "", "Main", "", 1, "/d/a.jsonl"),
      B("20260316-150000.000000001-try", "", "", "", 1, "/d/b.jsonl"),
      B("feature", "", "idea two", "", 1, "/d/c.jsonl"),
      B("feature-x", "", "", "", 1, "/d/d.jsonl"),
  };
  struct Case {
    std::string query;
    std::string want_id;  // empty: the error below
    std::string err;
  } cases[] = {
      {"20260316-142501.123456789-main", "20260316-142501.123456789-main", ""},
      {"20260316-142501.123456789-MAIN", "20260316-142501.123456789-main", ""},
      {"mAiN", "20260316-142501.123456789-main", ""},
      {"IDEA TWO", "feature", ""},
      {"20260316-15", "20260316-150000.000000001-try", ""},
      {"0316-1500", "20260316-150000.000000001-try", ""},
      {"/d/d.jsonl", "feature-x", ""},
      {"feature", "feature", ""},  // an exact id wins over the prefix of another
      {"0316", "", "branch \"0316\" is ambiguous"},
      {"feat", "", "branch \"feat\" is ambiguous"},
      {"nope", "", "branch \"nope\" not found"},
  };
  for (const auto& c : cases) {
    auto got = resolveBranch(list, c.query);
    // The error may be read only from a failed result and the session only from a good one, so a
    // failing row ends here.
    if (c.want_id.empty()) {
      ASSERT_FALSE(got) << c.query;
      EXPECT_EQ(got.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << c.query << ": " << got.error().Text();
    EXPECT_EQ(got->meta.id, c.want_id) << c.query;
  }
}

// A branch without words and the labels of structured sources are the tree's own
// words: in the interface's language, in both Chinese scripts.
TEST(BranchTree, ItsOwnTitlesAreSaidInTheInterfacesLanguage) {
  // The catalogue is held by reference, so it must outlive the table.
  struct Row {
    const i18n::Messages& language;
    const char* source;
    const char* want;
  } rows[] = {
      {i18n::SimplifiedChinese(), "", "（未命名）"},
      {i18n::SimplifiedChinese(), "[1]", "JSON 数组"},
      {i18n::SimplifiedChinese(), R"({"a": 1})", "JSON 对象"},
      {i18n::SimplifiedChinese(), R"({"msg": "success"})", "JSON 响应：成功"},
      {i18n::SimplifiedChinese(), R"({"error": 1})", "JSON 内容：错误"},
      {i18n::TraditionalChinese(), "", "（未命名）"},
      {i18n::TraditionalChinese(), "[1]", "JSON 陣列"},
      {i18n::TraditionalChinese(), R"({"a": 1})", "JSON 物件"},
      {i18n::TraditionalChinese(), R"({"error": 1})", "JSON 內容：錯誤"},
  };
  for (const Row& row : rows) {
    // Lasts for one row; the language before it is back when the next row begins.
    i18n::testing::ScopedInterface language(row.language);
    EXPECT_EQ(branchTitle(0, B("i", "", row.source, "", 1)), row.want) << row.source;
  }
  // The user's own words stay as written.
  i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
  EXPECT_EQ(branchTitle(0, B("i", "", "fix the parser", "", 1)), "fix the parser");
}

}  // namespace
}  // namespace kestrune::control
