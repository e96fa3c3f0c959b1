/*
 * Turns the failure behind a retry into one localized phrase, testing specific kinds before
 * general ones and returning at the first match.
 */
#include "agent/retry_reason.h"

#include "base/format.h"
#include "i18n/messages.h"
#include "netclient/http.h"
#include "provider/errors.h"
#include "provider/retry.h"

namespace kestrune::agent {

std::string RetryReason(const Error& err) {
  const i18n::Messages& m = i18n::Current();
  const std::string name = provider::FailedProvider(err);
  // A stream that broke after data had come names no provider; it is still told.
  if (provider::IsStreamInterrupted(err) || name.empty()) {
    // An error that names no provider and is not a broken connection or stream yields an empty
    // string.
    return provider::IsConnReset(err) || provider::IsStreamInterrupted(err) ? m.RetryAfterStreamBroke : "";
  }
  if (const auto* api = err.As<provider::APIError>()) {
    // 429 has its own wording, 503 falls in the server range, and a status such as 404 gets the
    // general status text.
    if (api->status == 429) return Sprintf(m.RetryAfterRateLimitFmt, name);
    if (api->status >= 500 && api->status <= 599) return Sprintf(m.RetryAfterServerFmt, name, api->status);
    return Sprintf(m.RetryAfterStatusFmt, name, api->status);
  }
  if (const auto* auth = err.As<provider::AuthError>())
    return Sprintf(m.RetryAfterKeyFmt, name, auth->status);
  if (err.Is(kErrDeadlineExceeded)) return Sprintf(m.RetryAfterTimeoutFmt, name);
  if (const auto* net = err.As<netclient::NetError>(); net != nullptr && net->timeout)
    return Sprintf(m.RetryAfterTimeoutFmt, name);
  // Timeouts are tested earlier, so a connection error that also timed out reads as a timeout.
  if (provider::IsConnReset(err)) return Sprintf(m.RetryAfterConnectionFmt, name);
  return Sprintf(m.RetryAfterOtherFmt, name);
}

}  // namespace kestrune::agent
