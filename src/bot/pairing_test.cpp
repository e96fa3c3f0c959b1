// Pairing through the gateway's message handling over a private state home, and the
// pairing file's behaviour under crashes, a full disk and concurrent writers.
#include "bot/pairing.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <random>
#include <set>
#include <thread>

#include "base/env.h"
#include "base/strings.h"
#include "config/roots.h"
#include "bot/fake_session_test_util.h"
#include "fileutil/test_children.h"
#include "fileutil/test_util.h"

namespace kestrune::bot {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;

constexpr const char* kPlainRefusal = "抱歉，您没有使用此 bot 的权限。";

class PairingTest : public ::testing::Test {
 protected:
  PairingTest()
      : env_({{"KESTRUNE_HOME", home_.Join("config")}, {"KESTRUNE_STATE_HOME", home_.Join("state")},
              {"KESTRUNE_CACHE_HOME", home_.Join("cache")}}) {}

  // A gateway that lets in alice only and offers pairing to everyone else.
  static GatewayConfig PairingConfig(int64_t max_pending = 0) {
    GatewayConfig cfg;
    cfg.allowlist.enabled = true;
    cfg.allowlist.users[kPlatformWeixin] = {"alice"};
    cfg.pairing_enabled = true;
    cfg.pairing_max_pending = max_pending;
    return cfg;
  }
  std::string BotDir() const { return home_.Join("state") + "/bot"; }
  std::string FilePath() const { return BotDir() + "/pairing.json"; }
  std::vector<PairingRequest> Stored() const {
    auto got = detail::loadPairingFile(FilePath());
    EXPECT_TRUE(got) << got.error().Text();
    return got ? *got : std::vector<PairingRequest>{};
  }
  // The code in a pairing reply.
  static std::string CodeOf(const std::string& reply) {
    const std::string mark = "配对码: ";
    const size_t at = reply.find(mark);
    return at == std::string::npos ? "" : reply.substr(at + mark.size(), kPairingCodeLength);
  }

  TempDir home_;
  ScopedEnv env_;
};

std::string ReplyText(std::string_view lead, const std::string& code, const std::string& expiry) {
  return Sprintf("%s\n配对码: %s\n请在本机运行: kestrune bot pairing approve %s\n此码将在 %s 过期。", lead, code, code,
                 expiry);
}

TEST_F(PairingTest, StrangerInAGroupGetsOnlyTheRefusal) {
  GatewayFixture f(PairingConfig());
  InboundMessage m = DM("let me in", "g1", "mallory");
  m.chat_type = "group";
  f.Handle(m);
  EXPECT_EQ(f.adapter->SentTexts(), std::vector<std::string>{kPlainRefusal});
  EXPECT_FALSE(fileutil::testing::Exists(BotDir()));
}

TEST_F(PairingTest, CodeIsKeptWhileItLivesAndRenewedAfterExpiry) {
  ScopedEnv tz("TZ", "Asia/Shanghai");  // the reply shows the expiry in the local zone
  GatewayFixture f(PairingConfig());
  f.clock.Set(Time::Date(2026, 3, 1, 10, 0, 0, 0));
  f.Handle(DM("hello", "m1", "bob"));
  f.clock.Advance(1min);
  f.Handle(DM("hello again", "m2", "bob"));
  auto sent = f.adapter->SentTexts();
  ASSERT_EQ(sent.size(), 2u);
  const std::string code = CodeOf(sent[0]);
  EXPECT_EQ(sent[0], ReplyText("需要先完成配对。", code, "2026-03-01 19:00"));
  EXPECT_EQ(sent[1], ReplyText("你已有待批准的配对请求。", code, "2026-03-01 19:00"));
  ASSERT_EQ(Stored().size(), 1u);
  EXPECT_EQ(Stored()[0].code, code);

  f.clock.Advance(1h);  // past the expiry
  f.Handle(DM("still there?", "m3", "bob"));
  ASSERT_TRUE(f.adapter->AwaitSent(3));
  const std::string renewed = CodeOf(f.adapter->SentTexts()[2]);
  EXPECT_EQ(f.adapter->SentTexts()[2], ReplyText("需要先完成配对。", renewed, "2026-03-01 20:01"));
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].code, renewed);
  EXPECT_TRUE(stored[0].expires_at.Equal(Time::Date(2026, 3, 1, 12, 1, 0, 0)));
  // The allowlist is still the only way in: pairing let bob in nowhere.
  EXPECT_TRUE(f.factory->Built().empty());
}

