#include "agent/writer_call.h"

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>
#include <vector>

#include "tool/test_tool.h"

namespace kestrune::agent {
namespace {

using namespace std::chrono_literals;
using tool::testing::FakeTool;

// Bounds a wait that must not hang; a healthy run finishes in milliseconds.
constexpr auto kNoWriterHang = 60s;

struct PreviewingWriter : FakeTool, tool::Previewer {
  explicit PreviewingWriter(std::string name, bool read_only = false) : FakeTool(std::move(name)) { read_only_ = read_only; }
  Result<diff::Change> Preview(std::string_view) const override { return diff::Change{}; }
};

struct DeclaringTool : FakeTool, tool::DurablePreviewDeclarer {
  explicit DeclaringTool(std::string name) : FakeTool(std::move(name)) { read_only_ = false; }
  bool RequiresDurablePreview(std::string_view args) const override { return args == R"({"write":true})"; }
};

TEST(WriterCall, WhichCallsAreWriters) {
  PreviewingWriter edit("edit_file"), reader("read_file", /*read_only=*/true);
  PreviewingWriter task("task"), worker("worker");
  DeclaringTool bash("bash");
  FakeTool plain("notify", "{}", "", /*read_only=*/false);
  struct Case {
    const tool::Tool* t;
    std::string args;
    bool durable_name;
    bool writer;
  } cases[] = {
      {&edit, "{}", false, true},          // previews a change
      {&reader, "{}", true, false},        // read-only wins over everything
      {&bash, R"({"write":true})", false, true},
      {&bash, "{}", false, false},         // declares no change for these arguments
      {&plain, "{}", false, false},        // no preview, no declaration
      {&plain, "{}", true, true},          // durable-edit by name
      {&task, "{}", true, false},          // delegation: its sub-agent's writes take the lock
      {&worker, "{}", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsWriterCall(*c.t, c.args, c.durable_name), c.writer) << c.t->Name() << " " << c.args;
  }
}

// True when someone holds the lease: a free lease is taken even with an ended context.
bool LeaseHeld(mutation::Lease* lease) {
  auto ended = WithCancel(Context::Background());
  ended.cancel();
  auto probe = mutation::Acquire(lease, ended.ctx, "probe");
  return !probe.has_value();
}

TEST(WriterCall, OneWriterAtATimeAcrossThreadsWithTheLeaseHeld) {
  auto authority = NewWriterAuthorityWithMutationLease(nullptr);
  std::atomic<int> running{0}, most{0}, lease_missing{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto slot = AcquireWriterSlot(Context::Background(), authority);
        ASSERT_TRUE(slot.has_value());
        int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        if (!LeaseHeld(authority->MutationLease().get())) ++lease_missing;
        std::this_thread::yield();
        --running;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(lease_missing.load(), 0);
  EXPECT_FALSE(LeaseHeld(authority->MutationLease().get()));
}

TEST(WriterCall, ReadOnlyCallRunsBesideAWriter) {
  auto authority = NewWriterAuthorityWithMutationLease(nullptr);
  PreviewingWriter reader("read_file", true);
  auto slot = AcquireWriterSlot(Context::Background(), authority);
  ASSERT_TRUE(slot.has_value());
  // The tool path takes no slot for it, so it finishes while the writer still runs.
  auto done = std::async(std::launch::async, [&] {
    EXPECT_FALSE(IsWriterCall(reader, "{}"));
    return reader.Execute(Context::Background(), "{}").text;
  });
  ASSERT_EQ(done.wait_for(kNoWriterHang), std::future_status::ready);
  EXPECT_EQ(done.get(), "read_file:{}");
}

TEST(WriterCall, HookReplacementWaitsForTheRunningWriterWhichKeepsTheOldPair) {
  auto authority = NewWriterAuthorityWithMutationLease(nullptr);
  std::vector<std::string> calls;
  authority->SetEditHooksGuarded([&](const diff::Change&) { calls.push_back("old-before"); return Error(); },
                                 [&](const EditReceipt&) { calls.push_back("old-after"); return Error(); });
  auto slot = AcquireWriterSlot(Context::Background(), authority);
  ASSERT_TRUE(slot.has_value());
  std::atomic<bool> replaced{false};
  std::thread replacer([&] {
    authority->SetEditHooksGuarded([&](const diff::Change&) { calls.push_back("new-before"); return Error(); },
                                   nullptr);
    replaced = true;
  });
  ASSERT_FALSE(slot->hooks().before(diff::Change{}));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(replaced.load());
  ASSERT_FALSE(slot->hooks().after(EditReceipt{"c1", "edit_file", {}, true}));
  slot->Release();
  replacer.join();
  EXPECT_TRUE(replaced.load());
  auto next = AcquireWriterSlot(Context::Background(), authority);
  ASSERT_TRUE(next.has_value());
  ASSERT_FALSE(next->hooks().before(diff::Change{}));
  EXPECT_EQ(next->hooks().after, nullptr);
  EXPECT_EQ(calls, (std::vector<std::string>{"old-before", "old-after", "new-before"}));
}

TEST(WriterCall, CancelWhileWaitingForTheWriterLock) {
  auto authority = NewWriterAuthorityWithMutationLease(nullptr);
  auto holder = AcquireWriterSlot(Context::Background(), authority);
  ASSERT_TRUE(holder.has_value());
  auto waiter = WithCancel(Context::Background());
  auto result = std::async(std::launch::async, [&] { return AcquireWriterSlot(waiter.ctx, authority); });
  EXPECT_EQ(result.wait_for(20ms), std::future_status::timeout);
  waiter.cancel();
  ASSERT_EQ(result.wait_for(kNoWriterHang), std::future_status::ready);
  auto failed = result.get();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), kErrCanceled.Text());
  EXPECT_EQ(WriterBlockedOutput(failed.error()), "blocked: workspace mutation authority unavailable (context canceled)");

