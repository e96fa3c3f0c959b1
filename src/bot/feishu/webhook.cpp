// The webhook server: one route, the URL-verification handshake, the verification
// token on every request, and the message events it decodes itself.
#include <httplib.h>
#include <openssl/crypto.h>

#include <atomic>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "bot/feishu/dispatcher.h"
#include "bot/feishu/feishu.h"
#include "bot/hash.h"

namespace kestrune::bot::feishu {

namespace {

std::string WebhookText(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Whether every listed member is a text (or absent/null): a decoder into the typed
// record fails on anything else.
bool TextsOnly(const nlohmann::json& obj, std::initializer_list<const char*> keys) {
  if (obj.is_null()) return true;
  if (!obj.is_object()) return false;
  for (const char* k : keys) {
    auto it = obj.find(k);
    if (it != obj.end() && !it->is_string() && !it->is_null()) return false;
  }
  return true;
}

const nlohmann::json& WebhookMember(const nlohmann::json& obj, const char* key) {
  static const nlohmann::json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

using Answer = FeishuAdapter::WebhookAnswer;

Answer Forbidden() {
  return {403, "", "forbidden"};
}
Answer BadRequest() {
  return {400, "", "bad request"};
}

}  // namespace

bool FeishuAdapter::verificationTokenValid(std::string_view token) const {
  const std::string& want = cfg_.verification_token;
  if (want.empty() || token.size() != want.size()) return false;
  return CRYPTO_memcmp(token.data(), want.data(), want.size()) == 0;
}

FeishuAdapter::WebhookAnswer FeishuAdapter::handleWebhook(std::string_view body) {
  return handleWebhookFor(body, Messages());
}

FeishuAdapter::WebhookAnswer FeishuAdapter::handleWebhookFor(std::string_view body,
                                                             const InboundQueue& queue) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  const bool object = !doc.is_discarded() && doc.is_object();
  if (object && TextsOnly(doc, {"type", "token", "challenge"}) &&
      WebhookText(doc, "type") == "url_verification") {
    if (!verificationTokenValid(WebhookText(doc, "token"))) return Forbidden();
    return {200, "application/json", MustMarshal(Json{{"challenge", WebhookText(doc, "challenge")}}) + "\n"};
  }
  const nlohmann::json& header = WebhookMember(doc, "header");
  if (!object || !TextsOnly(doc, {"schema"}) ||
      !TextsOnly(header, {"event_id", "event_type", "token", "create_time"})) {
    return BadRequest();
  }
  if (!verificationTokenValid(WebhookText(header, "token"))) return Forbidden();
  if (!handleCardActionInto(body, queue)) handleWSEvent(body, queue);
  return {200, "", ""};
}

void FeishuAdapter::handleWSEvent(std::string_view body, const InboundQueue& queue) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return;
  const auto& header = WebhookMember(doc, "header");
  if (markSeen(WebhookText(header, "event_id"))) return;
  if (WebhookText(header, "event_type") != kEventMessageReceive) return;
  const auto& event = WebhookMember(doc, "event");
  const auto& sender = WebhookMember(event, "sender");
  const auto& sender_id = WebhookMember(sender, "sender_id");
  const auto& message = WebhookMember(event, "message");
  const auto& mentions = WebhookMember(message, "mentions");
  if (!event.is_object() || !TextsOnly(sender, {}) ||
      !TextsOnly(sender_id, {"open_id", "union_id", "user_id"}) ||
      !TextsOnly(message, {"message_id", "chat_id", "thread_id", "chat_type", "message_type", "content"}) ||
      !(mentions.is_array() || mentions.is_null())) {
    return;
  }
  const std::string message_id = WebhookText(message, "message_id"),
                    chat_id = WebhookText(message, "chat_id");
  const std::string chat_type = WebhookText(message, "chat_type"),
                    msg_type = WebhookText(message, "message_type");
  if (msg_type != "text") {
    logger_.Info("feishu message ignored", {{"reason", "non_text"},
                                            {"msg_type", msg_type},
                                            {"chat_type", chat_type},
                                            {"message", HashID(message_id)}});
    return;
  }
  nlohmann::json content = nlohmann::json::parse(WebhookText(message, "content"), nullptr, false);
  if (content.is_discarded() || !TextsOnly(content, {"text"})) {
    logger_.Warn("feishu message ignored", {{"reason", "bad_content"},
                                            {"message", HashID(message_id)},
                                            {"err", "content is not a text object"}});
    return;
  }
  const bool group = chat_type == "group" || chat_type == "topic_group";
  if (group && cfg_.require_mention && mentions.empty()) {
    logger_.Info("feishu message ignored",
                 {{"reason", "missing_mention"}, {"chat", HashID(chat_id)}, {"message", HashID(message_id)}});
    return;
  }
  InboundMessage in;
  in.platform = kPlatformFeishu;
  in.chat_type = group ? "group" : "dm";
  in.chat_id = chat_id;
  in.user_id = WebhookText(sender_id, "open_id");
  in.user_name = in.user_id;
  in.text = WebhookText(content, "text");
  in.message_id = message_id;
  offer(queue, std::move(in), "feishu message channel full", true);
}

void FeishuAdapter::runWebhook(const Context& ctx, const InboundQueue& queue) {
  const int64_t port = cfg_.webhook_port == 0 ? kDefaultWebhookPort : cfg_.webhook_port;
  httplib::Server server;
  // The body is read through a receiver that keeps at most the limit, so an over-long
  // body is cut (and then fails to decode) rather than answered 413 or held whole.
  auto with_body = [this, queue](const httplib::Request&, httplib::Response& res,
                                 const httplib::ContentReader& reader) {
    std::string body;
    reader([&](const char* data, size_t len) {
      const size_t room = kWebhookBodyLimit - body.size();
      body.append(data, std::min(len, room));
      return len <= room;
    });
    auto a = handleWebhookFor(body, queue);
    res.status = a.status;
    res.set_content(a.body, a.content_type.empty() ? "text/plain; charset=utf-8" : a.content_type.c_str());
  };
  auto without_body = [this, queue](const httplib::Request& req, httplib::Response& res) {
    auto a = handleWebhookFor(std::string_view(req.body).substr(0, kWebhookBodyLimit), queue);
    res.status = a.status;
    res.set_content(a.body, a.content_type.empty() ? "text/plain; charset=utf-8" : a.content_type.c_str());
  };
  const char* route = "/feishu/event";
  server.Post(route, with_body);
  server.Put(route, with_body);
  server.Patch(route, with_body);
  server.Delete(route, with_body);
  server.Get(route, without_body);
  server.Options(route, without_body);
  if (!server.bind_to_port("0.0.0.0", static_cast<int>(port))) {
    logger_.Error("feishu webhook server error",
                  {{"err", Sprintf("listen tcp :%d: address unavailable", port)}});
    return;
  }
  auto serving = WithCancel(ctx);
  std::atomic<bool> ended{false};
  // httplib's stop does nothing before its accept loop runs, so it is repeated until
  // serving has ended.
  std::jthread stopper([&] {
    serving.ctx.Wait();
    while (!ended.load()) {
      server.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  logger_.Info("feishu webhook listening", {{"port", port}});
  const bool ok = server.listen_after_bind();
  const bool shutting_down = ctx.Done();
  ended.store(true);
  serving.cancel();
  stopper.join();
  if (!ok && !shutting_down) logger_.Error("feishu webhook server error", {{"err", "serve failed"}});
}

}  // namespace kestrune::bot::feishu
