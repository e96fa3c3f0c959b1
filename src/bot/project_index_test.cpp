// The project and session index over a configuration with channels, connections,
// mappings, routes, live sessions and overrides, with real session files in the
// projects' session directories; selection, the reply lists, and the "/use",
// "/sessions" and "/attach" commands through a gateway.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/store/branch_meta.h"
#include "agent/store/session_list.h"
#include "boot/test_util.h"
#include "bot/fake_session_test_util.h"
#include "bot/gateway_texts.h"
#include "bot/project_index.h"
#include "config/roots.h"
#include "event/event.h"
#include "fileutil/test_util.h"
#include "provider/message.h"

namespace kestrune::bot {
namespace {

// A stored session with one user message, its metadata naming a topic.
std::string WriteStoredSession(const std::string& workspace, const std::string& name, const std::string& text,
                               const std::string& title = "") {
  const std::string dir = config::ProjectSessionDir(workspace);
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/" + name;
  provider::Message m;
  m.role = provider::kRoleUser;
  m.content = text;
  fileutil::testing::WriteFileOrDie(path, provider::MarshalMessage(m) + "\n", 0600);
  Json meta = {{"id", agent::BranchID(path)},
               {"created_at", "2026-06-01T00:00:00Z"},
               {"updated_at", "2026-06-02T00:00:00Z"},
               {"scope", "project"},
               {"workspace_root", workspace}};
  if (!title.empty()) meta["topic_title"] = title;
  fileutil::testing::WriteFileOrDie(path + ".meta", meta.dump(), 0600);
  return path;
}

std::vector<std::string> Column(const std::vector<BotProjectEntry>& ps, std::string BotProjectEntry::*field) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.*field);
  return out;
}

class ProjectIndexTest : public boot::testing::BootTest {
 protected:
  ProjectIndexTest() : top_(home_.Join("projects")) {
    for (const char* d : {"alpha", "beta", "one/app", "two/app", "Zeta", "delta", "Gamma"}) {
      std::filesystem::create_directories(P(d));
    }
  }
  std::string P(const std::string& rel) const { return top_ + "/" + rel; }
  std::string D(const std::string& rel) const { return "~/projects/" + rel; }

  // The configuration of the whole index.
  BotIndexSource Source() {
    BotIndexSource src;
    src.workspace_root = " " + P("alpha") + "/ ";
    ChannelConfig& wx = src.channels[kPlatformWeixin];
    wx.workspace_root = P("beta");
    wx.session_mappings = {
        SessionMapping{" r1 ", "path:" + s1_, "", "dm", "", "", "", P("one/app"), "2031-01-02T03:04:05.5Z"},
        SessionMapping{"r2", "sess-xyz", "", "group", "bob", "", "GLOBAL", "", "not a time"},
    };
    ChannelConfig& conn = src.connection_channels["conn2"];
    conn.workspace_root = P("two/app");
    conn.session_mappings = {SessionMapping{"r3", "", "", "", "", "", "", "", "2020-05-06T07:08:09Z"}};
    src.routes.push_back(RouteConfig{});
    src.routes.back().channel.workspace_root = P("Zeta");
    src.routes.push_back(RouteConfig{});
    src.routes.back().channel.workspace_root = P("alpha");
    src.active = {{"aaaaaaaa1111", P("beta")}, {"bbbbbbbb2222", P("delta")}};
    src.overrides = {{"cccccccc3333", P("Gamma")}};
    return src;
  }

  void StoreSessions() {
    s1_ = WriteStoredSession(P("one/app"), "20260101-000000.000000001-parser.jsonl", "hello   parser\nwork",
                             "Parser work");
    s3_ = WriteStoredSession(P("beta"), "20260102-000000.000000001-beta.jsonl", "beta question");
  }

  std::string top_;
  std::string s1_, s3_;
};

