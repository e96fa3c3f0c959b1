// What a capture saves of a conversation: histories as the agent writes them, and
// real controllers from the real build, answered by a model service on loopback.
#include "desktop/knowledge/knowledge_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "agent/steering.h"
#include "boot/test_util.h"
#include "desktop/knowledge/knowledge_owners_test_util.h"
#include "desktop/knowledge/knowledge_project_id.h"
#include "desktop/tabs/real_tab_owners_test_util.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_steps.h"
#include "desktop/tabs/tab_turns.h"
#include "event/event.h"
#include "knowledge/service_test_world.h"
#include "platform/shell/recording.h"

namespace kestrune::desktop {
namespace {

using namespace std::chrono_literals;
using boot::testing::TextReply;
namespace cap = knowledge::capture;

provider::Message Msg(std::string_view role, std::string content) {
  provider::Message m;
  m.role = std::string(role);
  m.content = std::move(content);
  return m;
}

std::vector<std::string> Texts(const std::vector<cap::ConversationMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.role + ": " + m.content);
  return out;
}

TEST(KnowledgeSessionMessages, OnlyWhatTheTranscriptShowsIsTaken) {
  provider::Message tools = Msg(provider::kRoleAssistant, "let me look");
  tools.tool_calls.push_back(provider::ToolCall{.id = "call-1", .name = "read_file", .arguments = "{}"});
  std::vector<provider::Message> history = {
      Msg(provider::kRoleSystem, "system prompt"),
      Msg(provider::kRoleUser, "  first question  "),
      tools,
      Msg(provider::kRoleTool, "file contents"),
      Msg(provider::kRoleUser, std::string(agent::kSteerPrefix) + "\n\nalso check the tests"),
      Msg(provider::kRoleUser, "<kestrune-recovery>resume the interrupted turn</kestrune-recovery>"),
      Msg(provider::kRoleAssistant, "   "),
      Msg(provider::kRoleUser, "composed: shown text"),
      Msg(provider::kRoleAssistant, " the answer "),
  };
  SessionDisplayResolver resolve = [](std::string_view stored) {
    return stored == "composed: shown text" ? std::string("shown text") : std::string(stored);
  };
  auto messages = CanonicalVisibleKnowledgeMessages("/sessions/a.jsonl", history, resolve);
  EXPECT_EQ(Texts(messages),
            (std::vector<std::string>{"user: first question", "user: shown text", "assistant: the answer"}));
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].message_id, KnowledgeSessionMessageID("/sessions/a.jsonl", 1, "user", "first question"));
  EXPECT_EQ(messages[1].message_id, KnowledgeSessionMessageID("/sessions/a.jsonl", 7, "user", "shown text"));
  // A displayed text that is a host-written prompt is not shown as a turn either.
  SessionDisplayResolver synthetic = [](std::string_view) { return std::string("<kestrune-recovery>x"); };
  EXPECT_EQ(Texts(CanonicalVisibleKnowledgeMessages("/s.jsonl", history, synthetic)),
            (std::vector<std::string>{"assistant: the answer"}));

  EXPECT_EQ(KnowledgeSessionMessageID("/sessions//a.jsonl", 3, "user", " hello there "),
            "session-message-51e951f74e6fe518b0a4843532f77df3");
}

TEST(KnowledgeSessionMessages, TheNewestMatchWinsAndTheTranscriptsTextIsKept) {
  std::vector<cap::ConversationMessage> messages = {
      {"id-1", "user", "same"}, {"id-2", "assistant", "same"}, {"id-3", "user", "other"}};
  struct Case {
    std::string name;
    DesktopKnowledgeCaptureRequest request;
    std::string want;  // id, or the error
  } cases[] = {
      {"id with changed page text", {.message_id = " id-1 ", .content = "same, as the page edited it"}, "id-1"},
      {"text, newest", {.content = " same "}, "id-2"},
      {"text and role", {.role = " USER ", .content = "same"}, "id-1"},
      {"unknown id, matching text", {.message_id = "id-9", .content = "other"}, "id-3"},
      {"role of none", {.role = "system", .content = "same"},
       "the selected message is not an authoritative visible message in the active session"},
      {"nothing", {.content = "never said"},
       "the selected message is not an authoritative visible message in the active session"},
      {"blank", {}, "the selected message is not an authoritative visible message in the active session"},
  };
  for (const Case& c : cases) {
    auto m = MatchAuthoritativeKnowledgeMessage(messages, c.request);
    EXPECT_EQ(m ? m->message_id : m.error().Text(), c.want) << c.name;
  }
}

