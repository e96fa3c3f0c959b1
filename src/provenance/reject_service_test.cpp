// The reject service's preview side over a real workspace whose root the resolver
// opens twice: what a preview promises, that every handle is closed exactly once on
// every path, and that storing is ordered with the workspace-mutation lease.
#include "provenance/reject_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/json.h"
#include "fileutil/root.h"
#include "fileutil/root_strict.h"
#include "fileutil/test_util.h"
#include "i18n/testing.h"
#include "provenance/reject_fixtures.h"
#include "provenance/reject_plan.h"
#include "provenance/reject_stale.h"

namespace kestrune::provenance {
namespace {

using fileutil::testing::OpenFdCount;
using testing::FailureOf;
using testing::Fp;
using testing::NumberedLines;
using testing::OpenedAuthority;
using testing::ResolveFromDisk;
using testing::Workspace;

// The two texts differ in their second line alone, so the diff between them gives one hunk, and
// rejecting it turns kServiceCurrent back into kServiceBefore byte for byte. The fingerprint
// checks below rely on that.
const std::string kServiceBefore = "one\ntwo\nthree\n";
const std::string kServiceCurrent = "one\nTWO\nthree\n";

// A journal with nothing in it: Load finds no unfinished intent and Persist fails, so a test that
// came to depend on journalling would get an error. Close counts through a pointer, which lets the
// tests read the count after the store has been destroyed.
class fakeIntents : public rejectIntentStore {
 public:
  explicit fakeIntents(int* closes) : closes_(closes) {}
  std::string Path() const override { return {}; }
  Result<bool> Persist(const rejectIntent&) override { return std::unexpected(Error::New("no journal")); }
  Result<std::optional<rejectIntent>> Load() override { return std::nullopt; }
  Result<bool> Clear(std::string_view) override { return true; }
  Error Close() override {
    ++*closes_;
    return {};
  }

 private:
  // Not owned; the counter must outlive the service that holds this store.
  int* closes_;
};

// Builds a service whose resolver, journal and clock belong to the fixture. Each test swaps
// resolve_ to choose what the host answers, then compares the descriptor count with the baseline
// to show which handles are still open.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before the probe opens its handles but after ws_ is constructed, so descriptors the
    // workspace holds itself are part of the baseline.
    baseline_fds_ = OpenFdCount();
    probe_ = OpenedAuthority(ws_, kServiceBefore, kServiceCurrent);
    // The probe is opened just to learn the ids a client would send. Later authorities opened over
    // the same two texts must carry the same ids, or Preview would be refused as stale.
    hunk_id_ = probe_.hunk_result.hunks.at(0).id;
    snapshot_id_ = probe_.hunk_result.snapshot_id;
    // Both handles are closed here because the probe lives as long as the fixture and would
    // otherwise add two descriptors to every later count.
    probe_.root_handle.Close();
    probe_.preview_root_handle.Close();
    resolve_ = [this](std::string_view, std::string_view,
                      std::string_view) -> Result<RejectSnapshotAuthority> {
      ++resolves_;
      return OpenedAuthority(ws_, kServiceBefore, kServiceCurrent);
    };
    service_ = Build();
  }

  // Without a before_store hook this is the public constructor. With one, the first service is
  // closed and a second is assembled by hand, so intent_closes_ already stands at 1 when the
  // hooked service is returned.
  std::unique_ptr<Service> Build(rejectServiceHooks hooks = {}) {
    // The lambda reads resolve_ at call time instead of copying it, so a test can replace the
    // resolver after the service has been built.
    auto s = NewService(
        lease_, ws_.path(),
        [this](std::string_view t, std::string_view s, std::string_view h) { return resolve_(t, s, h); },
        [](const checkpoint::WriteReceipt&) -> Result<bool> { return true; },
        []() -> Result<int64_t> { return 1; },
        [](std::string_view) -> Result<std::optional<checkpoint::WriteReceipt>> { return std::nullopt; },
        []() -> Result<RejectRecoveryAuthority> { return RejectRecoveryAuthority{}; }, Options());
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    if (!hooks.before_store) return std::move(*s);
    // The same parts again, with the hooks the public constructor does not take.
    (*s)->Close();
    struct source : rejectSnapshotSource {
      ServiceTest* t;
      Result<RejectSnapshotAuthority> ResolveRejectSnapshot(std::string_view a, std::string_view b,
                                                            std::string_view c) override {
        return t->resolve_(a, b, c);
      }
    };
    struct receipts : rejectReceiptStore {
      Result<int64_t> CurrentReceiptTurn() override { return 1; }
      Result<std::optional<checkpoint::WriteReceipt>> LookupReceipt(std::string_view) override {
        return std::nullopt;
      }
      Result<bool> RecordUserAuthorizedReceipt(const checkpoint::WriteReceipt&) override { return true; }
    };
    // The source keeps a plain pointer to the fixture, which is sound because the fixture owns the
    // service that owns the source.
    auto src = std::make_unique<source>();
    src->t = this;
    auto built = newRejectService(
        lease_, std::make_unique<fakeIntents>(&intent_closes_), std::move(src), std::make_unique<receipts>(),
        [] { return Result<RejectRecoveryAuthority>(RejectRecoveryAuthority{}); }, &clock_, SecureRandom(),
        std::move(hooks));
    return std::move(*built);
  }

