// Chat sessions and turns over fake sessions: the layered settings, building, reuse
// and rebuilding, the turn task and what it leaves behind.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "base/env.h"
#include "base/filepath.h"
#include "bot/fake_session_test_util.h"
#include "bot/project_index.h"
#include "config/roots.h"
#include "fileutil/test_util.h"

namespace kestrune::bot {
namespace {

using namespace std::chrono_literals;
using namespace testing;

constexpr const char* kBuildFailed = "内部错误：无法创建会话。";

InboundMessage Completed(InboundMessage m) {
  m.platform = kPlatformWeixin;
  if (m.connection_id.empty()) m.connection_id = "conn";
  return m;
}

InboundMessage Chat(std::string type, std::string chat, std::string user, std::string thread = "") {
  InboundMessage m = DM("hi", "m1", std::move(user));
  m.chat_type = std::move(type);
  m.chat_id = std::move(chat);
  m.thread_id = std::move(thread);
  return Completed(m);
}

TEST(SessionSettingsTest, LayeredProfile) {
  struct Case {
    std::string name;
    std::function<void(GatewayConfig&)> config;
    InboundMessage msg;
    SessionProfile want;
  };
  auto base = [](GatewayConfig& c) {
    c.model = "base-model";
    c.workspace_root = " /work/base ";
  };
  ChannelConfig platform{"platform-model", "auto", "/work/platform", {}};
  const InboundMessage dm = Chat("dm", "chat-alice", "alice");
  InboundMessage by_operator = Chat("dm", "chat-alice", "bob");
  by_operator.operator_id = "alice";
  const std::vector<Case> cases = {
      {"configuration only; the mode at the bottom is ask", base, dm, {"base-model", "/work/base", "ask", ""}},
      {"the platform channel",
       [&](GatewayConfig& c) {
         base(c);
         c.channels[kPlatformWeixin] = platform;
       },
       dm, {"platform-model", "/work/platform", "auto", ""}},
      {"the connection channel replaces the platform channel, never both",
       [&](GatewayConfig& c) {
         base(c);
         c.channels[kPlatformWeixin] = platform;
         c.connection_channels["conn"] = ChannelConfig{"conn-model", "", "", {}};
       },
       dm, {"conn-model", "/work/base", "ask", ""}},
      {"a mapping's workspace",
       [&](GatewayConfig& c) {
         base(c);
         c.channels[kPlatformWeixin].session_mappings = {SessionMapping{" chat-alice ", "sid", "", "", "", "", "",
                                                                        " /work/mapped ", ""}};
       },
       dm, {"base-model", "/work/mapped", "ask", ""}},
      {"a mapping with scope Global and no workspace: no workspace",
       [&](GatewayConfig& c) {
         base(c);
         c.channels[kPlatformWeixin].session_mappings = {
             SessionMapping{"chat-alice", "", "", "", "", "", " Global ", "", ""}};
       },
       dm, {"base-model", "", "ask", ""}},
      {"a mapping of a shared chat names the member (group)",
       [&](GatewayConfig& c) {
         base(c);
         c.channels[kPlatformWeixin].session_mappings = {
             SessionMapping{"g1", "", "", "group", "bob", "", "", "/work/bob", ""},
             SessionMapping{"g1", "", "", "group", "alice", "", "", "/work/alice", ""}};
       },
       Chat("group", "g1", "alice"), {"base-model", "/work/alice", "ask", ""}},
      {"a guild mapping needs the member too",
       [&](GatewayConfig& c) {
         base(c);
         c.channels[kPlatformWeixin].session_mappings = {SessionMapping{"g1", "", "", "guild", "", "", "", "/x", ""}};
       },
       Chat("guild", "g1", "alice"), {"base-model", "/work/base", "ask", ""}},
      {"a thread mapping names the thread, or the chat when the thread is blank",
       [&](GatewayConfig& c) {
         base(c);
         c.channels[kPlatformWeixin].session_mappings = {
             SessionMapping{"g1", "", "", "thread", "", "g1", "", "/work/thread", ""}};
       },
       Chat("thread", "g1", "anyone"), {"base-model", "/work/thread", "ask", ""}},
      {"a mapping without chat type is for direct chats only",
       [&](GatewayConfig& c) {
         base(c);
         c.channels[kPlatformWeixin].session_mappings = {SessionMapping{"g1", "", "", "", "", "", "", "/x", ""}};
       },
       Chat("group", "g1", "alice"), {"base-model", "/work/base", "ask", ""}},
      {"the first matching route, conditions trimmed",
       [&](GatewayConfig& c) {
         base(c);
         c.routes = {RouteConfig{"", "", "", "other", "", "", {"r0", "", "", {}}},
                     RouteConfig{" conn ", "", "", " chat-alice ", "", "", {"r1", "FULL", "/work/r1", {}}},
                     RouteConfig{"", "", "", "", "", "", {"r2", "", "", {}}}};
       },
       dm, {"r1", "/work/r1", "yolo", ""}},
      {"platform and chat type conditions are exact",
       [&](GatewayConfig& c) {
         base(c);
         c.routes = {RouteConfig{"", " weixin", "", "", "", "", {"r0", "", "", {}}},
                     RouteConfig{"", "", "DM", "", "", "", {"r1", "", "", {}}}};
       },
       dm, {"base-model", "/work/base", "ask", ""}},
      {"a route's user is the sender, never the operator",
       [&](GatewayConfig& c) {
         base(c);
         c.routes = {RouteConfig{"", "", "", "", "alice", "", {"for-alice", "", "", {}}}};
       },
       by_operator, {"base-model", "/work/base", "ask", ""}},
      {"an unknown mode leaves the one beneath",
       [&](GatewayConfig& c) {
         base(c);
         c.tool_approval_mode = " Auto ";
         c.channels[kPlatformWeixin] = ChannelConfig{"", "sometimes", "", {}};
       },
       dm, {"base-model", "/work/base", "auto", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayConfig cfg;
    c.config(cfg);
    Signal signal;
    BotGateway gw({}, cfg, nullptr, std::make_shared<FakeFactory>(&signal));
    SessionProfile got = gw.SessionProfileForMessage(c.msg);
    EXPECT_EQ(got.model, c.want.model);
    EXPECT_EQ(got.workspace_root, c.want.workspace_root);
    EXPECT_EQ(got.mode, c.want.mode);
    EXPECT_EQ(got.session_path, c.want.session_path);
  }
}

TEST(SessionSettingsTest, RuntimeOverrideOnTop) {
  GatewayConfig cfg;
  cfg.model = "base";
  cfg.routes = {RouteConfig{"", "", "", "", "", "", {"route", "auto", "/work/route", {}}}};
  Signal signal;
  BotGateway gw({}, cfg, nullptr, std::make_shared<FakeFactory>(&signal));
  const InboundMessage dm = Chat("dm", "chat-alice", "alice");
  SessionRuntimeOverride ov;
  ov.channel = ChannelConfig{"override", "", " rel/../dir/ ", {}};
  ov.session_path = " /s/./a.jsonl ";
  gw.SetSessionRuntimeOverride(BuildSessionKey(dm.Session()), true, ov);
  SessionProfile got = gw.SessionProfileForMessage(dm);
  EXPECT_EQ(got.model, "override");
  EXPECT_EQ(got.workspace_root, CanonicalBotPath("dir"));
  EXPECT_EQ(got.mode, "auto");
  EXPECT_EQ(got.session_path, "/s/a.jsonl");
  // Another chat is not affected.
  EXPECT_EQ(gw.SessionProfileForMessage(Chat("dm", "other", "bob")).model, "route");
}

TEST(CanonicalBotPathTest, Forms) {
  EXPECT_EQ(CanonicalBotPath("  "), "");
  EXPECT_EQ(CanonicalBotPath(" /a//b/./c/../d/ "), "/a/b/d");
  EXPECT_EQ(CanonicalBotPath("x"), filepath::Join(filepath::AbsOrAsIs("."), "x"));
}

// A gateway whose chat sessions' files live in a private state home.
class SessionTurnTest : public ::testing::Test {
 protected:
  SessionTurnTest() : env_({{"KESTRUNE_HOME", home_.Join("config")}, {"KESTRUNE_STATE_HOME", home_.Join("state")},
                           {"KESTRUNE_CACHE_HOME", home_.Join("cache")}}) {}
  fileutil::testing::TempDir home_;
  ScopedEnv env_;
};

TEST_F(SessionTurnTest, BuildOptionsAndApprovalTimeout) {
  struct Case {
    std::chrono::nanoseconds configured, want;
  };
  for (const auto& c : std::vector<Case>{{-1s, 0s}, {0s, 30min}, {5s, 5s}}) {
    GatewayConfig cfg = OpenConfig();
    cfg.approval_timeout = c.configured;
    cfg.max_steps = 7;
    cfg.model = "m";
    cfg.workspace_root = "/work/w";
    GatewayFixture f(cfg);
    f.Handle(DM("hi"));
    ASSERT_TRUE(f.AwaitIdle(f.KeyOf(DM("hi"))));
    auto built = f.factory->Built();
    ASSERT_EQ(built.size(), 1u);
    EXPECT_EQ(built[0].approval_timeout, c.want);
    EXPECT_EQ(built[0].model, "m");
    EXPECT_EQ(built[0].max_steps, 7);
    EXPECT_TRUE(built[0].require_key);
    EXPECT_EQ(built[0].workspace_root, "/work/w");
    EXPECT_EQ(built[0].session_dir, config::ProjectSessionDir("/work/w"));
    auto s = f.factory->Session(0);
    EXPECT_TRUE(s->interactive);
    EXPECT_EQ(s->Modes(), std::vector<std::string>{"ask"});
  }
}

TEST_F(SessionTurnTest, RebuildOnlyWhenTheRuntimeChanged) {
  // In a direct chat the key is the chat: a route on the sender changes the model
  // within one session key.
  struct Case {
    std::string name;
    std::string base_model;
    std::string bob_model;
    bool rebuilt;
  };
  const std::vector<Case> cases = {
      {"a changed model rebuilds", "m1", "m2", true},
      {"the same model reuses", "m1", "", false},
      {"no model at any layer never rebuilds", "", "", false},
      {"an empty model on one side matches any", "", "m2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayConfig cfg = OpenConfig();
    cfg.model = c.base_model;
    if (!c.bob_model.empty()) cfg.routes = {RouteConfig{"", "", "", "", "bob", "", {c.bob_model, "", "", {}}}};
    GatewayFixture f(cfg);
    InboundMessage a = DM("one", "m1", "alice");
    a.chat_id = "shared";
    InboundMessage b = DM("two", "m2", "bob");
    b.chat_id = "shared";
    f.Handle(a);
    ASSERT_TRUE(f.AwaitIdle(f.KeyOf(a)));
    f.Handle(b);
    ASSERT_TRUE(f.AwaitIdle(f.KeyOf(b)));
    auto sessions = f.factory->Sessions();
    ASSERT_EQ(sessions.size(), c.rebuilt ? 2u : 1u);
    EXPECT_EQ(sessions[0]->closes.load(), c.rebuilt ? 1 : 0);
    if (c.rebuilt) {
      EXPECT_EQ(f.factory->Built()[1].model, c.bob_model);
      EXPECT_TRUE(sessions[1]->resumed.empty()) << "a new transcript";
      EXPECT_EQ(sessions[1]->Prompts(), std::vector<std::string>{"two"});
    } else {
      EXPECT_EQ(sessions[0]->Prompts(), (std::vector<std::string>{"one", "two"}));
    }
    EXPECT_EQ(f.gw->SessionCount(), 1);
  }
}

TEST_F(SessionTurnTest, AChangedApprovalModeOnlySetsTheMode) {
  GatewayFixture f(OpenConfig());
  f.Handle(DM("one"));
  ASSERT_TRUE(f.AwaitIdle(f.KeyOf(DM(""))));
  f.gw->UpdateConnectionToolApprovalMode("conn", "auto");
  f.Handle(DM("two"));
  ASSERT_TRUE(f.AwaitIdle(f.KeyOf(DM(""))));
  ASSERT_EQ(f.factory->Sessions().size(), 1u);
  auto s = f.factory->Session(0);
  EXPECT_EQ(s->Modes().back(), "auto");
  EXPECT_EQ(s->closes.load(), 0);
}

TEST_F(SessionTurnTest, AThrowingModeSwitchOnAReusedSessionIsIgnored) {
  GatewayFixture f(OpenConfig());
  f.factory->OnBuild([](FakeSession& s) { s.throw_on_mode = true; });
  f.Handle(DM("one", "m1"));
  ASSERT_TRUE(f.AwaitIdle(f.KeyOf(DM(""))));
  f.Handle(DM("two", "m2"));
  ASSERT_TRUE(f.adapter->AwaitSent(2));
  ASSERT_TRUE(f.AwaitIdle(f.KeyOf(DM(""))));
  EXPECT_EQ(f.factory->Sessions().size(), 1u);
  EXPECT_EQ(f.factory->Session(0)->Prompts(), (std::vector<std::string>{"one", "two"}));
}

TEST_F(SessionTurnTest, AMissingAttachedSessionAnswersAnErrorAndTheQueueMovesOn) {
  GatewayConfig cfg = OpenConfig();
  cfg.queue_mode = "followup";
  GatewayFixture f(cfg);
  const std::string path = home_.Join("attached.jsonl");
  SessionRuntimeOverride ov;
  ov.session_path = path;
  f.gw->SetSessionRuntimeOverride(f.KeyOf(DM("")), true, ov);
  Gates gates;
  OpenGatesOnExit open_on_exit{gates};
  std::atomic<int> builds = 0;
  // The first build waits until the second message is queued; the second build finds
  // the file back in place.
  f.factory->OnBuild([&](FakeSession& s) {
    if (builds++ == 0) {
      (void)gates.Script()(Context(), "first build", s);
    } else {
      std::ofstream(path) << "";
    }
  });
  f.Handle(DM("one", "m1"));
  ASSERT_TRUE(f.WaitUntil([&] { return f.factory->Built().size() == 1; }));
  f.Handle(DM("two", "m2"));
  EXPECT_EQ(f.gw->Sessions().PendingCount(f.KeyOf(DM(""))), 1);
  gates.Open("first build");
  ASSERT_TRUE(f.adapter->AwaitSentText("done."));
  ASSERT_TRUE(f.AwaitIdle(f.KeyOf(DM(""))));
  auto sent = f.adapter->Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].text, kBuildFailed);
  EXPECT_EQ(sent[0].reply_to_msg_id, "m1");
  EXPECT_EQ(sent[1].text, "done.");
  EXPECT_EQ(sent[1].reply_to_msg_id, "m2");
  auto sessions = f.factory->Sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0]->closes.load(), 1) << "the session of the failed attachment is closed";
  EXPECT_EQ(sessions[1]->resumed, path);
}

TEST_F(SessionTurnTest, ABuildFailureAnswersAnError) {
  GatewayFixture f(OpenConfig());
  f.factory->SetBuildError("no key");
  f.Handle(DM("one"));
  ASSERT_TRUE(f.AwaitIdle(f.KeyOf(DM(""))));
  EXPECT_EQ(f.adapter->SentTexts(), std::vector<std::string>{kBuildFailed});
  f.factory->SetBuildError("");
  f.Handle(DM("again"));
  ASSERT_TRUE(f.adapter->AwaitSentText("done."));
}

TEST_F(SessionTurnTest, TwoTasksBuildingOneKeyKeepOneSession) {
  GatewayFixture f(OpenConfig());
  Gates gates;
  OpenGatesOnExit open_on_exit{gates};
  std::atomic<int> builds = 0;
  f.factory->OnBuild([&](FakeSession& s) {
    if (builds++ == 0) (void)gates.Script()(Context(), "first build", s);
  });
  const std::string key = f.KeyOf(DM(""));
  f.Handle(DM("one", "m1"));
  ASSERT_TRUE(f.WaitUntil([&] { return f.factory->Built().size() == 1; }));
  // A "/stop" frees the key while the first task is still building.
  f.gw->Sessions().ForceRelease(key);
  f.Handle(DM("two", "m2"));
  ASSERT_TRUE(f.adapter->AwaitSentText("done."));
  gates.Open("first build");
  ASSERT_TRUE(f.adapter->AwaitSent(2));
  // The session of the second message was stored first (it is the factory's first
  // finished one); the first task's own session is the duplicate and is closed.
  ASSERT_TRUE(f.WaitUntil([&] { return f.factory->Sessions().size() == 2; }));
  auto kept = f.factory->Session(0), duplicate = f.factory->Session(1);
  ASSERT_TRUE(f.WaitUntil([&] { return duplicate->closes == 1 && kept->Returned() == 2; }));
  EXPECT_EQ(kept->closes.load(), 0);
  EXPECT_TRUE(duplicate->Prompts().empty());
  EXPECT_EQ(kept->Prompts(), (std::vector<std::string>{"two", "one"}));
  EXPECT_EQ(kept->Refused(), 0);
  EXPECT_EQ(f.gw->SessionCount(), 1);
}

TEST_F(SessionTurnTest, PromptPrefixByChatType) {
  struct Case {
    ChatType type;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{"group", "[Alice] hi"}, {"guild", "hi"}, {"thread", "hi"}, {"dm", "hi"}}) {
    SCOPED_TRACE(c.type);
    GatewayFixture f(OpenConfig());
    InboundMessage m = DM("hi");
    m.chat_type = c.type;
    f.Handle(m);
    ASSERT_TRUE(f.AwaitIdle(f.KeyOf(m)));
    EXPECT_EQ(f.factory->Session(0)->Prompts(), std::vector<std::string>{c.want});
  }
}

