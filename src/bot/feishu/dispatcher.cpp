/*
 * Parses one platform payload and picks its handler from the type in its header. The steps run in
 * a fixed order: refusal of encrypted bodies, the token check, the message handler, the card
 * handler, the ignored set, and last an error. Decoding of message events is lenient, since a
 * missing or mistyped member is left empty and never fails the event.
 */
#include "bot/feishu/dispatcher.h"

#include <openssl/crypto.h>

namespace kestrune::bot::feishu {

namespace {

std::optional<std::string> OptText(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The length test must come first, because CRYPTO_memcmp reads want.size() bytes from both
// buffers. Its running time does not depend on where they differ.
bool DispatchTokenMatches(const std::string& want, const std::string& got) {
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

}  // namespace

ReceiveEvent DecodeReceiveEvent(const nlohmann::json& doc) {
  ReceiveEvent ev;
  ev.raw = doc;
  const nlohmann::json empty = nlohmann::json::object();
  const auto& header = doc.is_object() && doc.contains("header") ? doc["header"] : empty;
  ev.event_id = OptText(header, "event_id").value_or("");
  ev.event_type = OptText(header, "event_type").value_or("");
  // The ids read above are still returned when the event body is missing.
  if (!doc.is_object() || !doc.contains("event") || !doc["event"].is_object()) return ev;
  const auto& event = doc["event"];
  if (auto it = event.find("sender"); it != event.end() && it->is_object()) {
    ReceiveEvent::Sender s;
    if (auto id = it->find("sender_id"); id != it->end() && id->is_object()) {
      s.open_id = OptText(*id, "open_id");
      s.union_id = OptText(*id, "union_id");
      s.user_id = OptText(*id, "user_id");
    }
    ev.sender = s;
  }
  if (auto it = event.find("message"); it != event.end() && it->is_object()) {
    ev.has_message = true;
    auto& m = ev.message;
    m.message_id = OptText(*it, "message_id");
    m.chat_id = OptText(*it, "chat_id");
    m.thread_id = OptText(*it, "thread_id");
    m.chat_type = OptText(*it, "chat_type");
    m.message_type = OptText(*it, "message_type");
    m.content = OptText(*it, "content");
    // Just the number of mentions is kept; the entries stay reachable through raw.
    if (auto men = it->find("mentions"); men != it->end() && men->is_array()) m.mentions = men->size();
  }
  return ev;
}

Result<std::string> EventDispatcher::Do(std::string_view payload) const {
  nlohmann::json doc = nlohmann::json::parse(payload, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return Fail(Error::New("feishu event: payload is not a JSON object"));
  if (doc.contains("encrypt"))
    return Fail(Error::New("feishu event: encrypted payload, and no encrypt key is set"));
  // Without a header object the top level stands in, so {"type":"card.action.trigger","token":"x"}
  // still yields its type and token.
  const nlohmann::json& header = doc.contains("header") ? doc["header"] : doc;
  const std::string type = OptText(header, "event_type").value_or(OptText(header, "type").value_or(""));
  // A missing token reads as "" and so fails whenever one is configured.
  if (!token_.empty() && !DispatchTokenMatches(token_, OptText(header, "token").value_or(""))) {
    return Fail(Errorf("feishu event %q: verification token mismatch", type));
  }
  // With no handler set, the type falls through to the ignored set and then to the error.
  if (type == kEventMessageReceive && on_message_) {
    on_message_(DecodeReceiveEvent(doc));
    return std::string();
  }
  if (type == kCallbackCardAction && on_card_) {
    const CardToast toast = on_card_(payload);
    return nlohmann::json{{"toast", {{"type", toast.type}, {"content", toast.content}}}}.dump();
  }
  if (ignored_.count(type)) return std::string();
  return Fail(Errorf("feishu event %q: no handler", type));
}

}  // namespace kestrune::bot::feishu
