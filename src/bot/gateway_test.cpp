/*
 * Runs a BotGateway through construction, start, dispatch, sending, health reporting and stop,
 * with FakeAdapter standing in for the chat platforms. A test hands bindings and a config to the
 * constructor, then acts through the fake (deliver a message, fail a send) or through the gateway
 * itself, and reads the outcome from AdapterHealth, StartErrors or the fake's own records. Start
 * returns an Error that is true on failure, so success reads as EXPECT_FALSE. Where a timestamp or
 * an expiry matters the gateway gets a FakeClock, and time moves when the test advances it.
 */
#include "bot/gateway.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/log.h"
#include "bot/fake_adapter_test_util.h"
#include "bot/hash.h"

namespace kestrune::bot {
namespace {

using namespace std::chrono_literals;
using testing::FakeAdapter;

std::shared_ptr<FakeAdapter> Fake(const std::string& name, const Platform& platform) {
  return std::make_shared<FakeAdapter>(name, platform);
}

InboundMessage In(std::string chat, std::string text) {
  InboundMessage m;
  m.chat_id = std::move(chat);
  m.text = std::move(text);
  return m;
}

OutboundMessage Out(std::string chat, std::string text = "") {
  OutboundMessage m;
  m.chat_id = std::move(chat);
  m.text = std::move(text);
  return m;
}

// Platforms not named here are left out of the map, which the start tests treat the same as
// disabled.
GatewayConfig Enabled(std::initializer_list<std::string> platforms) {
  GatewayConfig cfg;
  for (const auto& p : platforms) cfg.enabled[p] = true;
  return cfg;
}

// The result points into the vector passed in, so with a temporary from AdapterHealth() it may be
// used only within the same expression. Null when no record has the id.
const AdapterHealthSnapshot* HealthOf(const std::vector<AdapterHealthSnapshot>& all, const std::string& id) {
  for (const auto& h : all) {
    if (h.id == id) return &h;
  }
  return nullptr;
}

// The gateway owns the server through a unique_ptr, so the count lives with the test, which can
// still read it after the server is gone. The counter must outlive the gateway.
class FakeControl : public ControlServer {
 public:
  explicit FakeControl(std::atomic<int>* stops) : stops_(stops) {}
  void Stop() override { ++*stops_; }