TEST_F(ProjectIndexTest, ProjectsFromEverySourceSortedByNameThenRoot) {
  const auto ps = BuildProjectIndex(Source());
  EXPECT_EQ(Column(ps, &BotProjectEntry::id), (std::vector<std::string>{"p1", "p2", "p3", "p4", "p5", "p6", "p7"}));
  EXPECT_EQ(Column(ps, &BotProjectEntry::name),
            (std::vector<std::string>{"alpha", "app", "app", "beta", "delta", "Gamma", "Zeta"}));
  EXPECT_EQ(Column(ps, &BotProjectEntry::root),
            (std::vector<std::string>{P("alpha"), P("one/app"), P("two/app"), P("beta"), P("delta"), P("Gamma"),
                                      P("Zeta")}));
  const std::vector<std::vector<std::string>> sources = {
      {"default", "route:2"},
      {"channel:weixin:mapping:r1"},
      {"connection:conn2", "connection:conn2:mapping:r3"},
      {"active:aaaaaaaa", "channel:weixin"},
      {"active:bbbbbbbb"},
      {"override:cccccccc"},
      {"route:1"},
  };
  for (size_t i = 0; i < ps.size(); ++i) EXPECT_EQ(ps[i].sources, sources[i]) << ps[i].root;

  EXPECT_EQ(FormatBotProjects(ps, "conn2", 20),
            "项目索引（1/1）：\np3 app — " + D("two/app") + "\n  来源: connection:conn2, connection:conn2:mapping:r3");
  EXPECT_EQ(FormatBotProjects(ps, "nothing here", 20), "没有匹配的项目。");
  EXPECT_EQ(FormatBotProjects({}, "", 20),
            "还没有可用项目索引。请先在 bot 连接、route 或当前会话里配置 workspace_root。");
}

TEST_F(ProjectIndexTest, SessionsFromMappingsAndListingsMergedIntoOneEntryEach) {
  StoreSessions();
  const BotIndexSource src = Source();
  const auto ps = BuildProjectIndex(src);
  const auto ss = BuildSessionIndex(src, ps);
  auto listed = agent::ListSessions(config::ProjectSessionDir(P("beta")));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  const Time beta_time = (*listed)[0].last_activity_at;

  ASSERT_EQ(ss.size(), 4u) << FormatBotSessions(ss, "", 20);
  // The mapping of r1 and the listing of its file are one entry.
  EXPECT_EQ(ss[0].id, "s1");
  EXPECT_EQ(ss[0].session_path, s1_);
  EXPECT_EQ(ss[0].session_id, "path:" + s1_);
  EXPECT_EQ(ss[0].project_id, "p2");
  EXPECT_EQ(ss[0].remote_id, "r1");
  EXPECT_EQ(ss[0].chat_type, "dm");
  EXPECT_EQ(ss[0].preview, "hello   parser\nwork");
  EXPECT_EQ(ss[0].topic_title, "Parser work");
  EXPECT_EQ(ss[0].source, "channel:weixin,project-sessions");
  EXPECT_TRUE(ss[0].last_activity_at.Equal(*ParseRFC3339("2031-01-02T03:04:05.5Z"))) << "the later time";
  EXPECT_EQ(ss[1].session_path, s3_);
  EXPECT_TRUE(ss[1].last_activity_at.Equal(beta_time))
      << FormatRFC3339Nano(ss[1].last_activity_at) << " " << FormatRFC3339Nano(beta_time);
  EXPECT_EQ(ss[1].scope, "project");
  EXPECT_EQ(ss[1].project_name, "beta");
  EXPECT_EQ(ss[2].remote_id, "r3") << "2020 before the zero time";
  EXPECT_EQ(ss[2].connection_id, "conn2");
  EXPECT_EQ(ss[2].project_id, "p3");
  // The global mapping adds no project but is listed without one.
  EXPECT_EQ(ss[3].session_id, "sess-xyz");
  EXPECT_EQ(ss[3].session_path, "");
  EXPECT_EQ(ss[3].project_id, "");
  EXPECT_TRUE(ss[3].last_activity_at.IsZero());

  EXPECT_EQ(FormatBotSessions(ss, "", 20),
            "会话索引（4/4）："
            "\ns1 app · Parser work\n  预览: hello parser work\n  文件: " +
                DisplayBotPath(s1_) +
                "\n  远端:  r1"
                "\ns2 beta\n  预览: beta question\n  文件: " +
                DisplayBotPath(s3_) +
                "\ns3 app\n  远端: conn2 r3"
                "\ns4 global\n  目标: sess-xyz\n  远端:  r2");
  EXPECT_EQ(FormatBotSessions(ss, "BOB", 20), "会话索引（1/1）：\ns4 global\n  目标: sess-xyz\n  远端:  r2");
  EXPECT_EQ(FormatBotSessions(ss, "nobody", 20), "没有匹配的会话。");
  EXPECT_EQ(FormatBotSessions({}, " ", 20), "还没有可用会话索引。已有项目会话或 bot session_mappings 后会出现在这里。");
}

