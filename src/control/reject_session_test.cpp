// Selective reject through the controller, over a real workspace, the real checkpoint
// journal and the real intent journal: installing the service, rebuilding it on
// binding changes, the blocks a failure leaves, and the recovery authority.
#include <gtest/gtest.h>

#include "checkpoint/store.h"
#include "control/binding_publication.h"
#include "control/checkpoint_manager.h"
#include "control/reject_test_util.h"
#include "i18n/messages.h"
#include "i18n/testing.h"
#include "provenance/preview_store.h"
#include "provenance/reject_transaction.h"

namespace kestrune::control {
namespace {

using testing::FailureText;
using testing::RejectSession;
using testing::RejectWorld;

// Configuring without a bound session succeeds and keeps the resolver, but no service exists yet,
// so previews and applies are both refused. Binding a path later builds the service without a
// second Configure.
TEST(SessionReject, ConfiguredBeforeABindingAndBuiltByIt) {
  RejectWorld w;
  RejectSession s(w, /*bound=*/false);
  ASSERT_FALSE(s.Configure());
  EXPECT_EQ(FailureText(s.Preview()), "selective reject is unavailable");
  EXPECT_EQ(FailureText(s.ctl().Rejector()->ApplyRejectHunk("tab-1", "reject-preview-1", false)),
            "selective reject is unavailable");

  s.ctl().SetSessionPath(w.path);
  ASSERT_TRUE(s.BeginTurn());
  auto preview = s.Preview();
  ASSERT_TRUE(preview) << preview.error().Text();
  auto result = s.ctl().Rejector()->ApplyRejectHunk("tab-1", preview->id, false);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->outcome, "applied") << result->reason;
  EXPECT_EQ(w.File(), w.before);
  // The reject is journaled as an edit of its own. Its "after" fingerprint is that of the restored
  // text, and its origin marks it as authorised by the user. The intent file is gone and the lease
  // is free once the reject has completed.
  auto receipt = s.Receipt(result->receipt_id);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->tool, "workspace.selective-reject");
  EXPECT_EQ(receipt->origin, "user-authorized");
  EXPECT_EQ(receipt->after, checkpoint::fingerprintBytes(w.before));
  EXPECT_FALSE(std::filesystem::exists(w.IntentPath(w.path)));
  EXPECT_EQ(s.lease()->BlockedRecoveryID(), "");
}

// The agent filled a file that was empty: rejecting its hunk leaves the file empty,
// and the reject completes like any other.
TEST(SessionReject, ARejectThatEmptiesTheFileCompletes) {
  // The first argument is the file's present text, the second what it held before the agent's
  // edit.
  RejectWorld w("agent wrote this\n", "");
  RejectSession s(w);
  ASSERT_FALSE(s.Configure());
  ASSERT_TRUE(s.BeginTurn());
  auto preview = s.Preview();
  ASSERT_TRUE(preview) << preview.error().Text();
  EXPECT_EQ(preview->result_fingerprint, checkpoint::fingerprintBytes(""));
  auto result = s.ctl().Rejector()->ApplyRejectHunk("tab-1", preview->id, false);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->outcome, "applied") << result->reason;
  // Existence is checked apart from the content, because emptying the file and deleting it are
  // different results and only the first is right here.
  EXPECT_TRUE(std::filesystem::exists(w.ws + "/a.txt"));
  EXPECT_EQ(w.File(), "");
  EXPECT_FALSE(std::filesystem::exists(w.IntentPath(w.path)));
}

