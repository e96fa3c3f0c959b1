/*
 * Turns the records of the bot layer into JSON through tables that pair each key with a member
 * pointer and, for some keys, a rule for leaving it out. Each to_json overload hands its record
 * and the matching table to json::Encode, and keys come out in table order. Nested records go
 * through their own overloads, so a message reaches its buttons by way of keyboard and rows. Two
 * small helpers on messages and adapters sit beside the tables. Nothing here reads JSON back.
 */
#include "bot/types.h"

#include "base/json_table.h"

namespace kestrune::bot {

// The initialiser is positional, so its order must follow the declaration of SessionSource. All
// seven members are strings, and a swapped pair would compile and give a wrong session key.
// operator_id is not carried over: a button press belongs to the session of user_id, whoever
// pressed.
SessionSource InboundMessage::Session() const {
  return SessionSource{platform, connection_id, domain, chat_type, chat_id, user_id, thread_id};
}

// Adapter and PendingReactionAdapter are unrelated bases, so this is a cross-cast that succeeds
// only when the concrete class derives from both. A null adapter gives null. The result points
// into the same object and owns nothing, so it must not outlive the adapter.
PendingReactionAdapter* AsPendingReactionAdapter(Adapter* adapter) {
  return dynamic_cast<PendingReactionAdapter*>(adapter);
}

namespace {

using json::Field;
using json::Fields;
using json::Omit;

// Keys without a rule are written even when blank, so platform, chat_type, chat_id and user_id are
// there for a reader in every case.
constexpr auto kSessionSourceFields = Fields(
    Field{"platform", &SessionSource::platform}, Field{"connection_id", &SessionSource::connection_id, Omit::kEmpty},
    Field{"domain", &SessionSource::domain, Omit::kEmpty}, Field{"chat_type", &SessionSource::chat_type},
    Field{"chat_id", &SessionSource::chat_id}, Field{"user_id", &SessionSource::user_id},
    Field{"thread_id", &SessionSource::thread_id, Omit::kEmpty});

// raw has no entry, which is what keeps it out of the JSON. user_name has no rule, so an unknown
// name reads as "user_name":"" while a blank operator_id disappears.
constexpr auto kInboundFields = Fields(
    Field{"platform", &InboundMessage::platform}, Field{"connection_id", &InboundMessage::connection_id, Omit::kEmpty},
    Field{"domain", &InboundMessage::domain, Omit::kEmpty}, Field{"chat_type", &InboundMessage::chat_type},
    Field{"chat_id", &InboundMessage::chat_id}, Field{"user_id", &InboundMessage::user_id},
    Field{"user_name", &InboundMessage::user_name}, Field{"operator_id", &InboundMessage::operator_id, Omit::kEmpty},
    Field{"text", &InboundMessage::text}, Field{"message_id", &InboundMessage::message_id},
    Field{"thread_id", &InboundMessage::thread_id, Omit::kEmpty},
    Field{"media_urls", &InboundMessage::media_urls, Omit::kEmpty});

// Style 0 means no style and is dropped: a button with id "n", label "No", style 0 and no callback
// becomes {"id":"n","label":"No"}.
constexpr auto kButtonFields = Fields(
    Field{"id", &InlineKeyboardButton::id}, Field{"label", &InlineKeyboardButton::label},
    Field{"style", &InlineKeyboardButton::style, Omit::kZero},
    Field{"callback_id", &InlineKeyboardButton::callback_id, Omit::kEmpty});

constexpr auto kRowFields = Fields(Field{"buttons", &InlineKeyboardRow::buttons});
constexpr auto kKeyboardFields = Fields(Field{"rows", &InlineKeyboard::rows});

// extra stays nested under its own key. A null one is dropped, but {"actions":[]} is kept, since
// the object has a member even though that member's list is empty.
constexpr auto kElementFields = Fields(Field{"tag", &InteractiveCardElement::tag},
                                       Field{"content", &InteractiveCardElement::content, Omit::kEmpty},
                                       Field{"extra", &InteractiveCardElement::extra, Omit::kEmpty});

constexpr auto kCardFields =
    Fields(Field{"header", &InteractiveCard::header}, Field{"elements", &InteractiveCard::elements});

// chat_id is the one key without a rule, so a message with nothing else set is {"chat_id":"c"}.
// keyboard and card are std::optional and take kAbsent where the strings and lists take kEmpty.
constexpr auto kOutboundFields = Fields(
    Field{"connection_id", &OutboundMessage::connection_id, Omit::kEmpty},
    Field{"domain", &OutboundMessage::domain, Omit::kEmpty}, Field{"chat_id", &OutboundMessage::chat_id},
    Field{"chat_type", &OutboundMessage::chat_type, Omit::kEmpty}, Field{"text", &OutboundMessage::text, Omit::kEmpty},
    Field{"media_urls", &OutboundMessage::media_urls, Omit::kEmpty},
    Field{"reply_to_msg_id", &OutboundMessage::reply_to_msg_id, Omit::kEmpty},
    Field{"keyboard", &OutboundMessage::keyboard, Omit::kAbsent}, Field{"card", &OutboundMessage::card, Omit::kAbsent});

// Both keys can go, so a default result is {}.
constexpr auto kSendResultFields = Fields(Field{"message_id", &SendResult::message_id, Omit::kEmpty},
                                          Field{"err", &SendResult::err, Omit::kEmpty});

// The four times are always written: a time is never "empty", so an unset one
// reads as the zero time.
constexpr auto kHealthFields = Fields(
    Field{"id", &AdapterHealthSnapshot::id}, Field{"platform", &AdapterHealthSnapshot::platform},
    Field{"domain", &AdapterHealthSnapshot::domain, Omit::kEmpty},
    Field{"name", &AdapterHealthSnapshot::name, Omit::kEmpty}, Field{"status", &AdapterHealthSnapshot::status},
    Field{"started_at", &AdapterHealthSnapshot::started_at},
    Field{"last_message_at", &AdapterHealthSnapshot::last_message_at},
    Field{"last_send_at", &AdapterHealthSnapshot::last_send_at},
    Field{"last_error_at", &AdapterHealthSnapshot::last_error_at},
    Field{"last_error", &AdapterHealthSnapshot::last_error, Omit::kEmpty},
    Field{"messages", &AdapterHealthSnapshot::messages}, Field{"sends", &AdapterHealthSnapshot::sends},
    Field{"send_errors", &AdapterHealthSnapshot::send_errors}, Field{"closed", &AdapterHealthSnapshot::closed});

}  // namespace

// The JSON library finds these overloads by argument-dependent lookup, so they have to stay in the
// namespace of their records. A member added to a record is not written until its table names it.
void to_json(Json& j, const SessionSource& v) { json::Encode(j, v, kSessionSourceFields); }
void to_json(Json& j, const InboundMessage& v) { json::Encode(j, v, kInboundFields); }
void to_json(Json& j, const InlineKeyboardButton& v) { json::Encode(j, v, kButtonFields); }
void to_json(Json& j, const InlineKeyboardRow& v) { json::Encode(j, v, kRowFields); }
void to_json(Json& j, const InlineKeyboard& v) { json::Encode(j, v, kKeyboardFields); }
void to_json(Json& j, const InteractiveCardElement& v) { json::Encode(j, v, kElementFields); }
void to_json(Json& j, const InteractiveCard& v) { json::Encode(j, v, kCardFields); }
void to_json(Json& j, const OutboundMessage& v) { json::Encode(j, v, kOutboundFields); }
void to_json(Json& j, const SendResult& v) { json::Encode(j, v, kSendResultFields); }
void to_json(Json& j, const AdapterHealthSnapshot& v) { json::Encode(j, v, kHealthFields); }

}  // namespace kestrune::bot