 private:
  std::atomic<int>* stops_;
};

// A controller that only records what the gateway asks of it.
class RecordingController : public ChatSession {
 public:
  Error RunTurn(const Context&, std::string_view) override { return {}; }
  bool Steer(std::string) override { return true; }
  void Cancel() override {}
  bool Approve(const std::string&, bool, bool, bool) override { return false; }
  bool AnswerQuestion(const std::string&, std::vector<event::AskAnswer>) override { return false; }
  Error NewSession() override { return {}; }
  void Resume(std::shared_ptr<agent::Session>, std::string_view) override {}
  void SetToolApprovalMode(std::string_view mode) override { modes.emplace_back(mode); }
  std::string ToolApprovalMode() const override { return "ask"; }
  void EnableInteractiveApproval() override {}
  std::string SessionPath() const override { return {}; }
  void Close() override { ++closes; }
  std::string WorkspaceRoot() const override { return {}; }
  void EnsureSessionPath() override {}
  std::atomic<int> closes = 0;
  // In call order, so a test can check how often a mode was applied as well as which one.
  std::vector<std::string> modes;
};

// The connection id is stored as given, padding included, which lets a test check that the gateway
// trims it when matching.
std::shared_ptr<SessionState> LiveSession(const std::string& connection, std::shared_ptr<RecordingController> ctrl) {
  auto s = std::make_shared<SessionState>();
  s->ctrl = std::move(ctrl);
  s->connection_id = connection;
  return s;
}

TEST(GatewayConfigTest, ConstructorWritesTheDefaults) {
  GatewayConfig given;
  // Trimmed and lower-cased this is a known mode, so it survives as "collect". The unknown drop
  // word and the negative lifetime below fall back to "summarize" and one hour, and the fields
  // left unset get their defaults too.
  given.queue_mode = " Collect ";
  given.queue_drop = "bogus";
  given.pairing_ttl = -1s;
  BotGateway gw({}, given);
  const GatewayConfig& cfg = gw.Config();
  EXPECT_EQ(cfg.queue_mode, "collect");
  EXPECT_EQ(cfg.queue_cap, 20);
  EXPECT_EQ(cfg.queue_drop, "summarize");
  EXPECT_EQ(cfg.pairing_ttl, 1h);
  EXPECT_EQ(cfg.pairing_max_pending, 3);
  EXPECT_EQ(cfg.debounce, 1500ms);

  // The counterpart: valid settings are kept, so a cap of 5 isn't raised to 20 and a debounce of
  // 3s isn't cut to 1500ms, while the unset mode becomes "steer".
  GatewayConfig kept;
  kept.queue_cap = 5;
  kept.queue_drop = " OLD";
  kept.debounce = 3s;
  BotGateway other({}, kept);
  EXPECT_EQ(other.Config().queue_mode, "steer");
  EXPECT_EQ(other.Config().queue_cap, 5);
  EXPECT_EQ(other.Config().queue_drop, "old");
  EXPECT_EQ(other.Config().debounce, 3s);
}

// Having nothing to run is not an error. In both rounds Start succeeds, no adapter is started, and
// the control server is made once and later stopped once.
TEST(GatewayStartTest, NoBindingsOrEveryPlatformDisabled) {
  for (bool with_bindings : {false, true}) {
    auto qq = Fake("qq-bot", "qq");
    auto lark = Fake("lark-bot", "feishu");
    std::vector<AdapterBinding> bindings;
    if (with_bindings) bindings = {{"q1", "", "qq", qq}, {"f1", "lark", "feishu", lark}};
    GatewayConfig cfg;
    // Only qq is switched off by name; feishu is missing from the map and must end up disabled as
    // well.
    cfg.enabled["qq"] = false;
    cfg.control_enabled = true;
    // Declared before the gateway because the factory and the control server refer to them, and
    // locals are destroyed in reverse order.
    std::atomic<int> control_made = 0, control_stops = 0;
    BotGateway gw(bindings, cfg);
    gw.SetControlServerFactory([&](BotGateway&) -> Result<std::unique_ptr<ControlServer>> {
      ++control_made;
      return std::unique_ptr<ControlServer>(std::make_unique<FakeControl>(&control_stops));
    });
    EXPECT_FALSE(gw.Start(Context::Background())) << with_bindings;
    EXPECT_EQ(gw.AdapterCount(), 0);
    EXPECT_EQ(control_made, 1);
    EXPECT_EQ(qq->Starts() + lark->Starts(), 0);
    for (const auto& h : gw.AdapterHealth()) {
      EXPECT_EQ(h.status, "disabled") << h.id;
      EXPECT_TRUE(h.closed) << h.id;
    }
    // Guards the loop above, which would pass without checking a thing if the records of the two
    // disabled bindings were missing.
    EXPECT_EQ(gw.AdapterHealth().size(), with_bindings ? 2u : 0u);
    gw.Stop();
    EXPECT_EQ(control_stops, 1);
  }
}

// When no adapter comes up, Start fails with the errors of all of them joined by line breaks, in
// binding order.
TEST(GatewayStartTest, EveryAdapterFailing) {
  auto a = Fake("a", "qq");
  auto b = Fake("b", "weixin");
  a->SetStartError("boom");
  b->SetStartError("bust");
  GatewayConfig cfg = Enabled({"qq", "weixin"});
  cfg.control_enabled = true;
  BotGateway gw({{"a", "", "qq", a}, {"b", "", "weixin", b}}, cfg);
  bool control_made = false;
  // The factory must not be reached: the adapters start first, and their failure ends Start. The
  // flag proves it, since an error from here could otherwise be mistaken for theirs.
  gw.SetControlServerFactory([&](BotGateway&) -> Result<std::unique_ptr<ControlServer>> {
    control_made = true;
    return Fail(Error::New("unused"));
  });
  Error err = gw.Start(Context::Background());
  ASSERT_TRUE(err);
  // The binary's interface is Chinese: each failure is framed by its connection in it.
  EXPECT_EQ(err.Text(), "启动连接 a：boom\n启动连接 b：bust");
  EXPECT_FALSE(control_made);
  EXPECT_EQ(gw.AdapterCount(), 0);
  EXPECT_EQ(gw.StartErrors().size(), 2u);
  EXPECT_FALSE(gw.Go([](const Context&) {}));  // no task group, so no dispatch task either
  EXPECT_EQ(a->MessagesCalls() + b->MessagesCalls(), 0);
  // Stop must cope with a gateway whose start failed, and with being called again.
  gw.Stop();
  gw.Stop();
}

// One adapter that starts is enough for Start to succeed. The other's failure is kept in
// StartErrors and in its health record.
TEST(GatewayStartTest, OneFailingOneStarted) {
  FakeClock clock;
  auto ok = Fake("ok", "qq");
  auto bad = Fake("bad", "feishu");
  bad->SetStartError("no credentials");
  BotGateway gw({{"ok", "", "qq", ok}, {"bad", "", "feishu", bad}}, Enabled({"qq", "feishu"}), &clock);
  EXPECT_FALSE(gw.Start(Context::Background()));
  EXPECT_EQ(gw.AdapterCount(), 1);
  ASSERT_EQ(gw.StartErrors().size(), 1u);
  EXPECT_EQ(gw.StartErrors()[0].Text(), "启动连接 bad：no credentials");
  // Held in a variable because the pointer taken from it is used over several checks.
  auto health = gw.AdapterHealth();
  const auto* failed = HealthOf(health, "bad");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->status, "error");
  // The health record has the adapter's bare message, while StartErrors adds the connection in
  // front.
  EXPECT_EQ(failed->last_error, "no credentials");
  // The clock is never advanced here, so the time of the failure is still the current time.
  EXPECT_TRUE(failed->last_error_at.Equal(clock.Now()));
  EXPECT_EQ(HealthOf(health, "ok")->status, "running");
  gw.Stop();
  EXPECT_EQ(HealthOf(gw.AdapterHealth(), "ok")->status, "closed");
  // An adapter that never started is not stopped.
  EXPECT_EQ(bad->Stops(), 0);
}

// The control server is made after the adapters have started, so its failure has to undo them:
// Start returns the factory's error unchanged and the adapter has been stopped once.
TEST(GatewayStartTest, ControlServerFailureStopsTheStartedAdapters) {
  auto a = Fake("a", "qq");
  GatewayConfig cfg = Enabled({"qq"});
  cfg.control_enabled = true;
  BotGateway gw({{"a", "", "qq", a}}, cfg);
  gw.SetControlServerFactory(
      [](BotGateway&) -> Result<std::unique_ptr<ControlServer>> { return Fail(Error::New("control token is empty")); });
  Error err = gw.Start(Context::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "control token is empty");
  EXPECT_EQ(a->Stops(), 1);
  // Undoing the start leaves the health record as it was; the status becomes "closed" with the
  // Stop below.
  EXPECT_EQ(HealthOf(gw.AdapterHealth(), "a")->status, "running");
  gw.Stop();
  EXPECT_EQ(HealthOf(gw.AdapterHealth(), "a")->status, "closed");
}

// A started gateway over one adapter whose dispatched messages land in a channel.
class StartedGatewayTest : public ::testing::Test {
 protected:
  // The binding is padded and names no platform on purpose. The id must arrive as "conn" and the
  // domain as "Lark", and the adapter starts because its own platform, "feishu", is the one
  // enabled.
  void SetUp() override {
    gw_ = std::make_unique<BotGateway>(std::vector<AdapterBinding>{{" conn ", " Lark ", "", adapter_}}, cfg_, &clock_);
    gw_->SetMessageHandler([this](const Context& ctx, const AdapterBinding& b, InboundMessage m) {
      EXPECT_EQ(b.id, "conn");
      (void)seen_->Send(ctx, std::move(m));
    });
    ASSERT_FALSE(gw_->Start(Context::Background()));
  }
  // Some tests have stopped the gateway already, so this relies on a second Stop being harmless.
  void TearDown() override { gw_->Stop(); }

