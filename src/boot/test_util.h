// The boot tests' fixture: a private home whose user configuration names a provider
// served by a model service on loopback, a temporary workspace, and a sink that
// records every event.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/json.h"
#include "boot/options.h"
#include "event/event.h"
#include "event/sink.h"
#include "fileutil/test_util.h"
#include "provider/openai/sse_server_test.h"

namespace kestrune::boot::testing {

using namespace std::chrono_literals;
using provider::testing::Data;
using provider::testing::Reply;

class RecordingSink : public event::Sink {
 public:
  void Emit(const event::Event& e) override {
    std::lock_guard lock(mu_);
    events_.push_back(e);
    cv_.notify_all();
  }
  std::vector<event::Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> notices(event::Level level) const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (e.kind == event::Kind::kNotice && e.level == level) out.push_back(e.text);
    }
    return out;
  }
  // The id of the first approval asked, or "".
  std::string approvalID() const {
    for (const auto& e : events()) {
      if (e.kind == event::Kind::kApprovalRequest) return e.approval.id;
    }
    return "";
  }
  // Counted in place: a test polling for its n-th turn would otherwise copy every
  // event so far at each look, which grows with the square of a long session's turns.
  int count(event::Kind kind) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(
        std::ranges::count_if(events_, [kind](const event::Event& e) { return e.kind == kind; }));
  }
  // Until an event that pred accepts has come.
  template <class Pred>
  bool WaitUntil(Pred pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return std::ranges::any_of(events_, pred); });
  }
  // Until a notice of level whose text holds text has come.
  bool WaitForNotice(event::Level level, std::string_view text) {
    return WaitUntil([&](const event::Event& e) {
      return e.kind == event::Kind::kNotice && e.level == level && e.text.find(text) != std::string::npos;
    });
  }
  // Until n events of kind have come.
  bool WaitFor(event::Kind kind, size_t n = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] {  // however loaded the machine
      size_t seen = 0;
      for (const auto& e : events_) seen += e.kind == kind;
      return seen >= n;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<event::Event> events_;
};

inline Reply Stream(std::string body) {
  Reply r;
  r.pieces = {std::move(body)};
  return r;
}

inline Reply TextReply(std::string_view text) {
  return Stream(
      Data(MustMarshal(Json{{"choices", Json::array({Json{{"delta", Json{{"content", text}}},
                                                          {"finish_reason", nullptr}}})}})) +
      Data(MustMarshal(
          Json{{"choices", Json::array({Json{{"delta", Json::object()}, {"finish_reason", "stop"}}})}})) +
      "data: [DONE]\n\n");
}

inline Reply ToolCallReply(std::string_view id, std::string_view name, const Json& args) {
  Json call{{"index", 0},
            {"id", id},
            {"type", "function"},
            {"function", Json{{"name", name}, {"arguments", MustMarshal(args)}}}};
  return Stream(Data(MustMarshal(
                    Json{{"choices", Json::array({Json{{"delta", Json{{"tool_calls", Json::array({call})}}},
                                                       {"finish_reason", nullptr}}})}})) +
                Data(MustMarshal(Json{{"choices", Json::array({Json{{"delta", Json::object()},
                                                                    {"finish_reason", "tool_calls"}}})}})) +
                "data: [DONE]\n\n");
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// An OpenAI-style provider entry on the loopback service at url, with model "m".
inline config::ProviderEntry LoopEntry(const std::string& name, const std::string& url,
                                       const std::string& key_env) {
  config::ProviderEntry e;
  e.name = name;
  e.kind = "openai";
  e.base_url = url + "/v1";
  e.model = "m";
  e.api_key_env = key_env;
  return e;
}

class BootTest : public ::testing::Test {
 protected:
  BootTest()
      : env_({{"HOME", home_.path()},
              {"XDG_CONFIG_HOME", std::nullopt},
              {"XDG_CACHE_HOME", std::nullopt},
              {"KESTRUNE_HOME", home_.Join("config")},
              {"KESTRUNE_STATE_HOME", home_.Join("state")},
              {"KESTRUNE_CACHE_HOME", home_.Join("cache")},
              {"TMPDIR", home_.Join("tmp")},
              // No session bus: an App opening its knowledge base makes the vault's
              // master key in the keychain, which must never be the person's own.
              {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home_.Join("no-session-bus")},
              {"LOOP_KEY", "sk-loop"}}) {
    std::filesystem::create_directories(home_.Join("tmp"));
  }

  Options BaseOptions() {
    Options opts;
    opts.WorkspaceRoot = work_.path();
    opts.SessionDir = home_.Join("sessions");
    opts.Sink = sink_;
    return opts;
  }

  // What the build left in the private temporary folder.
  std::vector<std::string> TempLeftovers() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(home_.Join("tmp")))
      out.push_back(e.path().string());
    return out;
  }

  // The user configuration: a provider "loop" on the loopback service with model "m",
  // as the default, followed by extra.
  void WriteUserConfig(const std::string& extra = "") {
    WriteFile(home_.Join("config/config.toml"),
              "default_model = \"loop/m\"\n" + ProviderTable("loop", "m") + extra);
  }
  std::string ProviderTable(const std::string& name, const std::string& model,
                            const std::string& kind = "openai") {
    return "[[providers]]\nname = \"" + name + "\"\nkind = \"" + kind + "\"\nbase_url = \"" + server_.url() +
           "/v1\"\nmodel = \"" + model + "\"\napi_key_env = \"LOOP_KEY\"\n";
  }

  fileutil::testing::TempDir home_;
  fileutil::testing::TempDir work_;
  ScopedEnv env_;
  provider::testing::SSEServer server_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

}  // namespace kestrune::boot::testing

namespace kestrune::boot::testing {

// The processes whose parent is this one.
inline std::vector<int> ChildProcesses() {
  std::vector<int> out;
  const std::string self = std::to_string(::getpid());
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(e.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("PPid:", 0) == 0) {
        if (line.substr(line.find_first_not_of(" \t", 5)) == self) out.push_back(std::stoi(name));
        break;
      }
    }
  }
  return out;
}

}  // namespace kestrune::boot::testing
