// An apply and a rollback killed at each file operation of their commit: a fresh
// process finds the store as it was before or as the commit left it, never a mix,
// and the same call then completes once.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "fileutil/test_children.h"
#include "knowledge/compile/apply_test_world.h"
#include "knowledge/compile/compilation_rollback.h"

namespace kestrune::knowledge::compile {
namespace {

using testing::ApplyWorld;
using testing::WorldMust;

// Ends the process at the n-th file operation of the store.
void ApplyCrashAt(int crash_at) {
  // Static, so the count outlives this function and the closures can share it. It is raised before
  // the real operation: with crash_at 3, two operations finish and the third never starts.
  static int calls = 0;
  calls = 0;
  auto count = [crash_at] {
    // _exit skips destructors and exit handlers, as a kill would; CrashAtEachOperation recognises
    // the status 40.
    if (++calls == crash_at) ::_exit(40);
  };
  auto real = knowledge::detail::defaultKnowledgeStoreFileOps();
  auto& ops = knowledge::detail::knowledgeStoreFileOps();
  // Each closure keeps its own copy of real, a local that is gone once this function returns.
  ops.atomic_write = [=](const std::string& p, std::string_view d, mode_t m) { return count(), real.atomic_write(p, d, m); };
  ops.mkdir = [=](const std::string& p, mode_t m) { return count(), real.mkdir(p, m); };
  ops.rename = [=](const std::string& a, const std::string& b) { return count(), real.rename(a, b); };
  ops.remove_all = [=](const std::string& p) { return count(), real.remove_all(p); };
  ops.sync_dir = [=](const std::string& p) { return count(), real.sync_dir(p); };
  ops.create_exclusive = [=](const std::string& p, mode_t m) { return count(), real.create_exclusive(p, m); };
  ops.write = [=](int fd, std::string_view d) { return count(), real.write(fd, d); };
  ops.fsync = [=](int fd) { return count(), real.fsync(fd); };
  ops.close = [=](int fd) { return count(), real.close(fd); };
}

// A service over a copy of the state directory, as another process opens it.
struct CrashCopy {
  fileutil::testing::TempDir dir;
  FakeClock clock;

  CrashCopy(const std::string& from, const Time& now) : clock(now) {
    std::filesystem::copy(from, dir.path(), std::filesystem::copy_options::recursive);
  }
  // Returns null instead of asserting, so a child can report a failed open through its exit
  // status.
  std::unique_ptr<Service> Open() {
    auto store = OpenForStateDir(dir.path());
    if (!store) return nullptr;
    auto service = NewService(std::move(*store), testing::MaterialHooks(std::make_shared<uint64_t>(0)));
    if (!service) return nullptr;
    (*service)->setClock(clock);
    return std::move(*service);
  }
};

// Keys the stored bytes by type and id, so two stores compare equal whatever order their pointers
// are listed in.
std::map<std::string, std::string> CrashObjects(Store& store) {
  std::map<std::string, std::string> out;
  for (const ObjectPointer& p : WorldMust(store.ListPointers()))
    out[p.type + "/" + p.id] = WorldMust(store.Get(p.type, p.id)).value;
  return out;
}

// Runs step in a child killed at each file operation in turn, until one run finishes;
// after each, the copy holds exactly the state before or the state after.
template <class Step>
void CrashAtEachOperation(const std::string& state, const Time& now, const std::string& operation_id, Step step) {
  // Filled by the first run whose commit landed, then the reference for later ones; the copies all
  // start from the same time, so timestamps can match.
  std::map<std::string, std::string> after;
  for (int crash_at = 1;; ++crash_at) {
    SCOPED_TRACE(crash_at);
    CrashCopy copy(state, now);
    const std::map<std::string, std::string> before = CrashObjects(copy.Open()->store());
    auto outcomes = fileutil::testing::RunChildren(1, [&](int, int out) -> int {
      auto service = copy.Open();
      if (!service) return 2;
      // Armed after the open, so the file operations of opening the store are not counted.
      ApplyCrashAt(crash_at);
      Error err = step(*service);
      fileutil::testing::Report(out, err ? err.Text() : "done");
      return err ? 3 : 0;
    });
    ASSERT_EQ(outcomes.size(), 1u);
    const bool finished = outcomes[0].exited_zero();
    // Only a finished step or the planned kill passes: 2 means a failed open and 3 an error from
    // step.
    ASSERT_TRUE(finished || (WIFEXITED(outcomes[0].status) && WEXITSTATUS(outcomes[0].status) == 40))
        << outcomes[0].status << (outcomes[0].lines.empty() ? "" : outcomes[0].lines[0]);
    std::unique_ptr<Service> service = copy.Open();
    ASSERT_TRUE(service);
    EXPECT_FALSE(service->GetStoreStatus().read_only) << service->GetStoreStatus().issue;
    // The exit status cannot decide this: a child killed late in the commit may still have left
    // the operation recorded.
    const bool landed = service->store().OperationResult(operation_id).has_value();
    const std::map<std::string, std::string> found = CrashObjects(service->store());
    if (!landed) {
      EXPECT_EQ(found, before);
    } else if (after.empty()) {
      after = found;
    } else {
      EXPECT_EQ(found, after);
    }
    // If nothing landed, the first call commits and the second is a duplicate, so 7 becomes 8 and
    // stays 8. If the commit landed, both calls are duplicates and 8 stays 8.
    const uint64_t sequence = service->GetStoreStatus().sequence;
    ASSERT_FALSE(step(*service));
    EXPECT_EQ(service->GetStoreStatus().sequence, landed ? sequence : sequence + 1);
    ASSERT_FALSE(step(*service));
    EXPECT_EQ(service->GetStoreStatus().sequence, landed ? sequence : sequence + 1) << "completed once";
    if (finished) {
      // If the hooks were not reached, the first child would finish at once and the loop would
      // prove nothing.
      EXPECT_GT(crash_at, 5) << "the child was killed at too few file operations";
      break;
    }
    // Ends the loop if no child ever finishes.
    ASSERT_LT(crash_at, 400);
  }
}

TEST(ApplyAIWikiChangeSetCrash, AKilledApplyOrRollbackLeavesAllOrNothing) {
  ApplyWorld w;
  const ApplyWorld::Run run = w.ValidatingRun();
  const AIWikiChangeSet set = w.Set({w.CreatePage("Release schedule")});
  const ApplyChangeSetRequest r = w.Request(set, run);
  CrashAtEachOperation(w.state_dir(), w.clock().Now(), r.operation_id, [&](Service& service) -> Error {
    auto got = ApplyAIWikiChangeSet(Context::Background(), service, set, r);
    return got ? Error{} : got.error();
  });

  // The runs above worked on copies, so w needs its own apply before there is anything to roll
  // back.
  WorldMust(w.Apply(set, r));
  // This must be the id the rollback commits under, or landed would be false for a commit that
  // went through.
  CrashAtEachOperation(w.state_dir(), w.clock().Now(), stableID("op", {"rollback-compilation", run.id}), [&](Service& service) -> Error {
    auto got = RollbackCompilation(Context::Background(), service, run.id);
    return got ? Error{} : got.error();
  });
}

}  // namespace
}  // namespace kestrune::knowledge::compile
