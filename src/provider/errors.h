// The failures of a model call that callers tell apart: a refused status (APIError),
// a refused key (AuthError) and a stream that broke after data had arrived
// (StreamInterruptedError). Each travels inside an Error as its detail, so
// err.As<APIError>() finds it through any wrapping.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::provider {

// The only texts of a failed response that may leave the client; the provider's own
// error text never does.
inline constexpr std::string_view kDiagBodyTimedOut = "error response body timed out";
inline constexpr std::string_view kDiagContextLength = "provider request context length exceeded";
inline constexpr std::string_view kDiagToolMismatch = "provider request tool calls are inconsistent";
inline constexpr std::string_view kDiagRedacted = "provider request details redacted";
// The service does not offer the model the request names (valid for 400, 404 and 422).
inline constexpr std::string_view kDiagModelNotFound = "provider request model not found";

struct APIError {
  std::string provider;
  int status = 0;
  std::string body;  // empty or one of the diagnostics above, never response text

  // The diagnostic when it is valid for the status: the time-out for any status, the
  // missing model for 400, 404 and 422, the other three only for 400 and 422; else empty.
  std::string SafeDiagnostic() const;
  // "<provider>: status <n>[: <diagnostic>]".
  std::string Message() const;
  Error ToError() const;
};

struct AuthError {
  std::string provider;
  std::string key_env;     // the key's environment variable, may be empty
  std::string key_source;  // where the key came from, may be empty
  int status = 0;          // 401 or 403; 0 when no request went out because no key is set
  bool has_key = false;    // a key was sent; not part of the message

  // A provider that asks for a key (key_env names one) has none: sending would only
  // be refused.
  bool MissingKey() const { return status == 0 && !has_key; }
  std::string Message() const;
  Error ToError() const;
};

struct StreamInterruptedError {
  Error err;  // the cause

  // The cause's text, or "stream interrupted" without one; the cause stays
  // inspectable through Is and As.
  Error ToError() const;
};

// The detail of a request that failed in transport ("<provider>: request failed: ..."),
// so the provider's name can be told without parsing the text; the transport's own
// error stays inspectable through Is and As.
struct RequestFailure {
  std::string provider;
};

// The provider an error of a model call names (APIError, AuthError or
// RequestFailure), or empty.
std::string FailedProvider(const Error& err);

// Whether err or anything it wraps is a StreamInterruptedError.
bool IsStreamInterrupted(const Error& err);

}  // namespace kestrune::provider