TEST_F(PairingTest, PendingLimitCountsPerConnection) {
  GatewayFixture f(PairingConfig());
  for (const char* user : {"u1", "u2", "u3", "u4"}) f.Handle(DM("hi", "m", user));
  auto sent = f.adapter->SentTexts();
  ASSERT_EQ(sent.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(CodeOf(sent[i]).size(), kPairingCodeLength) << sent[i];
  EXPECT_EQ(sent[3], kPlainRefusal);

  InboundMessage elsewhere = DM("hi", "m", "u4");
  elsewhere.connection_id = "second-bot";
  f.Handle(elsewhere);
  ASSERT_TRUE(f.adapter->AwaitSent(5));
  EXPECT_EQ(CodeOf(f.adapter->SentTexts()[4]).size(), kPairingCodeLength);

  InboundMessage fifth = DM("hi", "m", "u5");
  fifth.platform = kPlatformWeixin;
  fifth.connection_id = "conn";
  auto err = CreateOrRefreshPairingRequest(true, 0ns, 0, fifth, f.clock);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "too many pending pairing requests for weixin");
  EXPECT_EQ(Stored().size(), 4u);
}

// The owner's decision on a code: what a grant sees, what stays in the file, and the
// codes that name no live request.
TEST_F(PairingTest, ResolvingACodeGrantsOnceAndLeavesTheRestWaiting) {
  FakeClock clock(Time::Date(2026, 3, 1, 10, 0, 0, 0));
  InboundMessage bob = DM("hi", "m1", "bob");
  bob.platform = kPlatformFeishu;
  InboundMessage carol = DM("hi", "m2", "carol");
  carol.platform = kPlatformFeishu;
  auto b = CreateOrRefreshPairingRequest(true, 1h, 0, bob, clock);
  auto c = CreateOrRefreshPairingRequest(true, 2h, 0, carol, clock);
  ASSERT_TRUE(b && c);
  const std::string lower = strings::ToLower(b->request.code);
  struct Case {
    std::string name;
    std::string code;
    bool grant;            // a grant is given
    Error grant_err;       // what the grant answers
    std::string want_err;  // "" for success
    std::vector<std::string> left;  // users still waiting afterwards
  } cases[] = {
      {"unknown code", "ZZZZZZZZ", true, {}, "没有配对码为 \"ZZZZZZZZ\" 的待批准请求", {"bob", "carol"}},
      {"blank code", "  ", true, {}, "配对码为空", {"bob", "carol"}},
      {"a failing grant keeps the request", b->request.code, true, Error::New("config locked"), "config locked",
       {"bob", "carol"}},
      {"lower case with blanks", " " + lower + "\n", true, {}, "", {"carol"}},
      {"the same code again", b->request.code, true, {}, "没有配对码为 \"" + b->request.code + "\" 的待批准请求",
       {"carol"}},
  };
  for (const auto& tc : cases) {
    std::vector<std::string> granted;
    auto got = ResolvePairingRequest(
        tc.code,
        tc.grant ? std::function<Error(const PairingRequest&)>([&](const PairingRequest& r) {
          granted.push_back(r.user_id);
          return tc.grant_err;
        })
                 : nullptr,
        clock);
    if (tc.want_err.empty()) {
      ASSERT_TRUE(got) << tc.name << ": " << got.error().Text();
      EXPECT_EQ(got->user_id, "bob") << tc.name;
      EXPECT_EQ(got->platform, kPlatformFeishu) << tc.name;
      EXPECT_EQ(granted, std::vector<std::string>{"bob"}) << tc.name;
    } else {
      ASSERT_FALSE(got) << tc.name;
      EXPECT_EQ(got.error().Text(), tc.want_err) << tc.name;
    }
    std::vector<std::string> left;
    for (const auto& r : Stored()) left.push_back(r.user_id);
    EXPECT_EQ(left, tc.left) << tc.name;
  }
  // Refused without a grant; an expired request is no longer there to approve.
  clock.Advance(90min);
  auto expired = ResolvePairingRequest(c->request.code, nullptr, clock);
  ASSERT_TRUE(expired) << "carol's lives two hours";
  EXPECT_TRUE(Stored().empty());
  auto again = CreateOrRefreshPairingRequest(true, 1h, 0, bob, clock);
  ASSERT_TRUE(again);
  clock.Advance(61min);
  auto late = ResolvePairingRequest(again->request.code, [](const PairingRequest&) { return Error(); }, clock);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "没有配对码为 \"" + again->request.code + "\" 的待批准请求");
  auto listed = ListPairingRequests(clock);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty()) << "an expired request is not listed";
}