  ServiceOptions Options() {
    ServiceOptions o;
    o.clock = &clock_;
    // Notes the directory the service asks for, so that a test can compare it with the workspace
    // path.
    o.open_intents = [this](const std::string& dir) -> Result<std::unique_ptr<rejectIntentStore>> {
      intent_dir_ = dir;
      return std::make_unique<fakeIntents>(&intent_closes_);
    };
    return o;
  }

  // The request stays fixed at the probe's ids; tests vary the tab or the authority the resolver
  // returns, not the snapshot and hunk asked for.
  Result<RejectPreview> Preview(std::string_view tab = "tab-1") {
    return service_->PreviewReject(tab, snapshot_id_, hunk_id_);
  }

  Workspace ws_;
  FakeClock clock_;
  std::shared_ptr<mutation::Lease> lease_ = mutation::NewLease();
  int baseline_fds_ = 0;
  RejectSnapshotAuthority probe_;
  std::string hunk_id_;
  std::string snapshot_id_;
  int resolves_ = 0;
  int intent_closes_ = 0;
  std::string intent_dir_;
  RejectSnapshotResolver resolve_;
  // Declared last and so destroyed first, while the clock, the lease and the close counter it
  // refers to are still alive.
  std::unique_ptr<Service> service_;
};

TEST_F(ServiceTest, PreviewShowsWhatTheRejectWillWrite) {
  auto p = Preview();
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ(intent_dir_, ws_.path());
  EXPECT_TRUE(p->id.starts_with("reject-preview-"));
  // Expected is what the file must hold when the reject is applied, and result is what it holds
  // afterwards. Here these are the agent's text and the text before the agent.
  EXPECT_EQ(p->expected_fingerprint, Fp(kServiceCurrent));
  EXPECT_EQ(p->result_fingerprint, Fp(kServiceBefore));
  EXPECT_EQ(p->root, RejectRootToken(ws_.Identity()));
  EXPECT_FALSE(p->conflict);
  const Json j = Json(*p);
  // The keys are compared as a sequence, so adding, renaming or reordering one fails the test. The
  // expected order is not alphabetical, which means Json has to keep insertion order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "path", "hunkId", "expectedFingerprint",
                                            "resultFingerprint", "root", "sessionId", "controllerEpoch",
                                            "journalGeneration", "snapshotId", "conflict"}));
  EXPECT_EQ(j["path"], "a.txt");
  EXPECT_EQ(j["controllerEpoch"], 3);
  EXPECT_EQ(j["journalGeneration"], 7);
  // The store keeps one handle for the preview; the resolving handle is closed.
  EXPECT_EQ(OpenFdCount(), baseline_fds_ + 1);
  EXPECT_EQ(service_->previews().RetainedRootCount(), 1u);

  // The same hunk twice: two previews, and consuming one leaves the other.
  auto second = Preview();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->id, p->id);
  // Take removes the entry from the store and hands its root handle to the caller, who must close
  // it. That is why Len drops from 2 to 1 and CloseRetainedRoot is called below.
  auto taken = service_->previews().Take("tab-1", p->id);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->preview.candidate.result_bytes, kServiceBefore);
  EXPECT_EQ(taken->preview.snapshot.current_bytes, kServiceCurrent);
  // The retained handle must still be open after the preview call has closed the resolving one,
  // and must lead to the same directory.
  auto id = RejectRootIdentity(taken->RetainedRoot());
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->file_identity, ws_.Identity());
  taken->CloseRetainedRoot();
  EXPECT_EQ(service_->previews().Len(), 1u);

  // An Error tests true when it holds a failure, so both calls succeed. The second does nothing
  // more: the intent store is closed once, not twice.
  EXPECT_FALSE(service_->Close());
  EXPECT_FALSE(service_->Close());
  EXPECT_EQ(intent_closes_, 1);
  // The second preview was never taken, so it is Close that has to release its root handle and
  // bring the count back to the baseline.
  EXPECT_EQ(service_->previews().RetainedRootCount(), 0u);
  EXPECT_EQ(OpenFdCount(), baseline_fds_);
  EXPECT_EQ(FailureOf(Preview()).Text(), "selective reject service is closed");
}

