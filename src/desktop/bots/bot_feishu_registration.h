// Registering a Feishu or Lark bot app by scanning a code, as the install of a
// connection does it: the accounts service is asked to register a personal-agent app
// (the begin step), the page shows the QR address and the user code it returned, and
// polls until the user approved; the answer then carries the new app's id and secret.
// Both steps are forms sent to one endpoint, told apart by "action", in the naming
// of the OAuth 2.0 device authorisation grant.
//
// The QR address comes from the network and is shown to the user to scan, so it is
// accepted only as HTTPS on the platforms' own hosts.
//
//   FeishuRegistrationAnswer a = TRY(PostFeishuInstallForm(ctx, base, {{"action", "begin"}, ...}));
//   std::string url = TRY(FeishuRegistrationQRCodeURL(a.body.at("verification_uri_complete"), hosts));
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace kestrune::desktop {

inline constexpr std::string_view kFeishuRegistrationPath = "/oauth/v1/app/registration";

// The four published hosts a QR address may lie on or under.
std::vector<std::string> OfficialFeishuInstallHosts();
// The published accounts bases of Feishu and Lark.
std::string FeishuAccountsBase();
std::string LarkAccountsBase();

struct FeishuRegistrationAnswer {
  Json body;  // always an object
  int status = 0;
};

// POSTs the form (sorted keys, form-encoded) to base without its trailing "/" plus
// the registration path, within 15 seconds, and decodes the answer as an object
// whatever its status. A status of 400 or more whose body is no object is the
// service's refusal (bot::PlatformRefusal) by that status. A redirect is not
// followed: the accounts service answers itself, and nothing it says elsewhere is
// taken.
Result<FeishuRegistrationAnswer> PostFeishuInstallFormResult(const Context& ctx, std::string_view base,
                                                             const std::map<std::string, std::string>& form);
// The same, with a status of 400 or more as "HTTP %d: %s" in the interface's language
// (the status, and the description or message as the service wrote it), or as the
// status alone where the service wrote neither.
Result<Json> PostFeishuInstallForm(const Context& ctx, std::string_view base,
                                   const std::map<std::string, std::string>& form);

// The form-encoding of the values, keys in byte order.
std::string EncodeFeishuForm(const std::map<std::string, std::string>& form);

// The address to show: HTTPS, no user information, on or under an official host,
// port 443 or none; from, tp and source set in its query, re-encoded with sorted keys.
Result<std::string> FeishuRegistrationQRCodeURL(std::string_view raw, const std::vector<std::string>& hosts);
// Trimmed, one trailing "." dropped, lower-cased: one of hosts or under one of them.
bool OfficialFeishuInstallHost(std::string_view host, const std::vector<std::string>& hosts);

// "" for an absent key or null; a text trimmed; anything else in its JSON form, trimmed.
std::string FeishuStringValue(const Json& object, std::string_view key);
// A whole or other number above 0 (cut), or a text beginning with an integer above 0;
// else fallback.
int64_t FeishuIntValue(const Json& value, int64_t fallback);
// The first key the object holds, or null.
Json FeishuFirstAny(const Json& object, std::initializer_list<std::string_view> keys);

// "lark" or "feishu": the tenant brand of "user_info" when it is an object, else the
// given domain.
std::string FeishuInstallDomain(std::string_view domain, const Json& response);
// The first non-blank of open_id, union_id and user_id of "user_info"; "" without one.
std::string FeishuInstallUserID(const Json& response);

}  // namespace kestrune::desktop