// Media that cannot be saved are counted to the sender; the turn runs with the text.
TEST_F(SessionTurnTest, UnsavedMediaAreReportedAndTheTurnRuns) {
  GatewayFixture f(OpenConfig());
  InboundMessage m = DM("look at these");
  m.media_urls = {"https://files.example/a.png", "https://files.example/b.pdf"};
  f.Handle(m);
  ASSERT_TRUE(f.adapter->AwaitSentText("done."));
  EXPECT_EQ(f.adapter->SentTexts(), (std::vector<std::string>{"有 2 个附件保存失败；我会先处理可用内容。", "done."}));
  EXPECT_EQ(f.factory->Session(0)->Prompts(), std::vector<std::string>{"look at these"});
}

TEST_F(SessionTurnTest, OnSessionReadyIsToldThePathAndItsErrorOnlyLogged) {
  std::mutex mu;
  std::vector<std::string> told;
  GatewayConfig cfg = OpenConfig();
  cfg.on_session_ready = [&](const InboundMessage& m, const std::string& session) {
    std::lock_guard l(mu);
    told.push_back(m.message_id + " " + session);
    return Error::New("settings are read-only");
  };
  GatewayFixture f(cfg);
  f.Handle(DM("hi", "m7"));
  ASSERT_TRUE(f.adapter->AwaitSentText("done."));
  std::lock_guard l(mu);
  EXPECT_EQ(told, std::vector<std::string>{"m7 path:" + config::SessionDir() + "/s.jsonl"});
}