// An external edit after the agent's does not stop the preview; it is marked as a conflict, which
// applyRejectCandidate later refuses unless the caller forces it.
TEST_F(ServiceTest, ConflictIsShown) {
  resolve_ = [this](std::string_view, std::string_view, std::string_view) -> Result<RejectSnapshotAuthority> {
    auto a = OpenedAuthority(ws_, kServiceBefore, kServiceCurrent);
    a.file.sources = {std::string(kSourceExternalAfterAgent)};
    return a;
  };
  auto p = Preview();
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->conflict);
}

// Every way a preview can fail stores nothing and leaves no descriptor open.
TEST_F(ServiceTest, FailuresCloseEveryHandle) {
  using Change = std::function<void(RejectSnapshotAuthority&)>;
  // A null change makes the resolver return an error, and throws makes it raise an exception
  // instead. Otherwise a good authority is opened, change spoils one part of it, and want is the
  // full error text.
  struct Case {
    std::string name;
    std::string tab;
    Change change;  // applied to the resolver's authority
    std::string want;
    bool throws = false;
  } cases[] = {
      {"no root handle", "tab-1", [](auto& a) { a.root_handle.Close(); },
       "selective reject preview: authority root handle is unavailable"},
      {"one handle twice", "tab-1",
       [](auto& a) {
         // Two File objects now carry one descriptor number. Closing both would close that number
         // twice, and the second close could hit a descriptor opened elsewhere in the meantime, so
         // the service has to notice the sharing before it cleans up.
         a.preview_root_handle.Close();
         a.preview_root_handle = fileutil::File(a.root_handle.fd(), "again");
       },
       "selective reject preview roots must have independent ownership"},
      {"another tab's snapshot", "tab-1", [](auto& a) { a.tab_id = "tab-2"; },
       "selective reject preview is stale: resolved snapshot authority changed"},
      {"another snapshot", "tab-1", [](auto& a) { a.hunk_result.snapshot_id = "snapshot-other"; },
       "selective reject preview is stale: resolved snapshot authority changed"},
      {"the hunk is gone", "tab-1", [](auto& a) { a.hunk_result.hunks.clear(); },
       "selective reject preview is stale: resolved snapshot authority changed"},
      {"no tab at all", "", [](auto& a) { a.tab_id.clear(); },
       "selective reject preview: incomplete server authority"},
      {"planning refuses", "tab-1", [](auto& a) { a.current_bytes = "zero\n" + a.current_bytes; },
       "selective reject hunk context does not match reviewed bytes"},
      {"no retained handle", "tab-1", [](auto& a) { a.preview_root_handle.Close(); },
       "selective reject preview: retained root handle is unavailable"},
      {"the resolver fails", "tab-1", nullptr, "snapshot gone"},
      {"the resolver throws", "tab-1", nullptr, "resolver exploded", true},
  };
  // All cases run against the same service, so each also shows that the failure before it, a
  // thrown exception included, left the service usable.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int same_fd = -1;
    // Captures the loop's locals by reference, so this resolver must not be called once the
    // iteration is over.
    resolve_ = [&](std::string_view, std::string_view, std::string_view) -> Result<RejectSnapshotAuthority> {
      if (c.throws) throw std::runtime_error("resolver exploded");
      if (!c.change) return std::unexpected(Error::New("snapshot gone"));
      auto a = OpenedAuthority(ws_, kServiceBefore, kServiceCurrent);
      c.change(a);
      // Read after change has run, so it is the descriptor the returned authority really holds. It
      // stays -1 when the resolver returns no authority, and the check on it is then skipped.
      same_fd = a.root_handle.fd();
      return a;
    };
    auto got = Preview(c.tab);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_EQ(OpenFdCount(), baseline_fds_);
    if (same_fd >= 0) {
      // F_GETFD gives -1 for a closed descriptor. The count above could balance out by chance;
      // this looks at the very handle the resolver opened.
      EXPECT_EQ(::fcntl(same_fd, F_GETFD), -1);
    }
    EXPECT_EQ(service_->previews().EntryCount(), 0u);
  }
}

