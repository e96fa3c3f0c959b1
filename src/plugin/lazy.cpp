/*
 * Stands in for a server's tools until the server runs. The placeholders built by LazyToolset
 * share one LazySpawn, whose mutex guards the progress of the start. That start happens either on
 * a deferred task of the host, through run, or inside a call, through firstCall. On success both
 * record the real tools by name and swap them into the registry; a placeholder that a caller still
 * holds then forwards to the real tool of its name.
 */
#include "plugin/lazy.h"

#include <map>
#include <mutex>

#include "base/format.h"
#include "plugin/names.h"
#include "provider/schema.h"

namespace kestrune::plugin {
namespace {

using Tools = std::vector<tool::ToolPtr>;

// The schema of a placeholder that has none of its own.
constexpr char kAnyObject[] = R"({"type":"object"})";

// A start moves kIdle to kStarting and then to kReady or kFailed. A handshake time-out in
// firstCall goes back to kIdle so that a later call can retry; nothing leaves kFailed.
enum class SpawnState { kIdle = 0, kStarting = 1, kReady = 2, kFailed = 3 };

// What the placeholders of one server share. It holds the host and the registry
// weakly: the registry holds the placeholders, and a deferred task of the host holds
// this, so strong references either way would keep both alive for ever.
struct LazySpawn : std::enable_shared_from_this<LazySpawn> {
  ServerLaunch launch;
  std::weak_ptr<Host> host;
  std::weak_ptr<tool::Registry> reg;
  Context ctx;  // the start's, and the started server's lifetime
  LazyOptions options;

  // Guards state, real, spawn_err and swapped. The fields above and remove_prefix are set before
  // the first start and only read afterwards, so they need no lock.
  std::mutex mu;
  SpawnState state = SpawnState::kIdle;
  std::map<std::string, tool::ToolPtr> real;
  Error spawn_err;
  bool swapped = false;
  std::string remove_prefix;  // set for the connect tool, which the real tools replace

  // If the host refuses the task, the failure is only stored here; the next Execute reports it.
  void kick() {
    std::lock_guard lock(mu);
    if (state == SpawnState::kIdle) beginBackgroundLocked();
  }

  // Starts run on a deferred task of the host; a closed host fails the spawn.
  bool beginBackgroundLocked() {
    // The caller holds mu. A task that begins at once therefore cannot record its outcome before
    // kStarting is set, which would otherwise overwrite that outcome.
    HostPtr h = host.lock();
    if (h && h->goDeferred([self = shared_from_this()](Host& on) { self->run(on); })) {
      state = SpawnState::kStarting;
      return true;
    }
    state = SpawnState::kFailed;
    spawn_err = kErrHostClosed;
    return false;
  }

  // Add runs without mu, so calls made during a slow start get the "still initializing" answer
  // instead of blocking.
  void run(Host& on) {
    auto added = on.Add(ctx, launch);
    std::optional<Tools> started;
    {
      std::lock_guard lock(mu);
      // Something else connected a server of this name first, so its tools are used. If they
      // cannot be listed, the spawn fails with the original error, and no failure is recorded with
      // the host.
      if (!added && IsServerAlreadyConnected(added.error())) {
        if (auto existing = on.ToolsFor(ctx, launch.name))
          started = *std::move(existing);
        else
          fail(added.error());
      } else if (!added) {
        fail(added.error());
        on.RecordFailure(launch, added.error());
      } else {
        started = *added;
      }
      if (started) becomeReadyLocked(*started);
    }
    // Written after mu is released, so that saving the cache does not hold up calls to the tools.
    if (started) saveLazyCachedSchema(*started, launch);
  }

  // The caller holds mu. The stored error is repeated to each later call.
  void fail(const Error& err) {
    state = SpawnState::kFailed;
    spawn_err = err;
  }

  // The caller holds mu. The map is keyed by model-facing name, the same name a placeholder looks
  // itself up by.
  void becomeReadyLocked(const Tools& tools) {
    real.clear();
    for (const auto& t : tools) real[t->Name()] = t;
    state = SpawnState::kReady;
    trySwapLocked();
  }

  // The prefix must be removed before the real tools are added, because they share it: with
  // "mcp__fake__" the other order would delete them along with the connect tool. With a cached
  // schema the prefix is empty, so a placeholder without a real counterpart stays registered.
  void trySwapLocked() {
    if (state != SpawnState::kReady || swapped) return;
    auto r = reg.lock();
    if (!r) return;
    if (!remove_prefix.empty()) r->RemovePrefix(remove_prefix);
    for (const auto& [name, t] : real) r->Add(t);
    swapped = true;
  }

