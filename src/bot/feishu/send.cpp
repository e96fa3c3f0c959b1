// The sending half: text as a Markdown card with a plain-text fallback, the gateway's
// cards, the pending reaction and its removal, and one-off texts.
#include "base/format.h"
#include "base/strings.h"
#include "bot/feishu/api.h"
#include "bot/feishu/feishu.h"
#include "bot/hash.h"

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
  return text.find("11310") != std::string::npos || text.find("11325") != std::string::npos;
}

// nlohmann::json (not the ordered Json) writes object keys sorted, as the platform's
// own clients do.
std::string feishuTextContent(const std::string& text) {
  return nlohmann::json{{"text", text}}.dump();
}

Result<std::string> buildMarkdownCard(const std::string& text) {
  try {
    nlohmann::json card{
        {"schema", "2.0"},
        {"body", {{"elements", nlohmann::json::array({{{"tag", "markdown"}, {"content", text}}})}}}};
    return card.dump();
  } catch (const std::exception& e) {
    return Fail(Errorf("build markdown card: %s", e.what()));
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
    return Fail(Errorf("build card: %s", e.what()));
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
  return sendSDKContent(ctx, "text", feishuTextContent(msg.text), msg);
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
  if (chat_id.empty()) return Fail(Error::New("feishu chat_id is empty"));
  auto resp = (*client)->CreateMessage(ctx, "chat_id", chat_id, msg_type, content);
  if (!resp) return Fail(resp.error());
  if (!*resp) return Fail(Error::New("feishu send error: empty response"));
  const APIResponse& r = **resp;
  if (r.code != 0) return Fail(Errorf("feishu send error: %s", feishuCodeError(r.code, r.msg)));
  SendResult out;
  if (r.data.is_object() && r.data.contains("message_id") && r.data["message_id"].is_string()) {
    out.message_id = strings::Trimmed(r.data["message_id"].get<std::string>());
  }
  return out;
}

Result<std::function<void()>> FeishuAdapter::AddPendingReaction(const Context& ctx,
                                                                const std::string& message_id) {
  const std::string id = strings::Trimmed(message_id);
  if (id.empty()) return std::function<void()>();
  auto client = sdkClient();
  if (!client) return Fail(client.error());
  auto resp = (*client)->CreateReaction(ctx, id, "OnIt");
  if (!resp) return Fail(resp.error());
  if (!*resp) return Fail(Error::New("feishu reaction error: empty response"));
  const APIResponse& r = **resp;
  if (r.code != 0) return Fail(Errorf("feishu reaction error: %s", feishuCodeError(r.code, r.msg)));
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
