// The live connection to one MCP server: started over its transport, initialised,
// its tools listed once and offered as registry tools. Every request passes one
// call path that bounds it by the server's time-out and turns an expiry into a text
// that names the setting to raise.
//
//   ClientPtr c = TRY(Client::Start(lifetime_ctx, start_ctx, launch));
//   std::vector<tool::ToolPtr> tools = TRY(c->ListTools(start_ctx));
//   registry.Add(tools[0]);  // "mcp__<server>__<tool>"
//   c->Close();
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "plugin/server_launch.h"
#include "plugin/transport.h"
#include "plugin/transport_stdio.h"
#include "tool/tool.h"

namespace kestrune::plugin {

inline constexpr Duration kFallbackCallTimeout = std::chrono::seconds(300);

// One tool as the server lists it.
struct ToolInfo {
  std::string name;  // raw, as the server gives it
  std::string description;
  bool read_only_hint = false;

  bool operator==(const ToolInfo&) const = default;
};

// The transport with the call path every request of one server takes; shared by
// the client and its tools.
class Connection {
 public:
  Connection(ServerLaunch launch, TransportPtr transport) : launch_(std::move(launch)), t_(std::move(transport)) {}

  const ServerLaunch& launch() const { return launch_; }
  // The request under the server's time-out unless ctx has a deadline of its own;
  // an expired HTTP session is initialised again once.
  Result<std::string> Call(const Context& ctx, std::string_view method, const Json& params);
  Error Notify(const Context& ctx, std::string_view method, const Json& params);
  // The handshake: the server must answer a protocol version this client speaks,
  // which the transport then repeats where it must; record keeps what the server
  // announced.
  Error InitializeSession(const Context& ctx, bool record);
  void Close() { t_->Close(); }

  bool has_prompts() const { return has_prompts_; }
  bool has_resources() const { return has_resources_; }

 private:
  Result<std::string> callTransport(const Context& ctx, std::string_view method, const Json& params);

  const ServerLaunch launch_;
  TransportPtr t_;
  std::atomic<bool> has_prompts_{false};
  std::atomic<bool> has_resources_{false};
};

struct ClientOptions {
  StdioOptions stdio;
  // Bounds the second connection over which prompts and resources are listed, its
  // start included.
  Duration auxiliary_timeout = std::chrono::seconds(5);
};

class Client;
using ClientPtr = std::shared_ptr<Client>;

class Client {
 public:
  // A connected, initialised client; lifetime bounds the connection, call_ctx the
  // handshake. On a failed handshake the transport is closed.
  static Result<ClientPtr> Start(const Context& lifetime, const Context& call_ctx, const ServerLaunch& launch,
                                 const ClientOptions& options = {});
  explicit Client(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}

  const std::string& name() const { return conn_->launch().name; }
  std::string transport_label() const { return TransportLabel(conn_->launch()); }
  const ServerLaunch& launch() const { return conn_->launch(); }
  bool has_prompts() const { return conn_->has_prompts(); }
  bool has_resources() const { return conn_->has_resources(); }
  int tool_count() const { return tool_count_; }
  void set_tool_count(int n) { tool_count_ = n; }

  Result<std::string> Call(const Context& ctx, std::string_view method, const Json& params) {
    return conn_->Call(ctx, method, params);
  }
  Error Notify(const Context& ctx, std::string_view method, const Json& params) {
    return conn_->Notify(ctx, method, params);
  }
  void Close() { conn_->Close(); }

  // True for the first caller only: prompts and resources are gathered once per
  // connection.
  bool claimGathering() { return !gathered_.exchange(true); }

  // The adapted tools, listed by one "tools/list" request the first time that
  // succeeds; sorted by model-facing name.
  Result<std::vector<tool::ToolPtr>> ListTools(const Context& ctx);
  // The adapted tools when a listing has succeeded; never sends a request.
  std::optional<std::vector<tool::ToolPtr>> CachedTools();
  // The listed tools sorted by raw name; empty before a listing.
  std::vector<ToolInfo> Tools();

 private:
  std::shared_ptr<Connection> conn_;
  std::atomic<int> tool_count_{0};
  std::atomic<bool> gathered_{false};
  std::mutex tools_mu_;
  std::vector<ToolInfo> tools_;
  bool tools_listed_ = false;
  std::vector<tool::ToolPtr> tool_adapters_;
};

// The transport for launch's type; "sse" and unknown types are refused.
Result<TransportPtr> newTransport(const Context& lifetime, const ServerLaunch& launch,
                                  const ClientOptions& options = {});

}  // namespace kestrune::plugin
