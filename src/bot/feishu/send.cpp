// The sending half: text as a Markdown card with a plain-text fallback (in pieces when
// the text is over the platform's text size), the gateway's cards, the pending
// reaction and its removal, and one-off texts.
#include "base/format.h"
#include "base/strings.h"
#include "bot/feishu/api.h"
#include "bot/feishu/feishu.h"
#include "bot/hash.h"
#include "bot/refusal.h"
#include "i18n/shown.h"
#include "textutil/graphemes.h"

namespace kestrune::bot::feishu {

std::string feishuCodeError(int64_t code, std::string_view msg) {
  std::string text = strings::Trimmed(msg);
  if (text.empty()) text = "unknown error";
  if (code != 0) return Sprintf("%s (code %d)", text, code);
  return text;
}

bool isCardLimitError(const Error& err) {
  if (!err) return false;
  const std::string text = err.Text();
  // 230025 is the platform's code for a body over its size limit (30 KB for a card,
  // 150 KB for a text) and 230099 for a card it could not build; the older 11310 and
  // 11325 still count.
  for (const char* code : {"11310", "11325", "(code 230025)", "(code 230099)"}) {
    if (text.find(code) != std::string::npos) return true;
  }
  return false;
}

bool isBodyTooLargeError(const Error& err) {
  return err && err.Text().find("(code 230025)") != std::string::npos;
}

namespace {

// The size of the create-message body that would carry piece as a text.
size_t textBodySize(const std::string& chat_id, std::string_view piece) {
  const nlohmann::json body{
      {"receive_id", chat_id}, {"msg_type", "text"}, {"content", feishuTextContent(std::string(piece))}};
  return body.dump().size();
}

// Where to end a piece of at most fit bytes: after the last paragraph break, line
// break or blank in its second half, else at fit (a cluster boundary).
size_t naturalEnd(std::string_view rest, size_t fit) {
  if (fit >= rest.size()) return rest.size();
  const std::string_view head = rest.substr(0, fit);
  for (std::string_view mark : {std::string_view("\n\n"), std::string_view("\n"), std::string_view(" ")}) {
    const size_t at = head.rfind(mark);
    if (at != std::string_view::npos && at + mark.size() > fit / 2) return at + mark.size();
  }
  return fit;
}

}  // namespace

std::vector<std::string> splitFeishuText(std::string_view text, const std::string& chat_id, size_t body_limit) {
  std::vector<std::string> pieces;
  std::string_view rest = text;
  while (!rest.empty()) {
    if (textBodySize(chat_id, rest) <= body_limit) {
      pieces.emplace_back(rest);
      break;
    }
    // Escaping makes a body longer than its text; shrink the guess by the overshoot
    // until the body fits.
    size_t guess = std::min(rest.size(), body_limit);
    std::string fit;
    for (;;) {
      fit = textutil::FitGraphemeBytes(rest, static_cast<int>(std::min<size_t>(guess, INT32_MAX)));
      const size_t size = textBodySize(chat_id, fit);
      if (size <= body_limit || fit.size() <= 1) break;
      guess = std::max<size_t>(1, fit.size() * body_limit / size * 98 / 100);
    }
    const size_t end = naturalEnd(rest, fit.size());
    pieces.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  return pieces;
}

// nlohmann::json (not the ordered Json) writes object keys sorted, as the platform's
// own clients do. The platform takes UTF-8 JSON only: bytes of an answer that are no
// UTF-8 (a tool's binary output quoted) go as U+FFFD, so the rest of the answer still
// reaches the chat instead of the whole send failing.
std::string feishuTextContent(const std::string& text) {
  return nlohmann::json{{"text", text}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// What the JSON writer threw, in its own words for the log and an English reader: text
// that is not UTF-8 (the writer's type error 316) is the one way a card of texts fails.
Error cardWriterError(const std::exception& e) {
  const auto* json_error = dynamic_cast<const nlohmann::json::exception*>(&e);
  const bool not_utf8 = json_error != nullptr && json_error->id == 316;
  return i18n::KeptLibraryWords(
      e.what(), not_utf8 ? i18n::text::kBotFeishuCardNotUTF8 : i18n::text::kBotFeishuCardNotJSON);
}

}  // namespace

Result<std::string> buildMarkdownCard(const std::string& text) {
  try {
    nlohmann::json card{
        {"schema", "2.0"},
        {"body", {{"elements", nlohmann::json::array({{{"tag", "markdown"}, {"content", text}}})}}}};
    return card.dump();
  } catch (const std::exception& e) {
    return Fail(i18n::KeptEnglishError(i18n::text::kBotFeishuBuildMarkdownCardFmt, cardWriterError(e)));
  }
}

Result<std::string> buildGatewayCard(const InteractiveCard& card) {
  try {
    nlohmann::json elements = nlohmann::json::array();
    for (const auto& el : card.elements) {
      nlohmann::json e{{"tag", el.tag}};
      if (!el.content.empty()) e["content"] = el.content;
      const nlohmann::json extra = nlohmann::json::parse(el.extra.dump());
      if (el.tag == "action" && extra.is_object() && extra.contains("actions")) {
        e["actions"] = extra["actions"];
      } else if (extra.is_object()) {
        for (const auto& [k, v] : extra.items()) e[k] = v;
      }
      elements.push_back(std::move(e));
    }
    nlohmann::json out{{"header", {{"title", {{"tag", "plain_text"}, {"content", card.header}}}}},
                       {"elements", std::move(elements)}};
    return out.dump();
  } catch (const std::exception& e) {
    // Kept: a card that cannot go is a send's failure, which the bots page says again.
    return Fail(i18n::KeptEnglishError(i18n::text::kBotFeishuBuildCardFmt, cardWriterError(e)));
  }
}

Result<std::shared_ptr<APIClient>> FeishuAdapter::sdkClient() {
  std::lock_guard lock(client_mu_);
  if (client_) return client_;
  auto secret = appSecret();
  if (!secret) return Fail(secret.error());
  APIClientOptions o;
  o.app_id = cfg_.app_id;
  o.app_secret = *secret;
  o.base_url = openBase();
  client_ = std::make_shared<APIClient>(std::move(o));
  return client_;
}

Result<SendResult> FeishuAdapter::Send(const Context& ctx, const OutboundMessage& msg) {
  return sendMessage(ctx, msg);
}

Result<SendResult> FeishuAdapter::sendMessage(const Context& ctx, const OutboundMessage& msg) {
  if (msg.card) return sendCard(ctx, msg);
  auto card = buildMarkdownCard(msg.text);
  if (!card) {
    logger_.Warn("build markdown card failed, falling back to text", {{"err", card.error()}});
    return sendSDKContent(ctx, "text", feishuTextContent(msg.text), msg);
  }
  auto sent = sendSDKContent(ctx, "interactive", *card, msg);
  if (sent || !isCardLimitError(sent.error())) return sent;
  logger_.Warn("card send failed (size limit), retrying as text", {{"err", sent.error()}});
  return sendTextPieces(ctx, msg);
}

Result<SendResult> FeishuAdapter::sendTextPieces(const Context& ctx, const OutboundMessage& msg) {
  const std::vector<std::string> pieces = splitFeishuText(msg.text, strings::Trimmed(msg.chat_id), kTextBodyLimit);
  if (pieces.size() > 1) logger_.Info("feishu text split", {{"pieces", static_cast<int64_t>(pieces.size())}});
  SendResult last;
  for (const std::string& piece : pieces.empty() ? std::vector<std::string>{""} : pieces) {
    last = TRY(sendTextPiece(ctx, msg, piece, 0));
  }
  return last;
}

Result<SendResult> FeishuAdapter::sendTextPiece(const Context& ctx, const OutboundMessage& msg,
                                                std::string_view piece, int depth) {
  auto sent = sendSDKContent(ctx, "text", feishuTextContent(std::string(piece)), msg);
  // The platform may measure a body otherwise than we do: a piece it still finds too
  // large goes again as two halves, so nothing of the reply is lost.
  if (sent || !isBodyTooLargeError(sent.error()) || depth >= 8 || piece.size() < 2) return sent;
  const std::string first = textutil::FitGraphemeBytes(piece, static_cast<int>(piece.size() / 2));
  const size_t end = first.empty() || first.size() >= piece.size() ? piece.size() / 2 : naturalEnd(piece, first.size());
  TRY(sendTextPiece(ctx, msg, piece.substr(0, end), depth + 1));
  return sendTextPiece(ctx, msg, piece.substr(end), depth + 1);
}

Result<SendResult> FeishuAdapter::sendCard(const Context& ctx, const OutboundMessage& msg) {
  auto content = buildGatewayCard(*msg.card);
  if (!content) return Fail(content.error());
  return sendSDKContent(ctx, "interactive", *content, msg);
}

Result<SendResult> FeishuAdapter::sendSDKContent(const Context& ctx, const std::string& msg_type,
                                                 const std::string& content, const OutboundMessage& msg) {
  auto client = sdkClient();
  if (!client) return Fail(client.error());
  const std::string chat_id = strings::Trimmed(msg.chat_id);
  // Kept errors: a send's failure stays with the connection's health and is said
  // again whenever the bots page reads it. The platform's words and code go in as
  // they came, and the code is what the card fallback looks for.
  if (chat_id.empty()) return Fail(i18n::SayKeptError(i18n::text::kBotFeishuChatIDEmpty));
  auto resp = (*client)->CreateMessage(ctx, "chat_id", chat_id, msg_type, content);
  if (!resp) return Fail(resp.error());
  if (!*resp) return Fail(i18n::SayKeptError(i18n::text::kBotFeishuSendEmpty));
  const APIResponse& r = **resp;
  if (r.code != 0)
    return Fail(PlatformRefused(i18n::SayKeptError(i18n::text::kBotFeishuSendFailedFmt, feishuCodeError(r.code, r.msg)), 0, r.code));
  SendResult out;
  if (r.data.is_object() && r.data.contains("message_id") && r.data["message_id"].is_string()) {
    out.message_id = strings::Trimmed(r.data["message_id"].get<std::string>());
  }
  return out;
}

namespace {

// The words feishuCodeError gives in English, by an entry that says in Chinese, too,
// that the platform gave no reason.
Error reactionRefusal(int64_t code, std::string_view msg) {
  const std::string said = strings::Trimmed(msg);
  if (said.empty()) return i18n::KeptEnglishError(i18n::text::kBotFeishuReactionRefusedSilentFmt, code);
  return i18n::KeptEnglishError(i18n::text::kBotFeishuReactionRefusedFmt, said, code);
}

}  // namespace

Result<std::function<void()>> FeishuAdapter::AddPendingReaction(const Context& ctx,
                                                                const std::string& message_id) {
  const std::string id = strings::Trimmed(message_id);
  if (id.empty()) return std::function<void()>();
  auto client = sdkClient();
  if (!client) return Fail(client.error());
  auto resp = (*client)->CreateReaction(ctx, id, "OnIt");
  if (!resp) return Fail(resp.error());
  // Kept in English for the log; said again in the reader's words, the platform's own
  // words as they came.
  if (!*resp) return Fail(i18n::KeptEnglishError(i18n::text::kBotFeishuReactionEmpty));
  const APIResponse& r = **resp;
  if (r.code != 0) return Fail(PlatformRefused(reactionRefusal(r.code, r.msg), 0, r.code));
  std::string reaction_id;
  if (r.data.is_object() && r.data.contains("reaction_id") && r.data["reaction_id"].is_string()) {
    reaction_id = r.data["reaction_id"].get<std::string>();
  }
  if (reaction_id.empty()) return std::function<void()>();
  // The removal may run long after the message's context ended, even after Stop: it
  // keeps what it needs and works under a context of its own.
  std::function<void()> removal = [c = *client, id, reaction_id, logger = logger_] {
    auto done = c->DeleteReaction(Context::Background(), id, reaction_id);
    if (!done)
      logger.Warn("feishu reaction cleanup failed", {{"message", HashID(id)}, {"err", done.error()}});
  };
  return removal;
}

Result<SendResult> SendTextVia(const Context& ctx, const config::FeishuBotConfig& cfg,
                               const Endpoints& endpoints, const std::string& chat_id,
                               const std::string& text) {
  FeishuAdapter once(cfg, Logger(), endpoints);
  OutboundMessage msg;
  msg.chat_id = chat_id;
  msg.text = text;
  return once.sendMessage(ctx, msg);
}

Result<SendResult> SendText(const Context& ctx, const config::FeishuBotConfig& cfg,
                            const std::string& chat_id, const std::string& text) {
  return SendTextVia(ctx, cfg, DefaultEndpoints(), chat_id, text);
}

}  // namespace kestrune::bot::feishu
