/*
 * Sends the adapter's REST calls to the open platform and decodes the answers. The public methods
 * build a path and a JSON body and hand them to Call, which gets the tenant token, has CallWith
 * make one request, and repeats it once if the platform no longer accepts that token. Transport
 * failures and bodies that are not JSON objects come back as errors, but a refusal by the platform
 * comes back as a response with a nonzero code, so callers have to look at both. The threads share
 * only the token cache, kept under token_mu_, and requests other than the token's run outside that
 * lock.
 */
#include "bot/feishu/api.h"

#include <cctype>

#include "base/format.h"
#include "bot/feishu/protocol.h"
#include "bot/refusal.h"
#include "i18n/shown.h"

namespace kestrune::bot::feishu {

namespace {

// An empty body gives nullopt, which is a success without a value and not an error. Other bodies
// must be JSON objects.
Result<std::optional<APIResponse>> DecodeAPIBody(int status, const std::string& body) {
  if (body.empty()) return std::optional<APIResponse>();
  // The false makes the parser return a discarded value for broken input where it would otherwise
  // throw.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return Fail(i18n::SayKeptError(i18n::text::kBotFeishuAPINotJSONFmt, status));
  }
  APIResponse r;
  // A field that is missing or of another type keeps its default, so an answer without a usable
  // code reads as 0, the platform's success. The status check below depends on this: status 502
  // with the body {} becomes code 502 and msg "HTTP 502".
  if (auto it = j.find("code"); it != j.end() && it->is_number_integer()) r.code = it->get<int64_t>();
  if (auto it = j.find("msg"); it != j.end() && it->is_string()) r.msg = it->get<std::string>();
  if (auto it = j.find("data"); it != j.end()) r.data = *it;
  if (r.code == 0 && status >= 300) {
    // An answer without the platform's own code (a proxy's, say) must not pass as success.
    r.code = status;
    if (r.msg.empty()) r.msg = Sprintf("HTTP %d", status);
  }
  return std::optional<APIResponse>(std::move(r));
}

}  // namespace

// Works byte by byte, so a character of several UTF-8 bytes becomes several escapes. For "a/b" the
// slash is 0x2F: its high half gives '2', its low half 'F', and the result is "a%2Fb".
std::string PathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Must be unsigned: a negative char is not allowed in isalnum, and shifted it would index
  // outside kHex.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  // "." and ".." are path steps even when unescaped characters make them up.
  if (out == "." || out == "..") out = out == "." ? "%2E" : "%2E%2E";
  return out;
}

// The timeout is read from options_, not from the parameter, which has been moved from by then.
// This needs options_ to stay declared before http_ in the class.
APIClient::APIClient(APIClientOptions options)
    : options_(std::move(options)), http_(nullptr, options_.timeout) {}

// Gives the cached token or fetches one, with the lock held throughout. Callers that arrive during
// a fetch wait for it and then find the new token; after a failed fetch nothing is cached and the
// next caller tries again.
Result<std::string> APIClient::TenantToken(const Context& ctx) {
  std::lock_guard lock(token_mu_);
  // Taken before the request, so the time the fetch itself needs shortens the token's planned life
  // and never extends it.
  const auto now = std::chrono::steady_clock::now();
  if (!token_.empty() && now < token_expiry_) return token_;
  netclient::Request req;
  req.method = "POST";
  req.url = options_.base_url + std::string(protocol::kTenantTokenPath);
  req.headers.Set("Content-Type", "application/json; charset=utf-8");
  req.headers.Set("User-Agent", options_.source);
  req.body = nlohmann::json{{"app_id", options_.app_id}, {"app_secret", options_.app_secret}}.dump();
  // A redirect would otherwise carry the application's secret on to another address.
  req.follow_redirects = false;
  auto resp = http_.Do(ctx, req);
  if (!resp) return Fail(i18n::KeptTransportError(resp.error()));
  auto body = resp->ReadAll(1 << 20);
  if (!body) return Fail(i18n::KeptTransportError(body.error()));
  nlohmann::json j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return Fail(i18n::SayKeptError(i18n::text::kBotFeishuTokenNotJSONFmt, resp->status()));
  }
  // Here a missing code counts as -1 and so as a refusal, unlike in DecodeAPIBody, where it starts
  // as 0.
  const int64_t code = j.value("code", int64_t{-1});
  const std::string token = j.contains("tenant_access_token") && j["tenant_access_token"].is_string()
                                ? j["tenant_access_token"].get<std::string>()
                                : "";
  if (code != 0 || token.empty()) {
    std::string msg = j.contains("msg") && j["msg"].is_string() ? j["msg"].get<std::string>() : "";
    if (msg.empty()) return Fail(PlatformRefused(i18n::SayKeptError(i18n::text::kBotFeishuTokenNoneFmt, code), resp->status(), code));
    return Fail(PlatformRefused(i18n::SayKeptError(i18n::text::kBotFeishuTokenRefusedFmt, msg, code), resp->status(), code));
  }
  // Without a lifetime this is 0, the planned expiry lies in the past, and the token serves this
  // call only. With 7200 seconds and the default margin of 180 it is reused for 7020.
  const int64_t expire =
      j.contains("expire") && j["expire"].is_number_integer() ? j["expire"].get<int64_t>() : 0;
  token_ = token;
  token_expiry_ = now + std::chrono::seconds(expire) - options_.token_margin;
  return token_;
}