  // Waits for the handler to pass on a message. The limit of 60s turns a lost message into a
  // failed check and an empty result instead of a test that hangs.
  InboundMessage NextSeen() {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
    auto m = seen_->RecvResult(ctx);
    cancel();
    EXPECT_TRUE(m.has_value()) << "no message reached the handler";
    return m ? *m : InboundMessage{};
  }
  AdapterHealthSnapshot Health() { return gw_->AdapterHealth().at(0); }

  FakeClock clock_;
  std::shared_ptr<FakeAdapter> adapter_ = Fake("lark-app", "feishu");
  GatewayConfig cfg_ = Enabled({"feishu"});
  // Roomier than the number of messages a test delivers, so the handler doesn't block the dispatch
  // task.
  std::shared_ptr<Channel<InboundMessage>> seen_ = std::make_shared<Channel<InboundMessage>>(16);
  // Declared last so that it is destroyed first: the gateway holds a pointer to clock_, and its
  // handler uses seen_.
  std::unique_ptr<BotGateway> gw_;
};

// The steps build on one another, so the counters are running totals. A failed send degrades the
// connection and the next good one restores it. After the stop the status stays "closed" whatever
// a send does, yet sends are still counted: the last two steps take errors from 2 to 3 and sends
// from 1 to 2.
TEST_F(StartedGatewayTest, HealthFollowsMessagesAndSends) {
  // Each step, then the status, and the counters (messages, sends, send errors).
  struct Step {
    const char* what;
    std::string status;
    int64_t messages, sends, errors;
  };
  const Step steps[] = {
      {"message", "running", 1, 0, 0}, {"send fails", "degraded", 1, 0, 1}, {"send fails", "degraded", 1, 0, 2},
      {"send ok", "running", 1, 1, 2},  {"message", "running", 2, 1, 2},    {"stop", "closed", 2, 1, 2},
      {"send fails", "closed", 2, 1, 3}, {"send ok", "closed", 2, 2, 3},
  };
  EXPECT_EQ(Health().status, "running");
  EXPECT_EQ(Health().name, "lark-app");
  EXPECT_EQ(Health().domain, "Lark");
  for (const auto& s : steps) {
    const std::string what = s.what;
    // Gives each step a time of its own, so a timestamp left over from an earlier step fails the
    // comparison.
    clock_.Advance(1s);
    if (what == "message") {
      // NextSeen returns once the handler has run, and the counters are read right after. This
      // holds only if the gateway counts a message before it calls the handler.
      adapter_->Deliver(In("c", "hi"));
      EXPECT_EQ(NextSeen().text, "hi");
    } else if (what == "stop") {
      gw_->Stop();
    } else {
      adapter_->SetSendError(what == "send fails" ? "rate limited" : "");
      auto r = gw_->SendToAdapter(Context::Background(), "conn", "", Out("c", "x"));
      EXPECT_EQ(r.has_value(), what == "send ok") << what;
    }
    const auto h = Health();
    EXPECT_EQ(h.status, s.status) << what;
    EXPECT_EQ(h.messages, s.messages) << what;
    EXPECT_EQ(h.sends, s.sends) << what;
    EXPECT_EQ(h.send_errors, s.errors) << what;
    if (what == "send fails") {
      EXPECT_EQ(h.last_error, "rate limited");
      EXPECT_TRUE(h.last_error_at.Equal(clock_.Now()));
    }
    if (what == "send ok") {
      EXPECT_TRUE(h.last_send_at.Equal(clock_.Now()));
    }
    if (what == "message") {
      EXPECT_TRUE(h.last_message_at.Equal(clock_.Now()));
    }
  }
}

// Spaces around the id don't matter but its case does, so " conn " is found and "Conn" is not. The
// domain is compared without regard to case, and one left blank matches.
TEST_F(StartedGatewayTest, SendToAdapterMatchesTrimmedIdAndDomainIgnoringCase) {
  struct Case {
    const char* id;
    const char* domain;
    bool found;
  };
  const Case cases[] = {
      {"conn", "", true},    {" conn ", "lark", true}, {"conn", "LARK", true},
      {"conn", "feishu", false}, {"Conn", "", false},  {"other", "", false},
  };
  for (const auto& c : cases) {
    auto r = gw_->SendToAdapter(Context::Background(), c.id, c.domain, Out("c"));
    EXPECT_EQ(r.has_value(), c.found) << c.id << "/" << c.domain;
  }
  // The error shows the id already trimmed, and the quote inside the domain escaped.
  auto miss = gw_->SendToAdapter(Context::Background(), " other ", "x\"y", OutboundMessage{});
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().Text(), R"(SendToAdapter: no adapter found for connection "other" (domain "x\"y"))");
  // Blank target fields are filled from the binding.
  auto sent = adapter_->Sent();
  ASSERT_FALSE(sent.empty());
  // The last send that got through was the one asking for "LARK". The message still carries
  // "Lark", the binding's spelling, not the caller's.
  EXPECT_EQ(sent.back().connection_id, "conn");
  EXPECT_EQ(sent.back().domain, "Lark");
  auto text = gw_->SendTextToAdapter(Context::Background(), "conn", "", "chat", "group", "hello");
  ASSERT_TRUE(text);
  EXPECT_EQ(adapter_->Sent().back().text, "hello");
  EXPECT_EQ(adapter_->Sent().back().chat_type, "group");
}

