// The chat commands through HandleMessage with a started gateway over a fake adapter
// and fake chat sessions: each command's reply and effect, the roles, and the bare
// replies that answer approvals and questions.
#include <gtest/gtest.h>

#include "bot/fake_session_test_util.h"
#include "bot/gateway_command.h"
#include "bot/gateway_texts.h"
#include "fileutil/os_error.h"
#include "i18n/testing.h"

namespace kestrune::bot {
namespace {

// The chats' golden texts are the Simplified Chinese forms, so the cases of this
// program read the bridge in a Chinese interface; the other languages have their
// own cases over a real platform service.
const auto* const kBotCasesInChinese = ::testing::AddGlobalTestEnvironment(new i18n::testing::ChineseInterface);

using namespace testing;

// alice, carol and dave may use the bot; dave is its admin, alice may approve.
GatewayConfig AdminConfig() {
  GatewayConfig cfg;
  cfg.allowlist.enabled = true;
  cfg.allowlist.users[kPlatformWeixin] = {"alice", "dave", "carol"};
  cfg.allowlist.admins[kPlatformWeixin] = {"dave"};
  // Naming an approver ends the rule that each listed user may approve, so carol, who is only
  // listed, is refused. dave needs no entry here because an admin also approves.
  cfg.allowlist.approvers[kPlatformWeixin] = {"alice"};
  return cfg;
}

// The one reply a command gets, sent before HandleMessage returns. Each command gets
// a message id of its own, so the messages a running turn sends meanwhile are told
// apart.
std::string Reply(GatewayFixture& f, InboundMessage msg) {
  // The counter is static, so ids stay distinct across the tests of this program. It replaces the
  // id a caller passed, which is why many tests can hand in the same "m".
  static std::atomic<int> serial = 0;
  msg.message_id = "cmd-" + std::to_string(++serial);
  // The id is copied first because the message is moved into Handle on the next line.
  const std::string id = msg.message_id;
  f.Handle(std::move(msg));
  std::vector<std::string> replies;
  // The replies are collected right after Handle returns, without waiting, so a command that
  // answered later from another thread would fail here.
  for (const auto& m : f.adapter->Sent()) {
    if (m.reply_to_msg_id == id) replies.push_back(m.text);
  }
  // This is an EXPECT because the fatal ASSERT form needs a function that returns void. The test
  // therefore goes on after a failure, and the empty case below has to be handled.
  EXPECT_EQ(replies.size(), 1u) << ::testing::PrintToString(replies);
  return replies.empty() ? "" : replies.back();
}

// A live session for the sender's chat, its first turn answered.
std::shared_ptr<FakeSession> LiveSession(GatewayFixture& f, const std::string& user = "alice") {
  // The count before the message is the index of the session the message will build, so the helper
  // also works when other chats have sessions already.
  const size_t n = f.factory->Sessions().size();
  f.Handle(DM("hi", "warm-" + user, user));
  auto s = f.AwaitSession(n);
  // Waiting for the chat to be idle keeps the command that follows from meeting a turn still at
  // work.
  EXPECT_TRUE(f.AwaitIdle(f.KeyOf(DM("", "", user))));
  return s;
}

event::Event ApprovalRequest(std::string id) {
  event::Event e;
  e.kind = event::Kind::kApprovalRequest;
  e.approval.id = std::move(id);
  e.approval.tool = "shell";
  return e;
}

event::Event AskRequest(std::string id, bool multi = false) {
  event::Event e;
  e.kind = event::Kind::kAskRequest;
  e.ask.id = std::move(id);
  // The position in this list is what a number in a reply refers to: "2" stands for "green". The
  // question's id "color" comes back in the recorded answer.
  e.ask.questions = {event::AskQuestion{"color", "", "which?", {{"red", ""}, {"green", ""}, {"blue", ""}}, multi}};
  return e;
}

// The next session's turn "work" (in a group "[name] work") raises these events and then
// waits until cancelled.
void RaiseThenWait(GatewayFixture& f, std::vector<event::Event> events) {
  // The script is installed when a session is built, so this has to be called before the message
  // that builds it; a session already there keeps its script. The events are captured by value
  // because the callback runs after this function's arguments are gone.
  f.factory->OnBuild([events](FakeSession& s) {
    s.SetScript([events](const Context& ctx, std::string_view prompt, FakeSession& self) -> Error {
      // Only the end of the prompt is compared, since a group puts the sender's name before it.
      // Any other prompt gets a plain answer, so the turn ends by itself.
      if (!prompt.ends_with("work")) return Answer("plain turn.")(ctx, prompt, self);
      for (const auto& e : events) self.Emit(e);
      // Answering an approval or a question does not end this turn. A test that needs the chat
      // idle again has to send "/stop" first.
      ctx.Wait();
      return ctx.Err();
    });
  });
}

TEST(ChatCommandTest, RepliesWithoutASession) {
  GatewayFixture f(AdminConfig());
  // All commands go to one gateway in this order, so none may leave a trace the later ones would
  // show. "/queue later" is refused, for instance, and "/status" at the end still reports the
  // steer mode.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/stop", texts::Said(texts::kStopped)},
      {"/new", texts::Said(texts::kNewSession)},
      {"/reset", texts::Said(texts::kNewSession)},
      {"/approve", "用法: /approve <id>"},
      {"/deny", "用法: /deny <id>"},
      {"/approve ap1", "没有找到当前会话中的待审批操作，请重新触发一次操作。"},
      {"/deny ap1", "没有找到当前会话中的待审批操作，请重新触发一次操作。"},
      {"/answer", "用法: /answer <id> <选项或 q1=选项;q2=选项>"},
      {"/answer ask1", "用法: /answer <id> <选项或 q1=选项;q2=选项>"},
      {"/answer ask1 red", "没有找到当前会话。"},
      {"/help",
       "可用命令:\n/stop - 停止当前任务\n/new - 开始新会话\n/reset - 重置会话\n/approve <id> - 批准操作\n/deny <id> - "
       "拒绝操作\n/answer <id> <选项> - 回答 ask 问题\n/yolo on|off|auto|status - 切换或查看工具审批模式\n/mode "
       "yolo|ask|auto - 切换工具审批模式\n/queue steer|followup|collect|interrupt|status - 切换或查看队列模式\n/projects "
       "[关键词] - 查看可切换项目索引\n/use project <id|名称> - 将当前远端会话切到某个项目\n/sessions search <关键词> - "
       "搜索可 attach 的历史会话\n/attach session <id|关键词> - 绑定当前远端会话到已有历史会话\n/search all <关键词> - "
       "跨已索引项目检索文件内容\n/status - 查看状态\n/help - 显示帮助"},
      {"/queue",
       "当前队列模式：即时补充\n当前会话排队: 0\n全局上限: 20\n溢出策略: 压缩摘要\n用法：/queue "
       "steer|followup|collect|interrupt|status|default"},
      {"/queue later", "用法: /queue steer|followup|collect|interrupt|status|default"},
      {"/status", "活跃任务数: 0\n保留会话数: 0\n工具审批模式: 询问\n队列模式: 即时补充\n当前会话排队: 0\n连接健康: conn=running"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Reply(f, DM(text)), want);
  }
  EXPECT_TRUE(f.factory->Built().empty()) << "no command starts a session";
}

TEST(ChatCommandTest, ApproveDenyAndAnswerReportWhatTheControllerTook) {
  GatewayFixture f(AdminConfig());
  auto s = LiveSession(f);
  ASSERT_TRUE(s);
  EXPECT_EQ(Reply(f, DM("/approve ap1")), "已批准。");
  // After the id, "/deny" ignores the rest of the line, while "/answer" takes all of it as the
  // answer and joins its words with single spaces: "   a  b " arrives as "a b".
  EXPECT_EQ(Reply(f, DM("/deny ap2 extra words")), "已拒绝。");
  EXPECT_EQ(Reply(f, DM("/answer ask1   a  b ")), "已提交回答。");
  // From here on the session turns answers down but still records them. The replies change
  // although the same calls are made, which shows that they follow the session's result.
  s->take_answers = false;
  EXPECT_EQ(Reply(f, DM("/approve ap3")), "没有找到当前会话中的待审批操作，请重新触发一次操作。");
  EXPECT_EQ(Reply(f, DM("/deny ap4")), "没有找到当前会话中的待审批操作，请重新触发一次操作。");
  EXPECT_EQ(Reply(f, DM("/answer ask2 x")), "没有找到当前会话。");
  EXPECT_EQ(s->Decisions(), (std::vector<std::string>{"ap1 allow", "ap2 deny", "ap3 allow", "ap4 deny"}));
  const auto answers = s->Answers();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].first, "ask1");
  ASSERT_EQ(answers[0].second.size(), 1u);
  EXPECT_EQ(answers[0].second[0].question_id, "") << "an unknown ask gets the text as is";
  EXPECT_EQ(answers[0].second[0].selected, std::vector<std::string>{"a b"});
}

