/*
 * Keeps a queue of user texts for the running turn and writes them into the session as user
 * messages. beginSteering opens the queue, takeSteer moves one text over, and closeSteeringIfIdle
 * or flushSteerQueue shuts it. The queue and its two flags change only under steer_mu_.
 */
#include "agent/steering.h"

#include "agent/agent_steps.h"
#include "agent/transcript/transient_blocks.h"
#include "base/strings.h"

namespace kestrune::agent {

std::optional<std::string> SteerText(std::string_view text) {
  // Each pass returns or cuts one leading block, so the loop ends.
  for (;;) {
    if (auto rest = strings::CutPrefix(text, kSteerPrefix); rest.found) {
      // Only the one newline added by appendSteerMessage goes; further ones belong to the user's
      // text.
      return std::string(strings::TrimPrefix(rest.rest, "\n"));
    }
    std::string_view trimmed = strings::TrimLeft(text, detail::kBlockSpace);
    std::string_view tag;
    if (strings::HasPrefix(trimmed, "<response-language>")) {
      tag = "response-language";
    } else if (strings::HasPrefix(trimmed, "<reasoning-language>")) {
      tag = "reasoning-language";
    } else {
      return std::nullopt;
    }
    auto cut = detail::trimLeadingTransientBlock(trimmed, tag);
    if (!cut.found) return std::nullopt;
    text = cut.rest;
  }
}

bool TurnEngine::Steer(std::string text) {
  std::lock_guard lock(steer_mu_);
  if (!steer_run_active_) return false;
  steer_queue_.push_back(std::move(text));
  steer_consumed_ = false;
  return true;
}

bool TurnEngine::SteerConsumed() const {
  std::lock_guard lock(steer_mu_);
  return steer_consumed_;
}

void TurnEngine::beginSteering() {
  std::lock_guard lock(steer_mu_);
  steer_consumed_ = false;
  steer_run_active_ = true;
}

std::optional<std::string> TurnEngine::consumeSteer() {
  std::lock_guard lock(steer_mu_);
  if (steer_queue_.empty()) return std::nullopt;
  std::string text = std::move(steer_queue_.front());
  steer_queue_.pop_front();
  // True only once the last waiting text is taken; Steer sets it back.
  steer_consumed_ = steer_queue_.empty();
  return text;
}

size_t TurnEngine::steerQueueLen() const {
  std::lock_guard lock(steer_mu_);
  return steer_queue_.size();
}

bool TurnEngine::takeSteer() {
  auto text = consumeSteer();
  if (!text) return false;
  appendSteerMessage(*text);
  return true;
}

bool TurnEngine::closeSteeringIfIdle() {
  std::lock_guard lock(steer_mu_);
  // Checked under the same lock that clears the flag, so no text can be accepted in between and
  // then left behind.
  if (!steer_queue_.empty()) return false;
  steer_run_active_ = false;
  return true;
}

void TurnEngine::flushSteerQueue() {
  std::deque<std::string> pending;
  {
    std::lock_guard lock(steer_mu_);
    pending.swap(steer_queue_);
    if (!pending.empty()) steer_consumed_ = true;
    // Cleared together with the swap: a later Steer is refused instead of queued after the flush.
    steer_run_active_ = false;
  }
  for (const auto& text : pending) appendSteerMessage(text);
}

// Called with no steering lock held: the session and the sink take their own.
void TurnEngine::appendSteerMessage(const std::string& text) {
  markTurnMessage();
  provider::Message m;
  m.role = std::string(provider::kRoleUser);
  m.content = withTurnPreferences(std::string(kSteerPrefix) + "\n" + text);
  if (SessionPtr session = Session()) session->Add(std::move(m));
  event::Event e;
  e.kind = event::Kind::kSteer;
  // The event carries the bare text, without prefix or language blocks.
  e.text = text;
  sink_->Emit(e);
}

}  // namespace kestrune::agent
