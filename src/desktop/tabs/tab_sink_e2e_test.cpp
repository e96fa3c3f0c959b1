// A tab's turn end to end: a real controller and agent over a model service on
// loopback emit into the tab's sink, and the page's events are read back from the
// window shell's loopback transport; a tab built by the tab owners, composed as the
// App composes them, does the same and also records its usage and raises its
// notifications.
#include <gtest/gtest.h>
#include <httplib.h>

#include "agent/agent.h"
#include "boot/test_util.h"
#include "control/controller.h"
#include "control/controller_options.h"
#include "control/test_util.h"
#include "desktop/core/app_events.h"
#include "desktop/core/state_test_util.h"
#include "desktop/sessions/desktop_sessions.h"
#include "desktop/sessions/session_paths.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_controller_sink.h"
#include "desktop/tabs/tab_controllers.h"
#include "desktop/tabs/tab_owners_test_util.h"
#include "desktop/tabs/tab_sink.h"
#include "desktop/tabs/tab_steps.h"
#include "event/event.h"
#include "netclient/url.h"
#include "notify/dbus_sender.h"
#include "notify/test_bus.h"
#include "platform/shell/loopback.h"
#include "platform/shell/recording.h"
#include "provider/openai/client.h"
#include "tool/registry.h"

namespace kestrune::desktop {
namespace {

// The page's events as the loopback stream gives them, up to and with "turn_done".
std::vector<Json> ReadUntilTurnDone(const std::string& base_url) {
  auto u = *netclient::ParseURL(base_url);
  httplib::Client client(u.Hostname(), std::stoi(u.Port()));
  client.set_read_timeout(std::chrono::seconds(60));
  std::string stream;
  std::vector<Json> got;
  client.Get(u.rest + "/events", [&](const char* data, size_t n) {
    stream.append(data, n);
    for (size_t end; (end = stream.find("\n\n")) != std::string::npos; stream.erase(0, end + 2)) {
      Json pair = Json::parse(stream.substr(6, end - 6));
      if (pair[0] == "agent:event") got.push_back(pair[1]);
    }
    return got.empty() || got.back()["kind"] != "turn_done";
  });
  return got;
}

// The page's side: the owners' events go to the loopback bridge, whose base URL is given.
Result<std::string> StartPage(testing::TabOwners& app, shell::LoopbackBridge& bridge) {
  auto base = bridge.Start();
  app.events().runtime_events().SetEmit([&bridge](shell::Window*, const std::string& name, const Json& payload) {
    EXPECT_FALSE(bridge.Emit(name, payload));
  });
  return base;
}

class TabTurn : public testing::PrivateRootsTest {};

TEST_F(TabTurn, EveryEventReachesThePageInOrderWithItsRoute) {
  shell::LoopbackBridge bridge({});  // first: the sink's queue may still deliver as the owners end
  testing::TabOwners app{{.sessions = NewDesktopSessions()}};
  auto base = StartPage(app, bridge);
  ASSERT_TRUE(base) << base.error().Text();

  auto tab = std::make_shared<WorkspaceTab>();
  tab->id = "tab_e2e";
  tab->session_path = dir_.Join("e2e.jsonl");
  app.tab_steps().AddTab(tab);
  shell::RecordingWindow window;
  tab->sink = TabEventSink::ForTab(tab.get(), &app, &window);

  provider::testing::SSEServer server;
  server.PushStream({control::testing::Answer("first piece, second piece")});
  agent::AgentPtr agent =
      agent::New(control::testing::LoopbackProvider(server), std::make_shared<tool::Registry>(),
                 agent::NewSession("sys"), tab->sink, {});
  control::ControllerOptions opts;
  opts.Runner = agent;
  opts.Executor = agent;
  opts.Sink = tab->sink;
  auto ctl = control::New(std::move(opts));
  ASSERT_TRUE(ctl) << ctl.error().Text();
  tab->ctrl = *ctl;
  (*ctl)->SetSessionPath(tab->session_path);
  (*ctl)->Submit("hello");

  std::vector<Json> got = ReadUntilTurnDone(*base);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got.front()["kind"], "turn_started");
  EXPECT_EQ(got.back()["kind"], "turn_done");
  auto route = tab->sink->EventRouteSnapshot();
  std::string text;
  for (const Json& e : got) {
    EXPECT_EQ(e["tabId"], "tab_e2e");
    EXPECT_EQ(e["sessionId"], route.session_id);
    EXPECT_EQ(e["bindingId"], route.binding_id);
    if (e["kind"] == "text") text += e["text"].get<std::string>();
  }
  EXPECT_EQ(text, "first piece, second piece") << "the streamed pieces arrive whole and in order";
  EXPECT_EQ(route.session_id, OpaqueSessionIDForPath(tab->session_path));
  (*ctl)->Close();
}

// The owners' own wiring, the App's: the registry builds the tab's controller against
// the model service, and nothing but the session bus is given to it.
class BuiltTabTurn : public boot::testing::BootTest {};

TEST_F(BuiltTabTurn, StreamsToThePageWritesItsUsageAndNotifies) {
  notify::testing::PrivateBus bus(KESTRUNE_NOTIFY_TESTDATA "/session-bus.conf");
  notify::testing::RecordingService service(bus.address());
  WriteUserConfig("[notifications]\nenabled = true\nturn_done = true\n");
  shell::LoopbackBridge bridge({});  // first: the sink's queue may still deliver as the owners end
  testing::TabOwners app{{.sessions = NewDesktopSessions({.project_tree_changed = [] {}})}};
  app.controllers().sink().SetNotificationSender(std::make_shared<notify::PlatformSender>(
      notify::PlatformSender::Options{.bus_address = bus.address()}));
  auto base = StartPage(app, bridge);
  ASSERT_TRUE(base) << base.error().Text();
  auto tab = std::make_shared<WorkspaceTab>();
  tab->id = "tab_built";
  tab->place.scope = "project";
  tab->place.workspace_root = work_.path();
  tab->settings.model = "loop/m";
  app.tab_steps().AddTab(tab);
  shell::RecordingWindow window;
  tab->sink = TabEventSink::ForTab(tab.get(), &app, &window);

  app.controllers().builds().BuildTabController(tab);
  ASSERT_NE(tab->ctrl, nullptr) << tab->build.startup_err;
  const std::string session = tab->ctrl->SessionPath();
  server_.Push(boot::testing::TextReply("the tide turns at nine"));
  tab->ctrl->Submit("when does the tide turn?");

  std::vector<Json> got = ReadUntilTurnDone(*base);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got.front()["kind"], "turn_started");
  EXPECT_EQ(got.back()["kind"], "turn_done");
  std::string text;
  for (const Json& e : got) {
    EXPECT_EQ(e["tabId"], "tab_built");
    if (e["kind"] == "text") text += e["text"].get<std::string>();
  }
  EXPECT_EQ(text, "the tide turns at nine");

  // The turn's end is on disk before the page hears of it.
  auto sidecar = fileutil::testing::ReadFileOrDie(TelemetrySidecarPath(session));
  Json usage = Json::parse(sidecar);
  EXPECT_EQ(usage["version"], 4);
  EXPECT_EQ(usage["runs"].size(), 1u) << sidecar;

  auto calls = service.WaitFor(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].message.body, "Turn finished");
  tab->ctrl->Close();
}

}  // namespace
}  // namespace kestrune::desktop
