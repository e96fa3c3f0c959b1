// The client for model services that speak the Anthropic Messages protocol: one
// streaming POST to the messages endpoint per model call (system blocks, merged
// turns, tool results, replayed thinking, prompt-cache markers, adaptive thinking),
// and the typed server-sent events read back into the same Chunks as the
// OpenAI-compatible client, with stop reasons and usage in its vocabulary.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "netclient/http.h"
#include "provider/provider.h"

namespace kestrune::provider::anthropic {

inline constexpr std::string_view kKind = "anthropic";
// Where requests go when no base URL is configured.
inline constexpr std::string_view kDefaultBaseURL = "https://api.anthropic.com";
inline constexpr std::string_view kAPIVersion = "2023-06-01";
inline constexpr int kDefaultMaxTokens = 32768;

// Files New under the kind "anthropic" once; later calls do nothing.
void RegisterKind();

class Client;
Result<ProviderPtr> New(const Config& config);
Result<std::shared_ptr<Client>> NewClient(const Config& config);

class Client final : public Provider, public std::enable_shared_from_this<Client> {
 public:
  std::string Name() const override { return name_; }
  // One streamed request; a dropped connection is not re-sent. A reply that ends
  // without "message_stop" or a stop reason is reported as interrupted, never as a
  // finished answer.
  Result<ChunkStream> Stream(const Context& ctx, const Request& request) override;

  // The exact bytes sent for request (compact JSON and one newline). Fails for tool
  // arguments that are not JSON.
  Result<std::string> EncodeRequest(const Request& request) const;

  void set_idle_timeout(std::chrono::nanoseconds d) { idle_timeout_ = d; }
  const std::string& base_url() const { return base_url_; }

 private:
  friend Result<std::shared_ptr<Client>> NewClient(const Config& config);
  Client() = default;

  // The credential values this client can send (its key, proxy passwords), kept out
  // of every provider text it shows.
  std::vector<std::string> knownSecrets() const;

  std::string name_;
  std::string api_key_;
  std::string key_env_;
  std::string key_source_;
  // The service asks for a key ("key_required"): without one nothing is sent.
  bool key_required_ = false;
  std::string base_url_;
  std::string model_;
  std::string thinking_;
  std::string effort_;
  bool vision_ = false;
  std::map<std::string, std::string> headers_;
  bool auth_header_ = false;
  std::shared_ptr<netclient::Client> http_;
  std::chrono::nanoseconds idle_timeout_ = std::chrono::seconds(120);
  mutable std::atomic<bool> authed_{false};
};

// The stop reason in the OpenAI-compatible vocabulary: "end_turn" and
// "stop_sequence" -> "stop", "tool_use" -> "tool_calls", "max_tokens" -> "length";
// anything else unchanged.
std::string mapStopReason(std::string_view reason);

}  // namespace kestrune::provider::anthropic