TEST_F(ProjectIndexTest, SelectingProjectsAndSessions) {
  StoreSessions();
  const BotIndexSource src = Source();
  const auto ps = BuildProjectIndex(src);
  const auto ss = BuildSessionIndex(src, ps);
  struct Case {
    std::string selector;
    std::string match;  // root, "" for none
    size_t candidates;
  };
  const std::vector<Case> projects = {
      {"P4", P("beta"), 0},          {P("beta") + "/./", P("beta"), 0}, {"ALPHA", P("alpha"), 0},
      {"app", P("one/app"), 0},      {"two/a", P("two/app"), 0},        {"elt", P("delta"), 0},
      {"a", "", 7},                  {"nothing", "", 0},                {"  ", "", 0},
  };
  for (const auto& c : projects) {
    SCOPED_TRACE(c.selector);
    auto got = ResolveBotProject(ps, c.selector);
    EXPECT_EQ(got.match ? got.match->root : "", c.match);
    EXPECT_EQ(got.candidates.size(), c.candidates);
  }
  const std::vector<Case> sessions = {
      {"S2", s3_, 0},
      {s1_, s1_, 0},
      {std::filesystem::path(s1_).filename().string(), s1_, 0},
      {"SESS-XYZ", "", 0},  // matched, without a file
      {"bob", "", 0},
      {"app", "", 2},
      {"zzz", "", 0},
  };
  for (const auto& c : sessions) {
    SCOPED_TRACE(c.selector);
    auto got = ResolveBotSession(ss, c.selector);
    if (c.selector == "SESS-XYZ" || c.selector == "bob") {
      ASSERT_TRUE(got.match);
      EXPECT_EQ(got.match->id, "s4");
    } else {
      EXPECT_EQ(got.match ? got.match->session_path : "", c.match);
    }
    EXPECT_EQ(got.candidates.size(), c.candidates);
  }
  EXPECT_EQ(BotProjectForPath(ps, P("two/app/src/main.cc")).id, "p3");
  EXPECT_EQ(BotProjectForPath(ps, P("two/apple")).id, "") << "a root is a leading directory, not a prefix";
  EXPECT_EQ(BotProjectForPath(ps, "/elsewhere").id, "");
}

