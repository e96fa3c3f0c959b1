/*
 * Tests the sinks, the submission id in a Context and the kind names. The concurrency test puts a
 * sink that detects overlap behind Sync and floods it from several threads; the audit test follows
 * one audit through sinks that take it and sinks that don't.
 */
#include "event/event.h"
#include "event/sink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kestrune::event {
namespace {

Event TextEvent(std::string text) {
  Event e;
  e.kind = Kind::kText;
  e.text = std::move(text);
  return e;
}

TEST(Sinks, DiscardAndSyncOfNothing) {
  SinkPtr d = Discard();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(Discard(), d);
  EXPECT_EQ(Sync(nullptr), d);
  d->Emit(TextEvent("x"));
  FuncSink empty(nullptr);
  empty.Emit(Event{});
}

// An inner sink that notices overlapping calls and keeps what it got.
class RecordingSink : public Sink {
 public:
  void Emit(const Event& e) override {
    // fetch_add returns the earlier count, so anything but 0 means another call has not yet
    // reached the fetch_sub at the end.
    if (inside_.fetch_add(1) != 0) overlapped_ = true;
    // Make overlaps likely if the wrapper failed to serialise.
    for (int i = 0; i < 50; ++i) std::this_thread::yield();
    got_.push_back(e.text);
    inside_.fetch_sub(1);
  }
  std::atomic<int> inside_{0};
  std::atomic<bool> overlapped_{false};
  std::vector<std::string> got_;  // only touched under the wrapper's lock
};

TEST(Sinks, SyncSerialisesConcurrentEmitters) {
  auto inner = std::make_shared<RecordingSink>();
  SinkPtr sink = Sync(inner);
  constexpr int kTasks = 8, kEach = 200;
  {
    // The inner block matters: leaving it destroys the jthreads, which joins them, so the checks
    // below read the recorded events without a lock.
    std::vector<std::jthread> tasks;
    for (int t = 0; t < kTasks; ++t) {
      // t is captured by value because the loop goes on changing it while the thread runs.
      tasks.emplace_back([&sink, t] {
        for (int i = 0; i < kEach; ++i) {
          sink->Emit(TextEvent(std::to_string(t) + ":" + std::to_string(i)));
        }
      });
    }
  }
  EXPECT_FALSE(inner->overlapped_);
  ASSERT_EQ(inner->got_.size(), static_cast<size_t>(kTasks * kEach));
  // Every event arrives whole and exactly once, each task's in its own order.
  std::vector<int> next(kTasks, 0);
  // For "3:17", t is 3 and i is 17, so next[3] must be 17 and becomes 18. Together with the total
  // of 8 * 200 = 1600, this rules out lost, repeated and reordered events.
  for (const std::string& text : inner->got_) {
    auto colon = text.find(':');
    ASSERT_NE(colon, std::string::npos) << text;
    int t = std::stoi(text.substr(0, colon));
    int i = std::stoi(text.substr(colon + 1));
    EXPECT_EQ(i, next[t]) << text;
    next[t] = i + 1;
  }
}

class AuditSink : public Sink, public ReadinessAuditSink {
 public:
  void Emit(const Event&) override {}
  void RecordReadinessAudit(const ReadinessAudit& audit) override { audits.push_back(audit); }
  std::vector<ReadinessAudit> audits;
};

TEST(Sinks, ReadinessAuditsReachOnlySinksThatTakeThem) {
  ReadinessAudit audit{std::string(kReadinessBlocked), true, 2, 1, 0};
  // These three calls pass by doing nothing: a null pointer, a sink without the audit interface,
  // and the same kind of sink behind the wrapper, which does have the interface.
  RecordReadinessAudit(SinkPtr(), audit);
  RecordReadinessAudit(std::make_shared<FuncSink>([](const Event&) {}), audit);
  RecordReadinessAudit(Sync(std::make_shared<FuncSink>([](const Event&) {})), audit);

  auto inner = std::make_shared<AuditSink>();
  RecordReadinessAudit(inner, audit);
  RecordReadinessAudit(Sync(inner), audit);
  // One audit came directly and one through the wrapper; index 1 is the wrapped one, so the checks
  // below show that its fields survive forwarding.
  ASSERT_EQ(inner->audits.size(), 2u);
  EXPECT_EQ(inner->audits[1].result, "blocked");
  EXPECT_TRUE(inner->audits[1].recovered);
  EXPECT_EQ(inner->audits[1].missing_project_checks, 2);
}

TEST(SubmissionID, TravelsInTheContext) {
  Context bg = Context::Background();
  EXPECT_EQ(SubmissionIDFromContext(bg), "");
  EXPECT_EQ(SubmissionIDFromContext(WithSubmissionID(bg, "")), "");
  Context ctx = WithSubmissionID(bg, "sub-1");
  EXPECT_EQ(SubmissionIDFromContext(ctx), "sub-1");
  // A context derived for another purpose still finds the id of its parent, and an id set further
  // down hides the outer one.
  auto child = WithCancel(ctx);
  EXPECT_EQ(SubmissionIDFromContext(child.ctx), "sub-1");
  EXPECT_EQ(SubmissionIDFromContext(WithSubmissionID(child.ctx, "sub-2")), "sub-2");
}

TEST(Kinds, Names) {
  EXPECT_EQ(KindName(Kind::kTurnStarted), "turn_started");
  EXPECT_EQ(KindName(Kind::kToolPreview), "tool_preview");
  EXPECT_EQ(KindName(Kind::kMemoryCompilerStats), "memory_compiler_stats");
  // kToolPreview is 20, so 21 is the first value past the table. Kind has int as its fixed
  // underlying type, which makes both casts well defined.
  EXPECT_EQ(KindName(static_cast<Kind>(21)), "");
  EXPECT_EQ(KindName(static_cast<Kind>(-1)), "");
}

}  // namespace
}  // namespace kestrune::event
