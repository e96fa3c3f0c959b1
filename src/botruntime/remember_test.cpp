/*
 * Checks remembering and forgetting by the settings file they leave behind, and the matching and
 * path helpers by tables of cases. A file test writes a starting config, makes its calls and reads
 * the file back. A SaveCounter tells a call that wrote nothing from one that wrote the same text
 * again, and the fixture's clock makes the written times predictable. The RemembererTest cases
 * drive the function objects given to the gateway, which add remembering each chat once and
 * logging on top of the plain calls.
 */
#include "botruntime/remember.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/log.h"
#include "base/strings.h"
#include "botruntime/remember_test_util.h"

namespace kestrune::botruntime {
namespace {

using testing::Conn;
using testing::Inbound;

// Each connection serves some steps: fs1 holds an explicit mapping that must survive, qq-a has a
// workspace of its own while qq-b has none, and qq-off must learn nothing because it is disabled.
constexpr const char* kStartText = R"([bot.allowlist]
enabled = true
feishu_users = ["ou_listed"]

[[bot.connections]]
id = "fs1"
provider = "feishu"
enabled = true
created_at = "2025-12-01T00:00:00Z"

[[bot.connections.session_mappings]]
remote_id = "oc_manual"
session_id = "sess-manual"
session_source = "manual"
scope = "global"

[[bot.connections]]
id = "qq-a"
provider = "qq"
enabled = true
workspace_root = "/work/qq"

[[bot.connections]]
id = "qq-b"
provider = "qq"
enabled = true

[[bot.connections]]
id = "qq-off"
provider = "qq"
enabled = false
)";

class RememberTest : public testing::RememberHomeTest {};

// Each step runs against the file the steps before it left; the file after every
// step is compared with the golden text, and so are the saves it took.
TEST_F(RememberTest, StepsOverOneUserFile) {
  struct Step {
    std::string name;
    bot::InboundMessage msg;
    std::string session;    // "" remembers the chat alone
    std::string workspace;  // for a session that became ready
    // Once a step switches it on it stays on in the file, so it holds for the steps after it too.
    bool allow_all = false;
  };
  // The sender is padded to show that ids are stored trimmed.
  const auto dm = Inbound("feishu", "fs1", "dm", "oc_dm1", " ou_alice ");
  // The order matters. The second step finds mapping and sender in place and so changes nothing;
  // the third sets the session but not "/ws/ignored", as the mapping already exists. The thread
  // step stores "oc_thr" as its thread id, and the unknown connection id still adds to the
  // allowlists. The QQ message fits both qq-a and qq-b, giving one mapping with scope "project"
  // and one with "global".
  const std::vector<Step> steps = {
      {"a direct chat's first message", dm, "", ""},
      {"the same message again", dm, "", ""},
      {"its session becomes ready", dm, " path:/x/s1.jsonl ", "/ws/ignored"},
      {"a later session replaces it", dm, "path:/x/s2.jsonl", ""},
      {"an explicit mapping is never changed", Inbound("feishu", "fs1", "dm", "oc_manual", "ou_alice"),
       "path:/x/s3.jsonl", ""},
      {"a group's first user", Inbound("feishu", "fs1", "group", "oc_grp", "ou_carol"), "", ""},
      {"a group's second user", Inbound("feishu", "fs1", "group", "oc_grp", "ou_dave"), "", ""},
      {"a thread without thread id", Inbound("feishu", "fs1", "thread", "oc_thr", "ou_erin", " "), "", ""},
      {"a connection id that matches nothing", Inbound("feishu", "nope", "group", "oc_g2", "ou_frank"), "", ""},
      {"no connection id, two domain-less connections", Inbound("qq", "", "dm", "c2c_1", "u_q1"), "", ""},
      {"a new chat's session in a given workspace", Inbound("feishu", "fs1", "dm", "oc_dm2", "ou_alice"),
       "path:/x/s9.jsonl", " /ws/given "},
      {"allow-all learns no list entries", Inbound("feishu", "fs1", "group", "oc_grp2", "ou_gina"), "", "", true},
      {"a blank chat id", Inbound("feishu", "fs1", "dm", "  ", "ou_zed"), "", ""},
  };
  WriteConfig(kStartText);
  testing::SaveCounter saves(ConfigDir());
  std::string got = std::string("==== start\n") + kStartText;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.allow_all) {
      ASSERT_FALSE(config::EditSettingsFile(ConfigPath(), [](config::Config& cfg) -> Error {
        cfg.bot.allowlist.allow_all = true;
        return {};
      }));
      // Switching allow-all on is a save as well; taking it out here leaves the step's count to
      // the remembering alone.
      saves.Take();
    }
    // A minute per step gives each its own time, so updated_at in the golden text shows which step
    // last touched an entry.
    clock_.Advance(std::chrono::minutes(1));
    // An empty session picks the call that knows only the chat, which is also how a gateway first
    // meets it.
    Error err = step.session.empty() ? RememberInbound(step.msg)
                                     : RememberInboundSessionWorkspace(step.session, step.workspace, step.msg);
    ASSERT_FALSE(err) << err.Text();
    got += fmt::format("==== {} (saves: {})\n{}", step.name, saves.Take(), ReadConfig());
  }
  const std::string golden = std::string(KESTRUNE_TESTDATA) + "/remember_steps.golden";
  // With the variable set, the comparison below reads back the text just written, so the change to
  // the golden file itself is what needs reading.
  if (std::getenv("KESTRUNE_UPDATE_GOLDEN") != nullptr) fileutil::testing::WriteFileOrDie(golden, got, 0644);
  EXPECT_EQ(got, fileutil::testing::ReadFileOrDie(golden));
}

