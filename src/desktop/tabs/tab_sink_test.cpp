/*
 * Drives a tab's event sink with hand-made events and compares what comes out at each end. A log
 * shared by the status window, the consumers, the project tree callback and the bot sinks shows
 * the order of the steps inside Emit; a replaced page emitter collects the payloads. Those steps
 * have run when Emit returns, so the log is read at once, while the page is served from a queue in
 * its own time and has to be waited for. Tests that need a slow page or consumer block inside it
 * until a flag is set. Others call the identity, payload, activity and path rules directly.
 */
#include "desktop/tabs/tab_sink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop/core/app_events.h"
#include "desktop/core/state_test_util.h"
#include "desktop/sessions/desktop_sessions.h"
#include "desktop/sessions/session_stub_test.h"
#include "desktop/tabs/tab_closing.h"
#include "desktop/tabs/tab_meta.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_owners_test_util.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_sink_test_util.h"
#include "desktop/tabs/tab_steps.h"
#include "i18n/shown.h"
#include "platform/shell/recording.h"

namespace kestrune::desktop {
namespace {

using testing::Log;
using testing::WaitUntil;

// Sets the kind and the text alone; a test that needs an error, an outcome, a tool or counts fills
// them in afterwards.
event::Event Of(event::Kind kind, std::string text = "") {
  event::Event e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

// The tab owners with one registered tab whose events are logged at every step.
class TabSinkTest : public testing::PrivateRootsTest {
 protected:
  TabSinkTest() {
    // The tree callback and the island write to the same log as the consumers below, which makes
    // their relative order visible in one list.
    app_ = std::make_unique<testing::TabOwners>(testing::TabOwners::Parts{
        .sessions = NewDesktopSessions({.project_tree_changed = [this] { log_.Add("project-tree"); }}),
        .island = &island_});
    tab_ = std::make_shared<WorkspaceTab>();
    tab_->id = "tab_1";
    tab_->session_path = dir_.Join("s.jsonl");
    tab_->consumers = std::make_shared<testing::LoggingConsumers>(&log_);
    app_->tab_steps().AddTab(tab_);
    tab_->sink = TabEventSink::ForTab(tab_.get(), app_.get(), &window_);
    // Keeps page events in page_ instead of sending them to window_. The emitter runs outside the
    // test's thread, hence the lock.
    tab_->sink->runtime_events().SetEmit(
        [this](shell::Window*, const std::string& name, const Json& payload) {
          std::lock_guard lock(page_mu_);
          page_.push_back({name, payload});
        });
  }
  // Returns a copy taken under the lock, so a test can index the result while deliveries go on.
  std::vector<shell::RecordedEvent> Page() {
    std::lock_guard lock(page_mu_);
    return page_;
  }
  // Needed before page checks: Emit can return while its event is still queued for the page.
  bool WaitPage(size_t n) {
    return WaitUntil([&] { return Page().size() >= n; });
  }

  // Before the owners and the tab, whose queues may still be delivering into them.
  Log log_;
  testing::LoggingIsland island_{&log_};
  shell::RecordingWindow window_;
  std::mutex page_mu_;
  std::vector<shell::RecordedEvent> page_;
  std::unique_ptr<testing::TabOwners> app_;
  std::shared_ptr<WorkspaceTab> tab_;
};

TEST_F(TabSinkTest, FansEachKindOutInOrder) {
  event::Event failed = Of(event::Kind::kTurnDone);
  failed.err = Error::New("model unavailable");
  struct Case {
    event::Event e;
    std::vector<std::string> want;
  };
  // The cases build on each other, as the tab's activity word carries over from one to the next.
  // "project-tree" is expected where the word changes: the turn's start sets "thinking", the tool
  // dispatch leaves it so and refreshes nothing, the text makes it "streaming", and the compaction
  // turns it back to "thinking". Usage and phase events have no word. Moving a case can therefore
  // change what its neighbours must log.
  std::vector<Case> cases = {
      {Of(event::Kind::kTurnStarted),
       {"island tab_1", "reset-planner", "telemetry-turn-started", "project-tree", "planner-display"}},
      {Of(event::Kind::kToolDispatch),
       {"island tab_1", "telemetry-capability tool_dispatch", "planner-display"}},
      {Of(event::Kind::kToolResult), {"island tab_1", "telemetry-capability tool_result", "planner-display"}},
      {Of(event::Kind::kUsage), {"island tab_1", "telemetry-usage", "planner-display"}},
      {Of(event::Kind::kText, "hi"), {"island tab_1", "project-tree", "planner-display"}},
      {Of(event::Kind::kCompactionStarted),
       {"island tab_1", "flush-all-displays", "project-tree", "planner-display"}},
      {failed,
       {"island tab_1", "telemetry-turn-done", "flush-turn-displays", "project-tree", "planner-display",
        "autosave"}},
      {Of(event::Kind::kTurnDone),
       {"island tab_1", "telemetry-turn-done", "flush-turn-displays", "project-tree", "planner-display",
        "autosave"}},
      {Of(event::Kind::kPhase), {"island tab_1", "planner-display"}},
  };
  for (const Case& c : cases) {
    tab_->sink->Emit(c.e);
    // Take also empties the log, so each comparison covers the steps of one event. No wait is
    // needed, since these steps end before Emit returns.
    EXPECT_EQ(log_.Take(), c.want) << event::KindName(c.e.kind);
  }
  // The page is no step in the log; its order is checked here once as many payloads as cases have
  // arrived.
  ASSERT_TRUE(WaitPage(cases.size()));
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(Page()[i].name, "agent:event");
    EXPECT_EQ(Page()[i].payload["kind"], event::KindName(cases[i].e.kind)) << i;
  }
}

TEST_F(TabSinkTest, RetiredSinkReachesNothingAndDetachedOneSkipsOnlyThePage) {
  auto bot = std::make_shared<testing::LoggingBot>(&log_, "bot");
  tab_->sink->SetBotSink(bot);
  // Without a window the page gets nothing, yet the status window, the consumers, the autosave and
  // the bot are still served. The bot comes last and is closed by the turn's end.
  tab_->sink->ClearContext();
  tab_->sink->Emit(Of(event::Kind::kTurnDone));
  EXPECT_EQ(log_.Take(),
            (std::vector<std::string>{"island tab_1", "telemetry-turn-done", "flush-turn-displays",
                                      "planner-display", "autosave", "bot", "bot closed"}));
  tab_->sink->SetContext(&window_);
  // Set again because the turn's end above closed the bot and let it go. Retiring must close it
  // too, with no event involved.
  tab_->sink->SetBotSink(bot);
  tab_->sink->Retire();
  EXPECT_EQ(log_.Take(), (std::vector<std::string>{"bot closed"}));
  for (auto kind : {event::Kind::kTurnStarted, event::Kind::kText, event::Kind::kTurnDone})
    tab_->sink->Emit(Of(kind));
  EXPECT_TRUE(log_.Take().empty());
  // Giving a retired sink a window again does not bring it back to life.
  tab_->sink->SetContext(&window_);
  tab_->sink->Emit(Of(event::Kind::kText));
  EXPECT_TRUE(Page().empty()) << "neither the detached nor the retired sink gave the page anything";
  // Nothing is queued either, so the empty page above is not just a delivery that has yet to
  // arrive.
  EXPECT_FALSE(tab_->sink->runtime_events().Draining());
}

// Consumers that keep an event inside the planner display until released: the
// delivery has its route by then and goes on to the App's mode and idle checks.
class TabSinkHoldingConsumers : public testing::LoggingConsumers {
 public:
  // Takes two logs: the base class writes the usual steps to the first, while the second receives
  // nothing here but the moment the display returns, so a test can compare that with its own
  // marks.
  TabSinkHoldingConsumers(Log* log, Log* order) : LoggingConsumers(log), order_(order) {}
  void RecordPlannerDisplay(const event::Event&) override {
    std::unique_lock lock(mu_);
    inside_ = true;
    cv_.notify_all();
    // The wait has no time limit: the delivering thread stays here, and cannot be joined, until
    // Release is called. The lock is given up meanwhile, so Inside and Release can get in.
    cv_.wait(lock, [this] { return released_; });
    order_->Add("planner display returns");
  }
  bool Inside() {
    std::lock_guard lock(mu_);
    return inside_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  Log* order_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool inside_ = false, released_ = false;
};

// Detaching stops the events that start later; one already on its way still uses the
// App, so the App's owner must not be able to destroy it meanwhile.
TEST_F(TabSinkTest, AnEventOnItsWayKeepsItsAppUntilDelivered) {
  // Declared before the owners, so it outlives them. This test builds its own TabOwners rather
  // than using the fixture's, since it destroys them halfway.
  Log order;
  auto consumers = std::make_shared<TabSinkHoldingConsumers>(&log_, &order);
  auto app = std::make_unique<testing::TabOwners>(testing::TabOwners::Parts{.sessions = NewDesktopSessions()});
  auto tab = std::make_shared<WorkspaceTab>();
  tab->id = "tab_held";
  tab->session_path = dir_.Join("held.jsonl");
  tab->consumers = consumers;
  app->tab_steps().AddTab(tab);
  auto sink = TabEventSink::ForTab(tab.get(), app.get(), &window_);
  tab->sink = sink;
  // The test lets go of its own reference, so it is not what keeps the tab alive during the
  // delivery. The sink is still held by the local variable.
  tab.reset();

  std::thread delivery([&] { sink->Emit(Of(event::Kind::kTurnDone)); });
  ASSERT_TRUE(WaitUntil([&] { return consumers->Inside(); }));
  // Returns although the event is still held inside the consumer: detaching does not wait for it.
  // If it did, the test would hang here, as Release comes later.
  sink->Detach();
  std::atomic<bool> destroying{false};
  std::thread owner([&] {
    // Raised just before the reset, so waiting for it shows that the owner thread has got this
    // far, not that it is already blocked. The proof is in the log's order: "app gone" is written
    // after the reset returns, and that must come after the display has returned.
    destroying = true;
    app.reset();
    order.Add("app gone");
  });
  ASSERT_TRUE(WaitUntil([&] { return destroying.load(); }));
  consumers->Release();
  owner.join();
  delivery.join();
  EXPECT_EQ(order.Take(), (std::vector<std::string>{"planner display returns", "app gone"}));
}

TEST_F(TabSinkTest, RebindingDropsWhatThePageHasNotSeen) {
  auto first = tab_->sink->EventRouteSnapshot();
  // The route and the page's queue each count bindings from 1; setting the first identities is not
  // a rebinding.
  EXPECT_EQ(first.generation, 1u);
  EXPECT_EQ(tab_->sink->runtime_events().Generation(), 1u);
  EXPECT_EQ(first.session_id.substr(0, 8), "session_");
  EXPECT_EQ(first.binding_id.substr(0, 8), "binding_");

  // The page is slow: the first delivery waits until the test lets it go.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<Json> delivered;
  tab_->sink->runtime_events().SetEmit([&](shell::Window*, const std::string&, const Json& payload) {
    std::unique_lock lock(mu);
    delivered.push_back(payload);
    // The wait frees the mutex, so the test can read delivered while the page hangs. The time
    // limit keeps a failed test from blocking the emitter for good.
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
  });
  tab_->sink->Emit(Of(event::Kind::kText, "in flight"));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return delivered.size() == 1;
  }));
  tab_->sink->Emit(Of(event::Kind::kText, "queued 1"));
  tab_->sink->Emit(Of(event::Kind::kText, "queued 2"));
  // Setting the pair the sink already has must neither raise the generation nor empty the queue.
  // The two queued events stay pending; the one being delivered is not counted among them.
  tab_->sink->SetEventIdentity(first.session_id, first.binding_id);
  EXPECT_EQ(tab_->sink->EventRouteSnapshot().generation, 1u) << "the same pair changes nothing";
  EXPECT_EQ(tab_->sink->runtime_events().Pending(), 2u);

