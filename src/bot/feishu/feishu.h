// The Feishu/Lark chat adapter: one bot application of either edition connected to
// the chat gateway. Chat events arrive over the platform's long connection or through
// the webhook server ("/feishu/event", guarded by the verification token); text
// messages and card button clicks become inbound messages on a queue of 64 that is
// never waited on. Replies go out as Markdown cards, falling back to plain text (split
// when over the text size) when the platform refuses a card for its size; a message taken for work shows an "OnIt"
// reaction until the gateway removes it. Ids appear in log records only hashed.
//
//   auto adapter = feishu::New(cfg.bot.feishu, bot::Logger());
//   if (Error err = adapter->Start(ctx)) ...  // webhook mode needs a verification token
//   auto queue = adapter->Messages();
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/task_group.h"
#include "bot/connloop.h"
#include "bot/logger.h"
#include "bot/types.h"
#include "config/bot.h"

namespace kestrune::bot::feishu {

class APIClient;
class EventDispatcher;
class LongConnClient;

inline constexpr size_t kQueueSize = 64;
inline constexpr size_t kMaxSeenIDs = 10000;
inline constexpr size_t kWebhookBodyLimit = 1 << 20;
inline constexpr int64_t kDefaultWebhookPort = 8080;
// The platform takes a text message's body up to 150 KB; a little under it leaves
// room for its own way of counting.
inline constexpr size_t kTextBodyLimit = 150 * 1000;

// Where the adapter reaches the platform. Production code keeps the defaults; tests
// point them at loopback servers.
struct Endpoints {
  // The Feishu and Lark open-platform bases (REST calls and the long connection's
  // address request).
  std::string feishu_open;
  std::string lark_open;
  // Lets the long connection use ws:// on loopback; tests only.
  bool allow_plain_loopback = false;
  // The long connection's pauses after a failed start.
  RetryConfig retry;
};

// The published addresses.
Endpoints DefaultEndpoints();

class FeishuAdapter : public Adapter, public PendingReactionAdapter {
 public:
  FeishuAdapter(config::FeishuBotConfig cfg, Logger logger, Endpoints endpoints);
  ~FeishuAdapter() override;

  InboundQueue Messages() override;
  std::string Name() override { return kPlatformFeishu; }
  Platform GetPlatform() override { return kPlatformFeishu; }
  Result<SendResult> Send(const Context& ctx, const OutboundMessage& msg) override;
  Error SendTyping(const Context&, const std::string&) override { return {}; }
  Error Start(const Context& ctx) override;
  Error Stop() override;
  // The long connection's failure while it is being retried (webhook mode has none).
  AdapterTrouble Trouble() override { return trouble_.Get(); }
  Result<std::function<void()>> AddPendingReaction(const Context& ctx,
                                                   const std::string& message_id) override;

  // Whether the event id was handled before; records it. "" is never seen.
  bool markSeen(const std::string& event_id);
  // The card button step: whether it took the callback body.
  bool handleCardAction(std::string_view body);
  // The webhook's request step: the status and body to answer with.
  struct WebhookAnswer {
    int status = 200;
    std::string content_type;
    std::string body;
  };
  WebhookAnswer handleWebhook(std::string_view body);
  bool verificationTokenValid(std::string_view token) const;

  // The application secret, or "feishu app_id or NAME is not configured".
  Result<std::string> appSecret() const;
  const config::FeishuBotConfig& cfg() const { return cfg_; }
  const Logger& logger() const { return logger_; }
  // The open-platform base of the configured edition.
  std::string openBase() const;

 private:
  struct Run;
  void runWebhook(const Context& ctx, const InboundQueue& queue);
  void runWebSocket(const Context& ctx, const InboundQueue& queue);
  Error connectOnce(const Context& ctx, const InboundQueue& queue,
                    const std::shared_ptr<const EventDispatcher>& d);
  std::shared_ptr<const EventDispatcher> newEventDispatcher(const InboundQueue& queue);
  void handleSDKMessage(const struct ReceiveEvent& ev, const InboundQueue& queue);
  bool handleCardActionInto(std::string_view body, const InboundQueue& queue);
  void handleWSEvent(std::string_view body, const InboundQueue& queue);
  WebhookAnswer handleWebhookFor(std::string_view body, const InboundQueue& queue);
  Result<std::shared_ptr<APIClient>> sdkClient();
  Result<SendResult> sendMessage(const Context& ctx, const OutboundMessage& msg);
  Result<SendResult> sendCard(const Context& ctx, const OutboundMessage& msg);
  Result<SendResult> sendTextPieces(const Context& ctx, const OutboundMessage& msg);
  Result<SendResult> sendTextPiece(const Context& ctx, const OutboundMessage& msg, std::string_view piece,
                                   int depth);
  Result<SendResult> sendSDKContent(const Context& ctx, const std::string& msg_type,
                                    const std::string& content, const OutboundMessage& msg);
  void offer(const InboundQueue& queue, InboundMessage m, const char* full_msg, bool log_queued);

  const config::FeishuBotConfig cfg_;
  const Logger logger_;
  const Endpoints endpoints_;

  std::mutex conn_mu_;  // over queue_, run_ and ws_client_
  InboundQueue queue_;
  std::unique_ptr<Run> run_;
  std::shared_ptr<LongConnClient> ws_client_;

  std::mutex client_mu_;
  std::shared_ptr<APIClient> client_;

  std::mutex seen_mu_;
  std::set<std::string> seen_;

  ConnectionTrouble trouble_;

  friend Result<SendResult> SendTextVia(const Context&, const config::FeishuBotConfig&, const Endpoints&,
                                        const std::string&, const std::string&);
};

// An adapter with the published endpoints; the logger gains "platform" = "feishu".
std::shared_ptr<FeishuAdapter> New(const config::FeishuBotConfig& cfg, const Logger& logger);
std::shared_ptr<FeishuAdapter> NewWithEndpoints(const config::FeishuBotConfig& cfg, const Logger& logger,
                                                Endpoints endpoints);

// Sends one text (as a Markdown card, with the text fallback) through an adapter made
// for this call alone, which touches no queue.
Result<SendResult> SendText(const Context& ctx, const config::FeishuBotConfig& cfg,
                            const std::string& chat_id, const std::string& text);
// The same against other endpoints (tests).
Result<SendResult> SendTextVia(const Context& ctx, const config::FeishuBotConfig& cfg,
                               const Endpoints& endpoints, const std::string& chat_id,
                               const std::string& text);

// "lark" for a domain of "lark" in any case with blanks around; else "feishu".
std::string feishuDomain(std::string_view domain);
// The text of a platform failure: "msg (code N)", or msg alone for code 0.
std::string feishuCodeError(int64_t code, std::string_view msg);
// Whether a send failed because the card was too large (or could not be built).
bool isCardLimitError(const Error& err);
// Whether the platform refused a body for its size.
bool isBodyTooLargeError(const Error& err);
// text cut into pieces whose text-message body to chat_id is at most body_limit
// bytes, each ending at a paragraph, line or word break where one is near.
std::vector<std::string> splitFeishuText(std::string_view text, const std::string& chat_id, size_t body_limit);

// The contents sent to the platform, serialised with sorted keys; in a text's content
// each byte sequence that is no UTF-8 becomes U+FFFD.
std::string feishuTextContent(const std::string& text);
Result<std::string> buildMarkdownCard(const std::string& text);
Result<std::string> buildGatewayCard(const InteractiveCard& card);

}  // namespace kestrune::bot::feishu
