// The sending half: each piece of a reply as one open API request, as Markdown (or
// with the keyboard) until the platform once refuses Markdown, as plain text after
// that; the pieces of a passive reply carry the adapter's message sequence numbers.
#include <cctype>

#include "base/format.h"
#include "base/strings.h"
#include "bot/qq/qq.h"

namespace kestrune::bot::qq {

namespace {

// Go's url.PathEscape, with "." and ".." escaped as well so that an id can never be
// a step of the path.
std::string PathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kKept = "-_.~$&+:=@";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  if (out == ".") return "%2E";
  if (out == "..") return "%2E%2E";
  return out;
}

}  // namespace

std::string qqSendURL(std::string_view base, std::string_view chat_type, std::string_view chat_id) {
  const std::string id = PathSegment(chat_id);
  if (chat_type == "group") return Sprintf("%s/v2/groups/%s/messages", base, id);
  if (chat_type == "guild" || chat_type == "thread") return Sprintf("%s/v2/channels/%s/messages", base, id);
  if (chat_type == "direct") return Sprintf("%s/v2/dms/%s/messages", base, id);
  return Sprintf("%s/v2/users/%s/messages", base, id);
}

Json plainBody(const std::string& piece) {
  return Json{{"content", piece}, {"msg_type", 0}};
}

Json markdownBody(const std::string& piece) {
  return Json{{"markdown", {{"content", piece}}}, {"msg_type", 2}};
}

Json keyboardBody(const std::string& piece, const InlineKeyboard& keyboard) {
  Json rows = Json::array();
  for (const auto& row : keyboard.rows) {
    Json buttons = Json::array();
    for (const auto& b : row.buttons) {
      buttons.push_back(Json{{"id", strings::Trimmed(b.id)},
                             {"render_data", {{"label", b.label}, {"style", b.style}}},
                             {"action", {{"type", 2}, {"data", b.callback_id}}}});
    }
    rows.push_back(Json{{"buttons", std::move(buttons)}});
  }
  return Json{{"content", piece}, {"msg_type", 2}, {"keyboard", {{"content", std::move(rows)}}}};
}

int64_t QQAdapter::nextMessageSeq(std::string_view reply_id) {
  if (strings::TrimSpace(reply_id).empty()) return 0;
  std::lock_guard lock(send_mu_);
  if (next_outbound_msg_seq_ <= 0) next_outbound_msg_seq_ = 1;
  return next_outbound_msg_seq_++;
}

bool QQAdapter::markdownDeliveryDisabled() {
  std::lock_guard lock(send_mu_);
  return markdown_disabled_;
}

void QQAdapter::disableMarkdownDelivery() {
  std::lock_guard lock(send_mu_);
  markdown_disabled_ = true;
}

Result<std::string> QQAdapter::sendMessagePayload(const Context& ctx, const OutboundMessage& msg, Json body) {
  auto token = getAccessToken(ctx);
  if (!token) return Fail(token.error());
  netclient::Request req;
  req.method = "POST";
  req.url = qqSendURL(openBase(), msg.chat_type, msg.chat_id);
  req.headers.Set("Authorization", "QQBot " + *token);
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("X-Union-Appid", appID());
  req.follow_redirects = false;
  req.body = body.dump();
  auto resp = http_.Do(ctx, req);
  if (!resp) return Fail(resp.error());
  // What was read before a failure is what the error shows.
  std::string text;
  char buf[16 << 10];
  while (text.size() < kResponseBodyLimit) {
    auto n = resp->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    text.append(buf, *n);
  }
  if (resp->status() >= 400) return Fail(Errorf("qq api error %d: %s", resp->status(), text));
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return Fail(Errorf("decode send response: %w",
                       Error::New(text.empty() ? "unexpected end of JSON input" : "not a JSON object")));
  }
  for (const char* key : {"id", "timestamp"}) {
    auto it = j.find(key);
    if (it != j.end() && !it->is_null() && !it->is_string()) {
      return Fail(Errorf("decode send response: %w", Error::New(std::string(key) + " is not a string")));
    }
  }
  return j.contains("id") && j["id"].is_string() ? j["id"].get<std::string>() : std::string();
}

namespace {

void AddReplyMembers(Json& body, const OutboundMessage& msg, int64_t msg_seq) {
  if (!msg.reply_to_msg_id.empty()) body["msg_id"] = msg.reply_to_msg_id;
  if (msg_seq > 0) body["msg_seq"] = msg_seq;
}

}  // namespace

Result<std::string> QQAdapter::sendMessageChunk(const Context& ctx, const OutboundMessage& msg,
                                                const std::string& piece, int64_t msg_seq) {
  Json body = msg.keyboard ? keyboardBody(piece, *msg.keyboard) : markdownBody(piece);
  AddReplyMembers(body, msg, msg_seq);
  return sendMessagePayload(ctx, msg, std::move(body));
}

Result<std::string> QQAdapter::sendPlainMessageChunk(const Context& ctx, const OutboundMessage& msg,
                                                     const std::string& piece, int64_t msg_seq) {
  Json body = plainBody(piece);
  AddReplyMembers(body, msg, msg_seq);
  return sendMessagePayload(ctx, msg, std::move(body));
}

Result<SendResult> QQAdapter::Send(const Context& ctx, const OutboundMessage& msg) {
  std::vector<std::string> pieces = splitQQMessage(normalizeQQMarkdownReply(msg.text), kMessageLimit);
  if (pieces.empty()) pieces.emplace_back();
  const size_t before = pieces.size();
  pieces = capQQPassiveReplyChunks(std::move(pieces), msg.reply_to_msg_id, msg.chat_type);
  if (pieces.size() < before) {
    logger_.Warn("qq passive reply truncated",
                 {{"chat_type", msg.chat_type}, {"chunks", before}, {"limit", pieces.size()}});
  }
  SendResult result;
  for (const auto& piece : pieces) {
    const int64_t seq = nextMessageSeq(msg.reply_to_msg_id);
    Result<std::string> sent = msg.keyboard || !markdownDeliveryDisabled()
                                   ? sendMessageChunk(ctx, msg, piece, seq)
                                   : sendPlainMessageChunk(ctx, msg, piece, seq);
    if (!sent && !msg.keyboard) {
      disableMarkdownDelivery();
      logger_.Warn("qq markdown delivery failed, retrying plain text",
                   {{"chat_type", msg.chat_type}, {"err", sent.error()}});
      sent = sendPlainMessageChunk(ctx, msg, piece, nextMessageSeq(msg.reply_to_msg_id));
    }
    if (!sent) {
      logger_.Error("qq message send failed", {{"chat_type", msg.chat_type}, {"err", sent.error()}});
      // The same text and causes, with the pieces already delivered told beside them.
      const Error& err = sent.error();
      return Fail(Error::WithDetail(err.Text(), PartialSend{result.message_id}, {err}));
    }
    result.message_id = *sent;
    logger_.Info("qq message sent",
                 {{"chat_type", msg.chat_type}, {"message_id_set", !strings::TrimSpace(*sent).empty()}});
  }
  return result;
}

}  // namespace kestrune::bot::qq