TEST_F(ProjectIndexTest, ListsStopAtTwentyWithTheCountLeftOut) {
  std::vector<BotProjectEntry> ps;
  std::vector<BotSessionEntry> ss;
  for (int i = 0; i < 25; ++i) {
    ps.push_back(BotProjectEntry{"p" + std::to_string(i + 1), "n", "/r" + std::to_string(i), {}});
    BotSessionEntry s;
    s.id = "s" + std::to_string(i + 1);
    s.session_id = "t";
    ss.push_back(s);
  }
  const std::string projects = FormatBotProjects(ps, "", 20);
  EXPECT_TRUE(projects.starts_with("项目索引（20/25）：\np1 n — /r0\np2 n — /r1")) << projects;
  EXPECT_TRUE(projects.ends_with("\np20 n — /r19\n还有 5 个结果，请加关键词缩小范围。")) << projects;
  const std::string sessions = FormatBotSessions(ss, "", 20);
  EXPECT_TRUE(sessions.starts_with("会话索引（20/25）：\ns1 global\n  目标: t")) << sessions;
  EXPECT_TRUE(sessions.ends_with("\ns20 global\n  目标: t\n还有 5 个结果，请加关键词缩小范围。")) << sessions;
  EXPECT_EQ(FormatBotProjects(ps, "", 0).find("还有"), std::string::npos) << "no limit shows all";

  std::vector<BotProjectSearchResult> hits(21, BotProjectSearchResult{"p1", "", "/r/f.txt", 3, "  a\t\tb  "});
  const std::string found = FormatBotProjectSearchResults(hits, 20);
  EXPECT_TRUE(found.starts_with("跨项目检索结果（20/21）：\n- p1 /r/f.txt:3: a b\n")) << found;
  EXPECT_TRUE(found.ends_with("\n还有 1 条命中，请加关键词缩小范围。")) << found;
  EXPECT_EQ(FormatBotProjectSearchResults({}, 20), "没有跨项目命中。");
}

TEST_F(ProjectIndexTest, PathsAndTexts) {
  EXPECT_EQ(CanonicalBotPath("  "), "");
  EXPECT_EQ(CanonicalBotPath(" /a//b/./c/../d/ "), "/a/b/d");
  EXPECT_EQ(CanonicalBotPath("rel/x"), std::filesystem::current_path().string() + "/rel/x");
  EXPECT_EQ(BotProjectName("/a/b/"), "b");
  EXPECT_EQ(BotProjectName("/"), "/");
  EXPECT_EQ(BotProjectName(""), "");
  EXPECT_EQ(DisplayBotPath(home_.path()), "~");
  EXPECT_EQ(DisplayBotPath(home_.path() + "/x/../y"), "~/y");
  EXPECT_EQ(DisplayBotPath(home_.path() + "-other/y"), home_.path() + "-other/y");
  EXPECT_EQ(DisplayBotPath("/etc"), "/etc");
  EXPECT_EQ(SingleLineBotText("  a \n\t b  ", 0), "a b");
  EXPECT_EQ(SingleLineBotText("一二三四五", 4), "一二三…");
  EXPECT_EQ(SingleLineBotText("一二三四", 4), "一二三四");
  EXPECT_EQ(FirstNonEmptyString({" ", " x ", "y"}), "x");
  EXPECT_EQ(BotSessionTarget("  "), "");
  EXPECT_EQ(BotSessionTarget(" /s.jsonl "), "path:/s.jsonl");
  EXPECT_EQ(BotSessionPathFromTarget(" path:/a/../s.jsonl"), "/s.jsonl");
  EXPECT_EQ(BotSessionPathFromTarget("/a/s.jsonl"), "/a/s.jsonl");
  EXPECT_EQ(BotSessionPathFromTarget("/a/s.txt"), "");
  EXPECT_EQ(BotSessionPathFromTarget("sess-1"), "");
  EXPECT_TRUE(ParseBotMappingUpdatedAt("2026-01-02T03:04:05Z").Equal(*ParseRFC3339("2026-01-02T03:04:05Z")));
  EXPECT_TRUE(ParseBotMappingUpdatedAt(" 2026-01-02T03:04:05.123+08:00 ")
                  .Equal(*ParseRFC3339("2026-01-02T03:04:05.123+08:00")));
  EXPECT_TRUE(ParseBotMappingUpdatedAt("yesterday").IsZero());
  EXPECT_EQ(ShortBotID("  0123456789abcdef "), "01234567");
  EXPECT_EQ(ShortBotID("abc"), "abc");
  EXPECT_EQ(ParseUseProjectSelector("/use"), "");
  EXPECT_EQ(ParseUseProjectSelector("/use project"), "project");
  EXPECT_EQ(ParseUseProjectSelector("/use PROJECT  my  app "), "my app");
  EXPECT_EQ(ParseUseProjectSelector("/use p2"), "p2");
  EXPECT_EQ(ParseSessionsQuery("/sessions"), "");
  EXPECT_EQ(ParseSessionsQuery("/sessions Search  a b"), "a b");
  EXPECT_EQ(ParseSessionsQuery("/sessions a"), "a");
  EXPECT_EQ(ParseAttachSessionSelector("/attach session"), "");
  EXPECT_EQ(ParseAttachSessionSelector("/attach s1"), "");
  EXPECT_EQ(ParseAttachSessionSelector("/ATTACH Session  s1 "), "s1");
}

