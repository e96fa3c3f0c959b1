// The agent's questions that wait for the user: one prompt at a time per controller,
// each under a decimal id from one counter, answered once through a reply channel
// with room for one answer so the answerer never blocks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/channel.h"
#include "event/event.h"

namespace kestrune::control {

using Answers = std::vector<event::AskAnswer>;
using ReplyChannel = std::shared_ptr<Channel<Answers>>;

class Questions {
 public:
  // Held by a prompt for the whole time it waits, so prompts reach the user one by one.
  std::mutex& promptLock() { return prompt_mu_; }

  struct Registered {
    std::string id;
    ReplyChannel reply;
  };
  Registered Register(std::vector<event::AskQuestion> questions);
  void Unregister(const std::string& id);
  // The next prompt id; approvals draw from the same counter as questions.
  std::string NextID();
  // False when no question with the id waits (answered, timed out or dropped).
  bool Answer(const std::string& id, Answers answers);
  // Forgets every waiting question and closes its channel, which wakes its waiter.
  void DropAll();
  bool Pending() const;
  std::vector<event::Ask> Waiting() const;

 private:
  struct Entry {
    std::vector<event::AskQuestion> questions;
    ReplyChannel reply;
  };
  std::mutex prompt_mu_;
  mutable std::mutex mu_;
  uint64_t next_id_ = 0;
  std::map<std::string, Entry> waiting_;
};

}  // namespace kestrune::control
