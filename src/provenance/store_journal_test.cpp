// Attribution and hunks over a journal that the real checkpoint store wrote for a
// temporary workspace, read back by a second store as a restarted session would.
#include <gtest/gtest.h>

#include <filesystem>

#include "checkpoint/store.h"
#include "fileutil/encoding/encoding.h"
#include "fileutil/test_util.h"
#include "provenance/attribution.h"
#include "provenance/hunks.h"
#include "provenance/ids.h"
#include "provenance/test_fixtures.h"

namespace kestrune::provenance {
namespace {

using checkpoint::Store;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;
using testing::Present;

const std::string kBefore = "alpha\nbeta\ngamma\ndelta\nepsilon\nzeta\neta\ntheta\niota\nkappa\nlambda\n";
const std::string kAgent = "ALPHA\nbeta\ngamma\ndelta\nepsilon\nzeta\neta\ntheta\niota\nkappa\nLAMBDA\n";
const std::string kMarked = "\xEF\xBB\xBF";
const std::string kFirstRejected =
    "alpha\nbeta\ngamma\ndelta\nepsilon\nzeta\neta\ntheta\niota\nkappa\nLAMBDA\n";

class StoreJournal : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(ws()); }
  std::string ws() const { return tmp_.Join("ws"); }
  std::string dir() const { return tmp_.Join("session.ckpt"); }
  std::unique_ptr<Store> Open() const { return Store::NewWithTranscriptAndLease(dir(), ws(), "", nullptr); }

  // The agent's write of path through the store: snapshot, write, receipt. The
  // change holds the texts as the tools decode them; bytes is what lands on disk.
  static void AgentWrites(Store& store, const std::string& root, const std::string& path,
                          std::string_view kind, const std::string& old_text, const std::string& new_text,
                          std::string bytes = "") {
    diff::Change change = diff::Build(path, old_text, new_text, kind);
    change.correlation = "corr-" + path;
    ASSERT_TRUE(store.SnapshotChecked(change).ok()) << path;
    WriteFileOrDie(root + "/" + path, bytes.empty() ? new_text : bytes);
    checkpoint::EditReceipt edit;
    edit.call_id = "call-" + path;
    edit.tool = "edit_file";
    edit.change = change;
    edit.succeeded = true;
    ASSERT_TRUE(store.ResolveWriteReceipt(edit).recorded) << path;
  }

  std::map<std::string, CurrentObservation> OnDisk(std::initializer_list<std::string> paths) const {
    std::map<std::string, CurrentObservation> out;
    for (const auto& p : paths) out[p] = Present(ReadFileOrDie(ws() + "/" + p));
    return out;
  }

  static SnapshotScope ScopeOf(const checkpoint::JournalView& j) {
    return {hashID("root", j.root_identity), j.session_id, 1, j.generation};
  }

  static HunkResult Hunks(const checkpoint::JournalView& j, const FileState& file,
                          const std::string& current) {
    const checkpoint::FileSnap& snap = *file.earliest_before;
    auto before =
        fileutil::encoding::Encode(*snap.content, fileutil::encoding::Kind(snap.encoding.value_or(0)));
    EXPECT_TRUE(before.has_value());
    return BuildHunks(ScopeOf(j), *before, file, current);
  }

  TempDir tmp_;
};

