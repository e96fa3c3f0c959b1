// The review view over a real repository: the current scopes as the change list
// shows them, and the turn scope rebuilt from a journal the test writes, so that each
// rule of an exact turn diff (before snapshot, final receipt, after state from a later
// snapshot or the disk) and each stale or failed review can be set up on its own.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "base/strings.h"
#include "checkpoint/records.h"
#include "control/checkpoint_manager.h"
#include "desktop/sessions/session_stub_test.h"
#include "desktop/tabs/shared_host.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_steps.h"
#include "desktop/workspace/review_owners_test_util.h"
#include "desktop/workspace/review_workbench.h"
#include "desktop/workspace/workspace_change_snapshots.h"
#include "desktop/workspace/workspace_changes_test_util.h"
#include "fileutil/fileidentity/fileidentity.h"

namespace kestrune::desktop {
namespace {

// Reads provenance; the binding is the test's, and may change between reads.
class ReviewReaderSession final : public control::stub::StubSession, public control::ProvenanceReader {
 public:
  // Called anew at each read, so a test changes what the next review sees by changing what this
  // reads. It must be set before the first read: calling an empty std::function throws.
  std::function<control::CheckpointProvenanceSnapshot()> binding;
  const control::ProvenanceReader* ProvenanceSnapshots() const override { return this; }
  control::CheckpointProvenanceSnapshot CheckpointProvenanceSnapshot() const override { return binding(); }
};

// A content of nullopt says the file did not exist when the snapshot was taken, which is what
// makes n.txt a created file ("A") in the turn's review.
checkpoint::FileSnap ReviewSnap(const std::string& path, std::optional<std::string> content) {
  checkpoint::FileSnap s;
  s.path = path;
  s.content = std::move(content);
  return s;
}

// Builds a receipt that passes every check of an exact diff as long as op is create, update or
// delete and paths names nothing but path. A test then spoils one field to try one rule.
checkpoint::WriteReceipt ReviewReceipt(const std::string& path, int64_t turn, const std::string& op,
                                       std::optional<std::string> after, std::vector<std::string> paths = {}) {
  checkpoint::WriteReceipt r;
  r.receipt_id = "r-" + path;
  r.tool = "write_file";
  r.path = path;
  r.paths = std::move(paths);
  r.turn = turn;
  r.origin = "agent";
  r.outcome = "succeeded";
  r.operation = op;
  r.complete = true;
  // No after content stands for a file that is gone, as a delete leaves it. Otherwise the
  // fingerprint is of the very bytes given, so it matches a later snapshot or the disk only when
  // those hold the same bytes.
  r.after = after ? checkpoint::fingerprintBytes(*after) : checkpoint::absentFingerprint();
  r.succeeded = true;
  r.changed = true;
  return r;
}

// Holds a repository whose disk is already past both turns, and a journal telling how it got
// there. Each file sets up one rule, so changing one file's content, snapshot or receipt changes
// which rule it tries.
class ReviewWorkbench : public testing::GitWorkspaceTest {
 protected:
  void SetUp() override {
    repo_ = Repo("w");
    Put(repo_ + "/d.txt", "d\n");
    Put(repo_ + "/u.txt", "u\n");
    Put(repo_ + "/m.txt", "m\n");
    Git(repo_, {"add", "."});
    Git(repo_, {"commit", "-qm", "files"});
    // What the two turns did, and what the user did afterwards.
    Put(repo_ + "/n.txt", "n1\nn2\n");
    // One line more than turn 1 left ("a\nb\n"): the third is turn 2's, so a review of turn 1 that
    // took the disk as its after state would count two additions and not one.
    Put(repo_ + "/a.txt", "a\nb\nc\n");
    std::filesystem::remove(repo_ + "/d.txt");
    // Differs from the "u agent\n" of the turn's receipt, and no later turn snapshotted the file,
    // so nothing holds the state the turn left.
    Put(repo_ + "/u.txt", "u user\n");
    std::filesystem::rename(repo_ + "/m.txt", repo_ + "/m2.txt");
    // In no snapshot and no receipt: only git can report it, which tells the workspace scope from
    // the session scope.
    Put(repo_ + "/ext.txt", "external\n");

    checkpoint::Checkpoint one;
    one.turn = 1;
    one.prompt = "first turn";
    one.files = {ReviewSnap("n.txt", std::nullopt), ReviewSnap("a.txt", "a\n"), ReviewSnap("d.txt", "d\n"),
                 ReviewSnap("u.txt", "u\n"), ReviewSnap("m.txt", "m\n"), ReviewSnap("m2.txt", std::nullopt)};
    // r.txt has a receipt here but no snapshot above, so its before state is unknown. m.txt's
    // receipt names two paths, so it proves neither of them.
    one.receipts = {ReviewReceipt("n.txt", 1, "create", "n1\nn2\n"), ReviewReceipt("a.txt", 1, "update", "a\nb\n"),
                    ReviewReceipt("d.txt", 1, "delete", std::nullopt),
                    ReviewReceipt("u.txt", 1, "update", "u agent\n"),
                    ReviewReceipt("m.txt", 1, "rename", "m\n", {"m.txt", "m2.txt"}),
                    ReviewReceipt("r.txt", 1, "update", "r\n")};
    checkpoint::Checkpoint two;
    two.turn = 2;
    two.prompt = "second turn";
    // Taken before turn 2 wrote, this is also turn 1's after state. It must stay equal to the
    // after content of turn 1's a.txt receipt, or turn 1 loses its exact diff.
    two.files = {ReviewSnap("a.txt", "a\nb\n")};
    two.receipts = {ReviewReceipt("a.txt", 2, "update", "a\nb\nc\n")};
    journal_.session_id = "s1";
    journal_.generation = 3;
    journal_.root = repo_;
    journal_.root_identity = *fileutil::fileidentity::Path(repo_);
    journal_.turns = {one, two};

    app_ = std::make_unique<testing::ReviewOwners>();
    session_ = std::make_shared<ReviewReaderSession>();
    // Reads journal_ at each call, so a test may edit journal_ after SetUp and the next review
    // sees it.
    session_->binding = [this] {
      control::CheckpointProvenanceSnapshot b;
      b.Current = true;
      b.ControllerEpoch = 1;
      b.Journal = journal_;
      // Adds 0 or 1 to the copy, leaving journal_ at 3. With moves_after_ at 1, the first read
      // compares 0 >= 1 and gives generation 3, the second 1 >= 1 and gives 4.
      b.Journal.generation += reads_++ >= moves_after_;
      return b;
    };
    AddTab("t", session_);
  }
  // Every tab gets the same root, repo_, whatever its session. A null ctrl is allowed and stands
  // for a tab without a session.
  void AddTab(const std::string& id, std::shared_ptr<control::SessionAPI> ctrl) {
    auto tab = std::make_shared<WorkspaceTab>();
    tab->id = id;
    tab->place.scope = "project";
    tab->place.workspace_root = repo_;
    tab->shared_host_key = SharedHostKeyForRoot(repo_);
    tab->ctrl = std::move(ctrl);
    app_->tab_steps().AddTab(tab);
  }
  // Calls the method by its bound name with JSON arguments, so the tests see the JSON form too:
  // which fields are left out, null or an empty list. A refused review still returns a value, with
  // its reason in "error".
  Json Review(const std::string& tab, const std::string& scope, int64_t turn) {
    shell::Methods m = app_->Methods();
    return m.at("WorkspaceReview")(Context::Background(), Json::array({tab, scope, turn})).value();
  }
  // Points into v, so v must be a named value that outlives the result. Null when no file has that
  // path.
  static const Json* File(const Json& v, const std::string& path) {
    for (const Json& f : v["files"])
      if (f["path"] == path) return &f;
    return nullptr;
  }