  // Rotating changes the tab's identities alone; the sink moves to the new binding with the next
  // call, which raises its generation to 2 and drops the two queued events.
  auto [session_id, binding_id] = RotateEventIdentity(tab_.get(), dir_.Join("other.jsonl"));
  tab_->sink->SetEventIdentity(session_id, binding_id);
  EXPECT_EQ(tab_->sink->EventRouteSnapshot().generation, 2u);
  EXPECT_EQ(tab_->sink->runtime_events().Pending(), 0u);
  tab_->sink->Emit(Of(event::Kind::kText, "after"));
  {
    std::lock_guard lock(mu);
    // Stays true from here on, so later deliveries pass the wait at once.
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return delivered.size() == 2;
  }));
  // Waited for before taking the lock, which the emitter needs for each delivery. With the queue
  // drained, no third event can follow and the exact count below holds.
  ASSERT_TRUE(WaitUntil([&] { return !tab_->sink->runtime_events().Draining(); }));
  std::lock_guard lock(mu);
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0]["text"], "in flight");
  // The event in flight was stamped before the rebinding and reaches the page with its old
  // binding.
  EXPECT_EQ(delivered[0]["bindingId"], first.binding_id);
  EXPECT_EQ(delivered[1]["text"], "after");
  EXPECT_EQ(delivered[1]["sessionId"], session_id);
  EXPECT_EQ(delivered[1]["bindingId"], binding_id);
  EXPECT_NE(binding_id, first.binding_id);
}

