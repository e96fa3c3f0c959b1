// The page's session list and trash list over real session files, side files, trash
// entries and a real user configuration with bot connections.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/store/branch_meta.h"
#include "agent/store/session_store.h"
#include "base/filepath.h"
#include "config/roots.h"
#include "desktop/app/session_list_rows.h"
#include "desktop/app/session_pages_owners_test_util.h"
#include "desktop/core/state_test_util.h"
#include "desktop/sessions/session_paths.h"
#include "desktop/sessions/session_side_files.h"
#include "desktop/sessions/session_trash.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_steps.h"
#include "event/event.h"
#include "fileutil/test_util.h"

namespace kestrune::desktop {
namespace {

namespace fs = std::filesystem;

class SessionListRowsTest : public testing::PrivateRootsTest {
 protected:
  // dir/name with one user message per text and its metadata.
  static std::string Stored(const std::string& dir, const std::string& name, const std::vector<std::string>& texts,
                            const std::function<void(agent::BranchMeta&)>& meta = nullptr) {
    fs::create_directories(dir);
    const std::string path = dir + "/" + name;
    auto s = agent::NewSession("sys");
    for (const auto& t : texts) {
      provider::Message m;
      m.role = "user";
      m.content = t;
      s->Add(m);
    }
    EXPECT_FALSE(agent::Save(*s, path));
    if (meta) {
      EXPECT_FALSE(agent::UpdateBranchMetaPreserveUpdated(path, meta));
    }
    return path;
  }
  std::shared_ptr<WorkspaceTab> GlobalTab(const std::string& id, const std::string& session_path) {
    auto tab = std::make_shared<WorkspaceTab>();
    tab->id = id;
    tab->place.scope = "global";
    tab->session_path = session_path;
    return tab;
  }
  static Json Rows(testing::SessionPagesOwners& app, const char* method) {
    return app.Methods()[method](Context::Background(), Json::array()).value();
  }
  void UserConfig(const std::string& text) {
    fs::create_directories(filepath::Dir(config::UserConfigPath()));
    Write(config::UserConfigPath(), text);
  }

