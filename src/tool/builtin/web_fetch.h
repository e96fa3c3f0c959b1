// web_fetch: one GET of an http(s) URL, its body (at most 1 MiB) returned as text
// under a one-line header with status, content type and size; HTML is reduced to
// readable text. Private, link-local, unspecified and carrier-grade NAT addresses
// are refused at every hop, judged on the addresses actually dialled; requests go
// through the proxy the network settings choose.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "netclient/fetch_guard.h"
#include "netclient/proxy.h"
#include "tool/tool.h"

namespace kestrune::tool::builtin {

inline constexpr std::string_view kWebFetchName = "web_fetch";

// How a fetch reaches the network; tests give a resolver that maps names onto
// loopback and watch every address dialled.
struct FetchNet {
  netclient::FetchResolver resolve = netclient::SystemResolve;
  std::function<void(const std::string& ip)> dialled;  // may be empty
  std::chrono::nanoseconds timeout = std::chrono::seconds(15);
};

ToolPtr NewWebFetch(netclient::ProxySettings proxy_spec, FetchNet net = {});

}  // namespace kestrune::tool::builtin
