/*
 * Sorts a base address's host into loopback, private, link-local or other, so that callers can ask
 * whether it counts as local or may go without a key. Both questions try the localhost names first
 * and then hand the text to ClassifyIP, which looks no names up: any other name yields no kind,
 * and both answers are then false.
 */
#include "config/hosts.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "base/strings.h"
#include "netclient/url.h"

namespace kestrune::config::detail {
namespace {

enum class IPKind { kLoopback, kPrivate, kLinkLocal, kOther };

// An IPv4 address, or an IPv6 one; IPv4-mapped IPv6 addresses count as IPv4, as
// they reach the same peer.
std::optional<IPKind> ClassifyIP(const std::string& host) {
  std::array<uint8_t, 16> b{};
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    std::memcpy(b.data() + 12, &v4, 4);
    b[10] = b[11] = 0xff;
  } else if (inet_pton(AF_INET6, host.c_str(), b.data()) != 1) {
    return std::nullopt;
  }
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b.data(), kMapped, 12) == 0) {
    const uint8_t* a = b.data() + 12;
    if (a[0] == 127) return IPKind::kLoopback;
    // The mask keeps the high four bits of the second byte: 172.31 passes (31 & 0xf0 is 16),
    // 172.32 does not (it gives 32).
    if (a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168))
      return IPKind::kPrivate;
    if (a[0] == 169 && a[1] == 254) return IPKind::kLinkLocal;
    return IPKind::kOther;
  }
  static constexpr uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(b.data(), kLoopback6, 16) == 0) return IPKind::kLoopback;
  // Covers fc00::/7: clearing the lowest bit lets both fc and fd through.
  if ((b[0] & 0xfe) == 0xfc) return IPKind::kPrivate;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return IPKind::kLinkLocal;
  return IPKind::kOther;
}

bool IsLocalhostName(std::string_view host) {
  return host == "localhost" || strings::HasSuffix(host, ".localhost");
}

}  // namespace

std::string urlHost(std::string_view url) {
  // A load asks for the hosts of its few providers' addresses many times over, one
  // provider after the other: the last answers of this thread are kept.
  struct Known {
    std::string url, host;
  };
  thread_local std::array<Known, 4> known;
  thread_local size_t next = 0;
  const std::string_view trimmed = strings::TrimSpace(url);
  for (const Known& k : known) {
    // Unused slots hold an empty url, and this check keeps them from matching; blank input is
    // therefore parsed each time.
    if (!k.url.empty() && k.url == trimmed) return k.host;
  }
  auto u = netclient::ParseURL(trimmed);
  std::string host = u ? strings::ToLower(u->Hostname()) : "";
  // Slots are reused in turn, so the fifth new address replaces the first. A failed parse is kept
  // too, as "".
  Known& slot = known[next++ % known.size()];
  slot.url.assign(trimmed);
  slot.host = host;
  return host;
}

bool isLoopbackHost(std::string_view host) {
  if (IsLocalhostName(host)) return true;
  return ClassifyIP(std::string(host)) == IPKind::kLoopback;
}

bool allowsMissingKey(std::string_view base_url) {
  auto u = netclient::ParseURL(base_url);
  if (!u) return false;
  const std::string host = strings::ToLower(u->Hostname());
  if (IsLocalhostName(host)) return true;
  auto kind = ClassifyIP(host);
  return kind && *kind != IPKind::kOther;
}

}  // namespace kestrune::config::detail
