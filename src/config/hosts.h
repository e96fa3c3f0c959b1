// What the configuration's rules ask of a base address's host: the host itself, and
// whether it names this machine or a private network (where a local model server
// runs without a key) or this machine alone (what the knowledge feature calls local).
#pragma once

#include <string>
#include <string_view>

namespace kestrune::config::detail {

// The host of url (trimmed, then parsed), lower-cased, without port and brackets;
// "" when it does not parse or has no host.
std::string urlHost(std::string_view url);

// "localhost", a name under ".localhost", or a loopback IP address.
bool isLoopbackHost(std::string_view host);

// Whether base_url parses and its host is localhost (or under ".localhost") or an IP
// address that is loopback, private or link-local unicast.
bool allowsMissingKey(std::string_view base_url);

}  // namespace kestrune::config::detail
