// Downloading a release package into memory with resume: bytes received before a
// failure are kept and the next attempt asks for the rest with a Range header. The
// package is never larger than the signed manifest says; a longer answer ends the
// download at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "netclient/http.h"
#include "updatecontract/retry.h"

namespace kestrune::desktop::update {

// Called with (received, total) at least 256 KiB apart and at the end of each
// attempt's body.
using ProgressFunc = std::function<void(int64_t received, int64_t total)>;
inline constexpr int64_t kProgressStep = 256 << 10;

// Up to three attempts: the first with client, later ones with fallback when there
// is one. size is the expected length and the most that is accepted.
Result<std::string> Download(const Context& ctx, const netclient::Client& client,
                             const netclient::Client* fallback, const std::string& url, int64_t size,
                             const ProgressFunc& progress, const updatecontract::RetryDelay& delay);

// The total of a Content-Range value ("bytes 0-99/1234" gives 1234); 0 when it is
// unknown ("*") or unreadable.
int64_t TotalFromContentRange(std::string_view header);

}  // namespace kestrune::desktop::update
