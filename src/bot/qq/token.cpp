// The app access token: fetched with the app id and secret, cached until a minute
// before the platform says it lapses. The secret is read for each request and goes
// nowhere but the request body.
#include <charconv>

#include "base/env.h"
#include "base/format.h"
#include "base/strings.h"
#include "bot/credential.h"
#include "bot/qq/qq.h"
#include "bot/refusal.h"
#include "i18n/shown.h"
#include "i18n/shown_texts.h"

namespace kestrune::bot::qq {

namespace {

// Go's spelling of what a JSON value decodes to, for the types the token's lifetime is
// refused in (a number, a text and null are read), each said by its kind for a person.
const i18n::Text& GoJSONType(const Json& v) {
  if (v.is_boolean()) return i18n::text::kBotQQJSONBool;
  if (v.is_array()) return i18n::text::kBotQQJSONArray;
  return i18n::text::kBotQQJSONObject;
}

// strconv.Atoi's reading of a decimal integer, with its error texts.
Result<int64_t> Atoi(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Kept: the start's failure holds them, and the bots page says them again.
  const auto syntax = [&] { return Fail(i18n::KeptEnglishError(i18n::text::kBotQQTokenLifetimeSyntaxFmt, s)); };
  if (digits.empty()) return syntax();
  for (char c : digits) {
    if (c < '0' || c > '9') return syntax();
  }
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  const uint64_t bound = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec != std::errc() || end != digits.data() + digits.size() || magnitude > bound) {
    return Fail(i18n::KeptEnglishError(i18n::text::kBotQQTokenLifetimeRangeFmt, s));
  }
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

}  // namespace

Result<int64_t> qqExpiresInSeconds(const Json& value) {
  if (value.is_null()) return 0;
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number()) return static_cast<int64_t>(value.get<double>());
  if (value.is_string()) {
    const std::string raw = value.get<std::string>();
    const std::string_view trimmed = strings::TrimSpace(raw);
    if (trimmed.empty()) return 0;
    auto n = Atoi(trimmed);
    if (!n) return Fail(i18n::KeptEnglishError(i18n::text::kBotQQTokenLifetimeBadFmt, raw, n.error()));
    return *n;
  }
  return Fail(i18n::KeptEnglishError(i18n::text::kBotQQTokenLifetimeTypeFmt, GoJSONType(value)));
}

std::string QQAdapter::appID() const {
  std::string id = strings::Trimmed(cfg_.app_id);
  if (id.empty()) id = strings::Trimmed(Getenv(kAppIDEnv).value_or(""));
  return id;
}

Time QQAdapter::tokenExpiry() const {
  std::lock_guard lock(token_mu_);
  return token_expiry_;
}

Result<std::string> QQAdapter::getAccessToken(const Context& ctx) {
  const Clock& clock = endpoints_.clock ? *endpoints_.clock : SystemClock();
  {
    std::lock_guard lock(token_mu_);
    if (!token_.empty() && clock.Now().Before(token_expiry_)) return token_;
  }
  const std::string app_id = appID();
  if (app_id.empty()) return Fail(i18n::SayKeptError(i18n::text::kBotQQAppIDEmpty));
  const std::string env = strings::TrimSpace(cfg_.app_secret_env).empty()
                              ? std::string(kDefaultSecretEnv)
                              : strings::Trimmed(cfg_.app_secret_env);
  const std::string secret = strings::Trimmed(CredentialValue(env));
  if (secret.empty()) return Fail(i18n::SayKeptError(i18n::text::kBotQQAppSecretEmptyFmt, env));

  netclient::Request req;
  req.method = "POST";
  req.url = endpoints_.token_url;
  req.headers.Set("Content-Type", "application/json");
  req.body = Json{{"appId", app_id}, {"clientSecret", secret}}.dump();
  // The secret travels in the body, which a redirect could carry elsewhere.
  req.follow_redirects = false;
  auto resp = http_.Do(ctx, req);
  if (!resp) return Fail(i18n::KeptTransportError(resp.error()));
  auto body = resp->ReadAll(kResponseBodyLimit);
  if (!body) return Fail(i18n::KeptTransportError(body.error()));
  // Kept, as the missing id and secret above: a reply or a start that needed the
  // token says it again whenever the bots page reads it.
  if (resp->status() >= 400)
    return Fail(PlatformRefused(i18n::SayKeptError(i18n::text::kBotQQTokenRefusedFmt, resp->status(), *body), resp->status(), 0));

  Json j = Json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(i18n::SayKeptError(i18n::text::kBotQQTokenNotObject));
  std::string token;
  if (auto it = j.find("access_token"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail(i18n::SayKeptError(i18n::text::kBotQQTokenNotString));
    token = it->get<std::string>();
  }
  auto it = j.find("expires_in");
  auto lifetime = qqExpiresInSeconds(it == j.end() ? Json() : *it);
  if (!lifetime) return Fail(lifetime.error());
  if (token.empty()) return Fail(i18n::SayKeptError(i18n::text::kBotQQTokenEmpty));
  {
    std::lock_guard lock(token_mu_);
    token_ = token;
    const int64_t keep = *lifetime > 60 ? *lifetime - 60 : 300;
    token_expiry_ = clock.Now().Add(std::chrono::seconds(keep));
  }
  logger_.Info("qq access token acquired", {{"expires_in_seconds", *lifetime}});
  return token;
}

}  // namespace kestrune::bot::qq