// A notice the program says after an answer (the completion gate's reminder) is held
// on the tab until the page showed it. While the answer before it is still on its way
// to the page, a record of the tab answered on the page's other path (the listing,
// or the one record given when the tab is opened again or kept alone in view) must
// not carry the notice ahead of it: the notice goes again behind the answer instead,
// and the page sees the answer first. A tab with no page to reach keeps it in its
// record.
TEST_F(TabSinkTest, AHeldNoticeNeverOvertakesTheEventsBeforeItThroughTheListing) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<Json> delivered;
  tab_->sink->runtime_events().SetEmit([&](shell::Window*, const std::string&, const Json& payload) {
    std::unique_lock lock(mu);
    delivered.push_back(payload);
    cv.wait_for(lock, std::chrono::minutes(5), [&] { return release; });
  });
  // Takes the lock itself, so it must not be called where mu is already held.
  const auto delivered_count = [&] {
    std::lock_guard lock(mu);
    return delivered.size();
  };
  TabOpening& opening = app_->tab_runtimes().opening();
  // One way of asking for the tab's record; record returns the notices found in it. The whole
  // scenario runs once for each way, on the same tab.
  struct Way {
    const char* name;
    std::function<std::vector<HeldTabNotice>()> record;
  };
  const std::vector<Way> ways = {
      {"the listing",
       [&] {
         for (const TabMeta& m : opening.ListTabs())
           if (m.id == "tab_1") return m.notices;
         ADD_FAILURE() << "tab_1 is not listed";
         return std::vector<HeldTabNotice>{};
       }},
      {"opening its session again",
       [&] {
         // No scope, root or topic is given, just the session's path, so the call has to find the
         // tab already open on that file. Another tab's id would mean the record says nothing
         // about this one.
         auto meta = opening.OpenTopicTabWithActivation("", "", "", tab_->session_path, true);
         if (!meta) ADD_FAILURE() << meta.error().Text();
         if (meta && meta->id != "tab_1") ADD_FAILURE() << "another tab opened: " << meta->id;
         return meta ? meta->notices : std::vector<HeldTabNotice>{};
       }},
      {"keeping it alone in view",
       [&] {
         auto meta = app_->closing().KeepOnlyVisibleTab("tab_1");
         if (!meta) ADD_FAILURE() << meta.error().Text();
         return meta ? meta->notices : std::vector<HeldTabNotice>{};
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    // The round before ended with the window cleared, so it is put back before the page can be
    // reached again.
    tab_->sink->SetContext(&window_);
    {
      std::lock_guard lock(mu);
      delivered.clear();
      release = false;
    }
    // The way's name makes the text differ between rounds, so a notice left over from an earlier
    // round would not pass for this one's.
    const std::string reminder_text = std::string("not the final answer yet, after ") + way.name;
    // The page is slow: the answer's delivery waits, the reminder queues behind it.
    tab_->sink->Emit(Of(event::Kind::kMessage, "Done."));
    ASSERT_TRUE(WaitUntil([&] { return delivered_count() == 1; }));
    event::Event reminder = Of(event::Kind::kNotice, reminder_text);
    tab_->sink->Emit(reminder);
    const std::vector<HeldTabNotice> held = tab_->held_notices.List();
    ASSERT_EQ(held.size(), 1u);
    // Asking has an effect as well: the record comes back empty and the held notice is queued once
    // more behind the answer. That is why three deliveries are awaited below, the answer and the
    // notice twice.
    EXPECT_TRUE(way.record().empty()) << "the record carried the notice ahead of the answer";
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    // Waiting for the queue to drain too makes sure there is no fourth delivery.
    ASSERT_TRUE(WaitUntil([&] { return delivered_count() == 3 && !tab_->sink->runtime_events().Draining(); }));
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(delivered[0]["kind"], "message");
      EXPECT_EQ(delivered[0]["text"], "Done.");
      for (size_t i : {1u, 2u}) {
        EXPECT_EQ(delivered[i]["kind"], "notice") << i;
        EXPECT_EQ(delivered[i]["text"], reminder_text) << i;
        // Both copies carry the identity under which the tab holds the notice, so they can be
        // recognised as the same one.
        EXPECT_EQ(delivered[i]["noticeId"], held[0].id) << i;
        EXPECT_EQ(delivered[i]["tabId"], "tab_1") << i;
      }
    }
    // Shown, it is let go: in no record and sent no more.
    tab_->held_notices.Shown({held[0].id});
    EXPECT_TRUE(way.record().empty());
    EXPECT_FALSE(tab_->sink->runtime_events().Draining());
    EXPECT_EQ(delivered_count(), 3u);

    // Without a window the page is reached only by the record.
    tab_->sink->ClearContext();
    // Nothing is on its way to a page now, so there is no answer to overtake: the record carries
    // the notice and the delivery count stays at 3.
    tab_->sink->Emit(reminder);
    const std::vector<HeldTabNotice> kept = way.record();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].text, reminder_text);
    EXPECT_EQ(delivered_count(), 3u);
    // Let go again, otherwise the next round would find two held notices instead of one.
    tab_->held_notices.Shown({kept[0].id});
  }
}