TEST(SessionReject, ConfigureRefusals) {
  {
    RejectWorld w;
    RejectSession s(w);
    EXPECT_EQ(s.ctl().ConfigureProvenanceReject(nullptr).Text(),
              "configure selective reject: snapshot resolver is required");
  }
  {  // another tab of the workspace left a reject to recover
    RejectWorld w;
    RejectSession s(w);
    // The block is placed straight on this session's lease, standing for one raised by another
    // tab. Configure then refuses and installs no service, which the preview's refusal shows.
    ASSERT_FALSE(s.lease()->Block("reject-" + std::string(48, 'a'), Error::New("crashed")));
    Error err = s.Configure();
    EXPECT_TRUE(err.Is(mutation::kErrMutationBlocked)) << err.Text();
    EXPECT_EQ(FailureText(s.Preview()), "selective reject is unavailable");
  }
  {  // the session's own intent cannot be read
    RejectWorld w;
    RejectSession s(w);
    std::filesystem::create_directories(std::filesystem::path(w.IntentPath(w.path)).parent_path());
    // Decoding is strict: the version is known, but the member "extra" is not, and that alone
    // makes the intent unreadable.
    fileutil::testing::WriteFileOrDie(w.IntentPath(w.path), R"({"version":1,"intent":{},"extra":1})");
    Error err = s.Configure();
    EXPECT_TRUE(
        err.Text().starts_with("load selective reject recovery intent: decode selective reject intent: "))
        << err.Text();
    EXPECT_EQ(FailureText(s.Preview()), "selective reject is unavailable");
    // Configure hands the failure to its caller and leaves the lease free. Damage met through
    // SetSessionPath, as in the rebind tests below, blocks the lease instead.
    EXPECT_EQ(s.lease()->BlockedRecoveryID(), "");
  }
}

TEST(SessionReject, RebindingTheSamePathStalesEarlierPreviews) {
  RejectWorld w;
  RejectSession s(w);
  ASSERT_FALSE(s.Configure());
  ASSERT_TRUE(s.BeginTurn());
  auto old_preview = s.Preview();
  ASSERT_TRUE(old_preview) << old_preview.error().Text();
  // The path does not change, yet publishing it still replaces the service, and a preview id is
  // known just to the service that issued it.
  ASSERT_FALSE(s.ctl().Publication().Publish(s.f->agent->Session(), w.path, true));
  auto refused = s.ctl().Rejector()->ApplyRejectHunk("tab-1", old_preview->id, false);
  ASSERT_FALSE(refused);
  // The new service never saw it; the old one was retired with its previews.
  EXPECT_TRUE(refused.error().Is(provenance::kErrRejectPreviewNotFound)) << refused.error().Text();
  EXPECT_EQ(w.File(), testing::kRejectCurrent);

  // What went stale is the preview and not the change: a fresh preview of the same hunk, asked of
  // the new service, still applies.
  ASSERT_TRUE(s.BeginTurn());
  auto fresh = s.Preview();
  ASSERT_TRUE(fresh) << fresh.error().Text();
  auto result = s.ctl().Rejector()->ApplyRejectHunk("tab-1", fresh->id, false);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outcome, "applied") << result->reason;
}