// The index commands through a gateway whose admin is alice.
class IndexCommandTest : public ProjectIndexTest {
 protected:
  GatewayConfig Config() {
    GatewayConfig cfg;
    cfg.allowlist.enabled = true;
    cfg.allowlist.admins[kPlatformWeixin] = {"alice"};
    cfg.workspace_root = P("alpha");
    cfg.channels[kPlatformWeixin].workspace_root = P("beta");
    cfg.channels[kPlatformWeixin].session_mappings = {
        SessionMapping{"r2", "sess-xyz", "", "", "", "", "", "", ""},
        SessionMapping{"r5", "path:" + P("beta") + "/gone.jsonl", "", "", "", "", "", "", ""},
    };
    return cfg;
  }
  std::string Command(testing::GatewayFixture& f, const std::string& text) {
    const size_t before = f.adapter->Sent().size();
    f.Handle(testing::DM(text, "c"));
    const auto sent = f.adapter->SentTexts();
    EXPECT_EQ(sent.size(), before + 1);
    return sent.size() > before ? sent.back() : "";
  }
};

TEST_F(IndexCommandTest, UseSwitchesAndResetsTheChatsProject) {
  testing::GatewayFixture f(Config());
  const InboundMessage me = [&] {
    InboundMessage m = testing::DM("");
    m.platform = kPlatformWeixin;
    m.connection_id = "conn";
    return m;
  }();
  const std::string key = f.KeyOf(testing::DM(""));
  EXPECT_EQ(Command(f, "/use"), texts::Said(texts::kUseUsage));
  // "project" itself is the selector, and every root here holds "projects".
  EXPECT_TRUE(Command(f, "/use project").starts_with(texts::Said(texts::kUseSeveral)));
  EXPECT_EQ(Command(f, "/use project a"),
            std::string(texts::Said(texts::kUseSeveral)) + "项目索引（2/2）：\np1 alpha — " + D("alpha") +
                "\n  来源: default\np2 beta — " + D("beta") +
                "\n  来源: channel:weixin, channel:weixin:mapping:r2, channel:weixin:mapping:r5");
  EXPECT_EQ(Command(f, "/use project beta"),
            "已将当前远端会话切到项目 p2 beta。\n下一条消息将在 " + D("beta") + " 中运行。");
  auto ov = f.gw->SessionRuntimeOverrideForMessage(me);
  ASSERT_TRUE(ov);
  EXPECT_EQ(ov->channel.workspace_root, P("beta"));
  EXPECT_EQ(ov->label, "project:p2");
  EXPECT_EQ(ov->session_path, "");
  EXPECT_EQ(f.gw->SessionProfileForMessage(me).workspace_root, P("beta"));
  EXPECT_EQ(Command(f, "/projects beta"),
            "项目索引（1/1）：\np2 beta — " + D("beta") + "\n  来源: channel:weixin, channel:weixin:mapping:r2, channel:weixin:mapping:r5, override:" +
                ShortBotID(key));

  // A live session is closed by the reset and the key is freed.
  f.Handle(testing::DM("hi", "m1"));
  auto s = f.AwaitSession(0);
  ASSERT_TRUE(f.AwaitIdle(key));
  EXPECT_EQ(s->opts.workspace_root, P("beta"));
  for (const std::string reset : {"/use project RESET", "/use 默认"}) {
    SCOPED_TRACE(reset);
    EXPECT_EQ(Command(f, reset), texts::Said(texts::kUseReset));
    EXPECT_FALSE(f.gw->SessionRuntimeOverrideForMessage(me));
    EXPECT_EQ(f.gw->SessionCount(), 0);
    EXPECT_FALSE(f.gw->Sessions().IsActive(key));
  }
  EXPECT_EQ(s->closes, 1);
  EXPECT_EQ(f.gw->SessionProfileForMessage(me).workspace_root, P("beta")) << "the channel's own root again";
}