event::Event ApprovalEvent(std::string id) {
  event::Event e;
  e.kind = event::Kind::kApprovalRequest;
  e.approval.id = std::move(id);
  e.approval.tool = "shell";
  return e;
}

event::Event QuestionEvent(std::string id) {
  event::Event e;
  e.kind = event::Kind::kAskRequest;
  e.ask.id = std::move(id);
  e.ask.questions = {event::AskQuestion{"q", "", "which?", {{"a", ""}, {"b", ""}}, false}};
  return e;
}

// Approvals and questions a turn raised end with it: a later plain reply is the user's
// next message, not an answer with an id nobody waits for.
TEST_F(SessionTurnTest, StalePromptsAreForgottenWhenTheirTurnEnds) {
  for (bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled turn" : "finished turn");
    Gates gates;
    GatewayFixture f(OpenConfig());
    OpenGatesOnExit open_on_exit{gates};
    const std::string key = f.KeyOf(DM(""));
    f.factory->OnBuild([&](FakeSession& s) {
      s.SetScript([&](const Context& ctx, std::string_view prompt, FakeSession& self) {
        if (prompt == "work") {
          self.Emit(ApprovalEvent("ap1"));
          self.Emit(QuestionEvent("ask1"));
          return gates.Script(true)(ctx, prompt, self);
        }
        return Answer("ok then.")(ctx, prompt, self);
      });
    });
    f.Handle(DM("work", "w0"));
    ASSERT_TRUE(f.WaitUntil([&] { return f.gw->CurrentPendingAskIDForReply(key) == "ask1"; }));
    // While the turn waits, the replies are its answers.
    EXPECT_EQ(f.gw->NormalizeApprovalShortcut(key, " ok "), "/approve ap1");
    EXPECT_EQ(f.gw->NormalizeAskShortcut(key, " 1 "), "/answer ask1 1");
    if (cancelled) {
      f.gw->CancelActiveSession(key);
    } else {
      gates.Open("work");
    }
    ASSERT_TRUE(f.AwaitIdle(key));
    EXPECT_EQ(f.gw->CurrentPendingApprovalID(key), "");
    EXPECT_EQ(f.gw->CurrentPendingAskIDForReply(key), "");
    f.Handle(DM("ok", "m2"));
    ASSERT_TRUE(f.AwaitIdle(key));
    f.Handle(DM("1", "m3"));
    ASSERT_TRUE(f.AwaitIdle(key));
    EXPECT_EQ(f.factory->Session(0)->Prompts(), (std::vector<std::string>{"work", "ok", "1"}));
  }
}

