// Session files for the titling and tree tests: a transcript of messages and, when
// asked, the sidecar that names its scope, workspace, topic and last activity.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/store/branch_meta.h"
#include "base/json.h"
#include "base/timeutil.h"

namespace kestrune::desktop::testing {

struct TitleTestMessage {
  std::string role, content;
};

inline std::vector<TitleTestMessage> TitleTestUserTurns(const std::vector<std::string>& texts) {
  std::vector<TitleTestMessage> out;
  for (const std::string& t : texts) {
    out.push_back({"user", t});
    out.push_back({"assistant", "answer to " + t});
  }
  return out;
}

inline void WriteTitleTestTranscript(const std::string& path, const std::vector<TitleTestMessage>& messages) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const auto& m : messages) out << MustMarshal(Json{{"role", m.role}, {"content", m.content}}) << "\n";
}

struct TitleTestSession {
  std::string scope = "global";
  std::string root = {};
  std::string topic = {};
  int64_t updated_ms = 0;
  std::string custom_title = {};
  bool recovered = false;
  std::string recovery_reason = {};
};

// The transcript and its sidecar.
inline std::string WriteTitleTestSession(const std::string& path, const std::vector<TitleTestMessage>& messages,
                                         const TitleTestSession& s) {
  WriteTitleTestTranscript(path, messages);
  agent::BranchMeta meta;
  meta.id = agent::BranchID(path);
  meta.scope = s.scope;
  meta.workspace_root = s.root;
  meta.topic_id = s.topic;
  meta.custom_title = s.custom_title;
  meta.recovered = s.recovered;
  meta.recovery_reason = s.recovery_reason;
  if (s.updated_ms != 0) {
    meta.updated_at = Time::UnixMilli(s.updated_ms);
    meta.created_at = Time::UnixMilli(s.updated_ms - 1000);
  }
  std::ofstream(path + ".meta", std::ios::binary | std::ios::trunc) << MustMarshal(Json(meta));
  return path;
}

// Polls cond until it holds, for at most a minute however loaded the machine.
inline bool TitleTestEventually(const std::function<bool()>& cond) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < until;) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace kestrune::desktop::testing
