/*
 * Checks the lease's contract from the outside: release on several exit paths, refusal when
 * blocked or closed, cancelled waits and the wording of refusals. An observer log makes the
 * threaded cases repeatable, since they wait for a "waiting" event before they block, cancel or
 * close. Probes of a held lease use short timeouts, so a token freed too early shows up as an
 * unexpected success. An Error converts to true when it holds a failure, so EXPECT_FALSE on Block
 * or Resolve means that the call succeeded.
 */
#include "mutation/lease.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

#include "fileutil/os_error.h"
#include "i18n/testing.h"
#include "mutation/refusal.h"

namespace kestrune::mutation {
namespace {

using namespace std::chrono_literals;

// Records observer events as "owner:event" in order.
struct EventLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;

  Lease::Observer Observer() {
    // The closure holds a plain pointer to this log. The tests declare the log before their
    // releases, so a destructor that reports "releasing" still finds it.
    return [this](std::string_view owner, std::string_view event) {
      std::lock_guard lock(mu);
      events.push_back(std::string(owner) + ":" + std::string(event));
      cv.notify_all();
    };
  }
  void WaitFor(const std::string& event) {
    std::unique_lock lock(mu);
    // The predicate searches the whole history, so an event recorded before the call returns at
    // once. There is no timeout: an event that never comes hangs the test.
    cv.wait(lock, [&] { return std::find(events.begin(), events.end(), event) != events.end(); });
  }
  std::vector<std::string> Snapshot() {
    std::lock_guard lock(mu);
    return events;
  }
};

// A release keeps its lease alive through shared ownership, which a lease made
// outside NewLease could not give.
static_assert(!std::is_default_constructible_v<Lease>);

// A null lease goes through the free functions, which test the pointer before any member call; the
// Release they return has no holder, so calling it does nothing.
TEST(MutationLease, MissingLeaseIsAccepted) {
  auto release = Acquire(nullptr, Context::Background(), "agent-writer");
  ASSERT_TRUE(release.has_value());
  (*release)();
  EXPECT_TRUE(Block(nullptr, "r1", Error()).Is(kErrLeaseClosed));
  EXPECT_TRUE(Resolve(nullptr, "r1").Is(kErrLeaseClosed));
  EXPECT_EQ(BlockedRecoveryID(nullptr), "");
  Close(nullptr);
}

TEST(MutationLease, ReleaseActsOnceAndAdmitsTheNextHolder) {
  auto lease = NewLease();
  EventLog log;
  lease->SetTestObserver(log.Observer());

  auto first = lease->Acquire(Context::Background(), "agent-writer");
  ASSERT_TRUE(first.has_value());
  (*first)();
  (*first)();  // a second call must not free a later holder's token

  auto second = lease->Acquire(Context::Background(), "checkpoint-begin");
  ASSERT_TRUE(second.has_value());
  (*first)();
  // The token belongs to second here. Had the stale call to first taken it out of the channel,
  // third would succeed at once; instead the 20 ms run out. The done flag sits in first's own
  // Holder, so a repeated call stops there.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto third = lease->Acquire(ctx, "rewind-apply");
  ASSERT_FALSE(third.has_value()) << "the lease was freed twice";
  EXPECT_TRUE(third.error().Is(kErrDeadlineExceeded));
  (*second)();

  // Three calls to first leave one "releasing". The timed-out caller logs "waiting" and nothing
  // more, because a failed wait returns before any further event.
  EXPECT_EQ(log.Snapshot(), (std::vector<std::string>{"agent-writer:acquired", "agent-writer:releasing",
                                                      "checkpoint-begin:acquired", "rewind-apply:waiting",
                                                      "checkpoint-begin:releasing"}));
}

TEST(MutationLease, ReleasedOnEveryWayOut) {
  auto lease = NewLease();
  auto work = [&](bool fail) -> Error {
    // The release is a local, so both returns below free the token through its destructor.
    auto release = TRY(lease->Acquire(Context::Background(), "agent-writer"));
    if (fail) return Error::New("edit failed");
    return {};
  };
  EXPECT_TRUE(work(true));
  EXPECT_FALSE(work(false));
  try {
    auto release = lease->Acquire(Context::Background(), "agent-writer");
    // Stack unwinding destroys release before the handler runs.
    throw std::runtime_error("tool crashed");
  } catch (const std::runtime_error&) {
  }
  // Moving the release hands the duty over rather than doubling it.
  {
    auto release = lease->Acquire(Context::Background(), "controller-rebind");
    ASSERT_TRUE(release.has_value());
    // Moving empties the shared pointer in release, so calling it does nothing while moved still
    // holds the token; the probe must therefore time out.
    Release moved = std::move(*release);
    (*release)();  // moved-from: nothing
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
    EXPECT_FALSE(lease->Acquire(ctx, "probe").has_value());
  }
  auto again = lease->Acquire(Context::Background(), "agent-writer");
  EXPECT_TRUE(again.has_value()) << "a way out left the lease taken";
}

TEST(MutationLease, BlockAndResolveByRecoveryId) {
  auto lease = NewLease();
  EXPECT_EQ(lease->Block("", Error()).Text(), "block mutation lease: empty recovery id");
  EXPECT_FALSE(lease->Block("rej-1", Error::New("first cause")));
  // Same id again: accepted, and the new cause replaces the first, which the refusal text further
  // down confirms.
  EXPECT_FALSE(lease->Block("rej-1", Error::New("second cause")));
  EXPECT_EQ(lease->BlockedRecoveryID(), "rej-1");

  Error other = lease->Block("rej-2", Error());
  EXPECT_TRUE(other.Is(kErrRecoveryMismatch));
  EXPECT_EQ(other.Text(), "reject recovery id does not match: active recovery \"rej-1\"");

  auto refused = lease->Acquire(Context::Background(), "selective-reject");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(kErrMutationBlocked));
  EXPECT_EQ(refused.error().Text(),
            "workspace mutation is blocked by reject recovery: recovery \"rej-1\"\nsecond cause");