  std::string repo_;
  checkpoint::JournalView journal_;
  std::unique_ptr<testing::ReviewOwners> app_;
  std::shared_ptr<ReviewReaderSession> session_;
  std::atomic<int> reads_{0};
  // Far more reads than a test makes, so the generation stays put unless a test lowers this.
  int moves_after_ = 1 << 20;
};

TEST_F(ReviewWorkbench, ATurnShowsExactlyWhatItsReceiptsProve) {
  Json v = Review("t", "", 1);
  EXPECT_EQ(v["scope"], "turn");
  EXPECT_EQ(v["turn"], 1);
  EXPECT_EQ(v["prompt"], "first turn");
  EXPECT_EQ(v["stale"], false) << v;
  EXPECT_EQ(v["gitState"], "ready");
  EXPECT_EQ(v["gitBranch"], "main");
  EXPECT_EQ(v["omittedGroups"], Json::array());
  EXPECT_FALSE(v.contains("error")) << v;
  std::vector<std::string> paths;
  for (const Json& f : v["files"]) paths.push_back(f["path"]);
  // The union of snapshot and receipt paths, sorted: r.txt comes from its receipt alone, m2.txt
  // has a snapshot of its own. ext.txt is missing since the turn never named it.
  EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "d.txt", "m.txt", "m2.txt", "n.txt", "r.txt", "u.txt"}));

  const Json& n = *File(v, "n.txt");
  EXPECT_EQ(n["status"], "A");
  EXPECT_EQ(n["exact"], true);
  EXPECT_EQ(n["additions"], 2);
  EXPECT_EQ(n["sources"], Json::array({"agent"}));
  EXPECT_EQ(n["turns"], Json::array({1}));
  EXPECT_EQ(n["canReject"], false);
  ASSERT_EQ(n["hunks"].size(), 1u) << n;
  EXPECT_EQ(n["hunks"][0]["lines"], Json::array({"+n1", "+n2"}));
  // The later turn's snapshot is the after state, not the disk, which has a third line.
  const Json& a = *File(v, "a.txt");
  EXPECT_EQ(a["status"], "M");
  EXPECT_EQ(a["additions"], 1) << a;
  EXPECT_EQ(a["deletions"], 0);
  const Json& d = *File(v, "d.txt");
  EXPECT_EQ(d["status"], "D");
  EXPECT_EQ(d["deletions"], 1) << d;
  EXPECT_EQ(d["exact"], true);
  // Edited by the user after the turn: the status stays, the lines are not shown.
  const Json& u = *File(v, "u.txt");
  EXPECT_EQ(u["status"], "M");
  EXPECT_EQ(u["unavailableReason"], "turn-after-state-unavailable");
  EXPECT_EQ(u["hunks"], Json::array());
  EXPECT_EQ(u["exact"], false);
  // A move names two paths: neither is exact.
  for (const char* moved : {"m.txt", "m2.txt"}) {
    EXPECT_EQ((*File(v, moved))["unavailableReason"], "turn-after-state-unavailable") << moved;
    EXPECT_EQ((*File(v, moved))["exact"], false);
  }
  EXPECT_EQ((*File(v, "r.txt"))["unavailableReason"], "turn-before-state-unavailable");
  // n.txt gives 2 and a.txt 1; the one deletion is d.txt's. Files without an exact diff add
  // nothing.
  EXPECT_EQ(v["additions"], 3);
  EXPECT_EQ(v["deletions"], 1);
}