  testing::SessionPagesOwners app_;
};

TEST_F(SessionListRowsTest, ARowHasThePagesKeysInOrderAndTheTitleRules) {
  const std::string dir = config::SessionDir();
  const std::string a = Stored(dir, "a.jsonl", {"first question", "second"}, [](agent::BranchMeta& m) {
    m.custom_title = "  Custom  ";
    m.scope = "project";
    m.workspace_root = "/w";
    m.topic_id = "topic_1";
    m.topic_title = "Topic one";
    m.created_at = Time::UnixMilli(1767225600000);
    m.updated_at = Time::UnixMilli(1767225900123);
  });
  const std::string b = Stored(dir, "b.jsonl", {"other"}, [](agent::BranchMeta& m) {
    m.custom_title = "   ";
    m.updated_at = Time::UnixMilli(1767225000000);
  });
  ASSERT_FALSE(SetSessionTitle(dir, a, "side title of a"));
  ASSERT_FALSE(SetSessionTitle(dir, b, "side title of b"));
  app_.tab_steps().AddTab(GlobalTab("tab_a", a));

  Json rows = Rows(app_, "ListSessions");
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  EXPECT_EQ(rows[0].dump(),
            Json::parse(R"({"path":")" + a + R"(","preview":"first question","title":"Custom","turns":2,)"
                        R"("createdAt":1767225600000,"lastActivityAt":1767225900123,"modTime":1767225900123,)"
                        R"("current":true,"open":true,"scope":"project","workspaceRoot":"/w",)"
                        R"("topicId":"topic_1","topicTitle":"Topic one"})")
                .dump());
  EXPECT_EQ(rows[1]["title"], "side title of b");
  EXPECT_EQ(rows[1]["modTime"], rows[1]["lastActivityAt"]);
  EXPECT_FALSE(rows[1]["current"].get<bool>());
  EXPECT_FALSE(rows[1].contains("deletedAt"));
  EXPECT_FALSE(rows[1].contains("kind"));
}

TEST_F(SessionListRowsTest, ADetachedRuntimesSessionIsOpenButNotCurrent) {
  const std::string dir = config::SessionDir();
  const std::string shown = Stored(dir, "shown.jsonl", {"shown"});
  const std::string held = Stored(dir, "held.jsonl", {"held"});
  app_.tab_steps().AddTab(GlobalTab("tab_shown", shown));
  app_.tab_steps().AddDetachedSession(SessionRuntimeKey(held), GlobalTab("tab_held", held));
  std::map<std::string, std::pair<bool, bool>> got;
  for (const auto& row : Rows(app_, "ListSessions"))
    got[row["path"]] = {row["current"].get<bool>(), row["open"].get<bool>()};
  EXPECT_EQ(got[shown], std::make_pair(true, true));
  EXPECT_EQ(got[held], std::make_pair(false, true));
}

TEST_F(SessionListRowsTest, WithoutATabTheWorkingDirectorysSessionsAreListed) {
  const std::string dir = DesktopSessionDir("");
  const std::string path = Stored(dir, "cwd.jsonl", {"from the working directory"});
  Stored(config::SessionDir() + "-elsewhere", "x.jsonl", {"elsewhere"});
  Json rows = Rows(app_, "ListSessions");
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["path"], path);
  EXPECT_FALSE(rows[0]["current"].get<bool>());
  // A directory the store cannot list is an empty list, never null.
  fs::remove_all(dir);
  Write(dir, "not a directory");
  EXPECT_EQ(Rows(app_, "ListSessions"), Json::array());
}

TEST_F(SessionListRowsTest, BotMappingsMarkChannelSessionsByTheirRoutes) {
  const std::string dir = config::SessionDir();
  const std::string sub = dir + "/sub";
  for (const char* name : {"auto.jsonl", "upper.jsonl", "manual.jsonl", "Auto.jsonl", "name.jsonl", "later.jsonl",
                           "bare.jsonl", "qq.jsonl", "wx.jsonl", "other.jsonl", "~x.jsonl"})
    Stored(dir, name, {"hello"});
  Stored(sub, "deep.jsonl", {"hello"});
  app_.tab_steps().AddTab(GlobalTab("tab_g", dir + "/qq.jsonl"));
  UserConfig(R"(
[[bot.connections]]
provider = " feishu "
domain = "LARK"
[[bot.connections.session_mappings]]
remote_id = " r1 "
session_id = "auto.jsonl"
session_source = "auto"
chat_type = "group"
user_id = "u1"
thread_id = "t1"
[[bot.connections.session_mappings]]
remote_id = "r2"
session_id = "PATH:  upper.jsonl "
session_source = " auto "
[[bot.connections.session_mappings]]
remote_id = "r3"
session_id = "manual.jsonl"
session_source = "manual"
[[bot.connections.session_mappings]]
remote_id = "r4"
session_id = "Auto.jsonl"
session_source = "Auto"
[[bot.connections.session_mappings]]
remote_id = "r5"
session_id = "name"
session_source = "auto"
[[bot.connections.session_mappings]]
remote_id = "first"
session_id = "later.jsonl"
session_source = "auto"
[[bot.connections.session_mappings]]
remote_id = "second"
session_id = "path:later.jsonl"
session_source = "auto"
[[bot.connections.session_mappings]]
remote_id = "r6"
session_id = "sub/deep.jsonl"
session_source = "auto"
[[bot.connections.session_mappings]]
remote_id = "r7"
session_id = "~x.jsonl"
session_source = "auto"
[[bot.connections.session_mappings]]
remote_id = "r8"
session_id = "../outside.jsonl"
session_source = "auto"

[[bot.connections]]
provider = "feishu"
[[bot.connections.session_mappings]]
remote_id = "rf"
session_id = "bare.jsonl"
session_source = "auto"

[[bot.connections]]
provider = "qq"
[[bot.connections.session_mappings]]
remote_id = "rq"
session_id = "qq.jsonl"
session_source = "auto"

[[bot.connections]]
provider = "weixin"
label = " Team chat "
[[bot.connections.session_mappings]]
remote_id = "rw"
session_id = "wx.jsonl"
session_source = "auto"

[[bot.connections]]
provider = "matrix"
[[bot.connections.session_mappings]]
remote_id = "ro"
session_id = "other.jsonl"
session_source = "auto"

[[bot.connections]]
provider = "  "
[[bot.connections.session_mappings]]
remote_id = "nobody"
session_id = "name.jsonl"
session_source = "auto"
)");
  std::map<std::string, Json> by_name;
  for (const auto& row : Rows(app_, "ListSessions")) by_name[filepath::Base(row["path"].get<std::string>())] = row;

  struct Case {
    std::string name, channel, label, remote;  // channel empty: no channel row
  } cases[] = {
      {"auto.jsonl", "feishu", "Lark", "r1"},  {"upper.jsonl", "feishu", "Lark", "r2"},
      {"manual.jsonl", "", "", ""},            {"Auto.jsonl", "", "", ""},
      {"name.jsonl", "", "", ""},              {"later.jsonl", "feishu", "Lark", "second"},
      {"~x.jsonl", "feishu", "Lark", "r7"},    {"bare.jsonl", "feishu", "Feishu", "rf"},
      {"qq.jsonl", "qq", "QQ", "rq"},          {"wx.jsonl", "weixin", "Team chat", "rw"},
      {"other.jsonl", "matrix", "matrix", "ro"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(by_name.contains(c.name)) << c.name;
    const Json& row = by_name[c.name];
    if (c.channel.empty()) {
      EXPECT_FALSE(row.contains("kind")) << c.name << row.dump();
      EXPECT_FALSE(row.contains("channel")) << c.name;
      continue;
    }
    EXPECT_EQ(row.value("kind", ""), "channel") << c.name;
    EXPECT_EQ(row.value("channel", ""), c.channel) << c.name;
    EXPECT_EQ(row.value("channelLabel", ""), c.label) << c.name;
    EXPECT_EQ(row.value("remoteId", ""), c.remote) << c.name;
    EXPECT_EQ(row.value("sessionSource", ""), "auto") << c.name;
  }
  EXPECT_EQ(by_name["auto.jsonl"].value("chatType", ""), "group");
  EXPECT_EQ(by_name["auto.jsonl"].value("userId", ""), "u1");
  EXPECT_EQ(by_name["auto.jsonl"].value("threadId", ""), "t1");
  EXPECT_FALSE(by_name["upper.jsonl"].contains("chatType"));

  // Targets are validated inside the directory asked about: one that climbs out of
  // it is dropped, one below it is kept under its own key.
  auto routes = ChannelSessionRoutesForDir(dir, config::UserConfigPath());
  ASSERT_TRUE(routes.has_value());
  ASSERT_TRUE(routes->contains(SessionRuntimeKey(sub + "/deep.jsonl")));
  EXPECT_EQ(routes->at(SessionRuntimeKey(sub + "/deep.jsonl")).remote_id, "r6");
  for (const auto& [key, route] : *routes) EXPECT_NE(route.remote_id, "r8") << key;
  auto sub_routes = ChannelSessionRoutesForDir(sub, config::UserConfigPath());
  ASSERT_TRUE(sub_routes.has_value());
  EXPECT_FALSE(sub_routes->contains(SessionRuntimeKey(sub + "/deep.jsonl")));

  // "~" is taken literally: a file named "~x.jsonl" matches, the home directory does not.
  EXPECT_EQ(BotSessionPathTarget(" ~/x.jsonl "), "~/x.jsonl");

  // An unreadable user file: no routes and no error.
  UserConfig("[[bot.connections]\nprovider = ");
  EXPECT_FALSE(ChannelSessionRoutesForDir(dir, config::UserConfigPath()).has_value());
  for (const auto& row : Rows(app_, "ListSessions")) EXPECT_FALSE(row.contains("kind")) << row.dump();
  EXPECT_FALSE(ChannelSessionRoutesForDir(dir, " ").has_value());
}

TEST(SessionListRouteWords, TargetsAndDisplayNames) {
  struct Target {
    std::string id, want;
  } targets[] = {{"", ""},
                 {"  ", ""},
                 {"path:", ""},
                 {"PaTh: a/b ", "a/b"},
                 {"path:bare", "bare"},
                 {"bare", ""},
                 {"x.jsonl", "x.jsonl"},
                 {"a/b", "a/b"},
                 {"a\\b", "a\\b"},
                 {"~bare", "~bare"},
                 {" x.JSONL ", ""}};
  for (const auto& t : targets) EXPECT_EQ(BotSessionPathTarget(t.id), t.want) << t.id;
  struct Name {
    std::string provider, domain, want;
  } names[] = {{"qq", "", "QQ"},          {"feishu", " lark ", "Lark"}, {"feishu", "feishu", "Feishu"},
               {"feishu", "", "Feishu"},  {"weixin", "", "WeChat"},     {" telegram ", "", "telegram"},
               {"QQ", "", "QQ"},          {"Feishu", "lark", "Feishu"}};
  for (const auto& n : names) EXPECT_EQ(ChannelDisplayName(n.provider, n.domain), n.want) << n.provider;
}

TEST_F(SessionListRowsTest, TheTrashListIsNewestDeletionFirstThenNewestActivity) {
  const std::string global = config::SessionDir();
  struct Entry {
    std::string name;
    int64_t deleted_at, active_at;
  } entries[] = {{"old.jsonl", 1000, 9000}, {"tie_late.jsonl", 5000, 8000}, {"tie_early.jsonl", 5000, 7000},
                 {"new.jsonl", 9000, 1000}};
  for (const Entry& e : entries) {
    const std::string path = Stored(global, e.name, {"text of " + e.name}, [&](agent::BranchMeta& m) {
      m.updated_at = Time::UnixMilli(1767225600000 + e.active_at);
    });
    ASSERT_FALSE(TrashSessionArtifactsBeforeMove(global, path, e.name, nullptr));
    const std::string entry = filepath::Join(global, ".trash/" + e.name);
    Write(filepath::Join(entry, ".trash-meta.json"),
          "{\"key\":\"" + e.name + "\",\"deletedAt\":" + std::to_string(e.deleted_at) + "}");
  }
  ASSERT_FALSE(SetSessionTitle(global, global + "/new.jsonl", "kept title"));
  // An entry whose transcript has no user turn lists nothing and is skipped.
  const std::string empty_entry = filepath::Join(global, ".trash/empty.jsonl");
  fs::create_directories(empty_entry);
  Write(empty_entry + "/empty.jsonl", "");
  Write(empty_entry + "/.trash-meta.json", "{\"key\":\"empty.jsonl\",\"deletedAt\":99999}");

  Json rows = Rows(app_, "ListTrashedSessions");
  std::vector<std::string> names;
  for (const auto& row : rows) names.push_back(filepath::Base(row["path"].get<std::string>()));
  EXPECT_EQ(names, (std::vector<std::string>{"new.jsonl", "tie_late.jsonl", "tie_early.jsonl", "old.jsonl"}));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0]["deletedAt"], 9000);
  EXPECT_EQ(rows[0]["title"], "kept title");
  EXPECT_FALSE(rows[0]["current"].get<bool>());
  EXPECT_FALSE(rows[0]["open"].get<bool>());
  EXPECT_EQ(rows[0]["preview"], "text of new.jsonl");
}

}  // namespace
}  // namespace kestrune::desktop
