/*
 * Checks the selection, the filters and the group helpers on journals and git entries built in
 * memory; the base is only a string, and no folder has to exist there. Two small builders supply a
 * one-turn journal and untracked git entries. Expected lists are written out in the exact order
 * the code must give, so these tests pin the sorting as well as the contents.
 */
#include "desktop/workspace/workspace_change_selection.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace kestrune::desktop {
namespace {

using Group = WorkspaceChangeOmittedGroup;
constexpr std::string_view kSelectionBase = "/work/ws";

// Puts all files and receipts into a single turn and leaves the journal's own receipt list empty.
checkpoint::JournalView SelectionJournal(std::vector<std::string> files, std::vector<checkpoint::WriteReceipt> receipts = {}) {
  checkpoint::JournalView j;
  checkpoint::Checkpoint cp;
  cp.turn = 1;
  for (auto& f : files) {
    checkpoint::FileSnap snap;
    snap.path = std::move(f);
    cp.files.push_back(std::move(snap));
  }
  cp.receipts = std::move(receipts);
  j.turns.push_back(std::move(cp));
  return j;
}

std::vector<GitStatusEntry> Untracked(std::vector<std::string> paths) {
  std::vector<GitStatusEntry> out;
  for (auto& p : paths) out.push_back({std::move(p), "", "??"});
  return out;
}

// Each case gives git's entries and a journal, then the expected paths, groups and git states. The
// temporary groups come in byte order: ".tmp/", then "TMP/", then "tmp/", whose two files are
// summed.
TEST(WorkspaceChangeSelection, TheEdgeList) {
  std::vector<std::string> modules;
  // Zero-padded numbers make byte order equal to counting order, so the first 4,096 names are the
  // ones that fit and f4096 to f4099 form the omitted group of 4.
  for (int i = 0; i < 4100; ++i) modules.push_back(Sprintf("node_modules/f%04d", i));
  std::vector<std::string> first4096(modules.begin(), modules.begin() + 4096);
  struct Case {
    const char* name;
    std::vector<GitStatusEntry> git;
    checkpoint::JournalView journal;
    std::vector<std::string> paths;
    std::vector<Group> groups;
    std::map<std::string, provenance::GitState> states;
  } cases[] = {
      {"nothing", {}, {}, {}, {}, {}},
      {"temporary folders",
       Untracked({"tmp/a", "tmp/b/c", "TMP/d", ".tmp/e"}),
       {},
       {},
       {{".tmp/", 1, "temporary", true}, {"TMP/", 1, "temporary", true}, {"tmp/", 2, "temporary", true}},
       {}},
      {"limit", Untracked(modules), {}, first4096, {{"node_modules/", 4, "untracked", true}}, {}},
      {"tracked tmp is no temporary file",
       {{"tmp/x", "", "M"}},
       {},
       {"tmp/x"},
       {},
       {{"tmp/x", {"M", ""}}}},
      {"journal and git once, with git's status",
       {{"src/a.txt", "", "M"}, {"b.txt", "", "??"}},
       SelectionJournal({"src/a.txt"}),
       {"b.txt", "src/a.txt"},
       {},
       {{"src/a.txt", {"M", ""}}, {"b.txt", {"??", ""}}}},
      {"outside the workspace", {{"../x", "", "??"}, {"/elsewhere/y", "", "M"}}, {}, {}, {}, {}},
      {"a rename keeps its old path", {{"new.txt", "old.txt", "R"}}, {}, {"new.txt"}, {}, {{"new.txt", {"R", "old.txt"}}}},
  };
  for (const auto& c : cases) {
    WorkspaceChangeSelection sel = SelectWorkspaceChangeInventory(kSelectionBase, c.git, 4096, c.journal);
    EXPECT_EQ(sel.paths, c.paths) << c.name;
    EXPECT_EQ(sel.omitted_groups, c.groups) << c.name;
    // Every selected path git reported carries its state (all 4,096 in the limit case).
    EXPECT_EQ(sel.git.size(), std::string_view(c.name) == "limit" ? 4096u : c.states.size()) << c.name;
    for (const auto& [path, want] : c.states) {
      // An assertion rather than an expectation, since at() would throw on a missing path.
      ASSERT_TRUE(sel.git.contains(path)) << c.name << " " << path;
      EXPECT_EQ(sel.git.at(path).status, want.status) << c.name;
      EXPECT_EQ(sel.git.at(path).old_path, want.old_path) << c.name;
    }
    // Groups alone make a selection partial: the temporary folders do so with no path near the
    // limit.
    EXPECT_EQ(sel.partial, !c.groups.empty()) << c.name;
    EXPECT_EQ(sel.partial_reason, c.groups.empty() ? "" : "workspace-detail-limited") << c.name;
  }
}

TEST(WorkspaceChangeSelection, PriorityDecidesWhoIsCutOff) {
  // A limit of two: the journal's path, then a tracked change; deliverables and other
  // untracked files are folded, the journal's own path never.
  std::vector<GitStatusEntry> git = {{"z.txt", "", "M"}, {"outputs/r.pdf", "", "??"}, {"a/b.txt", "", "??"}};
  // The names are chosen against the alphabet: "a/b.txt" sorts first yet is folded, while
  // "y/j.txt" and "z.txt" get in by class.
  auto sel = SelectWorkspaceChangeInventory(kSelectionBase, git, 2, SelectionJournal({"y/j.txt"}));
  EXPECT_EQ(sel.paths, (std::vector<std::string>{"y/j.txt", "z.txt"}));
  EXPECT_EQ(sel.omitted_groups,
            (std::vector<Group>{{"a/", 1, "untracked", true}, {"outputs/", 1, "untracked", true}}));
  // Three paths for a limit of three: reaching the limit exactly leaves nothing out.
  sel = SelectWorkspaceChangeInventory(kSelectionBase, git, 3, {});
  EXPECT_EQ(sel.paths, (std::vector<std::string>{"a/b.txt", "outputs/r.pdf", "z.txt"}));
  // With no journal the tracked change takes the first place and the deliverable the second, so
  // "outputs/r.pdf" goes ahead of "a/b.txt" although it sorts after it.
  sel = SelectWorkspaceChangeInventory(kSelectionBase, git, 2, {});
  EXPECT_EQ(sel.omitted_groups, (std::vector<Group>{{"a/", 1, "untracked", true}}));
}

TEST(WorkspaceChangeSelection, ReceiptsKeepOnlyListablePaths) {
  checkpoint::WriteReceipt mixed;
  mixed.path = "src/a.txt";
  // The main path is repeated in the list and must come out once; the hidden one is what makes the
  // receipt ambiguous.
  mixed.paths = {"src/a.txt", ".grok/state.json"};
  mixed.complete = true;
  mixed.succeeded = true;
  mixed.outcome = "succeeded";
  // Set beforehand so that its removal can be seen, as with the two flags above.
  mixed.after = checkpoint::Fingerprint{true, 3, "abc"};
  auto kept = FilterWorkspaceChangeReceipt(kSelectionBase, mixed);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->path, "src/a.txt");
  EXPECT_EQ(kept->paths, std::vector<std::string>{"src/a.txt"});
  EXPECT_EQ(kept->outcome, "ambiguous");
  EXPECT_FALSE(kept->complete);
  EXPECT_FALSE(kept->succeeded);
  EXPECT_FALSE(kept->after);