TEST(ChatCommandTest, StopCancelsTheTurnAndDropsTheQueue) {
  GatewayConfig cfg = AdminConfig();
  // With followup, a message that arrives during a turn is queued. Under the default, steer, there
  // would be no pending message for "/stop" to drop.
  cfg.queue_mode = "followup";
  GatewayFixture f(cfg);
  const std::string key = f.KeyOf(DM(""));
  RaiseThenWait(f, {});
  f.Handle(DM("work", "w1"));
  auto s = f.AwaitSession(0);
  // The first turn has to be running before the second message is sent, or that message would not
  // find a turn to queue behind.
  ASSERT_TRUE(f.WaitUntil([&] { return s->Running() == 1; }));
  f.Handle(DM("queued", "w2"));
  ASSERT_EQ(f.gw->Sessions().PendingCount(key), 1);

  EXPECT_EQ(Reply(f, DM("/stop")), "已停止当前任务。");
  // The chat is free and its queue empty as soon as the reply is out. The turn itself may need a
  // moment longer to return from the cancelled wait, so that is awaited and not checked at once.
  EXPECT_FALSE(f.gw->Sessions().IsActive(key));
  EXPECT_EQ(f.gw->Sessions().PendingCount(key), 0);
  ASSERT_TRUE(f.WaitUntil([&] { return s->Returned() == 1; })) << "the running turn was cancelled";
  EXPECT_EQ(f.gw->SessionCount(), 1) << "the session itself stays";
  EXPECT_EQ(s->Prompts(), std::vector<std::string>{"work"}) << "the queued message never ran";
}

