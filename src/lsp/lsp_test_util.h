// The tests' language server: the python3 script in testdata, started as the
// manager starts any server, with a log of every message it received.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "fileutil/test_util.h"
#include "lsp/client.h"
#include "lsp/servers.h"

namespace kestrune::lsp::testing {

inline const std::string kFakeServer = std::string(KESTRUNE_TESTDATA) + "/fake_lsp.py";

// A search path where python3 is the system's own, outside every test workspace.
inline std::vector<std::string> TestEnv() {
  return {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
}

// The fake server for files ending in ".fk", in the given modes, logging to log.
inline ServerDefinition FakeServerDefinition(const std::string& mode, const std::string& log) {
  ServerDefinition server;
  server.command = "python3";
  server.args = {kFakeServer};
  server.env = {{"FAKE_LSP_MODE", mode}, {"FAKE_LSP_LOG", log}};
  server.language_id = "fake";
  server.extensions = {".fk"};
  server.install_hint = "it ships with the tests";
  return server;
}

// Short waits, so that no test sleeps for long; the handshake, which every fake
// server answers, gets as long as a loaded machine may need.
inline ClientTimings FastTimings() {
  ClientTimings t;
  t.initialize = std::chrono::seconds(60);
  t.shutdown = std::chrono::milliseconds(300);
  t.retry_pause = std::chrono::milliseconds(5);
  t.diagnostics_poll = std::chrono::milliseconds(5);
  return t;
}

// The messages the server logged, in order.
inline std::vector<Json> LoggedMessages(const std::string& log) {
  std::vector<Json> out;
  if (!fileutil::testing::Exists(log)) return out;
  for (const auto& line : strings::Split(fileutil::testing::ReadFileOrDie(log), "\n")) {
    if (line.empty()) continue;
    if (auto msg = ParseJson(line)) out.push_back(*msg);
  }
  return out;
}

// The logged messages of one method.
inline std::vector<Json> Logged(const std::string& log, const std::string& method) {
  std::vector<Json> out;
  for (auto& msg : LoggedMessages(log)) {
    if (msg.value("method", "") == method) out.push_back(msg);
  }
  return out;
}

// Whether a process of that id still exists (a zombie counts as gone only once reaped).
inline bool ProcessExists(pid_t pid) {
  return pid > 0 && ::kill(pid, 0) == 0;
}

// The ids of this process's children, zombies included.
inline std::vector<pid_t> Children() {
  std::vector<pid_t> out;
  for (const auto& name : fileutil::testing::ListNames("/proc")) {
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    try {
      stat = fileutil::testing::ReadFileOrDie("/proc/" + name + "/stat");
    } catch (...) {
      continue;
    }
    // pid (comm) state ppid ...: the command may hold spaces and parentheses.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    auto fields = strings::Split(stat.substr(close + 2), " ");
    if (fields.size() > 1 && fields[1] == std::to_string(::getpid())) out.push_back(std::stoi(name));
  }
  return out;
}

// A script at path that runs the fake server, and first leaves a mark when given one.
inline void WriteServerScript(const std::string& path, const std::string& mark = "") {
  std::string text = "#!/bin/sh\n";
  if (!mark.empty()) text += "echo ran > '" + mark + "'\n";
  text += "exec /usr/bin/python3 '" + kFakeServer + "' \"$@\"\n";
  fileutil::testing::WriteFileOrDie(path, text, 0755);
}

}  // namespace kestrune::lsp::testing