TEST_F(StoreJournal, AgentEditsThenARejectReceipt) {
  WriteFileOrDie(ws() + "/a.txt", kBefore);
  WriteFileOrDie(ws() + "/c.txt", "one\n");
  WriteFileOrDie(ws() + "/w.txt", kMarked + "one\r\ntwo\r\n");
  {
    auto store = Open();
    ASSERT_TRUE(store->BeginLeaseHeld(0, "edit", 0).ok());
    AgentWrites(*store, ws(), "a.txt", "modify", kBefore, kAgent);
    AgentWrites(*store, ws(), "b.txt", "create", "", "new\n");
    AgentWrites(*store, ws(), "c.txt", "modify", "one\n", "two\n");
    AgentWrites(*store, ws(), "w.txt", "modify", "one\r\ntwo\r\n", "one\r\nTWO\r\n",
                kMarked + "one\r\nTWO\r\n");
  }
  WriteFileOrDie(ws() + "/c.txt", "three\n");  // the user's own edit afterwards

  auto store = Open();  // the journal as it was written
  checkpoint::JournalView journal = store->Journal();
  auto files =
      ClassifyObserved(OnDisk({"a.txt", "b.txt", "c.txt", "w.txt"}), {{"b.txt", {"??", ""}}}, journal);
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].sources, std::vector<std::string>{"agent"});
  EXPECT_EQ(files[0].attribution_reason, "latest-agent-match");
  EXPECT_TRUE(files[0].trusted);
  EXPECT_TRUE(files[0].hunk_eligible) << files[0].hunk_unavailable_reason;
  EXPECT_EQ(files[0].turns, std::vector<int64_t>{0});
  EXPECT_EQ(files[1].sources, (std::vector<std::string>{"agent", "git"}));
  EXPECT_EQ(files[1].hunk_unavailable_reason, "create-operation");
  EXPECT_EQ(files[2].sources, std::vector<std::string>{"external-after-agent"});
  EXPECT_TRUE(files[2].hunk_eligible);

  // A marked file with CRLF breaks keeps its format through the journal.
  HunkResult marked = Hunks(journal, files[3], ReadFileOrDie(ws() + "/w.txt"));
  ASSERT_FALSE(marked.file_level) << marked.reason;
  EXPECT_TRUE(marked.bom);
  EXPECT_EQ(marked.eol, "crlf");
  ASSERT_EQ(marked.hunks.size(), 1u);
  EXPECT_EQ(marked.hunks[0].lines, (std::vector<std::string>{" one", "-two", "+TWO"}));

  HunkResult agent = Hunks(journal, files[0], kAgent);
  ASSERT_FALSE(agent.file_level) << agent.reason;
  ASSERT_EQ(agent.hunks.size(), 2u);
  EXPECT_EQ(agent.hunks[0].lines[0], "-alpha");

  // The first hunk is rejected: the file is written back without it and the store
  // records the user-authorised write in the new turn.
  ASSERT_TRUE(store->BeginLeaseHeld(1, "reject", 2).ok());
  WriteFileOrDie(ws() + "/a.txt", kFirstRejected);
  checkpoint::WriteReceipt reject;
  reject.receipt_id = "receipt-reject-1";
  reject.tool = "selective_reject";
  reject.path = "a.txt";
  reject.turn = -1;
  reject.origin = "user-authorized";
  reject.outcome = "succeeded";
  reject.operation = "update";
  reject.complete = reject.succeeded = reject.changed = true;
  reject.after = checkpoint::fingerprintBytes(kFirstRejected);
  ASSERT_TRUE(store->RecordUserAuthorizedReceipt(reject).durable);

  journal = store->Journal();
  files = ClassifyObserved(OnDisk({"a.txt"}), {}, journal);
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].sources, std::vector<std::string>{"user-authorized"});
  EXPECT_EQ(files[0].attribution_reason, "latest-user-authorized-match");
  EXPECT_TRUE(files[0].trusted);
  EXPECT_EQ(files[0].turns, (std::vector<int64_t>{0, 1}));
  // Its other hunk can be rejected in turn, under a new snapshot.
  ASSERT_TRUE(files[0].hunk_eligible) << files[0].hunk_unavailable_reason;
  HunkResult rest = Hunks(journal, files[0], kFirstRejected);
  ASSERT_EQ(rest.hunks.size(), 1u);
  EXPECT_EQ(rest.hunks[0].lines, agent.hunks[1].lines);
  EXPECT_NE(rest.hunks[0].id, agent.hunks[1].id);
  // Files the caller did not look at this time are known, but not what they hold.
  EXPECT_EQ(files[1].attribution_reason, "current-observation-unknown");
}

}  // namespace
}  // namespace kestrune::provenance