TEST(ChatCommandTest, NewSessionReportsTheNewFileAndOnlyLogsAFailure) {
  // The mutex guards the list between the gateway's callback and the checks below.
  std::mutex mu;
  std::vector<std::string> ready;
  GatewayConfig cfg = AdminConfig();
  cfg.on_session_ready = [&](const InboundMessage&, const std::string& session) {
    std::lock_guard l(mu);
    ready.push_back(session);
    return Error();
  };
  GatewayFixture f(cfg);
  auto s = LiveSession(f);
  ASSERT_TRUE(s);
  EXPECT_EQ(Reply(f, DM("/new")), "已开始新会话。");
  EXPECT_EQ(s->new_sessions, 1);
  {
    std::lock_guard l(mu);
    // The first entry comes from the message that built the session, the second from "/new".
    ASSERT_EQ(ready.size(), 2u);
    EXPECT_EQ(ready[1], "path:" + s->opts.session_dir + "/new-1.jsonl");
  }

  // The capture starts only now, so what the first, successful "/new" logged is not in it.
  CapturedLogs logs;
  s->new_session_error = "disk full";
  EXPECT_EQ(Reply(f, DM("/reset")), "已开始新会话。");
  // The count rises for the failed attempt too, which proves that "/reset" reached the session
  // before the error was logged.
  EXPECT_EQ(s->new_sessions, 2);
  EXPECT_NE(logs.Text().find("new session failed"), std::string::npos) << logs.Text();
  EXPECT_NE(logs.Text().find("disk full"), std::string::npos);
}

TEST(ChatCommandTest, CommandsWhileATurnRunsAreAnsweredAtOnce) {
  GatewayFixture f(AdminConfig());
  // The turn raises no events and never ends by itself. A command that waited for its end could
  // not be answered before Handle returns, as Reply demands.
  RaiseThenWait(f, {});
  f.Handle(DM("work", "w1"));
  auto s = f.AwaitSession(0);
  ASSERT_TRUE(f.WaitUntil([&] { return s->Running() == 1; }));
  EXPECT_EQ(Reply(f, DM("/help")), texts::Said(texts::kHelp));
  EXPECT_EQ(Reply(f, DM("/queue collect")), "已切换队列模式：合并收集。");
  // The counts now show the running turn and its session, and the queue mode is the one the
  // command just before has set.
  EXPECT_EQ(Reply(f, DM("/status")),
            "活跃任务数: 1\n保留会话数: 1\n工具审批模式: 询问\n队列模式: 合并收集\n当前会话排队: 0\n连接健康: conn=running");
  // The chat began in steer mode, where plain text would be passed into the running turn. The
  // commands left neither a steer nor a second prompt.
  EXPECT_TRUE(s->Steers().empty());
  EXPECT_EQ(s->Prompts(), std::vector<std::string>{"work"});
}

TEST(ChatCommandTest, StatusNamesEveryConnectionsHealth) {
  Signal signal;
  auto factory = std::make_shared<FakeFactory>(&signal);
  auto adapter = std::make_shared<FakeAdapter>("conn", kPlatformWeixin);
  // This binding is handed to HandleMessage directly. The first gateway does not list it among its
  // own, so it can reply through the adapter and yet has no connection to report on.
  const AdapterBinding unbound{"conn", "", kPlatformWeixin, adapter};
  {
    // The block ends the first gateway before the second one starts on the same adapter.
    BotGateway gw({}, OpenConfig(), nullptr, factory);
    ASSERT_FALSE(gw.Start(Context()));
    gw.HandleMessage(Context(), unbound, DM("/status"));
    ASSERT_EQ(adapter->SentTexts().size(), 1u);
    EXPECT_TRUE(adapter->SentTexts()[0].ends_with("\n连接健康: 未启动")) << adapter->SentTexts()[0];
    gw.Stop();
  }
  auto second = std::make_shared<FakeAdapter>("second", kPlatformQQ);
  GatewayConfig cfg = OpenConfig();
  // Weixin alone is enabled, so the QQ connection is reported as disabled although it is bound.
  cfg.enabled[kPlatformWeixin] = true;
  BotGateway gw({unbound, AdapterBinding{"second", "", kPlatformQQ, second}}, cfg, nullptr, factory);
  ASSERT_FALSE(gw.Start(Context()));
  gw.HandleMessage(Context(), unbound, DM("/status"));
  // The adapter keeps the texts of both gateways, so the second reply has index 1.
  ASSERT_EQ(adapter->SentTexts().size(), 2u);
  EXPECT_TRUE(adapter->SentTexts()[1].ends_with("\n连接健康: conn=running, second=disabled")) << adapter->SentTexts()[1];
  gw.Stop();
}

