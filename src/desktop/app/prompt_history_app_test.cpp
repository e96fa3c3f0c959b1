// The prompt history through its bound method, over the ends of tabs as the App
// composes them, over transcripts that real controllers wrote against a model service
// on loopback, beside sessions saved by
// the session store, with new, cleared, renamed and deleted sessions dropping the
// tape.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "agent/store/branch_meta.h"
#include "agent/store/session_store.h"
#include "control/controller.h"
#include "desktop/app/removals.h"
#include "desktop/app/session_pages.h"
#include "desktop/app/session_resets.h"
#include "desktop/app/session_resume.h"
#include "desktop/app/tab_ends.h"
#include "desktop/app/tab_ends_settings_test_util.h"
#include "desktop/sessions/prompt_history.h"
#include "desktop/sessions/session_paths.h"
#include "desktop/sessions/session_trash.h"
#include "desktop/tabs/session_bindings.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_turns.h"
#include "event/event.h"
#include "fileutil/test_util.h"

namespace kestrune::desktop {
namespace {

using boot::testing::TextReply;
using fileutil::testing::HeldFiles;
using testing::WaitUntil;

class PromptHistoryAppTest : public testing::TabEndsSettingsTest {
 protected:
  PromptHistoryAppTest() { WriteUserConfig(); }

  Json ScanArgs(const Json& args) {
    auto r = app_->Methods()["ScanPromptHistory"](Context::Background(), args);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : Json();
  }
  Json Scan(const std::string& request) { return ScanArgs(Json::array({request})); }

