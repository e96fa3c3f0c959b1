// What a retry of a model request follows, in words a person reads after
// "Retrying (n/10): " ("local had a server error (HTTP 500)"), in the interface's
// language. Only the status and the kind of failure are told, never the service's text.
#pragma once

#include <string>

#include "base/error.h"

namespace kestrune::agent {

std::string RetryReason(const Error& err);

}  // namespace kestrune::agent