TEST_F(IndexCommandTest, AttachRefusesSessionsWithoutAFileAndSetsTheOverrideForOneWithIt) {
  StoreSessions();
  testing::GatewayFixture f(Config());
  InboundMessage me = testing::DM("");
  me.platform = kPlatformWeixin;
  me.connection_id = "conn";
  EXPECT_EQ(Command(f, "/attach"), texts::Said(texts::kAttachUsage));
  EXPECT_EQ(Command(f, "/attach session sess-xyz"), "这个会话没有可恢复的 path: transcript，暂时不能 attach。");
  EXPECT_EQ(Command(f, "/attach session gone.jsonl"), "会话文件不可用或已被移动：" + D("beta") + "/gone.jsonl");
  EXPECT_EQ(Command(f, "/attach session nothing-at-all"), texts::Said(texts::kAttachNoMatch));
  EXPECT_TRUE(Command(f, "/attach session jsonl").starts_with(texts::Said(texts::kAttachSeveral)));
  EXPECT_FALSE(f.gw->SessionRuntimeOverrideForMessage(me));

  const std::string sessions = Command(f, "/sessions search beta question");
  EXPECT_EQ(sessions, "会话索引（1/1）：\ns1 beta\n  预览: beta question\n  文件: " + DisplayBotPath(s3_));
  EXPECT_EQ(Command(f, "/attach session s1"), "已 attach 到会话 s1（beta）。\n下一条消息会从 " + DisplayBotPath(s3_) + " 继续。");
  auto ov = f.gw->SessionRuntimeOverrideForMessage(me);
  ASSERT_TRUE(ov);
  EXPECT_EQ(ov->session_path, s3_);
  EXPECT_EQ(ov->channel.workspace_root, P("beta"));
  EXPECT_EQ(ov->label, "session:s1");

  // The next message builds a session that resumes the file.
  f.Handle(testing::DM("go on", "m2"));
  auto s = f.AwaitSession(0);
  ASSERT_TRUE(f.WaitUntil([&] { return !s->resumed.empty(); }));
  EXPECT_EQ(s->resumed, s3_);
}

// A chat admin chooses among what the index holds, never a path of their own: no
// selector reaches a folder or file outside it.
TEST_F(IndexCommandTest, SelectorsNeverReachBeyondTheIndex) {
  testing::GatewayFixture f(Config());
  InboundMessage me = testing::DM("");
  me.platform = kPlatformWeixin;
  me.connection_id = "conn";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/use project /", texts::Said(texts::kUseSeveral)},  // a part of every root: only index entries offered
      {"/use project /etc", texts::Said(texts::kUseNoMatch)},
      {"/use project " + P("alpha") + "/../../..", texts::Said(texts::kUseNoMatch)},
      {"/use project " + home_.path(), texts::Said(texts::kUseSeveral)},
      {"/attach session path:/etc/passwd", texts::Said(texts::kAttachNoMatch)},
      {"/attach session /etc/shadow.jsonl", texts::Said(texts::kAttachNoMatch)},
      {"/attach session path:" + P("beta") + "/../../../x.jsonl", texts::Said(texts::kAttachNoMatch)},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    const std::string reply = Command(f, text);
    if (want == texts::Said(texts::kUseSeveral)) {
      EXPECT_TRUE(reply.starts_with(want)) << reply;
    } else {
      EXPECT_EQ(reply, want);
    }
    EXPECT_FALSE(f.gw->SessionRuntimeOverrideForMessage(me));
  }
}

}  // namespace
}  // namespace kestrune::bot
