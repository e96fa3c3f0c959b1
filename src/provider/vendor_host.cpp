/*
 * Tells which vendor a base URL belongs to by comparing its host with fixed names. Each Is
 * function passes its vendor's domain and exact hosts to matchesVendorHost, which parses the URL
 * afresh on each call and keeps no state.
 */
#include "provider/vendor_host.h"

#include <string>

#include "base/strings.h"
#include "netclient/url.h"

namespace kestrune::provider {

namespace {

// Vendor hosts: the API host of each vendor and the domain whose subdomains count.
constexpr std::string_view kDeepSeekDomain = "deepseek.com";
constexpr std::string_view kDeepSeekHost = "api.deepseek.com";
constexpr std::string_view kMiniMaxDomain = "minimaxi.com";
constexpr std::string_view kMiniMaxHost = "api.minimaxi.com";
// Has no domain constant beside it, so this host matches only exactly, not through its subdomains.
constexpr std::string_view kMiniMaxIntlHost = "api.minimax.io";
constexpr std::string_view kZhipuDomain = "bigmodel.cn";
constexpr std::string_view kZhipuHost = "open.bigmodel.cn";
constexpr std::string_view kZhipuIntlDomain = "z.ai";
constexpr std::string_view kZhipuIntlHost = "api.z.ai";
constexpr std::string_view kOllamaCloudHost = "ollama.com";
constexpr std::string_view kMiMoDomain = "xiaomimimo.com";
constexpr std::string_view kMiMoHost = "api.xiaomimimo.com";

}  // namespace

bool matchesVendorHost(std::string_view base_url, std::string_view domain,
                       std::initializer_list<std::string_view> hosts) {
  auto u = netclient::ParseURL(base_url);
  // A URL that does not parse belongs to no vendor.
  if (!u) return false;
  std::string host = strings::ToLower(u->Hostname());
  if (host.empty()) return false;
  for (std::string_view h : hosts) {
    if (host == h) return true;
  }
  // The leading dot makes the match stop at a label boundary: "eu.deepseek.com" matches,
  // "notdeepseek.com" does not. The bare domain matches only if it is listed in hosts.
  return !domain.empty() && strings::HasSuffix(host, std::string(".") + std::string(domain));
}

bool IsDeepSeek(std::string_view u) {
  return matchesVendorHost(u, kDeepSeekDomain, {kDeepSeekHost});
}
bool IsMiniMax(std::string_view u) {
  return matchesVendorHost(u, kMiniMaxDomain, {kMiniMaxHost, kMiniMaxIntlHost});
}
bool IsZhipu(std::string_view u) {
  // Two calls, because one call takes a single domain and this vendor has two.
  return matchesVendorHost(u, kZhipuDomain, {kZhipuHost}) ||
         matchesVendorHost(u, kZhipuIntlDomain, {kZhipuIntlHost});
}
bool IsOllamaCloud(std::string_view u) {
  // The same name serves as host and domain, so both "ollama.com" and its subdomains match.
  return matchesVendorHost(u, kOllamaCloudHost, {kOllamaCloudHost});
}
bool IsMiMo(std::string_view u) {
  return matchesVendorHost(u, kMiMoDomain, {kMiMoHost});
}

}  // namespace kestrune::provider
