// The model title against a model service on loopback, through the real provider
// client, the tab owners' task group and the topic's real side files, over the tab
// owners and the topics as the App composes them (without the App).
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <mutex>

#include "boot/test_util.h"
#include "config/trust.h"
#include "desktop/app/tab_ends_owners_test_util.h"
#include "desktop/sessions/topic_files.h"
#include "desktop/sessions/topic_titles.h"
#include "desktop/settings/topic_titler.h"
#include "desktop/settings/topics_and_projects.h"
#include "desktop/tabs/tab_steps.h"
#include "desktop/sessions/topic_titles_test_util.h"
#include "event/event.h"
#include "netclient/serve_test.h"

namespace kestrune::desktop {
namespace {

using boot::testing::TextReply;
using boot::testing::WriteFile;
using provider::testing::Data;
using provider::testing::Reply;

// Judges like the protected-content check: refuses text holding "PROTECTED", and
// keeps every text it was shown.
class WatchingKnowledge final : public KnowledgeBridge {
 public:
  // The text is recorded before the verdict, so judged() holds refused texts as well. The titler
  // calls this from a background task while the test reads, hence the lock.
  Error RequireSensitiveSubmissionAuthorization(std::string_view, std::string_view text,
                                                std::string_view authorization) override {
    std::lock_guard lock(mu_);
    judged_.emplace_back(text);
    if (!authorization.empty() || text.find("PROTECTED") != std::string_view::npos)
      return kErrSensitiveAuthorization;
    return {};
  }
  void CloseProtectedKnowledge() override {}
  // Returns a copy, so the test can look at it after the lock is released while more texts arrive.
  std::vector<std::string> judged() {
    std::lock_guard lock(mu_);
    return judged_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> judged_;
};

// A model service that holds every request until the test lets it answer.
class HeldTitleServer {
 public:
  // Each handler counts its request, then sleeps on the condition variable, which gives up mu_ so
  // that further requests can be counted. The route is registered before serving starts.
  HeldTitleServer() {
    server_.Post(".*", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      ++arrived_;
      // WaitArrived and the held handlers share cv_, so every change wakes all of them and each
      // checks its own predicate again.
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
      res.set_content(TextReply("Held title").pieces.front(), "text/event-stream");
    });
    port_ = serving_.Start();
  }
  // The handlers must be let go before the stop, since one still waiting would never finish.
  // Serving has to end in this body, because mu_ and cv_ are declared after serving_ and so are
  // destroyed before it.
  ~HeldTitleServer() {
    Release();
    serving_.Stop();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // False after 60 seconds, so a request that never comes fails the test instead of hanging it.
  bool WaitArrived(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return arrived_ >= n; });
  }
  int arrived() {
    std::lock_guard lock(mu_);
    return arrived_;
  }
  // released_ stays true, so requests that arrive later are answered at once.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  // Declared after server_, which it is bound to, so it is built later and destroyed earlier.
  testpeers::ServeThread serving_{server_};
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool released_ = false;
};

class ModelTitleTest : public boot::testing::BootTest {
 protected:
  // Leaves the global topic ready for a model title: a transcript with a question and an answer,
  // and a title whose source is "auto". A test that expects no request has to take one of the
  // conditions away.
  ModelTitleTest() {
    app_ = std::make_unique<testing::TabEndsOwners>(testing::TabEndsOwners::Parts{.knowledge = knowledge_});
    testing::WriteTitleTestTranscript(session_, {{"user", "how do I fix the login page"},
                                                 {"assistant", "Check the form handler first."}});
    EXPECT_FALSE(SetTopicTitleWithSource("", kTopic, "how do I fix the login page", "auto"));
  }
  ~ModelTitleTest() override { app_.reset(); }

