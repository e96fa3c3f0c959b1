/*
 * Checks the node orders and the topic order as the sidebar chains them, with tables of stored
 * lists and expected results. Nodes are compared by their keys alone, which keeps the tables
 * readable and shows which of two nodes with one root survived. A separate test covers repeated
 * roots and nodes of other kinds, where the sidebar and pin functions differ.
 */
#include "desktop/sessions/topic_order.h"

#include <gtest/gtest.h>

namespace kestrune::desktop {
namespace {

// The key keeps the root as spelled, so it does not change when the code under test normalises the
// root.
ProjectNode OrderTestProject(const std::string& root) { return {.key = "project_" + root, .kind = "project", .root = root}; }
// The root "/g" must have no influence: the folder is ordered by its fixed entry and is never
// pinnable.
ProjectNode OrderTestGlobal() { return {.key = "global_folder", .kind = "global_folder", .root = "/g"}; }

std::vector<std::string> OrderTestKeys(const std::vector<ProjectNode>& nodes) {
  std::vector<std::string> out;
  for (const ProjectNode& n : nodes) out.push_back(n.key);
  return out;
}

TEST(ProjectTreeOrder, NodesBySidebarOrderThenPins) {
  // The global folder leads the input, so "__global__" alone gives the same list as no order at
  // all; the case that puts it after "/c" proves that the entry is obeyed.
  const std::vector<ProjectNode> nodes = {OrderTestGlobal(), OrderTestProject("/a"), OrderTestProject("/b"),
                                          OrderTestProject("/c")};
  struct Case {
    std::string name;
    std::vector<std::string> sidebar, pinned, want;
  } cases[] = {
      {"nothing stored keeps the input", {}, {}, {"global_folder", "project_/a", "project_/b", "project_/c"}},
      {"the global entry alone moves the folder first",
       {"__global__"}, {}, {"global_folder", "project_/a", "project_/b", "project_/c"}},
      {"the global entry after a project",
       {"/c", "__global__"}, {}, {"project_/c", "global_folder", "project_/a", "project_/b"}},
      {"trailing slashes and blanks find their project",
       {"  /b/ ", "/c/"}, {}, {"project_/b", "project_/c", "global_folder", "project_/a"}},
      {"unknown, blank and repeated entries are skipped",
       {"/zz", "", "/b", "/b"}, {}, {"project_/b", "global_folder", "project_/a", "project_/c"}},
      {"a pinned project in the sidebar order comes first",
       {"/b", "/c", "/a"}, {"/c"}, {"project_/c", "project_/b", "project_/a", "global_folder"}},
      {"a pin comes before the global folder the sidebar puts first",
       {"__global__"}, {"/b"}, {"project_/b", "global_folder", "project_/a", "project_/c"}},
      {"two pins in pin order", {}, {"/c/", "/a"}, {"project_/c", "project_/a", "global_folder", "project_/b"}},
      {"a pin of no project changes nothing", {}, {"/nowhere"}, {"global_folder", "project_/a", "project_/b", "project_/c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For sidebar /b, /c, /a and pin /c, the inner call gives /b, /c, /a, global; the outer one
    // then lifts /c and leaves the others as they were.
    EXPECT_EQ(OrderTestKeys(ApplyPinnedProjectOrder(ApplyProjectTreeOrder(nodes, c.sidebar), c.pinned)), c.want);
  }
}

// Roots "/a" and "/a/" normalise to one key, which makes the first and third node rivals for one
// place.
TEST(ProjectTreeOrder, EdgesOfTheTwoNodeOrders) {
  // An empty pin list returns exactly the input, repeats and foreign kinds included.
  std::vector<ProjectNode> odd = {OrderTestProject("/a"), {.key = "other", .kind = "other"}, OrderTestProject("/a/")};
  // A distinct key tells in the results which of the two rivals was kept.
  odd[2].key = "second /a";
  EXPECT_EQ(ApplyPinnedProjectOrder(odd, {}), odd);
  // Blank pins match no project, so they must leave even the repeated root alone.
  EXPECT_EQ(ApplyPinnedProjectOrder(odd, {" ", ""}), odd);
  // The sidebar order keeps one node per key and every keyless node.
  EXPECT_EQ(OrderTestKeys(ApplyProjectTreeOrder(odd, {"/zz"})), (std::vector<std::string>{"project_/a", "other"}));
  // The index holds the later node of a key, so naming "/a" picks the third node and drops the
  // first. With "/zz" above nothing is placed by name, and the first one met wins.
  EXPECT_EQ(OrderTestKeys(ApplyProjectTreeOrder(odd, {"/a"})), (std::vector<std::string>{"second /a", "other"}));
  // Pins keep every unpinned node, and drop both nodes of a pinned root but the indexed one.
  EXPECT_EQ(OrderTestKeys(ApplyPinnedProjectOrder(odd, {"/a"})), (std::vector<std::string>{"second /a", "other"}));
}

// Runs both topic functions in their intended order, since pins are looked up in the completed
// list.
TEST(ProjectTreeOrder, TopicsByListTitlesAndPins) {
  struct Case {
    std::string name;
    std::vector<std::string> topics;
    TopicStringMap titles;
    std::vector<std::string> pinned, want;
  } cases[] = {
      {"titled topics missing from the list follow it in ascending order",
       {"t3", "t1"}, {{"t9", "x"}, {"t1", "y"}, {"t2", "z"}}, {}, {"t3", "t1", "t2", "t9"}},
      {"ids trimmed, blanks and repeats dropped", {" t1 ", "", "t1", "t2"}, {}, {}, {"t1", "t2"}},
      {"a pinned id not in the list is not shown", {"t1", "t2"}, {}, {"t7", "t2"}, {"t2", "t1"}},
      {"two pins in pin order ahead of all", {"t1", "t2", "t3", "t4"}, {}, {"t4", "t3"}, {"t4", "t3", "t1", "t2"}},
      {"pins of a titled topic outside the list", {"t1"}, {{"t5", "x"}}, {"t5"}, {"t5", "t1"}},
      {"nothing listed", {}, {}, {"t1"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case of t5 depends on the chain: the titles extend the list to t1, t5, and only then
    // does the pin find t5 and move it ahead of t1.
    EXPECT_EQ(PinnedTopicIDs(OrderedTopicIDs(c.topics, c.titles), c.pinned), c.want);
  }
}

}  // namespace
}  // namespace kestrune::desktop
