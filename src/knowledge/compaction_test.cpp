/*
 * Builds small stores on disk, compacts them and inspects the resulting files as well as the
 * answers of the Store. Most tests start from the same four commits, whose live, superseded and
 * purged objects are known by their hashes. Failures are injected through the store's global file
 * operations and manifest bound, which a guard resets at the end of each scope. After a failure
 * the tests check whether the old history is intact or the journal remains, and that the store can
 * then be reopened, compacted or committed to. The last test writes journals by hand to see Open
 * refuse them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/filepath.h"
#include "base/format.h"
#include "fileutil/test_util.h"
#include "knowledge/ids.h"
#include "knowledge/store.h"
#include "knowledge/validation_fixtures.h"

namespace kestrune::knowledge {
namespace {

using fileutil::testing::Exists;
using fileutil::testing::ListNames;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;

// The same id and title must give the same payload bytes, since the tests call this again to work
// out the hash, and so the file path, of an object stored earlier.
Mutation CompactionTestUpsert(const std::string& id, const std::string& title) {
  Source src = testing::ValidSource(id);
  src.title = title;
  auto m = NewUpsert("source", id, src);
  EXPECT_TRUE(m.has_value()) << m.error().Text();
  return *m;
}

// Hands back the result without judging it, because some tests expect the commit to be refused.
Result<CommitResult> CompactionTestCommit(Store& store, const std::string& op, std::vector<Mutation> mutations) {
  CommitRequest r;
  r.operation_id = op;
  r.mutations = std::move(mutations);
  return store.Commit(Context::Background(), r);
}

// The file operations and the manifest bound are process-wide, so they have to be reset even when
// an ASSERT leaves the test early; otherwise later tests would inherit the injected failure.
struct CompactionTestOpsGuard {
  ~CompactionTestOpsGuard() {
    detail::knowledgeStoreFileOps() = detail::defaultKnowledgeStoreFileOps();
    detail::knowledgeManifestWriteBound() = kMaxManifestBytes;
  }
};

// Four commits: two live sources (one superseded once) and one purged.
std::unique_ptr<Store> CompactionTestStore(const std::string& root) {
  auto store = Store::Open(root);
  EXPECT_TRUE(store) << store.error().Text();
  EXPECT_TRUE(CompactionTestCommit(**store, "op-1", {CompactionTestUpsert("source-1", "old")}));
  EXPECT_TRUE(CompactionTestCommit(**store, "op-2", {CompactionTestUpsert("source-2", "two")}));
  // One commit both replaces source-1 and adds source-3. After the purge in op-4, four object
  // files have been written but only "new" and "two" are live.
  EXPECT_TRUE(CompactionTestCommit(**store, "op-3", {CompactionTestUpsert("source-1", "new"),
                                                     CompactionTestUpsert("source-3", "gone")}));
  EXPECT_TRUE(CompactionTestCommit(**store, "op-4", {*NewPurge("source", "source-3")}));
  return std::move(*store);
}

TEST(KnowledgeCompaction, KeepsSequenceOperationsAndLivePayloads) {
  TempDir tmp;
  std::string root = tmp.Join("store");
  {
    auto empty = Store::Open(tmp.Join("empty"));
    ASSERT_TRUE(empty);
    // Compact returns an Error, so false means success here. A store at sequence 0 is left alone,
    // which the empty commits directory confirms.
    EXPECT_FALSE((*empty)->Compact(Context::Background(), "op-c", "nothing"));
    EXPECT_EQ(ListNames(tmp.Join("empty") + "/commits").size(), 0u);
  }
  auto store = CompactionTestStore(root);
  ASSERT_TRUE(store);
  StoreStatus before = store->Status();
  // Objects are stored under the hash of their payload, so the paths can be worked out without
  // asking the store which objects it holds.
  std::string live1 = store->objectPath(hashBytes(CompactionTestUpsert("source-1", "new").value));
  std::string live2 = store->objectPath(hashBytes(CompactionTestUpsert("source-2", "two").value));
  std::string old1 = store->objectPath(hashBytes(CompactionTestUpsert("source-1", "old").value));
  std::string gone = store->objectPath(hashBytes(CompactionTestUpsert("source-3", "gone").value));
  std::string bytes1 = ReadFileOrDie(live1), bytes2 = ReadFileOrDie(live2);
  ASSERT_TRUE(Exists(old1) && Exists(gone));

  // The colon has to be turned into a dash for the directory names, and the spaces around the
  // reason have to be trimmed; the last manifest is searched for the plain word below.
  ASSERT_FALSE(store->Compact(Context::Background(), "op:compact", "  tidy  "));
  StoreStatus after = store->Status();
  EXPECT_FALSE(after.read_only) << after.issue;
  EXPECT_EQ(after.sequence, before.sequence);
  // The manifests were rewritten, so the chain hash must differ although the sequence does not.
  EXPECT_NE(after.chain_hash, before.chain_hash);
  EXPECT_EQ(after.object_count, 2);
  // All four operation ids still resolve to their own sequence, even though the first three
  // manifests no longer carry mutations.
  for (int n = 1; n <= 4; ++n) {
    auto rec = store->OperationResult(Sprintf("op-%d", n));
    ASSERT_TRUE(rec) << n;
    EXPECT_EQ(rec->sequence, static_cast<uint64_t>(n));
  }
  EXPECT_EQ(ReadFileOrDie(live1), bytes1);
  EXPECT_EQ(ReadFileOrDie(live2), bytes2);
  // The superseded and the purged payload are really gone from disk, not merely without a pointer.
  EXPECT_FALSE(Exists(old1));
  EXPECT_FALSE(Exists(gone));
  EXPECT_FALSE(Exists(root + "/COMPACTION.json"));
  // The exact listing proves that no staging directory, set-aside directory or journal was left
  // behind.
  EXPECT_EQ(ListNames(root), (std::vector<std::string>{"HEAD", "HEAD.kestrune.lock", "commits", "jobs", "objects",
                                                        "projections", "quarantine"}));
  std::string last = ReadFileOrDie(root + "/commits/00000000000000000004/manifest.json");
  EXPECT_NE(last.find("\"reason\": \"tidy\""), std::string::npos);
  // Live objects of one type are listed by id in the head manifest.
  EXPECT_LT(last.find("\"id\": \"source-1\""), last.find("\"id\": \"source-2\""));
  // Earlier manifests keep their operation but no mutations, which the encoder writes as null.
  EXPECT_NE(ReadFileOrDie(root + "/commits/00000000000000000001/manifest.json").find("\"mutations\": null"),
            std::string::npos);

  // A repeat of an older operation is now a different manifest; the store reopens and commits.
  auto repeat = CompactionTestCommit(*store, "op-1", {CompactionTestUpsert("source-1", "old")});
  ASSERT_FALSE(repeat);
  EXPECT_EQ(repeat.error().Text(), "knowledge operation op-1 was already committed with a different manifest");
  // A second Store reads everything from disk, so an equal chain hash shows that HEAD and the
  // rewritten manifests agree.
  auto reopened = Store::Open(root);
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->Status().chain_hash, after.chain_hash);
  auto next = CompactionTestCommit(**reopened, "op-5", {CompactionTestUpsert("source-5", "five")});
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(next->sequence, 5u);
}

TEST(KnowledgeCompaction, RefusalsLeaveTheStoreAsItWas) {
  CompactionTestOpsGuard guard;
  TempDir tmp;
  std::string root = tmp.Join("store");
  auto store = CompactionTestStore(root);
  ASSERT_TRUE(store);
  // Kept so that the refusals below can be shown to leave HEAD byte for byte as it was.
  std::string head = ReadFileOrDie(root + "/HEAD");

  Error bad_id = store->Compact(Context::Background(), "a..b", "");
  EXPECT_EQ(bad_id.Text(), "knowledge compaction operation: knowledge identifier \"a..b\" is unsafe");

  // Made by hand, without a journal, to look like a preparation that was stopped halfway.
  std::filesystem::create_directories(root + "/commits.new-op-c");
  Error exists = store->Compact(Context::Background(), "op-c", "");
  EXPECT_EQ(exists.Text(), "knowledge compaction path already exists: commits.new-op-c");
  // A leftover from a stopped preparation is cleared by the next Open.
  ASSERT_TRUE(Store::Open(root));
  EXPECT_FALSE(Exists(root + "/commits.new-op-c"));

  // The bound is lowered so that a manifest exceeds it. The objects are already staged when
  // manifests are measured, so this also checks that abandoning removes both directories.
  detail::knowledgeManifestWriteBound() = 300;
  Error big = store->Compact(Context::Background(), "op-c", "");
  EXPECT_EQ(big.Text(), "knowledge compaction manifest exceeds 300 bytes");
  detail::knowledgeManifestWriteBound() = kMaxManifestBytes;
  EXPECT_FALSE(Exists(root + "/commits.new-op-c"));
  EXPECT_FALSE(Exists(root + "/objects.new-op-c"));
  EXPECT_EQ(ReadFileOrDie(root + "/HEAD"), head);
  EXPECT_EQ(store->Status().object_count, 2);

  // Damages the store for good, so it comes last. Compact reloads before it prepares anything,
  // finds the broken manifest and refuses as read-only.
  WriteFileOrDie(root + "/commits/00000000000000000002/manifest.json", "{", 0600);
  Error ro = store->Compact(Context::Background(), "op-c", "");
  EXPECT_TRUE(ro.Is(kErrStoreReadOnly)) << ro.Text();
}

// A publication that fails after the journal is durable is finished by the next
// reload, here the next commit's, and by Open.
TEST(KnowledgeCompaction, FailedPublicationIsFinishedForward) {
  for (bool by_open : {false, true}) {
    SCOPED_TRACE(by_open);
    CompactionTestOpsGuard guard;
    TempDir tmp;
    std::string root = tmp.Join("store");
    auto store = CompactionTestStore(root);
    ASSERT_TRUE(store);
    auto real = detail::defaultKnowledgeStoreFileOps();
    // Fails only the rename that moves the staged commits into place. By then both live
    // directories have been set aside, so the store is caught without a "commits" directory, as
    // checked below.
    detail::knowledgeStoreFileOps().rename = [real](const std::string& a, const std::string& b) -> Error {
      if (b.ends_with("/commits")) return Error::New(std::strerror(EIO));
      return real.rename(a, b);
    };
    Error err = store->Compact(Context::Background(), "op-c", "");
    EXPECT_TRUE(err.Text().starts_with("knowledge publish compaction: ")) << err.Text();
    EXPECT_TRUE(Exists(root + "/COMPACTION.json"));
    EXPECT_FALSE(Exists(root + "/commits"));
    // The real operations must be back before the recovery, which repeats the very rename that
    // failed.
    detail::knowledgeStoreFileOps() = real;
    std::unique_ptr<Store> use;
    if (by_open) {
      auto opened = Store::Open(root);
      ASSERT_TRUE(opened) << opened.error().Text();
      use = std::move(*opened);
    } else {
      // The same Store goes on being used: its next commit reloads, meets the journal and finishes
      // the publication first.
      use = std::move(store);
    }
    auto next = CompactionTestCommit(*use, "op-5", {CompactionTestUpsert("source-5", "five")});
    ASSERT_TRUE(next) << next.error().Text();
    EXPECT_EQ(next->sequence, 5u);
    EXPECT_FALSE(Exists(root + "/COMPACTION.json"));
    // The same seven names that the first test lists one by one.
    EXPECT_EQ(ListNames(root).size(), 7u);
    // Two live sources from before the compaction and source-5.
    EXPECT_EQ(use->Status().object_count, 3);
  }
}

// A full disk at each step of a compaction: before the journal is durable the store is
// left as it was, without staging directories or journal; at the publication the
// journal stays and the next Open finishes it. Either way a retry of the same
// operation id compacts.
TEST(KnowledgeCompaction, DiskFullAtEachStepLeavesARetryableStore) {
  auto enospc = [] { return Error::New(std::strerror(ENOSPC)); };
  struct Case {
    const char* name;
    std::function<void(const std::string& root, detail::KnowledgeStoreFileOps&)> inject;
    std::string prefix;
    bool journal_stays;
  };
  // Wraps both ways of writing a file, since HEAD may be rewritten in place instead of through a
  // temporary. Everything is captured by copy because the wrappers outlive this call.
  auto fail_write_where = [&](std::function<bool(const std::string&)> match) {
    return [=](const std::string&, detail::KnowledgeStoreFileOps& ops) {
      // The original is copied out before the member is replaced; otherwise the wrapper would end
      // up calling itself.
      auto real = ops.atomic_write;
      ops.atomic_write = [=](const std::string& path, std::string_view data, mode_t perm) {
        if (match(path)) return enospc();
        return real(path, data, perm);
      };
      auto real_rewrite = ops.rewrite;
      ops.rewrite = [=](const std::string& path, std::string_view data, mode_t perm) {
        if (match(path)) return enospc();
        return real_rewrite(path, data, perm);
      };
    };
  };
  const Case cases[] = {
      {"staged object", fail_write_where([](const std::string& p) { return p.find("/objects.new-") != std::string::npos; }),
       "No space left on device", false},
      {"staged manifest",
       fail_write_where([](const std::string& p) { return p.find("/commits.new-") != std::string::npos; }),
       "No space left on device", false},
      {"journal", fail_write_where([](const std::string& p) { return p.ends_with("/COMPACTION.json"); }),
       "knowledge write compaction journal: No space left on device", false},
      {"root flush after the journal",
       [&](const std::string& root, detail::KnowledgeStoreFileOps& ops) {
         auto real = ops.sync_dir;
         ops.sync_dir = [=](const std::string& dir) {
           // The root is flushed several times in a compaction. A journal without a set-aside
           // commits directory exists only at the flush that makes the journal durable, so just
           // that one fails.
           if (dir == root && Exists(root + "/COMPACTION.json") && !Exists(root + "/commits.old-op-c")) return enospc();
           return real(dir);
         };
       },
       "No space left on device", false},
      {"HEAD at publication", fail_write_where([](const std::string& p) { return p.ends_with("/HEAD"); }),
       "knowledge publish compaction: No space left on device", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompactionTestOpsGuard guard;
    TempDir tmp;
    std::string root = tmp.Join("store");
    auto store = CompactionTestStore(root);
    ASSERT_TRUE(store);
    StoreStatus before = store->Status();
    std::string head = ReadFileOrDie(root + "/HEAD");
    // Injected after the four commits, so that only the compaction meets the full disk.
    c.inject(root, detail::knowledgeStoreFileOps());
    Error err = store->Compact(Context::Background(), "op-c", "");
    // Reset before the checks, because reopening and retrying below need working writes.
    detail::knowledgeStoreFileOps() = detail::defaultKnowledgeStoreFileOps();
    ASSERT_TRUE(err);
    // A longer prefix has to open the message, while the bare system text may stand anywhere in
    // it, since the failing step can add words in front.
    EXPECT_TRUE(err.Text().starts_with(c.prefix) || (c.prefix == "No space left on device" &&
                                                      err.Text().find(c.prefix) != std::string::npos))
        << err.Text();
    EXPECT_EQ(Exists(root + "/COMPACTION.json"), c.journal_stays);
    // Without a journal nothing was published, so the staging directories must be gone and both
    // HEAD and the Store's chain hash unchanged.
    if (!c.journal_stays) {
      EXPECT_FALSE(Exists(root + "/commits.new-op-c"));
      EXPECT_FALSE(Exists(root + "/objects.new-op-c"));
      EXPECT_EQ(ReadFileOrDie(root + "/HEAD"), head);
      EXPECT_EQ(store->Status().chain_hash, before.chain_hash);
    }
    // In the HEAD row this Open finishes the publication; in the other rows it finds the old
    // history untouched. The checks that follow hold for both.
    auto reopened = Store::Open(root);
    ASSERT_TRUE(reopened) << reopened.error().Text();
    EXPECT_FALSE((*reopened)->Status().read_only) << (*reopened)->Status().issue;
    EXPECT_FALSE(Exists(root + "/COMPACTION.json"));
    EXPECT_EQ((*reopened)->Status().sequence, before.sequence);
    // Reuses the same operation id, so any directory left under its suffix would make this fail
    // with "path already exists". In the HEAD row it compacts a history that has already been
    // compacted.
    Error retry = (*reopened)->Compact(Context::Background(), "op-c", "");
    ASSERT_FALSE(retry) << retry.Text();
    EXPECT_EQ((*reopened)->Status().object_count, 2);
    EXPECT_EQ((*reopened)->Status().sequence, before.sequence);
    EXPECT_EQ(ListNames(root).size(), 7u);
    auto next = CompactionTestCommit(**reopened, "op-5", {CompactionTestUpsert("source-5", "five")});
    ASSERT_TRUE(next) << next.error().Text();
    EXPECT_EQ(next->sequence, 5u);
  }
}

TEST(KnowledgeCompaction, UnsafeOrIncompleteJournalsStopOpen) {
  struct Case {
    std::string new_commits;
    bool remove_commits;
    std::string want;
  };
  // The first name has a permitted prefix but leads out of the root, the second has no permitted
  // prefix, and the third is well formed but names a directory that does not exist.
  const Case cases[] = {
      {"commits.new-x/../../etc", false, "unsafe knowledge compaction path \"commits.new-x/../../etc\""},
      {"elsewhere", false, "unsafe knowledge compaction path \"elsewhere\""},
      {"commits.new-x", true, "compaction has neither current nor prepared commits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.new_commits);
    TempDir tmp;
    std::string root = tmp.Join("store");
    // Opened once only to create the directory layout that the journal will refer to.
    ASSERT_TRUE(Store::Open(root));
    // With "commits" removed and no "commits.new-x" to replace it, the recovery has nothing to
    // publish.
    if (c.remove_commits) std::filesystem::remove_all(root + "/commits");
    // The journal is otherwise complete, with version 1 in both places and valid names, so the
    // row's own name or the removed directory decides the error.
    WriteFileOrDie(root + "/COMPACTION.json",
                   "{\"schemaVersion\":1,\"operationId\":\"x\",\"newCommits\":\"" + c.new_commits +
                       "\",\"newObjects\":\"objects.new-x\",\"oldCommits\":\"commits.old-x\",\"oldObjects\":"
                       "\"objects.old-x\",\"newHead\":{\"schemaVersion\":1,\"sequence\":0,\"chainHash\":\"\","
                       "\"updatedAt\":\"0001-01-01T00:00:00Z\"},\"createdAt\":\"2026-01-01T00:00:00Z\"}",
                   0600);
    auto opened = Store::Open(root);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace kestrune::knowledge