TEST(KnowledgeSessionMessages, RequestsReadFromThePage) {
  DesktopKnowledgeCaptureRequest r;
  ASSERT_FALSE(FromJson(Json{{"tabId", "tab_1"},
                             {"sessionPath", "/s.jsonl"},
                             {"messageId", "m"},
                             {"role", "user"},
                             {"content", "c"},
                             {"scope", "global"},
                             {"continuousSync", true}},
                        &r));
  EXPECT_EQ(r.tab_id, "tab_1");
  EXPECT_EQ(r.scope, "global");
  EXPECT_TRUE(r.continuous_sync);
  EXPECT_EQ(Json(DesktopKnowledgeConversationState{}).dump(), R"({"saved":false,"continuousSync":false})");
}

class KnowledgeCaptureTest : public testing::RealTabTestOver<testing::KnowledgeOwners> {
 protected:
  KnowledgeCaptureTest() {
    app_ = std::make_unique<testing::KnowledgeOwners>(testing::KnowledgeOwners::Parts{.seams = ToSink({})});
    WriteUserConfig();
    NewProjectTab("tab_k");
    Build();
    tab_->place.topic_title = "";  // as a tab whose topic has no title yet
  }

  void Turns(const std::vector<std::pair<std::string, std::string>>& display_and_input) {
    for (const auto& [display, input] : display_and_input) server_.Push(TextReply("answer to " + display));
    ASSERT_NE(tab_->ctrl, nullptr) << tab_->build.startup_err;
    for (const auto& [display, input] : display_and_input) {
      size_t done = TurnsDone();
      ASSERT_FALSE(app_->turns().SubmitDisplayToTab(tab_->id, display, input));
      for (auto until = std::chrono::steady_clock::now() + 60s;
           (TurnsDone() == done || tab_->ctrl->Running()) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(5ms);
      ASSERT_GT(TurnsDone(), done) << "turn for " << display << " never ended";
    }
  }
  KnowledgeDesktop& Bridge() { return *app_->knowledge(); }
  std::string SessionPath() { return app_->tab_registry().TabByID(tab_->id)->session_path; }
};

TEST_F(KnowledgeCaptureTest, AMessageIsSavedAsTheTranscriptShowsIt) {
  Turns({{"what is the tide", "what is the tide\n\n<context>tables of the harbour</context>"},
         {"and tomorrow", "and tomorrow"}});
  auto found = CollectAuthoritativeKnowledgeMessages(Bridge(), "", "");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(Texts(found->messages),
            (std::vector<std::string>{"user: what is the tide", "assistant: answer to what is the tide",
                                      "user: and tomorrow", "assistant: answer to and tomorrow"}));
  std::vector<std::string> ids;
  for (const auto& m : found->messages) ids.push_back(m.message_id);
  found->hold.Release();

  DesktopKnowledgeCaptureRequest request{.message_id = ids[0], .content = "what is the tide (edited by the page)"};
  auto prepared = PrepareKnowledgeMessageCapture(Bridge(), request);
  ASSERT_TRUE(prepared) << prepared.error().Text();
  const cap::CaptureRequest& r = prepared->request;
  EXPECT_EQ(r.source_type, "message");
  EXPECT_EQ(r.content, "what is the tide");
  EXPECT_EQ(r.role, "user");
  EXPECT_EQ(r.message_id, ids[0]);
  EXPECT_EQ(r.session_path, SessionPath());
  EXPECT_EQ(r.workspace_root, work_.path());
  EXPECT_EQ(r.project_id, FallbackKnowledgeProjectID(work_.path()));
  EXPECT_EQ(r.tags, std::vector<std::string>{"会话收藏"});
  EXPECT_EQ(r.mime, "text/markdown");
  EXPECT_EQ(r.title, Bridge().SnapshotTab("tab_k")->topic_title);
  EXPECT_FALSE(r.title.empty());
  EXPECT_FALSE(r.continuous_sync);
  EXPECT_FALSE(r.compile_literal);
  EXPECT_TRUE(r.messages.empty());
  prepared->hold.Release();

  // The history grows; what was there keeps its ids.
  Turns({{"thanks", "thanks"}});
  auto grown = CollectAuthoritativeKnowledgeMessages(Bridge(), "tab_k", SessionPath());
  ASSERT_TRUE(grown) << grown.error().Text();
  ASSERT_EQ(grown->messages.size(), 6u);
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(grown->messages[i].message_id, ids[i]);
  grown->hold.Release();

  auto by_text = PrepareKnowledgeMessageCapture(
      Bridge(), {.role = "USER", .title = " Tides ", .content = "and tomorrow", .selection = " to "});
  ASSERT_TRUE(by_text) << by_text.error().Text();
  EXPECT_EQ(by_text->request.message_id, ids[2]);
  EXPECT_EQ(by_text->request.title, "Tides");
  EXPECT_EQ(by_text->request.selection, " to ");
  by_text->hold.Release();

  auto global = PrepareKnowledgeMessageCapture(Bridge(), {.content = "thanks", .scope = " Global "});
  ASSERT_TRUE(global) << global.error().Text();
  EXPECT_EQ(global->request.project_id, "");
}

TEST_F(KnowledgeCaptureTest, AWholeConversationAndItsRefusals) {
  Turns({{"hello", "hello"}});
  app_->tab_steps().WaitTabTasks();
  tab_->place.topic_title = "";  // a topic whose title is still empty
  auto whole = PrepareKnowledgeConversationCapture(Bridge(), {.message_id = "ignored",
                                                              .content = "ignored",
                                                              .selection = "ignored",
                                                              .continuous_sync = true});
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_EQ(whole->request.source_type, "conversation");
  EXPECT_EQ(whole->request.title, "Kestrune 会话");
  EXPECT_EQ(whole->request.tags, std::vector<std::string>{"会话"});
  EXPECT_EQ(Texts(whole->request.messages), (std::vector<std::string>{"user: hello", "assistant: answer to hello"}));
  EXPECT_EQ(whole->request.content, "");
  EXPECT_EQ(whole->request.selection, "");
  EXPECT_EQ(whole->request.message_id, "");
  EXPECT_TRUE(whole->request.continuous_sync);
  whole->hold.Release();

  const std::string other = SessionPath() + ".other.jsonl";
  struct Case {
    std::string tab, path, want;
  } cases[] = {
      {"tab_k", other, "knowledge capture requires the active exact sessionPath"},
      {"tab_none", "", "workspace is still starting"},
      {" tab_k ", "", ""},
  };
  for (const Case& c : cases) {
    auto r = PrepareKnowledgeConversationCapture(Bridge(), {.tab_id = c.tab, .session_path = c.path});
    EXPECT_EQ(r ? "" : r.error().Text(), c.want) << Quote(c.tab);
  }

  // Never saved: the state says so, without an error.
  auto state = KnowledgeConversationState(Bridge(), "tab_k", "");
  ASSERT_TRUE(state) << state.error().Text();
  EXPECT_FALSE(state->saved);
  EXPECT_EQ(Json(*state).dump(), R"({"saved":false,"continuousSync":false})");
  auto m = app_->Methods();
  auto bound = m["KnowledgeConversationState"](Context::Background(), Json::array({"tab_k", SessionPath()}));
  ASSERT_TRUE(bound) << bound.error().Text();
  EXPECT_EQ(bound->dump(), R"({"saved":false,"continuousSync":false})");

  {
    std::unique_lock lock(tab_->controller_mu);
    tab_->read_only = true;
  }
  EXPECT_EQ(PrepareKnowledgeMessageCapture(Bridge(), {.content = "hello"}).error().Text(),
            "read-only channel transcript cannot be saved as personal knowledge");
  EXPECT_EQ(PrepareKnowledgeConversationCapture(Bridge(), {}).error().Text(),
            "read-only channel transcript cannot be saved as personal knowledge");
  EXPECT_EQ(KnowledgeConversationState(Bridge(), "tab_k", "").error().Text(),
            "read-only channel transcript cannot enable ongoing knowledge sync");
}

TEST_F(KnowledgeCaptureTest, AConversationWithNothingShownHasNothingToSave) {
  EXPECT_EQ(PrepareKnowledgeConversationCapture(Bridge(), {}).error().Text(),
            "the active conversation has no visible user or final assistant messages to save");
}

// The page's events, once count of them arrived (or the wait gave up).
std::vector<shell::RecordedEvent> EventsOnceThere(const shell::RecordingWindow& window, size_t count) {
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    if (window.Events().size() >= count) break;
    std::this_thread::sleep_for(2ms);
  }
  return window.Events();
}

