// The session commands a person types in the composer that move the tab's session:
// "/new", "/clear", "/branch", "/branch <turn> <name>" and "/switch <id>". Each row runs
// the built page in Chromium against the started App and its real controller: the
// tab's record, the sessions list, the conversation and the status row show the
// session the controller is bound to after the command, a reload of the page shows
// it again, and the next turn is written to that session's file.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/store/branch_meta.h"
#include "agent/store/lease.h"
#include "agent/store/session_store.h"
#include "agent/transcript/session.h"
#include "control/session_api.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tab_sink_test_util.h"
#include "pagetest/page_scenarios.h"
#include "pagetest/scripted_turn.h"

namespace kestrune::frontend {
namespace {

using namespace testing;  // NOLINT: the rows read as steps

// Remembers the active tab's session before a command.
constexpr const char* kRememberSession = R"js(async () => {
  const tabs = await kestrune.call("ListTabs");
  window.__sessionBefore = tabs.find((t) => t.active)?.sessionPath ?? "";
  return window.__sessionBefore;
})js";

// What the page shows of the active tab once it shows the session the tab is bound
// to now: the session left (when moved is set, the path must differ from the one
// remembered) no longer marked current in the sessions list, the session's own row
// marked current once it is listed (and listed, with listed set: the list is opened
// again until the session's file is written), the conversation holding users
// messages, when said is given, a notice that begins with it, with kept the session
// left still listed (the list is read again after a move, and is empty until it
// comes), with gone the session left no longer listed without the list being opened
// again, and the status row saying the session's usage as the back end counts it now.
constexpr const char* kShownSession = R"js(async ([moved, users, listed, said, kept, gone]) => {
  const base = (p) => p.split("/").pop();
  const read = async () => {
    const tabs = await kestrune.call("ListTabs");
    const active = tabs.find((t) => t.active);
    const path = active?.sessionPath ?? "";
    // What the status row would say of the session now, as a reload reads it.
    const usage = active ? await kestrune.call("ContextUsageForTab", active.id) : null;
    const rows = [...document.querySelectorAll(".session-list .session-row")].map((r) => ({
      path: r.dataset.path ?? "",
      marks: r.querySelector(".session-marks")?.textContent ?? "",
      turns: r.querySelector(".session-turns")?.textContent ?? "",
    }));
    const conv = document.querySelector(".conversation:not([hidden])");
    const texts = (sel) => [...(conv?.querySelectorAll(sel) ?? [])].map((e) => e.textContent);
    return {
      path,
      rows,
      users: texts(".msg-user"),
      answers: texts(".msg-assistant"),
      notices: texts(".notice"),
      status: document.querySelector(".status-usage")?.textContent ?? "",
      usage: usage ? `session ${usage.sessionTokens.toLocaleString("en-US")} tokens` : "",
    };
  };
  for (const end = Date.now() + 120000; Date.now() < end; await new Promise((r) => setTimeout(r, 50))) {
    const s = await read();
    if (!s.path || (moved && s.path === window.__sessionBefore)) continue;
    const current = s.rows.filter((r) => r.marks.includes("current")).map((r) => base(r.path));
    if (current.some((c) => c !== base(s.path))) continue;
    if (s.users.length !== users) continue;
    if (said && !s.notices.some((n) => n.startsWith(said))) continue;
    if (kept && !s.rows.some((r) => base(r.path) === base(window.__sessionBefore ?? ""))) continue;
    // The row reads the session's usage once the tab shows the session it moved to:
    // until that answer comes it is empty, then it says the moved session's count.
    if (!s.usage || !s.status.includes(s.usage)) continue;
    // With gone, the session left was removed: the list the page read again on its own
    // once it heard of the move no longer names it (a list read while the command ran
    // may, until that answer comes); it is not opened again for it.
    if (gone && s.rows.some((r) => base(r.path) === base(window.__sessionBefore ?? ""))) continue;
    if (listed && !current.length) {
      const list = document.querySelector("#session-sidebar");
      list.open = false;
      await new Promise((r) => setTimeout(r, 200));
      list.open = true;
      continue;
    }
    return s;
  }
  return { timedOut: await read() };
})js";

// Reads the sessions list again, closing and opening its fold, until the row of the
// session file named is marked current; false if it never is.
constexpr const char* kListedCurrent = R"js(async (name) => {
  const list = document.querySelector("#session-sidebar");
  const current = () =>
    [...document.querySelectorAll(".session-list .session-row")].some(
      (r) => (r.dataset.path ?? "").split("/").pop() === name &&
        (r.querySelector(".session-marks")?.textContent ?? "").includes("current"));
  for (const end = Date.now() + 120000; Date.now() < end; ) {
    list.open = false;
    await new Promise((r) => setTimeout(r, 100));
    list.open = true;
    for (let i = 0; i < 20; i++) {
      await new Promise((r) => setTimeout(r, 50));
      if (current()) return true;
    }
  }
  return false;
})js";