// A session whose intent is corrupt, reached by a binding change: nothing of the
// workspace may be written until someone looks.
TEST(SessionReject, ACorruptIntentReachedByARebindBlocksTheWorkspace) {
  RejectWorld w;
  RejectSession s(w);
  ASSERT_FALSE(s.Configure());
  const std::string other = w.tmp.Join("20260101-000000.000000000-b.jsonl");
  // Cutting the 6 characters of ".jsonl" and adding ".ckpt" turns "...-b.jsonl" into "...-b.ckpt",
  // the checkpoint folder that belongs to that session.
  std::filesystem::create_directories(other.substr(0, other.size() - 6) + ".ckpt");
  fileutil::testing::WriteFileOrDie(w.IntentPath(other), R"({"version":2,"intent":{}})");
  s.ctl().SetSessionPath(other);

  // The binding change itself goes through; what is missing afterwards is the reject service, and
  // the workspace is blocked.
  EXPECT_EQ(s.ctl().SessionPath(), other);
  // The tab's own changes panel reads why in the interface's language.
  for (const auto& [language, want] : {std::pair{&i18n::English(), "selective reject is unavailable"},
                                       std::pair{&i18n::SimplifiedChinese(), "这个会话现在不能拒绝更改块"},
                                       std::pair{&i18n::TraditionalChinese(), "這個工作階段現在不能拒絕變更區塊"}}) {
    // The interface language is set for one round at a time. The error's text follows it while its
    // identity does not, so code must test with Is and not compare text.
    i18n::testing::ScopedInterface in(*language);
    auto refused = s.Preview();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), want);
    EXPECT_TRUE(refused.error().Is(kErrSelectiveRejectUnavailable));
  }
  const std::string id = s.lease()->BlockedRecoveryID();
  // The damaged intent offers no usable id, so the block's id is derived from the session path,
  // and the same path gives the same id again. Its form is the 12 characters of "reject-bind-" and
  // 24 lower-case hex digits, 36 in all.
  EXPECT_EQ(id, RejectBindRecoveryID(other));
  EXPECT_TRUE(id.starts_with("reject-bind-") && id.size() == 36 &&
              id.find_first_not_of("0123456789abcdef", 12) == std::string::npos)
      << id;
  // The lease refuses a writer that has nothing to do with rejects, and its error carries the
  // cause, here the version it could not accept. A whole turn is refused in the same way.
  auto writer = s.lease()->Acquire(Context::Background(), "agent-writer");
  ASSERT_FALSE(writer);
  EXPECT_NE(writer.error().Text().find("unsupported selective reject intent version 2"), std::string::npos)
      << writer.error().Text();
  Error run = s.ctl().Run(Context::Background(), "hello");
  EXPECT_TRUE(run.Is(mutation::kErrMutationBlocked)) << run.Text();
}

// Another tab of the workspace asks for a preview while a damaged intent, met at a
// binding change, blocks the workspace: the changes panel's refusal reads in the
// interface's language of each ask, the frames and the decoder's or the store's cause
// said, the member's name and the recovery's id as they are; the intent stays as it was.
TEST(SessionReject, ADamagedIntentMetAtARebindIsSaidToTheOtherTabInEachLanguage) {
  // Each row damages the intent differently and gives the cause in three languages. The row with
  // format verbs proves that a member's name is data: "%s" and "%w" must come out as written, with
  // the inner quote escaped, and not be taken for parts of a message pattern.
  struct Case {
    std::string name, intent;  // no intent: a folder stands at its name
    std::string en, zh, tw;    // the cause under the block's line
  } cases[] = {
      {"a member this program never writes", R"({"version":1,"intent":{},"extra":1})",
       "decode selective reject intent: json: unknown field \"extra\"", "解码拒绝意图：json：未知字段 \"extra\"",
       "解碼拒絕意圖：json：未知欄位 \"extra\""},
      {"a member named with format verbs", R"({"version":1,"%s\" of type %w":0,"intent":{}})",
       "decode selective reject intent: json: unknown field \"%s\\\" of type %w\"",
       "解码拒绝意图：json：未知字段 \"%s\\\" of type %w\"", "解碼拒絕意圖：json：未知欄位 \"%s\\\" of type %w\""},
      {"a version this program does not know", R"({"version":2,"intent":{}})",
       "unsupported selective reject intent version 2", "这个拒绝意图的版本 2 不受支持", "這個拒絕意圖的版本 2 不受支援"},
      {"a folder at the intent's name", "", "selective reject intent is not a regular file", "拒绝意图不是普通文件",
       "拒絕意圖不是一般檔案"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RejectWorld w;
    // Two sessions over one workspace share a lease: other_tab is bound and healthy, while s
    // starts unbound so that its Configure succeeds and the damage is met at the binding change. A
    // block raised by s is then felt by other_tab.
    RejectSession other_tab(w);
    ASSERT_FALSE(other_tab.Configure());
    RejectSession s(w, /*bound=*/false, other_tab.lease());
    ASSERT_FALSE(s.Configure());
    const std::string damaged = w.tmp.Join("20260101-000000.000000000-b.jsonl");
    std::filesystem::create_directories(damaged.substr(0, damaged.size() - 6) + ".ckpt");
    if (c.intent.empty()) {
      std::filesystem::create_directories(w.IntentPath(damaged));
    } else {
      fileutil::testing::WriteFileOrDie(w.IntentPath(damaged), c.intent);
    }
    s.ctl().SetSessionPath(damaged);
    const std::string id = other_tab.lease()->BlockedRecoveryID();
    // Asserted rather than expected, because the id goes into every text compared below.
    ASSERT_EQ(id, RejectBindRecoveryID(damaged));
    // The refusal has two lines, the block with its recovery id and then the cause. Frames and
    // cause are translated; the id and the member's name are not.
    const struct {
      const i18n::Messages& language;
      std::string want;
    } said[] = {
        {i18n::English(),
         "workspace mutation is blocked by reject recovery: recovery \"" + id +
             "\"\nload selective reject recovery intent: " + c.en},
        {i18n::SimplifiedChinese(), "一次未完成的拒绝正在等待恢复，工作区暂时不能更改：恢复 \"" + id +
                                        "\"\n读取待恢复的拒绝意图：" + c.zh},
        {i18n::TraditionalChinese(), "一次未完成的拒絕正在等待復原，工作區暫時不能變更：復原 \"" + id +
                                         "\"\n讀取待復原的拒絕意圖：" + c.tw},
    };
    // The block was raised once, before any of these languages was set, yet it reads differently
    // each time. Its text must therefore be made when asked for and not stored as a finished
    // string.
    for (const auto& l : said) {
      i18n::testing::ScopedInterface in(l.language);
      auto refused = other_tab.Preview();
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().Text(), l.want);
      EXPECT_TRUE(refused.error().Is(mutation::kErrMutationBlocked));
    }
    // Meeting a damaged intent must not repair, replace or delete it: the folder still stands, or
    // the file still holds the same bytes, and the workspace file is unchanged as well.
    if (c.intent.empty()) {
      EXPECT_TRUE(std::filesystem::is_directory(w.IntentPath(damaged)));
    } else {
      EXPECT_EQ(fileutil::testing::ReadFileOrDie(w.IntentPath(damaged)), c.intent);
    }
    EXPECT_EQ(w.File(), testing::kRejectCurrent);
  }
}

