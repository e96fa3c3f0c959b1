// Sending a model request with bounded retries (transport failures, time-outs, rate
// limits, server errors) and back-off, and the failure code of any failed model call.
// Error bodies are read only far enough to classify them: no text of a provider's
// error response ever reaches an error, a log line or an event.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "netclient/http.h"

namespace kestrune::provider {

using Duration = std::chrono::nanoseconds;

inline constexpr int kMaxRetries = 10;

struct RetryInfo {
  int attempt = 0;  // the retry about to happen, 1..10
  int max = kMaxRetries;
  Duration delay{};  // the wait before it
  Error err;         // the failure that caused it
};

using RetryNotify = std::function<void(const RetryInfo&)>;

// ctx carrying notify (ctx unchanged for an empty function); SendWithRetry calls it
// before every retry.
Context WithRetryNotify(const Context& ctx, RetryNotify notify);

// The pauses and limits of SendWithRetry, replaceable through the context so tests
// (of this package or of any caller) never wait for real.
struct RetryPolicy {
  // Waits for d or until ctx ends; true when ctx ended. Default: ctx.WaitFor(d).
  std::function<bool(const Context&, Duration)> wait;
  // The random part of an exponential pause. Default: 0..249 whole milliseconds.
  std::function<Duration()> jitter;
  // How long an error body may take to arrive.
  Duration error_body_timeout = std::chrono::milliseconds(250);
};
Context WithRetryPolicy(const Context& ctx, RetryPolicy policy);

// Builds a fresh request for each attempt, so a body is never reused.
using RequestBuilder = std::function<Result<netclient::Request>(const Context&)>;

// Sends the request until it is answered with 200 (returned with its body unread),
// up to 10 retries. Failures: "<provider>: build request: ...", "<provider>: request
// failed: ..." (transport, carrying RequestFailure; returned at once when it carries
// PermanentFailure, such as a proxy refusing its password, or when the address does
// not resolve or refuses the connection), an APIError, an AuthError (401/403; retried
// at most twice and only when authed, i.e. the client had a success before), or
// ctx.Err().
Result<netclient::Response> SendWithRetry(const Context& ctx, const netclient::Client& client,
                                          const RequestBuilder& build, std::string_view provider,
                                          std::string_view key_env, std::string_view key_source, bool has_key,
                                          bool authed);

// What a client answers, without sending anything, for a provider whose service asks
// for a key while none is set: the answer could only be a refusal. An AuthError whose
// MissingKey() holds.
Error MissingKeyError(std::string_view provider, std::string_view key_env, std::string_view key_source);

// The pause before retry number attempt (1..10) of a failure that came with no
// Retry-After, announced to the context's RetryNotify, as SendWithRetry pauses; for a
// failure found after a 200, such as an overload the stream reports before any
// content. True when ctx ended first.
bool PauseBeforeRetry(const Context& ctx, int attempt, const Error& cause);

// 408, 429 and 500..599.
bool RetryableStatus(int status);

// The pause before retry number attempt: the server's Retry-After (at most 15 s)
// when positive, else 500 ms doubling per attempt, capped at 15 s, plus jitter.
Duration BackoffDelay(int attempt, Duration retry_after, Duration jitter);

// Retry-After as a whole number of seconds; 0 for anything else (dates included).
Duration ParseRetryAfter(const netclient::Headers& headers);

// The code of a provider error body: 0 empty, 2 context length, 3 tool-call
// mismatch, 5 a model the service does not offer, 4 anything else (code 1, a body that timed out, is decided
// by the reader).
int ClassifyProviderErrorBody(std::string_view body);

struct FailureClass {
  std::string code;  // "cancelled", "timeout", "auth", "context_length", "tool_mismatch",
                     // "rate_limit", "server_busy", "connection" or "unknown"
  bool retryable = false;
  bool resumable = false;
};
FailureClass ClassifyFailure(const Error& err);

// Why no connection was made, for the failures that a retry cannot mend.
enum class Unreach { kNo, kUnresolved, kRefused };
// kUnresolved: the service's (or the proxy's) name does not resolve; kRefused: nothing
// listens at its address.
Unreach Unreachable(const Error& err);

// The connection broke: end of input, a reset or abort, any network error (time-outs
// included); never a cancellation or a deadline.
bool IsConnReset(const Error& err);

}  // namespace kestrune::provider