// The sink keeps the running turn as the page was sent it, up to the number of the
// last event sent, for the tab's record: the pieces of one answer or reasoning as one, a tool's
// progress as it stands; nothing once the turn ended, and nothing of a turn that
// belongs to an earlier binding. Every event to the page is numbered, one up each.
TEST_F(TabSinkTest, TheListingCarriesTheRunningTurnUpToTheLastEventSent) {
  // The dispatch, progress and result share the id "t1", as the events of a single call do.
  const auto tool = [](event::Kind kind, std::string output) {
    event::Event e = Of(kind);
    e.tool.id = "t1";
    e.tool.name = "bash";
    e.tool.output = std::move(output);
    return e;
  };
  event::Event think = Of(event::Kind::kReasoning, "Think");
  event::Event more = Of(event::Kind::kReasoning, " more");
  // Ten events, so they are numbered 1 to 10 in this order. The reasoning and the first answer
  // come in two pieces each, and the second progress output, "ab", takes in the first.
  const std::vector<event::Event> turn = {
      Of(event::Kind::kTurnStarted), think, more, Of(event::Kind::kText, "Hello"), Of(event::Kind::kText, ", world"),
      tool(event::Kind::kToolDispatch, ""), tool(event::Kind::kToolProgress, "a"), tool(event::Kind::kToolProgress, "ab"),
      tool(event::Kind::kToolResult, "ab\n"), Of(event::Kind::kText, "Done")};
  const auto listed = [&] {
    for (const TabMeta& m : app_->tab_runtimes().opening().ListTabs())
      if (m.id == "tab_1") return m.live_turn;
    ADD_FAILURE() << "tab_1 is not listed";
    return std::optional<LiveTurnView>();
  };
  const auto live = [&] { return std::optional<LiveTurnView>(tab_->sink->LiveTurnSoFar()); };
  // Before any event the number is 0 and the turn is empty, but the field is still present in the
  // listing.
  EXPECT_EQ(ToJson(app_->tab_runtimes().opening().ListTabs().at(0))["liveTurn"],
            Json::parse(R"({"seq":0,"events":[]})"));
  for (const event::Event& e : turn) tab_->sink->Emit(e);
  // A tab without a controller runs no turn, whatever its sink heard: its listing
  // names the number alone (a real controller's turn is the page tests').
  std::optional<LiveTurnView> record = listed();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->seq, 10u);
  EXPECT_TRUE(record->events.empty());
  std::optional<LiveTurnView> so_far = live();
  ASSERT_TRUE(so_far);
  EXPECT_EQ(so_far->seq, 10u);
  std::vector<std::string> shown;
  for (const Json& e : so_far->events) {
    std::string line = e["kind"].get<std::string>() + ":" + std::to_string(e["seq"].get<uint64_t>());
    if (e.contains("text")) line += ":" + e["text"].get<std::string>();
    if (e.contains("tool")) line += ":" + e["tool"].value("output", std::string());
    shown.push_back(line);
  }
  // A joined entry carries the number of its last piece: reasoning 2 and 3 become one at 3, text 4
  // and 5 one at 5. Progress is not joined but replaced, so 7 gives way to 8 with "ab". "Done"
  // stays apart from the earlier text because the tool call lies between them.
  EXPECT_EQ(shown, (std::vector<std::string>{"turn_started:1", "reasoning:3:Think more", "text:5:Hello, world",
                                             "tool_dispatch:6:", "tool_progress:8:ab", "tool_result:9:ab\n",
                                             "text:10:Done"}));
  ASSERT_TRUE(WaitPage(turn.size()));
  // The page itself gets the ten events unjoined, numbered without a gap.
  for (size_t i = 0; i < turn.size(); ++i) EXPECT_EQ(Page()[i].payload["seq"], i + 1) << i;

  // Ended: the record holds nothing and names the end; what comes after it is the page's.
  tab_->sink->Emit(Of(event::Kind::kTurnDone));
  // The turn's end takes number 11 and the phase event 12. The record stays at 11: an event
  // outside a turn does not move it, so a page reading the record will not skip that event.
  tab_->sink->Emit(Of(event::Kind::kPhase, "after the turn"));
  so_far = live();
  ASSERT_TRUE(so_far);
  EXPECT_EQ(so_far->seq, 11u);
  EXPECT_TRUE(so_far->events.empty());

  // Another binding: the turn the sink carried before is not this binding's.
  tab_->sink->Emit(Of(event::Kind::kTurnStarted));
  tab_->sink->Emit(Of(event::Kind::kText, "old session"));
  tab_->sink->SetEventIdentity("session_other", "binding_other");
  so_far = live();
  ASSERT_TRUE(so_far);
  // The new turn's two events took 13 and 14. Rebinding empties the record but does not start the
  // numbers over.
  EXPECT_EQ(so_far->seq, 14u);
  EXPECT_TRUE(so_far->events.empty());
}