  checkpoint::WriteReceipt litter;
  // Hidden names are stored in lower case, so this also checks that case is ignored. With its only
  // path refused, the receipt goes entirely.
  litter.path = ".DS_Store";
  EXPECT_FALSE(FilterWorkspaceChangeReceipt(kSelectionBase, litter));

  checkpoint::WriteReceipt blank;
  // A blank main path is skipped rather than refused, and the first listable entry takes its
  // place. The absolute and the relative spelling of docs/b.md collapse into one.
  blank.path = "  ";
  blank.paths = {"../out.txt", "/work/ws/docs/b.md", "docs/b.md"};
  blank.complete = true;
  kept = FilterWorkspaceChangeReceipt(kSelectionBase, blank);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->path, "docs/b.md");
  EXPECT_EQ(kept->paths, std::vector<std::string>{"docs/b.md"});
  EXPECT_FALSE(kept->complete);  // it named a path outside

  // A turn whose files were all refused remains; its receipts are filtered alike.
  auto journal = FilterWorkspaceChangeJournal(kSelectionBase, SelectionJournal({".grok/config", "/work/ws/ok.txt"}, {litter, mixed}));
  ASSERT_EQ(journal.turns.size(), 1u);
  ASSERT_EQ(journal.turns[0].files.size(), 1u);
  EXPECT_EQ(journal.turns[0].files[0].path, "ok.txt");
  // Of the two receipts only the mixed one is left, reduced to its listable path.
  ASSERT_EQ(journal.turns[0].receipts.size(), 1u);
  EXPECT_EQ(journal.turns[0].receipts[0].path, "src/a.txt");
  // Here the hidden name is a folder in upper case, which refuses the file below it and leaves the
  // turn empty.
  journal = FilterWorkspaceChangeJournal(kSelectionBase, SelectionJournal({"__MACOSX/x"}));
  ASSERT_EQ(journal.turns.size(), 1u);
  EXPECT_TRUE(journal.turns[0].files.empty());
}