TEST_F(PairingTest, FileAndDirectoryArePrivateAndBlankFileIsEmpty) {
  ASSERT_EQ(::mkdir(home_.Join("state").c_str(), 0755), 0);
  GatewayFixture f(PairingConfig());
  f.Handle(DM("hi", "m", "bob"));
  EXPECT_EQ(fileutil::testing::ModeOf(BotDir()), 0700);
  EXPECT_EQ(fileutil::testing::ModeOf(FilePath()), 0600);

  WriteFileOrDie(FilePath(), " \n\t\n", 0600);
  f.Handle(DM("hi", "m", "carol"));
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].user_id, "carol");
  EXPECT_EQ(fileutil::testing::ModeOf(FilePath()), 0600);
}

TEST_F(PairingTest, RequestWithoutExpiryStaysAndCounts) {
  ASSERT_EQ(::mkdir(home_.Join("state").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(BotDir().c_str(), 0700), 0);
  WriteFileOrDie(FilePath(), R"({"requests": [{"code": "AAAAAAAA", "platform": "weixin", "connection_id": "conn",
    "chat_type": "dm", "chat_id": "chat-old", "user_id": "old", "created_at": "2020-01-01T00:00:00Z",
    "expires_at": "0001-01-01T00:00:00Z"}]})",
                 0600);
  GatewayFixture f(PairingConfig(1));
  f.clock.Set(Time::Date(2090, 1, 1, 0, 0, 0, 0));
  f.Handle(DM("hi", "m", "newcomer"));
  EXPECT_EQ(f.adapter->SentTexts(), std::vector<std::string>{kPlainRefusal});
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].code, "AAAAAAAA");
  EXPECT_TRUE(stored[0].expires_at.IsZero());
}