// Events emitted from several tasks at once reach the page in the order of their
// numbers, so a page dropping what a listing covered drops exactly that.
TEST_F(TabSinkTest, NumbersRunInTheOrderThePageReceivesTheEvents) {
  constexpr int kTasks = 4, kEach = 200;
  tab_->sink->Emit(Of(event::Kind::kTurnStarted));
  {
    // The threads join when this block ends, so all 800 events have been emitted before the wait
    // below.
    std::vector<std::jthread> tasks;
    for (int t = 0; t < kTasks; ++t)
      tasks.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) tab_->sink->Emit(Of(event::Kind::kPhase, std::to_string(t)));
      });
  }
  ASSERT_TRUE(WaitPage(1 + kTasks * kEach));
  const std::vector<shell::RecordedEvent> page = Page();
  // How the tasks interleave is left open; what must hold is that the payload at place i has
  // number i + 1, from 1 to 801.
  for (size_t i = 0; i < page.size(); ++i) ASSERT_EQ(page[i].payload["seq"], i + 1) << i;
  const LiveTurnView so_far = tab_->sink->LiveTurnSoFar();
  EXPECT_EQ(so_far.seq, page.size());
  // Phase events are not joined, so the record has one entry for each event sent, the turn's start
  // included.
  EXPECT_EQ(so_far.events.size(), page.size());
}