// The text follows the interface language while the error's identity does not, so callers must
// recognise staleness with Is and not by comparing text.
TEST_F(ServiceTest, StaleAuthorityKeepsTheStalenessIdentity) {
  resolve_ = [this](std::string_view, std::string_view, std::string_view) -> Result<RejectSnapshotAuthority> {
    auto a = OpenedAuthority(ws_, kServiceBefore, kServiceCurrent);
    a.tab_id = "tab-2";
    return a;
  };
  struct Case {
    const i18n::Messages* messages;
    std::string_view want;
  } cases[] = {
      {&i18n::English(), "selective reject preview is stale: resolved snapshot authority changed"},
      {&i18n::SimplifiedChinese(), "这个拒绝的预览已过时：更改列表的授权已变更"},
      {&i18n::TraditionalChinese(), "這個拒絕的預覽已過時：變更清單的授權已變更"},
  };
  for (const auto& c : cases) {
    // The language holds until the end of the loop body, so the preview is made and its text is
    // read under the same setting.
    i18n::testing::ScopedInterface in(*c.messages);
    const Error err = FailureOf(Preview());
    EXPECT_TRUE(err.Is(kErrRejectPreviewStale));
    EXPECT_EQ(err.Text(), c.want);
  }
}

TEST_F(ServiceTest, RetiredBetweenResolvingAndStoring) {
  // Retired while the resolver runs, and again once the lease is held.
  resolve_ = [this](std::string_view, std::string_view, std::string_view) -> Result<RejectSnapshotAuthority> {
    // Close runs inside the service's own PreviewReject, on the same thread. It must not wait for
    // previews in progress, or this call would hang.
    service_->Close();
    return OpenedAuthority(ws_, kServiceBefore, kServiceCurrent);
  };
  auto early = Preview();
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().Text(), "selective reject service is closed");
  EXPECT_EQ(OpenFdCount(), baseline_fds_);

  // The resolver no longer closes anything, which leaves the hook as the one thing that can retire
  // the second service.
  resolve_ = [this](std::string_view, std::string_view, std::string_view) -> Result<RejectSnapshotAuthority> {
    return OpenedAuthority(ws_, kServiceBefore, kServiceCurrent);
  };
  rejectServiceHooks hooks;
  // Goes through service_ when it runs, so it closes the service Build returns and not the one
  // being replaced.
  hooks.before_store = [this] { service_->Close(); };
  service_ = Build(std::move(hooks));
  auto late = Preview();
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Text(), "selective reject service is closed");
  EXPECT_EQ(service_->previews().EntryCount(), 0u);
  EXPECT_EQ(OpenFdCount(), baseline_fds_);
}

// The refusal reaches the changes panel in the interface's language, the recovery's
// id and the cause it was blocked with as they are, and is known as the lease's block
// in every language.
TEST_F(ServiceTest, BlockedLeaseRefusesBeforeResolving) {
  // Block returns an Error, so false here means the lease is now blocked under this id.
  ASSERT_FALSE(lease_->Block("reject-recovery-1", Error::New("crashed")));
  const std::pair<const i18n::Messages*, std::string_view> said[] = {
      {&i18n::English(), "workspace mutation is blocked by reject recovery: recovery \"reject-recovery-1\"\ncrashed"},
      {&i18n::SimplifiedChinese(), "一次未完成的拒绝正在等待恢复，工作区暂时不能更改：恢复 \"reject-recovery-1\"\ncrashed"},
      {&i18n::TraditionalChinese(), "一次未完成的拒絕正在等待復原，工作區暫時不能變更：復原 \"reject-recovery-1\"\ncrashed"},
  };
  for (const auto& [messages, want] : said) {
    SCOPED_TRACE(want);
    i18n::testing::ScopedInterface in(*messages);
    auto got = Preview();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), want);
    EXPECT_TRUE(got.error().Is(mutation::kErrMutationBlocked));
  }
  // After three refused previews the resolver has not run once: the block is checked first, so no
  // root is opened for a request that cannot be stored.
  EXPECT_EQ(resolves_, 0);
  EXPECT_EQ(service_->previews().EntryCount(), 0u);
  // Lifting the block takes the id it was set with. The same service then previews normally, so it
  // does not remember the refusal.
  ASSERT_FALSE(lease_->Resolve("reject-recovery-1"));
  EXPECT_TRUE(Preview().has_value());
}