// Opens the sessions list in the sidebar.
Json OpenSessionList() {
  return Steps({Click("#session-sidebar > summary"), WaitFor(".session-list")});
}

Json ShownAfter(bool moved, int users, bool listed = false, const std::string& said = "", bool kept = false,
               bool gone = false) {
  return Eval(kShownSession, Json::array({moved, users, listed, said, kept, gone}));
}

bool HoldsText(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string FileName(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// The sessions list's row of the session at path, or null.
Json ListedRow(const Json& shown, const std::string& path) {
  for (const Json& r : shown["rows"])
    if (FileName(r["path"]) == FileName(path)) return r;
  return nullptr;
}

// The session the tests switch to: written beside the tab's own before the page loads.
constexpr const char* kOtherSessionName = "other-talk";

class SessionCommandPages : public Scenarios {
 public:
  std::string SessionDir() { return GlobalTab()->ctrl->SessionDir(); }
  std::string OtherPath() { return SessionDir() + "/" + kOtherSessionName + ".jsonl"; }
  void WriteOther() {
    agent::Messages messages;
    for (auto [role, content] : {std::pair{"system", "You are a helpful assistant."}, std::pair{"user", "other words"},
                                 std::pair{"assistant", "Other answer."}}) {
      provider::Message m;
      m.role = role;
      m.content = content;
      messages.push_back(std::move(m));
    }
    auto session = agent::NewSessionWithMessages(std::move(messages));
    ASSERT_FALSE(agent::Save(*session, OtherPath()));
  }
  // The path the tab's record keeps, the one a restart opens.
  std::string SavedPath() {
    auto tab = GlobalTab();
    auto lock = app_.tab_registry().LockForReading();
    return tab->session_path;
  }
  // Another runtime's writer lease on the other session, for as long as the row runs.
  std::unique_ptr<agent::SessionLease> held;

  ~SessionCommandPages() override { LetFollowUpsGo(); }
  // Holds the global tab's controller lock for reading on a thread of its own until
  // LetFollowUpsGo: the follow-up a move queues takes that lock for writing, so the
  // controller stays moved without the tab following it until the next call into the
  // tab follows the move itself.
  void HoldFollowUps() {
    std::promise<void> taken;
    std::future<void> hold_taken = taken.get_future();
    holder_ = std::thread([this, tab = GlobalTab(), taken = std::move(taken)]() mutable {
      std::shared_lock hold(tab->controller_mu);
      taken.set_value();
      std::unique_lock lock(hold_mu_);
      hold_cv_.wait(lock, [&] { return let_go_; });
    });
    hold_taken.wait();
  }
  void LetFollowUpsGo() {
    {
      std::lock_guard lock(hold_mu_);
      let_go_ = true;
    }
    hold_cv_.notify_all();
    if (holder_.joinable()) holder_.join();
  }

 private:
  std::thread holder_;
  std::mutex hold_mu_;
  std::condition_variable hold_cv_;
  bool let_go_ = false;
};

// The checks every row that moves makes: the tab's record, listing and page agree on
// the new session, the old one is where the command leaves it, and the reload shows
// the same; r0 and r1 are what the page showed after the command and after the reload
// and its turn, before the path the tab left.
void ExpectTabMoved(SessionCommandPages& s, const std::string& before, const Json& r0, const Json& r1,
                 bool old_listed) {
  ASSERT_FALSE(r0.contains("timedOut")) << r0;
  ASSERT_FALSE(r1.contains("timedOut")) << r1;
  const std::string now = r0["path"];
  EXPECT_NE(FileName(now), FileName(before));
  EXPECT_EQ(FileName(s.SavedPath()), FileName(now)) << "the tab's record follows the controller";
  EXPECT_EQ(FileName(s.GlobalTab()->ctrl->SessionPath()), FileName(now));
  EXPECT_EQ(FileName(r1["path"]), FileName(now)) << "the reload shows the same session";
  for (const Json& shown : {r0, r1}) {
    const Json old = ListedRow(shown, before);
    if (old_listed) {
      ASSERT_FALSE(old.is_null()) << shown["rows"];
      EXPECT_FALSE(HoldsText(old["marks"], "current")) << old;
    } else {
      EXPECT_TRUE(old.is_null()) << shown["rows"];
    }
  }
  // After the turn the session moved to is listed as the current one.
  const Json moved = ListedRow(r1, now);
  ASSERT_FALSE(moved.is_null()) << r1["rows"];
  EXPECT_TRUE(HoldsText(moved["marks"], "current")) << moved;
  // The turn after the command is written to the session moved to, not the one left.
  EXPECT_TRUE(desktop::testing::WaitUntil([&] { return HoldsText(s.Read(now), "after words"); })) << s.Read(now);
  if (old_listed) {
    EXPECT_FALSE(HoldsText(s.Read(before), "after words"));
  }
}

// The model's answers, in the order the row's turns ask for them.
void Answers(Scenarios& s, std::initializer_list<const char*> answers) {
  for (const char* answer : answers) s.model_.Push(Answer("", {answer}));
}

// The two runs of a row that moves: the command typed after the turns before it, then
// the page loaded again and a turn in the session moved to. users_before is what the
// conversation holds when the command is typed, shown_after what the page must show
// after it, users_after what the reloaded conversation holds.
std::vector<Json> MoveThenReload(Json turns, int users_before, const std::string& command, Json shown_after,
                                 int users_after) {
  return {Steps({OpenSessionList(), std::move(turns), Eval(kRememberSession), ShownAfter(false, users_before),
                 Type(command), std::move(shown_after)}),
          Steps({WaitText(".status-ready", "Ready"), OpenSessionList(), ShownAfter(false, users_after),
                 Type("after words"), WaitCount(".turn-end", 1), ShownAfter(false, users_after + 1, true)})};
}

// A row's check after a move: a and b are what the two runs showed, before the path the
// tab left; the checks every move makes come first.
using MovedCheck = std::function<void(SessionCommandPages&, const Json& a, const Json& b, const std::string& before)>;
std::function<void(Scenarios&, const std::vector<BrowserRun>&)> AfterMove(bool old_listed, MovedCheck check) {
  return [old_listed, check = std::move(check)](Scenarios& base, const std::vector<BrowserRun>& runs) {
    auto& s = static_cast<SessionCommandPages&>(base);
    const Json& a = runs[0].results;
    const Json& b = runs[1].results;
    ASSERT_EQ(a.size(), 3u);
    ASSERT_EQ(b.size(), 2u);
    const std::string before = a[0];
    ExpectTabMoved(s, before, a[2], b[1], old_listed);
    check(s, a, b, before);
  };
}

const Json kOneTurn = Steps({Type("first words"), WaitCount(".turn-end", 1)});

const Scenario kSessionCommandRows[] = {
    {"NewStartsAnEmptySessionAndKeepsTheOldOne",
     [](Scenarios& s) { Answers(s, {"First answer.", "After answer."}); },
     MoveThenReload(kOneTurn, 1, "/new", ShownAfter(true, 0, false, "new session", true), 0),
     AfterMove(true, [](SessionCommandPages& s, const Json& a, const Json& b, const std::string& before) {
       EXPECT_EQ(a[2]["users"], Json::array()) << a[2];
       EXPECT_EQ(b[0]["users"], Json::array()) << b[0];
       EXPECT_EQ(b[0]["status"], a[2]["status"]) << "the status row shows the new session's usage";
       EXPECT_EQ(b[1]["users"], Json::array({"after words"}));
       // The old session keeps its conversation, and the list its turn.
       EXPECT_TRUE(HoldsText(s.Read(before), "First answer."));
       EXPECT_TRUE(HoldsText(ListedRow(a[2], before)["turns"], "1 turn")) << a[2];
       EXPECT_FALSE(HoldsText(s.Request(1), "first words")) << s.Request(1);
     })},
    // Clearing deletes the session it leaves, as the Clear button does.
    {"ClearEmptiesTheSessionAndRemovesTheOldOne",
     [](Scenarios& s) { Answers(s, {"First answer.", "After answer."}); },
     MoveThenReload(kOneTurn, 1, "/clear", ShownAfter(true, 0, false, "context cleared", false, true), 0),
     AfterMove(false, [](SessionCommandPages& s, const Json& a, const Json& b, const std::string& before) {
       EXPECT_FALSE(std::filesystem::exists(before)) << before;
       EXPECT_EQ(a[2]["users"], Json::array()) << a[2];
       EXPECT_EQ(b[0]["users"], Json::array()) << b[0];
       EXPECT_EQ(b[0]["status"], a[2]["status"]);
       EXPECT_FALSE(HoldsText(s.Request(1), "first words")) << s.Request(1);
     })},
    {"BranchGoesOnInACopyOfTheWholeConversation",
     [](Scenarios& s) { Answers(s, {"First answer.", "After answer."}); },
     MoveThenReload(kOneTurn, 1, "/branch", ShownAfter(true, 1, true, "created branch "), 1),
     AfterMove(true, [](SessionCommandPages& s, const Json& a, const Json& b, const std::string& before) {
       EXPECT_EQ(a[2]["users"], Json::array({"first words"})) << a[2];
       EXPECT_EQ(b[0]["users"], Json::array({"first words"})) << b[0];
       EXPECT_EQ(b[1]["users"], Json::array({"first words", "after words"}));
       // The branch names the session it came from.
       auto meta = agent::LoadBranchMeta(std::string(a[2]["path"]));
       ASSERT_TRUE(meta);
       EXPECT_EQ(meta->meta.parent_id, agent::BranchID(before));
       // The model went on with the whole conversation.
       EXPECT_TRUE(HoldsText(s.Request(1), "first words")) << s.Request(1);
     })},
    {"BranchAtTheThirdTurnNamedRetry",
     [](Scenarios& s) { Answers(s, {"First answer.", "Second answer.", "Third answer.", "After answer."}); },
     MoveThenReload(Steps({Type("first words"), WaitCount(".turn-end", 1), Type("second words"),
                           WaitCount(".turn-end", 2), Type("third words"), WaitCount(".turn-end", 3)}),
                    3, "/branch 3 retry",
                    // "/branch" counts the turns from 1 as typed; the notice names the turn as
                    // the checkpoints panel labels it, from 0 ("Turn 2: third words").
                    ShownAfter(true, 2, true, "forked conversation at turn 2 into a new session"), 2),
     AfterMove(true, [](SessionCommandPages& s, const Json& a, const Json& b, const std::string& before) {
       // The copy holds what came before the third turn.
       EXPECT_EQ(a[2]["users"], Json::array({"first words", "second words"})) << a[2];
       EXPECT_EQ(b[0]["users"], Json::array({"first words", "second words"})) << b[0];
       auto meta = agent::LoadBranchMeta(std::string(a[2]["path"]));
       ASSERT_TRUE(meta);
       EXPECT_EQ(meta->meta.name, "retry");
       EXPECT_EQ(meta->meta.parent_id, agent::BranchID(before));
       EXPECT_TRUE(HoldsText(s.Request(3), "second words")) << s.Request(3);
       EXPECT_FALSE(HoldsText(s.Request(3), "third words")) << s.Request(3);
       // The session left keeps its third turn.
       EXPECT_TRUE(HoldsText(s.Read(before), "Third answer."));
     })},
    {"SwitchGoesToAnotherSessionOfTheFolder",
     [](Scenarios& base) {
       static_cast<SessionCommandPages&>(base).WriteOther();
       Answers(base, {"First answer.", "After answer."});
     },
     MoveThenReload(kOneTurn, 1, std::string("/switch ") + kOtherSessionName,
                    ShownAfter(true, 1, true, "switched to branch other-talk"), 1),
     AfterMove(true, [](SessionCommandPages& s, const Json& a, const Json& b, const std::string&) {
       EXPECT_EQ(FileName(a[2]["path"]), FileName(s.OtherPath()));
       EXPECT_EQ(a[2]["users"], Json::array({"other words"})) << a[2];
       EXPECT_EQ(b[0]["users"], Json::array({"other words"})) << b[0];
       EXPECT_EQ(b[1]["users"], Json::array({"other words", "after words"}));
       EXPECT_TRUE(HoldsText(s.Request(1), "other words")) << s.Request(1);
       EXPECT_FALSE(HoldsText(s.Request(1), "first words")) << s.Request(1);
     })},
    {"SwitchToASessionAnotherRuntimeWritesStaysInItsOwn",
     [](Scenarios& base) {
       auto& s = static_cast<SessionCommandPages&>(base);
       s.WriteOther();
       auto lease = agent::TryAcquireSessionLease(s.OtherPath());
       ASSERT_TRUE(lease) << lease.error().Text();
       s.held = std::move(*lease);
       Answers(s, {"First answer.", "After answer."});
     },
     {Steps({OpenSessionList(), Type("first words"), WaitCount(".turn-end", 1), Eval(kRememberSession), ShownAfter(false, 1),
             Type(std::string("/switch ") + kOtherSessionName),
             WaitText(".conversation:not([hidden]) .notice-warn", "open in another tab"), ShownAfter(false, 2),
             Type("after words"), WaitCount(".turn-end", 2), ShownAfter(false, 3)})},
     [](Scenarios& base, const std::vector<BrowserRun>& runs) {
       auto& s = static_cast<SessionCommandPages&>(base);
       const Json& a = runs[0].results;
       ASSERT_EQ(a.size(), 4u);
       const std::string before = a[0];
       for (const Json& shown : {a[2], a[3]}) {
         ASSERT_FALSE(shown.contains("timedOut")) << shown;
         EXPECT_EQ(FileName(shown["path"]), FileName(before)) << shown;
       }
       EXPECT_EQ(FileName(s.SavedPath()), FileName(before));
       EXPECT_EQ(FileName(s.GlobalTab()->ctrl->SessionPath()), FileName(before));
       // The command stays in the conversation as typed, with what it answered.
       EXPECT_EQ(a[3]["users"], Json::array({"first words", "/switch other-talk", "after words"})) << a[3];
       EXPECT_EQ(a[2]["notices"].back(),
                 "That session is open in another tab or still at work there, so this tab stays in its own session.")
           << a[2];
       // The turn went on in the tab's own conversation and file; the other session
       // is as its writer left it.
       EXPECT_TRUE(HoldsText(s.Request(1), "first words")) << s.Request(1);
       EXPECT_FALSE(HoldsText(s.Request(1), "other words")) << s.Request(1);
       EXPECT_TRUE(desktop::testing::WaitUntil([&] { return HoldsText(s.Read(before), "after words"); }));
       EXPECT_FALSE(HoldsText(s.Read(s.OtherPath()), "after words"));
       EXPECT_FALSE(HoldsText(s.Read(s.OtherPath()), "first words"));
     }},
    // The page reads its lists while the controller is in the other session and the
    // tab has not followed it yet (the window an autosave's announcement can fall in):
    // once the refusal took the controller back, it reads them again and marks the
    // tab's own session current. The next command typed follows the move, the
    // follow-up the move queued waiting behind the row's hold.
    {"ListsReadBeforeARefusedSwitchIsUndoneShowTheOwnSessionAgain",
     [](Scenarios& base) {
       auto& s = static_cast<SessionCommandPages&>(base);
       s.WriteOther();
       auto lease = agent::TryAcquireSessionLease(s.OtherPath());
       ASSERT_TRUE(lease) << lease.error().Text();
       s.held = std::move(*lease);
       Answers(s, {"First answer."});
       s.HoldFollowUps();
     },
     {Steps({OpenSessionList(), Type("first words"), WaitCount(".turn-end", 1), Eval(kRememberSession),
             ShownAfter(false, 1, true), Type(std::string("/switch ") + kOtherSessionName),
             Eval(kListedCurrent, std::string(kOtherSessionName) + ".jsonl"), Type("/tree"),
             WaitText(".conversation:not([hidden]) .notice-warn", "open in another tab"), ShownAfter(false, 3)})},
     [](Scenarios& base, const std::vector<BrowserRun>& runs) {
       auto& s = static_cast<SessionCommandPages&>(base);
       s.LetFollowUpsGo();
       const Json& a = runs[0].results;
       ASSERT_EQ(a.size(), 4u);
       const std::string before = a[0];
       ASSERT_EQ(a[2], true) << "the list read before the follow marks the other session current";
       ASSERT_FALSE(a[3].contains("timedOut")) << a[3];
       EXPECT_EQ(FileName(a[3]["path"]), FileName(before)) << a[3];
       const Json own = ListedRow(a[3], before);
       ASSERT_FALSE(own.is_null()) << a[3]["rows"];
       EXPECT_TRUE(HoldsText(own["marks"], "current")) << own;
       const Json other = ListedRow(a[3], s.OtherPath());
       ASSERT_FALSE(other.is_null()) << a[3]["rows"];
       EXPECT_FALSE(HoldsText(other["marks"], "current")) << other;
       EXPECT_EQ(a[3]["users"], Json::array({"first words", "/switch other-talk", "/tree"})) << a[3];
       EXPECT_EQ(FileName(s.SavedPath()), FileName(before));
       EXPECT_EQ(FileName(s.GlobalTab()->ctrl->SessionPath()), FileName(before));
       auto tab = s.GlobalTab();
       {
         auto lock = s.app_.tab_registry().LockForReading();
         ASSERT_NE(tab->session_lease, nullptr);
         EXPECT_EQ(FileName(tab->session_lease->Path()), FileName(before));
       }
       EXPECT_FALSE(HoldsText(s.Read(s.OtherPath()), "first words"));
     }},
};

TEST_P(SessionCommandPages, Run) {
  RunRow(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Composer, SessionCommandPages, ::testing::ValuesIn(kSessionCommandRows), RowName);

}  // namespace
}  // namespace kestrune::frontend