// A notice said from an entry is held with its words in each language, so the listing
// and the notice sent again to a page that loaded anew give the page its forms as the
// event did; a notice of other words around the entry is held as it came.
TEST_F(TabSinkTest, AHeldNoticeSaidFromAnEntryKeepsItsFormsForTheListingAndTheResend) {
  std::mutex mu;
  std::vector<Json> delivered;
  tab_->sink->runtime_events().SetEmit([&](shell::Window*, const std::string&, const Json& payload) {
    std::lock_guard lock(mu);
    delivered.push_back(payload);
  });
  // The typed words contain a quote, markup and a "%s" of their own. They have to come through as
  // plain text in each language and not be formatted a second time.
  const std::string typed = "/nope </script>\"%s";
  const i18n::Text& unknown = i18n::text::kNoticeUnknownCommandFmt;
  const std::map<std::string, std::string> forms = {
      {"en", Sprintf(unknown.en, typed)}, {"zh", Sprintf(unknown.zh, typed)}, {"zh-TW", Sprintf(unknown.tw, typed)}};
  event::Event said = Of(event::Kind::kNotice);
  said.said = i18n::SayError(unknown, typed);
  said.text = said.said.Text();
  event::Event framed = said;
  // Still carries the entry in said, but its text is no longer the entry's own wording. Forms that
  // lack the added "note: " would not match it, so none may be held.
  framed.text = "note: " + said.text;
  // No page listens: the tab keeps both for it.
  tab_->sink->ClearContext();
  tab_->sink->Emit(said);
  tab_->sink->Emit(framed);
  const std::vector<HeldTabNotice> held = tab_->held_notices.List();
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].forms, forms);
  EXPECT_TRUE(held[1].forms.empty());
  // In the record, as in the payload further down, the key is left out when there are no forms,
  // rather than written empty.
  EXPECT_EQ(Json(held[0])["forms"], Json(forms));
  EXPECT_FALSE(Json(held[1]).contains("forms"));

  tab_->sink->SetContext(&window_);
  // The window is set first, as the resend has to have a page to reach. The notices arrive in the
  // order they were held, the first under its held identity.
  ASSERT_TRUE(tab_->sink->ResendHeldNotices(held));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return delivered.size() == 2;
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(delivered[0]["noticeId"], held[0].id);
  EXPECT_EQ(delivered[0]["text"], said.text);
  EXPECT_EQ(delivered[0]["forms"], Json(forms));
  EXPECT_EQ(delivered[1]["text"], framed.text);
  EXPECT_FALSE(delivered[1].contains("forms"));
}

TEST_F(TabSinkTest, IdentitiesFollowTheSessionFile) {
  // Made for the same tab and file but not yet installed; until AdoptEventSink runs, the tab keeps
  // its own sink and identities.
  auto replacement = TabEventSink::Replacement("tab_1", tab_->session_path, app_.get(), &window_);
  auto a = tab_->sink->EventRouteSnapshot(), b = replacement->EventRouteSnapshot();
  EXPECT_EQ(a.session_id, b.session_id) << "one session file, one session identity";
  EXPECT_EQ(a.session_id, OpaqueSessionIDForPath("  " + tab_->session_path + " "));
  EXPECT_NE(a.binding_id, b.binding_id);
  EXPECT_EQ(b.generation, 1u);
  AdoptEventSink(tab_.get(), replacement, tab_->session_path);
  // The session identity already matched the file, so the replacement's route stays as it was and
  // the tab takes over its pair, new binding included.
  EXPECT_EQ(EventIdentitySnapshot(tab_.get()), std::make_pair(b.session_id, b.binding_id));
  EXPECT_EQ(tab_->sink, replacement);

  // This tab has neither a controller nor a path, so nothing can be derived and the identity is
  // random. A second call must return the stored pair, as a fresh draw would differ.
  WorkspaceTab blank;
  blank.id = "tab_2";
  auto ids = EnsureEventIdentity(&blank);
  EXPECT_EQ(ids.first.substr(0, 8), "session_");
  EXPECT_EQ(EnsureEventIdentity(&blank), ids) << "a random identity stays until the next rotation";
  EXPECT_EQ(OpaqueSessionIDForPath(" "), "");
}