TEST(ChatCommandRoleTest, WhoHasWhichRole) {
  struct Case {
    std::string name;
    std::function<void(GatewayConfig&)> config;
    std::string user, operator_id;
    bool admin, approver;
  };
  // With neither admins nor approvers named, a listed user counts as an approver, but nobody
  // becomes an admin by being listed. The blanks around the name must not keep it from matching.
  auto users_only = [](GatewayConfig& c) {
    c.allowlist.enabled = true;
    c.allowlist.users[kPlatformWeixin] = {" alice "};
  };
  // Admission is not a role: allow_all lets bob talk to the bot, and he still may not approve.
  auto open_bot = [](GatewayConfig& c) { c.allowlist.allow_all = true; };
  // One named approver replaces the fallback to the user list: alice loses the right, and carol
  // has it without being listed as a user.
  auto approvers_only = [](GatewayConfig& c) {
    c.allowlist.enabled = true;
    c.allowlist.users[kPlatformWeixin] = {"alice"};
    c.allowlist.approvers[kPlatformWeixin] = {"carol"};
  };
  auto with_admin = [](GatewayConfig& c) {
    c.allowlist.allow_all = true;
    c.allowlist.admins[kPlatformWeixin] = {"dave", " "};
    c.allowlist.approvers[kPlatformWeixin] = {"carol"};
  };
  // A role is looked up for the operator if there is one, and for the user otherwise. User dave
  // with operator mallory has no role, the reverse has both, and an operator of blanks counts as
  // none.
  const std::vector<Case> cases = {
      {"no roles named: a listed user approves, nobody administers", users_only, "alice", "", false, true},
      {"no roles named: an unlisted user has no role", users_only, "bob", "", false, false},
      {"AllowAll, no roles named: an unlisted user has no role", open_bot, "bob", "", false, false},
      {"blank sender", users_only, "  ", "", false, false},
      {"only approvers: the approver approves but does not administer", approvers_only, "carol", "", false, true},
      {"only approvers: a listed user no longer approves", approvers_only, "alice", "", false, false},
      {"an admin also approves", with_admin, "dave", "", true, true},
      {"an approver under AllowAll", with_admin, "carol", "", false, true},
      {"the operator decides over the user: admin user, other operator", with_admin, "dave", "mallory", false, false},
      {"the operator decides over the user: admin operator", with_admin, "mallory", "dave", true, true},
      {"a blank operator falls back to the user", with_admin, "dave", "  ", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayConfig cfg;
    c.config(cfg);
    // The gateway is never started, since the role check needs only the configuration and the
    // message.
    BotGateway gw({}, cfg);
    InboundMessage msg = DM("/x", "m1", c.user);
    msg.operator_id = c.operator_id;
    EXPECT_EQ(gw.CheckCommandRole(kPlatformWeixin, "admin", msg), c.admin);
    EXPECT_EQ(gw.CheckCommandRole(kPlatformWeixin, "approver", msg), c.approver);
    EXPECT_FALSE(gw.CheckCommandRole(kPlatformWeixin, "owner", msg)) << "an unknown role is nobody's";
    EXPECT_FALSE(gw.CheckCommandRole(kPlatformQQ, "approver", msg) && c.user != "alice")
        << "roles are per platform";
  }
}

TEST(ChatCommandRoleTest, CommandsThatNeedARoleAreRefusedWithoutIt) {
  GatewayConfig cfg;
  cfg.allowlist.enabled = true;
  cfg.allowlist.users[kPlatformWeixin] = {"alice"};
  // No admin is named, so the admin commands are refused to everybody here, the approver included.
  cfg.allowlist.approvers[kPlatformWeixin] = {"carol"};
  GatewayFixture f(cfg);
  // carol is named only as an approver, and her message still gets a session: the approver list
  // admits its members to the bot.
  auto s = LiveSession(f, "carol");
  ASSERT_TRUE(s);
  for (const std::string text :
       {"/use p1", "/mode ask", "/yolo", "/projects", "/sessions", "/attach session s1", "/search all foo"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Reply(f, DM(text, "m", "carol")), "抱歉，你没有执行此 bot 命令的权限。");
  }
  EXPECT_EQ(Reply(f, DM("/approve ap1", "m", "carol")), "已批准。");
  EXPECT_EQ(Reply(f, DM("/approve ap1", "m", "alice")), "抱歉，你没有执行此 bot 命令的权限。");
  // Six bytes are two Chinese characters in UTF-8, the beginning of the line that counts the
  // active tasks.
  EXPECT_EQ(Reply(f, DM("/status", "m", "alice")).substr(0, 6), "活跃") << "no role needed";
  // The single entry dates from before the commands, when the session was set up with its first
  // mode.
  EXPECT_TRUE(s->Modes().size() == 1) << "the refused /mode changed nothing";
  // alice's attempt with the same id is missing here, because the role check refused it before any
  // session was asked.
  EXPECT_EQ(s->Decisions(), std::vector<std::string>{"ap1 allow"});
}

// The refusals and the route's reset read in the interface's language, each script
// with the program's own words (the Traditional says 機器人, 路由 and 工作區); the
// setting's key stays as the configuration spells it.
TEST(ChatCommandRoleTest, RefusalsAndTheRouteResetInEachLanguage) {
  const struct {
    const i18n::Messages& language;
    std::string not_allowed, no_role, no_projects, reset;
  } languages[] = {
      {i18n::English(), "Sorry, you are not allowed to use this bot.",
       "Sorry, you are not allowed to run this bot command.",
       "There is no project index yet. Set workspace_root in the bot connection, a route or the current session "
       "first.",
       "This remote chat is back on its default project route. The next message chooses its workspace from the "
       "bot's settings again."},
      {i18n::SimplifiedChinese(), "抱歉，您没有使用此 bot 的权限。", "抱歉，你没有执行此 bot 命令的权限。",
       "还没有可用项目索引。请先在 bot 连接、route 或当前会话里配置 workspace_root。",
       "已恢复当前远端会话的默认项目路由。下一条消息会按 bot 配置重新选择 workspace。"},
      {i18n::TraditionalChinese(), "抱歉，您沒有使用此機器人的權限。", "抱歉，你沒有執行此機器人命令的權限。",
       "還沒有可用的專案索引。請先在機器人連線、路由或目前的工作階段裡設定 workspace_root。",
       "已還原目前遠端工作階段的預設專案路由。下一則訊息會依機器人設定重新選擇工作區。"},
  };
  for (const auto& l : languages) {
    // This overrides the Chinese interface of the whole program for one pass, and has to come
    // before the trace below, which names the active language.
    i18n::testing::ScopedInterface in(l.language);
    SCOPED_TRACE(std::string(i18n::ActiveLanguage()));
    // The messages go one step further each time: zed fails at admission, carol at the role check,
    // and dave passes both and gets the command's own reply.
    GatewayFixture f(AdminConfig());  // zed is not listed, carol is no admin, dave is
    EXPECT_EQ(Reply(f, DM("hi", "m", "zed")), l.not_allowed);
    EXPECT_EQ(Reply(f, DM("/use p1", "m", "carol")), l.no_role);
    EXPECT_EQ(Reply(f, DM("/projects", "m", "dave")), l.no_projects);
    // "default" is one of the reset words, so it needs no project index, although the line before
    // has just shown that there is none.
    EXPECT_EQ(Reply(f, DM("/use project default", "m", "dave")), l.reset);
    EXPECT_TRUE(f.factory->Built().empty()) << "no reply started a session";
  }
}

// A bare "1" becomes "/approve <id>" and passes the same role check as the typed
// command: a sender who may not approve approves nothing by replying "1".
TEST(ChatCommandRoleTest, AShortcutIsCheckedAsTheCommandItBecomes) {
  GatewayFixture f(AdminConfig());  // carol is listed but may not approve
  RaiseThenWait(f, {ApprovalRequest("ap1")});
  f.Handle(DM("work", "w1", "carol"));
  const std::string key = f.KeyOf(DM("", "", "carol"));
  // The request comes from the running turn, so the test has to wait for it. A "1" sent too early
  // would find nothing pending and be treated as an ordinary message.
  ASSERT_TRUE(f.WaitUntil([&] { return f.gw->CurrentPendingApprovalID(key) == "ap1"; }));
  EXPECT_EQ(Reply(f, DM("1", "m2", "carol")), "抱歉，你没有执行此 bot 命令的权限。");
  EXPECT_TRUE(f.factory->Session(0)->Decisions().empty());
  EXPECT_EQ(f.gw->CurrentPendingApprovalID(key), "ap1") << "still waiting for someone who may answer";

  // This script is for the next session built, dave's, at index 1. carol's turn keeps waiting with
  // "ap1" meanwhile, and the two chats hold their pending approvals apart.
  RaiseThenWait(f, {ApprovalRequest("ap9")});
  f.Handle(DM("work", "w2", "dave"));
  const std::string dave = f.KeyOf(DM("", "", "dave"));
  ASSERT_TRUE(f.WaitUntil([&] { return f.gw->CurrentPendingApprovalID(dave) == "ap9"; }));
  EXPECT_EQ(Reply(f, DM(" OK ", "m3", "dave")), "已批准。") << "an admin approves";
  EXPECT_EQ(f.factory->Session(1)->Decisions(), std::vector<std::string>{"ap9 allow"});
  EXPECT_EQ(f.gw->CurrentPendingApprovalID(dave), "") << "the answered approval is forgotten";
}

// In a group every sender has a session of their own: one member's "/approve" with
// another's approval id reaches only their own session, which does not know it.
TEST(ChatCommandRoleTest, AGroupMemberCannotAnswerAnothersApproval) {
  GatewayConfig cfg = AdminConfig();
  // Both are approvers, so the role check lets alice's command through and only the separate
  // sessions can stop it.
  cfg.allowlist.approvers[kPlatformWeixin] = {"alice", "carol"};
  GatewayFixture f(cfg);
  InboundMessage work = DM("work", "w1", "carol");
  work.chat_type = "group";
  work.chat_id = "g1";
  RaiseThenWait(f, {ApprovalRequest("ap1")});
  f.Handle(work);
  InboundMessage carol = work;
  carol.text = "";
  // The key comes from the chat and the sender, not from the text, so a copy with the text removed
  // finds the same session.
  const std::string carol_key = f.KeyOf(carol);
  ASSERT_TRUE(f.WaitUntil([&] { return f.gw->CurrentPendingApprovalID(carol_key) == "ap1"; }));
  InboundMessage alice = work;
  // The chat stays the same and only the sender changes, which is enough for a different key.
  alice.user_id = "alice";
  alice.text = "/approve ap1";
  EXPECT_EQ(Reply(f, alice), texts::Said(texts::kNoPendingApproval));
  // Her bare "1" is her own session's prompt.
  alice.text = "1";
  alice.message_id = "a2";
  f.Handle(alice);
  // Index 1 is the session her plain "1" has started; the "/approve" before it started none.
  auto hers = f.AwaitSession(1);
  ASSERT_TRUE(hers);
  ASSERT_TRUE(f.AwaitIdle(f.KeyOf(alice)));
  // Nothing waits under alice's own key, so "1" is not turned into a command, and it carries her
  // name as group prompts do.
  EXPECT_EQ(hers->Prompts(), std::vector<std::string>{"[Alice] 1"});
  EXPECT_TRUE(f.factory->Session(0)->Decisions().empty());
  EXPECT_EQ(f.gw->CurrentPendingApprovalID(carol_key), "ap1");
}

TEST(ChatCommandRoleTest, StartWarnsOfMissingAdminsAndAnOpenBot) {
  CapturedLogs logs;
  GatewayConfig cfg = OpenConfig();
  { GatewayFixture f(cfg); }
  // The text is read after the inner block has started and torn down a whole gateway, so the
  // warnings of its start are in it.
  const std::string text = logs.Text();
  EXPECT_NE(text.find("bot roles: no admin configured; admin commands are refused"), std::string::npos) << text;
  EXPECT_NE(text.find("bot roles: allow_all admits every chat user"), std::string::npos) << text;
  EXPECT_NE(text.find("platform=weixin"), std::string::npos);
  EXPECT_EQ(text.find("platform=qq"), std::string::npos) << "only enabled platforms";

  // A capture of its own keeps the first gateway's warnings out of this check.
  CapturedLogs quiet;
  { GatewayFixture f(AdminConfig()); }
  EXPECT_EQ(quiet.Text().find("bot roles:"), std::string::npos) << quiet.Text();
}

TEST(ChatShortcutTest, BareRepliesAnswerWhatWaits) {
  GatewayFixture f(AdminConfig());
  const std::string key = f.KeyOf(DM(""));

  // One approval pending: "1" approves it.
  RaiseThenWait(f, {ApprovalRequest("ap1")});
  f.Handle(DM("work", "w1"));
  ASSERT_TRUE(f.WaitUntil([&] { return f.gw->CurrentPendingApprovalID(key) == "ap1"; }));
  EXPECT_EQ(Reply(f, DM("1", "m1")), "已批准。");
  auto s = f.factory->Session(0);
  EXPECT_EQ(s->Decisions(), std::vector<std::string>{"ap1 allow"});
  // The approval is answered, but the scripted turn still waits for its cancellation, and the next
  // part needs an idle chat.
  EXPECT_EQ(Reply(f, DM("/stop")), "已停止当前任务。");
  ASSERT_TRUE(f.AwaitIdle(key));

  // Only a numbered question pending: "1" and "2" pick options, any text answers.
  s->SetScript([](const Context& ctx, std::string_view prompt, FakeSession& self) -> Error {
    // The prompt serves as the id of the question, so each pass has an id of its own and the wait
    // below cannot be satisfied by the question of the pass before.
    self.Emit(AskRequest(std::string(prompt)));
    ctx.Wait();
    return ctx.Err();
  });
  // With a question pending, "1" is sent as "/answer ask-red 1" and its number is then looked up
  // in the options, which gives "red". "teal" matches no option and is kept as free text.
  const std::vector<std::pair<std::string, std::string>> replies = {{"1", "red"}, {"2", "green"}, {"teal", "teal"}};
  for (const auto& [reply, label] : replies) {
    SCOPED_TRACE(reply);
    const std::string ask = "ask-" + label;
    f.Handle(DM(ask, "a-" + label));
    ASSERT_TRUE(f.WaitUntil([&] { return f.gw->CurrentPendingAskIDForReply(key) == ask; }));
    EXPECT_EQ(Reply(f, DM(reply, "r-" + label)), "已提交回答。");
    const auto answers = s->Answers();
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.back().first, ask);
    ASSERT_EQ(answers.back().second.size(), 1u);
    // The ask is known this time, so the answer carries the question's id and not an empty one.
    EXPECT_EQ(answers.back().second[0].question_id, "color");
    EXPECT_EQ(answers.back().second[0].selected, std::vector<std::string>{label});
    EXPECT_EQ(Reply(f, DM("/stop")), "已停止当前任务。");
    ASSERT_TRUE(f.AwaitIdle(key));
  }
  EXPECT_TRUE(s->Decisions().size() == 1) << "a \"2\" for a question denies nothing";

  // Nothing waits: the same reply is a prompt.
  s->SetScript(Answer("as a prompt."));
  f.Handle(DM("teal", "p1"));
  // The answer comes from the turn and not from the command path, so it has to be awaited.
  ASSERT_TRUE(f.adapter->AwaitSentText("as a prompt."));
  EXPECT_EQ(s->Prompts().back(), "teal");
}

