// Chats under load: messages arriving from the dispatch task while their turns run,
// sessions emitting from several threads, "/stop"-style cancellations, and Stop
// closing sessions whose Close still reports an approval. Also under ThreadSanitizer.
#include <gtest/gtest.h>

#include <thread>

#include "bot/fake_session_test_util.h"

namespace kestrune::bot {
namespace {

using namespace testing;

// A hold can be merged behind waiting "collect" messages.
bool IsHold(std::string_view prompt) { return prompt == "hold" || prompt.ends_with("\nhold"); }

event::Event StressEvent(event::Kind kind, std::string text) {
  event::Event e;
  e.kind = kind;
  e.text = text;
  e.tool.id = text;
  e.tool.name = "t";
  e.approval.id = text;
  return e;
}

TEST(ChatTurnStressTest, NoDeadlockAndNeverTwoTurnsOfOneChatAtOnce) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    GatewayFixture f(OpenConfig());
    f.factory->OnBuild([](FakeSession& s) {
      s.SetScript([](const Context& ctx, std::string_view prompt, FakeSession& self) {
        const std::string p(prompt);
        if (IsHold(p)) {
          ctx.Wait();  // until Stop cancels it
          return ctx.Err();
        }
        // The controller's own tasks emit beside the turn's thread.
        std::thread side([&] {
          for (int i = 0; i < 10; ++i) self.Emit(StressEvent(event::Kind::kText, "x"));
          self.Emit(StressEvent(event::Kind::kApprovalRequest, "ap-" + p));
        });
        for (int i = 0; i < 10; ++i) self.Emit(StressEvent(event::Kind::kToolDispatch, p + std::to_string(i)));
        self.Emit(StressEvent(event::Kind::kAskRequest, "ask-" + p));
        side.join();
        return Error();
      });
      s.on_close = [](FakeSession& self) { self.Emit(StressEvent(event::Kind::kApprovalRequest, "on-close")); };
    });
    const std::vector<std::string> modes = {"steer", "followup", "collect", "interrupt"};
    std::vector<std::string> keys;
    for (size_t c = 0; c < modes.size(); ++c) {
      InboundMessage m = DM("", "", "user" + std::to_string(c));
      keys.push_back(f.KeyOf(m));
      f.gw->Sessions().SetQueueMode(keys.back(), modes[c]);
    }
    std::atomic<bool> done = false;
    std::thread stopper([&] {
      // "/stop" on every chat, again and again, while messages arrive.
      while (!done) {
        for (const auto& k : keys) {
          f.gw->CancelActiveSession(k);
          f.gw->Sessions().ForceRelease(k);
        }
        std::this_thread::yield();
      }
    });
    for (int i = 0; i < 40; ++i) {
      for (size_t c = 0; c < modes.size(); ++c) {
        f.adapter->DeliverWaiting(DM("msg " + std::to_string(i), "m" + std::to_string(i) + "-" + std::to_string(c),
                                     "user" + std::to_string(c)));
      }
    }
    done = true;
    stopper.join();
    // One turn per chat still runs when Stop closes the sessions, whose Close reports
    // an approval into that turn.
    // Messages may still wait in the connection's queue: as follow-ups the holds run
    // after them, never merged or steered into them.
    for (const auto& k : keys) f.gw->Sessions().SetQueueMode(k, "followup");
    for (size_t c = 0; c < modes.size(); ++c) {
      f.adapter->DeliverWaiting(DM("hold", "h" + std::to_string(c), "user" + std::to_string(c)));
    }
    ASSERT_TRUE(f.WaitUntil([&] {
      int holding = 0;
      for (const auto& s : f.factory->Sessions()) {
        const auto prompts = s->Prompts();
        holding += s->Running() == 1 && !prompts.empty() && IsHold(prompts.back());
      }
      return holding == static_cast<int>(modes.size());
    })) << [&] {
      std::string out;
      for (size_t c = 0; c < modes.size(); ++c) {
        out += keys[c] + " active=" + std::to_string(f.gw->Sessions().IsActive(keys[c])) +
               " ask=" + f.gw->CurrentPendingAskIDForReply(keys[c]) +
               " ap=" + f.gw->CurrentPendingApprovalID(keys[c]) + "\n";
      }
      for (const auto& s : f.factory->Sessions()) {
        auto p = s->Prompts();
        out += "session running=" + std::to_string(s->Running()) + " last=" + (p.empty() ? "" : p.back()) +
               " closes=" + std::to_string(s->closes) + "\n";
      }
      return out;
    }();
    f.gw->Stop();
    for (const auto& s : f.factory->Sessions()) {
      EXPECT_EQ(s->Refused(), 0);
      EXPECT_LE(s->MaxRunning(), 1);
      EXPECT_EQ(s->Running(), 0);
    }
    EXPECT_EQ(f.gw->SessionCount(), 0);
  }
}

// Commands of every kind from a second connection's task while the chats' turns run,
// raise approvals and questions, and are moved between projects: no deadlock, and
// still never two turns of one chat at once.
TEST(ChatTurnStressTest, CommandsBesideRunningTurns) {
  GatewayConfig cfg = OpenConfig();
  cfg.allowlist.admins[kPlatformWeixin] = {"user0", "user1"};
  cfg.workspace_root = "/stress/ws";
  cfg.channels[kPlatformWeixin].workspace_root = "/stress/channel";
  GatewayFixture f(cfg);
  f.factory->OnBuild([](FakeSession& s) {
    s.SetScript([](const Context&, std::string_view prompt, FakeSession& self) {
      const std::string p(prompt);
      self.Emit(StressEvent(event::Kind::kApprovalRequest, "ap-" + p));
      self.Emit(StressEvent(event::Kind::kAskRequest, "ask-" + p));
      return Error();
    });
  });
  const std::vector<std::string> commands = {"/status", "/mode auto", "/yolo", "/queue collect", "/queue default",
                                             "/projects", "/use project channel", "/use reset", "/sessions",
                                             "/approve ap-x", "/answer ask-x 1", "1", "/stop", "/new", "/help"};
  std::atomic<bool> done = false;
  std::thread other([&] {
    for (int i = 0; !done; ++i) {
      InboundMessage m = DM(commands[i % commands.size()], "c" + std::to_string(i), "user" + std::to_string(i % 2));
      f.gw->HandleMessage(f.ctx, f.binding, std::move(m));
    }
  });
  for (int i = 0; i < 60; ++i) {
    for (int c = 0; c < 2; ++c) {
      f.adapter->DeliverWaiting(DM("msg " + std::to_string(i), "m" + std::to_string(i) + "-" + std::to_string(c),
                                   "user" + std::to_string(c)));
    }
  }
  done = true;
  other.join();
  f.gw->Stop();
  for (const auto& s : f.factory->Sessions()) {
    EXPECT_EQ(s->Refused(), 0);
    EXPECT_LE(s->MaxRunning(), 1);
    EXPECT_EQ(s->Running(), 0);
  }
}

}  // namespace
}  // namespace kestrune::bot
