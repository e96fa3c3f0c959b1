// The sending half: each piece of a reply as one open API request, as Markdown (with
// the keyboard when there is one), as plain text when the platform refuses that
// Markdown (for good only when it says Markdown is off for the bot); the pieces of a
// passive reply carry the adapter's message sequence numbers and are held to what the
// platform takes for one message.
#include <cctype>

#include "base/format.h"
#include "base/strings.h"
#include "bot/qq/qq.h"
#include "bot/refusal.h"
#include "i18n/shown.h"
#include "i18n/shown_texts.h"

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
  // Guild channels and guild direct messages live outside the v2 paths.
  if (chat_type == "group") return Sprintf("%s/v2/groups/%s/messages", base, id);
  if (chat_type == "guild" || chat_type == "thread") return Sprintf("%s/channels/%s/messages", base, id);
  if (chat_type == "direct") return Sprintf("%s/dms/%s/messages", base, id);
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
      // A command button puts its data in the user's input box and, with enter, sends
      // it at once: the press arrives as the user's message, which the gateway reads.
      buttons.push_back(Json{{"id", strings::Trimmed(b.id)},
                             {"render_data", {{"label", b.label}, {"visited_label", b.label},
                                              {"style", b.style == 1 ? 1 : 0}}},
                             {"action", {{"type", 2},
                                         {"permission", {{"type", 2}}},
                                         {"data", b.callback_id},
                                         {"enter", true},
                                         {"unsupport_tips", i18n::SayF(i18n::text::kBotSendToUseFmt, b.callback_id)}}}});
    }
    rows.push_back(Json{{"buttons", std::move(buttons)}});
  }
  Json body = markdownBody(piece);
  body["keyboard"] = {{"content", {{"rows", std::move(rows)}}}};
  return body;
}

namespace {

// What the open API said about a refused request: the HTTP status and its own code.
struct APIRefusal {
  int status = 0;
  int64_t code = 0;
};

int64_t RefusalCode(const Error& err) {
  const APIRefusal* r = err ? err.As<APIRefusal>() : nullptr;
  return r ? r->code : 0;
}

// The platform refused the Markdown of this piece: it goes again as plain text.
bool MarkdownRefused(int64_t code) {
  return code == 50037 || code == 50055 || code == 50056 || code == 50057;
}

// The platform refused the keyboard: the piece goes again without it.
bool KeyboardRefused(int64_t code) {
  return code >= 304036 && code <= 304040;
}

// Accepted, and held for the platform's audit before it shows.
bool HeldForAudit(int64_t code) {
  return code == 304023 || code == 304024;
}

constexpr auto kPassiveWindow = std::chrono::hours(1);

}  // namespace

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
  // The platform takes UTF-8 JSON only: bytes of an answer that are no UTF-8 (a tool's
  // binary output quoted) go as U+FFFD, so the rest of the answer still reaches the chat
  // instead of the send throwing.
  req.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  auto resp = http_.Do(ctx, req);
  if (!resp) return Fail(i18n::KeptTransportError(resp.error()));
  // What was read before a failure is what the error shows.
  std::string text;
  char buf[16 << 10];
  while (text.size() < kResponseBodyLimit) {
    auto n = resp->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    text.append(buf, *n);
  }
  Json j = Json::parse(text, nullptr, false);
  const int64_t code = j.is_object() && j.contains("code") && j["code"].is_number_integer() ? j["code"].get<int64_t>() : 0;
  if (resp->status() >= 400 || (code != 0 && !HeldForAudit(code) && !(j.contains("id") && j["id"].is_string()))) {
    // Kept, beneath the refusal's codes: the failure stays with the connection's
    // health and is said again whenever the bots page reads it.
    const Error said = i18n::SayKeptError(i18n::text::kBotQQAPIErrorFmt, resp->status(), text);
    return Fail(Error::WithDetail(said.Text(), APIRefusal{resp->status(), code}, {PlatformRefused(said, resp->status(), code)}));
  }
  if (j.is_discarded() || !j.is_object()) {
    // Kept, as the refusals above: the row says it again in the language of each read.
    return Fail(i18n::SayKeptError(text.empty() ? i18n::text::kBotQQSendAnswerEmpty
                                                : i18n::text::kBotQQSendAnswerNotObject));
  }
  if (HeldForAudit(code)) return std::string();
  if (auto it = j.find("id"); it != j.end() && !it->is_null() && !it->is_string()) {
    return Fail(i18n::SayKeptError(i18n::text::kBotQQSendAnswerBadID));
  }
  // The v2 paths answer the time as a number, the guild paths as text: both are fine.
  if (auto it = j.find("timestamp"); it != j.end() && !it->is_null() && !it->is_string() && !it->is_number()) {
    return Fail(i18n::SayKeptError(i18n::text::kBotQQSendAnswerBadTimestamp));
  }
  return j.contains("id") && j["id"].is_string() ? j["id"].get<std::string>() : std::string();
}

