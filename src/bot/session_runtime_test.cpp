// One chat turn end to end: the real session runtime (configuration, provider,
// controller) against a model service on loopback, behind a fake chat adapter.
#include <gtest/gtest.h>

#include <filesystem>

#include "boot/test_util.h"
#include "bot/fake_session_test_util.h"
#include "bot/session_key.h"
#include "config/roots.h"
#include "bot/gateway_texts.h"
#include "event/event.h"

namespace kestrune::bot {
namespace {

using boot::testing::TextReply;
using boot::testing::ToolCallReply;

class ChatRuntimeTest : public boot::testing::BootTest {
 protected:
  // Waits, bounded, until a session transcript is in dir.
  static bool TranscriptIn(const std::string& dir) {
    testing::Signal signal;
    return signal.WaitUntil([&] {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        if (e.path().extension() == ".jsonl") return true;
      }
      return false;
    });
  }

  void Start(GatewayConfig cfg) {
    cfg.allowlist.allow_all = true;
    cfg.enabled[kPlatformWeixin] = true;
    binding_ = AdapterBinding{"conn", "", kPlatformWeixin, adapter_};
    gw_ = std::make_unique<BotGateway>(std::vector<AdapterBinding>{binding_}, std::move(cfg));
    ASSERT_FALSE(gw_->Start(Context()));
  }
  void TearDown() override {
    if (gw_) gw_->Stop();
  }

