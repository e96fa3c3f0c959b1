// Captures across processes: a child killed at each file operation of a capture's
// commit leaves all of the capture or none of it, two processes capturing into one
// store each land every capture once, and what a killed capture left half-written
// among the objects is gone once the store opens again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <set>

#include "base/format.h"
#include "fileutil/temp_file.h"
#include "fileutil/test_children.h"
#include "knowledge/capture/capture_test_world.h"
#include "knowledge/capture/pipeline.h"

namespace kestrune::knowledge::capture {
namespace {

using testing::CaptureWorldHooks;
using testing::FileRequest;

// Ends the process at the n-th file operation of the store.
void CrashAtFileOperation(int crash_at) {
  // One counter serves all the wrapped operations, so crash_at counts them together in call order:
  // with 3 and the calls mkdir, write, fsync, the first two run and the process ends before the
  // fsync. It is static because the hooks outlive this function's frame, and it is reset so that
  // each call counts from one.
  static int calls = 0;
  calls = 0;
  auto count = [crash_at] {
    // The count is taken before the real operation, so the n-th one does not happen at all. _exit
    // runs no destructors or exit handlers, so nothing gets tidied up on the way out; the parent
    // recognises status 40 as the planned crash.
    if (++calls == crash_at) ::_exit(40);
  };
  // A copy of the defaults, held by value in each hook below. Wrapping these and not the current
  // table keeps a second call from stacking one counter on another.
  auto real = detail::defaultKnowledgeStoreFileOps();
  auto& ops = detail::knowledgeStoreFileOps();
  ops.atomic_write = [=](const std::string& p, std::string_view d, mode_t m) {
    count();
    return real.atomic_write(p, d, m);
  };
  ops.mkdir = [=](const std::string& p, mode_t m) {
    count();
    return real.mkdir(p, m);
  };
  ops.rename = [=](const std::string& a, const std::string& b) {
    count();
    return real.rename(a, b);
  };
  ops.remove_all = [=](const std::string& p) {
    count();
    return real.remove_all(p);
  };
  ops.sync_dir = [=](const std::string& p) {
    count();
    return real.sync_dir(p);
  };
  ops.create_exclusive = [=](const std::string& p, mode_t m) {
    count();
    return real.create_exclusive(p, m);
  };
  ops.write = [=](int fd, std::string_view d) {
    count();
    return real.write(fd, d);
  };
  ops.fsync = [=](int fd) {
    count();
    return real.fsync(fd);
  };
  ops.close = [=](int fd) {
    count();
    return real.close(fd);
  };
}

// Returns null when either the store or the service fails to open, which children turn into exit
// code 2 and the tests assert against.
std::unique_ptr<Service> CrashOpenService(const std::string& state_dir) {
  auto store = OpenForStateDir(state_dir);
  if (!store) return nullptr;
  auto service = NewService(std::move(*store), CaptureWorldHooks());
  return service ? std::move(*service) : nullptr;
}

// The fixed operation id lets a later call replay the killed capture, and the fixed location lets
// the test work out the source id. The literal compile adds a knowledge item to the same commit,
// giving the test a second record that must appear or be absent together with the source.
CaptureRequest CrashRequest() {
  CaptureRequest r = FileRequest("Crash-safe capture. Everything or nothing.", "Crash");
  r.location = "/crash.md";
  r.operation_id = "op-crash-capture";
  r.compile_literal = true;
  return r;
}

// Each round uses a fresh directory and moves the crash one operation further, until the child
// gets through the whole capture without reaching its crash point.
TEST(CaptureCrash, AKilledCaptureLeavesAllOrNothing) {
  for (int crash_at = 1;; ++crash_at) {
    SCOPED_TRACE(crash_at);
    fileutil::testing::TempDir tmp;
    const std::string state = tmp.path();
    {
      // An earlier commit means the crash hits a store already in use. The service is closed at
      // the end of this block, before the child opens the same directory.
      auto service = CrashOpenService(state);
      ASSERT_TRUE(service);
      ASSERT_TRUE(capture::Capture(Context::Background(), *service, FileRequest("an earlier capture")));
    }
    auto outcomes = fileutil::testing::RunChildren(1, [&](int, int out) -> int {
      auto service = CrashOpenService(state);
      if (!service) return 2;
      // Installed after the open, so the count starts with the capture's own operations. The hooks
      // live in the child's memory only, and the parent goes on with the real ones.
      CrashAtFileOperation(crash_at);
      auto got = capture::Capture(Context::Background(), *service, CrashRequest());
      fileutil::testing::Report(out, got ? "captured" : got.error().Text());
      return got ? 0 : 3;
    });
    ASSERT_EQ(outcomes.size(), 1u);
    const bool finished = outcomes[0].exited_zero();
    // Only a clean finish or the planned exit passes. A child that could not open the store (2) or
    // whose capture returned an error (3) fails here and is not taken for a crash.
    ASSERT_TRUE(finished || (WIFEXITED(outcomes[0].status) && WEXITSTATUS(outcomes[0].status) == 40))
        << outcomes[0].status << (outcomes[0].lines.empty() ? "" : outcomes[0].lines[0]);

    auto service = CrashOpenService(state);
    ASSERT_TRUE(service);
    StoreStatus st = service->GetStoreStatus();
    EXPECT_FALSE(st.read_only) << st.issue;
    const std::string source_id = stableID("source", {"file", "/crash.md"});
    // The stored operation result decides which outcome to expect. A child killed late may already
    // have committed, so landed can be true when finished is false, but a finished child must have
    // landed.
    const bool landed = service->store().OperationResult("op-crash-capture").has_value();
    auto source = service->store().Get("source", source_id);
    EXPECT_EQ(source.has_value(), landed) << "the source exactly when the commit landed";
    auto items = service->store().List("knowledge_item");
    ASSERT_TRUE(items.has_value());
    EXPECT_EQ(items->size(), landed ? 1u : 0u);
    if (finished) {
      EXPECT_TRUE(landed);
    }
    // The earlier capture leaves the sequence at 1. If the kill came before the commit landed, the
    // retry moves it from 1 to 2; if after, it is already 2 and the retry returns the stored
    // result without moving it.
    const uint64_t before = st.sequence;
    auto again = capture::Capture(Context::Background(), *service, CrashRequest());
    ASSERT_TRUE(again.has_value()) << again.error().Text();
    EXPECT_EQ(again->commit.duplicate, landed);
    EXPECT_EQ(service->GetStoreStatus().sequence, landed ? before : before + 1);
    auto third = capture::Capture(Context::Background(), *service, CrashRequest());
    ASSERT_TRUE(third.has_value()) << third.error().Text();
    EXPECT_TRUE(third->commit.duplicate) << "the capture is stored once";
    // Leaves only after the uninterrupted round has been through the same checks as the others.
    if (finished) break;
    // Bounds the loop, so a capture that never gets past its crash point fails the test and does
    // not run forever.
    ASSERT_LT(crash_at, 200);
  }
}

// The names below the store's objects folder: its object files and any temporaries.
struct ObjectFolder {
  std::set<std::string> objects;
  std::set<std::string> temporaries;
};
// A missing folder sets ec and gives two empty sets; an error while stepping ends the walk with
// the names found so far.
ObjectFolder ListObjectFolder(const std::string& root) {
  ObjectFolder out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root + "/objects", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    // Names keep their subfolder, as in "ab/name.json". One containing ".json.tmp-" counts as a
    // temporary and every other regular file as an object.
    const std::string name = std::filesystem::relative(it->path(), root + "/objects").string();
    (name.find(".json.tmp-") != std::string::npos ? out.temporaries : out.objects).insert(name);
  }
  return out;
}

// Opens the store just to learn its root and closes it again on return; an empty string means the
// open failed.
std::string StoreRootOf(const std::string& state_dir) {
  auto service = CrashOpenService(state_dir);
  return service ? service->store().Root() : "";
}

// A capture killed with SIGKILL anywhere, over and over, and the store opened after
// each: no temporary stays among the objects, nothing else there is touched, and the
// store takes the next capture.
TEST(CaptureCrash, KilledCapturesLeaveNoObjectTemporaries) {
  fileutil::testing::TempDir tmp;
  const std::string state = tmp.path();
  const std::string root = StoreRootOf(state);
  ASSERT_FALSE(root.empty());
  // The fixed seed repeats the same random draws on each run, though where a kill lands still
  // depends on timing.
  std::mt19937 rng(242);
  int left_by_kills = 0;
  // All rounds share one store, so anything a round fails to clean up or damages is still there
  // for the next.
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    fileutil::testing::ChildOutcome o = fileutil::testing::RunAndKillChild(
        [&](int, int out) -> int {
          auto service = CrashOpenService(state);
          if (!service) return 2;
          fileutil::testing::Report(out, "capturing");
          // The child never leaves this loop by itself, so any ending other than the kill, such as
          // the early return 2, fails the killed check below.
          for (int n = 0;; ++n) {
            // Long material, so that a kill often falls inside an object's write.
            CaptureRequest r = FileRequest(Sprintf("Round %d, file %d. %s", round, n, std::string(200000, 'x')), "Kill");
            r.location = Sprintf("/kill/%d/%d.md", round, n);
            (void)capture::Capture(Context::Background(), *service, r);
          }
        },
        40000, rng);
    ASSERT_TRUE(o.killed()) << o.status;
    // Must be listed before the service is opened, because that open is what removes the
    // temporaries.
    const ObjectFolder before = ListObjectFolder(root);
    left_by_kills += static_cast<int>(before.temporaries.size());
    auto service = CrashOpenService(state);
    ASSERT_TRUE(service);
    const ObjectFolder after = ListObjectFolder(root);
    // The streamed name is evaluated only when the check fails, that is when the set has a first
    // element to read.
    EXPECT_TRUE(after.temporaries.empty()) << *after.temporaries.begin();
    EXPECT_EQ(after.objects, before.objects) << "the open touches only temporaries";
    StoreStatus st = service->GetStoreStatus();
    EXPECT_FALSE(st.read_only) << st.issue;
    CaptureRequest r = FileRequest(Sprintf("After round %d.", round), "After");
    r.location = Sprintf("/after/%d.md", round);
    auto got = capture::Capture(Context::Background(), *service, r);
    ASSERT_TRUE(got) << got.error().Text();
  }
  // How often the kills fell inside a write varies with the machine; the rows below
  // leave one there for certain.
  RecordProperty("temporaries_left_by_kills", left_by_kills);
}

