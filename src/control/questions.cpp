/*
 * Keeps each waiting question in a map until the first of Answer, Unregister or DropAll removes it
 * under mu_, so a question has one outcome; replies are sent and channels closed only after the
 * lock is released.
 */
#include "control/questions.h"

namespace kestrune::control {

Questions::Registered Questions::Register(std::vector<event::AskQuestion> questions) {
  auto reply = std::make_shared<Channel<Answers>>(1);
  std::lock_guard lock(mu_);
  std::string id = std::to_string(++next_id_);
  waiting_[id] = Entry{std::move(questions), reply};
  return {id, reply};
}

std::string Questions::NextID() {
  std::lock_guard lock(mu_);
  return std::to_string(++next_id_);
}

void Questions::Unregister(const std::string& id) {
  std::lock_guard lock(mu_);
  waiting_.erase(id);
}

bool Questions::Answer(const std::string& id, Answers answers) {
  ReplyChannel reply;
  {
    std::lock_guard lock(mu_);
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return false;
    reply = std::move(it->second.reply);
    waiting_.erase(it);
  }
  (void)reply->TrySend(std::move(answers));
  return true;
}

void Questions::DropAll() {
  std::map<std::string, Entry> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(waiting_);
  }
  for (auto& [id, entry] : dropped) entry.reply->Close();
}

bool Questions::Pending() const {
  std::lock_guard lock(mu_);
  return !waiting_.empty();
}

std::vector<event::Ask> Questions::Waiting() const {
  std::lock_guard lock(mu_);
  std::vector<event::Ask> out;
  // The ids are compared as strings, so "10" is listed before "2".
  for (const auto& [id, entry] : waiting_) out.push_back(event::Ask{id, entry.questions});
  return out;
}

}  // namespace kestrune::control
