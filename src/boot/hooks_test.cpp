// The user's hooks as a built session raises them: when a tool call waits for the
// person's approval, and after a visible turn to judge whether its task is done. The
// hooks are real bash scripts that keep the payload they were given.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "boot/build.h"
#include "boot/test_util.h"
#include "control/controller.h"
#include "event/event.h"
#include "hook/trust.h"

namespace kestrune::boot {
namespace {

using namespace testing;

class HookEventsTest : public BootTest {
 protected:
  HookEventsTest() { std::filesystem::create_directories(marks_); }

  // A hook command: a bash script that keeps its standard input as marks/<name>.json
  // (whole, as the file appears only once written) and then runs tail.
  std::string Recorder(const std::string& name, const std::string& tail = "") {
    const std::string script = home_.Join("scripts/" + name + ".sh");
    WriteFile(script, "#!/bin/bash\ncat > '" + Mark(name) + ".tmp' && mv '" + Mark(name) + ".tmp' '" +
                          Mark(name) + "'\n" + tail + "\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return script;
  }
  // A hook command that never ends by itself.
  std::string Sleeper() {
    const std::string script = home_.Join("scripts/sleeper.sh");
    WriteFile(script, "#!/bin/bash\nexec sleep 3600\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return script;
  }
  std::string Mark(const std::string& name) const { return marks_ + "/" + name + ".json"; }
  bool Ran(const std::string& name) const { return std::filesystem::exists(Mark(name)); }
  // The hook's payload once it has run; a bound far above any loaded run.
  Json Payload(const std::string& name) const {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!Ran(name) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    if (!Ran(name)) {
      ADD_FAILURE() << "hook " << name << " never ran";
      return Json();
    }
    return Json::parse(fileutil::testing::ReadFileOrDie(Mark(name)));
  }

  // The user configuration with a provider on server, for a test of several sessions:
  // the fixture's server answers every request after its last reply with that reply.
  void WriteUserConfigFor(const provider::testing::SSEServer& server, const std::string& extra = "") {
    WriteFile(home_.Join("config/config.toml"),
              "default_model = \"loop/m\"\n[[providers]]\nname = \"loop\"\nkind = \"openai\"\nbase_url = \"" +
                  server.url() + "/v1\"\nmodel = \"m\"\napi_key_env = \"LOOP_KEY\"\n" + extra);
  }

  // The user's own hooks, in the product home.
  void WriteGlobalHooks(const Json& hooks) {
    WriteFile(home_.Join("config/settings.json"), Json{{"hooks", hooks}}.dump());
  }
  static Json Hook(const std::string& command, int64_t timeout_ms = 0) {
    Json h{{"command", command}};
    if (timeout_ms > 0) h["timeout"] = timeout_ms;
    return Json::array({h});
  }

  Result<std::shared_ptr<control::Controller>> BuildSession(const std::string& root) {
    Options opts = BaseOptions();
    opts.WorkspaceRoot = root;
    opts.Sink = events_;
    auto built = Build(Context::Background(), std::move(opts));
    if (built) {
      std::filesystem::create_directories(home_.Join("sessions"));
      // A session of its own for every build.
      (*built)->SetSessionPath(
          home_.Join("sessions/20260101-000000.00000000" + std::to_string(sessions_++) + "-a.jsonl"));
    }
    return built;
  }

  const std::string marks_ = home_.Join("marks");
  int sessions_ = 0;
  std::shared_ptr<RecordingSink> events_ = std::make_shared<RecordingSink>();
};

// A call that waits for the person tells the permission-request and notification
// hooks what waits; the prompt is the person's to answer all the same.
TEST_F(HookEventsTest, AnApprovalRaisesItsHooksAndStaysThePersons) {
  WriteUserConfig("[permissions]\nmode = \"ask\"\n");
  WriteGlobalHooks({{"PermissionRequest", Hook(Recorder("permission"))},
                    {"Notification", Hook(Recorder("notification"))}});
  server_.Push(ToolCallReply("call-1", "bash", Json{{"command", "touch made.txt"}}));
  server_.Push(TextReply("made"));
  auto built = BuildSession(work_.path());
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  auto ctl = *built;
  ctl->Submit("make a file");
  ASSERT_TRUE(events_->WaitFor(event::Kind::kApprovalRequest));

  EXPECT_EQ(Payload("permission"), (Json{{"event", "PermissionRequest"},
                                         {"cwd", work_.path()},
                                         {"toolName", "bash"},
                                         {"toolArgs", {{"command", "touch made.txt"}}},
                                         {"subject", "touch made.txt"}}));
  EXPECT_EQ(Payload("notification"), (Json{{"event", "Notification"},
                                           {"cwd", work_.path()},
                                           {"message", "approval needed: bash touch made.txt"}}));
  // The hooks have had their say and the call still waits for the person.
  EXPECT_TRUE(ctl->PendingPrompt());
  EXPECT_EQ(events_->count(event::Kind::kTurnDone), 0);
  EXPECT_FALSE(std::filesystem::exists(work_.Join("made.txt")));

  EXPECT_TRUE(ctl->Approve(events_->approvalID(), true, false, false));
  ASSERT_TRUE(events_->WaitFor(event::Kind::kTurnDone));
  ctl->Close();
  EXPECT_TRUE(std::filesystem::exists(work_.Join("made.txt")));
}

// A hook that never ends, or one its time-out stops, changes nothing about the
// prompt: it waits for the person, their answer runs the call, and closing the
// session does not wait for the hook.
TEST_F(HookEventsTest, AHookThatBlocksOrTimesOutLeavesTheApprovalWaiting) {
  WriteUserConfig("[permissions]\nmode = \"ask\"\n");
  WriteGlobalHooks({{"PermissionRequest", Hook(Recorder("permission", "exec sleep 3600"), 3600000)},
                    {"Notification", Hook(Sleeper(), 200)}});
  server_.Push(ToolCallReply("call-1", "bash", Json{{"command", "touch made.txt"}}));
  server_.Push(TextReply("made"));
  auto built = BuildSession(work_.path());
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  auto ctl = *built;
  ctl->Submit("make a file");
  ASSERT_TRUE(events_->WaitFor(event::Kind::kApprovalRequest));
  ASSERT_TRUE(events_->WaitForNotice(event::Level::kWarn, "timed out"));
  EXPECT_EQ(Payload("permission")["event"], "PermissionRequest");  // running, and blocked

  EXPECT_TRUE(ctl->PendingPrompt());
  EXPECT_EQ(events_->count(event::Kind::kTurnDone), 0);
  EXPECT_TRUE(ctl->Approve(events_->approvalID(), true, false, false));
  ASSERT_TRUE(events_->WaitFor(event::Kind::kTurnDone));
  ctl->Close();
  EXPECT_TRUE(std::filesystem::exists(work_.Join("made.txt")));
  for (const auto& e : events_->events()) {
    if (e.kind == event::Kind::kTurnDone) {
      EXPECT_FALSE(e.err) << e.err.Text();
    }
  }
}

// After a visible turn the completion gate is shown what the turn did; its
// feedback sends the agent back once, and its pass ends the turn.
TEST_F(HookEventsTest, TheCompletionGateJudgesTheVisibleTurn) {
  WriteUserConfig("[permissions]\nallow = [\"Edit\"]\n");
  // First call: incomplete with feedback; later calls: complete.
  const std::string gate = home_.Join("scripts/gate.sh");
  WriteFile(gate,
            "#!/bin/bash\nm='" + marks_ + "'\nn=$(ls \"$m\" | wc -l)\n" +
                "cat > \"$m/.tmp\" && mv \"$m/.tmp\" \"$m/gate-$n.json\"\n" +
                "if [ \"$n\" = 0 ]; then echo '{\"feedback\": \"add the missing test\"}'; exit 2; fi\n");
  std::filesystem::permissions(gate, std::filesystem::perms::owner_all);
  WriteGlobalHooks({{"CompletionGate", Hook(gate)}});
  server_.Push(ToolCallReply("call-1", "write_file", Json{{"path", "made.txt"}, {"content", "hello\n"}}));
  server_.Push(TextReply("written"));
  server_.Push(TextReply("test added"));
  auto built = BuildSession(work_.path());
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  auto ctl = *built;
  ctl->Submit("make a file");
  ASSERT_TRUE(events_->WaitFor(event::Kind::kTurnDone));
  ctl->Close();

  Json first = Payload("gate-0");
  ASSERT_TRUE(first.is_object());
  ASSERT_TRUE(first["changedPaths"].is_array()) << first.dump();
  ASSERT_EQ(first["changedPaths"].size(), 1u) << first.dump();
  EXPECT_TRUE(first["changedPaths"][0].get<std::string>().ends_with("made.txt")) << first.dump();
  first["changedPaths"] = Json::array();
  EXPECT_EQ(first.dump(), (Json{{"lastAssistantText", "written"},
                                {"visibleTurn", 1},
                                {"workspaceRoot", work_.path()},
                                {"changedPaths", Json::array()},
                                {"pendingApproval", false},
                                {"runningJobs", Json::array()}})
                              .dump());
  Json second = Payload("gate-1");
  EXPECT_EQ(second["lastAssistantText"], "test added");
  EXPECT_EQ(second["visibleTurn"], 1);
  EXPECT_FALSE(Ran("gate-2"));

  auto got = server_.received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[2].body.find("Local completion gate reports the visible task is incomplete"),
            std::string::npos);
  EXPECT_NE(got[2].body.find("add the missing test"), std::string::npos) << got[2].body;
  EXPECT_EQ(events_->count(event::Kind::kTurnDone), 1);
}

// A gate that cannot judge skips itself with a notice; the turn's answer stands.
TEST_F(HookEventsTest, AGateThatFailsOrTimesOutKeepsTheAnswer) {
  struct Case {
    std::string name;
    std::string tail;  // after recording the payload; empty: a hook that never ends
    int64_t timeout_ms;
    std::string notice;
  } cases[] = {
      {"sleeps", "", 200, "CompletionGate command timed out; completion gate was skipped"},
      {"fails", "exit 1", 0, "CompletionGate command failed; completion gate was skipped"},
      {"garbles", "echo '{\"feedback\": 42}'; exit 2", 0,
       "CompletionGate returned invalid feedback; completion gate was skipped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_ = std::make_shared<RecordingSink>();
    provider::testing::SSEServer server;  // its last reply would answer the next row
    WriteUserConfigFor(server);
    // The sleeper records nothing: its time-out may come before it could.
    WriteGlobalHooks(
        {{"CompletionGate", Hook(c.tail.empty() ? Sleeper() : Recorder(c.name, c.tail), c.timeout_ms)}});
    server.Push(TextReply("the answer is " + c.name));
    auto built = BuildSession(work_.path());
    ASSERT_TRUE(built.has_value()) << built.error().Text();
    (*built)->Submit("answer");
    ASSERT_TRUE(events_->WaitFor(event::Kind::kTurnDone));
    auto history = (*built)->History();
    (*built)->Close();
    if (!c.tail.empty()) {
      EXPECT_EQ(Payload(c.name)["lastAssistantText"], "the answer is " + c.name);
    }
    EXPECT_EQ(events_->notices(event::Level::kInfo), std::vector<std::string>{c.notice});
    EXPECT_EQ(server.count(), 1u);  // no continuation
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history.back().content, "the answer is " + c.name);
    for (const auto& e : events_->events()) {
      if (e.kind == event::Kind::kTurnDone) {
        EXPECT_FALSE(e.err) << e.err.Text();
      }
    }
  }
}

// A workspace's own hooks for these events run only once the user has trusted that
// workspace. Each event also has a user hook, run after the project's: once it has
// run, the project's hook would have run before it.
TEST_F(HookEventsTest, AWorkspacesHooksRunOnlyWhenItIsTrusted) {
  fileutil::testing::TempDir other;
  const std::string parent = std::filesystem::path(work_.path()).parent_path().string();
  const std::string link = other.Join("link");
  struct Case {
    std::string name;
    std::function<std::string()> prepare;  // trusts what the row trusts; gives the root
    bool runs;
  } cases[] = {
      {"untrusted", [&] { return work_.path(); }, false},
      {"parent trusted",
       [&] {
         EXPECT_FALSE(hook::Trust(parent, ""));
         return work_.path();
       },
       false},
      {"trusted link re-pointed at it",
       [&] {
         std::filesystem::create_directories(other.Join("trusted"));
         std::filesystem::create_directory_symlink(other.Join("trusted"), link);
         EXPECT_FALSE(hook::Trust(link, ""));
         std::filesystem::remove(link);
         std::filesystem::create_directory_symlink(work_.path(), link);
         return link;
       },
       false},
      {"trusted",
       [&] {
         EXPECT_FALSE(hook::Trust(work_.path(), ""));
         return work_.path();
       },
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider::testing::SSEServer server;
    WriteUserConfigFor(server, "[permissions]\nmode = \"ask\"\n");
    std::filesystem::remove_all(marks_);
    std::filesystem::create_directories(marks_);
    std::filesystem::remove(home_.Join("config/trust.json"));
    events_ = std::make_shared<RecordingSink>();
    const std::string root = c.prepare();
    WriteFile(work_.Join(".kestrune/settings.json"),
              Json{{"hooks",
                    {{"PermissionRequest", Hook(Recorder("project-permission"))},
                     {"Notification", Hook(Recorder("project-notification"))},
                     {"CompletionGate", Hook(Recorder("project-gate"))}}}}
                  .dump());
    WriteGlobalHooks({{"PermissionRequest", Hook(Recorder("user-permission"))},
                      {"Notification", Hook(Recorder("user-notification"))}});
    server.Push(ToolCallReply("call-1", "bash", Json{{"command", "touch made.txt"}}));
    server.Push(TextReply("made"));
    auto built = BuildSession(root);
    ASSERT_TRUE(built.has_value()) << built.error().Text();
    (*built)->Submit("make a file");
    ASSERT_TRUE(events_->WaitFor(event::Kind::kApprovalRequest));
    EXPECT_FALSE(Payload("user-permission").is_null());
    EXPECT_FALSE(Payload("user-notification").is_null());
    EXPECT_TRUE((*built)->Approve(events_->approvalID(), true, false, false));
    ASSERT_TRUE(events_->WaitFor(event::Kind::kTurnDone));
    (*built)->Close();
    // The gate runs within the turn: by its end it has run or never will.
    EXPECT_EQ(Ran("project-gate"), c.runs);
    EXPECT_EQ(Ran("project-permission"), c.runs);
    EXPECT_EQ(Ran("project-notification"), c.runs);
    std::filesystem::remove(link);
    std::filesystem::remove(work_.Join("made.txt"));
  }
}

}  // namespace
}  // namespace kestrune::boot
