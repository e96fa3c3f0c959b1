// The address guard of web fetches: which IP addresses a fetch may never reach
// (private, link-local, unspecified and carrier-grade NAT ranges, also when spelled
// as an IPv6 form that embeds such an IPv4 address), and the dial guard that applies
// it to every hop of a request before and while curl connects. One fetch that wants
// to know what its guard saw gives it a state; a client shared by many does not:
//
//   auto state = std::make_shared<FetchDialState>();
//   transport.guard = GuardedDial(resolver, state);  // then Client::Do as usual
//   Client shared = GuardedClient(base, SystemResolve);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "netclient/http.h"

namespace kestrune::netclient {

// Whether ip (an IPv4 or IPv6 literal, IPv6 zone allowed) lies in a blocked range.
// Text that is no IP address is not blocked.
bool blockedFetchIP(std::string_view ip);

// The address a URL's host names without any lookup, in its usual text form: an IPv6
// literal (zone dropped), or an IPv4 address in any spelling curl, a proxy or the
// system resolver would take as one ("10.0.0.1", "10.1", "0xa.0.0.1", "012.0.0.1",
// "167772161", one final dot allowed). nullopt for a host name.
std::optional<std::string> HostIP(std::string_view host);

// All IP addresses of a host name (an IP literal resolves to itself).
using FetchResolver = std::function<Result<std::vector<std::string>>(const std::string& host)>;

// The system's resolver (getaddrinfo).
Result<std::vector<std::string>> SystemResolve(const std::string& host);

// What one fetch's guard saw, for the errors the tool words itself. A guard shared by
// concurrent fetches is given none.
struct FetchDialState {
  std::optional<URL> proxy;                            // the latest hop's proxy
  std::function<void(const std::string& ip)> dialled;  // observer of every address opened; may be empty
};

// The dial guard of one fetch: a direct hop resolves the host through resolve,
// refuses it when any address is blocked and pins curl to the first one; a hop
// through a proxy refuses only a blocked IP-literal target (the proxy resolves
// names). A host written as a number (HostIP) is judged as that address on either
// hop and is never given to the resolver. Every socket curl opens for a direct hop
// must go to an address that is not blocked; the proxy's own address is not judged.
Transport::DialGuard GuardedDial(FetchResolver resolve, std::shared_ptr<FetchDialState> state);

// A client like base (its proxies, TLS settings, time-outs and overall time-out) whose
// every hop and socket also pass GuardedDial with resolve, over a connection pool of
// its own so that no connection opened without the guard is reused. A guard base
// already has still runs, after this one. base is not changed.
Client GuardedClient(const Client& base, FetchResolver resolve);

}  // namespace kestrune::netclient