// After a "/stop" the next turn of the session waits for the cancelled one to return
// instead of being refused by the controller.
TEST_F(SessionTurnTest, ANewTurnWaitsForTheCancelledOneToReturn) {
  Gates gates;
  GatewayFixture f(OpenConfig());
  OpenGatesOnExit open_on_exit{gates};
  const std::string key = f.KeyOf(DM(""));
  f.factory->OnBuild([&](FakeSession& s) {
    s.SetScript([&](const Context& ctx, std::string_view prompt, FakeSession& self) -> Error {
      if (prompt != "work") return Answer("second done.")(ctx, prompt, self);
      ctx.Wait();
      return gates.Script()(ctx, "slow return", self);  // returns late after being cancelled
    });
  });
  f.Handle(DM("work", "w0"));
  auto s = f.AwaitSession(0);
  ASSERT_TRUE(f.WaitUntil([&] { return s->Running() == 1; }));
  f.gw->CancelActiveSession(key);
  f.gw->Sessions().ForceRelease(key);
  f.Handle(DM("next", "m2"));
  ASSERT_TRUE(f.WaitUntil([&] { return f.gw->Sessions().IsActive(key); }));
  EXPECT_EQ(s->Prompts(), std::vector<std::string>{"work"}) << "waits while the old turn is returning";
  gates.Open("slow return");
  ASSERT_TRUE(f.adapter->AwaitSentText("second done."));
  EXPECT_EQ(s->Refused(), 0);
  EXPECT_EQ(s->Prompts(), (std::vector<std::string>{"work", "next"}));
}