TEST(ChatModeCommandTest, ModesAreSetOnTheLiveSessionAndTheMessagesLayer) {
  std::mutex mu;
  std::vector<std::string> saved;
  GatewayConfig cfg = AdminConfig();
  // The callback stands for the settings: it records the connection and the mode but leaves cfg as
  // it is, which matters for the second gateway below.
  cfg.on_tool_approval_mode_change = [&](const InboundMessage& m, const std::string& mode) {
    std::lock_guard l(mu);
    saved.push_back(m.connection_id + " " + mode);
    return Error();
  };
  GatewayFixture f(cfg);
  auto s = LiveSession(f, "dave");
  ASSERT_TRUE(s);
  // The order counts, because the checks after the loop rely on the last case leaving the mode at
  // yolo.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/yolo", "yolo"}, {"/yolo off", "ask"}, {"/mode 自动", "auto"}, {"/mode Full-Access extra", "yolo"}};
  for (const auto& [text, mode] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Reply(f, DM(text, "m", "dave")), ToolApprovalModeChangedText(mode));
    EXPECT_EQ(s->Modes().back(), mode);
  }
  EXPECT_EQ(Reply(f, DM("/mode", "m", "dave")),
            "当前工具审批模式：YOLO\n用法：/yolo on|off|auto|status，或 /mode yolo|ask|auto");
  EXPECT_EQ(Reply(f, DM("/mode later", "m", "dave")), "用法: /yolo on|off|auto|status，或 /mode yolo|ask|auto");
  {
    std::lock_guard l(mu);
    // There are four entries for six commands: asking for the mode and naming an unknown one save
    // nothing.
    EXPECT_EQ(saved, (std::vector<std::string>{"conn yolo", "conn ask", "conn auto", "conn yolo"}));
  }
  // Stored on the connection: a new chat of it starts in that mode.
  InboundMessage erin = DM("", "", "erin");
  // This message does not go through Handle, so the platform and connection the lookup goes by are
  // filled in here.
  erin.platform = kPlatformWeixin;
  erin.connection_id = "conn";
  EXPECT_EQ(f.gw->SessionProfileForMessage(erin).mode, "yolo");
  // A gateway rebuilt from the configuration has only what the callback saved.
  f.gw->Stop();
  // The second gateway starts from the same cfg, which never took in the new mode, so it is back
  // at ask.
  GatewayFixture next(cfg);
  EXPECT_EQ(next.gw->SessionProfileForMessage(erin).mode, "ask");
}

