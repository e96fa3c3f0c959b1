// The binding publication on its own: built over a real bound session (a real lease
// and turn admission) and followers that log what they are told. A move tells every
// follower once, in one order, with the lease held; a lease that cannot be had moves
// nothing and, where the caller asks for it, says so.
#include "control/binding_publication.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/transcript/session.h"
#include "control/bound_session.h"
#include "control/test_util.h"
#include "control/turn_admission.h"
#include "event/event.h"
#include "i18n/testing.h"
#include "mutation/lease.h"

namespace kestrune::control {
namespace {

// Whether a caller that will not wait could take the lease now.
bool PublicationLeaseFree(const std::shared_ptr<mutation::Lease>& lease) {
  CancelableContext ended = WithCancel(Context::Background());
  ended.cancel();
  auto probe = lease->Acquire(ended.ctx, "probe");
  if (!probe) return false;
  (*probe)();
  return true;
}

struct PublicationBed {
  std::shared_ptr<mutation::Lease> lease = mutation::NewLease();
  TurnAdmission admission{[] { return int64_t{0}; }};
  std::vector<std::string> writer_log;
  BoundSession bound{lease,
                     [this] {
                       writer_log.push_back("writer acquired");
                       return [this] { writer_log.push_back("writer released"); };
                     },
                     admission, nullptr};
  std::shared_ptr<testing::CheckingSink> sink = std::make_shared<testing::CheckingSink>();
  std::mutex mu;
  std::vector<std::string> told;
  std::shared_ptr<agent::Session> conversation;
  std::function<void()> host_handler;