size_t QQAdapter::passiveRepliesLeft(const OutboundMessage& msg) {
  if (!qqUsesPassiveReplyLimit(msg.reply_to_msg_id, msg.chat_type)) return SIZE_MAX;
  const size_t limit = msg.chat_type == "dm" ? endpoints_.passive_limit_dm : endpoints_.passive_limit_group;
  const Time now = endpoints_.clock ? endpoints_.clock->Now() : SystemClock().Now();
  std::lock_guard lock(send_mu_);
  for (auto it = passive_sent_.begin(); it != passive_sent_.end();) {
    it = now.Sub(it->second.first) > kPassiveWindow ? passive_sent_.erase(it) : std::next(it);
  }
  auto it = passive_sent_.find(msg.reply_to_msg_id);
  const size_t sent = it == passive_sent_.end() ? 0 : it->second.sent;
  return sent >= limit ? 0 : limit - sent;
}

void QQAdapter::countPassiveReply(const OutboundMessage& msg) {
  if (!qqUsesPassiveReplyLimit(msg.reply_to_msg_id, msg.chat_type)) return;
  const Time now = endpoints_.clock ? endpoints_.clock->Now() : SystemClock().Now();
  std::lock_guard lock(send_mu_);
  auto& c = passive_sent_[msg.reply_to_msg_id];
  if (c.sent++ == 0) c.first = now;
}

void QQAdapter::exhaustPassiveReplies(const OutboundMessage& msg) {
  const Time now = endpoints_.clock ? endpoints_.clock->Now() : SystemClock().Now();
  std::lock_guard lock(send_mu_);
  auto& c = passive_sent_[msg.reply_to_msg_id];
  if (c.sent == 0) c.first = now;
  c.sent = SIZE_MAX / 2;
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
  const size_t left = passiveRepliesLeft(msg);
  if (left == 0) {
    const Error err = i18n::SayKeptError(i18n::text::kBotQQNoMoreReplies);
    logger_.Error("qq message send failed", {{"chat_type", msg.chat_type}, {"err", err}});
    return Fail(Error::WithDetail(err.Text(), PartialSend{}, {err}));
  }
  pieces = capQQChunks(std::move(pieces), left,
                       msg.chat_type == "dm" ? endpoints_.passive_limit_dm : endpoints_.passive_limit_group);
  if (pieces.size() < before) {
    logger_.Warn("qq passive reply truncated",
                 {{"chat_type", msg.chat_type}, {"chunks", before}, {"limit", pieces.size()}});
  }
  SendResult result;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::string& piece = pieces[i];
    const int64_t seq = nextMessageSeq(msg.reply_to_msg_id);
    Result<std::string> sent = msg.keyboard || !markdownDeliveryDisabled()
                                   ? sendMessageChunk(ctx, msg, piece, seq)
                                   : sendPlainMessageChunk(ctx, msg, piece, seq);
    if (!sent && msg.keyboard && KeyboardRefused(RefusalCode(sent.error()))) {
      logger_.Warn("qq keyboard refused, retrying without it", {{"chat_type", msg.chat_type}, {"err", sent.error()}});
      OutboundMessage bare = msg;
      bare.keyboard.reset();
      sent = sendMessageChunk(ctx, bare, piece, nextMessageSeq(msg.reply_to_msg_id));
    }
    if (!sent && MarkdownRefused(RefusalCode(sent.error()))) {
      // Only "Markdown is not allowed for this bot" holds for later replies; the
      // other refusals are about this piece.
      if (RefusalCode(sent.error()) == 50056) disableMarkdownDelivery();
      logger_.Warn("qq markdown delivery failed, retrying plain text",
                   {{"chat_type", msg.chat_type}, {"err", sent.error()}});
      sent = sendPlainMessageChunk(ctx, msg, piece, nextMessageSeq(msg.reply_to_msg_id));
    }
    if (!sent && RefusalCode(sent.error()) == kCodePassiveLimit) {
      // The platform counts fewer replies than we did: nothing more can go to this
      // message, and the person is told how much of the answer is missing.
      exhaustPassiveReplies(msg);
      const Error err =
          i18n::SayKeptError(i18n::text::kBotQQReplyLimitFmt, pieces.size() - i, pieces.size(), sent.error());
      logger_.Error("qq message send failed", {{"chat_type", msg.chat_type}, {"err", err}});
      return Fail(Error::WithDetail(err.Text(), PartialSend{result.message_id}, {err}));
    }
    if (!sent) {
      logger_.Error("qq message send failed", {{"chat_type", msg.chat_type}, {"err", sent.error()}});
      // The same text and causes, with the pieces already delivered told beside them.
      const Error& err = sent.error();
      return Fail(Error::WithDetail(err.Text(), PartialSend{result.message_id}, {err}));
    }
    countPassiveReply(msg);
    result.message_id = *sent;
    logger_.Info("qq message sent",
                 {{"chat_type", msg.chat_type}, {"message_id_set", !strings::TrimSpace(*sent).empty()}});
  }
  return result;
}

}  // namespace kestrune::bot::qq