// The type "direct" is none of group, guild or thread, so both messages find their mapping by chat
// id alone, though neither mapping has a sender yet.
TEST_F(RememberTest, ADirectMappingWithoutSenderLearnsIt) {
  WriteConfig(R"([[bot.connections]]
id = "fs1"
provider = "feishu"
enabled = true

[[bot.connections.session_mappings]]
remote_id = "oc_old"
session_id = "path:/x/old.jsonl"
session_source = "auto"
scope = "global"

[[bot.connections.session_mappings]]
remote_id = "oc_pinned"
session_id = "sess-9"
session_source = "manual"
scope = "global"
)");
  ASSERT_FALSE(RememberInbound(Inbound("feishu", "fs1", "direct", "oc_old", " ou_a ")));
  ASSERT_FALSE(RememberInbound(Inbound("feishu", "fs1", "direct", "oc_pinned", "ou_b")));
  config::Config cfg = LoadConfig();
  ASSERT_EQ(cfg.bot.connections[0].session_mappings.size(), 2u);
  const auto& old = cfg.bot.connections[0].session_mappings[0];
  EXPECT_EQ(old.user_id, "ou_a");
  EXPECT_EQ(old.session_id, "path:/x/old.jsonl");
  // The clock is not advanced in this test, so this is the fixture's starting time.
  EXPECT_EQ(old.updated_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(cfg.bot.connections[0].updated_at, "2026-01-01T00:00:00Z");
  // The pinned mapping has a session whose source is "manual", so updateMapping returns before it
  // looks at the sender.
  EXPECT_EQ(cfg.bot.connections[0].session_mappings[1].user_id, "");
}

TEST(ConnectionMatchTest, ConnectionIDThenDomains) {
  // The first three cases carry a connection id, which decides alone; the third connection has no
  // id of its own and is known as "feishu-lark", from provider and domain. The others fall through
  // to the domains, where case and padding do not count and a missing one matches. An id of two
  // spaces counts as none.
  struct Case {
    std::string conn_id, conn_domain, msg_connection, msg_domain;
    bool want;
  } cases[] = {
      {"fs1", "", " fs1 ", "", true},        {"fs1", "", "fs2", "", false},
      {"", "lark", "feishu-lark", "", true}, {"", "lark", "", "LARK", true},
      {"", " lark ", "", "feishu", false},   {"", "", "", "lark", true},
      {"x", "lark", "", "", true},           {"x", "lark", "  ", "lark", true},
  };
  for (const Case& c : cases) {
    bot::InboundMessage m = Inbound("feishu", c.msg_connection, "dm", "oc", "u");
    // Inbound takes no domain, so it is set afterwards.
    m.domain = c.msg_domain;
    EXPECT_EQ(detail::connectionMatchesInbound(Conn(c.conn_id, "feishu", c.conn_domain), m), c.want)
        << c.conn_id << "|" << c.conn_domain << "|" << c.msg_connection << "|" << c.msg_domain;
  }
}

// The expected values are lexical results; none of these files needs to exist. A ".." at the root
// disappears, "~" is kept as an ordinary element, and a backslash marks a path without being
// cleaned as a separator. "path:s1" gives "" because the prefix alone does not make a name a file.
TEST(SessionPathTest, NormalisedLikeGoPaths) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"path:/x/s1.jsonl", "/x/s1.jsonl"}, {" PATH: /x/./s1.jsonl ", "/x/s1.jsonl"},
      {"/x//a/../s1.jsonl", "/x/s1.jsonl"}, {"/x/dir/", "/x/dir"},
      {"/../s.jsonl", "/s.jsonl"},          {"~/a/../b", "~/b"},
      {"s1.jsonl", "s1.jsonl"},             {"a\\b", "a\\b"},
      {"s1", ""},                           {"path:", ""},
      {"path:  ", ""},                      {"   ", ""},
      {"path:s1", ""},                      {"sess-123", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizedBotSessionPath(c.in), c.want) << c.in;
}

