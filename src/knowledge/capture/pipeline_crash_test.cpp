// Captures across processes: a child killed at each file operation of a capture's
// commit leaves all of the capture or none of it, and two processes capturing into
// one store each land every capture once.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/format.h"
#include "fileutil/test_children.h"
#include "knowledge/capture/capture_test_world.h"
#include "knowledge/capture/pipeline.h"

namespace kestrune::knowledge::capture {
namespace {

using testing::CaptureWorldHooks;
using testing::FileRequest;

// Ends the process at the n-th file operation of the store.
void CrashAtFileOperation(int crash_at) {
  static int calls = 0;
  calls = 0;
  auto count = [crash_at] {
    if (++calls == crash_at) ::_exit(40);
  };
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

std::unique_ptr<Service> CrashOpenService(const std::string& state_dir) {
  auto store = OpenForStateDir(state_dir);
  if (!store) return nullptr;
  auto service = NewService(std::move(*store), CaptureWorldHooks());
  return service ? std::move(*service) : nullptr;
}

CaptureRequest CrashRequest() {
  CaptureRequest r = FileRequest("Crash-safe capture. Everything or nothing.", "Crash");
  r.location = "/crash.md";
  r.operation_id = "op-crash-capture";
  r.compile_literal = true;
  return r;
}

TEST(CaptureCrash, AKilledCaptureLeavesAllOrNothing) {
  for (int crash_at = 1;; ++crash_at) {
    SCOPED_TRACE(crash_at);
    fileutil::testing::TempDir tmp;
    const std::string state = tmp.path();
    {
      auto service = CrashOpenService(state);
      ASSERT_TRUE(service);
      ASSERT_TRUE(capture::Capture(Context::Background(), *service, FileRequest("an earlier capture")));
    }
    auto outcomes = fileutil::testing::RunChildren(1, [&](int, int out) -> int {
      auto service = CrashOpenService(state);
      if (!service) return 2;
      CrashAtFileOperation(crash_at);
      auto got = capture::Capture(Context::Background(), *service, CrashRequest());
      fileutil::testing::Report(out, got ? "captured" : got.error().Text());
      return got ? 0 : 3;
    });
    ASSERT_EQ(outcomes.size(), 1u);
    const bool finished = outcomes[0].exited_zero();
    ASSERT_TRUE(finished || (WIFEXITED(outcomes[0].status) && WEXITSTATUS(outcomes[0].status) == 40))
        << outcomes[0].status << (outcomes[0].lines.empty() ? "" : outcomes[0].lines[0]);

    auto service = CrashOpenService(state);
    ASSERT_TRUE(service);
    StoreStatus st = service->GetStoreStatus();
    EXPECT_FALSE(st.read_only) << st.issue;
    const std::string source_id = stableID("source", {"file", "/crash.md"});
    const bool landed = service->store().OperationResult("op-crash-capture").has_value();
    auto source = service->store().Get("source", source_id);
    EXPECT_EQ(source.has_value(), landed) << "the source exactly when the commit landed";
    auto items = service->store().List("knowledge_item");
    ASSERT_TRUE(items.has_value());
    EXPECT_EQ(items->size(), landed ? 1u : 0u);
    if (finished) {
      EXPECT_TRUE(landed);
    }
    const uint64_t before = st.sequence;
    auto again = capture::Capture(Context::Background(), *service, CrashRequest());
    ASSERT_TRUE(again.has_value()) << again.error().Text();
    EXPECT_EQ(again->commit.duplicate, landed);
    EXPECT_EQ(service->GetStoreStatus().sequence, landed ? before : before + 1);
    auto third = capture::Capture(Context::Background(), *service, CrashRequest());
    ASSERT_TRUE(third.has_value()) << third.error().Text();
    EXPECT_TRUE(third->commit.duplicate) << "the capture is stored once";
    if (finished) break;
    ASSERT_LT(crash_at, 200);
  }
}

TEST(CaptureCrash, TwoProcessesCaptureIntoOneStore) {
  fileutil::testing::TempDir tmp;
  const std::string state = tmp.path();
  ASSERT_TRUE(CrashOpenService(state));
  constexpr int kPerChild = 12;
  auto outcomes = fileutil::testing::RunChildren(2, [&](int index, int out) -> int {
    auto service = CrashOpenService(state);
    if (!service) return 2;
    for (int n = 0; n < kPerChild; ++n) {
      CaptureRequest r = FileRequest(Sprintf("Material %d of writer %d.", n, index), "Shared");
      r.location = Sprintf("/writer-%d/%d.md", index, n);
      auto got = capture::Capture(Context::Background(), *service, r);
      if (!got) {
        fileutil::testing::Report(out, got.error().Text());
        return 3;
      }
      // Repeating it must not commit it twice.
      auto again = capture::Capture(Context::Background(), *service, r);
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
  EXPECT_EQ(st.sequence, static_cast<uint64_t>(2 * kPerChild));
  EXPECT_EQ(st.operation_count, 2 * kPerChild);
  auto sources = (*store)->List("source");
  ASSERT_TRUE(sources.has_value());
  EXPECT_EQ(sources->size(), static_cast<size_t>(2 * kPerChild));
}

}  // namespace
}  // namespace kestrune::knowledge::capture