  // The caller holds mu; null means the server offers no tool of that name.
  tool::ToolPtr realTool(const std::string& name) const {
    auto it = real.find(name);
    return it == real.end() ? nullptr : it->second;
  }
};

struct Placeholder {
  std::string name;
  std::string raw_name;  // empty for the connect tool
  std::string description;
  std::string schema;  // canonical
  bool read_only = false;
  bool read_only_trusted = false;
  // Chooses what a call on an idle server does: start and run the tool in the same call, or only
  // begin a background start.
  bool has_cache = false;
};

class LazyTool : public tool::Tool, public tool::MCPMetadata, public tool::PlanModeUntrustedReadOnlyDeclarer {
 public:
  LazyTool(std::shared_ptr<LazySpawn> shared, Placeholder p) : shared_(std::move(shared)), p_(std::move(p)) {}

  std::string Name() const override { return p_.name; }
  std::string Description() const override { return p_.description; }
  bool ReadOnly() const override { return p_.read_only; }
  std::string Schema() const override { return p_.schema; }
  std::string MCPServerName() const override { return shared_->launch.name; }
  std::string MCPRawToolName() const override { return p_.raw_name; }
  // True when only the server's own annotation, kept in the cache, claims the tool is read-only.
  bool PlanModeUntrustedReadOnly() const override { return p_.read_only && !p_.read_only_trusted; }
  tool::ExecuteResult Execute(const Context& ctx, std::string_view args) const override;

 private:
  using Lock = std::unique_lock<std::mutex>;
  tool::ExecuteResult firstCall(Lock& lock, const Context& ctx, std::string_view args) const;
  tool::ExecuteResult connect() const;
  tool::ExecuteResult alreadyConnected(Lock& lock, const HostPtr& host, const Error& err, const Context& ctx,
                                       std::string_view args) const;
  // Reads spawn_err, so mu must still be held.
  tool::ExecuteResult failed() const {
    return fail(Errorf("MCP server %q failed to start: %w", server(), shared_->spawn_err));
  }
  tool::ExecuteResult stale() const {
    return fail(
        Errorf("MCP server %q did not expose tool %q (the cached schema may be stale)", server(), p_.name));
  }
  static tool::ExecuteResult fail(Error err) { return {"", std::move(err)}; }
  const std::string& server() const { return shared_->launch.name; }

