// Inbound events of both modes: the long connection's message event, the card button
// step both modes share, and the hand-over to the gateway's queue.
#include "base/strings.h"
#include "bot/feishu/dispatcher.h"
#include "bot/feishu/feishu.h"
#include "bot/hash.h"

namespace kestrune::bot::feishu {

namespace {

// stringPtrValue: an absent member reads as empty; values are trimmed.
std::string PtrValue(const std::optional<std::string>& v) {
  return v ? strings::Trimmed(*v) : std::string();
}

// The order of the arguments is the priority. The result is a copy, because the list's strings are
// gone once the call ends.
std::string FirstNonEmpty(std::initializer_list<std::string> values) {
  for (const auto& v : values) {
    if (!v.empty()) return v;
  }
  return {};
}

// A topic group counts as a group here, so the mention rule covers it too.
bool IsGroupChat(const std::string& chat_type) {
  return chat_type == "group" || chat_type == "topic_group";
}

// Matching is exact, so "Group" or an empty value is not in the list and becomes "group".
std::string CardActionChatType(const std::string& v) {
  for (const char* t : {"dm", "group", "guild", "direct", "thread"}) {
    if (v == t) return v;
  }
  return "group";
}

// A member's text, "" when absent or null; false for any other kind of value, as a
// decoder into a typed record would refuse it.
bool TextMember(const nlohmann::json& obj, const char* key, std::string* out) {
  // Cleared before any check, so a refused or absent member leaves no earlier text behind.
  out->clear();
  // A null parent counts as an object without the member and gives "" with true; a parent that is
  // a number, text or array gives false.
  if (!obj.is_object()) return obj.is_null();
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

// The result points into obj or at a shared null, so obj must outlive it. Lookups can be chained
// through missing parents: without "event", "operator" is looked up in null and gives null again.
const nlohmann::json& Member(const nlohmann::json& obj, const char* key) {
  static const nlohmann::json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

bool ObjectOrNull(const nlohmann::json& v) {
  return v.is_object() || v.is_null();
}

// One click as flat texts. The op_ ids come straight from event.operator, the opid_ ids from the
// operator_id object inside it; handleCardActionInto prefers the latter.
struct CardAction {
  std::string event_id;
  std::string command, chat_type, value_user_id;
  std::string op_user_id, op_open_id, op_union_id;
  std::string opid_user_id, opid_open_id, opid_union_id;
  std::string open_message_id, open_chat_id;
};

// All or nothing: one member of the wrong kind refuses the whole click. Parsing runs with
// exceptions off, so broken JSON shows up as a discarded value.
std::optional<CardAction> DecodeCardAction(std::string_view body) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  CardAction a;
  const auto& header = Member(doc, "header");
  const auto& event = Member(doc, "event");
  const auto& op = Member(event, "operator");
  const auto& opid = Member(op, "operator_id");
  const auto& context = Member(event, "context");
  const auto& action = Member(event, "action");
  const auto& value = Member(action, "value");
  // Checked before the texts are read, since Member gives null for a child of a non-object and
  // would hide that the parent was, say, a list.
  for (const auto* o : {&header, &event, &op, &opid, &context, &action, &value}) {
    if (!ObjectOrNull(*o)) return std::nullopt;
  }
  // The value is a table of texts; anything else in it is not a click of ours.
  if (value.is_object()) {
    // A value of {"command":"/approve 9","n":1} is refused for the number, although n is never
    // used.
    for (const auto& [k, v] : value.items()) {
      if (!v.is_string() && !v.is_null()) return std::nullopt;
    }
  }
  // Receives header members that are checked for their kind but not kept: a numeric token still
  // refuses the click.
  std::string ignored;
  const bool ok =
      TextMember(header, "event_id", &a.event_id) && TextMember(header, "event_type", &ignored) &&
      TextMember(header, "token", &ignored) && TextMember(header, "create_time", &ignored) &&
      TextMember(value, "command", &a.command) && TextMember(value, "chat_type", &a.chat_type) &&
      TextMember(value, "user_id", &a.value_user_id) && TextMember(op, "user_id", &a.op_user_id) &&
      TextMember(op, "open_id", &a.op_open_id) && TextMember(op, "union_id", &a.op_union_id) &&
      TextMember(opid, "user_id", &a.opid_user_id) && TextMember(opid, "open_id", &a.opid_open_id) &&
      TextMember(opid, "union_id", &a.opid_union_id) &&
      TextMember(context, "open_message_id", &a.open_message_id) &&
      TextMember(context, "open_chat_id", &a.open_chat_id);
  if (!ok) return std::nullopt;
  return a;
}

}  // namespace

void FeishuAdapter::offer(const InboundQueue& queue, InboundMessage m, const char* full_msg,
                          bool log_queued) {
  // Everything the log lines need is taken now, because the message is moved into the queue below.
  // Chat, user and message ids are logged as hashes only.
  const std::string chat = HashID(m.chat_id), user = HashID(m.user_id), message = HashID(m.message_id);
  const std::string chat_type = m.chat_type;
  const size_t chars = strings::RuneCount(m.text);
  // A missing queue is treated like a full one: the message is dropped with a warning, and the
  // caller is not told.
  if (!queue || !queue->TrySend(std::move(m))) {
    logger_.Warn(full_msg, {{"chat", chat}, {"message", message}});
    return;
  }
  if (log_queued) {
    logger_.Info("feishu inbound queued", {{"chat_type", chat_type},
                                           {"chat", chat},
                                           {"user", user},
                                           {"message", message},
                                           {"text_chars", static_cast<int64_t>(chars)}});
  }
}

void FeishuAdapter::handleSDKMessage(const ReceiveEvent& ev, const InboundQueue& queue) {
  if (!ev.has_message) return;
  // An event without an id skips the duplicate check. The check comes before the filters below, so
  // a repeat of an ignored event ends here without a second log line.
  if (!ev.event_id.empty() && markSeen(ev.event_id)) return;
  const auto& m = ev.message;
  const std::string message_id = PtrValue(m.message_id), chat_id = PtrValue(m.chat_id);
  const std::string chat_type = PtrValue(m.chat_type), msg_type = PtrValue(m.message_type);
  if (msg_type != "text") {
    logger_.Info("feishu message ignored", {{"reason", "non_text"},
                                            {"msg_type", msg_type},
                                            {"chat_type", chat_type},
                                            {"message", HashID(message_id)}});
    return;
  }
  // Content is JSON inside a string. An absent one reads as "", which does not parse and ends as
  // bad_content, while "{}" passes with an empty text.
  nlohmann::json content = nlohmann::json::parse(PtrValue(m.content), nullptr, false);
  std::string text;
  if (content.is_discarded() || !ObjectOrNull(content) || !TextMember(content, "text", &text)) {
    logger_.Warn("feishu message ignored", {{"reason", "bad_content"},
                                            {"message", HashID(message_id)},
                                            {"err", "content is not a text object"}});
    return;
  }
  const bool group = IsGroupChat(chat_type);
  // Direct chats pass without a mention; the rule applies to groups when the configuration asks
  // for it.
  if (group && cfg_.require_mention && m.mentions == 0) {
    logger_.Info("feishu message ignored",
                 {{"reason", "missing_mention"}, {"chat", HashID(chat_id)}, {"message", HashID(message_id)}});
    return;
  }
  std::string user_id;
  // Without a sender the user id stays empty and the message is still queued. With one, the open
  // id wins over the union id, and that over the user id.
  if (ev.sender) {
    user_id = FirstNonEmpty(
        {PtrValue(ev.sender->open_id), PtrValue(ev.sender->union_id), PtrValue(ev.sender->user_id)});
  }
  InboundMessage in;
  in.platform = kPlatformFeishu;
  in.chat_type = group ? "group" : "dm";
  in.chat_id = chat_id;
  in.user_id = user_id;
  in.user_name = user_id;
  in.text = text;
  in.message_id = message_id;
  in.thread_id = PtrValue(m.thread_id);
  in.raw = std::make_shared<const nlohmann::json>(ev.raw);
  offer(queue, std::move(in), "feishu message channel full", true);
}

bool FeishuAdapter::handleCardAction(std::string_view body) {
  InboundQueue queue = Messages();
  return handleCardActionInto(body, queue);
}

bool FeishuAdapter::handleCardActionInto(std::string_view body, const InboundQueue& queue) {
  auto a = DecodeCardAction(body);
  // False tells the caller that the click is invalid. The chat is required along with the command.
  if (!a || a->command.empty() || a->open_chat_id.empty()) return false;
  // A repeated click reports success without queueing its command a second time.
  if (markSeen(a->event_id)) return true;
  const std::string operator_id = FirstNonEmpty(
      {a->opid_union_id, a->opid_open_id, a->opid_user_id, a->op_union_id, a->op_open_id, a->op_user_id});
  InboundMessage in;
  in.platform = kPlatformFeishu;
  in.chat_type = CardActionChatType(a->chat_type);
  in.chat_id = a->open_chat_id;
  // A user id in the button's value wins over the person who clicked; operator_id still names the
  // clicker.
  in.user_id = FirstNonEmpty({a->value_user_id, operator_id});
  in.user_name = in.user_id;
  in.operator_id = operator_id;
  in.text = a->command;
  in.message_id = a->open_message_id;
  // The result is true even if the queue was full and the click was dropped; the warning in the
  // log is then the sign of it.
  offer(queue, std::move(in), "feishu card action channel full", false);
  return true;
}

}  // namespace kestrune::bot::feishu