// The authority recovery is given comes from the bound journal alone, and only while
// that binding holds.
TEST(SessionReject, RecoveryAuthorityRefusals) {
  RejectWorld w;
  const std::string other_root = w.tmp.Join("elsewhere");
  std::filesystem::create_directories(other_root);
  auto lease = mutation::NewLease();
  // A row's bind step prepares the manager before the authority is asked for. A workspace root of
  // a single space counts as no root, and a manager that was not bound has no journal to speak for
  // it.
  struct Case {
    const char* name;
    std::string workspace_root;
    std::function<void(CheckpointManager&)> bind;
    std::string want;  // empty: granted
  };
  const std::string dir = w.tmp.Join("x.ckpt");
  const std::vector<Case> cases = {
      {"bound", w.ws, [&](CheckpointManager& m) { m.rebind(dir, w.ws, ""); }, ""},
      {"no journal", w.ws, [](CheckpointManager&) {},
       "selective reject recovery checkpoint authority is incomplete"},
      {"no workspace root", " ", [&](CheckpointManager& m) { m.rebind(dir, w.ws, ""); },
       "selective reject recovery checkpoint authority is incomplete"},
      {"journal of another root", w.ws, [&](CheckpointManager& m) { m.rebind(dir, other_root, ""); },
       "selective reject recovery workspace binding changed"},
      {"rebound while read", w.ws,
       [&](CheckpointManager& m) {
         m.rebind(dir, w.ws, "");
         CheckpointManager::StoreStandIns stand_ins;
         stand_ins.journal = [&m, &dir, &w](const checkpoint::Store& store) {
           checkpoint::JournalView view = store.Journal();
           m.rebind(dir, w.ws, "");
           return view;
         };
         m.setStoreStandInsForTest(std::move(stand_ins));
       },
       "selective reject recovery checkpoint binding changed"},
  };
  for (const Case& c : cases) {
    auto manager = std::make_shared<CheckpointManager>(lease);
    c.bind(*manager);
    SelectiveReject reject(lease, manager, c.workspace_root);
    auto authority = reject.rejectRecoveryAuthority();
    EXPECT_EQ(authority ? "" : authority.error().Text(), c.want) << c.name;
    if (authority) {
      // The granted authority is tied to the directory itself and not just its path: it holds the
      // file identity of the workspace root, and root_identity is the token derived from that
      // identity.
      const std::string identity = *fileutil::fileidentity::Path(w.ws);
      EXPECT_EQ(authority->root_path, w.ws);
      EXPECT_EQ(authority->root_handle_identity, identity);
      EXPECT_EQ(authority->root_identity, provenance::RejectRootToken(identity));
      EXPECT_FALSE(authority->session_id.empty());
    }
  }
  // SelectiveReject does not keep its manager alive. Once the last outside owner lets go, asking
  // for the authority gives an error instead of reaching a manager that is gone.
  auto manager = std::make_shared<CheckpointManager>(lease);
  SelectiveReject orphan(lease, manager, w.ws);
  manager.reset();
  EXPECT_EQ(FailureText(orphan.rejectRecoveryAuthority()),
            "selective reject recovery controller is unavailable");
}

