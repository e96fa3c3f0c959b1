// The gateway's address: asked of the open API and accepted only as a secure
// websocket address on the platform's own hosts, so a forged answer cannot send the
// token to another server.
#include "base/format.h"
#include "base/strings.h"
#include "bot/qq/qq.h"
#include "bot/refusal.h"
#include "i18n/shown.h"
#include "netclient/url.h"

namespace kestrune::bot::qq {

namespace {

bool IsLoopbackHost(std::string_view host) {
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

}  // namespace

bool allowedGatewayHost(std::string_view host, const std::vector<std::string>& names) {
  const std::string h = strings::ToLower(strings::TrimSpace(host));
  if (h.empty()) return false;
  for (const auto& name : names) {
    // The dot is part of the suffix: for the name "qq.com", "gw.qq.com" matches and "fakeqq.com"
    // does not.
    if (h == name || strings::HasSuffix(h, "." + name)) return true;
  }
  return false;
}

// Trims, parses, then judges the parsed parts; the port is not restricted.
Result<std::string> validateGatewayURL(std::string_view raw, const Endpoints& endpoints) {
  const std::string text = strings::Trimmed(raw);
  if (text.empty()) return Fail(i18n::KeptEnglishError(i18n::text::kBotQQGatewayURLEmpty));
  auto u = netclient::ParseURL(text);
  if (!u) return Fail(u.error());
  const bool plain_ok = endpoints.allow_plain_loopback && u->scheme == "ws" && IsLoopbackHost(u->Hostname());
  const bool secure = u->scheme == "wss" && allowedGatewayHost(u->Hostname(), endpoints.gateway_hosts);
  // These parts are refused on loopback too, whichever of the two rules above let the host in.
  const bool extra = u->has_user || !u->opaque.empty() || u->rest.find_first_of("?#") != std::string::npos;
  if ((!secure && !plain_ok) || extra) return Fail(i18n::KeptEnglishError(i18n::text::kBotQQGatewayURLUnexpectedFmt, text));
  // The caller dials the printed form of what was checked, not the raw text.
  return u->String();
}

// Fails on transport errors, a status of 400 or more, or a malformed answer; otherwise the address
// check decides.
Result<std::string> QQAdapter::getGatewayURL(const Context& ctx, const std::string& token) {
  netclient::Request req;
  req.method = "GET";
  req.url = openBase() + "/gateway";
  req.headers.Set("Authorization", "QQBot " + token);
  // The token header stays with this one request. A 3xx answer is then below 400 and is read as
  // JSON like any other.
  req.follow_redirects = false;
  auto resp = http_.Do(ctx, req);
  if (!resp) return Fail(i18n::KeptTransportError(resp.error()));
  auto body = resp->ReadAll(kResponseBodyLimit);
  if (!body) return Fail(i18n::KeptTransportError(body.error()));
  if (resp->status() >= 400)
    return Fail(PlatformRefused(i18n::KeptEnglishError(i18n::text::kBotQQGatewayAPIErrorFmt, resp->status(), *body), resp->status(), 0));
  // With exceptions off, bad JSON yields a discarded value instead of throwing.
  Json j = Json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return Fail(i18n::KeptEnglishError(i18n::text::kBotQQGatewayAnswerNotObject));
  std::string url;
  // A missing or null "url" leaves the string empty, which validateGatewayURL reports as an empty
  // address.
  if (auto it = j.find("url"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail(i18n::KeptEnglishError(i18n::text::kBotQQGatewayAnswerBadURL));
    url = it->get<std::string>();
  }
  return validateGatewayURL(url, endpoints_);
}

}  // namespace kestrune::bot::qq