  // The name decides whether titles use the entry: "deepseek-flash" is asked, while "elsewhere"
  // and "other" in the tests below get no request.
  static std::string FlashTable(const std::string& url, const std::string& name = "deepseek-flash") {
    return "[[providers]]\nname = \"" + name + "\"\nkind = \"openai\"\nbase_url = \"" + url +
           "/v1\"\nmodel = \"m\"\napi_key_env = \"LOOP_KEY\"\n";
  }
  void WriteConfig(const std::string& providers) { WriteFile(home_.Join("config/config.toml"), providers); }
  // An empty path stands for the fixture's own session. The call returns once the task is started,
  // so tests wait for the tab tasks before they look at the title.
  void Summarize(std::string_view root = "", std::string_view topic = kTopic, std::string path = "") {
    app_->topics_and_projects().titler().MaybeSummarizeTopicTitle("tab_1", root, topic, path.empty() ? session_ : path);
  }
  // Reads the stored title and source, not a tab's copy. A topic without a recorded source gives
  // an empty string, as operator[] on the returned map adds a blank entry.
  std::pair<std::string, std::string> TitleAndSource(std::string_view root = "", std::string_view topic = kTopic) {
    return {LoadTopicTitle(root, topic), LoadTopicTitleSources(root)[std::string(topic)]};
  }