  // The abandoned wait gives the lock straight back: the next writer gets it.
  holder->Release();
  auto next = std::async(std::launch::async, [&] { return AcquireWriterSlot(Context::Background(), authority); });
  ASSERT_EQ(next.wait_for(kNoWriterHang), std::future_status::ready);
  EXPECT_TRUE(next.get().has_value());

  auto ended = WithCancel(Context::Background());
  ended.cancel();
  EXPECT_FALSE(AcquireWriterSlot(ended.ctx, authority).has_value());
}

// The threads of this process, as the kernel lists them.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Whether the thread tid is asleep in the kernel (blocked in a wait).
bool Asleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

TEST(WriterCall, CancelledLifecycleWaitsReturnPromptlyAndLeaveNoThreadBehind) {
  auto authority = NewWriterAuthorityWithMutationLease(nullptr);
  ReleaseFunc holder = *AcquireLifecycle(Context::Background(), authority);
  constexpr int kCancelled = 4;
  struct Waiter {
    CancelableContext ctx = WithCancel(Context::Background());
    std::atomic<pid_t> tid{0};
    std::optional<Result<ReleaseFunc>> result;
    std::thread thread;
  };
  std::vector<std::unique_ptr<Waiter>> waiters;
  for (int i = 0; i <= kCancelled; ++i) waiters.push_back(std::make_unique<Waiter>());
  // A runtime that starts a thread of its own with the process's first thread (the
  // thread sanitizer's) has it by now, so it is counted in before too.
  std::thread([] {}).join();
  size_t before = ThreadCount();
  for (auto& w : waiters) {
    w->thread = std::thread([&authority, w = w.get()] {
      w->tid = ::gettid();
      w->result = AcquireLifecycle(w->ctx.ctx, authority);
    });
  }
  // Every waiter is inside its wait before any context ends.
  auto give_up = std::chrono::steady_clock::now() + kNoWriterHang;
  for (auto& w : waiters) {
    while (w->tid == 0 || !Asleep(w->tid)) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "waiter never started waiting";
      std::this_thread::yield();
    }
  }
  Waiter& live = *waiters.back();
  for (int i = 0; i < kCancelled; ++i) {
    waiters[i]->ctx.cancel();
    waiters[i]->thread.join();
    ASSERT_TRUE(waiters[i]->result.has_value());
    ASSERT_FALSE(waiters[i]->result->has_value());
    EXPECT_EQ(waiters[i]->result->error().Text(), kErrCanceled.Text());
  }
  // Only the live waiter's own thread is left: no helper waits on behind the ones that gave up.
  // A joined thread can still be listed for a moment, since the kernel wakes its joiner
  // before it takes the thread's entry away.
  auto settled = std::chrono::steady_clock::now() + kNoWriterHang;
  while (ThreadCount() > before + 1 && std::chrono::steady_clock::now() < settled) std::this_thread::yield();
  EXPECT_EQ(ThreadCount(), before + 1);

