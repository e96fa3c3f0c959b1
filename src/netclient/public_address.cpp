#include "netclient/public_address.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

namespace kestrune::netclient {
namespace {

bool publicV4(const uint8_t* a) {
  if (a[0] == 127 || a[0] == 10) return false;                      // loopback, private
  if (a[0] == 172 && (a[1] & 0xF0) == 16) return false;             // private
  if (a[0] == 192 && a[1] == 168) return false;                     // private
  if (a[0] == 169 && a[1] == 254) return false;                     // link-local
  if ((a[0] & 0xF0) == 224) return false;                           // multicast
  return !(a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0);       // unspecified
}

bool publicV6(const uint8_t* b) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(b, kMapped, 12) == 0) return publicV4(b + 12);
  static constexpr uint8_t kZero[15] = {};
  if (std::memcmp(b, kZero, 15) == 0) return false;  // :: and ::1
  if ((b[0] & 0xFE) == 0xFC) return false;           // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // fe80::/10
  return b[0] != 0xFF;                                      // multicast
}

}  // namespace

bool IsPublicAddress(std::string_view ip) {
  std::string bare(ip.substr(0, ip.find('%')));
  uint8_t v4[4];
  if (inet_pton(AF_INET, bare.c_str(), v4) == 1) return publicV4(v4);
  uint8_t v6[16];
  if (inet_pton(AF_INET6, bare.c_str(), v6) == 1) return publicV6(v6);
  return false;
}

Transport::DialGuard PublicDialGuard(FetchResolver resolve, AddressRule allowed, Error refusal) {
  Transport::DialGuard guard;
  guard.pin = [resolve = std::move(resolve), allowed, refusal](
                  const URL& target, const std::optional<URL>& proxy) -> Result<std::string> {
    const std::string host = target.Hostname();
    // A number is the address it stands for however it is written: curl and proxies
    // read "2130706433" or "0x7f.1" as 127.0.0.1, never as a name.
    if (auto ip = HostIP(host)) {
      if (!allowed(*ip)) return Fail(refusal);
      return std::string();
    }
    if (proxy) return std::string();
    std::vector<std::string> ips = TRY(resolve(host));
    for (const auto& ip : ips) {
      if (allowed(ip)) return ip;
    }
    return Fail(refusal);
  };
  guard.dial = [allowed, refusal](const URL&, const std::optional<URL>& proxy, const std::string& ip) -> Error {
    if (!proxy && (ip.empty() || !allowed(ip))) return refusal;
    return {};
  };
  return guard;
}

}  // namespace kestrune::netclient