TEST_F(ReviewWorkbench, TurnSelectionAndScopes) {
  Json latest = Review("t", "turn", -1);
  // The view repeats the number asked for, -1, and not the 2 it resolved to; the prompt shows
  // which turn was taken.
  EXPECT_EQ(latest["turn"], -1);
  EXPECT_EQ(latest["prompt"], "second turn");
  // Turn 2 has no later snapshot, so its after state is the disk, whose three lines match the
  // receipt: "c" is the one addition.
  EXPECT_EQ((*File(latest, "a.txt"))["additions"], 1) << latest;
  for (int64_t turn : {0, 7}) {
    Json missing = Review("t", "turn", turn);
    EXPECT_EQ(missing["error"], "review turn was not found") << turn;
    EXPECT_EQ(missing.contains("turn"), turn != 0);
    EXPECT_EQ(missing["files"], Json::array());
  }
  Json bogus = Review("t", " Bogus ", 1);
  // The scope is trimmed and lowercased before it is checked, and the view repeats that form even
  // when it is refused.
  EXPECT_EQ(bogus["scope"], "bogus");
  EXPECT_EQ(bogus["error"], "unsupported review scope");
  EXPECT_EQ(bogus["files"], Json::array());
  EXPECT_EQ(bogus["omittedGroups"], Json::array());

  // The current scopes: the session's files only have turns; ext.txt is git's alone.
  Json workspace = Review("t", " Workspace ", 0);
  EXPECT_EQ(workspace["scope"], "workspace");
  EXPECT_EQ(workspace["stale"], false) << workspace;
  EXPECT_EQ(workspace["gitAvailable"], true);
  ASSERT_NE(File(workspace, "ext.txt"), nullptr) << workspace;
  // Null, not an empty list: the change list had no turns for this file.
  EXPECT_EQ((*File(workspace, "ext.txt"))["turns"], nullptr);
  Json session = Review("t", "SESSION", 0);
  EXPECT_EQ(session["scope"], "session");
  EXPECT_EQ(File(session, "ext.txt"), nullptr) << session;
  ASSERT_NE(File(session, "n.txt"), nullptr) << session;
  EXPECT_EQ(session["omittedGroups"], nullptr);
  EXPECT_FALSE(session.contains("turn"));
}

