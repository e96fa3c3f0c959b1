// Routes the payloads of the long connection to their handlers by event kind: the
// message-received event decoded into a ReceiveEvent, the events the adapter takes
// no interest in answered as handled, and the card button callback handed over raw,
// its handler's toast going back to the platform. Events whose header token differs
// from the configured verification token, and encrypted ones, are refused.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace kestrune::bot::feishu {

inline constexpr std::string_view kEventMessageReceive = "im.message.receive_v1";
inline constexpr std::string_view kEventMessageRead = "im.message.message_read_v1";
inline constexpr std::string_view kEventReactionCreated = "im.message.reaction.created_v1";
inline constexpr std::string_view kEventReactionDeleted = "im.message.reaction.deleted_v1";
inline constexpr std::string_view kCallbackCardAction = "card.action.trigger";

// The message event as the platform sends it; an absent member reads as empty.
struct ReceiveEvent {
  std::string event_id;
  std::string event_type;
  bool has_message = false;
  struct Sender {
    std::optional<std::string> open_id, union_id, user_id;
  };
  std::optional<Sender> sender;
  struct Message {
    std::optional<std::string> message_id, chat_id, thread_id, chat_type, message_type, content;
    size_t mentions = 0;
  } message;
  // The whole event document.
  nlohmann::json raw;
};

// A card callback's answer: a toast of "success", "warning", "info" or "error".
struct CardToast {
  std::string type;
  std::string content;
};

class EventDispatcher {
 public:
  // An empty token checks nothing.
  explicit EventDispatcher(std::string verification_token) : token_(std::move(verification_token)) {}

  void OnMessageReceive(std::function<void(const ReceiveEvent&)> handler) {
    on_message_ = std::move(handler);
  }
  // An event kind answered as handled and otherwise dropped.
  void Ignore(std::string_view event_type) { ignored_.insert(std::string(event_type)); }
  void OnCardAction(std::function<CardToast(std::string_view body)> handler) {
    on_card_ = std::move(handler);
  }

  // Handles one payload; gives the answer body for the platform ("" for none).
  Result<std::string> Do(std::string_view payload) const;

 private:
  std::string token_;
  std::function<void(const ReceiveEvent&)> on_message_;
  std::set<std::string> ignored_;
  std::function<CardToast(std::string_view)> on_card_;
};

// The message event's members from a decoded event document.
ReceiveEvent DecodeReceiveEvent(const nlohmann::json& doc);

}  // namespace kestrune::bot::feishu
