/*
 * Judges which addresses a fetch may reach and hooks that judgement into a Transport as its pin
 * and dial guards. A host is first read as a literal address in any numeric spelling, and only a
 * real name goes to the resolver. The pin step judges the addresses found before the transfer
 * starts and hands one to curl; the dial step judges again the address of each socket curl opens
 * on a direct hop. The range checks work on raw bytes in network order, after an IPv6 form that
 * embeds an IPv4 address is reduced to it.
 */
#include "netclient/fetch_guard.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "base/strings.h"

namespace kestrune::netclient {
namespace {

using V4 = std::array<uint8_t, 4>;

bool blockedV4(const V4& a) {
  // The masks compare only the network bits: 172.31 has 31 = 0x1F, and 0x1F & 0xF0 is 16, so it is
  // blocked, while 32 = 0x20 is not. Likewise & 0xC0 takes 100.64 to 100.127. Loopback matches no
  // range here.
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) ||
         (a[0] == 169 && a[1] == 254) || (a[0] == 224 && a[1] == 0 && a[2] == 0) ||
         (a[0] == 100 && (a[1] & 0xC0) == 64) || (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0);
}

// Does no bounds check: b must hold at least as many bytes as prefix.
bool prefixIs(const uint8_t* b, std::initializer_list<uint8_t> prefix) {
  size_t i = 0;
  for (uint8_t p : prefix) {
    if (b[i++] != p) return false;
  }
  return true;
}

// The IPv4 address an IPv6 address stands for, where it is one of the forms that
// reach an IPv4 host: mapped (::ffff:a.b.c.d), compatible (::a.b.c.d), NAT64
// (64:ff9b::a.b.c.d) and 6to4 (2002:aabb:ccdd::).
std::optional<V4> embeddedV4(const uint8_t* b) {
  if (prefixIs(b, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}) ||
      prefixIs(b, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) ||
      prefixIs(b, {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0})) {
    return V4{b[12], b[13], b[14], b[15]};
  }
  // 6to4 carries the address right after its prefix, not at the end: 2002:a9fe:a9fe::1 gives
  // 169.254.169.254.
  if (b[0] == 0x20 && b[1] == 0x02) return V4{b[2], b[3], b[4], b[5]};
  return std::nullopt;
}

bool blockedV6(const uint8_t* b) {
  // The embedded address decides alone, whether it is blocked or not.
  if (auto v4 = embeddedV4(b)) return blockedV4(*v4);
  if ((b[0] & 0xFE) == 0xFC) return true;                  // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
  // The low nibble is the multicast scope and the high one holds flags, so ff12::1 matches as
  // ff02::1 does, and ff05::1 does not.
  if (b[0] == 0xFF && (b[1] & 0x0F) == 0x02) return true;  // link-local multicast
  static constexpr uint8_t kZero[16] = {};
  return std::memcmp(b, kZero, 16) == 0;  // ::
}

// One part of a numeric IPv4 host as inet_aton, curl and the WHATWG URL parser read
// it: 0x hex, a leading 0 octal, else decimal.
std::optional<uint64_t> ipv4Part(std::string_view part) {
  // An empty part is no number, which rejects "" and "10..1".
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  uint64_t v = 0;
  for (char c : part) {
    // 99 is above every base, so the one comparison below rejects both foreign characters and
    // digits too large for the base, such as the 8 in "08".
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : 99;
    if (d >= base) return std::nullopt;
    v = v * base + d;
    // Checked after each digit, so v fits 32 bits before the next multiplication and cannot wrap,
    // however long the part is.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return v;
}

// The address a host written as one to four numbers stands for ("10.1" is 10.0.0.1,
// "167772161" and "0xa.0.0.1" too); nullopt for any other host.
std::optional<V4> numericV4(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);  // a resolver ignores one final dot
  std::vector<uint64_t> parts;
  for (std::string_view rest = host;;) {
    size_t dot = rest.find('.');
    auto part = ipv4Part(rest.substr(0, dot));
    if (!part || parts.size() == 4) return std::nullopt;
    parts.push_back(*part);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  uint64_t value = 0;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] > 255) return std::nullopt;
    value |= parts[i] << (8 * (3 - i));
  }
  // The last part fills all bytes the earlier ones left, 5 - n of them for n parts. "10.1.256" has
  // three parts, so its last may be up to 65535, and 256 gives 10.1.1.0. With one part the shift
  // is 32, hence the 64-bit constant.
  if (parts.back() >= (1ull << (8 * (5 - parts.size())))) return std::nullopt;
  value |= parts.back();
  return V4{uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
}

// What getaddrinfo's answer says of the name: none there, or the resolver failing.
NetCause LookupCauseOf(int eai_code) {
  switch (eai_code) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      return NetCause::kHostNotFound;
    case EAI_AGAIN:
    case EAI_FAIL:
      return NetCause::kLookupFailed;
    default:
      return NetCause::kOther;
  }
}

Error refusal(const std::string& host, const std::string& ip) {
  return Error::New(Sprintf("refusing to fetch internal address %s (resolves to %s)", host, ip));
}

}  // namespace