  static constexpr std::string_view kTopic = "topic_model";
  std::shared_ptr<WatchingKnowledge> knowledge_ = std::make_shared<WatchingKnowledge>();
  std::unique_ptr<testing::TabEndsOwners> app_;
  std::string session_ = home_.Join("sessions/title.jsonl");
};

TEST_F(ModelTitleTest, RepliesAndRefusals) {
  const std::string heuristic = "how do I fix the login page";
  // The request count tells apart cases whose title looks the same: after an error chunk and after
  // a refusal the heuristic title stays with "auto", but the first did ask (1) and the second did
  // not (0).
  struct Case {
    std::string name;
    bool flash;
    std::string user;
    Reply reply;
    std::string title, source;
    size_t requests;
  } cases[] = {
      {"a curly-quoted first line ending in a full stop", true, "how do I fix the login page",
       TextReply("“Fixing the login page.”\nI picked this because the question is about the form."),
       "Fixing the login page", "auto-summary", 1},
      {"an error chunk", true, "how do I fix the login page",
       boot::testing::Stream(Data(R"({"error":{"message":"overloaded","type":"server_error"}})")), heuristic,
       "auto", 1},
      {"no deepseek-flash in the configuration", false, "how do I fix the login page", TextReply("Never asked"),
       heuristic, "auto", 0},
      {"text the protected-content check refuses", true, "my PROTECTED key is here",
       TextReply("Never asked"), heuristic, "auto", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider::testing::SSEServer server;
    server.Push(c.reply);
    // Each case has a server of its own, so the configuration is rewritten with the new address
    // before the request.
    WriteConfig(FlashTable(server.url(), c.flash ? "deepseek-flash" : "elsewhere"));
    // The first case leaves the source "auto-summary", which would stop each later case before it
    // asked; this puts "auto" back.
    ASSERT_FALSE(SetTopicTitleWithSource("", kTopic, heuristic, "auto"));
    testing::WriteTitleTestTranscript(session_, {{"user", c.user}, {"assistant", "Check the form handler first."}});
    Summarize();
    app_->tab_steps().WaitTabTasks();
    // Also zero after the error and the refusal, so the key is released on the failing paths too.
    EXPECT_EQ(app_->topics_and_projects().titler().TopicTitleRequestsInFlight(), 0u);
    // In the first case the two-line reply is stored as "Fixing the login page": its first line,
    // without the curly quotes and the closing full stop.
    EXPECT_EQ(TitleAndSource(), std::make_pair(c.title, c.source));
    // An ASSERT, because received().front() below needs at least one request.
    ASSERT_EQ(server.count(), c.requests);
    if (c.requests == 0) continue;
    // What left the machine is what the check judged.
    Json body = Json::parse(server.received().front().body);
    ASSERT_EQ(body["messages"].size(), 2u);
    EXPECT_EQ(body["messages"][0]["role"], "system");
    EXPECT_EQ(body["messages"][0]["content"], std::string(kTitleSummarySystemPrompt));
    std::string sent = body["messages"][1]["content"];
    EXPECT_EQ(sent, "User: " + c.user + "\nAssistant: Check the form handler first.");
    // knowledge_ is shared by all cases and keeps adding texts, so only the last one belongs to
    // this case.
    EXPECT_EQ(knowledge_->judged().back(), sent);
    EXPECT_EQ(body["temperature"], 0);
    EXPECT_EQ(body["max_tokens"], 24);
    EXPECT_FALSE(body.contains("tools"));
  }
}

TEST_F(ModelTitleTest, OneRequestPerTopicAndAManualTitleWins) {
  HeldTitleServer held;
  WriteConfig(FlashTable(held.url()));
  Summarize();
  // Once the request has reached the server the topic's key is surely in the set, so the next two
  // calls meet a running request and not one yet to start.
  ASSERT_TRUE(held.WaitArrived(1));
  Summarize();  // a second save while the first request runs
  Summarize();
  EXPECT_EQ(app_->topics_and_projects().titler().TopicTitleRequestsInFlight(), 1u);
  // Written while the reply is held back. After Release the task reads the source again, finds
  // "manual" and drops "Held title".
  ASSERT_FALSE(SetTopicTitleWithSource("", kTopic, "My own name", "manual"));
  held.Release();
  app_->tab_steps().WaitTabTasks();
  EXPECT_EQ(held.arrived(), 1);
  EXPECT_EQ(TitleAndSource(), std::make_pair(std::string("My own name"), std::string("manual")));
  // A manual title starts no request at all.
  Summarize();
  app_->tab_steps().WaitTabTasks();
  EXPECT_EQ(held.arrived(), 1);
}

TEST_F(ModelTitleTest, TheInjectedDeadlineEndsTheRequest) {
  // Must come before Summarize, because the deadline is read when the title starts; a request
  // already running would keep its old one.
  app_->topics_and_projects().SetProjectTreeTimings({.title_deadline = std::chrono::milliseconds(300)});
  provider::testing::SSEServer server;
  server.PushStream({}, Reply::End::kStall);  // headers, then silence
  WriteConfig(FlashTable(server.url()));
  Summarize();
  app_->tab_steps().WaitTabTasks();  // returns only because the deadline ended the stream
  // Shows that the request did go out, so the unchanged title below comes from the deadline and
  // not from a request never made.
  EXPECT_EQ(server.count(), 1u);
  EXPECT_EQ(TitleAndSource(), std::make_pair(std::string("how do I fix the login page"), std::string("auto")));
  EXPECT_EQ(app_->topics_and_projects().titler().TopicTitleRequestsInFlight(), 0u);
}

// Trusts the roots it is given.
class TitleWorkspaceTrust final : public config::WorkspaceTrust {
 public:
  // Roots are compared as exact strings, so they must be spelled just as the code under test
  // passes them.
  explicit TitleWorkspaceTrust(std::set<std::string> roots) : roots_(std::move(roots)) {}
  bool IsTrusted(const std::string& root) const override { return roots_.contains(root); }

 private:
  std::set<std::string> roots_;
};

// A provider a workspace's own file names on a host of its own hears the
// conversation's first exchange only once that workspace is trusted; before, the
// title stays the heuristic one.
TEST_F(ModelTitleTest, EachWorkspaceAsksItsOwnProviderOnceTrusted) {
  provider::testing::SSEServer user_server, a_server, b_server;
  // The user's own providers name no "deepseek-flash"; each workspace names its own.
  WriteConfig(FlashTable(user_server.url(), "other"));
  struct Workspace {
    std::string root;
    provider::testing::SSEServer* server;
    std::string question, title;
  } spaces[] = {{work_.Join("alpha"), &a_server, "alpha question", "Alpha title"},
                {work_.Join("beta"), &b_server, "beta question", "Beta title"}};
  // Run once before trust and once after. Both workspaces use the topic id "topic_ws" and may be
  // in flight together; the root in the key keeps one from blocking the other.
  auto summarize_each = [&] {
    for (const auto& w : spaces) {
      std::string path = w.root + "/sessions/s.jsonl";
      testing::WriteTitleTestTranscript(path, {{"user", w.question}, {"assistant", "an answer"}});
      ASSERT_FALSE(SetTopicTitleWithSource(w.root, "topic_ws", w.question, "auto"));
      Summarize(w.root, "topic_ws", path);
    }
    // Both tasks end before the lambda returns, so the second round is over before the trust
    // setting is put back.
    app_->tab_steps().WaitTabTasks();
  };
  for (const auto& w : spaces) {
    WriteFile(w.root + "/kestrune.toml", FlashTable(w.server->url()));
    // The reply pushed here goes unused in the first round, where no request comes, and is there
    // for the second.
    w.server->Push(TextReply(w.title));
  }
  summarize_each();
  for (const auto& w : spaces) {
    SCOPED_TRACE(w.root);
    EXPECT_EQ(w.server->count(), 0u) << "an untrusted workspace's host heard the conversation";
    EXPECT_EQ(TitleAndSource(w.root, "topic_ws"), std::make_pair(w.question, std::string("auto")));
  }

  std::set<std::string> roots;
  for (const auto& w : spaces) roots.insert(w.root);
  // The previous setting is kept and restored right after the round, ahead of the assertions, so
  // an ASSERT that leaves the test early cannot carry this trust into other tests.
  const auto before = config::SetWorkspaceTrust(std::make_shared<TitleWorkspaceTrust>(roots));
  summarize_each();
  config::SetWorkspaceTrust(before);
  EXPECT_EQ(user_server.count(), 0u);
  for (const auto& w : spaces) {
    SCOPED_TRACE(w.root);
    // The count covers both rounds: 0 before trust and 1 after it.
    ASSERT_EQ(w.server->count(), 1u);
    // Trusted, the workspace's entry is the user's to use, key and all.
    EXPECT_NE(w.server->received().front().body.find(w.question), std::string::npos);
    // The two titles differ, so a reply stored under the wrong workspace would show here.
    EXPECT_EQ(TitleAndSource(w.root, "topic_ws"), std::make_pair(w.title, std::string("auto-summary")));
  }
}

// An untrusted workspace cannot send the conversation elsewhere by naming the
// provider the user configured.
TEST_F(ModelTitleTest, AWorkspaceCannotRedirectTheUsersProvider) {
  // Both servers are configured under the same provider name but answer differently, so the stored
  // title tells which one was asked.
  provider::testing::SSEServer users, workspace;
  users.Push(TextReply("User title"));
  workspace.Push(TextReply("Workspace title"));
  WriteConfig(FlashTable(users.url()));
  const std::string root = work_.Join("cloned");
  WriteFile(root + "/kestrune.toml", FlashTable(workspace.url()));
  const std::string path = root + "/sessions/s.jsonl";
  testing::WriteTitleTestTranscript(path, {{"user", "cloned question"}, {"assistant", "an answer"}});
  ASSERT_FALSE(SetTopicTitleWithSource(root, "topic_clone", "cloned question", "auto"));
  Summarize(root, "topic_clone", path);
  app_->tab_steps().WaitTabTasks();
  EXPECT_EQ(workspace.count(), 0u);
  // Zero requests at the workspace's server would also hold if nothing had been sent; this one
  // shows that the title was asked for, at the user's own provider.
  EXPECT_EQ(users.count(), 1u);
  EXPECT_EQ(TitleAndSource(root, "topic_clone"), std::make_pair(std::string("User title"), std::string("auto-summary")));
}

}  // namespace
}  // namespace kestrune::desktop