  std::shared_ptr<LazySpawn> shared_;
  Placeholder p_;
};

tool::ExecuteResult LazyTool::Execute(const Context& ctx, std::string_view args) const {
  LazySpawn& s = *shared_;
  Lock lock(s.mu);
  if (s.state == SpawnState::kReady && !s.swapped) s.trySwapLocked();
  switch (s.state) {
    case SpawnState::kIdle:
      return p_.has_cache ? firstCall(lock, ctx, args) : connect();
    case SpawnState::kStarting:
      return fail(Errorf("MCP server %q is still initializing \u2014 call this tool again on the next turn",
                         server()));
    case SpawnState::kReady: {
      tool::ToolPtr t = s.realTool(p_.name);
      // The lock is dropped before the real tool runs, so calls to a ready server do not queue
      // behind each other; t keeps the tool alive.
      lock.unlock();
      return t ? t->Execute(ctx, args) : stale();
    }
    case SpawnState::kFailed:
      return failed();
  }
  return fail(Errorf("deferred plugin %q in unexpected state", server()));
}

// The server is started here and now, its handshake bounded; the real tool then runs
// with the spawn's lock held, so the other placeholders wait for this call.
tool::ExecuteResult LazyTool::firstCall(Lock& lock, const Context& ctx, std::string_view args) const {
  LazySpawn& s = *shared_;
  // With kStarting set, mu can be free during the handshake: other calls are turned away and none
  // begins a second start.
  s.state = SpawnState::kStarting;
  lock.unlock();
  HostPtr host = s.host.lock();
  Result<Tools> added = Fail(kErrHostClosed);
  if (host) {
    // Only the handshake gets the deadline. The server itself lives on s.ctx, so cancelling the
    // handshake context afterwards does not stop it.
    CancelableContext handshake = WithTimeout(s.ctx, s.options.handshake_timeout);
    added = host->AddWithLifecycle(s.ctx, handshake.ctx, s.launch);
    handshake.cancel();
  }
  lock.lock();
  if (added) {
    s.becomeReadyLocked(*added);
    tool::ToolPtr t = s.realTool(p_.name);
    return t ? t->Execute(ctx, args) : stale();
  }
  const Error& err = added.error();
  // Tested before the other errors, because a slow start can be retried while the rest end in
  // kFailed.
  if (err.Is(kErrDeadlineExceeded)) {
    s.state = SpawnState::kIdle;  // the next call starts again
    return fail(Errorf("MCP server %q startup timed out \u2014 retry this tool on a later turn", server()));
  }
  // This error can only have come from the host, so host is not null in the callee.
  if (IsServerAlreadyConnected(err)) return alreadyConnected(lock, host, err, ctx, args);
  s.fail(err);
  if (host) host->RecordFailure(s.launch, err);
  return failed();
}

// Enters and returns with the lock held, but releases it while the real tool runs.
tool::ExecuteResult LazyTool::alreadyConnected(Lock& lock, const HostPtr& host, const Error& err,
                                               const Context& ctx, std::string_view args) const {
  LazySpawn& s = *shared_;
  if (auto existing = host->ToolsFor(ctx, s.launch.name)) {
    s.becomeReadyLocked(*existing);
    if (tool::ToolPtr t = s.realTool(p_.name)) {
      lock.unlock();
      tool::ExecuteResult r = t->Execute(ctx, args);
      lock.lock();
      return r;
    }
  }
  s.fail(err);
  return failed();
}

// Called with mu held. Even a start that went well returns an error result, since no real tool has
// answered yet and the model has to call again.
tool::ExecuteResult LazyTool::connect() const {
  if (!shared_->beginBackgroundLocked()) return failed();
  return fail(Errorf(
      "MCP server %q is initializing on first use \u2014 call again on the next turn for its real tools",
      server()));
}

Placeholder fromCache(const ServerLaunch& launch, const CachedTool& cached) {
  Placeholder p;
  p.raw_name = cached.name;
  // The name comes first because the trust lookup takes both the raw and the model-facing name.
  p.name = toolName(launch.name, localToolName(launch, cached.name));
  p.read_only_trusted = toolReadOnlyTrusted(launch, p.raw_name, p.name);
  p.read_only = cached.read_only || p.read_only_trusted;
  p.description = cached.description;
  // A cached schema is canonicalised so that the placeholder shows the same text as the real tool.
  p.schema = cached.schema.is_null() ? kAnyObject : provider::CanonicalizeSchema(MustMarshal(cached.schema));
  p.has_cache = true;
  return p;
}

}  // namespace

std::vector<tool::ToolPtr> LazyToolset(const std::optional<CachedSchema>& cached, const HostPtr& host,
                                       const std::shared_ptr<tool::Registry>& reg, const Context& ctx,
                                       bool start_now, const ServerLaunch& launch, LazyOptions options) {
  CancelableContext lifetime = WithCancel(ctx);
  // Closing the host cancels this context, and with it a start still under way.
  host->registerDeferredCancel(lifetime.cancel);
  auto shared = std::make_shared<LazySpawn>();
  shared->launch = launch;
  shared->host = host;
  shared->reg = reg;
  shared->ctx = lifetime.ctx;
  shared->options = options;
  std::vector<tool::ToolPtr> out;
  if (cached) {
    for (const CachedTool& t : cached->tools)
      out.push_back(std::make_shared<LazyTool>(shared, fromCache(launch, t)));
  } else {
    shared->remove_prefix = ToolPrefix(launch.name);
    Placeholder p;
    // The name begins with remove_prefix, so the swap takes this tool out: for server "fake" it is
    // "mcp__fake__connect".
    p.name = shared->remove_prefix + "connect";
    p.description = Sprintf(
        "Connect MCP server %q. Call this once to drive the handshake; the server's real tools become "
        "available on the next turn.",
        launch.name);
    p.schema = kAnyObject;
    out.push_back(std::make_shared<LazyTool>(shared, std::move(p)));
  }
  // Comes after the shared fields are filled in, because the task may read them at once.
  if (start_now) shared->kick();
  return out;
}

void saveLazyCachedSchema(const std::vector<tool::ToolPtr>& tools, const ServerLaunch& launch) {
  CachedSchema cache;
  // Ties the cache to this launch's settings. The capabilities stay empty here, as only tools are
  // at hand.
  cache.spec_hash = LaunchFingerprint(launch);
  cache.tools = cacheableToolsOf(tools);
  (void)SaveCachedSchema(launch.name, std::move(cache));
}

}  // namespace kestrune::plugin