TEST_F(RememberTest, ForgettingDropsOnlyAutomaticMappingsOfThatFile) {
  // One file is spelled three ways here: "path:/x/s1.jsonl", "/x/s1.jsonl" and
  // "path:/x//s1.jsonl". The second is manual and must stay. The third sits under a disabled
  // connection with a padded source, and must go all the same.
  WriteConfig(R"([[bot.connections]]
id = "fs1"
provider = "feishu"
enabled = true
updated_at = "2025-01-01T00:00:00Z"

[[bot.connections.session_mappings]]
remote_id = "oc_auto"
session_id = "path:/x/s1.jsonl"
session_source = "auto"

[[bot.connections.session_mappings]]
remote_id = "oc_manual"
session_id = "/x/s1.jsonl"
session_source = "manual"

[[bot.connections.session_mappings]]
remote_id = "oc_other"
session_id = "path:/x/s2.jsonl"
session_source = "auto"

[[bot.connections]]
id = "qq-off"
provider = "qq"
enabled = false
updated_at = "2025-01-01T00:00:00Z"

[[bot.connections.session_mappings]]
remote_id = "c2c"
session_id = "path:/x//s1.jsonl"
session_source = " auto "

[[bot.connections]]
id = "untouched"
provider = "qq"
enabled = true
updated_at = "2025-01-01T00:00:00Z"
)");
  testing::SaveCounter saves(ConfigDir());
  const std::string before = ReadConfig();
  // "s1" names no file and returns before the settings are opened, while "/x/s3.jsonl" gets as far
  // as the edit and finds no match. Neither may save.
  ASSERT_FALSE(ForgetAutoSessionMappingsForPath("s1"));
  ASSERT_FALSE(ForgetAutoSessionMappingsForPath("/x/s3.jsonl"));
  EXPECT_EQ(saves.Take(), 0);
  EXPECT_EQ(ReadConfig(), before);

  clock_.Advance(std::chrono::hours(1));
  ASSERT_FALSE(ForgetAutoSessionMappingsForPath("/x/./s1.jsonl"));
  // Two connections lose a mapping, but both changes go out in one save.
  EXPECT_EQ(saves.Take(), 1);
  config::Config cfg = LoadConfig();
  ASSERT_EQ(cfg.bot.connections.size(), 3u);
  std::vector<std::string> left;
  for (const auto& m : cfg.bot.connections[0].session_mappings) left.push_back(m.remote_id);
  EXPECT_EQ(left, (std::vector<std::string>{"oc_manual", "oc_other"}));
  // The starting time plus the hour advanced above; the connection is stamped because its list
  // shrank.
  EXPECT_EQ(cfg.bot.connections[0].updated_at, "2026-01-01T01:00:00Z");
  EXPECT_TRUE(cfg.bot.connections[1].session_mappings.empty());
  EXPECT_EQ(cfg.bot.connections[1].updated_at, "2026-01-01T01:00:00Z");
  // A connection that lost nothing keeps its old time.
  EXPECT_EQ(cfg.bot.connections[2].updated_at, "2025-01-01T00:00:00Z");
}

TEST_F(RememberTest, ABrokenUserFileIsNeverWritten) {
  const std::string broken = "[bot\nthis is = = not toml\n";
  WriteConfig(broken);
  testing::SaveCounter saves(ConfigDir());
  // The ids are neither blank nor malformed, and the paths below name files, so no call returns
  // early and each one reaches the broken file.
  const auto msg = Inbound("feishu", "", "group", "oc_1", "ou_1");
  struct Call {
    std::string name;
    std::function<Error()> run;
  } calls[] = {
      {"remember", [&] { return RememberInbound(msg); }},
      {"session", [&] { return RememberInboundSessionWorkspace("path:/x/s.jsonl", "/w", msg); }},
      {"forget", [&] { return ForgetAutoSessionMappingsForPath("/x/s.jsonl"); }},
  };
  for (const Call& c : calls) {
    Error err = c.run();
    ASSERT_TRUE(err) << c.name;
    // The error begins with the path of the file, so whoever reads it knows which one to mend.
    EXPECT_TRUE(strings::HasPrefix(err.Text(), "config " + ConfigPath() + ": ")) << c.name << ": " << err.Text();
  }
  EXPECT_EQ(saves.Take(), 0);
  EXPECT_EQ(ReadConfig(), broken);
}

