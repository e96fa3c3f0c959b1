// Attribution over small journal fixtures: who changed a file, whether it can be
// trusted, and whether its change can be cut into hunks.
#include "provenance/attribution.h"

#include <gtest/gtest.h>

#include <set>

#include "base/json.h"
#include "provenance/test_fixtures.h"

namespace kestrune::provenance {
namespace {

using checkpoint::JournalView;
using checkpoint::WriteReceipt;
using testing::AgentUpdate;
using testing::Fp;
using testing::Journal;
using testing::Present;
using testing::TextSnap;
using testing::Turn;
using testing::Varied;

using Observations = std::map<std::string, CurrentObservation>;
using Statuses = std::map<std::string, GitState>;

const FileState* Find(const std::vector<FileState>& files, std::string_view path) {
  for (const auto& f : files) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

// One turn that snapshotted a.txt ("old") and holds the receipt given.
JournalView OneEdit(WriteReceipt receipt) {
  return Journal({Turn(0, {TextSnap("a.txt", "old")}, {std::move(receipt)})});
}

JournalView Incomplete(JournalView j, int authority, int64_t gap_through) {
  j.history_complete = false;
  j.history_authority_version = authority;
  j.history_gap_through = gap_through;
  return j;
}

TEST(ClassifyObserved, EveryReasonFromSmallJournals) {
  const WriteReceipt agent = AgentUpdate("a.txt", "new");
  const Observations now_new = {{"a.txt", Present("new")}};
  const Observations gone = {{"a.txt", {"missing", Fp("x")}}};
  auto with = [&](auto change) { return OneEdit(Varied(agent, change)); };
  WriteReceipt user = Varied(agent, [](WriteReceipt& r) {
    r.origin = "user-authorized";
    r.tool = "selective_reject";
    r.paths = {};
  });
  WriteReceipt both = Varied(agent, [](WriteReceipt& r) { r.paths = {"a.txt", "b.txt"}; });
  WriteReceipt deleted = Varied(agent, [](WriteReceipt& r) {
    r.operation = "delete";
    r.after = checkpoint::Fingerprint{};
  });
  struct Case {
    std::string name;
    JournalView journal;
    Observations current;
    Statuses git;
    std::vector<std::string> sources;
    std::string reason;
    bool trusted;
    std::string file_level;
    std::string hunk;  // empty: eligible
  } cases[] = {
      {"agent edit on disk", OneEdit(agent), now_new, {}, {"agent"}, "latest-agent-match", true, "", ""},
      // Someone edited the file after the agent: not trusted, still offered by hunks.
      {"user edit after the agent",
       OneEdit(agent),
       {{"a.txt", Present("edited")}},
       {},
       {"external-after-agent"},
       "current-differs-from-latest-agent",
       false,
       "",
       ""},
      {"agent and git",
       OneEdit(agent),
       now_new,
       {{"a.txt", {"M", ""}}},
       {"agent", "git"},
       "latest-agent-match",
       true,
       "",
       ""},
      {"git only",
       Journal({}),
       {},
       {{"a.txt", {"??", ""}}},
       {"git"},
       "git-only",
       false,
       "",
       "missing-writer-receipt"},
      {"only seen on disk",
       Journal({}),
       now_new,
       {},
       {"external"},
       "no-writer-receipt",
       false,
       "",
       "missing-writer-receipt"},
      {"only seen on disk, history incomplete",
       Incomplete(Journal({}), 1, 4),
       now_new,
       {},
       {"external"},
       "history-incomplete",
       false,
       "",
       "missing-writer-receipt"},
      // A journal with a known gap still vouches for receipts after it...
      {"receipt after the gap",
       Incomplete(OneEdit(Varied(agent, [](WriteReceipt& r) { r.turn = 5; })), 1, 4),
       now_new,
       {},
       {"agent"},
       "latest-agent-match",
       true,
       "",
       "history-incomplete"},
      // ...but not for one inside it, nor for any without an authority version.
      {"receipt inside the gap",
       Incomplete(OneEdit(Varied(agent, [](WriteReceipt& r) { r.turn = 4; })), 1, 4),
       now_new,
       {},
       {"external"},
       "history-incomplete",
       false,
       "",
       "history-incomplete"},
      {"no history authority",
       Incomplete(OneEdit(Varied(agent, [](WriteReceipt& r) { r.turn = 5; })), 0, 4),
       now_new,
       {},
       {"external"},
       "history-incomplete",
       false,
       "",
       "history-incomplete"},
      {"not observed",
       OneEdit(agent),
       {},
       {},
       {"external"},
       "current-observation-unknown",
       false,
       "",
       "current-observation-unknown"},
      {"observation of an unknown state",
       OneEdit(agent),
       {{"a.txt", {"stale", Fp("new")}}},
       {},
       {"external"},
       "current-observation-unknown",
       false,
       "",
       "current-observation-unknown"},
      {"rename",
       with([](WriteReceipt& r) { r.operation = "rename"; }),
       now_new,
       {},
       {"external"},
       "latest-receipt-untrusted-operation",
       false,
       "rename-untrusted",
       "rename-operation"},
      {"unlink",
       with([](WriteReceipt& r) { r.operation = "unlink"; }),
       now_new,
       {},
       {"external"},
       "latest-receipt-untrusted-operation",
       false,
       "rename-untrusted",
       "unlink-operation"},
      // The receipt a selective reject leaves: its remaining hunks stay rejectable.
      {"after a reject",
       OneEdit(user),
       now_new,
       {},
       {"user-authorized"},
       "latest-user-authorized-match",
       true,
       "",
       ""},
      {"edited after a reject",
       OneEdit(user),
       {{"a.txt", Present("later")}},
       {},
       {"external"},
       "current-differs-from-latest-user-authorized",
       false,
       "",
       ""},
      {"unknown origin",
       with([](WriteReceipt& r) { r.origin = "plugin"; }),
       now_new,
       {},
       {"external"},
       "latest-receipt-unknown-origin",
       false,
       "",
       ""},
      {"failed",
       with([](WriteReceipt& r) { r.outcome = "failed"; }),
       now_new,
       {},
       {"external"},
       "latest-receipt-failed",
       false,
       "",
       "untrusted-writer-receipt"},
      {"ambiguous",
       with([](WriteReceipt& r) { r.outcome = "ambiguous"; }),
       now_new,
       {},
       {"external"},
       "latest-receipt-ambiguous",
       false,
       "",
       "untrusted-writer-receipt"},
      {"no-op",
       with([](WriteReceipt& r) { r.outcome = "no-op"; }),
       now_new,
       {},
       {"external"},
       "latest-receipt-no-op",
       false,
       "",
       "untrusted-writer-receipt"},
      {"unchanged success",
       with([](WriteReceipt& r) { r.changed = false; }),
       now_new,
       {},
       {"external"},
       "latest-receipt-unknown",
       false,
       "",
       "untrusted-writer-receipt"},
      {"success without after-state",
       with([](WriteReceipt& r) { r.after.reset(); }),
       now_new,
       {},
       {"external"},
       "latest-receipt-unknown",
       false,
       "",
       "untrusted-writer-receipt"},
      {"legacy receipt",
       with([](WriteReceipt& r) { r.operation.clear(); }),
       now_new,
       {},
       {"external"},
       "latest-receipt-legacy",
       false,
       "",
       "unsupported-operation"},
      // Path and list name the same file: two members for the whole-file rule, one
      // file for hunks.
      {"incomplete, path named twice",
       with([](WriteReceipt& r) { r.complete = false; }),
       now_new,
       {},
       {"external"},
       "latest-receipt-incomplete",
       false,
       "incomplete-multi-path",
       "incomplete-operation"},
      {"incomplete group",
       with([](WriteReceipt& r) {
         r.complete = false;
         r.paths = {};
         r.group_id = "g1";
       }),
       now_new,
       {},
       {"external"},
       "latest-receipt-incomplete",
       false,
       "incomplete-multi-path",
       "incomplete-multi-path"},
      {"incomplete rename",
       with([](WriteReceipt& r) {
         r.complete = false;
         r.paths = {};
         r.operation = "rename";
       }),
       now_new,
       {},
       {"external"},
       "latest-receipt-incomplete",
       false,
       "rename-untrusted",
       "incomplete-operation"},
      {"one file spelled two ways",
       with([](WriteReceipt& r) {
         r.paths = {"./a.txt", " a.txt/ "};
       }),
       now_new,
       {},
       {"agent"},
       "latest-agent-match",
       true,
       "",
       ""},
      {"two files in one write",
       OneEdit(both),
       now_new,
       {},
       {"agent"},
       "latest-agent-match",
       true,
       "",
       "multi-path-operation"},
      {"create",
       with([](WriteReceipt& r) { r.operation = "create"; }),
       now_new,
       {},
       {"agent"},
       "latest-agent-match",
       true,
       "",
       "create-operation"},
      {"copy",
       with([](WriteReceipt& r) { r.operation = "copy"; }),
       now_new,
       {},
       {"agent"},
       "latest-agent-match",
       true,
       "",
       "unsupported-operation"},
      {"agent deleted it",
       OneEdit(deleted),
       gone,
       {},
       {"agent"},
       "latest-agent-match",
       true,
       "",
       "delete-operation"},
      {"update that left no file",
       OneEdit(Varied(deleted, [](WriteReceipt& r) { r.operation = "update"; })),
       gone,
       {},
       {"agent"},
       "latest-agent-match",
       true,
       "",
       "after-state-missing"},
      // An earlier two-file write breaks the chain back to the earliest before-state.
      {"discontinuous history",
       Journal({Turn(0, {TextSnap("a.txt", "old")}, {both}), Turn(1, {}, {AgentUpdate("a.txt", "new", 1)})}),
       now_new,
       {},
       {"agent"},
       "latest-agent-match",
       true,
       "",
       "history-discontinuous"},
      {"no before-state",
       Journal({Turn(0, {}, {agent})}),
       now_new,
       {},
       {"agent"},
       "latest-agent-match",
       true,
       "",
       "missing-before-state"},
      {"before-state not text",
       Journal({Turn(0, {checkpoint::FileSnap{"a.txt", {}, "\x01", {}, 0}}, {agent})}),
       now_new,
       {},
       {"agent"},
       "latest-agent-match",
       true,
       "",
       "missing-before-state"},
      {"file gone since",
       OneEdit(agent),
       gone,
       {},
       {"external-after-agent"},
       "current-differs-from-latest-agent",
       false,
       "",
       "current-missing"},
  };
  std::set<std::string> reasons, hunk_reasons;
  for (const auto& c : cases) {
    auto files = ClassifyObserved(c.current, c.git, c.journal);
    const FileState* f = Find(files, "a.txt");
    ASSERT_NE(f, nullptr) << c.name;
    EXPECT_EQ(f->sources, c.sources) << c.name;
    EXPECT_EQ(f->attribution_reason, c.reason) << c.name;
    EXPECT_EQ(f->trusted, c.trusted) << c.name;
    EXPECT_EQ(f->file_level_reason, c.file_level) << c.name;
    EXPECT_EQ(f->hunk_unavailable_reason, c.hunk) << c.name;
    EXPECT_EQ(f->hunk_eligible, c.hunk.empty()) << c.name;
    EXPECT_EQ(f->last_writer.has_value(), !c.journal.turns.empty() && !c.journal.turns[0].receipts.empty())
        << c.name;
    reasons.insert(f->attribution_reason);
    if (!c.hunk.empty()) hunk_reasons.insert(c.hunk);
  }
  // The table is meant to reach every value the review view can show.
  EXPECT_EQ(reasons,
            (std::set<std::string>{
                "current-observation-unknown", "history-incomplete", "latest-receipt-untrusted-operation",
                "latest-agent-match", "current-differs-from-latest-agent", "latest-user-authorized-match",
                "current-differs-from-latest-user-authorized", "latest-receipt-unknown-origin",
                "latest-receipt-failed", "latest-receipt-ambiguous", "latest-receipt-no-op",
                "latest-receipt-unknown", "latest-receipt-legacy", "latest-receipt-incomplete", "git-only",
                "no-writer-receipt"}));
  EXPECT_EQ(hunk_reasons, (std::set<std::string>{
                              "missing-writer-receipt", "history-incomplete", "multi-path-operation",
                              "create-operation", "delete-operation", "rename-operation", "unlink-operation",
                              "unsupported-operation", "untrusted-writer-receipt", "after-state-missing",
                              "history-discontinuous", "missing-before-state", "current-observation-unknown",
                              "current-missing", "incomplete-multi-path", "incomplete-operation"}));
}

TEST(ClassifyObserved, UnknownObservationLosesItsFingerprint) {
  auto files = ClassifyObserved({{"a.txt", {"stale", Fp("new")}}, {"b.txt", {"present", {false, 3, "abc"}}}},
                                {}, Journal({}));
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].observation.state, "unknown");
  EXPECT_EQ(files[0].observation.fingerprint, checkpoint::absentFingerprint());
  EXPECT_EQ(files[0].current, checkpoint::absentFingerprint());
  // A present file exists, whatever the caller wrote.
  EXPECT_EQ(files[1].current, (checkpoint::Fingerprint{true, 3, "abc"}));
}

TEST(ClassifyObserved, TurnsFollowTheCheckpointsThatHoldTheReceipts) {
  // A receipt claiming turn 9 but filed in turn 7's checkpoint counts for turn 7.
  WriteReceipt late = AgentUpdate("a.txt", "new", 9);
  JournalView j =
      Journal({Turn(3, {TextSnap("./a.txt", "first")}, {AgentUpdate("a.txt", "mid", 3)}),
               Turn(7, {TextSnap("a.txt", "second")}, {late}), Turn(5, {TextSnap("a.txt", "third")}, {})});
  // Journal-level receipts repeat the checkpoints' and are ignored beside them.
  j.receipts.push_back(AgentUpdate("ghost.txt", "x", 8));
  auto files = ClassifyObserved({{"a.txt", Present("new")}}, {}, j);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].turns, (std::vector<int64_t>{3, 5, 7}));
  EXPECT_EQ(files[0].last_writer, late);
  // The first snapshot in journal order, under the file's clean path.
  ASSERT_TRUE(files[0].earliest_before);
  EXPECT_EQ(files[0].earliest_before->content, "first");
  EXPECT_EQ(files[0].earliest_before->path, "a.txt");

  // Where no checkpoint carries a receipt, the journal-level ones count, with the
  // turns they claim.
  JournalView legacy = Journal({Turn(1, {TextSnap("a.txt", "old")}, {})});
  legacy.receipts = {AgentUpdate("a.txt", "new", 4)};
  files = ClassifyObserved({{"a.txt", Present("new")}}, {}, legacy);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].turns, (std::vector<int64_t>{1, 4}));
  EXPECT_EQ(files[0].attribution_reason, "latest-agent-match");
  EXPECT_TRUE(files[0].hunk_eligible);
}

