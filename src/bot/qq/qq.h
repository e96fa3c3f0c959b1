// The QQ chat adapter: one QQ bot connected to the chat gateway. It keeps the app
// access token (cached until a minute before it lapses), holds one websocket gateway
// session open at a time (hello, identify with the intents the bot's kind may ask
// for, ready, heartbeat, dispatch) and resumes it after a drop so that nothing sent
// meanwhile is lost, stops for good (and says why in Fault) when the platform closes
// with a code it says not to retry, turns the platform's five message events into
// inbound messages on a queue of 64 that is never waited on, and delivers replies over
// the open API: cut into pieces of at most 1500 bytes at natural boundaries, as
// Markdown (plain text when the platform refuses the Markdown), with no more pieces
// for a passive reply than the platform takes for one message. The token and the app
// secret never reach a log or error.
//
//   auto adapter = qq::New(cfg.bot.qq, bot::Logger());
//   if (Error err = adapter->Start(ctx)) ...  // needs the token and the gateway address
//   auto queue = adapter->Messages();
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timeutil.h"
#include "bot/connloop.h"
#include "bot/logger.h"
#include "bot/types.h"
#include "config/bot.h"
#include "i18n/shown.h"
#include "netclient/http.h"

namespace kestrune::bot::qq {

inline constexpr size_t kQueueSize = 64;
inline constexpr std::string_view kAppIDEnv = "QQ_APPID";
inline constexpr std::string_view kDefaultSecretEnv = "QQ_BOT_APP_SECRET";
// The gateway's intent flags for the messages the adapter handles: @ messages in
// guild channels (PUBLIC_GUILD_MESSAGES, 1<<30) for a public-domain bot, every channel
// message (GUILD_MESSAGES, 1<<9) for a private-domain one, which only those may ask
// for; both with guild direct messages (1<<12) and one-to-one and group @ messages
// (1<<25).
inline constexpr int64_t kIntentGuildMessages = int64_t{1} << 9;
inline constexpr int64_t kIntentDirectMessage = int64_t{1} << 12;
inline constexpr int64_t kIntentGroupAndC2C = int64_t{1} << 25;
inline constexpr int64_t kIntentPublicGuildMessages = int64_t{1} << 30;
inline constexpr int64_t kPublicIntents = kIntentPublicGuildMessages | kIntentGroupAndC2C | kIntentDirectMessage;
inline constexpr int64_t kPrivateIntents = kIntentGuildMessages | kIntentGroupAndC2C | kIntentDirectMessage;
inline constexpr int kMessageLimit = 1500;
// How many replies the platform takes for one message: five in a group, and in a
// one-to-one chat five or four by which of its pages one reads; four is safe there.
inline constexpr size_t kPassiveReplyLimit = 5;
inline constexpr size_t kPassiveReplyLimitDM = 4;
// The platform's answer to a reply over that count.
inline constexpr int64_t kCodePassiveLimit = 22009;
// The most of a response body the adapter reads.
inline constexpr size_t kResponseBodyLimit = 1 << 20;
inline constexpr std::string_view kTruncationNotice =
    "\n\n[Truncated: QQ allows at most 5 passive replies for one incoming message.]";

// Carried by a failed Send (found with err.As<PartialSend>()): the id of the last
// piece delivered before the failure, empty when none was. Those pieces stay sent.
struct PartialSend {
  std::string message_id;
};

// Carried by a session that the platform closed with a code it says never to retry;
// reason is what Fault tells, kept with its entries so that each read says it in the
// interface's language of that read.
struct FinalClose {
  int code = 0;
  Error reason;
};

// Where the adapter reaches the platform. Production code keeps the defaults; tests
// point them at loopback servers.
struct Endpoints {
  // The whole address of the access-token endpoint.
  std::string token_url;
  // The open API bases (the gateway address request and the message paths).
  std::string api_base;
  std::string sandbox_api_base;
  // The names a gateway host must be, or end in after a dot.
  std::vector<std::string> gateway_hosts;
  // Lets the gateway address be ws:// on a loopback address; tests only.
  bool allow_plain_loopback = false;
  // Pauses between gateway sessions.
  RetryConfig retry;
  // Where the token cache reads the time; the system clock when null.
  const Clock* clock = nullptr;
  // The heartbeat's period for a clamped interval in milliseconds; tests shorten it.
  std::function<std::chrono::nanoseconds(int64_t ms)> heartbeat_period;
  // Replies the platform takes for one message, by chat kind ("group", "dm").
  size_t passive_limit_group = kPassiveReplyLimit;
  size_t passive_limit_dm = kPassiveReplyLimitDM;
};

// The published addresses.
Endpoints DefaultEndpoints();

class QQAdapter : public Adapter {
 public:
  QQAdapter(config::QQBotConfig cfg, Logger logger, Endpoints endpoints);
  ~QQAdapter() override;

  // The queue of the latest Start; null before the first.
  InboundQueue Messages() override;
  std::string Name() override { return kPlatformQQ; }
  Platform GetPlatform() override { return kPlatformQQ; }
  Result<SendResult> Send(const Context& ctx, const OutboundMessage& msg) override;
  Error SendTyping(const Context&, const std::string&) override { return {}; }
  // Checks the token and the gateway address (within 10 s), then keeps a gateway
  // session open until ctx ends or Stop. A Start while a session runs stops it first.
  Error Start(const Context& ctx) override;
  // Ends the session at once (its socket is closed) and waits for its task, so no
  // frame of it reaches a later queue. Always succeeds.
  Error Stop() override;
  // Why the platform closed the session for good; "" while it runs or retries.
  std::string Fault() override;
  // The failure the session is retrying after, until a gateway connection is ready.
  AdapterTrouble Trouble() override { return trouble_.Get(); }