  EXPECT_TRUE(lease->Resolve("rej-2").Is(kErrRecoveryMismatch));
  EXPECT_FALSE(lease->Resolve("rej-1"));
  EXPECT_EQ(lease->BlockedRecoveryID(), "");
  // Resolving twice is a mismatch, not a no-op, and the message quotes the now empty id.
  Error unblocked = lease->Resolve("rej-1");
  EXPECT_TRUE(unblocked.Is(kErrRecoveryMismatch));
  EXPECT_EQ(unblocked.Text(), "reject recovery id does not match: active recovery \"\"");
  EXPECT_TRUE(lease->Acquire(Context::Background(), "selective-reject").has_value());
}

TEST(MutationLease, BlockedWithCauseKeepsBothRecognisable) {
  auto lease = NewLease();
  const Error cause = Error::New("rollback failed");
  // The cause is wrapped here and joined to the block later; Is must find it through both layers.
  ASSERT_FALSE(lease->Block("txn-7", Errorf("checkpoint transition: %w", cause)));
  auto refused = lease->Acquire(Context::Background(), "agent-writer");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(kErrMutationBlocked));
  EXPECT_TRUE(refused.error().Is(cause));

  ASSERT_FALSE(lease->Resolve("txn-7"));
  // Resolve has cleared the old cause and this block brings none, so the text ends at the id.
  ASSERT_FALSE(lease->Block("txn-8", Error()));
  refused = lease->Acquire(Context::Background(), "agent-writer");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "workspace mutation is blocked by reject recovery: recovery \"txn-8\"");
}

// The lease's own words stay English in every language, for the model that reads a
// writer's refusal; the refusal said to a person is in the interface's language, the
// recovery's id and the cause's words as they are (a cause the system gave by its
// errno said in that language too), and is still the block by its cause.
TEST(MutationLease, ARefusalIsSaidInTheInterfacesLanguage) {
  struct Row {
    const i18n::Messages* in;
    std::string with_cause, without_cause, closed;
  };
  // The first row doubles as the lease's own wording, which each iteration expects from
  // refused.error() whatever the language.
  const Row rows[] = {
      {&i18n::English(),
       "workspace mutation is blocked by reject recovery: recovery \"rej-1\"\nrollback: open /j: no such "
       "file or directory",
       "workspace mutation is blocked by reject recovery: recovery \"rej-2\"", "mutation lease is closed"},
      {&i18n::SimplifiedChinese(),
       "一次未完成的拒绝正在等待恢复，工作区暂时不能更改：恢复 \"rej-1\"\nrollback: 打开 /j："
       "没有那个文件或目录",
       "一次未完成的拒绝正在等待恢复，工作区暂时不能更改：恢复 \"rej-2\"", "这个工作区已关闭，不再接受更改"},
      {&i18n::TraditionalChinese(),
       "一次未完成的拒絕正在等待復原，工作區暫時不能變更：復原 \"rej-1\"\nrollback: 開啟 /j："
       "沒有此一檔案或目錄",
       "一次未完成的拒絕正在等待復原，工作區暫時不能變更：復原 \"rej-2\"", "這個工作區已關閉，不再接受變更"},
  };
  for (const Row& row : rows) {
    i18n::testing::ScopedInterface language(*row.in);
    auto lease = NewLease();
    // ENOENT under a %w frame lets the said refusal give the system's words in the row's language
    // while the frame's "rollback: " stays.
    ASSERT_FALSE(lease->Block("rej-1", Errorf("rollback: %w", fileutil::PathError("open", "/j", ENOENT))));
    auto refused = lease->Acquire(Context::Background(), "agent-writer");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Text(), rows[0].with_cause);
    Error said = SaidRefusal(refused.error());
    EXPECT_EQ(said.Text(), row.with_cause);
    EXPECT_TRUE(said.Is(kErrMutationBlocked));
    EXPECT_EQ(fileutil::ErrnoOf(said), ENOENT);

    ASSERT_FALSE(lease->Resolve("rej-1"));
    // The second block carries no cause, so the expected text has no second line.
    ASSERT_FALSE(lease->Block("rej-2", Error()));
    refused = lease->Acquire(Context::Background(), "agent-writer");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(SaidRefusal(refused.error()).Text(), row.without_cause);

    // The closed lease is said too, and is still the closed lease; the model's words
    // stay the lease's own.
    lease->Close();
    refused = lease->Acquire(Context::Background(), "agent-writer");
    ASSERT_FALSE(refused.has_value());
    // Closing outranks the still active "rej-2", since AdmissionError tests closed_ first.
    EXPECT_EQ(refused.error().Text(), rows[0].closed);
    said = SaidRefusal(refused.error());
    EXPECT_EQ(said.Text(), row.closed);
    EXPECT_TRUE(said.Is(kErrLeaseClosed));
    // Inside a writer's frame, the frame's words as they are.
    EXPECT_EQ(SaidRefusalText(Errorf("start writer: %w", refused.error())), "start writer: " + row.closed);
  }
}