TEST(ClassifyObserved, PathsOutsideTheRootAreDropped) {
  struct Case {
    std::string root;
    std::string path;
    std::string want;  // empty: dropped
  } cases[] = {
      {"/ws", "/ws/src/a.go", "src/a.go"},
      {"/ws/", " /ws/./src//a.go ", "src/a.go"},
      {"/ws", "/other/a.go", ""},
      {"/ws", "/ws/../other/a.go", ""},
      {"/ws", "../a.go", ""},
      {"/ws", "src/../../a.go", ""},
      {"/ws", "src/../a.go", "a.go"},
      {"/ws", "./src/a.go/", "src/a.go"},
      {"/ws", "   ", ""},
      {"/ws", "a\xC2\xA0", "a"},  // a no-break space is trimmed too
      {"/ws", "..a/b c", "..a/b c"},
      {"/ws", "a/./b", "a/b"},
      {"/ws", ".", "."},  // the root itself
      // A relative path never needs the root; an absolute one needs an absolute root.
      {"", "src/a.go", "src/a.go"},
      {"", "/ws/a.go", ""},
      {"ws", "/ws/a.go", ""},
  };
  for (const auto& c : cases) {
    // The same path as an observation, a git status and a receipt member.
    JournalView j = Journal({Turn(0, {}, {AgentUpdate(c.path, "x")})}, c.root);
    for (const auto& files :
         {ClassifyObserved({{c.path, Present("x")}}, {}, Journal({}, c.root)),
          ClassifyObserved({}, {{c.path, {"M", ""}}}, Journal({}, c.root)), ClassifyObserved({}, {}, j)}) {
      if (c.want.empty()) {
        EXPECT_TRUE(files.empty()) << c.root << " " << c.path;
      } else {
        ASSERT_EQ(files.size(), 1u) << c.root << " " << c.path;
        EXPECT_EQ(files[0].path, c.want);
      }
    }
  }
}

