// What kind of failure a platform's call met, told from the error itself rather than
// from its words (which are in the interface's language, or the platform's): the
// bots page gives a person the advice that fits by the kind alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "netclient/net_error.h"

namespace kestrune::bot {

// The platform answered and refused what was asked: an HTTP status of 400 or more, or
// an error code of its own in the answer. Found with err.As<PlatformRefusal>().
struct PlatformRefusal {
  int status = 0;    // the HTTP status; 0 when the refusal came in a 2xx answer
  int64_t code = 0;  // the platform's own code; 0 when it gave none
};

// said, its text and causes as they were, marked as the platform's refusal.
inline Error PlatformRefused(Error said, int status, int64_t code) {
  std::string text = said.Text();
  return Error::WithDetail(std::move(text), PlatformRefusal{status, code}, {std::move(said)});
}

// A websocket dial the server answered with a status in place of the upgrade is its
// refusal, by that status; any other error as it is.
inline Error RefusedUpgrade(Error err) {
  const auto* u = err.As<netclient::WebSocketUpgradeRefused>();
  if (!u) return err;
  const int status = u->status;
  return PlatformRefused(std::move(err), status, 0);
}

// The kinds the page knows a failure by.
inline constexpr std::string_view kFailureUnreachable = "unreachable";
inline constexpr std::string_view kFailureRefused = "refused";

// "unreachable" when the platform was never reached (the name did not resolve, the
// connection was refused, reset or timed out, TLS failed), "refused" when it answered
// with a refusal, "" for anything else. A transport failure wins: the platform said
// nothing then.
inline std::string_view FailureKind(const Error& err) {
  if (!err) return {};
  if (err.As<netclient::NetError>() || err.As<netclient::LookupError>()) return kFailureUnreachable;
  if (err.As<PlatformRefusal>()) return kFailureRefused;
  return {};
}

}  // namespace kestrune::bot
