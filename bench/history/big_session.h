// The long session the store's benchmarks save and load: 10,000 alternating user
// and assistant messages of about 2 KB each, some 20 MB of transcript.
#pragma once

#include <string>

#include "agent/transcript/session.h"

namespace kestrune::bench {

inline constexpr int kBigMessages = 10000;
inline constexpr size_t kBigBytes = 2000;

inline agent::SessionPtr makeSession(int messages, size_t bytes_each) {
  auto s = agent::NewSession("system prompt");
  for (int i = 0; i < messages; ++i) {
    provider::Message m;
    m.role = i % 2 == 0 ? "user" : "assistant";
    m.content = std::to_string(i) + " " + std::string(bytes_each, 'a' + static_cast<char>(i % 26));
    s->Add(std::move(m));
  }
  return s;
}

inline agent::SessionPtr makeBigSession() {
  return makeSession(kBigMessages, kBigBytes);
}

}  // namespace kestrune::bench