  static int64_t UserTurns(const std::string& path) {
    if (!std::filesystem::exists(path)) return 0;
    auto s = agent::LoadSession(path);
    if (!s) return -1;
    int64_t n = 0;
    for (const auto& m : (*s)->Snapshot()) n += m.role == "user";
    return n;
  }
  // One turn through the turn calls, until the transcript holds it.
  void Turn(const std::shared_ptr<WorkspaceTab>& tab, const std::string& display, const std::string& input) {
    const std::string path = tab->ctrl->SessionPath();
    const int64_t before = UserTurns(path);
    server_.Push(TextReply("ok"));
    ASSERT_FALSE(app_->turns().SubmitDisplayToTab(tab->id, display, input));
    ASSERT_TRUE(WaitUntil([&] { return UserTurns(path) > before && !tab->ctrl->RuntimeStatus().Running; }));
    ASSERT_TRUE(WaitUntil([&] { return UserTurns(path) == before + 1; }));
  }
  // A session the store saves with n prompts, active after everything else.
  std::string Busy(const std::string& name, int n, int64_t active_ms = 4102444800000) {  // 2100
    const std::string path = SessionDir() + "/" + name;
    auto s = agent::NewSession("sys");
    for (int i = 0; i < n; ++i) {
      provider::Message m;
      m.role = "user";
      m.content = name + " prompt " + std::to_string(i);
      m.created_at = 1767225600000 + i;
      s->Add(m);
    }
    EXPECT_FALSE(agent::Save(*s, path));
    SetActive(path, active_ms);
    return path;
  }
  static void SetActive(const std::string& path, int64_t active_ms) {
    EXPECT_FALSE(agent::UpdateBranchMetaPreserveUpdated(
        path, [&](agent::BranchMeta& m) { m.updated_at = Time::UnixMilli(active_ms); }));
  }
  // Every entry of every page, page after page by the older cursor.
  static Json AllPages(const std::function<Json(const std::string& cursor)>& page) {
    Json out = Json::array();
    std::string cursor;
    for (int guard = 0; guard < 100; ++guard) {
      Json p = page(cursor);
      for (const auto& e : p["entries"]) out.push_back(e);
      cursor = p.value("olderCursor", "");
      if (cursor.empty()) break;
    }
    return out;
  }
};

TEST_F(PromptHistoryAppTest, PagesOfRealSessionsTheCurrentOneFirst) {
  auto tab = Tab();
  ASSERT_NE(tab->ctrl, nullptr);
  const std::string current = tab->ctrl->SessionPath();
  Turn(tab, "fix the parser", "fix the parser");
  // What the user typed, not what the composer stored.
  Turn(tab, "explain @notes.md", "explain @notes.md\n\n<referenced-context>notes</referenced-context>");
  Busy("later.jsonl", 260);

  Json first = ScanArgs(Json::array());  // no argument
  ASSERT_EQ(first["entries"].size(), 50u) << first.dump().substr(0, 400);
  EXPECT_TRUE(first["hasOlder"].get<bool>());
  // The current session's three first, although the other was active later: the
  // stored prompt without a time of its own at the session's last activity, then
  // the two turns, newest first.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(first["entries"][i]["sessionPath"], current) << i;
  EXPECT_EQ(first["entries"][0]["text"], "remember the word heron");
  EXPECT_EQ(first["entries"][1]["text"], "explain @notes.md");
  EXPECT_EQ(first["entries"][1]["turn"], 2);
  EXPECT_EQ(first["entries"][2]["text"], "fix the parser");
  EXPECT_NE(first["entries"][3]["sessionPath"], current);
  EXPECT_EQ(first["entries"][3]["text"], "later.jsonl prompt 259");

  struct Case {
    std::string request;
    size_t want;
  } cases[] = {{"", 50}, {R"({"limit":500})", 200}, {R"({"limit":0})", 50}, {R"({"limit":-3})", 50},
               {R"({"limit":7})", 7}};
  for (const Case& c : cases) EXPECT_EQ(Scan(c.request)["entries"].size(), c.want) << c.request;

  // Three pages by their cursors: the same prompts as two long pages, in order.
  std::vector<std::string> paged;
  std::string cursor;
  bool has_older = true;
  for (int i = 0; i < 3; ++i) {
    Json page = Scan(Json{{"cursor", cursor}, {"limit", 88}}.dump());
    has_older = page["hasOlder"].get<bool>();
    for (const auto& e : page["entries"]) paged.push_back(e["sessionPath"].get<std::string>() + "#" + e["text"].get<std::string>());
    cursor = page.value("olderCursor", "");
  }
  std::vector<std::string> whole;
  const Json long_page = Scan(std::string(R"({"limit":200})"));
  const Json rest = Scan(Json{{"cursor", long_page["olderCursor"]}, {"limit", 200}}.dump());
  for (const Json* page : {&long_page, &rest})
    for (const auto& e : (*page)["entries"])
      whole.push_back(e["sessionPath"].get<std::string>() + "#" + e["text"].get<std::string>());
  EXPECT_EQ(paged.size(), 263u);
  EXPECT_EQ(paged, whole);
  EXPECT_FALSE(has_older);
  EXPECT_EQ(cursor, "");
}

TEST_F(PromptHistoryAppTest, ALegacyNonceIsAnsweredUnchangedUntilTheSessionsChange) {
  auto tab = Tab();
  ASSERT_NE(tab->ctrl, nullptr);
  Turn(tab, "first real prompt", "first real prompt");
  // Another session of the directory, in the tape from the start: renaming and
  // deleting it leave the active directory and session as they were, so only the
  // App dropping the tape can renew it.
  const std::string other = Busy("other.jsonl", 3);
  Json first = Scan("");
  const std::string nonce = first["nonce"];
  Json again = Scan(nonce);
  EXPECT_EQ(again, (Json{{"entries", nullptr}, {"nonce", nonce}, {"hasOlder", false}}));

  struct Step {
    std::string name;
    std::function<Error()> change;
    bool other_listed;  // whether the fresh page still holds the other session's prompts
  } steps[] = {{"new session", [&] { return app_->tab_ends().resets().NewSession(); }, true},
               {"cleared session",
                [&] {
                  Turn(tab, "another prompt", "another prompt");
                  return app_->tab_ends().resets().ClearSession();
                },
                true},
               {"renamed session",
                [&] { return app_->session_pages().resume().RenameSession(other, "  a better title  "); },
                true},
               {"deleted session", [&] { return app_->tab_ends().removals().DeleteSession(other); }, false}};
  std::string held = nonce;
  for (const Step& s : steps) {
    ASSERT_FALSE(s.change()) << s.name;
    Json fresh = Scan(held);
    ASSERT_TRUE(fresh["entries"].is_array()) << s.name << fresh.dump();
    EXPECT_FALSE(fresh["entries"].empty()) << s.name;
    EXPECT_NE(fresh["nonce"], held) << s.name;
    size_t from_other = 0;
    for (const auto& e : fresh["entries"]) from_other += e["sessionPath"] == other;
    EXPECT_EQ(from_other, s.other_listed ? 3u : 0u) << s.name << fresh.dump();
    held = fresh["nonce"];
    EXPECT_TRUE(Scan(held)["entries"].is_null()) << s.name;
  }
  // The deletion moved the session to the trash and the history forgot it.
  EXPECT_FALSE(std::filesystem::exists(other));
}

// The App keeps the order of the sessions between tapes and checks it against the
// sidecars: whatever changed the sessions, the pages after the tape is dropped are
// those of a tape built afresh. Its clock stands far ahead, so every sidecar it read
// counts as settled and only the sidecars' status decides; each change runs while
// the directory's files are held open, so that no inode number is handed on.
TEST_F(PromptHistoryAppTest, AfterAChangeThePagesAreThoseOfAFreshTape) {
  FakeClock settled(SystemClock().Now().Add(std::chrono::hours(1)));
  app_->session_pages().prompts().SetOrderClock(settled);
  auto tab = Tab();
  ASSERT_NE(tab->ctrl, nullptr);
  Turn(tab, "the first prompt", "the first prompt");
  const std::string a = Busy("a.jsonl", 30, 1767225603000);
  const std::string b = Busy("b.jsonl", 30, 1767225602000);
  std::string c;
  auto trashed_b = [&] {
    auto trashed = ListTrashedSessionFiles(SessionDir());
    return trashed && trashed->size() == 1 ? trashed->front() : std::string();
  };
  struct Step {
    std::string name;
    std::function<void()> change;
  } steps[] = {
      {"first scan", [] {}},
      {"nothing changed", [&] { app_->session_pages().prompts().Invalidate(); }},
      {"a turn in the current session",
       [&] {
         Turn(tab, "a second prompt", "a second prompt");
         app_->session_pages().prompts().Invalidate();
       }},
      {"b active last",
       [&] {
         SetActive(b, 1767225609000);
         app_->session_pages().prompts().Invalidate();
       }},
      {"a renamed", [&] { ASSERT_FALSE(app_->session_pages().resume().RenameSession(a, "a title")); }},
      {"c added",
       [&] {
         c = Busy("c.jsonl", 5, 1767225605000);
         app_->session_pages().prompts().Invalidate();
       }},
      {"b trashed", [&] { ASSERT_FALSE(app_->tab_ends().removals().DeleteSession(b)); }},
      {"b restored", [&] { ASSERT_FALSE(app_->session_pages().resume().RestoreSession(trashed_b())); }},
      {"c's sidecar removed",
       [&] {
         std::filesystem::remove(c + ".meta");
         app_->session_pages().prompts().Invalidate();
       }},
      {"a new session", [&] { ASSERT_FALSE(app_->tab_ends().resets().NewSession()); }},
      {"a prompt in it, then cleared",
       [&] {
         Turn(tab, "a prompt before clearing", "a prompt before clearing");
         ASSERT_FALSE(app_->tab_ends().resets().ClearSession());
       }},
  };
  for (const Step& s : steps) {
    {
      HeldFiles held(SessionDir());
      s.change();
    }
    const Json kept = AllPages([&](const std::string& cursor) {
      return Scan(Json{{"cursor", cursor}, {"limit", 40}}.dump());
    });
    const std::string dir = app_->tab_runtimes().bindings().ActiveSessionDir();
    std::string current;
    if (auto valid = ValidateSessionPath(dir, app_->tab_runtimes().bindings().ActiveSessionPath(dir)))
      current = valid->path;
    auto fresh_tape = PromptHistoryTape::Build(dir, current, 1);
    ASSERT_TRUE(fresh_tape) << s.name;
    const Json fresh =
        AllPages([&](const std::string& cursor) { return Json(fresh_tape->ReadOlder(cursor, 40)); });
    EXPECT_FALSE(fresh.empty()) << s.name;
    EXPECT_EQ(kept, fresh) << s.name;
  }
}

TEST_F(PromptHistoryAppTest, PagesRacingNewSessionsAndRenamesAreEachFromOneTape) {
  auto tab = Tab();
  ASSERT_NE(tab->ctrl, nullptr);
  Turn(tab, "a prompt to start from", "a prompt to start from");
  const std::string other = Busy("other.jsonl", 120);
  std::atomic<bool> done{false};
  std::thread changer([&] {
    for (int i = 0; i < 20; ++i) {
      (void)app_->tab_ends().resets().NewSession();
      (void)agent::RenameSession(other, "title " + std::to_string(i));
      app_->session_pages().prompts().Invalidate();
    }
    done = true;
  });
  int pages = 0;
  std::string nonce, cursor;
  std::set<std::string> seen;  // of the chain of pages from one tape
  while (!done || pages < 40) {
    const bool restart = cursor.empty();
    Json page = Scan(Json{{"cursor", cursor}, {"limit", 16}}.dump());
    ASSERT_TRUE(page["entries"].is_array());
    if (restart || page["nonce"] != nonce) {
      nonce = page["nonce"];
      seen.clear();
    }
    for (const auto& e : page["entries"]) {
      const std::string key = e["sessionPath"].get<std::string>() + "#" + std::to_string(e["turn"].get<int64_t>());
      EXPECT_TRUE(seen.insert(key).second) << "repeated within one tape: " << key;
    }
    cursor = page.value("olderCursor", "");
    ++pages;
  }
  changer.join();
}

}  // namespace
}  // namespace kestrune::desktop