// Returns the platform's refusals as ordinary answers; only the invalid token's code is acted upon
// here.
Result<std::optional<APIResponse>> APIClient::Call(const Context& ctx, const std::string& method,
                                                   const std::string& path, const nlohmann::json* body) {
  // A token the platform has revoked (a new secret, say) is refused long before its
  // planned expiry: it is dropped and the call goes once more with a fresh one.
  for (int attempt = 0;; ++attempt) {
    auto token = TenantToken(ctx);
    if (!token) return Fail(token.error());
    auto answer = CallWith(ctx, method, path, body, *token);
    // The loop goes round only for a decoded answer with the invalid token's code on attempt 0.
    // The second answer is returned whatever it says, so a platform that refuses each token costs
    // two requests and not an endless loop.
    if (!answer || !*answer || (*answer)->code != kCodeTokenInvalid || attempt > 0) return answer;
    DropToken(*token);
  }
}

// Clearing the text is enough to force a fetch, because TenantToken tests for an empty token
// before it trusts the expiry.
void APIClient::DropToken(const std::string& token) {
  std::lock_guard lock(token_mu_);
  // Another caller may have fetched a new one meanwhile; that one stays.
  if (token_ == token) token_.clear();
}

// Makes a single request with the token it is given and knows nothing of the cache. A null body
// sends neither content nor a Content-Type, as for DELETE.
Result<std::optional<APIResponse>> APIClient::CallWith(const Context& ctx, const std::string& method,
                                                       const std::string& path, const nlohmann::json* body,
                                                       const std::string& token) {
  netclient::Request req;
  req.method = method;
  req.url = options_.base_url + path;
  req.headers.Set("Authorization", "Bearer " + token);
  req.headers.Set("User-Agent", options_.source);
  // Keeps the bearer token from following a redirect to another address.
  req.follow_redirects = false;
  if (body) {
    req.headers.Set("Content-Type", "application/json; charset=utf-8");
    req.body = body->dump();
  }
  auto resp = http_.Do(ctx, req);
  if (!resp) return Fail(i18n::KeptTransportError(resp.error()));
  auto text = resp->ReadAll(4 << 20);
  if (!text) return Fail(i18n::KeptTransportError(text.error()));
  return DecodeAPIBody(resp->status(), *text);
}

Result<std::optional<APIResponse>> APIClient::CreateMessage(const Context& ctx,
                                                            const std::string& receive_id_type,
                                                            const std::string& receive_id,
                                                            const std::string& msg_type,
                                                            const std::string& content) {
  // The receive id travels in the JSON body, where dump escapes it; only its type goes into the
  // address and needs PathSegment.
  const nlohmann::json body{{"receive_id", receive_id}, {"msg_type", msg_type}, {"content", content}};
  return Call(ctx, "POST",
              std::string(protocol::kMessagesPath) + "?receive_id_type=" + PathSegment(receive_id_type),
              &body);
}

Result<std::optional<APIResponse>> APIClient::CreateReaction(const Context& ctx,
                                                             const std::string& message_id,
                                                             const std::string& emoji_type) {
  const nlohmann::json body{{"reaction_type", {{"emoji_type", emoji_type}}}};
  return Call(ctx, "POST",
              std::string(protocol::kMessagesPath) + "/" + PathSegment(message_id) + "/reactions", &body);
}

Result<std::optional<APIResponse>> APIClient::DeleteReaction(const Context& ctx,
                                                             const std::string& message_id,
                                                             const std::string& reaction_id) {
  // Both ids are escaped one by one, so a slash within either cannot add a step to the path.
  return Call(ctx, "DELETE",
              std::string(protocol::kMessagesPath) + "/" + PathSegment(message_id) + "/reactions/" +
                  PathSegment(reaction_id),
              nullptr);
}

}  // namespace kestrune::bot::feishu