std::optional<std::string> HostIP(std::string_view host) {
  std::string bare(host.substr(0, host.find('%')));
  char text[INET6_ADDRSTRLEN] = {};
  uint8_t v6[16];
  // IPv6 is tried on the text without its zone, which inet_pton does not accept. The round trip
  // through inet_ntop gives one spelling per address.
  if (inet_pton(AF_INET6, bare.c_str(), v6) == 1)
    return std::string(inet_ntop(AF_INET6, v6, text, sizeof text));
  auto v4 = numericV4(host);
  if (!v4) return std::nullopt;
  return std::string(inet_ntop(AF_INET, v4->data(), text, sizeof text));
}

bool blockedFetchIP(std::string_view ip) {
  std::string bare(ip.substr(0, ip.find('%')));
  V4 v4;
  // inet_pton takes only the full dotted form, so "10.1" would count as no address here. A host
  // from a URL has to pass through HostIP first.
  if (inet_pton(AF_INET, bare.c_str(), v4.data()) == 1) return blockedV4(v4);
  uint8_t v6[16];
  if (inet_pton(AF_INET6, bare.c_str(), v6) == 1) return blockedV6(v6);
  return false;
}

Result<std::vector<std::string>> SystemResolve(const std::string& host) {
  if (auto ip = HostIP(host)) return std::vector<std::string>{*ip};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type keeps getaddrinfo from listing an address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    return Fail(Error::WithDetail(Sprintf("lookup %s: %s", host, gai_strerror(rc)),
                                  LookupError{rc, LookupCauseOf(rc)}));
  }
  std::vector<std::string> out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
    } else if (a->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    // Drops repeats but keeps the resolver's order, which decides the address GuardedDial pins.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  freeaddrinfo(res);
  return out;
}

Transport::DialGuard GuardedDial(FetchResolver resolve, std::shared_ptr<FetchDialState> state) {
  Transport::DialGuard guard;
  // A non-empty result is the address to pin; an empty one lets the transfer start without a pin.
  guard.pin = [resolve = std::move(resolve), state](const URL& target,
                                                    const std::optional<URL>& proxy) -> Result<std::string> {
    // Recorded before any judgement, so a refused hop leaves its proxy in the state too.
    if (state) state->proxy = proxy;
    const std::string host = target.Hostname();
    // A number is judged as the address it stands for, however it is written: curl
    // and a proxy read "0" or "0xa.1" as 0.0.0.0 and 10.0.0.1, never as names.
    if (auto ip = HostIP(host)) {
      if (blockedFetchIP(*ip)) return Fail(refusal(host, *ip));
      return std::string();
    }
    // The proxy resolves names itself; only a literal target can be judged here.
    if (proxy) return std::string();
    std::vector<std::string> ips = TRY(resolve(host));
    // Without this check an empty answer would pass the loop and reach front().
    if (ips.empty())
      return Fail(Error::WithDetail(Sprintf("lookup %s: no such host", host),
                                    LookupError{0, NetCause::kHostNotFound}));
    // All addresses are judged before one is chosen, so a name with one public and one internal
    // address is refused whatever their order.
    for (const auto& ip : ips) {
      if (blockedFetchIP(ip)) return Fail(refusal(host, ip));
    }
    // Pinning a judged address spares curl a lookup of its own, which could give a different
    // answer.
    return ips.front();
  };
  guard.dial = [state](const URL& target, const std::optional<URL>& proxy, const std::string& ip) -> Error {
    // The observer runs before the judgement and so also hears of addresses that are then refused.
    if (state && state->dialled) state->dialled(ip);
    // An empty ip stands for an address of neither family. blockedFetchIP would let it pass, so it
    // is refused explicitly.
    if (!proxy && (ip.empty() || blockedFetchIP(ip))) return refusal(target.Hostname(), ip);
    return {};
  };
  return guard;
}

Client GuardedClient(const Client& base, FetchResolver resolve) {
  auto transport = std::make_shared<Transport>(base.transport());
  // Reusing a connection opens no socket and so never reaches the dial check; sharing base's pool
  // would let connections opened without this guard serve guarded fetches.
  transport->handles = detail::NewHandlePool();
  Transport::DialGuard own = GuardedDial(std::move(resolve), nullptr);
  Transport::DialGuard inner = base.transport().guard;
  transport->guard.pin = [own, inner](const URL& target,
                                      const std::optional<URL>& proxy) -> Result<std::string> {
    std::string ip = TRY(own.pin(target, proxy));
    if (!inner.pin) return ip;
    std::string inner_ip = TRY(inner.pin(target, proxy));
    if (inner_ip.empty()) return ip;
    // The inner guard may name an address this guard has not seen, so it is judged before it
    // replaces the pin.
    if (blockedFetchIP(inner_ip)) return Fail(refusal(target.Hostname(), inner_ip));
    return inner_ip;
  };
  transport->guard.dial = [own, inner](const URL& target, const std::optional<URL>& proxy,
                                       const std::string& ip) -> Error {
    TRY(own.dial(target, proxy, ip));
    return inner.dial ? inner.dial(target, proxy, ip) : Error();
  };
  return Client(std::move(transport), base.timeout());
}

}  // namespace kestrune::netclient
