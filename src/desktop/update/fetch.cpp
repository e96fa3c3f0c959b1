/*
 * Fetches small files with retries and turns them into a manifest that has passed its signature
 * and address checks. FetchManifestFromEndpoints goes through the endpoints in order, reading each
 * manifest with FetchBytes and handing the bytes to verifiedManifest, which fetches the signature
 * beside it. Details attached to an Error, HTTPStatusError and FinalFailure, steer the retry loop
 * and the choice of the final error.
 */
#include "desktop/update/fetch.h"

#include "i18n/shown.h"
#include "netclient/status.h"
#include "updatecontract/minisign.h"
#include "updatecontract/urls.h"

namespace kestrune::desktop::update {

// The code travels as a detail so that isNotFound can compare a number instead of parsing the
// text.
Error NewHTTPStatusError(const std::string& url, int status) {
  HTTPStatusError detail{url, status, netclient::StatusLine(status)};
  std::string text = Sprintf("GET %s: %s", url, detail.status_line);
  return i18n::KeptHTTPStatusError(Error::WithDetail(std::move(text), std::move(detail)), status);
}

Error RetryTransient(const Context& ctx, const updatecontract::RetryDelay& delay,
                     const std::function<Error(int attempt)>& attempt) {
  for (int n = 1;; ++n) {
    Error err = attempt(n);
    if (!err) return {};
    // A context that ends during an attempt returns the attempt's own error, while one that ends
    // in the wait below returns the context's. The test for the last attempt comes before the
    // wait, so three attempts mean two waits.
    if (ctx.Done() || n == updatecontract::kMaxAttempts || err.As<FinalFailure>() != nullptr) return err;
    if (ctx.WaitFor(delay(n))) return ctx.Err();
  }
}

namespace {

Result<std::string> fetchBytesOnce(const Context& ctx, const netclient::Client& client,
                                   const std::string& url, size_t limit) {
  netclient::Request req;
  req.url = url;
  auto resp = client.Do(ctx, req);
  if (!resp) return Fail(i18n::KeptTransportError(resp.error()));
  if (resp->status() != 200) return Fail(NewHTTPStatusError(url, resp->status()));
  // One byte past the limit is enough to tell a full body from an oversized one: with a limit of
  // 100, reading 101 bytes means too large, while exactly 100 is accepted.
  auto body = resp->ReadAll(limit + 1);
  if (!body) return Fail(i18n::KeptTransportError(body.error()));
  if (body->size() > limit) {
    return Fail(i18n::KeptSaidAs(
        Error::WithDetail(Sprintf("GET %s: answer is larger than %d bytes", url, limit), FinalFailure{}),
        i18n::text::kUpdateAnswerTooLargeFmt, limit));
  }
  return std::move(*body);
}

bool isNotFound(const Error& err) {
  const auto* status = err.As<HTTPStatusError>();
  return status != nullptr && status->status == 404;
}

// The endpoint's manifest bytes, decoded only once their signature has verified.
Result<updatecontract::Manifest> verifiedManifest(const Context& ctx, const netclient::Client& client,
                                                  const std::string& endpoint, const std::string& bytes,
                                                  const Settings& settings,
                                                  const updatecontract::RetryDelay& delay) {
  auto sig = FetchBytes(ctx, client, endpoint + ".minisig", kMaxSignatureBytes, delay);
  if (!sig) return Fail(i18n::SayError(i18n::text::kUpdateFetchSignatureFmt, sig.error()));
  if (Error err = VerifySignature(settings, bytes, *sig)) {
    return Fail(i18n::SayError(i18n::text::kUpdateManifestSignatureFmt, err));
  }
  updatecontract::Manifest manifest = TRY(updatecontract::DecodeManifest(bytes));
  // A valid signature does not excuse the addresses: a signed manifest that points away from the
  // site host is still refused.
  if (Error err = updatecontract::ValidateManifestURLs(manifest, settings.site_host)) {
    return Fail(i18n::SayError(i18n::text::kUpdateManifestURLsFmt, err));
  }
  return manifest;
}

}  // namespace

Error VerifySignature(const Settings& settings, std::string_view bytes, std::string_view signature) {
  Error err = updatecontract::VerifyWith(settings.public_key, bytes, signature);
  if (err.Is(updatecontract::kErrSignatureInvalid)) return i18n::SayError(i18n::text::kUpdateSignatureInvalid);
  return err;
}

Result<std::string> FetchBytes(const Context& ctx, const netclient::Client& client, const std::string& url,
                               size_t limit, const updatecontract::RetryDelay& delay) {
  std::string body;
  Error err = RetryTransient(ctx, delay, [&](int) -> Error {
    auto got = fetchBytesOnce(ctx, client, url, limit);
    if (!got) return got.error();
    // The retry loop only sees an Error, so the body leaves through this captured variable, set by
    // the one attempt that succeeds.
    body = *std::move(got);
    return {};
  });
  if (err) return Fail(err);
  return body;
}

Result<updatecontract::Manifest> FetchManifestFromEndpoints(const Context& ctx,
                                                            const netclient::Client& client,
                                                            const std::vector<std::string>& endpoints,
                                                            const Settings& settings,
                                                            const updatecontract::RetryDelay& delay) {
  Error last;
  // Stays true only while each failure is a 404 for the manifest itself. A missing signature comes
  // after the flag is cleared, so it is reported as a failed fetch. An empty endpoint list leaves
  // it true and also ends in kErrManifestNotPublished.
  bool all_missing = true;
  for (const std::string& endpoint : endpoints) {
    auto bytes = FetchBytes(ctx, client, endpoint, kMaxManifestBytes, delay);
    if (!bytes) {
      if (!isNotFound(bytes.error())) all_missing = false;
      last = bytes.error();
      continue;
    }
    all_missing = false;
    auto manifest = verifiedManifest(ctx, client, endpoint, *bytes, settings, delay);
    if (manifest) return manifest;
    // A manifest that fails a check does not end the search; the next endpoint is tried, and only
    // the last failure is reported.
    last = manifest.error();
  }
  if (all_missing) return Fail(kErrManifestNotPublished);
  return Fail(i18n::SayError(i18n::text::kUpdateFetchManifestFmt, last));
}

}  // namespace kestrune::desktop::update