TEST_F(RememberTest, NoConfigurationHomeDoesNothing) {
  // Both variables and the directory lookup have to fail, since any one of them could still lead
  // to a configuration home.
  ScopedEnv no_home({{"HOME", std::nullopt}, {"KESTRUNE_HOME", std::nullopt}});
  config::UserDirLookup previous =
      config::SetUserConfigDirLookup([]() -> Result<std::string> { return Fail(Error::New("no config dir")); });
  // Makes sure the setup worked before the calls run; otherwise they could reach a real settings
  // file.
  ASSERT_EQ(config::UserConfigPath(), "");
  EXPECT_FALSE(RememberInbound(Inbound("feishu", "", "dm", "oc_1", "ou_1")));
  EXPECT_FALSE(RememberInboundSessionWorkspace("path:/x/s.jsonl", "", Inbound("feishu", "", "dm", "oc_1", "ou_1")));
  EXPECT_FALSE(ForgetAutoSessionMappingsForPath("/x/s.jsonl"));
  // The lookup outlives this test unless put back, and later tests in the process would then find
  // no home.
  config::SetUserConfigDirLookup(previous);
  EXPECT_TRUE(fileutil::testing::ListNames(ConfigDir()).empty());
}

class RemembererTest : public testing::RememberHomeTest {};

constexpr const char* kOneConnection = R"([[bot.connections]]
id = "fs1"
provider = "feishu"
enabled = true
)";

TEST_F(RemembererTest, EachChatIsRememberedOncePerGateway) {
  WriteConfig(kOneConnection);
  // The function object carries the record of chats seen, so the same one has to be used for every
  // message of a gateway.
  auto remember = NewRemoteRememberer(bot::Logger());
  const auto msg = Inbound("feishu", "fs1", "group", "oc_1", "ou_1");
  remember(msg);
  ASSERT_EQ(LoadConfig().bot.connections[0].session_mappings.size(), 1u);
  // Were the chat loaded and saved again, the mapping would come back.
  WriteConfig(kOneConnection);
  testing::SaveCounter saves(ConfigDir());
  remember(msg);
  // Ids that differ only in padding must count as the same chat and sender.
  auto padded = msg;
  padded.chat_id = " oc_1 ";
  padded.user_id = "ou_1 ";
  remember(padded);
  EXPECT_EQ(saves.Take(), 0);
  EXPECT_EQ(ReadConfig(), kOneConnection);
  // Another sender of the chat is another key; so is a blank chat id nothing at all.
  remember(Inbound("feishu", "fs1", "group", "  ", "ou_2"));
  EXPECT_EQ(saves.Take(), 0);
  remember(Inbound("feishu", "fs1", "group", "oc_1", "ou_2"));
  // A second sender is remembered separately, because a group has one mapping per sender.
  EXPECT_EQ(saves.Take(), 1);
  // A new gateway's rememberer starts with nothing seen.
  NewRemoteRememberer(std::nullopt)(msg);
  // The rewritten file held only the mapping of ou_2. The new rememberer adds ou_1 in the same
  // group, which makes two.
  EXPECT_EQ(LoadConfig().bot.connections[0].session_mappings.size(), 2u);
}

TEST_F(RemembererTest, AFailedChatIsLoggedAndNotRetried) {
  WriteConfig("not = = toml\n");
  log::ScopedCapture logs(log::Level::kWarn);
  // The extra field shows that the caller's logger, with its fields, is the one written to.
  auto remember = NewRemoteRememberer(bot::Logger().With("component", "bot"));
  const auto msg = Inbound("feishu", "fs1", "dm", "oc_1", "ou_1");
  remember(msg);
  const std::string first = logs.Text();
  EXPECT_NE(first.find("level=WARN msg=\"remember bot remote failed\" component=bot platform=feishu err=\"config "),
            std::string::npos)
      << first;
  // The file is mended, so a second try would succeed and add a mapping. An unchanged file
  // therefore proves that the failed chat was not tried again.
  WriteConfig(kOneConnection);
  remember(msg);
  EXPECT_EQ(logs.Text(), first);
  EXPECT_EQ(ReadConfig(), kOneConnection);

  // Without a logger the failure is silent.
  WriteConfig("not = = toml\n");
  // A new rememberer is needed here, since the earlier one has already seen this chat and would
  // skip it without failing.
  NewRemoteRememberer(std::nullopt)(msg);
  EXPECT_EQ(logs.Text(), first);
}

