// The WeChat chat adapter: one bot account of the ilink bot service connected to the
// chat gateway. A person binds the account by scanning a QR code (StartLogin, then
// PollLoginUnpersisted until confirmed, then SaveLoginResult); the bot token and base
// URL are kept in a private file per account. The adapter long-polls the service for
// messages, hands them to the gateway on a queue of 64 that is never waited on, and
// answers each chat with the context token the service handed out with its latest
// message. Ids appear in log records only hashed; the bot token never leaves the
// account file, the request to the service and this process.
//
//   auto adapter = weixin::New(cfg.bot.weixin, bot::Logger());
//   if (Error err = adapter->Start(ctx)) ...  // no token: nothing polls
//   auto queue = adapter->Messages();
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/task_group.h"
#include "base/timeutil.h"
#include "bot/connloop.h"
#include "bot/logger.h"
#include "bot/types.h"
#include "config/bot.h"

namespace kestrune::bot::weixin {

inline constexpr size_t kQueueSize = 64;
// The client identification every request carries: version 2.2.0 packed one byte a
// part (0x020200).
inline constexpr const char* kAppID = "bot";
inline constexpr const char* kClientVersion = "131584";
inline constexpr const char* kChannelVersion = "2.2.0";
inline constexpr std::chrono::seconds kRequestTimeout{30};
// How long a typing ticket from getconfig is used before a new one is asked for.
inline constexpr std::chrono::hours kTypingTicketLife{24};

// Where the package reaches the service and how its poll loop pauses. Production
// code keeps the defaults; tests point the endpoint at a loopback server and record
// the pauses.
struct Service {
  // QR logins start here; the adapter falls back to it.
  std::string default_base;
  // Addresses the service hands out must lie on default_base's host or under this
  // domain before the bot token may follow them.
  std::string trusted_domain;
  // Takes default_base as trusted although it is plain http (loopback tests).
  bool trust_default_base = false;
  // The poll loop's pauses; false when ctx ended first.
  std::function<bool(const Context&, std::chrono::nanoseconds)> sleep;
  const Clock* clock = nullptr;
  // How long the service holds a poll before it has said (it says so in
  // longpolling_timeout_ms), and how much longer the client waits beyond the hold.
  std::chrono::milliseconds poll_hold{35000};
  std::chrono::milliseconds poll_margin{10000};
  // The pause after the service says the session has expired (-14).
  std::chrono::nanoseconds expired_pause = std::chrono::hours(1);
};

// The service's word for an expired session, in ret or errcode.
inline constexpr int64_t kSessionExpired = -14;
// Carried by a poll the service answered with it.
struct SessionExpired {};

// The published endpoint and real pauses.
Service DefaultService();

// ---- QR login and saved accounts ----

struct LoginSession {
  std::string session_key;
  std::string qr_code;
  // What to show as the QR image; may be empty.
  std::string qr_code_url;
  // Where polls go; a redirect of the service changes it.
  std::string base_url;
  Time started_at;
  // The code the person typed after the service asked for one (need_verifycode);
  // sent with the next poll, then forgotten when the service asks again.
  std::string verify_code;
};

struct LoginResult {
  std::string account_id;
  std::string token;
  std::string base_url;
  std::string user_id;
};

// Fetches a new QR code from the default endpoint.
Result<LoginSession> StartLogin(const Context& ctx);
Result<LoginSession> StartLoginWith(const Context& ctx, const Service& svc);

// One status request. The result is set only for a confirmed login; the status is
// the service's word ("" when the request failed). May move session->base_url.
struct LoginPoll {
  std::optional<LoginResult> result;
  std::string status;
  Error err;
  // For need_verifycode: the code sent with this poll was not the right one.
  bool verify_code_wrong = false;
};
LoginPoll PollLoginUnpersisted(const Context& ctx, LoginSession* session);
LoginPoll PollLoginUnpersistedWith(const Context& ctx, LoginSession* session, const Service& svc);

// Writes the account's file and the account "default".
Error SaveLoginResult(const LoginResult* result);

// Whether a saved login with a token exists for the account ("" asks for "default",
// then for any saved account).
bool HasSavedAccount(const std::string& account_id);

// The content of an account file; missing keys read as "".
struct savedAccount {
  std::string token;
  std::string base_url;
  std::string user_id;
  std::string saved_at;
};

// "" when the state root is unavailable.
std::string weixinAccountDir();
// "" without a directory, or when id is not a single plain file name.
std::string savedAccountPath(const std::string& account_id);
// Whether id can name a file of the account directory.
bool plainFileName(const std::string& id);
Result<savedAccount> loadSavedAccount(const std::string& account_id);
// The first account in name order with a token; the id it was saved under goes to
// *account_id when given.
Result<savedAccount> loadAnySavedAccount(std::string* account_id = nullptr);
Error saveAccount(const std::string& account_id, const savedAccount& account);
// Reads a private file: no link followed, a regular file of this user with no group
// or other permission bits, else "unsafe weixin account file %q".
Result<std::string> readPrivateFile(const std::string& path);

// Whether the bot token may be sent to base: https, no user information, query or
// fragment, port 443 or none, a plain host name equal to the default endpoint's host
// or under the service's domain.
bool trustedServiceURL(const std::string& base, const Service& svc);

// ---- the service's wire ----

// A service answer parsed with every number that an int64 or uint64 cannot hold kept
// as its literal text (in a binary value), so ids of any length keep their digits.
Result<Json> parseIlinkJson(std::string_view text);
// An id the service sends as a string or a number: null or absent gives "", a
// number its literal text; anything else fails.
Result<std::string> ilinkString(const Json& object, std::string_view key);

// GET base/path with the client headers and no authorisation; the decoded object.
Result<Json> ilinkGET(const Context& ctx, const std::string& base, const std::string& path);
// POST body to base/path as the QR code request goes: JSON, the client headers, the
// bot-token authorisation type and a random UIN, but no token; the decoded object.
Result<Json> ilinkQRCodePOST(const Context& ctx, const std::string& base, const std::string& path,
                             const Json& body);
// POST body to url with the bot token; the raw answer. A timeout above zero replaces
// the package's 30 s limit (for the long poll, which the service holds longer).
Result<std::string> ilinkPOST(const Context& ctx, const std::string& url, const std::string& token,
                              const Json& body, std::chrono::nanoseconds timeout = {});
// Base64 of a decimal random 32-bit number.
std::string randomWechatUIN();

struct ilinkMessage {
  std::string message_id;
  std::string from_user_id;
  std::string to_user_id;
  // The group of a group chat, as the service names it; room_id and chat_room_id
  // are older names still read.
  std::string group_id;
  std::string room_id;
  std::string chat_room_id;
  std::string context_token;
  // 1 from a user, 2 from a bot (0 when absent); msg_type is the older field.
  int64_t message_type = 0;
  int64_t msg_type = 0;
  struct Item {
    int64_t type = 0;
    std::string text;
  };
  std::vector<Item> item_list;
};

struct ilinkUpdate {
  int64_t update_id = 0;
  std::string update_type;
  struct Message {
    std::string message_id;
    std::string chat_id;
    std::string chat_type;
    std::string from_user_id;
    std::string from_user_name;
    std::string text;
    int64_t timestamp = 0;
  } message;
};

struct ilinkResponse {
  int64_t ret = 0;
  int64_t errcode = 0;
  std::string errmsg;
  std::vector<ilinkUpdate> updates;
  std::vector<ilinkMessage> msgs;
  bool has_more = false;
  std::string context_token;
  std::string get_updates_buf;
  int64_t longpolling_timeout_ms = 0;
};

Result<ilinkResponse> decodeIlinkResponse(std::string_view body);

// The texts of the type-1 items joined by line feeds, trimmed at the two ends only.
std::string extractIlinkText(const std::vector<ilinkMessage::Item>& items);
struct ilinkChat {
  ChatType chat_type;
  std::string chat_id;
};
ilinkChat guessIlinkChat(const ilinkMessage& msg, const std::string& self);

// ---- the adapter ----

class WeixinAdapter : public Adapter {
 public:
  WeixinAdapter(config::WeixinBotConfig cfg, Logger logger, Service svc);
  ~WeixinAdapter() override;