TEST(ChatModeCommandTest, TheModeLandsOnTheConnectionThePlatformOrTheDefault) {
  GatewayFixture f(OpenConfig());
  InboundMessage by_conn = DM("");
  by_conn.platform = kPlatformWeixin;
  by_conn.connection_id = "other";
  InboundMessage by_platform = DM("");
  by_platform.platform = kPlatformQQ;
  InboundMessage bare = DM("");
  // This sender has no session, so the calls below change only the stored modes, which the profile
  // lookups then read.
  const std::string key = f.KeyOf(DM("", "", "nobody"));

  // An Error is true when something failed, so ASSERT_FALSE means success. The word is normalised
  // before it is stored: "full" reads back as "yolo".
  ASSERT_FALSE(f.gw->SetToolApprovalModeForMessage(key, "full", by_conn));
  EXPECT_EQ(f.gw->SessionProfileForMessage(by_conn).mode, "yolo");
  // The change stays with the connection "other". A message that names only a platform goes by
  // that platform's mode, and one with neither by the default.
  EXPECT_EQ(f.gw->SessionProfileForMessage(by_platform).mode, "ask");
  ASSERT_FALSE(f.gw->SetToolApprovalModeForMessage(key, "auto", by_platform));
  EXPECT_EQ(f.gw->SessionProfileForMessage(by_platform).mode, "auto");
  // The mode just set for QQ does not spread to the default.
  EXPECT_EQ(f.gw->SessionProfileForMessage(bare).mode, "ask");
  ASSERT_FALSE(f.gw->SetToolApprovalModeForMessage(key, "nonsense", bare));
  EXPECT_EQ(f.gw->SessionProfileForMessage(bare).mode, "ask") << "an unknown word means ask";
  ASSERT_FALSE(f.gw->SetToolApprovalModeForMessage(key, "yolo", bare));
  EXPECT_EQ(f.gw->SessionProfileForMessage(bare).mode, "yolo");
  EXPECT_EQ(f.gw->SessionProfileForMessage(by_conn).mode, "yolo");
}

