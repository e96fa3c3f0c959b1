// Which vendor's OpenAI-style service a base URL points at, by its host: the client
// picks its dialect from it, and the settings' effort rules ask it too, so it sits
// below both.
#pragma once

#include <initializer_list>
#include <string_view>

namespace kestrune::provider {

// Whether the base URL's host (lower-cased, without port) is one of hosts or lies
// under domain ("x.<domain>"). A URL without a host matches nothing.
bool matchesVendorHost(std::string_view base_url, std::string_view domain,
                       std::initializer_list<std::string_view> hosts);
bool IsDeepSeek(std::string_view base_url);
bool IsMiniMax(std::string_view base_url);
bool IsZhipu(std::string_view base_url);
bool IsOllamaCloud(std::string_view base_url);
bool IsMiMo(std::string_view base_url);

}  // namespace kestrune::provider