  InboundQueue Messages() override;
  std::string Name() override { return kPlatformWeixin; }
  Platform GetPlatform() override { return kPlatformWeixin; }
  Result<SendResult> Send(const Context& ctx, const OutboundMessage& msg) override;
  Error SendTyping(const Context& ctx, const std::string& chat_id) override;
  Error Start(const Context& ctx) override;
  // Cancels the poll task; the queue stays open. The task is joined when the adapter
  // is destroyed or started again.
  Error Stop() override;
  // Waits for the poll task to end (after Stop, or when Start's context ends).
  void Join();

  // The bot token, looked up again for every request; "" when there is none.
  std::string token() const;
  Error tokenMissingError() const;
  std::string apiBase() const;
  // The configured account, or "default".
  std::string accountID() const;

  std::string contextToken(const std::string& chat_id) const;
  // An empty token drops the chat's entry. Saves the file.
  void setContextToken(const std::string& chat_id, const std::string& token);
  std::string tokenStorePath() const;
  void loadContextTokens();
  void saveContextTokens();
  std::map<std::string, std::string> contextTokensSnapshot() const;

  // One poll: the updates of the answer. A hold that outlasts the client's wait is
  // an empty answer.
  Result<std::vector<ilinkUpdate>> getUpdates(const Context& ctx);
  // How long a poll may take: the service's latest hold (or the assumed one) and the
  // margin.
  std::chrono::nanoseconds pollTimeout() const;
  // Why the adapter is not receiving ("" while it polls): an expired login.
  std::string Fault() override;
  // The failure the poll is retrying after (any but an expired login, which Fault
  // says), from the first failed poll until one works again.
  AdapterTrouble Trouble() override { return trouble_.Get(); }
  void pollLoop(const Context& ctx);
  void handleUpdate(const ilinkUpdate& update);
  void handleIlinkMessage(const ilinkMessage& msg);

