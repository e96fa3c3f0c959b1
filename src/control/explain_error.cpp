#include "control/explain_error.h"

#include "base/format.h"
#include "i18n/messages.h"
#include "provider/errors.h"
#include "provider/retry.h"

namespace kestrune::control {

namespace {

// Only these fixed diagnostics may reach the user; any other body could hold what
// the provider echoed back from the request.
bool ShownBody(int status, const std::string& body) {
  if (body == provider::kDiagBodyTimedOut) return true;
  if (status != 400 && status != 422) return false;
  return body == provider::kDiagRedacted || body == provider::kDiagContextLength ||
         body == provider::kDiagToolMismatch;
}

std::string ExplainAPIError(const i18n::Messages& m, const provider::APIError& api) {
  const std::string& entry = m.ProviderStatusMessage(api.status);
  if (entry.empty()) return m.ProviderErrUnknown;
  if (ShownBody(api.status, api.body)) return Sprintf("%s\n%s", entry, api.body);
  return entry;
}

}  // namespace

std::string explainError(const Error& err) {
  if (!err) return "";
  const i18n::Messages& m = i18n::Current();
  if (provider::IsStreamInterrupted(err)) return m.ProviderErrStreamInterrupted;
  if (provider::IsConnReset(err)) return m.ProviderErrConnection;
  if (const auto* api = err.As<provider::APIError>()) return ExplainAPIError(m, *api);
  if (const auto* auth = err.As<provider::AuthError>()) {
    return auth->has_key ? m.ProviderErrAuthRejected : m.ProviderErrAuth;
  }
  return m.ProviderErrUnknown;
}

}  // namespace kestrune::control