TEST(ChatModeCommandTest, AFailedSaveIsReportedWhileTheLiveSessionKeepsTheMode) {
  GatewayConfig cfg = AdminConfig();
  cfg.on_tool_approval_mode_change = [](const InboundMessage&, const std::string&) {
    return Error::New("config is locked");
  };
  GatewayFixture f(cfg);
  auto s = LiveSession(f, "dave");
  ASSERT_TRUE(s);
  // The reply confirms the mode first and adds the failure on a second line, since the session has
  // switched even though the setting was not saved.
  EXPECT_EQ(Reply(f, DM("/yolo on", "m", "dave")),
            "已开启 YOLO：普通工具审批将自动放行；Ask 问题和计划批准仍会等待确认。\n当前会话已生效，但保存到设置失败：config is "
            "locked");
  EXPECT_EQ(s->Modes().back(), "yolo");
  // The current mode is asked for the live session's chat, so it gives yolo in spite of the failed
  // save.
  EXPECT_EQ(f.gw->CurrentToolApprovalMode(f.KeyOf(DM("", "", "dave")), DM("", "", "dave")), "yolo");
}

// A save the system refused says its cause in the chat's language too.
TEST(ChatModeCommandTest, AFailedSavesCauseIsSaid) {
  GatewayConfig cfg = AdminConfig();
  cfg.on_tool_approval_mode_change = [](const InboundMessage&, const std::string&) {
    // The %w keeps the system's error as a wrapped cause instead of flattening it to text, so that
    // the reply can still find the cause and word it in Chinese.
    return Errorf("write /home/u/.config/kestrune/config.toml: %w", fileutil::SystemErrnoError(ENOSPC));
  };
  GatewayFixture f(cfg);
  auto s = LiveSession(f, "dave");
  ASSERT_TRUE(s);
  // Only the cause is translated; the operation and the path before it stay as the error gave
  // them.
  EXPECT_EQ(Reply(f, DM("/yolo on", "m", "dave")),
            "已开启 YOLO：普通工具审批将自动放行；Ask 问题和计划批准仍会等待确认。\n当前会话已生效，但保存到设置失败："
            "write /home/u/.config/kestrune/config.toml: 设备上没有空间");
}