  Result<SendResult> sendMessage(const Context& ctx, const std::string& chat_id, const std::string& text);
  Error sendTyping(const Context& ctx, const std::string& chat_id);

  // For tests: the queue without Start, and whether a token file is read or written.
  void setQueueForTest(InboundQueue queue);
  void setPersistTokens(bool on) { persist_tokens_ = on; }

 private:
  // The token and the saved account it came from ("" for the variable).
  std::string tokenFrom(std::string* account) const;
  void logPollHealth(const ilinkResponse& resp);
  void queue(InboundMessage m, const char* source);
  Result<SendResult> sendOnce(const Context& ctx, const std::string& chat_id, const std::string& text,
                              bool* retry);
  // The chat's typing ticket: cached for a day, else asked of getconfig.
  Result<std::string> typingTicket(const Context& ctx, const std::string& token, const std::string& base,
                                   const std::string& chat_id);
  const Clock& clock() const;

  const config::WeixinBotConfig cfg_;
  const Logger logger_;
  const Service svc_;
  bool persist_tokens_ = true;

  std::mutex run_mu_;  // over queue_ and tasks_
  InboundQueue queue_;
  std::unique_ptr<TaskGroup> tasks_;

  mutable std::mutex mu_;  // over the members down to ready_once_
  std::map<std::string, std::string> context_tokens_;
  std::string sync_buf_;
  int64_t hold_ms_ = 0;  // the service's latest longpolling_timeout_ms
  bool login_expired_ = false;  // the service answered -14; Fault() says so
  struct TypingTicket {
    std::string ticket;
    Time fetched;
  };
  std::map<std::string, TypingTicket> typing_tickets_;
  Time last_poll_log_;
  std::once_flag ready_once_;

  ConnectionTrouble trouble_;

  // One save of the token file at a time, so a later snapshot is never overwritten
  // by an earlier one.
  std::mutex save_mu_;
};

// An adapter with the published endpoint; the logger gains "platform" = "weixin".
// Does no I/O.
std::shared_ptr<Adapter> New(const config::WeixinBotConfig& cfg, const Logger& logger);
std::shared_ptr<WeixinAdapter> NewWithService(const config::WeixinBotConfig& cfg, const Logger& logger,
                                              Service svc);

// Sends one text through an adapter made for this call alone: no context token is
// read, stored or dropped, and a refusal is not retried.
Result<SendResult> SendText(const Context& ctx, const config::WeixinBotConfig& cfg, const std::string& chat_id,
                            const std::string& text);
Result<SendResult> SendTextWith(const Context& ctx, const config::WeixinBotConfig& cfg, const Service& svc,
                                const std::string& chat_id, const std::string& text);

}  // namespace kestrune::bot::weixin
