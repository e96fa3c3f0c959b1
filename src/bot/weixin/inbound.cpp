// Incoming records as gateway messages: update records as they are, message records
// after the self and empty-text filters, each offered to the queue without waiting.
#include "base/strings.h"
#include "bot/hash.h"
#include "bot/weixin/weixin.h"

namespace kestrune::bot::weixin {
namespace {

// Two entry points, one for update records and one for message records, turn their input into an
// InboundMessage and meet in queue, which hands it over and logs the outcome. handleUpdate takes
// chat and user fields from the record, while handleIlinkMessage works out the chat from the
// message and this bot's account id. Log lines carry hashed ids and a character count, not the
// text.
int64_t codePoints(std::string_view s) {
  int64_t n = 0;
  // UTF-8 continuation bytes look like 10xxxxxx, so only the first byte of a character counts: a
  // Chinese character of three bytes adds 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

void WeixinAdapter::handleUpdate(const ilinkUpdate& update) {
  if (update.update_type != "message") {
    logger_.Info("weixin update ignored", {{"reason", "non_message"}, {"update_type", update.update_type}});
    return;
  }
  const auto& m = update.message;
  InboundMessage in;
  in.platform = kPlatformWeixin;
  // Only the exact word "group" makes a group; an empty or unknown type becomes a dm.
  in.chat_type = m.chat_type == "group" ? "group" : "dm";
  in.chat_id = m.chat_id;
  in.user_id = m.from_user_id;
  in.user_name = m.from_user_name;
  in.text = m.text;
  in.message_id = m.message_id;
  queue(std::move(in), "update");
}

void WeixinAdapter::handleIlinkMessage(const ilinkMessage& msg) {
  const std::string self = accountID();
  // message_type 2 is a bot's message (this bot's own replies among them), whatever
  // account id is configured.
  if (msg.message_type == 2) {
    logger_.Info("weixin message ignored",
                 {{"reason", "bot_message"}, {"from", HashID(msg.from_user_id)}, {"message", HashID(msg.message_id)}});
    return;
  }
  if (msg.from_user_id.empty() || msg.from_user_id == self) {
    logger_.Info("weixin message ignored", {{"reason", "self_or_missing_sender"},
                                            {"from", HashID(msg.from_user_id)},
                                            {"message", HashID(msg.message_id)}});
    return;
  }
  std::string text = extractIlinkText(msg.item_list);
  if (text.empty()) {
    logger_.Info("weixin message ignored",
                 {{"reason", "empty_text"}, {"from", HashID(msg.from_user_id)}, {"message", HashID(msg.message_id)}});
    return;
  }
  ilinkChat chat = guessIlinkChat(msg, self);
  // Stored before queueing, so a reader that answers at once finds the token. An empty one leaves
  // the stored token alone.
  if (!msg.context_token.empty()) setContextToken(chat.chat_id, msg.context_token);
  InboundMessage in;
  in.platform = kPlatformWeixin;
  in.chat_type = chat.chat_type;
  in.chat_id = chat.chat_id;
  in.user_id = msg.from_user_id;
  in.user_name = msg.from_user_id;
  in.text = std::move(text);
  in.message_id = msg.message_id;
  queue(std::move(in), "message");
}

void WeixinAdapter::queue(InboundMessage m, const char* source) {
  InboundQueue q = Messages();
  // Taken before the send: m is moved from below and its strings can't be relied on for the log
  // afterwards.
  const std::string chat_type = m.chat_type, chat = HashID(m.chat_id), user = HashID(m.user_id),
                    message = HashID(m.message_id);
  const int64_t chars = codePoints(m.text);
  // No queue and a refused send end alike: a warning, and the message is dropped without a retry.
  if (!q || !q->TrySend(std::move(m))) {
    logger_.Warn("weixin message channel full");
    return;
  }
  logger_.Info("weixin inbound queued", {{"source", source},
                                         {"chat_type", chat_type},
                                         {"chat", chat},
                                         {"user", user},
                                         {"message", message},
                                         {"text_chars", chars}});
}

}  // namespace kestrune::bot::weixin