  std::shared_ptr<testing::FakeAdapter> adapter_ = std::make_shared<testing::FakeAdapter>("conn", kPlatformWeixin);
  AdapterBinding binding_;
  std::unique_ptr<BotGateway> gw_;
};

TEST_F(ChatRuntimeTest, AnAnswerComesBackIntoTheChatAndTheTranscriptLandsInTheChatsSessionDirectory) {
  WriteUserConfig();
  server_.Push(TextReply("Hello from the model."));
  GatewayConfig cfg;
  cfg.workspace_root = work_.path();
  Start(cfg);
  gw_->HandleMessage(Context(), binding_, testing::DM("hi there", "in-1"));
  ASSERT_TRUE(adapter_->AwaitSentText("Hello from the model."));
  auto sent = adapter_->Sent();
  ASSERT_EQ(sent.size(), 1u) << ::testing::PrintToString(adapter_->SentTexts());
  EXPECT_EQ(sent[0].reply_to_msg_id, "in-1");
  EXPECT_EQ(sent[0].chat_id, "chat-alice");
  EXPECT_EQ(sent[0].connection_id, "conn");
  ASSERT_FALSE(server_.received().empty());
  EXPECT_NE(server_.received()[0].body.find("hi there"), std::string::npos);
  EXPECT_TRUE(TranscriptIn(config::ProjectSessionDir(work_.path())));

  // The chat's next message is the same session's next turn.
  server_.Script({TextReply("Second answer.")});
  gw_->HandleMessage(Context(), binding_, testing::DM("and now?", "in-2"));
  ASSERT_TRUE(adapter_->AwaitSentText("Second answer.")) << [&] {
    std::string out = ::testing::PrintToString(adapter_->SentTexts());
    for (const auto& r : server_.received()) out += "\n" + r.path + " " + r.body.substr(0, 300);
    return out;
  }();
  EXPECT_EQ(adapter_->Sent().back().reply_to_msg_id, "in-2");
  EXPECT_EQ(gw_->SessionCount(), 1);
  ASSERT_EQ(server_.received().size(), 2u);
  EXPECT_NE(server_.received()[1].body.find("hi there"), std::string::npos) << "the history went along";
}

// A chat sender is not the person at the desktop: a "!" line is text for the model,
// never a command for the user's shell.
TEST_F(ChatRuntimeTest, AShellLineFromAChatRunsNoCommand) {
  WriteUserConfig();
  server_.Push(TextReply("Not running that."));
  GatewayConfig cfg;
  cfg.workspace_root = work_.path();
  Start(cfg);
  const std::string target = work_.Join("pwned");
  gw_->HandleMessage(Context(), binding_, testing::DM("!touch " + target, "in-1"));
  ASSERT_TRUE(adapter_->AwaitSentText("Not running that."));
  EXPECT_FALSE(std::filesystem::exists(target));
  ASSERT_FALSE(server_.received().empty());
  EXPECT_NE(server_.received()[0].body.find("!touch"), std::string::npos);
}

// A chat mapped to no workspace works in the global folder and keeps its transcript in
// the global session directory, never in the process's working directory.
TEST_F(ChatRuntimeTest, AChatWithoutWorkspaceUsesTheGlobalSessionDirectory) {
  WriteUserConfig();
  server_.Push(TextReply("Global answer."));
  GatewayConfig cfg;
  cfg.workspace_root = work_.path();
  cfg.channels[kPlatformWeixin].session_mappings = {
      SessionMapping{"chat-alice", "", "", "", "", "", "global", "", ""}};
  Start(cfg);
  gw_->HandleMessage(Context(), binding_, testing::DM("hello", "in-1"));
  ASSERT_TRUE(adapter_->AwaitSentText("Global answer."));
  EXPECT_TRUE(TranscriptIn(config::SessionDir()));
  EXPECT_FALSE(std::filesystem::exists(config::ProjectSessionDir(work_.path())));
}

// The session's approval reaches the chat; once its turn is stopped, a plain "ok" is
// the user's next message, not an approval of a call nobody waits for any more.
TEST_F(ChatRuntimeTest, AnApprovalReachesTheChatAndIsForgottenWhenItsTurnIsStopped) {
  WriteUserConfig("[permissions]\nmode = \"ask\"\n");
  server_.Script({ToolCallReply("call-1", "bash", Json{{"command", "touch made.txt"}})});
  GatewayConfig cfg;
  cfg.workspace_root = work_.path();
  Start(cfg);
  InboundMessage msg = testing::DM("make a file", "in-1");
  gw_->HandleMessage(Context(), binding_, msg);
  ASSERT_TRUE(adapter_->AwaitSentText("⚠️ 需要批准操作:\n工具: bash"));
  msg.platform = kPlatformWeixin;
  msg.connection_id = "conn";
  const std::string key = BuildSessionKey(msg.Session());
  const std::string id = gw_->CurrentPendingApprovalID(key);
  ASSERT_FALSE(id.empty());
  EXPECT_NE(adapter_->Sent().back().text.find("/approve " + id), std::string::npos);
  EXPECT_EQ(gw_->NormalizeApprovalShortcut(key, "ok"), "/approve " + id);

  gw_->CancelActiveSession(key);  // as "/stop" does
  testing::Signal signal;
  ASSERT_TRUE(signal.WaitUntil([&] { return !gw_->Sessions().IsActive(key); }));
  EXPECT_EQ(gw_->CurrentPendingApprovalID(key), "");
  EXPECT_FALSE(std::filesystem::exists(work_.Join("made.txt")));

  server_.Script({TextReply("Fine, nothing made.")});
  gw_->HandleMessage(Context(), binding_, testing::DM("ok", "in-2"));
  ASSERT_TRUE(adapter_->AwaitSentText("Fine, nothing made."));
  const Json sent = Json::parse(server_.received().back().body);
  EXPECT_EQ(sent["messages"].back()["role"], "user");
  EXPECT_EQ(sent["messages"].back()["content"], "ok") << sent["messages"].back().dump();
  EXPECT_FALSE(std::filesystem::exists(work_.Join("made.txt")));
}


// A listed user's bare "ok" to the session's live approval is an "/approve" of it:
// the real controller takes it, the tool runs and the turn goes on to its answer. A
// "no" refuses the call and nothing runs.
TEST_F(ChatRuntimeTest, ABareReplyToALiveApprovalDecidesIt) {
  for (const std::string reply : {"ok", "no"}) {
    SCOPED_TRACE(reply);
    const bool allow = reply == "ok";
    const std::string made = work_.Join("made-" + reply + ".txt");
    WriteUserConfig("[permissions]\nmode = \"ask\"\n");
    server_.Script({ToolCallReply("call-1", "bash", Json{{"command", "touch " + made}}), TextReply("Turn over.")});
    adapter_ = std::make_shared<testing::FakeAdapter>("conn", kPlatformWeixin);
    GatewayConfig cfg;
    cfg.workspace_root = work_.path();
    cfg.allowlist.enabled = true;
    cfg.allowlist.users[kPlatformWeixin] = {"alice"};  // no roles named: a listed user approves
    Start(cfg);
    gw_->HandleMessage(Context(), binding_, testing::DM("make a file", "in-1"));
    ASSERT_TRUE(adapter_->AwaitSentText("⚠️ 需要批准操作:\n工具: bash"));

    gw_->HandleMessage(Context(), binding_, testing::DM(reply, "in-2"));
    ASSERT_TRUE(adapter_->AwaitSentText("Turn over.")) << ::testing::PrintToString(adapter_->SentTexts());
    std::vector<std::string> answers;
    for (const auto& m : adapter_->Sent()) {
      if (m.reply_to_msg_id == "in-2") answers.push_back(m.text);
    }
    EXPECT_EQ(answers, std::vector<std::string>{allow ? texts::Said(texts::kApproved) : texts::Said(texts::kDenied)});
    EXPECT_EQ(std::filesystem::exists(made), allow);
    ASSERT_GE(server_.received().size(), 2u);
    const Json sent = Json::parse(server_.received().back().body);
    EXPECT_EQ(sent["messages"].back()["role"], "tool") << sent["messages"].back().dump();
    for (const auto& m : sent["messages"]) {
      if (m["role"] == "user") {
        EXPECT_NE(m["content"], reply) << "the reply was no prompt";
      }
    }
    gw_->Stop();
    gw_.reset();
  }
}

// "/attach session" points the chat at a stored transcript: the next message resumes
// that file through the real session store, with its history and not the chat's own.
TEST_F(ChatRuntimeTest, AnAttachedSessionIsResumedByTheNextMessage) {
  WriteUserConfig();
  GatewayConfig cfg;
  cfg.workspace_root = work_.path();
  cfg.allowlist.enabled = true;
  cfg.allowlist.admins[kPlatformWeixin] = {"alice"};
  Start(cfg);
  const std::string dir = config::ProjectSessionDir(work_.path());
  server_.Script({TextReply("Noted the zebra.")});
  gw_->HandleMessage(Context(), binding_, testing::DM("remember the word zebra", "in-1"));
  ASSERT_TRUE(adapter_->AwaitSentText("Noted the zebra."));
  ASSERT_TRUE(TranscriptIn(dir));
  std::string first;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".jsonl") first = e.path().string();
  }

  gw_->HandleMessage(Context(), binding_, testing::DM("/new", "in-2"));
  ASSERT_TRUE(adapter_->AwaitSentText(texts::Said(texts::kNewSession)));
  server_.Script({TextReply("Lions it is.")});
  gw_->HandleMessage(Context(), binding_, testing::DM("talk about lions", "in-3"));
  ASSERT_TRUE(adapter_->AwaitSentText("Lions it is."));
  EXPECT_EQ(Json::parse(server_.received().back().body).dump().find("zebra"), std::string::npos)
      << "the new session starts empty";

  gw_->HandleMessage(Context(), binding_, testing::DM("/attach session path:" + first, "in-4"));
  ASSERT_TRUE(adapter_->AwaitSentText("已 attach 到会话 ")) << ::testing::PrintToString(adapter_->SentTexts());
  EXPECT_NE(adapter_->Sent().back().text.find("下一条消息会从 "), std::string::npos);
  server_.Script({TextReply("The word was zebra.")});
  gw_->HandleMessage(Context(), binding_, testing::DM("which word?", "in-5"));
  ASSERT_TRUE(adapter_->AwaitSentText("The word was zebra."));
  const std::string body = server_.received().back().body;
  EXPECT_NE(body.find("remember the word zebra"), std::string::npos);
  EXPECT_EQ(body.find("talk about lions"), std::string::npos);
}

}  // namespace
}  // namespace kestrune::bot
