// The capture pipeline when something fails after the vault holds the secrets: the
// vault save itself, its rollback, the caller's context, a concurrent writer, the
// disk, and the stale retry of a literal compile. Every failing path must withdraw
// the vault items (unless the commit may have landed) and leave no secret on disk.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "knowledge/capture/capture_test_world.h"
#include "knowledge/capture/pipeline.h"
#include "knowledge/capture/redaction.h"
#include "knowledge/ids.h"
#include "knowledge/service_test_world.h"
#include "knowledge/validation_fixtures.h"

namespace kestrune::knowledge::capture {
namespace {

using testing::CaptureWorld;
using testing::FileRequest;
using testing::kWorldSecret;

// Both forms name the same location, so every capture made from this request addresses one source
// and a later one can reuse or contend with what an earlier one stored. No operation id is set,
// which matters for protected captures: they are replayed only when the caller supplies one.
CaptureRequest FaultSecretRequest(bool compile = false) {
  CaptureRequest r = FileRequest("deploy with " + kWorldSecret + " tonight", "Deploy");
  r.location = "/notes/deploy.md";
  r.compile_literal = compile;
  return r;
}

// Swaps the store's file operations for the test's life.
class FaultFileOps {
 public:
  // The constructor takes a copy of the process-wide table and the destructor writes it back, so
  // an instance must exist before the first operation is replaced. Where it is declared in a scope
  // also decides when the real operations return: after the objects declared later, before the
  // objects declared earlier.
  FaultFileOps() : saved_(detail::knowledgeStoreFileOps()) {}
  ~FaultFileOps() { detail::knowledgeStoreFileOps() = saved_; }
  detail::KnowledgeStoreFileOps& ops() { return detail::knowledgeStoreFileOps(); }