TEST_F(StartedGatewayTest, AThrowingHandlerEndsOnlyItsTaskAndIsLogged) {
  log::ScopedCapture capture;
  // Replaces the fixture's handler on a running gateway; the message delivered next must go to
  // this one.
  gw_->SetMessageHandler([](const Context&, const AdapterBinding&, InboundMessage) {
    throw std::runtime_error("handler broke");
  });
  adapter_->Deliver(In("secret-chat", "x"));
  // The task ends as if the queue had closed: wait for the record to say so.
  for (int i = 0; i < 600000 && Health().status != "closed"; ++i) std::this_thread::sleep_for(100us);
  // The wait above gives up after 600000 sleeps of 100us, at least 60s, so this check tells a task
  // that ended from a wait that ran out.
  EXPECT_EQ(Health().status, "closed") << "the dispatch task did not end after its handler threw";
  EXPECT_NE(capture.Text().find("dispatch loop failed"), std::string::npos) << capture.Text();
  EXPECT_NE(capture.Text().find("handler broke"), std::string::npos);
  // The chat id must stay out of the log even when a handler fails on that chat's message.
  EXPECT_EQ(capture.Text().find("secret-chat"), std::string::npos);
  // The gateway still sends.
  EXPECT_TRUE(gw_->SendToAdapter(Context::Background(), "conn", "", Out("c")));
}

