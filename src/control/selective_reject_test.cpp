// The selective-reject owner alone: a real lease, a real checkpoint journal over a
// real workspace, and a resolver that vouches for the file as it is on disk. Its hunk
// operations answer for the service installed when they begin, or say reject is
// unavailable.
#include <gtest/gtest.h>

#include <fcntl.h>

#include "checkpoint/store.h"
#include "control/bound_session.h"
#include "control/checkpoint_manager.h"
#include "control/reject_test_util.h"
#include "control/selective_reject.h"
#include "control/turn_admission.h"

namespace kestrune::control {
namespace {

using testing::FailureText;
using testing::RejectWorld;

fileutil::File OpenOwnerRoot(const std::string& ws) {
  auto f = fileutil::File::Open(ws, O_RDONLY | O_DIRECTORY);
  return f ? std::move(*f) : fileutil::File();
}

// What a host vouches for: the file on disk cut into hunks against the world's
// before bytes, in the scope of the manager's bound journal.
RejectResolver OwnerResolver(RejectWorld& w, CheckpointManager& manager) {
  return [&w, &manager](std::string_view tab, std::string_view,
                        std::string_view) -> Result<provenance::RejectSnapshotAuthority> {
    fileutil::Root root = TRY(fileutil::Root::Open(w.ws));
    std::string current = TRY(fileutil::ReadFileRootStrictReauthorized(&root, "a.txt"));
    const std::string identity = TRY(fileutil::fileidentity::Path(w.ws));
    auto a = provenance::testing::AuthorityOf(w.before, current, "a.txt", std::string(tab));
    const checkpoint::JournalView journal = manager.journal();
    a.scope = {provenance::RejectRootToken(identity), journal.session_id,
               manager.provenanceSnapshot().ControllerEpoch, journal.generation};
    a.hunk_result = provenance::BuildHunks(a.scope, a.before_bytes, a.file, a.current_bytes);
    a.root_identity = a.scope.root_id;
    a.root_handle_identity = identity;
    a.root_handle = OpenOwnerRoot(w.ws);
    a.preview_root_handle = OpenOwnerRoot(w.ws);
    return a;
  };
}

struct RejectOwner {
  RejectWorld w;
  std::shared_ptr<mutation::Lease> lease = mutation::NewLease();
  std::shared_ptr<CheckpointManager> manager = std::make_shared<CheckpointManager>(lease);
  SelectiveReject reject{lease, manager, w.ws};

  RejectOwner() { manager->rebind(w.tmp.Join("20260101-000000.000000000-a.ckpt"), w.ws, w.path); }

  Result<provenance::RejectPreview> Preview() {
    auto a = TRY(OwnerResolver(w, *manager)("tab-1", "", ""));
    if (a.hunk_result.hunks.empty()) return Fail(Error::New("the file has no agent hunk"));
    return reject.PreviewRejectHunk("tab-1", a.hunk_result.snapshot_id, a.hunk_result.hunks[0].id);
  }
};

TEST(SelectiveRejectOwner, EveryHunkOperationSaysUnavailableWithoutAService) {
  RejectOwner o;
  const std::string unavailable = kErrSelectiveRejectUnavailable.Text();
  EXPECT_EQ(FailureText(o.reject.PreviewRejectHunk("tab-1", "snapshot", "hunk")), unavailable);
  EXPECT_EQ(FailureText(o.reject.ApplyRejectHunk("tab-1", "reject-preview-1", false)), unavailable);
  EXPECT_EQ(FailureText(o.reject.ApplyRejectHunk("tab-1", "reject-preview-1", true)), unavailable);
  EXPECT_EQ(FailureText(o.reject.LoadRejectIntentForRecovery()), unavailable);
  EXPECT_EQ(o.reject.ResolveRejectRecovery("reject-bind-0").Text(), unavailable);

  // A resolver alone, before any binding, installs no service either.
  ASSERT_FALSE(o.reject.Configure(OwnerResolver(o.w, *o.manager), ""));
  EXPECT_EQ(FailureText(o.Preview()), unavailable);
  EXPECT_EQ(o.w.File(), testing::kRejectCurrent);
}

TEST(SelectiveRejectOwner, APreviewedHunkIsRejectedThroughTheOwner) {
  RejectOwner o;
  ASSERT_FALSE(o.reject.Configure(OwnerResolver(o.w, *o.manager), o.w.path));
  {
    auto lease = o.lease->Acquire(Context::Background(), "test-begin");
    ASSERT_TRUE(lease) << lease.error().Text();
    ASSERT_TRUE(o.manager->beginLeaseHeld("fix", 0).opened);
    (*lease)();
  }
  auto preview = o.Preview();
  ASSERT_TRUE(preview) << preview.error().Text();
  auto result = o.reject.ApplyRejectHunk("tab-1", preview->id, false);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->outcome, "applied") << result->reason;
  EXPECT_EQ(o.w.File(), o.w.before);
  auto intent = o.reject.LoadRejectIntentForRecovery();
  ASSERT_TRUE(intent) << intent.error().Text();
  EXPECT_FALSE(intent->has_value());

  // A preview taken again is of a file with no agent hunk left; a used preview id is
  // refused by the service, not called unavailable.
  auto again = o.reject.ApplyRejectHunk("tab-1", preview->id, false);
  EXPECT_TRUE(!again || again->outcome != "applied");
  if (!again) {
    EXPECT_NE(again.error().Text(), kErrSelectiveRejectUnavailable.Text());
  }
  EXPECT_EQ(o.w.File(), o.w.before);
}

// Configured for the bound session, the owner takes its writer lifecycle and then its
// lease, and gives both back whatever the outcome; a lease that cannot be had is the
// error, and nothing is installed.
TEST(SelectiveRejectOwner, ConfiguredForTheBoundSessionItGivesBackWhatItTook) {
  struct Row {
    std::string name;
    bool with_resolver;
    std::function<void(mutation::Lease&)> spoil;
    std::string error;  // empty: configured
    int writers_taken;
  };
  const std::vector<Row> rows = {
      {"configured", true, nullptr, "", 1},
      {"no resolver", false, nullptr, "configure selective reject: snapshot resolver is required", 0},
      {"closed lease", true, [](mutation::Lease& lease) { lease.Close(); }, mutation::kErrLeaseClosed.Text(),
       1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RejectOwner o;
    TurnAdmission admission([] { return int64_t{0}; });
    int taken = 0, given_back = 0;
    BoundSession bound(o.lease, [&] {
      ++taken;
      return std::function<void()>([&] { ++given_back; });
    }, admission, nullptr);
    {
      auto held = bound.HoldLifecycle();
      bound.SetPathLifecycleHeld(o.w.path);
    }
    if (row.spoil) row.spoil(*o.lease);
    Error err = o.reject.ConfigureBound(row.with_resolver ? OwnerResolver(o.w, *o.manager) : nullptr, bound);
    EXPECT_EQ(err.Text(), row.error);
    EXPECT_EQ(taken, row.writers_taken);
    EXPECT_EQ(given_back, taken);
    EXPECT_EQ(o.reject.rejectServiceSnapshot() != nullptr, row.error.empty());
    if (!row.spoil) {
      auto again = o.lease->Acquire(Context::Background(), "test-after");
      ASSERT_TRUE(again) << again.error().Text();
      (*again)();
    }
  }
}

}  // namespace
}  // namespace kestrune::control