// An apply cut short after the file was replaced, then a user edit before the next
// start: the block is shown with its intent and lifted by the user through the
// controller, and no later start blocks on it again.
TEST(SessionReject, ABlockIsSeenAndLiftedThroughTheController) {
  RejectWorld w;
  std::string recovery_id;
  std::string hunk_id;
  checkpoint::Fingerprint before, after;
  {
    RejectSession s(w);
    // Set before Configure, so that the service built there runs with the failing hook.
    s.ctl().selectiveReject()->setServiceOptionsForTest([](provenance::ServiceOptions& o) {
      o.hooks.transaction = [](provenance::rejectTransactionOps& ops) {
        // Recording comes after the file was replaced, so this failure leaves the new bytes on
        // disk without a receipt. The apply therefore returns a result with the outcome
        // "recovery-required", not an error, and blocks the lease under the id it reports.
        ops.record = [](const checkpoint::EditReceipt&) { return Error::New("journal is read-only"); };
      };
    });
    ASSERT_FALSE(s.Configure());
    ASSERT_TRUE(s.BeginTurn());
    auto preview = s.Preview();
    ASSERT_TRUE(preview) << preview.error().Text();
    hunk_id = preview->hunk_id;
    before = preview->expected_fingerprint;
    after = preview->result_fingerprint;
    auto result = s.ctl().Rejector()->ApplyRejectHunk("tab-1", preview->id, false);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, "recovery-required");
    EXPECT_EQ(result->reason, "record receipt: journal is read-only");
    recovery_id = result->recovery_id;
    EXPECT_EQ(s.lease()->BlockedRecoveryID(), recovery_id);
  }
  // With this edit the file matches neither the text before the reject nor its result, so recovery
  // cannot tell which side to settle on and has to leave the decision to the user.
  fileutil::testing::WriteFileOrDie(w.ws + "/a.txt", "typed by hand\n");
  {
    RejectSession s(w);
    // Configure succeeds although the workspace ends up blocked: the block is found from the
    // intent on disk during this call. That differs from a lease blocked beforehand, which makes
    // Configure fail.
    ASSERT_FALSE(s.Configure());
    EXPECT_EQ(s.lease()->BlockedRecoveryID(), recovery_id);
    auto taken = s.lease()->Acquire(Context::Background(), "agent-writer");
    ASSERT_FALSE(taken);
    EXPECT_NE(taken.error().Text().find("workspace bytes match neither side of durable reject intent"),
              std::string::npos);
    auto intent = s.ctl().Rejector()->LoadRejectIntentForRecovery();
    ASSERT_TRUE(intent && *intent) << FailureText(intent);
    EXPECT_EQ((*intent)->id, recovery_id);
    EXPECT_EQ((*intent)->path, "a.txt");
    EXPECT_EQ((*intent)->hunk_id, hunk_id);
    // The intent holds both fingerprints of the preview it came from, the expected text as before
    // and the outcome as result, so the user can be shown what was under way.
    EXPECT_EQ((*intent)->before, before);
    EXPECT_EQ((*intent)->result, after);

    // A well-formed id of another recovery is refused and changes nothing; lifting a block takes
    // the exact id.
    EXPECT_TRUE(
        s.ctl().Rejector()->ResolveRejectRecovery("reject-" + std::string(48, '0')).Is(mutation::kErrRecoveryMismatch));
    EXPECT_EQ(s.lease()->BlockedRecoveryID(), recovery_id);
    // Resolving frees the lease and removes the intent, which is why the next start finds nothing
    // to block on. It leaves the workspace file as the user typed it.
    ASSERT_FALSE(s.ctl().Rejector()->ResolveRejectRecovery(recovery_id));
    EXPECT_EQ(s.lease()->BlockedRecoveryID(), "");
    EXPECT_FALSE(std::filesystem::exists(w.IntentPath(w.path)));
  }
  RejectSession s(w);
  ASSERT_FALSE(s.Configure());
  EXPECT_EQ(s.lease()->BlockedRecoveryID(), "");
  EXPECT_EQ(w.File(), "typed by hand\n");
}