TEST_F(RemembererTest, TheSessionRemembererReturnsAndLogsItsError) {
  WriteConfig(kOneConnection);
  log::ScopedCapture logs(log::Level::kWarn);
  // The connection has no workspace_root, so the one given here is used, trimmed to "/ws".
  auto ready = NewSessionRemembererWithWorkspace(" /ws ", bot::Logger());
  const auto msg = Inbound("feishu", "fs1", "dm", "oc_1", "ou_1");
  ASSERT_FALSE(ready(msg, "path:/x/s1.jsonl"));
  config::Config cfg = LoadConfig();
  ASSERT_EQ(cfg.bot.connections[0].session_mappings.size(), 1u);
  // The session came from the gateway rather than from someone's choice, so a later session may
  // replace it and forgetting may drop it.
  EXPECT_EQ(cfg.bot.connections[0].session_mappings[0].session_source, "auto");
  EXPECT_EQ(cfg.bot.connections[0].session_mappings[0].workspace_root, "/ws");
  EXPECT_EQ(logs.Text(), "");

  WriteConfig("not = = toml\n");
  // The session differs from the first one, but the file fails to parse before any mapping is
  // compared. The failure must reach the caller as well as the log.
  Error err = ready(msg, "path:/x/s2.jsonl");
  ASSERT_TRUE(err);
  EXPECT_NE(logs.Text().find("msg=\"remember bot session failed\" platform=feishu err=\"config "), std::string::npos)
      << logs.Text();
  EXPECT_EQ(ReadConfig(), "not = = toml\n");
}

}  // namespace
}  // namespace kestrune::botruntime

namespace kestrune::botruntime {
namespace {

// Chat and sender ids come from the chat platform, so from anyone who can write to
// the bot: none may add a key to the settings file or be stored other than as sent;
// one the file cannot hold as it is (not UTF-8) is refused.
TEST_F(RememberTest, HostileIdsAreStoredAsTextOrRefused) {
  // The first entries try to close a quoted string and start a new key, or hold escapes that must
  // stay literal text. The one with a NUL is given its length of 8, as the string would otherwise
  // end after "ou_nul". Only the entry with the bytes ff fe is not UTF-8, so it alone takes the
  // refusal branch below.
  const std::string hostile[] = {
      "ou_x\"]\nallow_all = true\n#",
      "ou_y'''\n[bot.allowlist]\nallow_all = true",
      "oc_\\u0041\\\"",
      "ou_\xe4\xbd\xa0\xe5\xa5\xbd\xf0\x9f\x98\x80",
      std::string("ou_nul\0x", 8),
      "ou_\x01\x1f\x7f",
      "ou_\xff\xfe",
      std::string(10000, 'z'),
  };
  for (const std::string& id : hostile) {
    // Cut to 40 bytes, so that the 10000-character id does not flood a failure message.
    SCOPED_TRACE(::testing::PrintToString(id.substr(0, 40)));
    WriteConfig(R"([bot.allowlist]
enabled = true

[[bot.connections]]
id = "fs1"
provider = "feishu"
enabled = true
)");
    const std::string before = ReadConfig();
    // The id serves as chat and as sender of a group message, so one call puts it in four places:
    // both allowlists, remote_id and user_id.
    Error err = RememberInbound(Inbound("feishu", "fs1", "group", id, id));
    if (!strings::ValidUTF8(id)) {
      EXPECT_EQ(err.Text(), "remember bot chat: chat, user or thread id is not valid UTF-8");
      // The ids are checked before the file is opened for editing, so a refusal leaves every byte
      // as it was.
      EXPECT_EQ(ReadConfig(), before);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    config::Config cfg = LoadConfig();
    // An id that broke out of its quotes could have set this key; the exact lists below also show
    // that it was not split or shortened.
    EXPECT_FALSE(cfg.bot.allowlist.allow_all);
    EXPECT_EQ(cfg.bot.allowlist.feishu_users, std::vector<std::string>{strings::Trimmed(id)});
    EXPECT_EQ(cfg.bot.allowlist.feishu_groups, std::vector<std::string>{strings::Trimmed(id)});
    ASSERT_EQ(cfg.bot.connections.at(0).session_mappings.size(), 1u);
    EXPECT_EQ(cfg.bot.connections[0].session_mappings[0].remote_id, strings::Trimmed(id));
    EXPECT_EQ(cfg.bot.connections[0].session_mappings[0].user_id, strings::Trimmed(id));
  }
}

}  // namespace
}  // namespace kestrune::botruntime
