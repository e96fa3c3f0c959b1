// Deletions meeting failures and another process: a resume whose n-th file
// operation fails (for every n: the plan, the purge, the compaction and the failure
// records all meet one) keeps its barrier and the next resume verifies it; the
// removal of a deleted source's managed files failing at each of its points is
// recorded and finished by the next resume; a process
// committing captures and assemblies while another deletes never reads the closure
// once it refreshed, and the job ends verified.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "base/test_wait.h"
#include "fileutil/test_children.h"
#include "fileutil/test_util.h"
#include "knowledge/govern/deletion_test_world.h"
#include "knowledge/source_assets.h"

namespace kestrune::knowledge::govern {
namespace {

namespace kt = knowledge::testing;

using testing::DeletionWorld;
using testing::Strings;

// Fails the n-th file operation of the store and every one after it, before it
// runs (a descriptor is still closed, so nothing leaks): a disk that went away.
void DeletionFailFromFileOp(int n) {
  static int count = 0;
  count = 0;
  auto real = detail::defaultKnowledgeStoreFileOps();
  auto& ops = detail::knowledgeStoreFileOps();
  auto failing = [n] { return ++count >= n; };
  const Error err = Errorf("injected failure at file operation %d", n);
  ops.atomic_write = [=](const std::string& p, std::string_view d, mode_t m) {
    return failing() ? err : real.atomic_write(p, d, m);
  };
  ops.rewrite = [=](const std::string& p, std::string_view d, mode_t m) {
    return failing() ? err : real.rewrite(p, d, m);
  };
  ops.mkdir = [=](const std::string& p, mode_t m) { return failing() ? err : real.mkdir(p, m); };
  ops.rename = [=](const std::string& a, const std::string& b) {
    return failing() ? err : real.rename(a, b);
  };
  ops.remove_all = [=](const std::string& p) { return failing() ? err : real.remove_all(p); };
  ops.sync_dir = [=](const std::string& p) { return failing() ? err : real.sync_dir(p); };
  ops.create_exclusive = [=](const std::string& p, mode_t m) -> Result<int> {
    if (failing()) return Fail(err);
    return real.create_exclusive(p, m);
  };
  ops.write = [=](int fd, std::string_view d) { return failing() ? err : real.write(fd, d); };
  ops.fsync = [=](int fd) { return failing() ? err : real.fsync(fd); };
  ops.close = [=](int fd) {
    Error closed = real.close(fd);
    return failing() ? err : closed;
  };
}

struct DeletionFaultsRestore {
  ~DeletionFaultsRestore() { detail::knowledgeStoreFileOps() = detail::defaultKnowledgeStoreFileOps(); }
};

// Every closure id is hidden by an unverified job or gone from the store.
void ExpectHidden(Service& s, const DeletionJob& job) {
  auto blocked = s.blockedObjectIDs();
  ASSERT_TRUE(blocked) << blocked.error().Text();
  for (const std::string& id : *job.object_ids) {
    auto obj = resolveObject(s.store(), id);
    EXPECT_TRUE(!obj || blocked->contains(id)) << id << " readable after the barrier";
  }
}

// From the n-th file operation of a resume on, the disk refuses every write. The
// job stops where the failure met it, its closure hidden, and once the disk is back
// a resume, in the same service or the next one the program opens, verifies it.
TEST(DeletionFaults, AResumeFailingFromAnyFileOperationOnIsResumedToVerified) {
  DeletionFaultsRestore restore;
  std::set<std::string> stopped_at;  // the stored phases the failures left
  bool finished = false;
  for (int n = 1; !finished && n < 2000; ++n) {
    SCOPED_TRACE("file operation " + std::to_string(n));
    DeletionWorld w;
    Service& s = w.Open();
    DeletionJob job = w.Start({"src-b"});
    DeletionFailFromFileOp(n);
    auto failed = w.Resume(job.id);
    detail::knowledgeStoreFileOps() = detail::defaultKnowledgeStoreFileOps();
    if (failed) {
      EXPECT_EQ(failed->phase, "verified");
      finished = true;
      break;
    }
    EXPECT_NE(failed.error().Text().find("injected failure at file operation"), std::string::npos)
        << failed.error().Text();
    ASSERT_FALSE(s.store().Refresh());
    DeletionJob stored;
    ASSERT_TRUE(s.store().Get("deletion_job", job.id, &stored));
    stopped_at.insert(stored.phase);
    if (stored.phase == "verified") {
      // The verification's commit was durable before a later step of it failed.
      w.ExpectGone(stored);
      continue;
    }
    ExpectHidden(s, stored);
    if (n % 2 == 0) {  // the same service resumes it
      auto done = w.Resume(job.id);
      ASSERT_TRUE(done) << done.error().Text();
      EXPECT_EQ(done->phase, "verified");
    } else {  // the next start of the program does
      Service& next = w.Open();
      EXPECT_FALSE(next.ResumeError()) << next.ResumeError().Text();
    }
    auto jobs = ListDeletionJobs(w.service(), true);
    ASSERT_TRUE(jobs && jobs->size() == 1u);
    EXPECT_EQ(jobs->at(0).phase, "verified");
    w.ExpectGone(jobs->at(0));
  }
  EXPECT_TRUE(finished);
  // Failures met the plan ("barrier" stayed), the purge ("planned"), the steps after
  // it ("committed": the failure's own record could not be written either) and the
  // verification's commit after it was durable.
  EXPECT_EQ(stopped_at, (std::set<std::string>{"barrier", "committed", "planned", "verified"}));
}

// The managed files of src-b (its current asset and one it superseded) and of src-a
// (its current one, which no deletion of src-b may touch), stored and named by the
// sources through the service as an import does.
struct DeletionAssets {
  ManagedSourceAsset kept;
  std::vector<ManagedSourceAsset> deleted;
};

DeletionAssets deletionAddAssets(Service& s) {
  auto store = [&](const std::string& bytes) {
    auto a = s.StoreSourceAsset(kt::BytesReader(bytes), "text/plain", 1024);
    EXPECT_TRUE(a) << a.error().Text();
    return a.value_or(ManagedSourceAsset{});
  };
  DeletionAssets out{store("kestrel field notes"),
                     {store("heron notes, second import"), store("heron notes")}};
  auto name = [&](const std::string& id, const ManagedSourceAsset& current, Strings superseded) {
    Source src;
    ASSERT_TRUE(s.store().Get("source", id, &src));
    src.managed_asset = current;
    src.superseded_managed_asset_ids = std::move(superseded);
    auto r = s.store().Save(Context::Background(), "", "import", "source", id, src);
    ASSERT_TRUE(r) << r.error().Text();
  };
  name("src-a", out.kept, {});
  name("src-b", out.deleted[0], {out.deleted[1].id});
  return out;
}

bool deletionAssetWhole(Service& s, const ManagedSourceAsset& a) {
  return s.OpenSourceAsset(a).has_value();
}
bool deletionAssetGone(Service& s, const ManagedSourceAsset& a) {
  struct stat st{};
  return ::lstat((s.sourceAssetsRoot() + "/" + a.id).c_str(), &st) != 0 && errno == ENOENT;
}

struct DeletionAssetHookRestore {
  ~DeletionAssetHookRestore() { detail::sourceAssetStepHook() = nullptr; }
};

// The removal of a deleted source's managed files fails at each of its points once:
// the job records the failed step and keeps its barrier, the files of the surviving
// source stay whole, each file of the deleted one is either whole or gone, and the
// next resume removes the rest and verifies. What a crash inside one asset's tree
// leaves, a link planted in place of an asset, and an assets folder that went away
// are finished the same way.
TEST(DeletionAssets, ARemovalFailingAtAnyPointIsRecordedAndTheResumeFinishesIt) {
  DeletionAssetHookRestore restore;
  fileutil::testing::TempDir outside;
  fileutil::testing::WriteFileOrDie(outside.Join("keep"), "not the knowledge base's", 0600);
  struct Case {
    const char* name;
    std::string step;  // the failing step, and which of its calls fails
    int call;
    std::string want;
    size_t removed_before;                                      // deleted assets gone at the failure
    std::function<void(Service&, const DeletionAssets&)> then;  // before the last resume
    bool kept_after = true;
  } cases[] = {
      {"the root cannot be opened", "open", 1, "open managed source asset root: injected", 0},
      {"the first asset cannot be removed", "remove", 1, "remove managed source asset: injected", 0},
      {"the second asset cannot be removed", "remove", 2, "remove managed source asset: injected", 1},
      {"the folder cannot be flushed", "sync", 1, "sync managed source asset directory: injected", 2},
      {"a crash left an asset half removed", "remove", 2, "remove managed source asset: injected", 1,
       [](Service& s, const DeletionAssets& a) {
         for (const ManagedSourceAsset& d : a.deleted) {
           const std::string file = s.sourceAssetsRoot() + "/" + d.id + "/source.bin";
           if (!deletionAssetGone(s, d)) {
             ASSERT_EQ(::unlink(file.c_str()), 0) << file;
           }
         }
       }},
      // The link itself goes; what it leads to, outside the assets folder, stays.
      {"a link planted in place of an asset", "remove", 1, "remove managed source asset: injected", 0,
       [&outside](Service& s, const DeletionAssets& a) {
         const std::string dir = s.sourceAssetsRoot() + "/" + a.deleted[0].id;
         std::filesystem::remove_all(dir);
         ASSERT_EQ(::symlink(outside.path().c_str(), dir.c_str()), 0);
       }},
      {"the assets folder went away", "remove", 1, "remove managed source asset: injected", 0,
       [](Service& s, const DeletionAssets&) { std::filesystem::remove_all(s.sourceAssetsRoot()); },
       /*kept_after=*/false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeletionWorld w;
    Service& s = w.Open();
    const DeletionAssets assets = deletionAddAssets(s);
    DeletionJob job = w.Start({"src-b"});
    Strings want_ids = {assets.deleted[0].id, assets.deleted[1].id};
    std::ranges::sort(want_ids);
    Strings job_ids = job.managed_asset_ids;
    std::ranges::sort(job_ids);
    EXPECT_EQ(job_ids, want_ids);

    detail::sourceAssetStepHook() = [step = c.step, call = c.call, n = 0](std::string_view at) mutable {
      return at == step && ++n == call ? Error::New("injected") : Error{};
    };
    auto failed = w.Resume(job.id);
    detail::sourceAssetStepHook() = nullptr;
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Text(), c.want);
    DeletionJob stored;
    ASSERT_TRUE(s.store().Get("deletion_job", job.id, &stored));
    EXPECT_EQ(stored.phase, "failed");
    EXPECT_EQ(stored.error, c.want);
    ExpectHidden(s, stored);
    EXPECT_TRUE(deletionAssetWhole(s, assets.kept));
    size_t removed = 0;
    for (const ManagedSourceAsset& d : assets.deleted) {
      const bool gone = deletionAssetGone(s, d);
      EXPECT_TRUE(gone || deletionAssetWhole(s, d)) << d.id << " is half removed";
      removed += gone ? 1 : 0;
    }
    EXPECT_EQ(removed, c.removed_before);

    if (c.then) c.then(s, assets);
    auto done = w.Resume(job.id);
    ASSERT_TRUE(done) << done.error().Text();
    EXPECT_EQ(done->phase, "verified");
    EXPECT_EQ(done->error, "");
    w.ExpectGone(*done);
    for (const ManagedSourceAsset& d : assets.deleted) EXPECT_TRUE(deletionAssetGone(s, d)) << d.id;
    if (c.kept_after) {
      EXPECT_TRUE(deletionAssetWhole(s, assets.kept));
    }
    EXPECT_EQ(fileutil::testing::ReadFileOrDie(outside.Join("keep")), "not the knowledge base's");
    Source kept;
    ASSERT_TRUE(s.store().Get("source", "src-a", &kept));
    ASSERT_TRUE(kept.managed_asset);
    EXPECT_EQ(kept.managed_asset->id, assets.kept.id);
  }
}

// A writer outside the service lock puts an object back under a closure id while a
// resume removes the files (after its purge): the verification names the object and
// fails, the object stays hidden, and the next resume plans and purges again.
TEST(DeletionVerification, AnObjectBackDuringTheResumeFailsItByNameAndTheNextResumePurgesIt) {
  DeletionAssetHookRestore restore;
  DeletionWorld w;
  Service& s = w.Open();
  deletionAddAssets(s);
  DeletionJob job = w.Start({"src-b"});
  detail::sourceAssetStepHook() = [&s](std::string_view at) {
    if (at != "open") return Error{};
    auto back =
        MakeCommitValue("knowledge_item", "item-src-b", kt::WorldItem("item-src-b", {"src-a"}, {"ev-src-a"}));
    if (!back) return back.error();
    auto r = commitValues(Context::Background(), s.store(), "", "outside writer", std::span(&*back, 1));
    return r ? Error{} : r.error();
  };
  auto failed = w.Resume(job.id);
  detail::sourceAssetStepHook() = nullptr;
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "deletion verification failed for object/item-src-b");
  ASSERT_NE(failed.error().As<DeletionJob>(), nullptr);
  auto item = s.GetKnowledgeItem("item-src-b");
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error().Text(), "knowledge object item-src-b is behind an active deletion barrier");