TEST_F(TabSinkTest, PayloadCarriesTheRouteAndOnlyNonZeroSessionCounts) {
  event::Event e = Of(event::Kind::kUsage);
  // Empty identities are still written as "", in contrast to the counts, whose keys are missing at
  // 0.
  Json plain = ToWireTabWithIdentity("tab_1", "", "", e);
  EXPECT_EQ(plain["tabId"], "tab_1");
  EXPECT_EQ(plain["sessionId"], "");
  EXPECT_EQ(plain["bindingId"], "");
  EXPECT_FALSE(plain.contains("sessionHitTokens"));
  EXPECT_FALSE(plain.contains("sessionMissTokens"));
  e.session_hit = 7;
  e.session_miss = 3;
  Json counted = ToWireTabWithIdentity("tab_1", "s", "b", e);
  EXPECT_EQ(counted["sessionHitTokens"], 7);
  EXPECT_EQ(counted["sessionMissTokens"], 3);
}

TEST_F(TabSinkTest, BackgroundJobNoticesRefreshTheProjectTree) {
  struct Case {
    std::string text;
    bool refresh;
  };
  // Blanks at the front are trimmed before the prefix is tested. The fourth text contains "
  // finished: " but does not begin with "background ", so it does not count. The second one
  // refreshes the tree although the first had already left the activity word empty.
  for (const Case& c : std::vector<Case>{{"  background job 3 finished: exit 0", true},
                                         {"background shell started: npm test", true},
                                         {"background job is slow", false},
                                         {"job background finished: ok", false},
                                         {"plain notice", false}}) {
    tab_->sink->Emit(Of(event::Kind::kNotice, c.text));
    auto log = log_.Take();
    EXPECT_EQ(std::count(log.begin(), log.end(), "project-tree"), c.refresh ? 1 : 0) << c.text;
  }
}

TEST(TabActivity, WordsFromEventsAndFromTheRunState) {
  event::Event failed = Of(event::Kind::kTurnDone);
  failed.err = Error::New("x");
  // Copied from the failed turn with its error still set, so this checks that the cancelled
  // outcome outweighs the error.
  event::Event stopped = failed;
  stopped.run_outcome = std::string(event::kRunCancelled);
  std::vector<std::pair<event::Event, std::optional<std::string>>> table = {
      {Of(event::Kind::kText), "streaming"},
      {Of(event::Kind::kMessage), "streaming"},
      {Of(event::Kind::kApprovalRequest), "waiting_confirmation"},
      {Of(event::Kind::kAskRequest), "waiting_confirmation"},
      {failed, "error"},
      {stopped, ""},
      {Of(event::Kind::kTurnDone), ""},
      {Of(event::Kind::kNotice, "background job 1 killed: by user"), ""},
      {Of(event::Kind::kNotice, "hello"), std::nullopt},
      {Of(event::Kind::kUsage), std::nullopt},
      {Of(event::Kind::kPhase), std::nullopt},
      {Of(event::Kind::kMCPSurfaceReady), std::nullopt},
      {Of(event::Kind::kSteer), std::nullopt},
      {Of(event::Kind::kMemoryCompilerStats), std::nullopt},
      {Of(event::Kind::kGuardianAssessment), std::nullopt},
      {Of(event::Kind::kToolPreview), std::nullopt},
  };
  for (auto kind : {event::Kind::kTurnStarted, event::Kind::kReasoning, event::Kind::kToolDispatch,
                    event::Kind::kToolResult, event::Kind::kCompactionStarted, event::Kind::kCompactionDone,
                    event::Kind::kToolProgress, event::Kind::kRetrying})
    table.push_back({Of(kind), "thinking"});
  for (const auto& [e, want] : table)
    EXPECT_EQ(TopicActivityStatusFromEvent(e), want) << event::KindName(e.kind);

  struct Run : testing::StubSession {
    control::RuntimeStatus status;
    control::RuntimeStatus RuntimeStatus() const override { return status; }
  };
  // The test keeps the pointer in its own type, so it can change the run state between cases while
  // the tab sees it as its controller.
  auto run = std::make_shared<Run>();
  WorkspaceTab tab;
  tab.ctrl = run;
  struct Case {
    bool running, pending;
    int64_t jobs;
    std::string stored, want;
  };
  // Each row sets the whole state anew. Stored "streaming" shows while a turn runs and vanishes
  // once nothing does, "error" gives way to a running turn, and two jobs with no turn show
  // "background_job".
  for (const Case& c : std::vector<Case>{{true, true, 0, "streaming", "waiting_confirmation"},
                                         {false, true, 0, "error", "waiting_confirmation"},
                                         {true, false, 0, "error", "thinking"},
                                         {true, false, 0, "streaming", "streaming"},
                                         {false, false, 0, "streaming", ""},
                                         {false, false, 2, "", "background_job"},
                                         {false, false, 0, "paused", "paused"}}) {
    run->status.Running = c.running;
    run->status.PendingPrompt = c.pending;
    run->status.BackgroundJobs = c.jobs;
    tab.activity_status = c.stored;
    EXPECT_EQ(ActivityStatusForTab(&tab), c.want) << c.stored << " running=" << c.running;
  }
  WorkspaceTab idle;
  idle.activity_status = "Thinking";
  EXPECT_EQ(ActivityStatusForTab(&idle), "");
  idle.activity_status = "thinking";
  EXPECT_EQ(ActivityStatusForTab(&idle), "thinking");
}

