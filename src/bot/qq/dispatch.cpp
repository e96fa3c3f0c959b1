// Dispatch frames: the five message events become inbound messages on the session's
// queue, offered without waiting; everything else is dropped.
#include "base/strings.h"
#include "bot/qq/qq.h"

namespace kestrune::bot::qq {

namespace {

std::string Text(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// The members a dispatch must have as texts when present, as a typed decode would.
Error CheckTexts(const Json& d) {
  if (!d.is_object()) return Error::New("parse dispatch: data is not an object");
  for (const char* key : {"id", "type", "timestamp", "content", "channel_id", "guild_id", "group_openid"}) {
    auto it = d.find(key);
    if (it != d.end() && !it->is_null() && !it->is_string()) {
      return Error::New(std::string("parse dispatch: ") + key + " is not a string");
    }
  }
  if (auto it = d.find("author"); it != d.end() && !it->is_null() && !it->is_object()) {
    return Error::New("parse dispatch: author is not an object");
  }
  return {};
}

struct Route {
  const char* chat_type;
  const char* id_key;  // nullptr: the author id
};

// A channel's messages are a shared chat: their replies go to the channel, which a
// users path could not reach.
const Route* RouteOf(const std::string& type) {
  static const Route kC2C{"dm", nullptr};
  static const Route kGroup{"group", "group_openid"};
  static const Route kChannel{"guild", "channel_id"};
  static const Route kDirect{"direct", "guild_id"};
  if (type == "C2C_MESSAGE_CREATE") return &kC2C;
  if (type == "GROUP_AT_MESSAGE_CREATE") return &kGroup;
  if (type == "AT_MESSAGE_CREATE" || type == "MESSAGE_CREATE") return &kChannel;
  if (type == "DIRECT_MESSAGE_CREATE") return &kDirect;
  return nullptr;
}

}  // namespace

std::string qqAuthorID(const Json& author) {
  for (const char* key : {"user_openid", "member_openid", "union_openid", "id"}) {
    std::string id = strings::Trimmed(Text(author, key));
    if (!id.empty()) return id;
  }
  return "";
}

void QQAdapter::handleDispatch(const Json& d, const std::string& type, const InboundQueue& queue) {
  if (Error err = CheckTexts(d)) {
    logger_.Error("parse dispatch", {{"err", err}});
    return;
  }
  const Route* route = RouteOf(type);
  if (!route) {
    if (!strings::TrimSpace(type).empty()) logger_.Info("qq dispatch ignored", {{"event", type}});
    return;
  }
  const Json author = d.contains("author") && d["author"].is_object() ? d["author"] : Json::object();
  InboundMessage m;
  m.platform = kPlatformQQ;
  m.chat_type = route->chat_type;
  m.user_id = qqAuthorID(author);
  m.chat_id = route->id_key ? Text(d, route->id_key) : m.user_id;
  m.user_name = Text(author, "username");
  m.text = Text(d, "content");
  m.message_id = Text(d, "id");
  logger_.Info("qq dispatch received", {{"event", type}, {"chat_type", m.chat_type}});
  if (!queue->TrySend(std::move(m))) logger_.Warn("message channel full, dropping message");
}

}  // namespace kestrune::bot::qq