  auto done = w.Resume(job.id);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(done->phase, "verified");
  w.ExpectGone(*done);
}

// A capture in another process: a source of its own with its snapshot, span and item.
Error deletionOtherCapture(Service& s, int i) {
  const std::string id = "src-other-" + std::to_string(i);
  Source src = kt::WorldSource(id);
  src.lineage_id = "lineage-" + id;
  Snapshot snap =
      kt::WorldSnapshot("snap-" + id, id, "Other notes about herons, number " + std::to_string(i));
  EvidenceSpan span = kt::WorldSpan("ev-" + id, snap);
  KnowledgeItem item = kt::WorldItem("item-" + id, {id}, {span.id});
  std::vector<CommitValue> values;
  values.push_back(TRY(MakeCommitValue("source", src.id, src)));
  values.push_back(TRY(MakeCommitValue("snapshot", snap.id, snap)));
  values.push_back(TRY(MakeCommitValue("evidence_span", span.id, span)));
  values.push_back(TRY(MakeCommitValue("knowledge_item", item.id, item)));
  auto r = commitValues(Context::Background(), s.store(), "", "capture in another process", values);
  return r ? Error() : r.error();
}

// One process deletes src-b while another commits captures and, between them, an
// item citing src-b's evidence (an assembly of what it read before the barrier). The
// other process, once it refreshed, reads no closure id; the job ends verified,
// after one more resume when the other's commit came back under a closure id.
TEST(DeletionProcesses, ADeletionBesideAnotherProcessCommittingEndsVerified) {
  DeletionWorld w;
  const std::string dir = w.state_dir();
  auto outcomes = fileutil::testing::RunChildren(2, [&](int index, int out) -> int {
    auto opened = assembly::OpenService(dir);
    if (!opened) {
      fileutil::testing::Report(out, "open: " + opened.error().Text());
      return 2;
    }
    Service& s = **opened;
    if (index == 0) {
      auto job = StartDeletion(Context::Background(), s, Strings{"src-b"});
      if (!job) return fileutil::testing::Report(out, "start: " + job.error().Text()), 3;
      fileutil::testing::Report(out, "job " + job->id);
      auto done = ResumeDeletion(Context::Background(), s, job->id);
      fileutil::testing::Report(out, done ? "phase " + done->phase : "resume: " + done.error().Text());
      return 0;
    }
    for (int i = 0; i < 12; ++i) {
      if (Error err = deletionOtherCapture(s, i)) fileutil::testing::Report(out, "capture: " + err.Text());
      if (i == 4) {  // a survivor of what it read earlier, naming src-b's evidence
        KnowledgeItem late = kt::WorldItem("item-late", {"src-b"}, {"ev-src-b"});
        auto v = MakeCommitValue("knowledge_item", late.id, late);
        if (v)
          (void)commitValues(Context::Background(), s.store(), "", "late item", std::vector<CommitValue>{*v});
      }
    }
    // Waits for the other process's barrier, then reads through its own service.
    for (auto until = std::chrono::steady_clock::now() + kTestEventWait;;) {
      if (Error err = s.store().Refresh()) return fileutil::testing::Report(out, "refresh: " + err.Text()), 4;
      auto jobs = ListDeletionJobs(s, true);
      if (jobs && !jobs->empty()) {
        auto blocked = s.blockedObjectIDs();
        for (const std::string& id : *jobs->at(0).object_ids) {
          const bool hidden = (blocked && blocked->contains(id)) || !resolveObject(s.store(), id);
          if (!hidden) fileutil::testing::Report(out, "readable " + id);
        }
        auto item = s.GetKnowledgeItem("item-src-b");
        if (item) fileutil::testing::Report(out, "readable item-src-b");
        auto items = s.ListKnowledgeItems({});
        for (const KnowledgeItem& i : items.value_or(std::vector<KnowledgeItem>{}))
          if (i.id == "item-src-b") fileutil::testing::Report(out, "listed item-src-b");
        fileutil::testing::Report(out, "checked");
        return 0;
      }
      if (std::chrono::steady_clock::now() > until) return fileutil::testing::Report(out, "no job seen"), 5;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  ASSERT_EQ(outcomes.size(), 2u);
  for (const auto& o : outcomes)
    EXPECT_TRUE(o.exited_zero()) << o.status << " " << (o.lines.empty() ? "" : o.lines.back());
  for (const std::string& line : outcomes[1].lines) {
    EXPECT_FALSE(line.starts_with("readable") || line.starts_with("listed")) << line;
    EXPECT_FALSE(line.starts_with("capture:")) << line;
  }
  EXPECT_EQ(outcomes[1].lines.empty() ? "" : outcomes[1].lines.back(), "checked");

  Service& s = w.Open();
  auto jobs = ListDeletionJobs(s, true);
  ASSERT_TRUE(jobs && jobs->size() == 1u) << (jobs ? jobs->size() : 0);
  if (jobs->at(0).phase != "verified") {
    auto again = w.Resume(jobs->at(0).id);
    ASSERT_TRUE(again) << again.error().Text();
  }
  jobs = ListDeletionJobs(s, true);
  ASSERT_TRUE(jobs && jobs->size() == 1u);
  EXPECT_EQ(jobs->at(0).phase, "verified");
  w.ExpectGone(jobs->at(0));
  EXPECT_TRUE(s.GetKnowledgeItem("item-src-other-11"));
}

}  // namespace
}  // namespace kestrune::knowledge::govern