TEST(ClassifyObserved, OneRecordPerFileInByteOrder) {
  EXPECT_TRUE(ClassifyObserved({}, {}, Journal({})).empty());
  auto files =
      ClassifyObserved({{"b", Present("1")}, {"/ws/a", Present("2")}, {"\xC3\xA9", Present("3")}},
                       {{"B", {"M", ""}}, {"./b", {"M", ""}}}, Journal({Turn(0, {TextSnap("a", "0")}, {})}));
  std::vector<std::string> paths;
  for (const auto& f : files) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"B", "a", "b", "\xC3\xA9"}));
}

TEST(FileStateJson, KeysAndOmissions) {
  auto files = ClassifyObserved({{"a.txt", Present("")}}, {}, Journal({}));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(
      *Marshal(Json(files[0])),
      R"({"path":"a.txt","sources":["external"],"turns":[],)"
      R"("current":{"exists":true,"size":0,"sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},)"
      R"("attributionReason":"no-writer-receipt","trusted":false,)"
      R"("observation":{"state":"present","fingerprint":{"exists":true,"size":0,)"
      R"("sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}},)"
      R"("hunkEligible":false,"hunkUnavailableReason":"missing-writer-receipt"})");
  files = ClassifyObserved(
      {{"a.txt", Present("y")}}, {{"a.txt", {"R", "old.txt"}}},
      Journal({Turn(2, {TextSnap("a.txt", "x")},
                    {Varied(AgentUpdate("a.txt", "y", 2), [](auto& r) { r.complete = false; })})}));
  Json j = Json(files[0]);
  EXPECT_EQ(j["git"], Json::parse(R"({"status":"R","oldPath":"old.txt"})"));
  EXPECT_EQ(j["lastWriter"]["receiptId"], "receipt-a.txt");
  EXPECT_EQ(j["earliestBefore"]["content"], "x");
  EXPECT_EQ(j["fileLevelReason"], "incomplete-multi-path");
  EXPECT_EQ(j["turns"], Json::parse("[2]"));
}

}  // namespace
}  // namespace kestrune::provenance
