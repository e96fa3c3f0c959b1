// Fetching the updater's small files: whole bodies with retries, status errors that
// keep the code, and the manifest read only once its signature has verified.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "desktop/update/settings.h"
#include "netclient/http.h"
#include "updatecontract/manifest.h"
#include "updatecontract/retry.h"

namespace kestrune::desktop::update {

// A fetch answered with a status other than 200; its text is "GET <url>: 404 Not Found".
struct HTTPStatusError {
  std::string url;
  int status = 0;
  std::string status_line;
};
Error NewHTTPStatusError(const std::string& url, int status);

// The detail of a failure that trying again cannot mend (an answer larger than its
// bound); retries stop at it.
struct FinalFailure {};

// "update manifest is not published": the channel's manifest is missing everywhere.
inline const Error kErrManifestNotPublished = Error::New("update manifest is not published");

// Bounds on what is read before it is verified.
inline constexpr size_t kMaxManifestBytes = 1 << 20;
inline constexpr size_t kMaxSignatureBytes = 4 << 10;

// Runs attempt(1), attempt(2), ... up to three times while it fails, waiting
// delay(n) after attempt n; a done context or a FinalFailure ends at once. A context
// that ends during a wait gives its own error.
Error RetryTransient(const Context& ctx, const updatecontract::RetryDelay& delay,
                     const std::function<Error(int attempt)>& attempt);

// The bytes' signature checked under the settings' key, exactly as the contract checks
// it; one that does not verify is said for a person, a key that does not parse keeps
// the contract's words.
Error VerifySignature(const Settings& settings, std::string_view bytes, std::string_view signature);

// The body of a GET answered 200, at most limit bytes, with retries.
Result<std::string> FetchBytes(const Context& ctx, const netclient::Client& client, const std::string& url,
                               size_t limit, const updatecontract::RetryDelay& delay);

// The first endpoint's manifest whose signature verifies under the settings' key and
// whose addresses pass the rules of the settings' site host. kErrManifestNotPublished
// when every endpoint answered 404; else "update: fetch manifest: %w" around the last
// failure.
Result<updatecontract::Manifest> FetchManifestFromEndpoints(const Context& ctx,
                                                            const netclient::Client& client,
                                                            const std::vector<std::string>& endpoints,
                                                            const Settings& settings,
                                                            const updatecontract::RetryDelay& delay);

}  // namespace kestrune::desktop::update
