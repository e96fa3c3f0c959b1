#include "desktop/bots/bot_feishu_registration.h"

#include <algorithm>
#include <cctype>

#include "base/strings.h"
#include "bot/refusal.h"
#include "config/vendor_hosts.h"
#include "netclient/http.h"
#include "netclient/url.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

namespace {

constexpr std::chrono::seconds kFeishuRegistrationTimeout{15};
// An answer is a small JSON object; more than this is no answer of the service.
constexpr size_t kFeishuRegistrationBodyLimit = 1 << 20;
// The source tag the QR address carries for the registration page.
constexpr std::string_view kFeishuRegistrationSource = "kestrune";

const netclient::Client& FeishuRegistrationClient() {
  static const netclient::Client client;
  return client;
}

// Go's url.QueryEscape: unreserved bytes kept, a space as "+", the rest %XX.
std::string FeishuQueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> FeishuQueryUnescape(std::string_view s) {
  std::string plus(s);
  std::replace(plus.begin(), plus.end(), '+', ' ');
  return netclient::PercentDecode(plus);
}

// The query as Go's url.ParseQuery reads it: pairs split at "&", each at its first "=".
Result<std::map<std::string, std::vector<std::string>>> FeishuParseQuery(std::string_view query) {
  std::map<std::string, std::vector<std::string>> out;
  for (std::string_view pair : strings::Split(query, "&")) {
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    auto key = FeishuQueryUnescape(pair.substr(0, eq));
    auto value = FeishuQueryUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (!key || !value) return Fail(i18n::SayError(i18n::text::kBotFeishuQRBadEscapeFmt, pair));
    out[*key].push_back(*value);
  }
  return out;
}

std::string FeishuEncodeQuery(const std::map<std::string, std::vector<std::string>>& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    for (const auto& v : list) {
      if (!out.empty()) out += '&';
      out += FeishuQueryEscape(key) + "=" + FeishuQueryEscape(v);
    }
  }
  return out;
}

std::string FeishuTrimBase(std::string_view base) {
  std::string out(base);
  while (out.ends_with('/')) out.pop_back();
  return out;
}

}  // namespace

std::vector<std::string> OfficialFeishuInstallHosts() {
  return {std::string(config::kFeishuOpenHost), std::string(config::kFeishuAccountsHost),
          std::string(config::kLarkOpenHost), std::string(config::kLarkAccountsHost)};
}

std::string FeishuAccountsBase() {
  return std::string(config::kFeishuAccountsBase);
}
std::string LarkAccountsBase() {
  return std::string(config::kLarkAccountsBase);
}

std::string EncodeFeishuForm(const std::map<std::string, std::string>& form) {
  std::string out;
  for (const auto& [key, value] : form) {
    if (!out.empty()) out += '&';
    out += FeishuQueryEscape(key) + "=" + FeishuQueryEscape(value);
  }
  return out;
}

Result<FeishuRegistrationAnswer> PostFeishuInstallFormResult(const Context& ctx, std::string_view base,
                                                             const std::map<std::string, std::string>& form) {
  CancelableContext bounded = WithTimeout(ctx, kFeishuRegistrationTimeout);
  netclient::Request req;
  req.method = "POST";
  req.url = FeishuTrimBase(base) + std::string(kFeishuRegistrationPath);
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.body = EncodeFeishuForm(form);
  req.follow_redirects = false;
  netclient::Response resp = TRY(FeishuRegistrationClient().Do(bounded.ctx, req));
  Result<std::string> body = resp.ReadAll(kFeishuRegistrationBodyLimit);
  resp.Close();
  if (!body) return Fail(body.error());
  Json decoded = Json::parse(*body, nullptr, false);
  if (!decoded.is_object()) {
    // A refusing status is the service's refusal whatever the body is (a proxy's
    // error page, nothing at all): it is said by that status, not as an answer that
    // could not be read.
    if (resp.status() >= 400)
      return Fail(bot::PlatformRefused(
          i18n::SayError(i18n::text::kBotFeishuRegistrationStatusFmt, resp.status()), resp.status(), 0));
    return Fail(i18n::SayError(i18n::text::kBotFeishuRegistrationNotJSONFmt, resp.status()));
  }
  return FeishuRegistrationAnswer{std::move(decoded), resp.status()};
}