TEST_F(TabSinkTest, BotSinkLivesUntilTheTurnEnds) {
  auto one = std::make_shared<testing::LoggingBot>(&log_, "one");
  auto two = std::make_shared<testing::LoggingBot>(&log_, "two");
  tab_->sink->SetBotSink(one);
  tab_->sink->SetBotSink(one);
  EXPECT_TRUE(log_.Take().empty()) << "replaced by itself, it stays open";
  tab_->sink->SetBotSink(two);
  EXPECT_EQ(log_.Take(), std::vector<std::string>{"one closed"});
  tab_->sink->Emit(Of(event::Kind::kTurnDone));
  auto log = log_.Take();
  // The turn's end also logs the other steps, so just the last two entries are compared: the bot
  // receives the event first and is closed after it.
  EXPECT_EQ(std::vector<std::string>(log.end() - 2, log.end()),
            (std::vector<std::string>{"two", "two closed"}));
  tab_->sink->Emit(Of(event::Kind::kText));
  log = log_.Take();
  EXPECT_EQ(std::count(log.begin(), log.end(), "two"), 0);
  tab_->sink->SetBotSink(one);
  // A null sink takes the bot away and closes it without waiting for a turn to end.
  tab_->sink->SetBotSink(nullptr);
  EXPECT_EQ(log_.Take(), std::vector<std::string>{"one closed"});
}

TEST_F(TabSinkTest, ReadyGoesStraightToThePage) {
  // Goes to the window during the call, without the queue, so the events are read with no wait.
  // The four calls give three events: the id is trimmed, a blank or absent one becomes null, and a
  // null window gets nothing.
  app_->events().EmitReady(&window_, "  tab_1 ");
  app_->events().EmitReady(&window_, " ");
  app_->events().EmitReady(&window_);
  app_->events().EmitReady(nullptr, "tab_1");
  auto events = window_.Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "agent:ready");
  EXPECT_EQ(events[0].payload, "tab_1");
  EXPECT_TRUE(events[1].payload.is_null());
  EXPECT_TRUE(events[2].payload.is_null());
  std::vector<std::optional<std::string>> hooked;
  // With a hook set, the event goes to the hook instead of the window, whose count stays at 3. The
  // id arrives trimmed there too.
  app_->events().SetReadyHook([&](std::optional<std::string> id) { hooked.push_back(id); });
  app_->events().EmitReady(&window_, " tab_2");
  EXPECT_EQ(window_.Events().size(), 3u);
  EXPECT_EQ(hooked, (std::vector<std::optional<std::string>>{"tab_2"}));
}

TEST(TelemetrySidecarPaths, MapBackToTheirSession) {
  EXPECT_EQ(SessionPathFromTelemetrySidecar(" /s/a.jsonl.telemetry.json "), "/s/a.jsonl");
  EXPECT_EQ(SessionPathFromTelemetrySidecar(".telemetry.json"), std::nullopt);
  EXPECT_EQ(SessionPathFromTelemetrySidecar("  .telemetry.json"), std::nullopt);
  EXPECT_EQ(SessionPathFromTelemetrySidecar("/s/a.jsonl"), std::nullopt);
}

}  // namespace
}  // namespace kestrune::desktop