TEST_F(PairingTest, OffOrUndecodableTouchesNothing) {
  {
    GatewayConfig cfg = PairingConfig();
    cfg.pairing_enabled = false;
    GatewayFixture f(cfg);
    f.Handle(DM("hi", "m", "bob"));
    EXPECT_EQ(f.adapter->SentTexts(), std::vector<std::string>{kPlainRefusal});
    EXPECT_FALSE(fileutil::testing::Exists(home_.Join("state")));
  }
  ASSERT_EQ(::mkdir(home_.Join("state").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(BotDir().c_str(), 0700), 0);
  for (const std::string broken : {"{\"requests\": [", "{\"requests\": {}}", "[1, 2]"}) {
    WriteFileOrDie(FilePath(), broken, 0600);
    GatewayFixture f(PairingConfig());
    f.Handle(DM("hi", "m", "bob"));
    EXPECT_EQ(f.adapter->SentTexts(), std::vector<std::string>{kPlainRefusal}) << broken;
    EXPECT_EQ(ReadFileOrDie(FilePath()), broken);
  }
}

TEST_F(PairingTest, RequestChecksBeforeAnyFile) {
  InboundMessage ok = DM("hi", "m", "bob");
  ok.platform = kPlatformQQ;
  struct Case {
    std::string name;
    bool enabled;
    std::function<void(InboundMessage&)> change;
    std::string want;
  } cases[] = {
      {"disabled", false, [](InboundMessage&) {}, "bot pairing is disabled"},
      {"thread", true, [](InboundMessage& m) { m.chat_type = "thread"; }, "bot pairing only supports direct messages"},
      {"blank user", true, [](InboundMessage& m) { m.user_id = " \t"; }, "bot pairing needs user_id and chat_id"},
      {"blank chat", true, [](InboundMessage& m) { m.chat_id = ""; }, "bot pairing needs user_id and chat_id"},
  };
  for (const auto& c : cases) {
    InboundMessage m = ok;
    c.change(m);
    auto got = CreateOrRefreshPairingRequest(c.enabled, 0ns, 0, m);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
  }
  EXPECT_FALSE(fileutil::testing::Exists(home_.Join("state")));

  ScopedEnv no_home({{"KESTRUNE_HOME", std::nullopt}, {"KESTRUNE_STATE_HOME", std::nullopt},
                     {"XDG_CONFIG_HOME", std::nullopt}, {"HOME", std::nullopt}});
  config::UserDirLookup old = config::SetUserConfigDirLookup([] { return Result<std::string>(Fail(Error::New("no"))); });
  auto got = CreateOrRefreshPairingRequest(true, 0ns, 0, ok);
  config::SetUserConfigDirLookup(old);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "kestrune user state directory is unavailable");
}

TEST_F(PairingTest, FileBytes) {
  InboundMessage m = DM("hi", "m", " bob ");
  m.platform = kPlatformFeishu;
  m.connection_id = " lark ";
  m.domain = " feishu.cn ";
  m.chat_id = " oc_1 ";
  m.user_name = " Bob ";
  m.chat_type = "direct";
  FakeClock clock(Time::Date(2026, 1, 2, 3, 4, 5, 120000000, 8 * 3600));
  auto got = CreateOrRefreshPairingRequest(true, 90min, 0, m, clock);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->created);
  const std::string code = got->request.code;
  EXPECT_EQ(ReadFileOrDie(FilePath()), "{\n"
                                       "  \"requests\": [\n"
                                       "    {\n"
                                       "      \"code\": \"" + code + "\",\n"
                                       "      \"platform\": \"feishu\",\n"
                                       "      \"connection_id\": \"lark\",\n"
                                       "      \"domain\": \"feishu.cn\",\n"
                                       "      \"chat_type\": \"direct\",\n"
                                       "      \"chat_id\": \"oc_1\",\n"
                                       "      \"user_id\": \"bob\",\n"
                                       "      \"user_name\": \"Bob\",\n"
                                       "      \"created_at\": \"2026-01-01T19:04:05.12Z\",\n"
                                       "      \"expires_at\": \"2026-01-01T20:34:05.12Z\"\n"
                                       "    }\n"
                                       "  ]\n"
                                       "}\n");
  // Identity compares trimmed ids, so the same sender with other blanks is found again.
  m.user_id = "bob";
  m.chat_id = "oc_1\t";
  auto again = CreateOrRefreshPairingRequest(true, 90min, 0, m, clock);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->request.code, code);
}

TEST_F(PairingTest, ExpiryIsShownInTheLocalZone) {
  const Time expiry = Time::Date(2026, 12, 31, 23, 30, 0, 0);
  struct Case {
    std::string tz, want;
  } cases[] = {{"UTC", "2026-12-31 23:30"}, {"Asia/Shanghai", "2027-01-01 07:30"},
               {"America/New_York", "2026-12-31 18:30"}};
  for (const auto& c : cases) {
    ScopedEnv tz("TZ", c.tz);
    EXPECT_EQ(detail::formatPairingExpiry(expiry), c.want) << c.tz;
  }
}

TEST(PairingCodeTest, EightCharactersOfTheAlphabetAllUsed) {
  std::set<char> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string code = detail::newPairingCode();
    ASSERT_EQ(code.size(), kPairingCodeLength);
    for (char c : code) {
      ASSERT_NE(kPairingCodeAlphabet.find(c), std::string_view::npos) << code;
      seen.insert(c);
    }
  }
  EXPECT_EQ(seen.size(), kPairingCodeAlphabet.size());
}