// The capture runs while the tab's controller is held in place, and only a capture
// that succeeded is announced, once the window exists.
TEST_F(KnowledgeCaptureTest, CapturesRunWithTheControllerHeldAndOnlySuccessesAreAnnounced) {
  Turns({{"keep this", "keep this"}});
  std::vector<cap::CaptureRequest> seen;
  std::vector<bool> writer_could_swap;
  Error next_error;
  KnowledgeDesktop bridge(*app_, {.capture = [&](const Context&, knowledge::Service&,
                                                 cap::CaptureRequest r) -> Result<cap::CaptureResult> {
                                    seen.push_back(r);
                                    writer_could_swap.push_back(std::async(std::launch::async, [&] {
                                                                  bool got = tab_->controller_mu.try_lock();
                                                                  if (got) tab_->controller_mu.unlock();
                                                                  return got;
                                                                }).get());
                                    if (next_error) return Fail(next_error);
                                    cap::CaptureResult out;
                                    out.knowledge_id = "knowledge-" + std::to_string(seen.size());
                                    return out;
                                  }});
  auto early = KnowledgeCaptureMessage(bridge, {.content = "keep this"});
  ASSERT_TRUE(early) << early.error().Text();
  EXPECT_EQ(early->knowledge_id, "knowledge-1");

  shell::RecordingWindow window;
  app_->Startup(window);
  next_error = Error::New("knowledge capture requires non-empty content");
  EXPECT_EQ(KnowledgeCaptureMessage(bridge, {.content = "keep this"}).error().Text(),
            "knowledge capture requires non-empty content");
  next_error = {};
  ASSERT_TRUE(KnowledgeCaptureConversation(bridge, {}));
  EXPECT_EQ(KnowledgeCaptureMessage(bridge, {.content = "not said"}).error().Text(),
            "the selected message is not an authoritative visible message in the active session");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].content, "keep this");
  EXPECT_EQ(seen[2].source_type, "conversation");
  EXPECT_EQ(writer_could_swap, (std::vector<bool>{false, false, false}));
  EXPECT_TRUE(tab_->controller_mu.try_lock());
  tab_->controller_mu.unlock();

  auto events = EventsOnceThere(window, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["kind"], "conversation_saved");
  EXPECT_EQ(events[0].payload["id"], "knowledge-3");
  // The program's own bridge captures through the real pipeline, bound for the page.
  EXPECT_TRUE(app_->Methods().contains("KnowledgeCaptureMessage"));
  EXPECT_TRUE(app_->Methods().contains("KnowledgeCaptureConversation"));
  auto saved = KnowledgeCaptureMessage(Bridge(), {.content = "keep this"});
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_FALSE(saved->source_id.empty());
  EXPECT_FALSE(saved->snapshot_id.empty());
  app_->ShutdownForExit();
}

