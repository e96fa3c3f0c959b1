/*
 * Sends notifications through a real PlatformSender to a recording service on a private bus, so
 * the checks see what a desktop's service would receive. Most tests start the bus, then the
 * service, then a sender given that bus's address; they emit events through a sink or call Send
 * directly, and compare what WaitFor returns with the expected messages in order. Since a sink
 * drops the sender's errors, tests that expect a failure call Send themselves and use the sink
 * only to show that events still get through.
 */
#include "notify/notify.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "event/event.h"
#include "event/sink.h"
#include "i18n/shown.h"
#include "i18n/testing.h"
#include "notify/dbus_sender.h"
#include "notify/test_bus.h"
#include "proc/command.h"

namespace kestrune::notify {
namespace {

using namespace std::chrono_literals;
using testing::PrivateBus;
using testing::RecordingService;

// The base from which a test switches off one setting at a time. enabled governs the others: the
// rows that clear it expect nothing, though the three kinds stay on.
config::NotificationsConfig allOn() {
  return {.enabled = true, .turn_done = true, .approval_request = true, .ask_request = true};
}

// The error matters for an ended turn: with one the text is "Turn failed", with the default empty
// one "Turn finished".
event::Event eventOf(event::Kind kind, Error err = {}) {
  event::Event e;
  e.kind = kind;
  e.err = std::move(err);
  return e;
}

// Every event reaches the inner sink, and each raises the notification its row
// names or none. A marker sent last shows that nothing else was sent before it:
// calls on one connection arrive in order.
TEST(NotifySink, DecisionTable) {
  PrivateBus bus(KESTRUNE_TESTDATA "/session-bus.conf");
  // Has to be on the bus before the first event. Send fails when nobody owns the service's name,
  // the sink drops that error, and the notification would simply be missing from the list.
  RecordingService service(bus.address());
  auto sender = std::make_shared<PlatformSender>(PlatformSender::Options{.bus_address = bus.address()});

  config::NotificationsConfig off = allOn();
  off.enabled = false;
  config::NotificationsConfig no_turn_done = allOn();
  no_turn_done.turn_done = false;
  config::NotificationsConfig no_ask = allOn();
  no_ask.ask_request = false;
  struct Case {
    const char* name;
    config::NotificationsConfig settings;
    event::Event event;
    const char* want_body;  // nullptr: no notification
  } cases[] = {
      {"disabled approval", off, eventOf(event::Kind::kApprovalRequest), nullptr},
      {"disabled turn", off, eventOf(event::Kind::kTurnDone), nullptr},
      {"turn_done off", no_turn_done, eventOf(event::Kind::kTurnDone), nullptr},
      {"turn_done off, approval", no_turn_done, eventOf(event::Kind::kApprovalRequest), "Approval needed"},
      {"ask", allOn(), eventOf(event::Kind::kAskRequest), "Question needs your answer"},
      {"ask off", no_ask, eventOf(event::Kind::kAskRequest), nullptr},
      {"failed turn", allOn(), eventOf(event::Kind::kTurnDone, Error::New("boom")), "Turn failed"},
      {"clean turn", allOn(), eventOf(event::Kind::kTurnDone), "Turn finished"},
      {"other kind", allOn(), eventOf(event::Kind::kText), nullptr},
  };
  std::vector<event::Kind> forwarded;
  auto inner = std::make_shared<event::FuncSink>([&](const event::Event& e) { forwarded.push_back(e.kind); });
  std::vector<std::string> want;
  for (const auto& c : cases) {
    // A new sink for each row, since a sink copies its settings when it is made.
    NewSink(inner, sender, c.settings)->Emit(c.event);
    if (c.want_body != nullptr) want.push_back(c.want_body);
  }
  // Without an inner sink the notification is still raised.
  NewSink(nullptr, sender, allOn())->Emit(eventOf(event::Kind::kApprovalRequest));
  want.push_back("Approval needed");
  // Sent without a sink so that a failure shows. It is the sixth expected message, after four from
  // the table and one from the sink without an inner. Had a row with nullptr raised one as well,
  // the first six received would differ from want.
  ASSERT_FALSE(sender->Send({"marker", "marker"}));
  want.push_back("marker");

  std::vector<std::string> got;
  for (const auto& call : service.WaitFor(want.size())) {
    got.push_back(call.message.body);
    EXPECT_EQ(call.app_name, "Kestrune");
    if (call.message.body != "marker") {
      EXPECT_EQ(call.message.title, "Kestrune");
    }
  }
  EXPECT_EQ(got, want);
  // Nine rows give nine forwarded events; the sink without an inner adds none. The check also
  // keeps the index into cases within bounds below.
  ASSERT_EQ(forwarded.size(), std::size(cases));
  for (size_t i = 0; i < forwarded.size(); ++i) EXPECT_EQ(forwarded[i], cases[i].event.kind) << cases[i].name;
}

// What the person reads in a notification is in the interface's language of the
// moment, as the session bus's notification service receives it.
TEST(NotifySink, TheTextsAreInTheInterfacesLanguage) {
  PrivateBus bus(KESTRUNE_TESTDATA "/session-bus.conf");
  RecordingService service(bus.address());
  auto sender = std::make_shared<PlatformSender>(PlatformSender::Options{.bus_address = bus.address()});
  // The texts in want follow the order of the Emit calls below: approval, question, failed turn,
  // finished turn.
  struct Row {
    const i18n::Messages* interface;
    std::vector<std::string> want;
  } rows[] = {
      {&i18n::SimplifiedChinese(), {"需要你审批", "有问题需要你回答", "回合失败", "回合已完成"}},
      {&i18n::TraditionalChinese(), {"需要你核准", "有問題需要你回答", "回合失敗", "回合已完成"}},
      {&i18n::English(), {"Approval needed", "Question needs your answer", "Turn failed", "Turn finished"}},
  };
  std::vector<std::string> want;
  for (const Row& row : rows) {
    // Makes the row's language the shown one until this pass of the loop ends, so the events have
    // to be emitted while it is in scope.
    i18n::testing::ScopedInterface shown(*row.interface);
    auto sink = NewSink(nullptr, sender, allOn());
    sink->Emit(eventOf(event::Kind::kApprovalRequest));
    sink->Emit(eventOf(event::Kind::kAskRequest));
    sink->Emit(eventOf(event::Kind::kTurnDone, Error::New("boom")));
    sink->Emit(eventOf(event::Kind::kTurnDone));
    want.insert(want.end(), row.want.begin(), row.want.end());
  }
  std::vector<std::string> got;
  // Three languages with four texts each make twelve calls to wait for.
  for (const auto& call : service.WaitFor(want.size())) got.push_back(call.message.body);
  EXPECT_EQ(got, want);
}

TEST(PlatformSender, TextsArriveUnchanged) {
  PrivateBus bus(KESTRUNE_TESTDATA "/session-bus.conf");
  RecordingService service(bus.address());
  PlatformSender sender({.bus_address = bus.address()});
  const Message message{"say \"hi\" \\ \\\"", "a \\\\ b\n\"quoted\" end\\"};
  ASSERT_FALSE(sender.Send(message));
  auto calls = service.WaitFor(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].message, message);
}

// A desktop without a notification service: sending fails at once, the sink still
// delivers every event, and a service that comes up later is found.
TEST(PlatformSender, MissingService) {
  PrivateBus bus(KESTRUNE_TESTDATA "/session-bus.conf");
  auto sender = std::make_shared<PlatformSender>(PlatformSender::Options{.bus_address = bus.address()});
  // The connection succeeds here. The failure comes from the bus's answers: nobody owns the name,
  // and it is not among those the bus can start.
  Error err = sender->Send({"Kestrune", "Turn finished"});
  EXPECT_NE(err.Text().find("org.freedesktop.Notifications is not on the session bus"), std::string::npos)
      << err.Text();

  int forwarded = 0;
  auto sink =
      NewSink(std::make_shared<event::FuncSink>([&](const event::Event&) { ++forwarded; }), sender, allOn());
  // With all settings on, both events call for a notification, so both sends fail behind the sink
  // and the count must still reach 2.
  sink->Emit(eventOf(event::Kind::kApprovalRequest));
  sink->Emit(eventOf(event::Kind::kTurnDone));
  EXPECT_EQ(forwarded, 2);

  // The same sender is used again. It keeps its connection but asks the bus about the service on
  // every Send, so the earlier failure does not stick.
  RecordingService service(bus.address());
  ASSERT_FALSE(sender->Send({"Kestrune", "Turn finished"}));
  EXPECT_EQ(service.WaitFor(1).size(), 1u);
}

TEST(PlatformSender, NoBus) {
  // A non-empty address keeps the sender from looking in the environment, where it could find the
  // real session bus of whoever runs the test.
  const std::string missing = "unix:path=/nonexistent/kestrune-notify-test-bus";
  PlatformSender sender({.bus_address = missing});
  Error err = sender.Send({"Kestrune", "Turn finished"});
  // This text comes from the connecting step, which tells it apart from a missing service on a
  // working bus.
  EXPECT_NE(err.Text().find("connect to the session bus"), std::string::npos) << err.Text();
  int forwarded = 0;
  auto sink =
      NewSink(std::make_shared<event::FuncSink>([&](const event::Event&) { ++forwarded; }),
              std::make_shared<PlatformSender>(PlatformSender::Options{.bus_address = missing}), allOn());
  // The send fails behind the sink, and the event must reach the inner sink all the same.
  sink->Emit(eventOf(event::Kind::kTurnDone));
  EXPECT_EQ(forwarded, 1);
}

}  // namespace
}  // namespace kestrune::notify