TEST_F(ReviewWorkbench, StaleAndUnavailableReviews) {
  // Must be set before the first review, as reads_ counts on over the whole test and is never
  // reset.
  moves_after_ = 1;  // the second read of the binding sees a new generation
  Json moved = Review("t", "turn", 1);
  EXPECT_EQ(moved["stale"], true);
  EXPECT_EQ(moved["staleReason"], "checkpoint-binding-changed");
  EXPECT_EQ(moved["files"], Json::array());
  EXPECT_EQ(moved["additions"], 0);
  moves_after_ = 1 << 20;

  // Only the path moves away from the tab's workspace root; root_identity still names repo_.
  journal_.root = tmp_;
  Json elsewhere = Review("t", "turn", 1);
  EXPECT_EQ(elsewhere["staleReason"], "checkpoint-root-mismatch");
  EXPECT_EQ(elsewhere["files"], Json::array());

  // Three ways to have no review: a session without provenance to read lacks history, while an
  // unknown tab and a tab with a null session both lack the session.
  AddTab("plain", std::make_shared<control::stub::StubSession>());
  EXPECT_EQ(Review("plain", "turn", 1)["error"], "review history is unavailable");
  EXPECT_EQ(Review("nope", "turn", 1)["error"], "review session is unavailable");
  AddTab("none", nullptr);
  EXPECT_EQ(Review("none", "", 1)["error"], "review session is unavailable");
}

TEST(ReviewWorkbenchRecords, LineCountsAndChangeListFiles) {
  WorkspaceHunkView h;
  h.lines = {"+++ b/x", "--- a/x", "+added", "-removed", " same", "\\ No newline at end of file", "+again"};
  ReviewLineCounts n = CountWorkspaceHunkLines({h});
  // Counts "+added" and "+again". The header lines, the context line and the no-newline marker are
  // passed over.
  EXPECT_EQ(n.additions, 2);
  EXPECT_EQ(n.deletions, 1);

  WorkspaceChangeView c;
  c.path = "x.txt";
  c.git_status = "M";
  c.hunks = {h};
  WorkspaceReviewFileView f = ReviewFileFromWorkspaceChange(c);
  EXPECT_FALSE(f.can_reject) << "hunks without a snapshot id";
  EXPECT_TRUE(f.exact);
  Json j = f;
  EXPECT_EQ(j["sources"], nullptr);
  EXPECT_EQ(j["turns"], nullptr);
  c.snapshot_id = "snapshot-1";
  EXPECT_TRUE(ReviewFileFromWorkspaceChange(c).can_reject);
  // A snapshot id is not enough either: without hunks there is nothing to reject, and the empty
  // list becomes null in JSON.
  c.hunks.clear();
  c.file_level = true;
  EXPECT_FALSE(ReviewFileFromWorkspaceChange(c).can_reject);
  EXPECT_EQ(Json(ReviewFileFromWorkspaceChange(c))["hunks"], nullptr);

  checkpoint::WriteReceipt r = ReviewReceipt("x.txt", 1, "update", "x\n", {" x.txt", "./x.txt", "."});
  // " x.txt" is trimmed, "./x.txt" cleaned and "." dropped, so all spellings fall together into
  // one path. That is why the receipt still counts as naming only x.txt below.
  EXPECT_EQ(ReviewReceiptPaths(r), std::vector<std::string>{"x.txt"});
  EXPECT_TRUE(ReviewReceiptTrustedForExactDiff("x.txt", r));
  // succeeded and changed stay true, so the outcome alone is enough to lose the trust.
  r.outcome = "ambiguous";
  EXPECT_FALSE(ReviewReceiptTrustedForExactDiff("x.txt", r));
}

}  // namespace
}  // namespace kestrune::desktop