// A key said in the conversation is screened by the program's own pipeline: while no
// vault is open it is refused, and no byte of it reaches the knowledge base's files.
TEST_F(KnowledgeCaptureTest, AKeyInTheTranscriptIsRefusedWhileNoVaultIsOpen) {
  const std::string key = "AKIAIOSFODNN7EXAMPLE";
  // Without a vault no key reaches the model, so only the shown text carries it.
  EXPECT_TRUE(
      app_->turns().SubmitDisplayToTab(tab_->id, "k", "my key is " + key).Is(kErrSensitiveAuthorization));
  Turns({{"my key is " + key, "my key, not said"}});
  auto refused = KnowledgeCaptureMessage(Bridge(), {.content = "my key is " + key});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "protected vault is unavailable");
  for (const auto& e : std::filesystem::recursive_directory_iterator(home_.Join("state"))) {
    if (!e.is_regular_file() || e.path().string().find("knowledge") == std::string::npos) continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes.find(key), std::string::npos) << e.path();
  }
  app_->ShutdownForExit();
}

// A conversation saved but not organised yet shows the scope it was saved with: its
// source's project, or none; an item derived from it later gives its own.
TEST_F(KnowledgeCaptureTest, ASavedConversationShowsTheScopeItWasSavedWith) {
  Turns({{"hello", "hello"}});
  auto service = Bridge().OrvelKnowledge();
  ASSERT_TRUE(service) << service.error().Text();
  struct Case {
    std::vector<std::string> source_projects;
    std::optional<std::vector<std::string>> item_projects;
    std::string want;
  } cases[] = {
      {{"project-harbour-0123456789"}, std::nullopt, "project"},
      {{}, std::nullopt, "global"},
      // Last: the item stays, and speaks for the source from here on.
      {{}, std::vector<std::string>{"project-harbour-0123456789"}, "project"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    knowledge::Source conversation = knowledge::testing::WorldSource("source-conv", {"read", "index"}, "conversation");
    conversation.session_path = SessionPath();
    conversation.project_ids = c.source_projects;
    std::vector<knowledge::CommitValue> values;
    auto v = knowledge::MakeCommitValue("source", conversation.id, conversation);
    ASSERT_TRUE(v) << v.error().Text();
    values.push_back(*v);
    const std::string item_id = "knowledge-conv-" + std::to_string(n++);
    if (c.item_projects) {
      knowledge::KnowledgeItem item = knowledge::testing::WorldItem(item_id, {"source-conv"}, {});
      item.project_ids = *c.item_projects;
      auto iv = knowledge::MakeCommitValue("knowledge_item", item.id, item);
      ASSERT_TRUE(iv) << iv.error().Text();
      values.push_back(*iv);
    }
    ASSERT_TRUE(knowledge::commitValues(Context::Background(), (*service)->store(), "", "test", values));
    auto state = KnowledgeConversationState(Bridge(), "", SessionPath());
    ASSERT_TRUE(state) << state.error().Text();
    EXPECT_EQ(state->scope, c.want);
  }
  app_->ShutdownForExit();
}

TEST_F(KnowledgeCaptureTest, TheContinuousSyncOfASavedConversation) {
  Turns({{"hello", "hello"}});
  auto service = Bridge().OrvelKnowledge();
  ASSERT_TRUE(service) << service.error().Text();
  knowledge::Source conversation = knowledge::testing::WorldSource("source-conv", {"read", "index"}, "conversation");
  conversation.session_path = SessionPath();
  knowledge::Source message = knowledge::testing::WorldSource("source-msg", {"read", "index"}, "message");
  message.session_path = SessionPath();
  knowledge::KnowledgeItem item = knowledge::testing::WorldItem("knowledge-conv", {"source-conv"}, {});
  item.project_ids = {"project-harbour-0123456789"};
  std::vector<knowledge::CommitValue> values;
  for (auto v : {knowledge::MakeCommitValue("source", conversation.id, conversation),
                 knowledge::MakeCommitValue("source", message.id, message),
                 knowledge::MakeCommitValue("knowledge_item", item.id, item)}) {
    ASSERT_TRUE(v) << v.error().Text();
    values.push_back(*v);
  }
  ASSERT_TRUE(knowledge::commitValues(Context::Background(), (*service)->store(), "", "test", values));

  shell::RecordingWindow window;
  app_->Startup(window);
  auto m = app_->Methods();
  EXPECT_EQ(m["KnowledgeSetConversationSync"](Context::Background(), Json::array({"source-msg", true}))
                .error()
                .Text(),
            "source/source-msg is not a conversation");
  ASSERT_TRUE(m["KnowledgeSetConversationSync"](Context::Background(), Json::array({"source-conv", true})));
  auto state = KnowledgeConversationState(Bridge(), "", SessionPath());
  ASSERT_TRUE(state) << state.error().Text();
  EXPECT_EQ(Json(*state).dump(),
            R"({"saved":true,"sourceId":"source-conv","knowledgeId":"knowledge-conv","scope":"project",)"
            R"("continuousSync":true})");
  auto events = EventsOnceThere(window, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["kind"], "conversation_sync");
  EXPECT_EQ(events[0].payload["id"], "source-conv");

  EXPECT_FALSE(KnowledgeSetConversationSync(Bridge(), "source-conv", false));
  EXPECT_FALSE(KnowledgeConversationState(Bridge(), "tab_k", "")->continuous_sync);
  app_->ShutdownForExit();
}

}  // namespace
}  // namespace kestrune::desktop