TEST(ChatQueueCommandTest, QueueModesAndTheirDefault) {
  GatewayConfig cfg = AdminConfig();
  // All three settings differ from the defaults seen elsewhere (steer, summarize, 20), so the
  // status reply can be right only if it reads them from the configuration.
  cfg.queue_mode = "collect";
  cfg.queue_drop = "old";
  cfg.queue_cap = 7;
  GatewayFixture f(cfg);
  const std::string key = f.KeyOf(DM(""));
  // The cases build on one another: the second sets interrupt, the third shows it, and the fourth
  // drops it for the configured collect. The refused last one leaves followup in place for the
  // check after the loop.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/queue status",
       "当前队列模式：合并收集\n当前会话排队: 0\n全局上限: 7\n溢出策略: 丢弃最早消息\n用法：/queue "
       "steer|followup|collect|interrupt|status|default"},
      {"/queue Interrupt", "已切换队列模式：打断重跑。"},
      {"/queue 查看",
       "当前队列模式：打断重跑\n当前会话排队: 0\n全局上限: 7\n溢出策略: 丢弃最早消息\n用法：/queue "
       "steer|followup|collect|interrupt|status|default"},
      {"/queue 默认", "已恢复默认队列模式：合并收集。"},
      {"/queue followup", "已切换队列模式：逐条跟进。"},
      {"/queue nonsense", "用法: /queue steer|followup|collect|interrupt|status|default"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Reply(f, DM(text)), want);
  }
  // The second argument is the mode to use when the chat has none of its own. Getting followup
  // back proves that the override is stored for this chat.
  EXPECT_EQ(f.gw->Sessions().QueueMode(key, "collect"), "followup");
  // Neither the queue override nor a mode change outlives the gateway.
  f.gw->Stop();
  GatewayFixture next(cfg);
  // The new gateway has no override for the same key, so the lookup gives back the mode passed in.
  EXPECT_EQ(next.gw->Sessions().QueueMode(key, "collect"), "collect");
}

}  // namespace
}  // namespace kestrune::bot