PairingRequest RequestFor(const std::string& user, const std::string& connection = "conn") {
  PairingRequest r;
  r.code = "ABCDEFGH";
  r.platform = "qq";
  r.connection_id = connection;
  r.chat_type = "dm";
  r.chat_id = "chat-" + user;
  r.user_id = user;
  r.created_at = Time::Unix(1767225600);
  r.expires_at = Time::Unix(1767229200);
  return r;
}

std::vector<PairingRequest> ListOf(int n, const std::string& prefix) {
  std::vector<PairingRequest> out;
  for (int i = 0; i < n; ++i) out.push_back(RequestFor(prefix + std::to_string(i)));
  return out;
}

TEST_F(PairingTest, KilledWriterLeavesOldOrNewFile) {
  ASSERT_FALSE(detail::savePairingFile(FilePath(), ListOf(1, "old")));
  std::mt19937 rng(7);
  for (int round = 0; round < 25; ++round) {
    auto outcome = fileutil::testing::RunAndKillChild(
        [&](int, int out) {
          fileutil::testing::Report(out, "writing");
          for (int i = 0;; ++i) (void)detail::savePairingFile(FilePath(), ListOf(i % 2 ? 40 : 2, "w"));
          return 0;
        },
        3000, rng);
    ASSERT_TRUE(outcome.killed()) << round;
    auto stored = detail::loadPairingFile(FilePath());
    ASSERT_TRUE(stored) << round << ": " << stored.error().Text();
    EXPECT_TRUE(stored->size() == 1 || stored->size() == 2 || stored->size() == 40) << stored->size();
  }
}

TEST_F(PairingTest, FullDiskKeepsTheOldFile) {
  ASSERT_FALSE(detail::savePairingFile(FilePath(), ListOf(1, "old")));
  const std::string before = ReadFileOrDie(FilePath());
  auto outcomes = fileutil::testing::RunChildren(1, [&](int, int out) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{static_cast<rlim_t>(before.size() + 64), static_cast<rlim_t>(before.size() + 64)};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    Error err = detail::savePairingFile(FilePath(), ListOf(50, "new"));
    fileutil::testing::Report(out, err ? "error: " + err.Text() : "saved");
    return 0;
  });
  ASSERT_EQ(outcomes.size(), 1u);
  ASSERT_TRUE(outcomes[0].exited_zero());
  ASSERT_EQ(outcomes[0].lines.size(), 1u);
  EXPECT_TRUE(outcomes[0].lines[0].starts_with("error: ")) << outcomes[0].lines[0];
  EXPECT_EQ(ReadFileOrDie(FilePath()), before);
  EXPECT_EQ(fileutil::testing::ListNames(BotDir()), std::vector<std::string>{"pairing.json"});
}

TEST_F(PairingTest, ConcurrentOffersKeepEveryRequest) {
  constexpr int kProcesses = 4, kThreads = 4, kEach = 3;
  auto outcomes = fileutil::testing::RunChildren(kProcesses, [&](int child, int out) {
    std::vector<std::thread> threads;
    std::atomic<int> failures = 0;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          InboundMessage m = DM("hi", "m", Sprintf("p%d-t%d-%d", child, t, i));
          m.platform = kPlatformQQ;
          if (!CreateOrRefreshPairingRequest(true, 0ns, 1000, m)) ++failures;
        }
      });
    }
    for (auto& th : threads) th.join();
    fileutil::testing::Report(out, Sprintf("failures %d", failures.load()));
    return 0;
  });
  for (const auto& o : outcomes) {
    ASSERT_TRUE(o.exited_zero());
    EXPECT_EQ(o.lines, std::vector<std::string>{"failures 0"});
  }
  std::set<std::string> users;
  for (const auto& r : Stored()) users.insert(r.user_id);
  EXPECT_EQ(users.size(), static_cast<size_t>(kProcesses * kThreads * kEach));
}

}  // namespace
}  // namespace kestrune::bot
