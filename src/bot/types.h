// The records that chat adapters and the gateway pass each other, the Adapter
// interface each chat connection implements, and the gateway's settings. JSON forms
// are written with the keys (and omissions) the control interface and logs expect.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"

namespace kestrune::bot {

// "qq", "feishu" or "weixin".
using Platform = std::string;
// "dm", "direct", "group", "guild" or "thread", as the adapter says.
using ChatType = std::string;

inline constexpr const char* kPlatformQQ = "qq";
inline constexpr const char* kPlatformFeishu = "feishu";
inline constexpr const char* kPlatformWeixin = "weixin";
// The platforms that have allowlists and self identities, in their fixed order.
inline const std::vector<std::string> kKnownPlatforms = {kPlatformQQ, kPlatformFeishu, kPlatformWeixin};

// Where a message came from: the input of the session key.
struct SessionSource {
  Platform platform;
  std::string connection_id;
  std::string domain;
  ChatType chat_type;
  std::string chat_id;
  std::string user_id;
  std::string thread_id;
};

struct InboundMessage {
  Platform platform;
  std::string connection_id;
  std::string domain;
  ChatType chat_type;
  std::string chat_id;
  std::string user_id;
  std::string user_name;
  // The person who acted, when not the sender (the presser of a card button).
  std::string operator_id;
  std::string text;
  std::string message_id;
  std::string thread_id;
  std::vector<std::string> media_urls;
  // The platform's own event, for the adapter; never serialised.
  std::shared_ptr<const void> raw;