TEST_F(SessionTurnTest, ATurnThatNeverReturnsIsOvertakenAfterTheWait) {
  Gates gates;
  GatewayFixture f(OpenConfig());
  OpenGatesOnExit open_on_exit{gates};
  f.gw->SetTurnHandoverWait(50ms);
  const std::string key = f.KeyOf(DM(""));
  f.factory->OnBuild([&](FakeSession& s) { s.SetScript(gates.Script()); });
  f.Handle(DM("work", "w0"));
  auto s = f.AwaitSession(0);
  ASSERT_TRUE(f.WaitUntil([&] { return s->Running() == 1; }));
  f.gw->CancelActiveSession(key);
  f.gw->Sessions().ForceRelease(key);
  f.Handle(DM("next", "m2"));
  ASSERT_TRUE(f.adapter->AwaitSentText("❌ 执行出错: turn already running"));
  EXPECT_EQ(s->Refused(), 1);
}

TEST_F(SessionTurnTest, AThrowingTurnReleasesTheKeyAndTheQueueMovesOn) {
  CapturedLogs logs;
  GatewayConfig cfg = OpenConfig();
  cfg.queue_mode = "followup";
  Gates gates;
  GatewayFixture f(cfg);
  OpenGatesOnExit open_on_exit{gates};
  f.factory->OnBuild([&](FakeSession& s) {
    s.SetScript([&](const Context& ctx, std::string_view prompt, FakeSession& self) -> Error {
      if (prompt != "boom") return Answer("fine.")(ctx, prompt, self);
      (void)gates.Script()(ctx, prompt, self);
      throw std::runtime_error("controller broke");
    });
  });
  f.Handle(DM("boom", "m1"));
  auto s = f.AwaitSession(0);
  ASSERT_TRUE(f.WaitUntil([&] { return s->Running() == 1; }));
  f.Handle(DM("after", "m2"));
  gates.Open("boom");
  ASSERT_TRUE(f.adapter->AwaitSentText("fine."));
  ASSERT_TRUE(f.AwaitIdle(f.KeyOf(DM(""))));
  EXPECT_EQ(f.adapter->Sent().back().reply_to_msg_id, "m2");
  EXPECT_NE(logs.Text().find(R"(msg="turn error")"), std::string::npos);
  EXPECT_NE(logs.Text().find(R"(err="controller broke")"), std::string::npos);
}