  // The live waiter gets the lock the holder gives back; the cancelled ones took nothing.
  holder();
  live.thread.join();
  ASSERT_TRUE(live.result.has_value() && live.result->has_value());
  EXPECT_EQ(ThreadCount(), before);
  auto busy = WithCancel(Context::Background());
  auto probe = std::async(std::launch::async, [&] { return AcquireLifecycle(busy.ctx, authority); });
  EXPECT_EQ(probe.wait_for(20ms), std::future_status::timeout);  // the live waiter holds it
  (**live.result)();
  ASSERT_EQ(probe.wait_for(kNoWriterHang), std::future_status::ready);
  auto next = probe.get();
  ASSERT_TRUE(next.has_value());
  (*next)();
}

TEST(WriterCall, OutsideLeaseHolderBlocksWritersWithoutDeadlock) {
  auto lease = mutation::NewLease();
  auto authority = NewWriterAuthorityWithMutationLease(lease);
  // A restore of the workspace holds the shared lease.
  auto restore = mutation::Acquire(lease.get(), Context::Background(), "restore");
  ASSERT_TRUE(restore.has_value());

  // The first writer holds the writer lock once it waits for the lease.
  std::promise<void> waiting;
  std::atomic<bool> told{false};
  lease->SetTestObserver([&](std::string_view, std::string_view event) {
    if (event == "waiting" && !told.exchange(true)) waiting.set_value();
  });
  auto first_ctx = WithCancel(Context::Background());
  auto first = std::async(std::launch::async, [&] { return AcquireWriterSlot(first_ctx.ctx, authority); });
  ASSERT_EQ(waiting.get_future().wait_for(kNoWriterHang), std::future_status::ready);
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  auto second = std::async(std::launch::async, [&] { return AcquireWriterSlot(Context::Background(), authority); });

  // Cancelling the first writer frees the writer lock it held for the second.
  first_ctx.cancel();
  ASSERT_EQ(first.wait_for(kNoWriterHang), std::future_status::ready);
  auto first_result = first.get();
  ASSERT_FALSE(first_result.has_value());
  EXPECT_EQ(WriterBlockedOutput(first_result.error()),
            "blocked: workspace mutation authority unavailable (context canceled)");
  EXPECT_EQ(second.wait_for(20ms), std::future_status::timeout);

  // The restore ends; the second writer runs.
  (*restore)();
  ASSERT_EQ(second.wait_for(kNoWriterHang), std::future_status::ready);
  auto second_slot = second.get();
  ASSERT_TRUE(second_slot.has_value());
  EXPECT_TRUE(LeaseHeld(lease.get()));
  second_slot->Release();
  EXPECT_FALSE(LeaseHeld(lease.get()));
  lease->SetTestObserver(nullptr);
}

