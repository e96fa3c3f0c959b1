// The open-platform REST calls the adapter makes: create a message in a chat, add and
// delete a message reaction. Each call carries a tenant access token, fetched with the
// application's id and secret and kept until shortly before it expires, or until the
// platform says it is no longer valid; callers that need one at the same moment wait
// for a single fetch. Safe to use from many threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "netclient/http.h"

namespace kestrune::bot::feishu {

// What the platform answered: its result code and message, and "data".
struct APIResponse {
  int64_t code = 0;
  std::string msg;
  nlohmann::json data;
};

// The platform's answer to a call whose tenant token it no longer accepts.
inline constexpr int64_t kCodeTokenInvalid = 99991663;

struct APIClientOptions {
  std::string app_id;
  std::string app_secret;
  // The open-platform base address, such as "https://open.feishu.cn".
  std::string base_url;
  // Bounds each request besides the caller's context.
  std::chrono::nanoseconds timeout = std::chrono::seconds(15);
  // Told to the platform with every request.
  std::string source = "kestrune";
  // A token is fetched again this long before it would expire.
  std::chrono::nanoseconds token_margin = std::chrono::minutes(3);
};

class APIClient {
 public:
  explicit APIClient(APIClientOptions options);

  // Each gives nullopt when the platform answered with an empty body.
  Result<std::optional<APIResponse>> CreateMessage(const Context& ctx, const std::string& receive_id_type,
                                                   const std::string& receive_id, const std::string& msg_type,
                                                   const std::string& content);
  Result<std::optional<APIResponse>> CreateReaction(const Context& ctx, const std::string& message_id,
                                                    const std::string& emoji_type);
  Result<std::optional<APIResponse>> DeleteReaction(const Context& ctx, const std::string& message_id,
                                                    const std::string& reaction_id);

  const APIClientOptions& options() const { return options_; }

 private:
  Result<std::string> TenantToken(const Context& ctx);
  Result<std::optional<APIResponse>> Call(const Context& ctx, const std::string& method,
                                          const std::string& path, const nlohmann::json* body);
  Result<std::optional<APIResponse>> CallWith(const Context& ctx, const std::string& method,
                                              const std::string& path, const nlohmann::json* body,
                                              const std::string& token);
  // Forgets token when it is still the cached one.
  void DropToken(const std::string& token);

  APIClientOptions options_;
  netclient::Client http_;
  std::mutex token_mu_;  // held across a fetch, so concurrent first callers share it
  std::string token_;
  std::chrono::steady_clock::time_point token_expiry_{};
};

// Escapes a path segment: everything but unreserved characters, so an id can never
// reach another path.
std::string PathSegment(std::string_view s);

}  // namespace kestrune::bot::feishu
