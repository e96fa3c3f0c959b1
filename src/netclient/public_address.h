// Which addresses count as public, for fetches that a stranger's link starts (chat
// media, web pages imported into the knowledge base): such a fetch must never reach
// the owner's own machine or network. The dial guard applies the rule to every hop,
// redirects included, and pins curl to the address it judged, so a name that
// resolves anew between the check and the connect cannot lead elsewhere.
//
//   Transport t = *base.transport();
//   t.guard = PublicDialGuard(SystemResolve, IsPublicAddress, Error::New("... only private ..."));
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "netclient/fetch_guard.h"
#include "netclient/http.h"

namespace kestrune::netclient {

// True only outside every block of the IANA special-purpose address registries
// that is not globally reachable (loopback, private, shared, link-local,
// documentation, benchmarking, reserved, multicast, unspecified and the like); an
// IPv6 address that carries an IPv4 one (mapped, compatible, NAT64, 6to4) is judged
// as that IPv4 address. False for text that is no IP address at all.
bool IsPublicAddress(std::string_view ip);

// Decides whether an address may be reached; tests hand in one that admits their
// loopback servers.
using AddressRule = std::function<bool(std::string_view ip)>;

// A direct hop to a host name dials the first of its addresses (in the resolver's
// order) that allowed accepts, and fails with refusal when none does; a host written
// as an address (in any spelling HostIP reads) must itself be allowed. A hop through
// a proxy refuses only a written address that is not allowed, since the proxy
// resolves names itself; the proxy's own address is not judged. Every socket of a
// direct hop must go to an allowed address.
Transport::DialGuard PublicDialGuard(FetchResolver resolve, AddressRule allowed, Error refusal);

}  // namespace kestrune::netclient
