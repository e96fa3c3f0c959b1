// The MCP servers one session, or all tabs of one workspace, are connected to: the
// configured ones started in parallel under a cap and a per-server time-out, others
// added and removed while sessions run, one client per connected name in a stable
// order, and the servers that failed to start remembered for the status pages. A
// name that several sessions ask for at once is started once; the others wait for
// that start and share its outcome.
//
//   auto started = Host::StartAvailable(session_ctx, launches);   // failures recorded, not returned
//   for (auto& t : started.tools) registry.Add(t);
//   auto tools = started.host->Add(ctx, launch);                 // joins a start of that name in flight
//   if (auto [prefix, ok] = started.host->Remove("github"); ok) registry.RemovePrefix(prefix);
//   started.host->Close();
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "event/sink.h"
#include "plugin/client.h"
#include "plugin/prompts.h"
#include "plugin/server_launch.h"
#include "tool/tool.h"

namespace kestrune::plugin {

inline const Error kErrServerAlreadyConnected = Error::New("plugin server already connected");
inline const Error kErrHostClosed = Error::New("plugin host is closed");

// Whether err says that the name is connected already; callers then take that
// server's tools with ToolsFor.
bool IsServerAlreadyConnected(const Error& err);

// Whether err says that the server's own program failed: the system would not run
// it, or it stopped before it answered. What mends it is the server's command or its
// arguments.
bool IsServerProgramFailure(const Error& err);

struct StartPolicy {
  Duration per_plugin_timeout{0};  // zero or less: none
  int concurrency = 0;             // outside 1..number of launches: all at once
  bool abort_on_error = false;
};

struct Failure {
  std::string name;
  std::string transport;
  std::string error;  // on one line, at most 500 bytes and "..."
  // The error itself, so a page can say the system's cause in its own language.
  Error cause;

  bool operator==(const Failure& o) const {
    return name == o.name && transport == o.transport && error == o.error;
  }
};

struct ServerStatus {
  std::string name;
  std::string transport;
  int tools = 0;
  int prompts = 0;
  int resources = 0;
  std::vector<ToolInfo> tool_list;
};

struct Removed {
  std::string prefix;
  bool ok = false;
};

namespace detail {
struct SpawnAttempt;
}  // namespace detail

class Host;
using HostPtr = std::shared_ptr<Host>;

struct StartResult {
  HostPtr host;  // null when an abort_on_error start failed
  std::vector<tool::ToolPtr> tools;
  Error err;
};

class Host {
 public:
  explicit Host(ClientOptions options = {}) : options_(std::move(options)) {}
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host() { Close(); }

  static HostPtr NewHost(ClientOptions options = {}) { return std::make_shared<Host>(std::move(options)); }

  // A host with every launch started that could be, clients and tools in launch order.
  // Stdio servers live as long as ctx.
  static StartResult Start(const Context& ctx, const std::vector<ServerLaunch>& launches, StartPolicy policy,
                           ClientOptions options = {});
  // Start with 5 s per server, 8 at a time, failures only recorded.
  static StartResult StartAvailable(const Context& ctx, const std::vector<ServerLaunch>& launches,
                                    ClientOptions options = {});

  Result<std::vector<tool::ToolPtr>> Add(const Context& ctx, const ServerLaunch& launch);
  Result<std::vector<tool::ToolPtr>> AddWithLifecycle(const Context& lifetime, const Context& call_ctx,
                                                      const ServerLaunch& launch);
  // The server's tool prefix, for the caller to remove its tools from a registry.
  Removed Remove(const std::string& name);
  Result<std::vector<tool::ToolPtr>> ToolsFor(const Context& ctx, const std::string& name);

  // Gathers, in background tasks over second connections, the prompts and resources
  // of every connected server that announced them and has not been gathered yet;
  // sink (may be null) hears one "mcp_surface_ready" event per kind and server.
  void StartPhaseB(const Context& ctx, event::SinkPtr sink);
  // Copies, in the order the listings arrived.
  std::vector<Prompt> Prompts() const;
  std::vector<Resource> Resources() const;
  // Any URI the connected server accepts, listed or not.
  Result<std::string> ReadResource(const Context& ctx, const std::string& server, const std::string& uri);

  bool HasClient(const std::string& name) const;
  std::vector<std::string> ServerNames() const;
  std::vector<ServerStatus> Servers() const;
  std::vector<Failure> Failures() const;
  std::vector<std::string> ConnectingServers() const;
  void RecordFailure(const ServerLaunch& launch, const Error& err);
  void ClearFailure(const std::string& name);

  // Ends the lazily started servers, then closes every client. Twice does nothing.
  void Close();

  // Bookkeeping of servers started lazily on first use.
  void registerDeferredCancel(CancelFunc cancel);
  bool beginDeferredSpawn();
  void endDeferredSpawn();
  // Runs task on a task of the host, counted as a deferred start so that Close waits
  // for it; false, and nothing runs, when the host is closed. The task gets the host
  // by reference and must not keep it alive: the host may only end on its owner's
  // thread.
  bool goDeferred(std::function<void(Host&)> task);

 private:
  using SpawnAttempt = detail::SpawnAttempt;
  using Tools = std::vector<tool::ToolPtr>;

  ClientPtr clientLocked(const std::string& name) const;
  std::pair<std::shared_ptr<SpawnAttempt>, bool> beginSpawn(const std::string& name);
  void endSpawn(const std::string& name, const std::shared_ptr<SpawnAttempt>& attempt,
                const Result<Tools>& outcome);
  Result<Tools> addConnectedWithLifecycle(const Context& lifetime, const Context& call_ctx, const ServerLaunch& launch);
  void clearFailureLocked(const std::string& name);
  void startGathering(const Context& ctx, const ClientPtr& client, const event::SinkPtr& sink);
  void gather(const Context& ctx, const ClientPtr& client, const event::SinkPtr& sink, bool prompts);

  const ClientOptions options_;
  mutable std::shared_mutex mu_;
  std::vector<ClientPtr> clients_;
  std::vector<Failure> failures_;
  bool closed_ = false;
  std::vector<CancelFunc> deferred_cancels_;

  std::mutex deferred_mu_;
  std::condition_variable deferred_cv_;
  int deferred_running_ = 0;

  mutable std::mutex spawning_mu_;
  std::map<std::string, std::shared_ptr<SpawnAttempt>> spawning_;

  std::vector<Prompt> prompts_;      // guarded by mu_
  std::vector<Resource> resources_;  // guarded by mu_
  // Last, so that their tasks are joined before the lists they write go.
  TaskGroup gathering_;
  TaskGroup deferred_tasks_;
  TaskGroup bg_writes_;  // start statistics and schema caches that Start writes
};

// The error's text on one line with single blanks, cut at 500 bytes with "...".
std::string summarizeFailureError(const Error& err);
// The same for a text already said (summarizeFailureError of a said cause); the cut
// backs off to a whole character.
std::string SummarizeFailureText(std::string_view text);

}  // namespace kestrune::plugin