// Messages() throws inside the dispatch task, not in Start, so Start reports success and the
// exception must not escape the task.
TEST(GatewayDispatchTest, AThrowingQueueEndsTheTask) {
  auto a = Fake("a", "qq");
  a->ThrowInMessages();
  BotGateway gw({{"a", "", "qq", a}}, Enabled({"qq"}));
  log::ScopedCapture capture;
  ASSERT_FALSE(gw.Start(Context::Background()));
  gw.Stop();  // joins the dispatch task, which has ended or ends now
  EXPECT_EQ(gw.AdapterHealth().at(0).status, "closed");
}

// Both blank ids fall back to the platform "qq", the first one's platform coming from its adapter.
// Two adapters therefore run but share one health record, and a send to "qq" goes to the binding
// listed first. The binding with a null adapter is dropped and counts nowhere.
TEST(GatewayBindingsTest, BindingsWithoutIdShareTheirPlatformsRecordAndTheFirstGetsTheSends) {
  auto first = Fake("one", "qq");
  auto second = Fake("two", "qq");
  auto dropped = AdapterBinding{"x", "", "qq", nullptr};
  BotGateway gw({{"", "", "", first}, dropped, {"  ", "", "qq", second}}, Enabled({"qq"}));
  ASSERT_FALSE(gw.Start(Context::Background()));
  EXPECT_EQ(gw.AdapterCount(), 2);
  auto health = gw.AdapterHealth();
  ASSERT_EQ(health.size(), 1u);
  EXPECT_EQ(health[0].id, "qq");
  ASSERT_TRUE(gw.SendToAdapter(Context::Background(), "qq", "", Out("c")));
  EXPECT_EQ(first->Sent().size(), 1u);
  EXPECT_EQ(second->Sent().size(), 0u);
  gw.Stop();
}