TEST(WorkspaceChangeSelection, CandidatesAndTheirLimit) {
  // "a.txt" is there twice so that the limit of 3 below shows distinct paths being counted, not
  // mentions.
  auto journal = SelectionJournal({"b.txt", "a.txt", "a.txt"});
  std::map<std::string, provenance::GitState> git = {{"c.txt", {"M", ""}}};
  EXPECT_EQ(*WorkspaceChangeCandidatesBounded(kSelectionBase, &git, -1, journal),
            (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
  EXPECT_EQ(*WorkspaceChangeCandidatesBounded(kSelectionBase, &git, 3, journal),
            (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
  // The journal's two paths fill the limit, and git's "c.txt" is the third that breaks it. The
  // result is then an error, not a shortened list.
  auto over = WorkspaceChangeCandidatesBounded(kSelectionBase, &git, 2, journal);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(kErrWorkspaceChangeCandidateLimit));
}

TEST(WorkspaceChangeSelection, GroupsMergeByPathKindAndExactness) {
  // Same path and kind but different exactness stay apart, and the exact group moves to the front
  // although it was given second.
  EXPECT_EQ(MergeWorkspaceChangeOmittedGroups({{"a/", 0, "untracked", false}, {"a/", 3, "untracked", true}}),
            (std::vector<Group>{{"a/", 3, "untracked", true}, {"a/", 0, "untracked", false}}));
  EXPECT_EQ(MergeWorkspaceChangeOmittedGroups({{"a/", 2, "untracked", true}, {"a/", 3, "untracked", true}}),
            (std::vector<Group>{{"a/", 5, "untracked", true}}));
  // Kind sorts before path, so "b/" comes ahead of "a/" because "temporary" precedes "untracked".
  // Its count of -4 becomes 0, and the total below is 0 + 1 + 1 = 2.
  auto merged = MergeWorkspaceChangeOmittedGroups(
      {{"z/", 1, "untracked", true}, {"b/", -4, "temporary", true}, {"a/", 1, "untracked", true}});
  EXPECT_EQ(merged, (std::vector<Group>{{"b/", 0, "temporary", true}, {"a/", 1, "untracked", true},
                                         {"z/", 1, "untracked", true}}));
  EXPECT_EQ(WorkspaceChangeOmittedCount(merged), 2);
  // Outer spaces and slashes do not count as segments; a lone file keeps its name without a slash,
  // and a path of nothing else gives an empty group.
  EXPECT_EQ(WorkspaceChangeTopLevelGroup(" /a/b/c/ "), "a/");
  EXPECT_EQ(WorkspaceChangeTopLevelGroup("/top.txt"), "top.txt");
  EXPECT_EQ(WorkspaceChangeTopLevelGroup(" / "), "");
  EXPECT_EQ(WorkspaceTemporaryChangeRoot(" /Tmp/x "), "Tmp/");
  // The whole first segment has to match, so a longer name that merely begins with "tmp" is an
  // ordinary folder; the same holds for "outputs2" below.
  EXPECT_EQ(WorkspaceTemporaryChangeRoot("tmpx/y"), "");
  EXPECT_TRUE(WorkspaceDeliverableChangePath("OUTPUT/r.pdf"));
  EXPECT_FALSE(WorkspaceDeliverableChangePath("outputs2/r.pdf"));
}

}  // namespace
}  // namespace kestrune::desktop