  // The cached token, or a new one.
  Result<std::string> getAccessToken(const Context& ctx);
  // When the cached token lapses (zero before the first).
  Time tokenExpiry() const;
  // The configured app id, else QQ_APPID; trimmed.
  std::string appID() const;
  // The checked gateway address.
  Result<std::string> getGatewayURL(const Context& ctx, const std::string& token);
  // The current session's READY id and latest sequence number (tests).
  std::string sessionID() const;
  int64_t seq() const;

  const Logger& logger() const { return logger_; }

 private:
  struct Session;
  struct Conn;
  void runSession(const std::shared_ptr<Session>& s);
  Error connectGateway(const Context& ctx, const std::shared_ptr<Session>& s, const std::string& token);
  Error readLoop(const Context& ctx, Session& s, Conn& conn);
  // The error a connection ended with, and what it means for the session: a
  // FinalClose for the codes never to retry; else whether the next connection
  // resumes or identifies.
  Error ConnectionEnded(Session& s, Conn& conn, const Error& err, const i18n::Text* frame);
  void heartbeat(const Context& ctx, Conn& conn);
  void handleDispatch(const Json& d, const std::string& type, const InboundQueue& queue);
  std::string openBase() const;
  Result<std::string> sendMessagePayload(const Context& ctx, const OutboundMessage& msg, Json body);
  Result<std::string> sendMessageChunk(const Context& ctx, const OutboundMessage& msg,
                                       const std::string& piece, int64_t msg_seq);
  Result<std::string> sendPlainMessageChunk(const Context& ctx, const OutboundMessage& msg,
                                            const std::string& piece, int64_t msg_seq);
  int64_t nextMessageSeq(std::string_view reply_id);
  // How many more replies to reply_id the platform takes (SIZE_MAX when it counts
  // none), and the bookkeeping of what was sent or refused.
  size_t passiveRepliesLeft(const OutboundMessage& msg);
  void countPassiveReply(const OutboundMessage& msg);
  void exhaustPassiveReplies(const OutboundMessage& msg);
  bool markdownDeliveryDisabled();
  void disableMarkdownDelivery();

  const config::QQBotConfig cfg_;
  const Logger logger_;
  const Endpoints endpoints_;
  const netclient::Client http_;

  std::mutex life_mu_;     // serialises Start and Stop
  mutable std::mutex mu_;  // over queue_ and session_
  InboundQueue queue_;
  std::shared_ptr<Session> session_;

  mutable std::mutex token_mu_;
  std::string token_;
  Time token_expiry_;

  std::mutex send_mu_;
  int64_t next_outbound_msg_seq_ = 0;
  bool markdown_disabled_ = false;
  // Replies sent to each incoming message, by its id; the platform's window is an
  // hour at most, so entries older than that are dropped.
  struct PassiveCount {
    size_t sent = 0;
    Time first;
  };
  std::map<std::string, PassiveCount> passive_sent_;

  Error fault_;  // under mu_; a FinalClose's reason, said again at each Fault
  ConnectionTrouble trouble_;
};

// An adapter with the published endpoints; the logger gains "platform" = "qq".
std::shared_ptr<QQAdapter> New(const config::QQBotConfig& cfg, const Logger& logger);
std::shared_ptr<QQAdapter> NewWithEndpoints(const config::QQBotConfig& cfg, const Logger& logger,
                                            Endpoints endpoints);

// The token's lifetime in seconds from the "expires_in" member (null when absent).
Result<int64_t> qqExpiresInSeconds(const Json& value);
// Trimmed and checked: wss, no user, query or fragment, an allowed host (ws on
// loopback too when the endpoints allow it); the address in its printed form.
Result<std::string> validateGatewayURL(std::string_view raw, const Endpoints& endpoints);
bool allowedGatewayHost(std::string_view host, const std::vector<std::string>& names);
// The intents of identify: the configured ones, else the bot kind's.
int64_t qqIntents(const config::QQBotConfig& cfg);
// A hello's interval held within 5 s to 60 s, in milliseconds.
int64_t clampHeartbeatMs(int64_t ms);
// The first non-blank of user_openid, member_openid, union_openid and id; trimmed.
std::string qqAuthorID(const Json& author);

// Delivery's text steps.
std::string normalizeQQMarkdownReply(const std::string& text);
std::vector<std::string> splitQQMessage(std::string_view text, int limit);
size_t pickNaturalSplit(std::string_view part);
bool qqUsesPassiveReplyLimit(std::string_view reply_id, std::string_view chat_type);
std::vector<std::string> capQQPassiveReplyChunks(std::vector<std::string> chunks, std::string_view reply_id,
                                                 std::string_view chat_type);
// chunks held to the left pieces, the last one ending in the notice for a platform
// limit of limit replies.
std::vector<std::string> capQQChunks(std::vector<std::string> chunks, size_t left, size_t limit);
// The notice, for a limit of limit replies; kTruncationNotice for five.
std::string truncationNotice(size_t limit);
std::string fitQQChunkWithSuffix(std::string_view piece, std::string_view suffix, int limit);
std::string fitUTF8Slice(std::string_view text, int limit);
// The request address of a chat; the id escaped as one path segment.
std::string qqSendURL(std::string_view base, std::string_view chat_type, std::string_view chat_id);
// The request bodies before "msg_id" and "msg_seq".
Json plainBody(const std::string& piece);
Json markdownBody(const std::string& piece);
Json keyboardBody(const std::string& piece, const InlineKeyboard& keyboard);

}  // namespace kestrune::bot::qq