// A writer killed while its object's temporary is written (the temporary made by the
// store's own durable write, held by the writer's lock), and a live writer's
// temporary beside it: the open removes the dead writer's and keeps the live one's.
TEST(CaptureCrash, OpenSweepsADeadWritersObjectTemporaryAndKeepsALiveOnes) {
  fileutil::testing::TempDir tmp;
  const std::string state = tmp.path();
  std::string root;
  uint64_t sequence_before = 0;
  {
    // Closed before the child starts. The sequence read here is the baseline that shows later that
    // the cut capture added no commit.
    auto first = CrashOpenService(state);
    ASSERT_TRUE(first);
    root = first->store().Root();
    sequence_before = first->GetStoreStatus().sequence;
  }
  std::mt19937 rng(7);
  fileutil::testing::ChildOutcome o = fileutil::testing::RunAndKillChild(
      [&](int, int out) -> int {
        auto service = CrashOpenService(state);
        if (!service) return 2;
        auto real = detail::defaultKnowledgeStoreFileOps();
        // Only writes of objects are diverted; other files still go through the real write, so the
        // capture runs normally up to its first object.
        detail::knowledgeStoreFileOps().atomic_write = [out, real](const std::string& p, std::string_view d,
                                                                   mode_t m) -> Error {
          if (p.find("/objects/") == std::string::npos) return real.atomic_write(p, d, m);
          // Half of the object written into the temporary, and the writer stops there.
          const std::string dir = std::filesystem::path(p).parent_path().string();
          // An error from mkdir is let pass when the directory is there anyway, since the shard
          // may already exist.
          if (Error err = real.mkdir(dir, 0700); err && !std::filesystem::is_directory(dir)) return err;
          int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
          if (dirfd < 0) return Error::New("open the shard");
          auto made = fileutil::detail::CreateLockedTemp(
              dirfd, dir, fileutil::detail::StrictTempNames(std::filesystem::path(p).filename().string()), 0600);
          if (made.err || made.exhausted) return Error::New("make the temporary");
          (void)made.temp.file().Write(d.substr(0, d.size() / 2));
          // Reported only once the half is on disk, so this line in the outcome proves that the
          // kill came after the temporary was made and filled.
          fileutil::testing::Report(out, "half written");
          // Never returning keeps the temporary's handle open and its lock held until the kill,
          // when the kernel drops the lock and the file stays behind. The loop is needed because
          // pause returns after a handled signal.
          for (;;) ::pause();
        };
        (void)capture::Capture(Context::Background(), *service, FileRequest("Material cut off mid-write.", "Cut"));
        // Reached only if the capture came back without stalling in the hook; the killed check
        // then fails.
        return 3;
      },
      0, rng);
  ASSERT_TRUE(o.killed()) << o.status;
  ASSERT_EQ(o.lines, std::vector<std::string>{"half written"});
  const ObjectFolder killed = ListObjectFolder(root);
  // Exactly one, because the capture is stuck in its first object write and cannot begin another.
  ASSERT_EQ(killed.temporaries.size(), 1u);

  // A live writer's temporary of another object, locked as the store's writes lock theirs.
  const std::string live_dir = root + "/objects/ab";
  std::filesystem::create_directories(live_dir);
  // The name comes from the same generator as the child's temporary, so the two differ to the
  // sweep only in whether a lock is held.
  const std::string live_name = fileutil::detail::StrictTempNames(std::string(64, 'a') + ".json").Slot(0);
  const int live = ::open((live_dir + "/" + live_name).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(live, 0);
  // A flock belongs to the open file description, so it also blocks a separate open of the file
  // within this same process. That lets the test play the live writer while it opens the store
  // itself.
  ASSERT_EQ(::flock(live, LOCK_EX | LOCK_NB), 0);

  auto service = CrashOpenService(state);
  ASSERT_TRUE(service);
  const ObjectFolder after = ListObjectFolder(root);
  EXPECT_EQ(after.temporaries, std::set<std::string>{"ab/" + live_name}) << "only the live writer's temporary stays";
  EXPECT_EQ(after.objects, killed.objects);
  StoreStatus st = service->GetStoreStatus();
  EXPECT_FALSE(st.read_only) << st.issue;
  EXPECT_EQ(st.sequence, sequence_before) << "the cut capture committed nothing";
  auto got = capture::Capture(Context::Background(), *service, FileRequest("Material cut off mid-write.", "Cut"));
  ASSERT_TRUE(got) << got.error().Text();
  ::close(live);
  // Once its writer is gone, the next open removes that one too.
  service.reset();
  // The service opened here is destroyed at the end of the statement; its open alone must have
  // removed the file, now that closing the descriptor has released the lock.
  ASSERT_TRUE(CrashOpenService(state));
  EXPECT_TRUE(ListObjectFolder(root).temporaries.empty());
}

TEST(CaptureCrash, TwoProcessesCaptureIntoOneStore) {
  fileutil::testing::TempDir tmp;
  const std::string state = tmp.path();
  // Creates the store and closes it again, so both children open an existing one.
  ASSERT_TRUE(CrashOpenService(state));
  constexpr int kPerChild = 12;
  auto outcomes = fileutil::testing::RunChildren(2, [&](int index, int out) -> int {
    auto service = CrashOpenService(state);
    if (!service) return 2;
    for (int n = 0; n < kPerChild; ++n) {
      // Text and location carry the writer's index and the item number, so no two captures of the
      // test share a source.
      CaptureRequest r = FileRequest(Sprintf("Material %d of writer %d.", n, index), "Shared");
      r.location = Sprintf("/writer-%d/%d.md", index, n);
      auto got = capture::Capture(Context::Background(), *service, r);
      if (!got) {
        fileutil::testing::Report(out, got.error().Text());
        return 3;
      }
      // Repeating it must not commit it twice.
      auto again = capture::Capture(Context::Background(), *service, r);
      // The request is passed by copy, so the second call gets exactly the same one and must be
      // answered from the first commit.
      if (!again || !again->commit.duplicate) {
        fileutil::testing::Report(out, again ? "committed twice" : again.error().Text());
        return 4;
      }
    }
    return 0;
  });
  ASSERT_EQ(outcomes.size(), 2u);
  for (const auto& o : outcomes) EXPECT_TRUE(o.exited_zero()) << (o.lines.empty() ? "" : o.lines[0]);
  auto store = OpenForStateDir(state);
  ASSERT_TRUE(store.has_value());
  StoreStatus st = (*store)->Status();
  EXPECT_FALSE(st.read_only) << st.issue;
  // Two writers with 12 captures each make 24 commits out of 48 calls. A lost commit would leave
  // the number lower, and a repeat committed twice would raise it.
  EXPECT_EQ(st.sequence, static_cast<uint64_t>(2 * kPerChild));
  EXPECT_EQ(st.operation_count, 2 * kPerChild);
  auto sources = (*store)->List("source");
  ASSERT_TRUE(sources.has_value());
  EXPECT_EQ(sources->size(), static_cast<size_t>(2 * kPerChild));
}

}  // namespace
}  // namespace kestrune::knowledge::capture
