// Replies and typing indicators. A reply carries the chat's context token; when the
// service refuses it, the token is dropped and the reply goes once more without it.
// A typing indicator carries the ticket that getconfig hands out for the chat.
#include "base/format.h"
#include "bot/refusal.h"
#include "bot/weixin/weixin.h"
#include "i18n/shown.h"

namespace kestrune::bot::weixin {
namespace {

struct ilinkAnswer {
  int64_t ret = 0;
  int64_t errcode = 0;
  std::string errmsg;
  std::string message_id;
};

Result<ilinkAnswer> decodeAnswer(std::string_view body) {
  Json j = TRY(parseIlinkJson(body));
  ilinkAnswer a;
  if (j.is_null()) return a;
  TRY(ExpectType(j, Json::value_t::object, "response"));
  TRY(GetInt(j, "ret", &a.ret));
  TRY(GetInt(j, "errcode", &a.errcode));
  TRY(GetString(j, "errmsg", &a.errmsg));
  a.message_id = TRY(ilinkString(j, "message_id"));
  return a;
}

Json baseInfo() {
  return Json{{"channel_version", kChannelVersion}};
}

}  // namespace

Result<SendResult> WeixinAdapter::Send(const Context& ctx, const OutboundMessage& msg) {
  return sendMessage(ctx, msg.chat_id, msg.text);
}

Error WeixinAdapter::SendTyping(const Context& ctx, const std::string& chat_id) {
  return sendTyping(ctx, chat_id);
}

Result<SendResult> WeixinAdapter::sendMessage(const Context& ctx, const std::string& chat_id,
                                              const std::string& text) {
  bool retry = false;
  auto first = sendOnce(ctx, chat_id, text, &retry);
  if (!retry) return first;
  return sendOnce(ctx, chat_id, text, &retry);
}

Result<SendResult> WeixinAdapter::sendOnce(const Context& ctx, const std::string& chat_id,
                                           const std::string& text, bool* retry) {
  *retry = false;
  const std::string tok = token();
  if (tok.empty()) return Fail(tokenMissingError());
  const std::string url = apiBase() + "/ilink/bot/sendmessage";
  Json m = Json::object();
  m["from_user_id"] = "";
  m["to_user_id"] = chat_id;
  m["client_id"] = Sprintf("kestrune-%d", clock().Now().UnixNano());
  m["message_type"] = 2;
  m["message_state"] = 2;
  m["item_list"] = Json::array({Json{{"type", 1}, {"text_item", {{"text", text}}}}});
  const std::string context = contextToken(chat_id);
  if (!context.empty()) m["context_token"] = context;
  Json body{{"base_info", baseInfo()}, {"msg", std::move(m)}};
  std::string answer = TRY(ilinkPOST(ctx, url, tok, body));
  ilinkAnswer a = TRY(decodeAnswer(answer));
  if (a.ret != 0 || a.errcode != 0) {
    if (!context.empty()) {
      setContextToken(chat_id, "");
      *retry = true;
    }
    return Fail(PlatformRefused(i18n::SayKeptError(i18n::text::kBotWeixinSendFailedFmt, a.ret, a.errcode, a.errmsg), 0,
                                a.errcode ? a.errcode : a.ret));
  }
  return SendResult{a.message_id, ""};
}

Result<std::string> WeixinAdapter::typingTicket(const Context& ctx, const std::string& tok, const std::string& base,
                                                const std::string& chat_id) {
  const Time now = clock().Now();
  {
    std::lock_guard lock(mu_);
    auto it = typing_tickets_.find(chat_id);
    if (it != typing_tickets_.end() && now.Sub(it->second.fetched) < kTypingTicketLife) return it->second.ticket;
  }
  Json body{{"base_info", baseInfo()}, {"ilink_user_id", chat_id}};
  const std::string context = contextToken(chat_id);
  if (!context.empty()) body["context_token"] = context;
  std::string answer = TRY(ilinkPOST(ctx, base + "/ilink/bot/getconfig", tok, body));
  Json j = TRY(parseIlinkJson(answer));
  ilinkAnswer a;
  std::string ticket;
  if (!j.is_null()) {
    TRY(ExpectType(j, Json::value_t::object, "response"));
    TRY(GetInt(j, "ret", &a.ret));
    TRY(GetInt(j, "errcode", &a.errcode));
    TRY(GetString(j, "errmsg", &a.errmsg));
    TRY(GetString(j, "typing_ticket", &ticket));
  }
  if (a.ret != 0 || a.errcode != 0 || ticket.empty()) {
    // A ticket from before still serves; without one there is nothing to send.
    std::lock_guard lock(mu_);
    if (auto it = typing_tickets_.find(chat_id); it != typing_tickets_.end()) return it->second.ticket;
    // English as the log has it; a view that shows it says it again in the reader's language.
    return Fail(PlatformRefused(
        i18n::KeptEnglishError(i18n::text::kBotWeixinTypingTicketFailedFmt, a.ret, a.errcode, a.errmsg), 0,
        a.errcode ? a.errcode : a.ret));
  }
  std::lock_guard lock(mu_);
  typing_tickets_[chat_id] = {ticket, now};
  return ticket;
}

Error WeixinAdapter::sendTyping(const Context& ctx, const std::string& chat_id) {
  const std::string tok = token();
  if (tok.empty()) return tokenMissingError();
  const std::string base = apiBase();
  auto ticket = typingTicket(ctx, tok, base, chat_id);
  if (!ticket) return ticket.error();
  Json body{{"base_info", baseInfo()}, {"ilink_user_id", chat_id}, {"typing_ticket", *ticket}, {"status", 1}};
  auto answer = ilinkPOST(ctx, base + "/ilink/bot/sendtyping", tok, body);
  if (!answer) return answer.error();
  auto a = decodeAnswer(*answer);
  if (!a) return a.error();
  if (a->ret != 0 || a->errcode != 0) {
    // A refused ticket is asked for afresh next time.
    std::lock_guard lock(mu_);
    typing_tickets_.erase(chat_id);
    return PlatformRefused(i18n::KeptEnglishError(i18n::text::kBotWeixinTypingFailedFmt, a->ret, a->errcode, a->errmsg),
                           0, a->errcode ? a->errcode : a->ret);
  }
  return {};
}

Result<SendResult> SendText(const Context& ctx, const config::WeixinBotConfig& cfg, const std::string& chat_id,
                            const std::string& text) {
  return SendTextWith(ctx, cfg, DefaultService(), chat_id, text);
}

Result<SendResult> SendTextWith(const Context& ctx, const config::WeixinBotConfig& cfg, const Service& svc,
                                const std::string& chat_id, const std::string& text) {
  WeixinAdapter one(cfg, Logger(), svc);
  // Its table stays empty, so there is no token to send, drop or save.
  one.setPersistTokens(false);
  return one.sendMessage(ctx, chat_id, text);
}

}  // namespace kestrune::bot::weixin