// Ids that differ only in case keep separate records. The gateway is never started, so the status
// is still "configured".
TEST(GatewayHealthTest, SortedById) {
  std::vector<AdapterBinding> bindings;
  for (const char* id : {"zeta", "Alpha", "beta", "alpha"}) bindings.push_back({id, "", "qq", Fake(id, "qq")});
  BotGateway gw(bindings, GatewayConfig{});
  std::vector<std::string> ids;
  for (const auto& h : gw.AdapterHealth()) {
    ids.push_back(h.id);
    EXPECT_EQ(h.status, "configured");
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"Alpha", "alpha", "beta", "zeta"}));
}

// With the setting on, a sent message's id is remembered so that its echo can be recognised, and
// it is forgotten by the time 10 minutes have passed. With it off, nothing is remembered at all.
TEST(GatewaySendTest, EchoMemoryOnlyWhenSelfMessagesAreIgnored) {
  for (bool ignore : {false, true}) {
    FakeClock clock;
    auto a = Fake("a", "qq");
    GatewayConfig cfg = Enabled({"qq"});
    cfg.ignore_self_messages = ignore;
    BotGateway gw({{"a", "d", "qq", a}}, cfg, &clock);
    ASSERT_FALSE(gw.Start(Context::Background()));
    auto r = gw.SendToAdapter(Context::Background(), "a", "", Out("chat"));
    ASSERT_TRUE(r);
    EXPECT_EQ(gw.IsRememberedOutbound("qq", "a", "d", "chat", r->message_id), ignore);
    clock.Advance(10min);
    EXPECT_FALSE(gw.IsRememberedOutbound("qq", "a", "d", "chat", r->message_id));
    gw.Stop();
  }
  // A null adapter gives an error, not a crash, even on a gateway that has no bindings and was
  // never started.
  BotGateway gw({}, GatewayConfig{});
  auto nil = gw.SendViaAdapter(Context::Background(), AdapterBinding{"x", "", "qq", nullptr}, OutboundMessage{});
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().Text(), "bot send: adapter is nil");
}

// Words are trimmed and compared without regard to case. "full", "full-access" and "bypass" are
// other names for "yolo", and an unknown word such as "always" gives the empty string, meaning no
// mode.
TEST(ApprovalModeTest, NormaliserWords) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {{"ask", "ask"},   {" AUTO ", "auto"}, {"yolo", "yolo"},         {"Full", "yolo"},
                        {"bypass", "yolo"}, {"FULL-ACCESS", "yolo"}, {"", ""}, {"always", ""}};
  for (const auto& c : cases) EXPECT_EQ(NormalizeOptionalBotToolApprovalMode(c.in), c.want) << c.in;
}

