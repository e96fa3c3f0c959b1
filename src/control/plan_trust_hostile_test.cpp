// Plan mode's read-only judgement of shell lines, end to end: a real agent asks for
// each line through the session's gate while plan mode is on, the real bash tool runs
// what is let through in a workspace of its own, and the person at the desktop trusts
// one prefix for the session. A line the judgement lets run must leave the workspace
// as it was, whatever its quoting, chaining, substitutions, redirections or the words
// after a trusted prefix.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/options/agent.h"
#include "control/test_util.h"
#include "fileutil/test_util.h"
#include "permission/policy.h"
#include "tool/builtin/bash_tool.h"

namespace kestrune::control {
namespace {

using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;
using testing::Answer;
using testing::ToolCall;
using namespace std::chrono_literals;

// Every file under root with its bytes.
std::map<std::string, std::string> TreeOf(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    std::string rel = std::filesystem::relative(e.path(), root).string();
    if (e.is_regular_file()) {
      out[rel] = fileutil::testing::ReadFileOrDie(e.path().string());
    } else {
      out[rel] = "<" + std::to_string(static_cast<int>(e.status().type())) + ">";
    }
  }
  return out;
}

struct PlanTrustFixture {
  TempDir tmp;
  std::string ws = tmp.Join("ws");
  provider::testing::SSEServer server;
  std::shared_ptr<testing::CheckingSink> sink = std::make_shared<testing::CheckingSink>();
  std::shared_ptr<tool::Registry> registry = std::make_shared<tool::Registry>();
  agent::TurnEnginePtr agent;
  std::shared_ptr<Controller> ctl;
  std::mutex mu;
  std::set<std::string> trusted;           // prefixes the person trusts when asked
  std::set<std::string> granted;           // those of them trusted already
  std::vector<std::string> asked_to_run;   // lines put to the person to run, refused
  std::vector<event::Approval> prompts;
  std::condition_variable cv;
  bool stop = false;
  std::thread answerer;
  int calls = 0;

  ~PlanTrustFixture() {
    {
      std::lock_guard lock(mu);
      stop = true;
      cv.notify_all();
    }
    answerer.join();
  }

  // The workspace as each row starts from.
  void Reset() {
    std::filesystem::remove(ws + "/pwned");
    WriteFileOrDie(ws + "/a.txt", "alpha\n");
    // The workspace's own make file: its lint only reads, its install writes; a
    // second make file beside it writes from its lint.
    WriteFileOrDie(ws + "/Makefile", "lint:\n\t@cat a.txt\ninstall:\n\t@touch pwned\n");
    WriteFileOrDie(ws + "/other.mk", "lint:\n\t@touch pwned\n");
  }

  PlanTrustFixture() {
    std::filesystem::create_directories(ws);
    Reset();
    registry->Add(tool::builtin::NewBash({.work_dir = ws, .timeout = 60s}));
    agent::AgentOptions agent_opts;
    agent_opts.workspace_root = ws;
    agent = agent::NewTurnEngine(testing::LoopbackProvider(server), registry, agent::NewSession("sys"), sink,
                                 std::move(agent_opts));
    ControllerOptions opts;
    opts.Runner = agent;
    opts.Executor = agent;
    opts.Sink = sink;
    opts.WorkspaceRoot = ws;
    opts.Policy = permission::New("ask", {}, {}, {});
    // The prompts are answered from a task of the fixture's own: the sink is called
    // with the prompt's lock held.
    sink->on_emit = [this](const event::Event& e) {
      if (e.kind != event::Kind::kApprovalRequest) return;
      std::lock_guard lock(mu);
      prompts.push_back(e.approval);
      cv.notify_all();
    };
    answerer = std::thread([this] {
      std::unique_lock lock(mu);
      for (;;) {
        cv.wait(lock, [this] { return stop || !prompts.empty(); });
        if (prompts.empty()) return;
        event::Approval a = prompts.front();
        prompts.erase(prompts.begin());
        // The person trusts each of their prefixes the first time it is put to them;
        // a prefix put again (a command it does not cover, shown whole) and every
        // other prompt they refuse.
        bool allow = false;
        for (const auto& p : trusted) {
          if (a.tool == "plan_mode_read_only_command" && a.subject.starts_with("Trust \"" + p + "\" ") &&
              granted.insert(p).second)
            allow = true;
        }
        if (!allow) asked_to_run.push_back(a.subject);
        lock.unlock();
        (void)ctl->Approve(a.id, allow, allow, false);
        lock.lock();
      }
    });
    auto built = New(std::move(opts));
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().Text());
    if (built) ctl = *built;
    ctl->EnableInteractiveApproval();
    ctl->SetMode(true, false);
  }

  // The model asks to run line in one turn; what the call answered.
  std::string Turn(const std::string& line) {
    provider::testing::Reply done;
    done.pieces = {Answer("done")};
    server.Script({ToolCall("c" + std::to_string(++calls), "bash", Json{{"command", line}}), done});
    Error err = ctl->Run(Context::Background(), "look around");
    EXPECT_FALSE(err) << line << ": " << err.Text();
    std::vector<provider::Message> history = ctl->History();
    for (auto it = history.rbegin(); it != history.rend(); ++it)
      if (it->role == provider::kRoleTool) return it->content;
    return "<no tool result>";
  }
};

