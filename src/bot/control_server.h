// The gateway's control interface for the owner's local tools: a small HTTP server
// on a loopback address with "/status" and "/health" (JSON), "/metrics" (Prometheus
// text) and "/send" (a message through one of the gateway's connections).
//
// Three walls keep everyone else out. It binds only to loopback; a request must name
// that address in its "Host" header and carry no "Origin" (so a web page, even through
// a name rebound to 127.0.0.1, cannot drive it); and it must carry the bearer token,
// which lives in a file only the owner can read unless the configuration gives one.
//
//   curl -H "Authorization: Bearer $(cat "$STATE/bot/control-token")" http://127.0.0.1:37913/status
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "bot/gateway.h"
#include "bot/types.h"

namespace kestrune::bot {

inline constexpr std::string_view kDefaultControlAddr = "127.0.0.1:37913";
// Beside the pairing file in the state home's "bot" directory.
inline constexpr std::string_view kControlTokenFile = "control-token";

// Checks the settings, finds the token, binds the address and returns the server,
// which serves once the gateway runs its Serve. Errors: an empty token, an address
// that is not loopback, a token file open to others, the listener's failure.
Result<std::unique_ptr<ControlServer>> NewControlServer(BotGateway& gw);

namespace detail {

// host:port with a loopback host: "localhost" in any case, 127.0.0.0/8 or ::1.
Error validateLoopbackAddr(std::string_view addr);
// The configured token when it is not blank, else the one in state home /
// "bot/control-token", made on first use.
Result<std::string> resolveControlToken(std::string_view configured);
// The token file at path: read when it is a regular file of the user's own that no
// one else may read or write, created (exclusively, 0600) when missing.
Result<std::string> loadOrCreateControlTokenFile(const std::string& path);

std::string prometheusLabelValue(std::string_view value);
std::string adapterMetricLabels(const AdapterHealthSnapshot& snapshot);
std::string controlMetricsText(int64_t active, int64_t retained, const std::vector<AdapterHealthSnapshot>& adapters);

}  // namespace detail
}  // namespace kestrune::bot
