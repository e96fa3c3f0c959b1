// The getupdates answer as records, and what a message record says: its text and
// which chat it belongs to.
#include "base/format.h"
#include "base/strings.h"
#include "bot/weixin/weixin.h"

namespace kestrune::bot::weixin {
namespace {

// Each member that is present must have its type; absent and null leave the default.
Error decodeMessage(const Json& j, ilinkMessage* m) {
  TRY(ExpectType(j, Json::value_t::object, "msgs"));
  m->message_id = TRY(ilinkString(j, "message_id"));
  TRY(GetString(j, "from_user_id", &m->from_user_id));
  TRY(GetString(j, "to_user_id", &m->to_user_id));
  TRY(GetString(j, "group_id", &m->group_id));
  TRY(GetString(j, "room_id", &m->room_id));
  TRY(GetString(j, "chat_room_id", &m->chat_room_id));
  TRY(GetString(j, "context_token", &m->context_token));
  TRY(GetInt(j, "message_type", &m->message_type));
  TRY(GetInt(j, "msg_type", &m->msg_type));
  Json items;
  TRY(GetValue(j, "item_list", &items));
  if (items.is_null()) return {};
  TRY(ExpectType(items, Json::value_t::array, "item_list"));
  for (const Json& it : items) {
    if (it.is_null()) {
      m->item_list.emplace_back();
      continue;
    }
    TRY(ExpectType(it, Json::value_t::object, "item_list"));
    ilinkMessage::Item item;
    TRY(GetInt(it, "type", &item.type));
    Json text_item;
    TRY(GetValue(it, "text_item", &text_item));
    if (!text_item.is_null()) {
      TRY(ExpectType(text_item, Json::value_t::object, "text_item"));
      TRY(GetString(text_item, "text", &item.text));
    }
    m->item_list.push_back(std::move(item));
  }
  return {};
}

Error decodeUpdate(const Json& j, ilinkUpdate* u) {
  TRY(ExpectType(j, Json::value_t::object, "updates"));
  TRY(GetInt(j, "update_id", &u->update_id));
  TRY(GetString(j, "update_type", &u->update_type));
  Json m;
  TRY(GetValue(j, "message", &m));
  if (m.is_null()) return {};
  TRY(ExpectType(m, Json::value_t::object, "message"));
  u->message.message_id = TRY(ilinkString(m, "message_id"));
  TRY(GetString(m, "chat_id", &u->message.chat_id));
  TRY(GetString(m, "chat_type", &u->message.chat_type));
  TRY(GetString(m, "text", &u->message.text));
  TRY(GetInt(m, "timestamp", &u->message.timestamp));
  Json from;
  TRY(GetValue(m, "from", &from));
  if (!from.is_null()) {
    TRY(ExpectType(from, Json::value_t::object, "from"));
    TRY(GetString(from, "user_id", &u->message.from_user_id));
    TRY(GetString(from, "user_name", &u->message.from_user_name));
  }
  return {};
}

template <class T>
Error decodeList(const Json& j, std::string_view key, std::vector<T>* out, Error (*one)(const Json&, T*)) {
  Json list;
  TRY(GetValue(j, key, &list));
  if (list.is_null()) return {};
  TRY(ExpectType(list, Json::value_t::array, key));
  for (const Json& e : list) {
    T v;
    if (!e.is_null()) TRY(one(e, &v));
    out->push_back(std::move(v));
  }
  return {};
}

}  // namespace

Result<ilinkResponse> decodeIlinkResponse(std::string_view body) {
  Json j = TRY(parseIlinkJson(body));
  if (j.is_null()) return ilinkResponse{};
  TRY(ExpectType(j, Json::value_t::object, "response"));
  ilinkResponse r;
  TRY(GetInt(j, "ret", &r.ret));
  TRY(GetInt(j, "errcode", &r.errcode));
  TRY(GetString(j, "errmsg", &r.errmsg));
  TRY(decodeList<ilinkUpdate>(j, "updates", &r.updates, decodeUpdate));
  TRY(decodeList<ilinkMessage>(j, "msgs", &r.msgs, decodeMessage));
  TRY(GetBool(j, "has_more", &r.has_more));
  TRY(GetString(j, "context_token", &r.context_token));
  TRY(GetString(j, "get_updates_buf", &r.get_updates_buf));
  TRY(GetInt(j, "longpolling_timeout_ms", &r.longpolling_timeout_ms));
  return r;
}

std::string extractIlinkText(const std::vector<ilinkMessage::Item>& items) {
  std::vector<std::string> texts;
  for (const auto& it : items) {
    if (it.type == 1 && !it.text.empty()) texts.push_back(it.text);
  }
  return std::string(strings::TrimSpace(strings::Join(texts, "\n")));
}

ilinkChat guessIlinkChat(const ilinkMessage& msg, const std::string& self) {
  if (!msg.group_id.empty()) return {"group", msg.group_id};
  if (!msg.room_id.empty() || !msg.chat_room_id.empty()) {
    return {"group", msg.room_id.empty() ? msg.chat_room_id : msg.room_id};
  }
  // The older records said a group by a type-1 message to someone else; the
  // service's message_type says who sent it and nothing about the chat.
  if (msg.message_type == 0 && !msg.to_user_id.empty() && msg.to_user_id != self && msg.msg_type == 1)
    return {"group", msg.to_user_id};
  return {"dm", msg.from_user_id};
}

}  // namespace kestrune::bot::weixin
