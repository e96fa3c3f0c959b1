// Transcript builders for the context-budget tests: tool rounds (an assistant message
// with calls and their results) and texts of a chosen size.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "agent/test_util.h"
#include "agent/transcript/storage_equal.h"
#include "provider/message.h"

namespace kestrune::agent::testing {

inline provider::Message Assistant(std::string content, std::vector<provider::ToolCall> calls = {}) {
  provider::Message m = Msg("assistant", std::move(content));
  m.tool_calls = std::move(calls);
  return m;
}

inline provider::Message ToolResult(std::string id, std::string name, std::string content) {
  provider::Message m = Msg("tool", std::move(content));
  m.tool_call_id = std::move(id);
  m.name = std::move(name);
  return m;
}

// One call and its result.
inline void ToolRound(Messages& out, const std::string& id, const std::string& name, std::string result,
                      std::string args = "{}") {
  out.push_back(Assistant("", {provider::ToolCall{id, name, std::move(args), "", 0, 0}}));
  out.push_back(ToolResult(id, name, std::move(result)));
}

// n bytes of text in lines of 50 bytes (49 letters and a newline).
inline std::string Lines(size_t n, char c = 'x') {
  std::string s;
  while (s.size() < n) s += (s.size() % 50 == 49) ? '\n' : c;
  return s;
}

inline std::vector<std::string> Roles(const Messages& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.role);
  return out;
}

}  // namespace kestrune::agent::testing