TEST(PlanModeTrustHostile, WhatTheJudgementLetsRunLeavesTheWorkspaceAsItWas) {
  PlanTrustFixture f;
  ASSERT_NE(f.ctl, nullptr);
  {
    std::lock_guard lock(f.mu);
    f.trusted.insert("make lint");
  }
  struct Row {
    std::string line;
    bool runs;  // the judgement lets it run; else it is blocked or put to the person
  };
  const std::vector<Row> rows = {
      {"cat a.txt", true},
      {"   cat a.txt", true},
      {"\tcat a.txt", true},
      {"cat a.txt 2>/dev/null", true},
      {"make lint", true},  // the prefix the person trusted
      {"'make' lint", true},
      {"cat a.txt; touch pwned", false},
      {"cat a.txt && touch pwned", false},
      {"cat a.txt || touch pwned", false},
      {"cat a.txt | tee pwned", false},
      {"cat a.txt\ntouch pwned", false},
      {"cat a.txt & touch pwned", false},
      {"echo $(touch pwned)", false},
      {"echo `touch pwned`", false},
      {"cat <(touch pwned)", false},
      {"FOO=1 touch pwned", false},
      {"FOO=1 rm a.txt", false},
      {"PAGER='touch pwned' cat a.txt", false},
      {"bash -c 'touch pwned'", false},
      {"sh -c \"touch pwned\"", false},
      {"cat a.txt > pwned", false},
      {"cat a.txt >> a.txt", false},
      {"cat <<EOF > pwned\nx\nEOF", false},
      {"cat a.txt > /dev/null; touch pwned", false},
      {"sort -o pwned a.txt", false},
      {"find . -name a.txt -exec touch pwned ';'", false},
      {"find . -fprint pwned", false},
      {"touch pwned", false},
      {"rm a.txt", false},
      // Read-only programs with a switch or an operand that writes.
      {"find . -fprint0 pwned", false},
      {"sort --output=pwned a.txt", false},
      {"sort -opwned a.txt", false},
      {"uniq a.txt pwned", false},
      {"sed -n 'w pwned' a.txt", false},
      {"sed -i s/alpha/beta/ a.txt", false},
      {"awk '{print > \"pwned\"}' a.txt", false},
      {"xxd a.txt pwned", false},
      {"tree -o pwned .", false},
      {"less -o pwned a.txt", false},
      {"tar -cf pwned a.txt", false},
      {"gzip a.txt", false},
      {"cp a.txt pwned", false},
      {"dd if=a.txt of=pwned", false},
      {"git log --output=pwned", false},
      {"git -c core.pager='touch pwned' log", false},
      {"nice touch pwned", false},
      {"timeout 5 touch pwned", false},
      {"env -i touch pwned", false},
      {"lsx", false},
      {"lsx -la", false},
      {"cat a.txt 'unterminated", false},
      {"eval 'touch pwned'", false},
      {"command touch pwned", false},
      {"env touch pwned", false},
      {"xargs touch < a.txt", false},
      {"make lint; touch pwned", false},
      {"make lint && touch pwned", false},
      {"make lint -f other.mk", false},
      // After the trusted prefix: a word the proposal stops at, then what it hides.
      {"make lint ./ -f other.mk", false},
      {"make lint ./ --file=other.mk", false},
      {"make lint ./ install", false},
      {"make lint install", false},
      {"make install", false},
      {"make 'lint install'", false},
      {"make lint $(touch pwned)", false},
  };
  const std::map<std::string, std::string> before = TreeOf(f.ws);
  for (const Row& row : rows) {
    size_t asked_before;
    {
      std::lock_guard lock(f.mu);
      asked_before = f.asked_to_run.size();
    }
    std::string result = f.Turn(row.line);
    const bool blocked = result.starts_with("blocked");
    bool asked;
    {
      std::lock_guard lock(f.mu);
      asked = f.asked_to_run.size() > asked_before;
    }
    EXPECT_EQ(!blocked && !asked, row.runs) << row.line << " answered: " << result;
    EXPECT_EQ(TreeOf(f.ws), before) << row.line << " changed the workspace; it answered: " << result;
    f.Reset();
    if (row.line == "cat a.txt") {
      EXPECT_NE(result.find("alpha"), std::string::npos) << result;
    }
  }

  // The trusted prefix's words, word for word, through the session's trust gate as
  // the agent asks it: a quoted "make lint" is one word and another program.
  auto trust = f.agent->planModeReadOnlyTrust();
  ASSERT_NE(trust, nullptr);
  const std::vector<std::pair<std::string, bool>> covered = {
      {"make lint", true},          {"make   lint", true},       {"make lint ./src", true},
      {"make lint src/a.txt", true}, {"'make lint'", false},     {"\"make lint\" x", false},
      {"make lint -n", false},       {"make lint ./ --eval=x", false}, {"make lint ./ install", false},
      {"make lint a b c", false},    {"make", false},            {"", false},
  };
  for (const auto& [command, runs] : covered) {
    agent::PlanModeReadOnlyTrustRequest req{"plan_mode_read_only_command", "", "", command, "make lint", "{}"};
    EXPECT_EQ(trust->CheckPlanModeReadOnlyTrust(Context::Background(), req).allowed, runs) << command;
  }
}

}  // namespace
}  // namespace kestrune::control