TEST_F(ServiceTest, ResolvesOutsideTheLeaseAndStoresUnderIt) {
  // Acquire returns a callable, and invoking it further down releases the lease. Until then the
  // preview on the other thread can resolve but not store.
  auto held = lease_->Acquire(Context::Background(), "agent-writer");
  ASSERT_TRUE(held.has_value());
  std::promise<void> resolved;
  resolve_ = [&](std::string_view, std::string_view, std::string_view) -> Result<RejectSnapshotAuthority> {
    // A promise can be set once; a second call of the resolver would throw here and the preview
    // would fail.
    resolved.set_value();
    return OpenedAuthority(ws_, kServiceBefore, kServiceCurrent);
  };
  // The async policy matters: a deferred task would not start until get, and the wait for the
  // resolver would time out.
  auto pending = std::async(std::launch::async, [this] { return Preview(); });
  // Sixty seconds is an upper bound for a stuck run, not a delay; the wait ends as soon as the
  // resolver has been entered.
  ASSERT_EQ(resolved.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(service_->previews().EntryCount(), 0u);  // waiting for the lease to store
  (*held)();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(pending.get().has_value());
  EXPECT_EQ(service_->previews().Len(), 1u);
}

TEST_F(ServiceTest, Construction) {
  auto missing = NewService(lease_, ws_.path(), nullptr, nullptr, nullptr, nullptr, nullptr, Options());
  EXPECT_EQ(FailureOf(missing).Text(),
            "selective reject service requires server snapshot, recovery authority, and receipt callbacks");

  auto resolver = [](std::string_view, std::string_view,
                     std::string_view) -> Result<RejectSnapshotAuthority> {
    return std::unexpected(Error::New("unused"));
  };
  auto record = [](const checkpoint::WriteReceipt&) -> Result<bool> { return true; };
  auto turn = []() -> Result<int64_t> { return 0; };
  auto lookup = [](std::string_view) -> Result<std::optional<checkpoint::WriteReceipt>> {
    return std::nullopt;
  };
  auto recovery = []() -> Result<RejectRecoveryAuthority> { return RejectRecoveryAuthority{}; };

  ServiceOptions failing_open = Options();
  // An error from opening the journal must come back from NewService unchanged, not wrapped in
  // other words.
  failing_open.open_intents = [](const std::string&) -> Result<std::unique_ptr<rejectIntentStore>> {
    return std::unexpected(Error::New("intent file is corrupt"));
  };
  EXPECT_EQ(FailureOf(NewService(lease_, ws_.path(), resolver, record, turn, lookup, recovery, failing_open))
                .Text(),
            "intent file is corrupt");

  intent_closes_ = 0;
  // The missing lease is noticed after the journal has been opened, so the failing constructor has
  // to close it: one close, although no service is returned.
  auto no_lease = NewService(nullptr, ws_.path(), resolver, record, turn, lookup, recovery, Options());
  EXPECT_TRUE(FailureOf(no_lease).Text().starts_with("selective reject service requires one shared lease"));
  EXPECT_EQ(intent_closes_, 1);

  intent_closes_ = 0;
  ServiceOptions failing_recovery = Options();
  bool recovered_open = false;
  // Recovery is handed a service that is already open. When it reports an error, construction
  // fails with that error and the journal is closed again.
  failing_recovery.recover_on_restart = [&](Service& s) {
    recovered_open = !s.isClosed();
    return Error::New("recovery blocked");
  };
  auto blocked = NewService(lease_, ws_.path(), resolver, record, turn, lookup, recovery, failing_recovery);
  EXPECT_EQ(FailureOf(blocked).Text(), "recovery blocked");
  EXPECT_TRUE(recovered_open);
  EXPECT_EQ(intent_closes_, 1);
}

TEST(RejectRootIdentity, OfAHandle) {
  Workspace ws;
  fileutil::File root = ws.OpenRoot();
  // Counted with the root already open, so equality afterwards shows that working out the identity
  // neither closes the handle nor leaves a new one behind.
  const int before = OpenFdCount();
  auto got = RejectRootIdentity(root);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->file_identity, ws.Identity());
  EXPECT_EQ(got->token, RejectRootToken(ws.Identity()));
  // The token is the prefix and 32 more characters, 5 + 32 = 37 in all.
  EXPECT_EQ(got->token.size(), std::string("root-").size() + 32);
  EXPECT_EQ(OpenFdCount(), before);
  EXPECT_EQ(FailureOf(RejectRootIdentity(fileutil::File())).Text(), "workspace root handle is nil");
}