  void note(std::string what) {
    std::lock_guard lock(mu);
    told.push_back(std::move(what));
  }
  // Each path follower logs its name, the path and whether it saw the path bound and
  // the lease held.
  BindingPublication::PathStep Step(std::string name) {
    return [this, name](std::string_view path) {
      note(name + " " + std::string(path) + (bound.Path() == path ? "" : " (not bound yet)") +
           (PublicationLeaseFree(lease) ? " (lease free)" : ""));
    };
  }
  BindingPublication::Followers All() {
    BindingPublication::Followers f;
    f.conversation = [this](std::shared_ptr<agent::Session> session) {
      note(std::string("conversation") + (session ? "" : " (none)"));
      conversation = std::move(session);
    };
    f.goal_mode = Step("goal mode");
    f.composer = Step("composer");
    f.retire_reject = [this] { note("retire reject"); };
    f.goal_state = Step("goal state");
    f.checkpoints = Step("checkpoints");
    f.reject = Step("reject");
    f.binding_changed = [this] {
      note("host asked");
      return host_handler;
    };
    f.invalidate_rewinds = [this] { note("rewinds invalidated"); };
    f.jobs = Step("jobs");
    return f;
  }
};

TEST(BindingPublication, AMoveTellsEveryFollowerOnceInOrderWithTheLeaseHeld) {
  PublicationBed bed;
  bed.host_handler = [&bed] { bed.note("host told"); };
  // A reader of the settled path that asks once the path moved gets it only when the
  // last follower was told: a host judging the binding by it has heard of the move.
  BindingPublication::Followers followers = bed.All();
  BindingPublication* settled_by = nullptr;
  std::mutex reader_mu;
  std::condition_variable reader_cv;
  bool moved = false, asking = false;
  std::string settled;
  std::vector<std::string> told_when_settled;
  std::thread reader([&] {
    {
      std::unique_lock lock(reader_mu);
      reader_cv.wait(lock, [&] { return moved; });
      asking = true;
    }
    reader_cv.notify_all();
    settled = settled_by->SettledPath();
    std::lock_guard lock(bed.mu);
    told_when_settled = bed.told;
  });
  followers.goal_mode = [&, goal_mode = followers.goal_mode](std::string_view path) {
    goal_mode(path);
    std::unique_lock lock(reader_mu);
    if (moved) return;
    moved = true;
    reader_cv.notify_all();
    reader_cv.wait(lock, [&] { return asking; });
  };
  BindingPublication publication(bed.bound, std::move(followers), bed.sink);
  settled_by = &publication;
  EXPECT_EQ(publication.SettledPath(), "");
  auto session = agent::NewSession("system");
  ASSERT_FALSE(publication.Publish(session, "/s/a.jsonl", /*replace_session=*/true));
  reader.join();
  EXPECT_EQ(settled, "/s/a.jsonl");
  EXPECT_EQ(told_when_settled, bed.told);
  EXPECT_EQ(bed.told, (std::vector<std::string>{
                          "conversation",
                          "goal mode /s/a.jsonl",
                          "composer /s/a.jsonl",
                          "retire reject",
                          "goal state /s/a.jsonl",
                          "checkpoints /s/a.jsonl",
                          "reject /s/a.jsonl",
                          "host asked",
                          "host told",
                          "rewinds invalidated",
                          "jobs /s/a.jsonl",
                      }));
  EXPECT_EQ(bed.conversation, session);
  EXPECT_EQ(bed.bound.Path(), "/s/a.jsonl");
  EXPECT_EQ(bed.writer_log, (std::vector<std::string>{"writer acquired", "writer released"}));
  EXPECT_TRUE(PublicationLeaseFree(bed.lease));

  // A move that keeps the transcript leaves the conversation alone, and a host
  // without a handler is only asked.
  bed.told.clear();
  bed.host_handler = nullptr;
  ASSERT_FALSE(publication.Publish(agent::NewSession("other"), "/s/b.jsonl", /*replace_session=*/false));
  EXPECT_EQ(bed.told.front(), "goal mode /s/b.jsonl");
  EXPECT_EQ(bed.conversation, session);
  EXPECT_EQ(std::count(bed.told.begin(), bed.told.end(), "host asked"), 1);
  EXPECT_EQ(std::count(bed.told.begin(), bed.told.end(), "host told"), 0);

  // Followers that are missing are skipped; the path still moves.
  PublicationBed bare;
  BindingPublication none(bare.bound, {}, nullptr);
  ASSERT_FALSE(none.Publish(agent::NewSession("s"), "/s/c.jsonl", true));
  EXPECT_EQ(bare.bound.Path(), "/s/c.jsonl");
}

TEST(BindingPublication, ALeaseThatCannotBeHadMovesNothing) {
  PublicationBed bed;
  BindingPublication publication(bed.bound, bed.All(), bed.sink);
  ASSERT_FALSE(publication.Publish(nullptr, "/s/a.jsonl", false));
  bed.told.clear();
  bed.writer_log.clear();
  bed.lease->Close();

  Error err = publication.Publish(agent::NewSession("s"), "/s/b.jsonl", true);
  EXPECT_TRUE(err.Is(mutation::kErrLeaseClosed)) << err.Text();
  EXPECT_TRUE(bed.told.empty());
  EXPECT_EQ(bed.bound.Path(), "/s/a.jsonl");
  EXPECT_EQ(bed.conversation, nullptr);
  EXPECT_EQ(bed.writer_log, (std::vector<std::string>{"writer acquired", "writer released"}));

  // Asked for the lease alone, the refusal is said to the user as well, in the
  // interface's language; the refused move keeps the lease's own words.
  const std::pair<const i18n::Messages*, std::string> said[] = {
      {&i18n::English(), "session binding unchanged: " + mutation::kErrLeaseClosed.Text()},
      {&i18n::SimplifiedChinese(), "仍在原来的会话中：这个工作区已关闭，不再接受更改"},
      {&i18n::TraditionalChinese(), "仍在原來的工作階段中：這個工作區已關閉，不再接受變更"},
  };
  for (size_t i = 0; i < std::size(said); ++i) {
    i18n::testing::ScopedInterface language(*said[i].first);
    EXPECT_FALSE(publication.AcquireLease("test-owner").has_value());
    auto notices = bed.sink->of(event::Kind::kNotice);
    ASSERT_EQ(notices.size(), i + 1);
    EXPECT_EQ(notices.back().level, event::Level::kWarn);
    EXPECT_EQ(notices.back().text, said[i].second);
  }
}

// A block by a recovery is said in the interface's language, in the notice and in the
// refused move alike, the recovery's id and the cause it was blocked with as they are.
TEST(BindingPublication, ABlockedLeaseIsSaidInTheInterfacesLanguage) {
  PublicationBed bed;
  BindingPublication publication(bed.bound, bed.All(), bed.sink);
  ASSERT_FALSE(bed.lease->Block("recovery-7", Error::New("cut off")));
  const std::string unchanged[] = {"session binding unchanged: ", "仍在原来的会话中：",
                                   "仍在原來的工作階段中："};
  const auto said = testing::BlockedLeaseSaid("recovery-7", "cut off");
  for (size_t i = 0; i < said.size(); ++i) {
    i18n::testing::ScopedInterface language(*said[i].in);
    Error err = publication.Publish(agent::NewSession("s"), "/s/b.jsonl", true);
    EXPECT_EQ(err.Text(), said[i].text);
    EXPECT_TRUE(err.Is(mutation::kErrMutationBlocked));
    EXPECT_FALSE(publication.AcquireLease("test-owner").has_value());
    auto notices = bed.sink->of(event::Kind::kNotice);
    ASSERT_EQ(notices.size(), i + 1);
    EXPECT_EQ(notices.back().text, unchanged[i] + said[i].text);
  }
  EXPECT_TRUE(bed.told.empty());
}

TEST(BindingPublication, AMoveWaitsForTheLeaseAndTheRewindLifecycleItsCallerHolds) {
  PublicationBed bed;
  BindingPublication publication(bed.bound, bed.All(), bed.sink);
  // The rewind lifecycle held elsewhere: the move waits for it, then tells all.
  std::thread mover;
  {
    auto held = bed.bound.HoldLifecycle();
    mover = std::thread([&] { EXPECT_FALSE(publication.Publish(nullptr, "/s/late.jsonl", false)); });
    // Nothing is told while the lifecycle is held; its release lets the move go on.
    EXPECT_TRUE(bed.bound.Path().empty());
  }
  mover.join();
  EXPECT_EQ(bed.bound.Path(), "/s/late.jsonl");

  // A caller holding the writer lifecycle and the lease moves it without waiting.
  auto lease = bed.lease->Acquire(Context::Background(), "caller");
  ASSERT_TRUE(lease);
  bed.told.clear();
  publication.PublishWriterHeld(nullptr, "/s/held.jsonl", false);
  EXPECT_EQ(bed.bound.Path(), "/s/held.jsonl");
  EXPECT_EQ(bed.told.front(), "goal mode /s/held.jsonl");
  (*lease)();
}

}  // namespace
}  // namespace kestrune::control
