// The goal tests' fixture: a controller over a real executor agent whose model is a
// scripted service on loopback, bound to a session file in a private directory that
// is also its workspace, and a capture of the log records.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "control/goal_mode.h"
#include "control/test_util.h"
#include "fileutil/test_util.h"

namespace kestrune::control::testing {

struct GoalFixture {
  fileutil::testing::TempDir tmp;
  provider::testing::SSEServer server;
  std::shared_ptr<CheckingSink> sink = std::make_shared<CheckingSink>();
  agent::AgentPtr agent;
  std::shared_ptr<Controller> ctl;

  // The replies answer the model requests in order; the last answers every further one.
  explicit GoalFixture(const std::vector<provider::testing::Reply>& replies, bool bound = true,
                       std::shared_ptr<InputComposer> composer = nullptr) {
    for (const auto& r : replies) server.Push(r);
    provider::Config c;
    c.name = "p";
    c.base_url = server.url() + "/v1";
    c.model = "m";
    c.api_key = "sk-1";
    agent = agent::New(*provider::openai::NewClient(c), std::make_shared<tool::Registry>(),
                       agent::NewSession("sys"), sink, {});
    ControllerOptions opts;
    opts.Runner = agent;
    opts.Executor = agent;
    opts.Sink = sink;
    opts.WorkspaceRoot = tmp.path();
    opts.Composer = std::move(composer);
    if (bound) opts.SessionPath = SessionPath();
    auto built = New(std::move(opts));
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().Text());
    if (built) ctl = *built;
  }
  std::string SessionPath() const { return tmp.Join("s.jsonl"); }
  std::string StatePath() const { return tmp.Join("s.goal-state.json"); }
  std::string State() const {
    return fileutil::testing::Exists(StatePath()) ? fileutil::testing::ReadFileOrDie(StatePath()) : "";
  }
  // Which requests to the model carried text.
  std::vector<bool> Sent(std::string_view text) const {
    std::vector<bool> out;
    for (const auto& r : server.received()) out.push_back(r.body.find(text) != std::string::npos);
    return out;
  }
};

// Captures the log records for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    log::SetOutput([this](std::string_view record) {
      std::lock_guard lock(mu_);
      text_ += record;
    });
  }
  ~LogCapture() { log::SetOutput(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

inline provider::testing::Reply Said(std::string_view text) {
  provider::testing::Reply r;
  r.pieces = {Answer(text)};
  return r;
}

inline provider::testing::Reply Refused() {
  provider::testing::Reply r;
  r.status = 400;
  r.content_type = "application/json";
  r.body = R"({"error":{"message":"bad request"}})";
  return r;
}

}  // namespace kestrune::control::testing
