// What the login and the adapter share of the service: the endpoint, the package's
// HTTP client, the client headers, and which addresses the bot token may follow.
#include <arpa/inet.h>

#include <cstring>

#include "base/hash.h"
#include "base/random.h"
#include "base/strings.h"
#include "bot/connloop.h"
#include "bot/refusal.h"
#include "bot/weixin/weixin.h"
#include "config/vendor_hosts.h"
#include "i18n/shown.h"
#include "netclient/http.h"
#include "netclient/url.h"

namespace kestrune::bot::weixin {
namespace {

// Bodies beyond this are not an answer of the service.
constexpr size_t kMaxAnswer = 16 << 20;

const netclient::Client& ilinkClient() {
  static const netclient::Client client(nullptr, kRequestTimeout);
  return client;
}

// Names go out in the canonical capitalisation ("Ilink-App-Id"); the service reads
// them case-insensitively.
void setHeader(netclient::Headers& h, std::string_view name, std::string_view value) {
  h.Set(netclient::CanonicalHeaderKey(name), value);
}

void setClientHeaders(netclient::Headers& h) {
  setHeader(h, "iLink-App-Id", kAppID);
  setHeader(h, "iLink-App-ClientVersion", kClientVersion);
}

bool plainHostName(std::string_view host) {
  if (host.empty() || host.front() == '.' || host.back() == '.' || host.find("..") != std::string_view::npos)
    return false;
  for (char c : host) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  }
  return true;
}

std::string originOf(const netclient::URL& u) {
  return u.scheme + "://" + u.host;
}

}  // namespace

Service DefaultService() {
  Service s;
  s.default_base = std::string(config::kWeixinBotAPIBase);
  s.trusted_domain = std::string(config::kWeixinBotServiceDomain);
  return s;
}

bool trustedServiceURL(const std::string& base, const Service& svc) {
  auto u = netclient::ParseURL(base);
  if (!u || u->has_user || !u->opaque.empty()) return false;
  if (u->rest.find_first_of("?#") != std::string::npos) return false;
  auto def = netclient::ParseURL(svc.default_base);
  if (svc.trust_default_base && def && originOf(*u) == originOf(*def)) return true;
  if (u->scheme != "https") return false;
  if (!u->Port().empty() && u->Port() != "443") return false;
  // Host names are compared as written: an upper-case or escaped form is refused
  // rather than folded, since the service never hands those out.
  const std::string host = u->Hostname();
  if (!plainHostName(host) || u->host != host + (u->Port().empty() ? "" : ":" + u->Port())) return false;
  if (def && host == def->Hostname()) return true;
  return !svc.trusted_domain.empty() && strings::HasSuffix(host, "." + svc.trusted_domain);
}

std::string randomWechatUIN() {
  uint32_t n = 0;
  const std::string b = RandomBytes(4);
  std::memcpy(&n, b.data(), 4);
  return Base64StdEncode(std::to_string(ntohl(n)));
}

namespace {

Result<Json> ilinkObject(const Context& ctx, const netclient::Request& req) {
  auto resp = ilinkClient().Do(ctx, req);
  if (!resp) return Fail(i18n::KeptTransportError(resp.error()));
  // A failed read keeps what arrived: the status text below still shows it.
  std::string body = resp->ReadAll(kMaxAnswer).value_or("");
  if (resp->status() >= 400) {
    // The login's calls: the install dialog shows this as it comes.
    return Fail(PlatformRefused(i18n::SayError(i18n::text::kBotWeixinHTTPFmt, resp->status(),
                                               body.substr(0, std::min<size_t>(body.size(), 200))),
                                resp->status(), 0));
  }
  auto j = ParseJson(body);
  if (!j || (!j->is_null() && !j->is_object())) return Fail(i18n::SayError(i18n::text::kBotWeixinAnswerNotObject));
  if (j->is_null()) return Json::object();  // read as an answer without members
  return std::move(*j);
}

std::string joinURL(const std::string& base, const std::string& path) {
  return std::string(strings::TrimRight(base, "/")) + "/" + std::string(strings::TrimLeft(path, "/"));
}

}  // namespace

Result<Json> ilinkGET(const Context& ctx, const std::string& base, const std::string& path) {
  netclient::Request req;
  req.url = joinURL(base, path);
  setClientHeaders(req.headers);
  return ilinkObject(ctx, req);
}

Result<Json> ilinkQRCodePOST(const Context& ctx, const std::string& base, const std::string& path,
                             const Json& body) {
  netclient::Request req;
  req.method = "POST";
  req.url = joinURL(base, path);
  req.body = MustMarshal(body);
  setHeader(req.headers, "Content-Type", "application/json");
  setHeader(req.headers, "AuthorizationType", "ilink_bot_token");
  setHeader(req.headers, "X-WECHAT-UIN", randomWechatUIN());
  setClientHeaders(req.headers);
  req.follow_redirects = false;
  return ilinkObject(ctx, req);
}

namespace {

// A bot POST's body when the status is 2xx. Any other status is the service's refusal,
// whatever the body holds (a proxy's page, an empty body, even one that reads as a
// success), said with the status and the body's first bytes rather than as a body
// that failed to decode. Kept: a reply's failure stays with the connection's health
// and is said again whenever the bots page reads it.
Result<std::string> ilinkAnswer(netclient::Response& resp) {
  auto all = resp.ReadAll(kMaxAnswer);
  const int status = resp.status();
  if (status >= 200 && status < 300) return all;
  const std::string body = all.value_or("");
  // A character the cut splits is replaced: the row goes to the page as JSON text.
  const std::string words = strings::ToValidUTF8(body.substr(0, std::min<size_t>(body.size(), 200)), "\uFFFD");
  return Fail(PlatformRefused(i18n::SayKeptError(i18n::text::kBotWeixinServiceRefusedFmt, status, words), status, 0));
}

}  // namespace

Result<std::string> ilinkPOST(const Context& ctx, const std::string& url, const std::string& token,
                              const Json& body, std::chrono::nanoseconds timeout) {
  netclient::Request req;
  req.method = "POST";
  req.url = url;
  req.body = MustMarshal(body);
  setHeader(req.headers, "Content-Type", "application/json");
  setHeader(req.headers, "AuthorizationType", "ilink_bot_token");
  setHeader(req.headers, "Authorization", "Bearer " + token);
  setHeader(req.headers, "Content-Length", std::to_string(req.body.size()));
  setHeader(req.headers, "X-WECHAT-UIN", randomWechatUIN());
  setClientHeaders(req.headers);
  // The token must reach the address it was meant for and no other.
  req.follow_redirects = false;
  if (timeout > std::chrono::nanoseconds::zero()) {
    // Bounded by the caller's time-out alone: the context carries it.
    static const netclient::Client unbounded(nullptr);
    auto bounded = WithTimeout(ctx, timeout);
    auto resp = unbounded.Do(bounded.ctx, req);
    if (!resp) {
      bounded.cancel();
      return Fail(i18n::KeptTransportError(resp.error()));
    }
    auto answer = ilinkAnswer(*resp);
    bounded.cancel();
    return answer;
  }
  auto resp = ilinkClient().Do(ctx, req);
  if (!resp) return Fail(i18n::KeptTransportError(resp.error()));
  return ilinkAnswer(*resp);
}

}  // namespace kestrune::bot::weixin