// What is stored and what is applied can differ. An unknown word is stored as empty, so the
// connection has no mode of its own, and its sessions get the gateway's configured mode, "auto" in
// the second case, or "ask" when that is unset too.
TEST(ApprovalModeTest, UpdateConnectionStoresTheModeAndAppliesItToThatConnectionsSessions) {
  struct Case {
    const char* configured;
    const char* given;
    const char* stored;
    const char* applied;
  };
  const Case cases[] = {
      {"", "FULL", "yolo", "yolo"},
      {"auto", "nonsense", "", "auto"},
      {"", "nonsense", "", "ask"},
  };
  for (const auto& c : cases) {
    GatewayConfig cfg;
    cfg.tool_approval_mode = c.configured;
    // Set so the test can show that the update changes the mode and leaves the rest of the entry
    // alone.
    cfg.connection_channels["c1"].model = "m";
    BotGateway gw({}, cfg);
    auto mine = std::make_shared<RecordingController>();
    auto other = std::make_shared<RecordingController>();
    ASSERT_TRUE(gw.StoreSession("k1", LiveSession(" c1 ", mine)));
    ASSERT_TRUE(gw.StoreSession("k2", LiveSession("c2", other)));
    gw.UpdateConnectionToolApprovalMode(" c1 ", c.given);
    EXPECT_EQ(gw.Config().connection_channels.at("c1").tool_approval_mode, c.stored) << c.given;
    EXPECT_EQ(gw.Config().connection_channels.at("c1").model, "m");
    EXPECT_EQ(mine->modes, std::vector<std::string>{c.applied}) << c.given;
    EXPECT_TRUE(other->modes.empty());
    // A blank connection id must match no session, so the count stays at one.
    gw.UpdateConnectionToolApprovalMode("  ", "yolo");
    EXPECT_EQ(mine->modes.size(), 1u);
  }
}

TEST(GatewayStopTest, EndsSessionsAndRefusesNewWork) {
  auto a = Fake("a", "qq");
  BotGateway gw({{"a", "", "qq", a}}, Enabled({"qq"}));
  ASSERT_FALSE(gw.Start(Context::Background()));
  auto ctrl = std::make_shared<RecordingController>();
  ASSERT_TRUE(gw.StoreSession("k", LiveSession("a", ctrl)));
  std::atomic<bool> turn_cancelled = false;
  gw.SetTurnCancel("k", [&] { turn_cancelled = true; });
  // Takes the chat's turn, so the next message has to wait in the queue. Stop then has both a
  // running turn and a queued message to clear.
  Ticket t = gw.Sessions().TryAcquireWithQueue("k", {}, InboundMessage{}).ticket;
  gw.Sessions().TryAcquireWithQueue("k", {"followup", 0, ""}, In("", "queued"));
  // A turn task blocked until its context ends, as a running turn would be.
  std::atomic<bool> task_done = false;
  // This task ends only when its context does, so Stop must cancel the context before it waits for
  // tasks, or it would never return.
  ASSERT_TRUE(gw.Go([&](const Context& ctx) {
    ctx.Wait();
    task_done = true;
  }));

  gw.Stop();
  // Readable straight away because Stop waits for the task to finish.
  EXPECT_TRUE(task_done);
  EXPECT_TRUE(turn_cancelled);
  EXPECT_EQ(ctrl->closes, 1);
  EXPECT_EQ(a->Stops(), 1);
  EXPECT_FALSE(gw.FindSession("k"));
  // The ticket from before the stop no longer counts, and the queued message is not handed out for
  // a new turn.
  EXPECT_FALSE(gw.ReleaseTurn("k", t).has_value());
  EXPECT_FALSE(gw.Sessions().IsActive("k"));
  EXPECT_FALSE(gw.Go([](const Context&) {}));
  EXPECT_FALSE(gw.StoreSession("k2", LiveSession("a", ctrl)));
  // A second Stop closes no controller and stops no adapter again.
  gw.Stop();
  EXPECT_EQ(ctrl->closes, 1);
  EXPECT_EQ(a->Stops(), 1);
}

}  // namespace
}  // namespace kestrune::bot