// Recovery asks the bound journal about the workspace: a journal of another root
// leaves the intent alone and blocks.
TEST(SessionReject, RecoveryAgainstAJournalOfAnotherRootBlocks) {
  RejectWorld w;
  std::string recovery_id;
  {
    RejectSession s(w);
    s.ctl().selectiveReject()->setServiceOptionsForTest([](provenance::ServiceOptions& o) {
      o.hooks.transaction = [](provenance::rejectTransactionOps& ops) {
        // This hook fails the write itself, one step earlier than a failing receipt, and the
        // intent stays behind for recovery to find.
        ops.write = [](std::string_view) { return Error::New("disk gone"); };
      };
    });
    ASSERT_FALSE(s.Configure());
    ASSERT_TRUE(s.BeginTurn());
    auto preview = s.Preview();
    ASSERT_TRUE(preview);
    auto result = s.ctl().Rejector()->ApplyRejectHunk("tab-1", preview->id, false);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->outcome, "recovery-required");
    recovery_id = result->recovery_id;
  }
  const std::string other_root = w.tmp.Join("elsewhere");
  std::filesystem::create_directories(other_root);
  auto lease = mutation::NewLease();
  auto manager = std::make_shared<CheckpointManager>(lease);
  // The journal is bound to a different root, while the reject service below is given the original
  // workspace and the session path whose intent is pending.
  manager->rebind(w.tmp.Join("other.ckpt"), other_root, "");
  SelectiveReject reject(lease, manager, w.ws);
  // A resolver is required to configure, but recovery does not ask it. Its own error text would
  // give it away if it were the cause of the block; the reason checked below is another.
  auto unused = [](std::string_view, std::string_view,
                   std::string_view) -> Result<provenance::RejectSnapshotAuthority> {
    return Fail(Error::New("not asked during recovery"));
  };
  // As with the hand-edited file, Configure reports no error and the trouble shows as a block on
  // the lease, under the id of the pending intent.
  ASSERT_FALSE(reject.Configure(unused, w.path));
  EXPECT_EQ(lease->BlockedRecoveryID(), recovery_id);
  auto taken = lease->Acquire(Context::Background(), "agent-writer");
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().Text().find("selective reject recovery workspace binding changed"),
            std::string::npos)
      << taken.error().Text();
  // The intent is kept, so a later start with the right journal can still judge it.
  EXPECT_TRUE(std::filesystem::exists(w.IntentPath(w.path)));
}

}  // namespace
}  // namespace kestrune::control
