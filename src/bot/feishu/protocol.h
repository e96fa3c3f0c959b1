// The platform's long-connection protocol in one place: where the connection address
// is asked for, the frame kinds and header names of its binary frames, the answer
// codes, and every timing and size the client works with when the server says
// nothing else.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrune::bot::feishu::protocol {

// POSTed to the open-platform base with {"AppID","AppSecret"}; answers the websocket
// address and the client settings.
inline constexpr std::string_view kEndpointPath = "/callback/ws/endpoint";
// The open-platform REST paths.
inline constexpr std::string_view kTenantTokenPath = "/open-apis/auth/v3/tenant_access_token/internal";
inline constexpr std::string_view kMessagesPath = "/open-apis/im/v1/messages";

// Frame.method: control frames (ping, pong) and data frames (events, card callbacks).
inline constexpr int32_t kMethodControl = 0;
inline constexpr int32_t kMethodData = 1;

// Frame header names and the values of "type".
inline constexpr std::string_view kHeaderType = "type";
inline constexpr std::string_view kHeaderMessageID = "message_id";
inline constexpr std::string_view kHeaderSum = "sum";
inline constexpr std::string_view kHeaderSeq = "seq";
inline constexpr std::string_view kHeaderTraceID = "trace_id";
inline constexpr std::string_view kHeaderBizRT = "biz_rt";
inline constexpr std::string_view kTypePing = "ping";
inline constexpr std::string_view kTypePong = "pong";
inline constexpr std::string_view kTypeEvent = "event";
inline constexpr std::string_view kTypeCard = "card";

// The query parameter of the websocket address that names the service pings go to.
inline constexpr std::string_view kServiceIDParam = "service_id";

// The status carried in the answer to a data frame.
inline constexpr int kAnswerOK = 200;
inline constexpr int kAnswerFailed = 500;

// Client settings used until the server sends its own (all in seconds there).
inline constexpr std::chrono::seconds kDefaultPingInterval{120};
inline constexpr std::chrono::seconds kDefaultReconnectInterval{120};
inline constexpr std::chrono::seconds kDefaultReconnectNonce{30};
// The least pause between two reconnect attempts, whatever the server asks for, so
// a refusing server is never asked again in a tight loop.
inline constexpr std::chrono::seconds kMinReconnectInterval{1};
// -1: reconnect for as long as the client runs.
inline constexpr int kDefaultReconnectCount = -1;

// What a fragmented payload may grow to before it is given up on.
inline constexpr size_t kMaxFragments = 64;
inline constexpr size_t kMaxPendingMessages = 64;
inline constexpr size_t kMaxPayloadBytes = 16 << 20;

}  // namespace kestrune::bot::feishu::protocol
