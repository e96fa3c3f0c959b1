#include <chrono>

#include "base/format.h"
#include "i18n/shown.h"
#include "installsource/errors.h"
#include "installsource/install_tool.h"

namespace kestrune::installsource::detail {
namespace {

constexpr size_t kMaxFetchBytes = 2 * 1024 * 1024;
constexpr auto kDefaultFetchTimeout = std::chrono::seconds(30);

// "<url>: <what went wrong>", the address before the words said for a person.
Error failedAt(const std::string& url, const Error& why) {
  return i18n::KeptEnglishError(i18n::text::kInstallErrFmt, url, why);
}

}  // namespace

Result<std::string> installSourceTool::fetchText(const Context& parent, std::string_view address) const {
  // A caller's own deadline, shorter or longer, is kept; only none gets the default.
  auto bounded = WithTimeout(parent, kDefaultFetchTimeout);
  const Context& ctx = parent.Deadline() ? parent : bounded.ctx;
  const std::string url(address);
  if (auto parsed = netclient::ParseURL(url); !parsed) {
    return Fail(newErr(kErrNotReadable, failedAt(url, parsed.error())));
  }
  netclient::Request req;
  req.url = url;
  req.headers.Set("User-Agent", "kestrune-install/1.0");
  auto resp = http_.Do(ctx, req);
  // The transport's failure stays the cause, so a person's view says it by its code,
  // without the client's request around it.
  if (!resp) return Fail(newErr(kErrNotReadable, failedAt(url, i18n::KeptTransportError(resp.error()))));
  const int status = resp->status();
  if (status < 200 || status > 299) {
    resp->Close();
    const Error& kind = status == 401 || status == 403 ? kErrAuthRequired : kErrNotReadable;
    return Fail(newErr(
        kind, failedAt(url, i18n::KeptHTTPStatusError(Error::New(Sprintf("HTTP %d", status)), status))));
  }
  auto body = resp->ReadAll(kMaxFetchBytes + 1);
  resp->Close();
  if (!body) {
    return Fail(newErr(
        kErrNotReadable,
        failedAt(url, i18n::KeptSaidAs(Errorf("read body: %w", body.error()), i18n::text::kInstallReadBodyFmt,
                                       i18n::KeptTransportError(body.error())))));
  }
  if (body->size() > kMaxFetchBytes) {
    return Fail(newErr(
        kErrNotReadable,
        failedAt(url, i18n::KeptEnglishError(i18n::text::kInstallResponseTooLargeFmt, kMaxFetchBytes))));
  }
  return std::move(*body);
}

}  // namespace kestrune::installsource::detail
