// Recovery of an interrupted reject over a real workspace and a real checkpoint
// journal: each state a crash can leave is finished, forgotten or blocked when the
// next service of the session is built, and a block holds until it is resolved.
#include "provenance/reject_recovery.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/context.h"
#include "checkpoint/store.h"
#include "fileutil/fileidentity/fileidentity.h"
#include "fileutil/test_util.h"
#include "mutation/lease.h"
#include "provenance/reject_service.h"

namespace kestrune::provenance {
namespace {

using fileutil::testing::TempDir;

// The two sides of the reject. They differ by the one line "two", so a file holding neither
// string, such as "someone else\n", counts as changed by another writer.
const std::string kRecoveryBefore = "one\ntwo\nthree\n";
const std::string kResult = "one\nthree\n";

// Binary mode keeps the newlines as given, so the file's fingerprint equals the one taken of the
// string. The stream is a temporary that closes at the end of the statement, so the bytes are
// written out before a service is built.
void WriteRecoveryFile(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// One session over a fresh workspace and checkpoint journal, at turn 2.
class Session {
 public:
  // The workspace directory has to exist before its identity can be read. Turn 2 is also the turn
  // that Intent() carries and that the service's turn callback answers.
  Session() {
    std::filesystem::create_directories(ws());
    journal_ = checkpoint::Store::NewWithTranscriptAndLease(ckpt(), ws(), "", nullptr);
    journal_->Begin(2, "fix", 0);
    identity_ = *fileutil::fileidentity::Path(ws());
  }
  std::string ws() const { return tmp_.Join("ws"); }
  std::string ckpt() const { return tmp_.Join("session.ckpt"); }

  // An intent that agrees with itself and with Authority(): the fingerprints are taken of the very
  // bytes it stores, and the root token is derived from the same identity_. The ids are fixed, so
  // a test may call this again and compare with Intent().id.
  rejectIntent Intent() const {
    rejectIntent in;
    in.id = "reject-" + std::string(48, 'a');
    in.receipt_id = "receipt-" + std::string(48, 'b');
    in.tab_id = "tab-1";
    in.root_identity = RejectRootToken(identity_);
    in.root_handle_identity = identity_;
    in.session_id = "session-1";
    in.controller_boot_id = "boot-1";
    in.snapshot_id = "snapshot-1";
    in.hunk_id = "hunk-1";
    in.path = "a.txt";
    in.before = checkpoint::fingerprintBytes(kRecoveryBefore);
    in.result = checkpoint::fingerprintBytes(kResult);
    in.before_bytes = kRecoveryBefore;
    in.result_bytes = kResult;
    in.turn = 2;
    in.receipt = {
        in.receipt_id, in.id, std::string(kRejectTool), {}, true, "user-authorized", "update", {in.path}, "",
        true};
    in.receipt.change.path = in.path;
    in.receipt.change.kind = "modify";
    return in;
  }

  RejectRecoveryAuthority Authority() const {
    return {ws(), RejectRootToken(identity_), identity_, "session-1"};
  }

  // A null authority stands for the session's own matching one. The callbacks capture this, so the
  // Session has to outlive the service built from it.
  Result<std::unique_ptr<Service>> Build(RecoveryAuthorityFunc authority = nullptr) {
    if (!authority) authority = [this]() -> Result<RejectRecoveryAuthority> { return Authority(); };
    auto resolver = [](std::string_view, std::string_view,
                       std::string_view) -> Result<RejectSnapshotAuthority> {
      return std::unexpected(Error::New("unused"));
    };
    auto record = [this](const checkpoint::WriteReceipt& r) -> Result<bool> {
      // Read at each call, so a test can set the fault at any time before Build().
      if (record_fault_) return std::unexpected(record_fault_);
      checkpoint::DurableResult d = journal_->RecordUserAuthorizedReceipt(r);
      if (d.err) return std::unexpected(d.err);
      return d.durable;
    };
    auto turn = []() -> Result<int64_t> { return 2; };
    auto lookup = [this](std::string_view id) -> Result<std::optional<checkpoint::WriteReceipt>> {
      checkpoint::LookupResult l = journal_->LookupReceipt(id);
      if (l.err) return std::unexpected(l.err);
      if (!l.found) return std::nullopt;
      return l.receipt;
    };
    // The lease is shared, not handed over: the tests read its block after the build, and a second
    // Build() works on the same lease.
    return NewService(lease_, ckpt(), resolver, record, turn, lookup, std::move(authority), {});
  }

  // Opens its own store on the directory, so it shows what a next service would load and not what
  // the current one holds in memory.
  std::optional<rejectIntent> OnDisk() { return *(*OpenRejectIntentStore(ckpt()))->Load(); }
  std::optional<checkpoint::WriteReceipt> Recorded(std::string_view id) {
    checkpoint::LookupResult l = journal_->LookupReceipt(id);
    if (!l.found) return std::nullopt;
    return l.receipt;
  }

  // Members are destroyed in reverse order, so the directory outlives the journal kept inside it.
  TempDir tmp_;
  Error record_fault_;
  std::unique_ptr<checkpoint::Store> journal_;
  std::string identity_;
  std::shared_ptr<mutation::Lease> lease_ = mutation::NewLease();
};

class Recovery : public ::testing::Test, public Session {};

TEST(RejectRecovery, EachStateACrashLeaves) {
  struct Case {
    const char* name;
    std::string file;
    bool intent;
    int receipt;  // 0 none, 1 the reject's own, 2 a different one under its id
    bool intent_after;
    bool receipt_after;
    std::string block;  // empty: the lease is free
  };
  // Two rows traced: with the result on disk and no receipt, the file was replaced but the journal
  // was not told, so recovery records the receipt and drops the intent. With the old bytes and no
  // receipt, the reject never reached the file, so the intent is dropped and nothing is recorded.
  // Only the two rows that keep the intent also name a block.
  const std::vector<Case> cases = {
      {"before, no intent", kRecoveryBefore, false, 0, false, false, ""},
      {"before, intent", kRecoveryBefore, true, 0, false, false, ""},
      {"before, intent, receipt", kRecoveryBefore, true, 1, false, true, ""},
      {"result, intent", kResult, true, 0, false, true, ""},
      {"result, intent, receipt", kResult, true, 1, false, true, ""},
      {"result, intent, other receipt", kResult, true, 2, true, true,
       "selective reject recovery receipt \"receipt-" + std::string(48, 'b') +
           "\" conflicts with durable intent"},
      {"neither, intent", "someone else\n", true, 0, true, false,
       "workspace bytes match neither side of durable reject intent"},
      {"result, no intent, receipt", kResult, false, 1, false, true, ""},
  };
  for (const Case& c : cases) {
    // A new session per case keeps a block or receipt of one row out of the next.
    Session s;
    const rejectIntent in = s.Intent();
    WriteRecoveryFile(s.ws() + "/a.txt", c.file);
    if (c.intent) {
      ASSERT_TRUE((*OpenRejectIntentStore(s.ckpt()))->Persist(in)) << c.name;
    }
    if (c.receipt) {
      checkpoint::WriteReceipt r = writeReceiptForRejectIntent(in);
      // The id stays while the fingerprint changes, so the lookup finds a receipt that is not the
      // one the intent would record.
      if (c.receipt == 2) r.after = checkpoint::fingerprintBytes("other");
      ASSERT_TRUE(s.journal_->RecordUserAuthorizedReceipt(r).durable) << c.name;
    }
    auto service = s.Build();
    // A block is no construction error: the service is built in the blocked rows too.
    ASSERT_TRUE(service) << c.name << ": " << service.error().Text();
    EXPECT_EQ(s.OnDisk().has_value(), c.intent_after) << c.name;
    EXPECT_EQ(s.Recorded(in.receipt_id).has_value(), c.receipt_after) << c.name;
    if (c.receipt_after && c.receipt != 2) {
      EXPECT_TRUE(
          checkpoint::StableReceiptEqual(*s.Recorded(in.receipt_id), writeReceiptForRejectIntent(in)));
    }
    EXPECT_EQ(mutation::BlockedRecoveryID(s.lease_.get()), c.block.empty() ? "" : in.id) << c.name;
    if (!c.block.empty()) {
      auto taken = mutation::Acquire(s.lease_.get(), Context::Background(), "agent-writer");
      ASSERT_FALSE(taken) << c.name;
      EXPECT_NE(taken.error().Text().find(c.block), std::string::npos)
          << c.name << ": " << taken.error().Text();
    }
    EXPECT_EQ(fileutil::testing::ReadFileOrDie(s.ws() + "/a.txt"), c.file)
        << c.name;  // recovery never writes the file
  }
}

TEST_F(Recovery, HostAuthorityMustBeTheIntents) {
  struct Case {
    const char* name;
    std::function<void(RejectRecoveryAuthority&)> mutate;
    std::string want;
  };
  // Each row spoils one field of an authority that otherwise matches. In the "root replaced" row
  // the token and identity still agree with the intent and the path opens, so only comparing the
  // opened directory's identity can refuse it. A session id of one space counts as blank.
  const std::vector<Case> cases = {
      {"relative root", [](auto& a) { a.root_path = "ws"; },
       "selective reject recovery authority is incomplete"},
      {"blank session", [](auto& a) { a.session_id = " "; },
       "selective reject recovery authority is incomplete"},
      {"other session", [](auto& a) { a.session_id = "session-2"; },
       "selective reject recovery authority does not match durable intent"},
      {"other root token", [](auto& a) { a.root_identity = "root-" + std::string(32, '0'); },
       "selective reject recovery authority does not match durable intent"},
      {"root replaced", [this](auto& a) { a.root_path = tmp_.path(); },
       "selective reject recovery root identity changed"},
      {"root gone", [this](auto& a) { a.root_path = tmp_.Join("missing"); },
       "open selective reject recovery root: "},
  };
  for (const Case& c : cases) {
    RejectRecoveryAuthority a = Authority();
    c.mutate(a);
    auto root = validateRejectRecoveryAuthority(a.root_path, a.root_identity, a.root_handle_identity,
                                                a.session_id, Intent());
    ASSERT_FALSE(root) << c.name;
    EXPECT_TRUE(root.error().Text().starts_with(c.want)) << c.name << ": " << root.error().Text();
  }
  // Through a service: an authority refused, or a host that fails, blocks and is kept.
  WriteRecoveryFile(ws() + "/a.txt", kResult);
  ASSERT_TRUE((*OpenRejectIntentStore(ckpt()))->Persist(Intent()));
  // The file holds the result, which a matching authority would let recovery finish. Here the host
  // throws, so no receipt may be recorded and the intent has to stay.
  auto service = Build([]() -> Result<RejectRecoveryAuthority> { throw std::runtime_error("host gone"); });
  ASSERT_TRUE(service);
  EXPECT_EQ(mutation::BlockedRecoveryID(lease_.get()), Intent().id);
  EXPECT_TRUE(OnDisk().has_value());
  EXPECT_FALSE(Recorded(Intent().receipt_id).has_value());
}

// An intent that cannot be read gives no id to block the lease under, so the build itself fails.
TEST_F(Recovery, CorruptIntentFailsConstruction) {
  WriteRecoveryFile(ckpt() + "/" + std::string(kRejectIntentFile), R"({"version":2,"intent":{}})");
  auto service = Build();
  ASSERT_FALSE(service);
  EXPECT_EQ(service.error().Text(),
            "load selective reject recovery intent: unsupported selective reject intent version 2");
}

TEST_F(Recovery, ABlockIsSeenAndLiftedOnlyByItsID) {
  WriteRecoveryFile(ws() + "/a.txt", "edited by hand\n");
  ASSERT_TRUE((*OpenRejectIntentStore(ckpt()))->Persist(Intent()));
  auto service = *Build();
  auto shown = service->LoadRejectIntentForRecovery();
  ASSERT_TRUE(shown && *shown);
  EXPECT_EQ((*shown)->path, "a.txt");
  EXPECT_EQ((*shown)->before, checkpoint::fingerprintBytes(kRecoveryBefore));
  Error wrong = service->ResolveRejectRecovery("reject-other");
  EXPECT_TRUE(wrong.Is(mutation::kErrRecoveryMismatch));
  EXPECT_EQ(mutation::BlockedRecoveryID(lease_.get()), Intent().id);
  // An Error tests true when it is set, so false here means the block was lifted.
  EXPECT_FALSE(service->ResolveRejectRecovery(Intent().id));
  EXPECT_EQ(mutation::BlockedRecoveryID(lease_.get()), "");
  EXPECT_FALSE(OnDisk().has_value());
  // The next service of the session finds nothing to block on.
  service.reset();
  // The file still holds the hand edit, which would block again if the intent had been lifted from
  // the lease but left on disk.
  ASSERT_TRUE(Build());
  EXPECT_EQ(mutation::BlockedRecoveryID(lease_.get()), "");
}

// A failing journal or intent store during recovery blocks rather than guesses.
TEST_F(Recovery, FailuresWhileFinishingBlock) {
  WriteRecoveryFile(ws() + "/a.txt", kResult);
  ASSERT_TRUE((*OpenRejectIntentStore(ckpt()))->Persist(Intent()));
  // Without this fault the same state ends with the intent dropped, as in the table above. With it
  // the receipt never becomes durable, so the intent must stay on disk.
  record_fault_ = Error::New("journal is gone");
  auto service = Build();
  ASSERT_TRUE(service) << service.error().Text();
  EXPECT_EQ(mutation::BlockedRecoveryID(lease_.get()), Intent().id);
  EXPECT_TRUE(OnDisk().has_value());
}

}  // namespace
}  // namespace kestrune::provenance