// A service whose host reads ws's a.txt from disk, the agent's change made from before.
Result<std::unique_ptr<Service>> DiskService(const Workspace& ws, std::string before, int* intent_closes) {
  ServiceOptions options;
  // The counter pointer is copied into the store, so the caller's int must outlive the returned
  // service.
  options.open_intents = [intent_closes](const std::string&) -> Result<std::unique_ptr<rejectIntentStore>> {
    return std::make_unique<fakeIntents>(intent_closes);
  };
  return NewService(
      mutation::NewLease(), ws.path(),
      [&ws, before](std::string_view tab, std::string_view, std::string_view) {
        // The workspace is held by reference and must outlive the service, while before is a copy.
        // The requested tab is passed on so that the authority matches the request.
        return ResolveFromDisk(ws, before, std::string(tab));
      },
      [](const checkpoint::WriteReceipt&) -> Result<bool> { return true; },
      []() -> Result<int64_t> { return 1; },
      [](std::string_view) -> Result<std::optional<checkpoint::WriteReceipt>> { return std::nullopt; },
      []() -> Result<RejectRecoveryAuthority> { return RejectRecoveryAuthority{}; }, options);
}

// The host reads the file from disk through the root; what the preview promises is
// what the reject leaves on disk, and only that hunk is gone.
TEST(ServiceOnDisk, ThePreviewIsWhatTheRejectWrites) {
  Workspace ws;
  const std::string before = NumberedLines(20, "l");
  std::string current = before;
  // The leading l and the newline keep the search from stopping at l12 or l20. The edits at l2 and
  // l16 lie far enough apart to form two hunks, which is asserted below.
  current.insert(current.find("l2\n"), "agent-a\n");
  current.replace(current.find("l16\n"), 4, "agent-16\n");
  fileutil::testing::WriteFileOrDie(ws.path() + "/a.txt", current);
  const int baseline = OpenFdCount();
  int closes = 0;
  auto service = DiskService(ws, before, &closes);
  ASSERT_TRUE(service.has_value());
  // Serves twice: it supplies the ids for the preview, and it is the fresh authority the stored
  // preview is checked against when applied.
  auto fresh = ResolveFromDisk(ws, before);
  ASSERT_TRUE(fresh.has_value());
  ASSERT_EQ(fresh->hunk_result.hunks.size(), 2u);
  const std::string first = fresh->hunk_result.hunks[0].id;
  // An absent fingerprint is accepted without comparison, so this is filled in to have the
  // preview's result really checked.
  fresh->expected_reject_result = *ExpectedRejectResultFingerprint(first, *fresh);
  // Applying compares the recorded root identity and not the handles themselves, so they can be
  // closed already.
  fresh->root_handle.Close();
  fresh->preview_root_handle.Close();

  auto preview = (*service)->PreviewReject("tab-1", fresh->hunk_result.snapshot_id, first);
  ASSERT_TRUE(preview.has_value()) << preview.error().Text();
  // The client's preview carries fingerprints but not the bytes; the candidate that gets written
  // exists in the stored entry.
  auto taken = (*service)->previews().Take("tab-1", preview->id);
  ASSERT_TRUE(taken.has_value());
  auto opened = fileutil::Root::Open(ws.path());
  ASSERT_TRUE(opened.has_value());
  // Held in an optional so that reset can close the root before the final descriptor count.
  std::optional<fileutil::Root> root(std::move(*opened));
  auto now = fileutil::ReadFileRootStrictReauthorized(&*root, "a.txt");
  ASSERT_TRUE(now.has_value());
  const RejectWrite write = [&](std::string_view bytes) {
    return fileutil::AtomicWriteFileRootStrict(&*root, "a.txt", bytes, 0644).err;
  };
  RejectResult r = applyRejectCandidate(*now, false, write, taken->preview, *fresh);
  EXPECT_EQ(r.outcome, kRejectApplied) << r.reason;
  taken->CloseRetainedRoot();
  const std::string after = fileutil::testing::ReadFileOrDie(ws.path() + "/a.txt");
  EXPECT_EQ(Fp(after), preview->result_fingerprint);
  std::string want = current;
  // Eight bytes are the seven characters of agent-a and its newline. The change at l16 stays in
  // want, so undoing both hunks would fail.
  want.erase(want.find("agent-a\n"), 8);
  EXPECT_EQ(after, want);
  // The agent's other hunk is the file's only hunk now.
  auto remaining = ResolveFromDisk(ws, before);
  ASSERT_TRUE(remaining.has_value());
  ASSERT_EQ(remaining->hunk_result.hunks.size(), 1u);
  // Lines are compared and not positions: with the inserted line gone, this hunk sits one line
  // higher in the file than before.
  EXPECT_EQ(remaining->hunk_result.hunks[0].lines, fresh->hunk_result.hunks[1].lines);
  remaining->root_handle.Close();
  remaining->preview_root_handle.Close();
  (*service)->Close();
  root.reset();
  EXPECT_EQ(OpenFdCount(), baseline);
}

