#include "netclient/public_address.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

namespace kestrune::netclient {
namespace {

// An address block: the first bits of prefix.
struct AddressBlock {
  std::array<uint8_t, 16> prefix;
  int bits;
};

bool inSpecialBlock(const uint8_t* a, const AddressBlock& b) {
  int full = b.bits / 8;
  if (std::memcmp(a, b.prefix.data(), static_cast<size_t>(full)) != 0) return false;
  int rest = b.bits % 8;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a[full] & mask) == (b.prefix[full] & mask);
}

// Every block of the IPv4 special-purpose registry that is not globally reachable,
// with multicast and the reserved 240.0.0.0/4 (the limited broadcast included).
constexpr AddressBlock kSpecialV4[] = {
    {{0}, 8},                     // "this network", 0.0.0.0 among it
    {{10}, 8},                    // private
    {{100, 64}, 10},              // shared address space (carrier-grade NAT)
    {{127}, 8},                   // loopback
    {{169, 254}, 16},             // link-local
    {{172, 16}, 12},              // private
    {{192, 0, 0}, 24},            // IETF protocol assignments
    {{192, 0, 2}, 24},            // documentation
    {{192, 88, 99}, 24},          // former 6to4 relay anycast
    {{192, 168}, 16},             // private
    {{198, 18}, 15},              // benchmarking
    {{198, 51, 100}, 24},         // documentation
    {{203, 0, 113}, 24},          // documentation
    {{224}, 4},                   // multicast
    {{240}, 4},                   // reserved, 255.255.255.255 among it
};

// The IPv6 blocks that are not globally reachable; the forms that carry an IPv4
// address are judged by that address before these are looked at.
constexpr AddressBlock kSpecialV6[] = {
    {{0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48},  // local-use NAT64
    {{0x01, 0x00}, 64},                          // discard-only
    {{0x20, 0x01, 0x00, 0x00}, 23},              // IETF protocol assignments (Teredo among them)
    {{0x20, 0x01, 0x0d, 0xb8}, 32},              // documentation
    {{0x3f, 0xff}, 20},                          // documentation
    {{0x5f, 0x00}, 16},                          // segment routing
    {{0xfc}, 7},                                 // unique local
    {{0xfe, 0x80}, 10},                          // link-local
    {{0xfe, 0xc0}, 10},                          // former site-local
    {{0xff}, 8},                                 // multicast
};

bool publicV4(const uint8_t* a) {
  for (const AddressBlock& b : kSpecialV4) {
    if (inSpecialBlock(a, b)) return false;
  }
  return true;
}

// The IPv4 address an IPv6 one carries: mapped (::ffff:0:0/96), compatible (::/96,
// :: and ::1 among it), NAT64 (64:ff9b::/96) and 6to4 (2002::/16); null otherwise.
const uint8_t* carriedV4(const uint8_t* b) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  static constexpr uint8_t kCompatible[12] = {};
  static constexpr uint8_t kNAT64[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(b, kMapped, 12) == 0 || std::memcmp(b, kCompatible, 12) == 0 || std::memcmp(b, kNAT64, 12) == 0)
    return b + 12;
  if (b[0] == 0x20 && b[1] == 0x02) return b + 2;
  return nullptr;
}

bool publicV6(const uint8_t* b) {
  if (const uint8_t* v4 = carriedV4(b)) return publicV4(v4);
  for (const AddressBlock& blk : kSpecialV6) {
    if (inSpecialBlock(b, blk)) return false;
  }
  return true;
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