TEST(WriterCall, BlockedLeaseFailsAtOnceAndFreesTheWriterLock) {
  auto lease = mutation::NewLease();
  auto authority = NewWriterAuthorityWithMutationLease(lease);
  ASSERT_FALSE(mutation::Block(lease.get(), "rec-1", Error::New("reject pending")));
  auto slot = AcquireWriterSlot(Context::Background(), authority);
  ASSERT_FALSE(slot.has_value());
  EXPECT_TRUE(slot.error().Is(mutation::kErrMutationBlocked)) << slot.error().Text();
  EXPECT_TRUE(WriterBlockedOutput(slot.error())
                  .starts_with("blocked: workspace mutation authority unavailable (" +
                               mutation::kErrMutationBlocked.Text()));
  auto lifecycle = std::async(std::launch::async, [&] { return authority->AcquireLifecycle(); });
  ASSERT_EQ(lifecycle.wait_for(kNoWriterHang), std::future_status::ready);
  lifecycle.get()();
}

// The slice of the tool path that matters here: a writer call holds the slot, any
// other call runs as it is.
tool::ExecuteResult RunCall(const Context& ctx, const std::shared_ptr<WriterAuthority>& authority,
                            const tool::Tool& t, std::string_view args) {
  if (!IsWriterCall(t, args)) return t.Execute(ctx, args);
  auto slot = AcquireWriterSlot(ctx, authority);
  if (!slot) return {WriterBlockedOutput(slot.error()), Error::New("blocked by workspace mutation authority")};
  return t.Execute(ctx, args);
}

// A foreground "task" whose sub-agent makes one writer call on the shared authority.
struct ForegroundTask : PreviewingWriter {
  ForegroundTask(std::shared_ptr<WriterAuthority> authority, const tool::Tool* child)
      : PreviewingWriter("task"), authority_(std::move(authority)), child_(child) {}
  tool::ExecuteResult Execute(const Context& ctx, std::string_view) const override {
    auto nested = RunCall(ctx, authority_, *child_, "{}");
    return {"sub-agent: " + nested.text, nested.err};
  }
  std::shared_ptr<WriterAuthority> authority_;
  const tool::Tool* child_;
};

TEST(WriterCall, ForegroundWriterSubAgentCompletes) {
  auto authority = NewWriterAuthorityWithMutationLease(nullptr);
  PreviewingWriter write("write_file");
  ForegroundTask task(authority, &write);
  auto done = std::async(std::launch::async, [&] { return RunCall(Context::Background(), authority, task, "{}"); });
  ASSERT_EQ(done.wait_for(kNoWriterHang), std::future_status::ready);
  auto result = done.get();
  EXPECT_FALSE(result.err);
  EXPECT_EQ(result.text, "sub-agent: write_file:{}");
}

TEST(WriterCall, TheWriterSlotIsNotReentrant) {
  // Why delegation must stay outside the writer check: a holder asking again waits
  // for itself, and only its context ends that wait.
  auto authority = NewWriterAuthorityWithMutationLease(nullptr);
  auto outer = AcquireWriterSlot(Context::Background(), authority);
  ASSERT_TRUE(outer.has_value());
  auto nested_ctx = WithTimeout(Context::Background(), 30ms);
  auto nested = AcquireWriterSlot(nested_ctx.ctx, authority);
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().Text(), kErrDeadlineExceeded.Text());
}

TEST(WriterCall, MissingAuthorityHoldsNothing) {
  auto slot = AcquireWriterSlot(Context::Background(), nullptr);
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(slot->hooks().before, nullptr);
  slot->Release();
  slot->Release();
}

TEST(WriterCall, EditCorrelationIDsAreDistinctHexCounters) {
  std::string a = NextEditCorrelationID(), b = NextEditCorrelationID();
  EXPECT_TRUE(std::regex_match(a, std::regex("edit-[0-9a-f]{16}"))) << a;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kestrune::agent