// Bytes that moved after the preview are refused with the reason, and nothing is written.
TEST(ServiceOnDisk, BytesChangedAfterThePreview) {
  Workspace ws;
  const std::string before = "a\nb\nc\nd\ne\n";
  const std::string current = "a\nb\nC\nd\ne\n";
  fileutil::testing::WriteFileOrDie(ws.path() + "/a.txt", current);
  auto held = ResolveFromDisk(ws, before);
  ASSERT_TRUE(held.has_value());
  // Made directly from the authority, without a service or store, because the point here is the
  // check at apply time.
  auto preview = newRejectPreview(held->hunk_result.hunks.at(0).id, *held);
  ASSERT_TRUE(preview.has_value());
  // Two lines on top move the hunk's text down by two without altering it. It no longer matches at
  // its recorded start but is found two lines below, hence context-shifted and not
  // overlapping-edit.
  fileutil::testing::WriteFileOrDie(ws.path() + "/a.txt", "new top\nand more\n" + current);
  auto root = fileutil::Root::Open(ws.path());
  ASSERT_TRUE(root.has_value());
  auto now = fileutil::ReadFileRootStrictReauthorized(&*root, "a.txt");
  ASSERT_TRUE(now.has_value());
  bool wrote = false;
  // The same authority stands on both sides, so nothing but the file's bytes can be stale.
  RejectResult r = applyRejectCandidate(
      *now, false,
      [&](std::string_view) {
        wrote = true;
        return Error();
      },
      *preview, *held);
  EXPECT_EQ(r.outcome, kRejectStale);
  EXPECT_EQ(r.reason, "context-shifted");
  EXPECT_FALSE(wrote);
}

// A file the host cannot read strictly (a link put in its place) fails the preview
// with the host's error, and no handle stays open.
TEST(ServiceOnDisk, UnreadableFileFailsThePreview) {
  Workspace ws;
  // The link's target exists and holds the very text passed as before, so the failure comes from
  // the link and not from missing or different content.
  fileutil::testing::WriteFileOrDie(ws.path() + "/elsewhere.txt", "x\n");
  ASSERT_EQ(::symlink("elsewhere.txt", (ws.path() + "/a.txt").c_str()), 0);
  const int baseline = OpenFdCount();
  int closes = 0;
  auto service = DiskService(ws, "x\n", &closes);
  ASSERT_TRUE(service.has_value());
  // The ids are made up; resolving fails before they could be compared with anything.
  auto got = (*service)->PreviewReject("tab-1", "snapshot-x", "hunk-x");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(fileutil::kErrStaleRootAuthority)) << got.error().Text();
  EXPECT_EQ((*service)->previews().EntryCount(), 0u);
  EXPECT_EQ(OpenFdCount(), baseline);
}

}  // namespace
}  // namespace kestrune::provenance