 private:
  // A copy and not a reference, so that assignments made through ops() leave it unchanged.
  detail::KnowledgeStoreFileOps saved_;
};

// The sequence must match exactly, so even a commit that holds no secret counts as a failure here.
// The second check looks for the plain secret in the world's files.
void FaultExpectNothingStored(CaptureWorld& w, uint64_t sequence) {
  EXPECT_EQ(w.store().Status().sequence, sequence);
  EXPECT_FALSE(w.AnyFileHolds(kWorldSecret));
}

// The save fails in two ways. One leaves items behind and needs one rollback call; the other
// leaves none, and then rollback must not be called at all. When the rollback fails too, the
// caller gets both errors: the texts are joined by a newline with the save's first, and Is matches
// either one.
TEST(CaptureFaults, AFailedVaultSaveIsRolledBackOnlyWhenItLeftItems) {
  struct Case {
    const char* name;
    Error save;
    bool keep_items;
    Error rollback;
    std::string want;
    int rollbacks;
  };
  // In the third row the item outlives the capture, because the rollback that should remove it is
  // itself made to fail.
  const std::vector<Case> cases = {
      {"failing with items", kErrProtectedSaveFailed, true, {}, "protected vault could not be saved", 1},
      {"failing without items",
       kErrProtectedCapacity,
       false,
       {},
       "protected vault capacity limit reached",
       0},
      {"failing rollback", kErrProtectedSaveFailed, true, kErrProtectedVaultUnavailable,
       "protected vault could not be saved\nprotected vault is unavailable", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each row starts the store sequence and the vault's counters at zero, so the
    // expected numbers are absolute.
    CaptureWorld w;
    auto vault = w.AttachVault();
    vault->FailSave(c.save, c.keep_items);
    vault->FailRollback(c.rollback);
    auto got = w.CaptureProtected(FaultSecretRequest());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_TRUE(got.error().Is(c.save));
    if (c.rollback) {
      EXPECT_TRUE(got.error().Is(c.rollback));
    }
    EXPECT_EQ(vault->RollbackCalls(), c.rollbacks);
    // A count of 0 has two causes: in the first row the rollback removed the item, in the second
    // the vault kept none. Only the row with a failing rollback ends with 1.
    EXPECT_EQ(vault->ItemCount(), c.rollback ? 1u : 0u);
    FaultExpectNothingStored(w, 0);
  }
}

// Each row lets the vault save succeed and then breaks a later step, so the capture must undo a
// save that worked. All rows share the same outcome: one save, one rollback, an empty vault and an
// error without a result.
TEST(CaptureFaults, FailuresAfterTheSaveWithdrawTheVaultItems) {
  struct Case {
    const char* name;
    std::function<void(CaptureWorld&, FaultFileOps&, CancelFunc&)> arm;
    std::function<bool(const Error&)> want;
  };
  const std::vector<Case> cases = {
      {"caller cancelled before the commit",
       [](CaptureWorld& w, FaultFileOps&, CancelFunc& cancel) {
         // The cancel function itself is the hook, so the context is still live during the vault
         // save and is cancelled just before the commit.
         w.service().captureBeforeCommitHook = cancel;
       },
       [](const Error& err) { return err.Is(kErrCanceled); }},
      {"the source changed before the commit",
       [](CaptureWorld& w, FaultFileOps&, CancelFunc&) {
         // The hook rewrites the source this capture has already read, and the commit must then
         // fail on its precondition instead of overwriting the new title. The id is computed from
         // the source type and location, the same parts the capture uses. An ASSERT that fails in
         // here leaves the lambda, not the test.
         w.service().captureBeforeCommitHook = [&w] {
           Source s;
           const std::string id = stableID("source", {"file", "/notes/deploy.md"});
           ASSERT_TRUE(w.store().Get("source", id, &s).has_value());
           s.title = "changed meanwhile";
           ASSERT_TRUE(w.store().Save(Context::Background(), "", "meanwhile", "source", s.id, s).has_value());
         };
       },
       [](const Error& err) { return err.Text().find("precondition") != std::string::npos; }},
      {"no space for the objects",
       [](CaptureWorld& w, FaultFileOps& f, CancelFunc&) {
         // The wrapper keeps its own copy of the default table. Calling through the live table
         // instead would reach the wrapper again and recurse without end.
         auto real = detail::defaultKnowledgeStoreFileOps();
         const std::string objects = w.root() + "/objects";
         f.ops().atomic_write = [real, objects](const std::string& p, std::string_view d, mode_t m) -> Error {
           // Only paths under the objects directory fail; other atomic writes still go to disk, so
           // the error arises while the commit stores its objects.
           if (p.starts_with(objects)) return Error::New(std::strerror(ENOSPC));
           return real.atomic_write(p, d, m);
         };
       },
       [](const Error& err) { return err.Text().find(std::strerror(ENOSPC)) != std::string::npos; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureWorld w;
    auto vault = w.AttachVault();
    // A first, plain capture of the same place, so the source exists.
    CaptureRequest plain = FaultSecretRequest();
    // Without the secret this capture does not touch the vault, so the save count of 1 checked
    // below belongs to the capture under test.
    plain.content = "deploy tonight";
    ASSERT_TRUE(w.Capture(plain).has_value());
    // Declared after the world, so it is destroyed first and the real file operations are back
    // before the world is torn down.
    FaultFileOps file_ops;
    CancelableContext ctx = WithCancel(Context::Background());
    c.arm(w, file_ops, ctx.cancel);
    // Read after arming but before the hook runs. In the row where the source changes, the hook's
    // own save raises the sequence, which is why the later check allows a higher value and does
    // not ask for equality.
    const uint64_t before = w.store().Status().sequence;
    // Called directly and not through the world's helper, because the first row needs a context
    // that the test can cancel.
    auto got = CaptureWithProtectedAccess(ctx.ctx, w.service(), knowledge::testing::TrustedSaveAccess(),
                                          FaultSecretRequest());
    w.service().captureBeforeCommitHook = nullptr;
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(c.want(got.error())) << got.error().Text();
    // A result attached to an error tells the caller that the commit may have landed, so here it
    // must be absent.
    EXPECT_EQ(got.error().As<CaptureResult>(), nullptr) << "no result for a commit that did not land";
    EXPECT_EQ(vault->SaveCalls(), 1);
    EXPECT_EQ(vault->RollbackCalls(), 1);
    EXPECT_EQ(vault->ItemCount(), 0u);
    EXPECT_GE(w.store().Status().sequence, before);
    EXPECT_FALSE(w.AnyFileHolds(kWorldSecret));
  }
}

// The commit is written but the HEAD file that should point to it is not. The pipeline cannot
// treat this as a plain failure: withdrawing the vault items could leave stored placeholders that
// refer to nothing. It returns an error that carries the result, and the caller can use the
// operation id in it to retry.
TEST(CaptureFaults, ACommitPersistedWithoutItsHeadKeepsTheResultAndTheItems) {
  int refreshes = 0;
  ServiceHooks hooks = testing::CaptureWorldHooks();
  hooks.schedule_continuous_set_refresh = [&](Service&) { ++refreshes; };
  CaptureWorld w(hooks);
  auto vault = w.AttachVault();
  // Filled by copy inside the block, since the pointer that As returns points into an error that
  // ends with the block.
  CaptureResult landed;
  {
    // The block limits the broken HEAD write to the first capture; the retry below needs the real
    // operations again.
    FaultFileOps file_ops;
    auto real = detail::defaultKnowledgeStoreFileOps();
    const std::string head = w.root() + "/HEAD";
    file_ops.ops().rewrite = [real, head](const std::string& p, std::string_view d, mode_t m) -> Error {
      if (p == head) return Error::New("HEAD is unwritable");
      return real.rewrite(p, d, m);
    };
    auto got = w.CaptureProtected(FaultSecretRequest());
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().Text().find("HEAD update failed"), std::string::npos) << got.error().Text();
    const CaptureResult* result = got.error().As<CaptureResult>();
    ASSERT_NE(result, nullptr);
    landed = *result;
  }
  EXPECT_NE(landed.commit.sequence, 0u);
  EXPECT_FALSE(landed.source_id.empty());
  EXPECT_EQ(landed.protected_item_ids.size(), 1u);
  EXPECT_EQ(vault->ItemCount(), 1u) << "the items stay with a commit that may have landed";
  EXPECT_EQ(vault->RollbackCalls(), 0);
  // The refresh is not scheduled while the outcome of the commit is in doubt.
  EXPECT_EQ(refreshes, 0);
  // A retry with the result's operation id gives the capture once.
  CaptureRequest retry = FaultSecretRequest();
  // Without this id the retry would count as a new protected capture and put a second item in the
  // vault. With it the store recognises the operation, and the item count stays at 1.
  retry.operation_id = landed.commit.operation_id;
  auto again = w.CaptureProtected(retry);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_TRUE(again->commit.duplicate);
  EXPECT_EQ(again->protected_item_ids, landed.protected_item_ids);
  EXPECT_EQ(vault->ItemCount(), 1u);
  EXPECT_FALSE(w.AnyFileHolds(kWorldSecret));
  // A capture that lands schedules the set refresh once.
  ASSERT_TRUE(w.Capture(FileRequest("fresh material")).has_value());
  // The counter also spans the replay above, so a duplicate adds no refresh of its own.
  EXPECT_EQ(refreshes, 1);
}

// Moves the store's sequence on without touching the source being captured, so a capture that
// fails afterwards does so because of the sequence alone. The number goes into the id, so each
// call must pass a new one to add a new event. An empty Error means success, hence the
// EXPECT_FALSE around the calls.
Error FaultCommitEvent(Store& store, int n) {
  KnowledgeEvent e = knowledge::testing::ValidKnowledgeEvent("event-meanwhile-" + std::to_string(n));
  auto got = store.Save(Context::Background(), "", "meanwhile", "knowledge_event", e.id, e);
  return got ? Error() : got.error();
}

// A literal compile commits against the sequence it observed, and another write in between makes
// that observation stale. The earlier commit gives sequence 1, the hook's event raises it to 2,
// the first attempt is refused and the second lands. The test then lets a writer in before every
// attempt, and finally shows that a plain capture is not held to the sequence.
TEST(CaptureFaults, ALiteralCompileRetriesWhenTheStoreMovedOn) {
  CaptureWorld w;
  auto vault = w.AttachVault();
  // An expected sequence of 0 means none: the guard needs a store with a commit.
  ASSERT_TRUE(w.Capture(FileRequest("an earlier commit")).has_value());
  int calls = 0;
  w.service().captureBeforeCommitHook = [&] {
    // Only the first attempt meets another writer, so the second can succeed.
    if (++calls == 1) {
      EXPECT_FALSE(FaultCommitEvent(w.store(), calls));
    }
  };
  auto got = w.CaptureProtected(FaultSecretRequest(true));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(w.store().Get("knowledge_event", "event-meanwhile-1").has_value()) << "the other write is kept";
  EXPECT_TRUE(w.store().Get("knowledge_item", got->knowledge_id).has_value());
  EXPECT_EQ(vault->ItemCount(), 1u);
  EXPECT_EQ(vault->SaveCalls(), 1) << "one vault batch for every attempt";

  // A writer landing before every attempt wears the retries out.
  calls = 0;
  // The offset keeps the ids apart from the event written above: 101, 102 and so on. Since each
  // attempt meets a new commit, none of them can land.
  w.service().captureBeforeCommitHook = [&] { EXPECT_FALSE(FaultCommitEvent(w.store(), 100 + ++calls)); };
  CaptureRequest next = FaultSecretRequest(true);
  // A separate location would show up as a third source if the failed capture stored anything; the
  // list below must hold just the two earlier ones.
  next.location = "/notes/other.md";
  auto stale = w.CaptureProtected(next);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().Text(), "knowledge commit observation is stale");
  EXPECT_TRUE(stale.error().Is(kErrCommitStale));
  // The hook runs once for each attempt, so the count equals the retry limit, and the last stale
  // error is what the caller receives.
  EXPECT_EQ(calls, kCaptureCommitAttempts);
  EXPECT_EQ(vault->ItemCount(), 1u) << "the failed capture's item is withdrawn";
  auto sources = w.store().List("source");
  ASSERT_TRUE(sources.has_value());
  EXPECT_EQ(sources->size(), 2u) << "nothing of the failed capture is stored";

  // A plain capture has no expected sequence: a write in between does not refuse it.
  calls = 0;
  w.service().captureBeforeCommitHook = [&] { EXPECT_FALSE(FaultCommitEvent(w.store(), 200 + ++calls)); };
  ASSERT_TRUE(w.Capture(FileRequest("plain text")).has_value());
  EXPECT_EQ(calls, 1);
  w.service().captureBeforeCommitHook = nullptr;
}

// Two services race with one operation id. The commit of the first must be returned to the second
// as a duplicate, not stored twice and not reported as a conflict.
TEST(CaptureFaults, ARetryThatFindsItsOperationCommittedReplaysIt) {
  CaptureWorld w;
  CaptureRequest r = FileRequest("Retries meet their own commit.", "Retry");
  r.location = "/retry.md";
  r.operation_id = "op-fault-same";
  r.compile_literal = true;
  // Another service over the same store commits the same capture first.
  auto store = OpenForStateDir(w.state_dir());
  ASSERT_TRUE(store.has_value());
  auto other = NewService(std::move(*store), testing::CaptureWorldHooks());
  ASSERT_TRUE(other.has_value());
  int calls = 0;
  w.service().captureBeforeCommitHook = [&] {
    // The nested capture runs on the other service, which does not have this hook, so it cannot
    // call itself again.
    if (++calls == 1) {
      EXPECT_TRUE(capture::Capture(Context::Background(), **other, r).has_value());
    }
  };
  auto got = w.Capture(r);
  w.service().captureBeforeCommitHook = nullptr;
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_TRUE(got->commit.duplicate);
  // One commit in total: the other service's. The replay adds none.
  EXPECT_EQ(w.store().Status().sequence, 1u);
}

// Another process recaptures the file between this capture's start and its commit:
// the retry retires that writer's claims, so it is stamped after them, not with the
// time this capture began.
TEST(CaptureFaults, ALiteralCompileRetryIsStampedAfterTheWriterItFollows) {
  CaptureWorld w;
  // The same location with different text gives one source with a new snapshot each time, so each
  // compile has the claims of the one before it to retire.
  auto literal = [](std::string content) {
    CaptureRequest r = FileRequest(std::move(content), "Deploy");
    r.location = "/notes/deploy.md";
    r.compile_literal = true;
    return r;
  };
  // Raises the sequence above 0, which the stale check needs before it can refuse an attempt.
  ASSERT_TRUE(w.Capture(literal("Deploy with make release.")).has_value());
  auto store = OpenForStateDir(w.state_dir());
  ASSERT_TRUE(store.has_value());
  auto other = NewService(std::move(*store), testing::CaptureWorldHooks());
  ASSERT_TRUE(other.has_value());
  int calls = 0;
  w.service().captureBeforeCommitHook = [&] {
    if (++calls == 1) {
      auto meanwhile = capture::Capture(Context::Background(), **other, literal("Deploy with the release script."));
      EXPECT_TRUE(meanwhile.has_value()) << meanwhile.error().Text();
    }
  };
  auto got = w.Capture(literal("Deploy with the container image."));
  w.service().captureBeforeCommitHook = nullptr;
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(calls, 2) << "the first attempt met the other writer's commit";
  EXPECT_TRUE(w.store().Get("knowledge_item", got->knowledge_id).has_value());
}

// A vault that hands back ids the redaction cannot use.
class FaultBadIDVault : public knowledge::testing::MemoryProtectedVault {
 public:
  // The base class saves first, so the items really are in the vault when the ids in the batch are
  // replaced. The redaction then fails after a successful save, and an error from the base save is
  // still passed on.
  Error saveProtectedCaptureBatch(const Context& ctx, std::span<const SaveProtectedRequest> requests,
                                  const ProtectedAccessContext& access,
                                  protectedCaptureBatch* batch) override {
    Error err = MemoryProtectedVault::saveProtectedCaptureBatch(ctx, requests, access, batch);
    for (std::string& id : batch->item_ids) id = "not-a-vault-id";
    return err;
  }
};

// Every buffer that held the secret is shown to the byte-clear observer, on success and
// on each failing path, and no secret reaches a file.
TEST(CaptureFaults, EveryBufferHoldingTheSecretIsShownBeforeItIsWiped) {
  struct Case {
    const char* name;
    std::function<void(CaptureWorld&)> arm;
    std::string content;
    bool ok;
  };
  const std::string good = "use " + kWorldSecret + " now";
  const std::vector<Case> cases = {
      {"success", [](CaptureWorld& w) { w.AttachVault(); }, good, true},
      {"invalid UTF-8", [](CaptureWorld& w) { w.AttachVault(); }, good + "\xff", false},
      {"failing save", [](CaptureWorld& w) { w.AttachVault()->FailSave(kErrProtectedSaveFailed, true); },
       good, false},
      {"failing redaction",
       [](CaptureWorld& w) { w.service().AttachProtectedVault(std::make_shared<FaultBadIDVault>()); }, good,
       false},
      {"failing commit",
       [](CaptureWorld& w) {
         w.AttachVault();
         w.service().captureBeforeCommitHook = [] {
           // Installed from inside the hook so that directories needed earlier are still created
           // and the failure falls on the commit.
           detail::knowledgeStoreFileOps().mkdir = [](const std::string&, mode_t) {
             return Error::New("no space");
           };
         };
       },
       good, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultFileOps file_ops;
    CaptureWorld w;
    int holding = 0, exact = 0;
    // A buffer equal to the secret raises both counters; one that merely contains it raises the
    // first. The observer is given the bytes before they are wiped, so it looks at them during the
    // call and keeps no view.
    w.service().byteClearObserver = [&](std::string_view b) {
      if (b.find(kWorldSecret) != std::string_view::npos) ++holding;
      if (b == kWorldSecret) ++exact;
    };
    c.arm(w);
    CaptureRequest r;
    r.source_type = "conversation";
    r.session_path = "/sessions/wipe.jsonl";
    r.messages = {{"m1", "user", c.content}, {"m2", "assistant", "noted"}};
    auto got = w.CaptureProtected(r);
    // Undoes the mkdir that the last row leaves in the global table. The guard was declared before
    // the world and is destroyed after it, which would be too late for the checks below and the
    // world's teardown.
    detail::knowledgeStoreFileOps() = detail::defaultKnowledgeStoreFileOps();
    EXPECT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().Text());
    EXPECT_GE(holding, 3) << "the request's copies, the canonical text and the span test's copy";
    // The name is a C string, so one side is made a std::string to compare the characters and not
    // the pointers. This row is not required to produce a separate copy of the secret.
    if (c.name != std::string("invalid UTF-8")) {
      EXPECT_GE(exact, 1) << "the secret's own copy";
    }
    EXPECT_FALSE(w.AnyFileHolds(kWorldSecret));
  }
}

}  // namespace
}  // namespace kestrune::knowledge::capture