TEST(MutationLease, HolderKeepsTokenWhileBlockedAndWaiterIsRefusedAfter) {
  auto lease = NewLease();
  EventLog log;
  lease->SetTestObserver(log.Observer());
  auto holder = lease->Acquire(Context::Background(), "agent-writer");
  ASSERT_TRUE(holder.has_value());

  // A placeholder failure: if the thread never assigned it, the check for kErrMutationBlocked
  // would fail.
  Result<Release> waited = Fail(Error::New("not run"));
  std::thread waiter([&] { waited = lease->Acquire(Context::Background(), "rewind-apply"); });
  // By this event the waiter has passed the first admission check. Blocking earlier would refuse
  // it there, and the check after the wait would go untested.
  log.WaitFor("rewind-apply:waiting");
  ASSERT_FALSE(lease->Block("rej-9", Error()));
  (*holder)();
  waiter.join();
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(waited.error().Is(kErrMutationBlocked));

  // The refused waiter gave the token back: once resolved, the lease is free.
  ASSERT_FALSE(lease->Resolve("rej-9"));
  // The deadline turns a token that was never given back into a failure instead of a hang.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  EXPECT_TRUE(lease->Acquire(ctx, "selective-reject").has_value());
}

TEST(MutationLease, CancelledWaiterLeavesTheLeaseToItsHolder) {
  auto lease = NewLease();
  EventLog log;
  lease->SetTestObserver(log.Observer());
  auto holder = lease->Acquire(Context::Background(), "agent-writer");
  ASSERT_TRUE(holder.has_value());

  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<Release> waited = Fail(Error::New("not run"));
  // The init-capture gives the thread its own copy of ctx, so the original stays usable for the
  // last Acquire.
  std::thread waiter([&, ctx = ctx] { waited = lease->Acquire(ctx, "controller-close"); });
  log.WaitFor("controller-close:waiting");
  cancel();
  waiter.join();
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(waited.error().Is(kErrCanceled));

  // Still held: another short wait times out.
  auto [short_ctx, short_cancel] = WithTimeout(Context::Background(), 10ms);
  // A cancelled wait that freed the token by mistake would let this probe in.
  EXPECT_TRUE(lease->Acquire(short_ctx, "probe").error().Is(kErrDeadlineExceeded));
  (*holder)();
  // A free lease is taken even with a context that has already ended.
  EXPECT_TRUE(lease->Acquire(ctx, "controller-close").has_value());
}

TEST(MutationLease, CloseIsFinal) {
  auto lease = NewLease();
  EventLog log;
  lease->SetTestObserver(log.Observer());
  auto holder = lease->Acquire(Context::Background(), "agent-writer");
  ASSERT_TRUE(holder.has_value());

  Result<Release> waited = Fail(Error::New("not run"));
  std::thread waiter([&] { waited = lease->Acquire(Context::Background(), "controller-resume"); });
  log.WaitFor("controller-resume:waiting");
  // Close does not wake the waiter. It stays in Send until the holder releases, then takes the
  // token, finds the lease closed and frees it.
  lease->Close();
  (*holder)();  // an earlier holder still releases
  waiter.join();
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(waited.error().Is(kErrLeaseClosed));
  EXPECT_EQ(waited.error().Text(), "mutation lease is closed");

  EXPECT_TRUE(lease->Acquire(Context::Background(), "agent-writer").error().Is(kErrLeaseClosed));
  EXPECT_TRUE(lease->Block("r", Error()).Is(kErrLeaseClosed));
  // "r" was never blocked, yet the answer is the closed lease and not a mismatch, because closed_
  // is tested first.
  EXPECT_TRUE(lease->Resolve("r").Is(kErrLeaseClosed));

  auto events = log.Snapshot();
  // The waiter has been joined, and Block and Resolve report no events, so the refused Acquire
  // above is the last entry.
  EXPECT_EQ(events.back(), "agent-writer:blocked");
  EXPECT_NE(std::find(events.begin(), events.end(), "controller-resume:blocked"), events.end());
}

}  // namespace
}  // namespace kestrune::mutation