TEST_F(SessionTurnTest, AfterStopNoQueuedMessageRunsAndNothingIsBuilt) {
  GatewayConfig cfg = OpenConfig();
  cfg.queue_mode = "followup";
  GatewayFixture f(cfg);
  f.factory->OnBuild([](FakeSession& s) { s.SetScript(UntilCancelled()); });
  f.Handle(DM("one", "m1"));
  auto s = f.AwaitSession(0);
  ASSERT_TRUE(f.WaitUntil([&] { return s->Running() == 1; }));
  f.Handle(DM("two", "m2"));
  f.gw->Stop();
  EXPECT_EQ(s->Prompts(), std::vector<std::string>{"one"});
  EXPECT_EQ(s->closes.load(), 1);
  f.Handle(DM("three", "m3"));
  EXPECT_EQ(f.factory->Built().size(), 1u);
  EXPECT_FALSE(f.gw->Sessions().IsActive(f.KeyOf(DM(""))));
}

// A send of the answer that waits on a slow platform must not hold up Stop, even when
// closing the session reports one more event into that turn's messages.
TEST_F(SessionTurnTest, StopEndsASendInFlightBeforeClosingTheSessions) {
  GatewayFixture f(OpenConfig());
  f.factory->OnBuild([](FakeSession& s) {
    s.on_close = [](FakeSession& self) {
      event::Event e;
      e.kind = event::Kind::kNotice;
      e.level = event::Level::kWarn;
      e.text = "session closed";
      self.Emit(e);
    };
  });
  f.adapter->HoldSendsUntilCancelled();
  f.Handle(DM("hi"));
  f.adapter->AwaitSending();
  std::promise<void> stopped;
  std::thread stopper([&] {
    f.gw->Stop();
    stopped.set_value();
  });
  const bool returned = stopped.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  stopper.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(f.factory->Session(0)->closes.load(), 1);
}

}  // namespace
}  // namespace kestrune::bot