Result<Json> PostFeishuInstallForm(const Context& ctx, std::string_view base,
                                   const std::map<std::string, std::string>& form) {
  FeishuRegistrationAnswer answer = TRY(PostFeishuInstallFormResult(ctx, base, form));
  if (answer.status >= 400) {
    // The service's own words go in as they came; without any, the status alone.
    std::string why = FeishuStringValue(answer.body, "error_description");
    if (why.empty()) why = FeishuStringValue(answer.body, "message");
    return Fail(bot::PlatformRefused(
        why.empty() ? i18n::SayError(i18n::text::kBotFeishuRegistrationStatusFmt, answer.status)
                    : i18n::SayError(i18n::text::kBotFeishuRegistrationRefusedFmt, answer.status, why),
        answer.status, 0));
  }
  return std::move(answer.body);
}

bool OfficialFeishuInstallHost(std::string_view raw, const std::vector<std::string>& hosts) {
  std::string host = strings::Trimmed(raw);
  if (host.ends_with('.')) host.pop_back();
  host = strings::ToLower(host);
  if (host.empty()) return false;
  for (const auto& official : hosts) {
    if (host == official) return true;
    if (host.size() > official.size() + 1 && host.ends_with(official) &&
        host[host.size() - official.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

Result<std::string> FeishuRegistrationQRCodeURL(std::string_view raw, const std::vector<std::string>& hosts) {
  netclient::URL u = TRY(netclient::ParseURL(raw));
  if (u.scheme != "https" || u.has_user || !u.opaque.empty() ||
      !OfficialFeishuInstallHost(u.Hostname(), hosts))
    return Fail(i18n::SayError(i18n::text::kBotFeishuUntrustedAddress));
  const std::string port = u.Port();
  if (!port.empty() && port != "443") return Fail(i18n::SayError(i18n::text::kBotFeishuUntrustedPort));
  // rest is path, then "?query", then "#fragment".
  std::string rest = u.rest, fragment;
  if (const size_t hash = rest.find('#'); hash != std::string::npos) {
    fragment = rest.substr(hash);
    rest.resize(hash);
  }
  std::string path = rest, query;
  if (const size_t q = rest.find('?'); q != std::string::npos) {
    path = rest.substr(0, q);
    query = rest.substr(q + 1);
  }
  auto values = TRY(FeishuParseQuery(query));
  values["from"] = {"sdk"};
  values["tp"] = {"sdk"};
  values["source"] = {std::string(kFeishuRegistrationSource)};
  return u.scheme + "://" + u.host + path + "?" + FeishuEncodeQuery(values) + fragment;
}

std::string FeishuStringValue(const Json& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(std::string(key));
  if (it == object.end() || it->is_null()) return "";
  if (it->is_string()) return strings::Trimmed(it->get<std::string>());
  return strings::Trimmed(it->dump());
}

int64_t FeishuIntValue(const Json& v, int64_t fallback) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    if (v.is_number_unsigned())
      return v.get<uint64_t>() > 0 ? static_cast<int64_t>(v.get<uint64_t>()) : fallback;
    return v.get<int64_t>() > 0 ? v.get<int64_t>() : fallback;
  }
  if (v.is_number_float()) return v.get<double>() > 0 ? static_cast<int64_t>(v.get<double>()) : fallback;
  if (!v.is_string()) return fallback;
  std::string_view s = v.get_ref<const std::string&>();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int64_t n = 0;
  size_t digits = 0;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) && digits < 18; ++i, ++digits)
    n = n * 10 + (s[i] - '0');
  if (digits == 0 || negative || n <= 0) return fallback;
  return n;
}

Json FeishuFirstAny(const Json& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return nullptr;
  for (std::string_view key : keys) {
    auto it = object.find(std::string(key));
    if (it != object.end()) return *it;
  }
  return nullptr;
}

std::string FeishuInstallDomain(std::string_view domain, const Json& response) {
  const Json info =
      response.is_object() && response.contains("user_info") ? response.at("user_info") : Json();
  if (info.is_object())
    return strings::ToLower(FeishuStringValue(info, "tenant_brand")) == "lark" ? "lark" : "feishu";
  return strings::ToLower(strings::TrimSpace(domain)) == "lark" ? "lark" : "feishu";
}

std::string FeishuInstallUserID(const Json& response) {
  const Json info =
      response.is_object() && response.contains("user_info") ? response.at("user_info") : Json();
  if (!info.is_object()) return "";
  for (const char* key : {"open_id", "union_id", "user_id"}) {
    std::string id = FeishuStringValue(info, key);
    if (!id.empty()) return id;
  }
  return "";
}

}  // namespace kestrune::desktop