  SessionSource Session() const;
};

struct InlineKeyboardButton {
  std::string id;
  std::string label;
  // 1 approves, 2 refuses.
  int64_t style = 0;
  std::string callback_id;
};

struct InlineKeyboardRow {
  std::vector<InlineKeyboardButton> buttons;
};

struct InlineKeyboard {
  std::vector<InlineKeyboardRow> rows;
};

struct InteractiveCardElement {
  std::string tag;
  std::string content;
  // A free object of further members (an action element's "actions"); null or {}
  // when there are none.
  Json extra;
};

struct InteractiveCard {
  std::string header;
  std::vector<InteractiveCardElement> elements;
};

struct OutboundMessage {
  std::string connection_id;
  std::string domain;
  std::string chat_id;
  ChatType chat_type;
  std::string text;
  std::vector<std::string> media_urls;
  std::string reply_to_msg_id;
  std::optional<InlineKeyboard> keyboard;
  std::optional<InteractiveCard> card;
};

struct SendResult {
  std::string message_id;
  // An error the adapter reports for the message beside the call's own.
  std::string err;
};

using InboundQueue = std::shared_ptr<Channel<InboundMessage>>;

// A connection failure an adapter is retrying after, and when it came; err is empty
// while the connection is up (or has not failed since its start).
struct AdapterTrouble {
  Error err;
  Time at;
};

// One chat connection. The gateway starts adapters one after another, reads their
// queues from one task each, and sends through them from any thread.
class Adapter {
 public:
  virtual ~Adapter() = default;
  // The same queue every time; the adapter closes it when it stops for good.
  virtual InboundQueue Messages() = 0;
  virtual std::string Name() = 0;
  virtual Platform GetPlatform() = 0;
  virtual Result<SendResult> Send(const Context& ctx, const OutboundMessage& msg) = 0;
  virtual Error SendTyping(const Context& ctx, const std::string& chat_id) = 0;
  // Returns once delivery is under way.
  virtual Error Start(const Context& ctx) = 0;
  virtual Error Stop() = 0;
  // Why the adapter has stopped on its own and will not reconnect until it is
  // started again (the platform refused the bot for good), in words for a person;
  // "" while it works. Never asked under the gateway's lock.
  virtual std::string Fault() { return ""; }
  // The failure the adapter's connection is retrying after, kept until it connects
  // again; none while it is connected. Never asked under the gateway's lock.
  virtual AdapterTrouble Trouble() { return {}; }
};

// Offered by adapters that can mark a received message as being worked on. The
// returned operation (possibly empty) removes the mark.
class PendingReactionAdapter {
 public:
  virtual ~PendingReactionAdapter() = default;
  virtual Result<std::function<void()>> AddPendingReaction(const Context& ctx, const std::string& message_id) = 0;
};

// The adapter's reaction operation, when it offers one.
PendingReactionAdapter* AsPendingReactionAdapter(Adapter* adapter);

struct AdapterBinding {
  std::string id;
  std::string domain;
  Platform platform;
  std::shared_ptr<Adapter> adapter;
};

using PlatformIDs = std::map<Platform, std::vector<std::string>>;

struct AllowlistConfig {
  bool enabled = false;
  bool allow_all = false;
  PlatformIDs users;
  PlatformIDs approvers;
  PlatformIDs admins;
  PlatformIDs groups;
};

struct SessionMapping {
  std::string remote_id;
  std::string session_id;
  std::string session_source;
  std::string chat_type;
  std::string user_id;
  std::string thread_id;
  // "global" means no workspace.
  std::string scope;
  std::string workspace_root;
  std::string updated_at;
};

// Session settings of a platform, a connection or a route; blank fields leave the
// setting beneath in force.
struct ChannelConfig {
  std::string model;
  std::string tool_approval_mode;
  std::string workspace_root;
  std::vector<SessionMapping> session_mappings;
};

// A routing rule: blank conditions match anything; the first match wins.
struct RouteConfig {
  std::string connection_id;
  Platform platform;
  ChatType chat_type;
  std::string chat_id;
  std::string user_id;
  std::string thread_id;
  ChannelConfig channel;
};

struct GatewayConfig {
  std::string model;
  std::string tool_approval_mode;
  int64_t max_steps = 0;
  std::string queue_mode;
  int64_t queue_cap = 0;
  std::string queue_drop;
  bool pairing_enabled = false;
  std::chrono::nanoseconds pairing_ttl{0};
  int64_t pairing_max_pending = 0;
  bool ignore_self_messages = false;
  PlatformIDs self_user_ids;
  bool control_enabled = false;
  std::string control_addr;
  std::string control_token;
  std::chrono::nanoseconds approval_timeout{0};
  std::string workspace_root;
  std::map<Platform, ChannelConfig> channels;
  std::map<std::string, ChannelConfig> connection_channels;
  std::vector<RouteConfig> routes;
  AllowlistConfig allowlist;
  // Platforms whose adapters are started; a missing platform is disabled.
  std::map<Platform, bool> enabled;
  std::chrono::nanoseconds debounce{0};
  std::function<void(const InboundMessage&)> on_inbound;
  std::function<Error(const InboundMessage&, const std::string& session)> on_session_ready;
  std::function<Error(const InboundMessage&, const std::string& mode)> on_tool_approval_mode_change;
};

struct AdapterHealthSnapshot {
  std::string id;
  Platform platform;
  std::string domain;
  std::string name;
  // "configured", "disabled", "running", "degraded", "error" or "closed".
  std::string status;
  Time started_at;
  Time last_message_at;
  Time last_send_at;
  Time last_error_at;
  std::string last_error;
  // The error last_error is the text of, when there is one, so the page can say its
  // cause in the interface's language; the JSON carries the text alone.
  Error last_err;
  int64_t messages = 0;
  int64_t sends = 0;
  int64_t send_errors = 0;
  bool closed = false;
};

void to_json(Json& j, const SessionSource& v);
void to_json(Json& j, const InboundMessage& v);
void to_json(Json& j, const InlineKeyboardButton& v);
void to_json(Json& j, const InlineKeyboardRow& v);
void to_json(Json& j, const InlineKeyboard& v);
void to_json(Json& j, const InteractiveCardElement& v);
void to_json(Json& j, const InteractiveCard& v);
void to_json(Json& j, const OutboundMessage& v);
void to_json(Json& j, const SendResult& v);
void to_json(Json& j, const AdapterHealthSnapshot& v);

}  // namespace kestrune::bot
