/*
 * Connects tool servers, keeps the connected clients in one host and takes them out again. Start
 * runs a batch on parallel threads and merges the results in launch order, while Add connects a
 * single server and lets concurrent calls for the same name share one attempt. mu_ guards the
 * clients, their prompts and resources, the failures and the closed flag; spawning_mu_ guards the
 * attempts under way and deferred_mu_ the count of deferred tasks. Starting, listing and closing
 * clients happen outside mu_, so the code checks its state again once such a step is over.
 */
#include "plugin/host.h"

#include <algorithm>
#include <semaphore>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "i18n/shown.h"
#include "plugin/names.h"
#include "plugin/schema_cache.h"
#include "plugin/startup_stats.h"
#include "plugin/transport_stdio.h"
#include "proc/not_found.h"

namespace kestrune::plugin {

namespace detail {

// One connection attempt, shared by the caller that makes it and those that wait for it. mu guards
// the other fields; done is set together with the outcome, and the shared pointer keeps the
// attempt alive for waiters after it has left spawning_.
struct SpawnAttempt {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::vector<tool::ToolPtr> tools;
  Error err;
};

}  // namespace detail

namespace {

using detail::SpawnAttempt;

Error serverAlreadyConnectedError(const std::string& name) {
  return Errorf("%w: %q", kErrServerAlreadyConnected, name);
}

struct StartOutcome {
  ClientPtr client;
  std::vector<tool::ToolPtr> tools;
  Error err;
  Duration elapsed{0};  // at least the time-out when the start ran into it
};

StartOutcome startOne(const Context& ctx, const ServerLaunch& launch, const StartPolicy& policy,
                      const ClientOptions& options) {
  const auto began = std::chrono::steady_clock::now();
  // The time limit applies to the start and the listing only. The client itself gets the caller's
  // context as its lifetime, so cancelling the bounded one at the end does not end a connected
  // server. A limit of zero or less means none.
  Context start_ctx = ctx;
  CancelableContext bounded;
  if (policy.per_plugin_timeout > Duration::zero()) {
    bounded = WithTimeout(ctx, policy.per_plugin_timeout);
    start_ctx = bounded.ctx;
  }
  StartOutcome out;
  auto client = Client::Start(ctx, start_ctx, launch, options);
  if (!client) {
    out.err = i18n::KeptEnglishError(i18n::text::kMcpStartPluginFmt, launch.name, client.error());
  } else if (auto tools = (*client)->ListTools(start_ctx); !tools) {
    (*client)->Close();
    out.err = i18n::KeptEnglishError(i18n::text::kMcpListToolsFmt, launch.name, tools.error());
  } else {
    (*client)->set_tool_count(static_cast<int>(tools->size()));
    // Set only after a successful listing, so a non-null client tells later code that the tools
    // are valid too.
    out.client = *client;
    out.tools = *std::move(tools);
  }
  out.elapsed = std::chrono::steady_clock::now() - began;
  // A start that ran into the limit counts for at least the whole limit: 4998 ms measured under a
  // limit of 5 s becomes 5 s.
  if (bounded.cancel) {
    if (bounded.ctx.Err().Is(kErrDeadlineExceeded))
      out.elapsed = std::max(out.elapsed, policy.per_plugin_timeout);
    bounded.cancel();
  }
  return out;
}

// What a start leaves for the next sessions: its duration always, and after a
// listing the tools it found.
void rememberStart(const ServerLaunch& launch, const StartOutcome& r) {
  (void)RecordStartup(launch.name, r.elapsed);
  // A failed start or listing saves no schema, so its empty tool list cannot pass for a real one.
  if (!r.client) return;
  CachedSchema cache;
  cache.spec_hash = LaunchFingerprint(launch);
  cache.capabilities = {{"prompts", r.client->has_prompts()}, {"resources", r.client->has_resources()}};
  cache.tools = cacheableToolsOf(r.tools);
  (void)SaveCachedSchema(launch.name, std::move(cache));
}

// Waits for the attempt or the end of any of ctxs; the ended context's error, or
// the attempt's outcome.
Result<std::vector<tool::ToolPtr>> joinAttempt(const std::shared_ptr<SpawnAttempt>& attempt,
                                               std::initializer_list<const Context*> ctxs);

}  // namespace

bool IsServerAlreadyConnected(const Error& err) {
  return err.Is(kErrServerAlreadyConnected);
}

bool IsServerProgramFailure(const Error& err) {
  return err.As<proc::StartRefused>() != nullptr || err.Is(kErrServerProgramEnded);
}

std::string SummarizeFailureText(std::string_view said) {
  std::string text = strings::Join(strings::Fields(said), " ");
  // The limit counts bytes, and the cut moves back to the start of a character. If a three-byte
  // character fills bytes 499 to 501, the cut steps from 500 to 499 and drops it whole; with the
  // dots the result is at most 503 bytes.
  if (text.size() > 500) {
    // A path or a cause beyond ASCII must not end cut inside a character.
    size_t cut = 500;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut) + "...";
  }
  return text;
}

std::string summarizeFailureError(const Error& err) {
  return SummarizeFailureText(err.Text());
}

StartResult Host::Start(const Context& ctx, const std::vector<ServerLaunch>& launches, StartPolicy policy,
                        ClientOptions options) {
  auto host = NewHost(options);
  if (launches.empty()) return {host, {}, {}};
  const int n = static_cast<int>(launches.size());
  // A concurrency below 1 or above the number of launches means all at once: with 3 launches, 0
  // and 8 both give 3 slots, and 2 gives 2.
  const int cap = policy.concurrency >= 1 && policy.concurrency <= n ? policy.concurrency : n;
  std::counting_semaphore<> slots(cap);
  // Sized before the threads start, so each one writes its own element and needs no lock.
  std::vector<StartOutcome> results(launches.size());
  {
    // The threads are joined when this block ends. Their references to the locals rely on that,
    // and so does reading the results below.
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < launches.size(); ++i) {
      tasks.emplace_back([&, i] {
        slots.acquire();
        results[i] = startOne(ctx, launches[i], policy, options);
        slots.release();
        // Takes copies, because the write may still be running when Start has returned. Close
        // waits for it.
        host->bg_writes_.Go([launch = launches[i], r = results[i]](const Context&) { rememberStart(launch, r); });
      });
    }
  }
  Error first;
  StartResult out{host, {}, {}};
  // Goes in launch order, so the error kept is that of the earliest failed launch in the list, not
  // the first to happen.
  for (size_t i = 0; i < launches.size(); ++i) {
    StartOutcome& r = results[i];
    if (r.err) {
      if (!policy.abort_on_error)
        host->RecordFailure(launches[i], r.err);
      else if (!first)
        first = r.err;
      // The loop goes on even when the batch will be aborted: clients that did connect must reach
      // clients_ for the Close below to end them.
      continue;
    }
    std::unique_lock lock(host->mu_);
    host->clients_.push_back(r.client);
    lock.unlock();
    out.tools.insert(out.tools.end(), r.tools.begin(), r.tools.end());
  }
  if (first) {
    host->Close();
    return {nullptr, {}, first};
  }
  return out;
}

// Allows five seconds for each server and eight starts at a time; failures are recorded on the
// host and the other servers stay.
StartResult Host::StartAvailable(const Context& ctx, const std::vector<ServerLaunch>& launches, ClientOptions options) {
  return Start(ctx, launches, StartPolicy{std::chrono::seconds(5), 8, false}, std::move(options));
}

// The caller holds mu_, shared or exclusive.
ClientPtr Host::clientLocked(const std::string& name) const {
  for (const auto& c : clients_) {
    if (c->name() == name) return c;
  }
  return nullptr;
}

bool Host::HasClient(const std::string& name) const {
  std::shared_lock lock(mu_);
  return clientLocked(name) != nullptr;
}

Result<std::vector<tool::ToolPtr>> Host::Add(const Context& ctx, const ServerLaunch& launch) {
  return AddWithLifecycle(ctx, ctx, launch);
}

Result<std::vector<tool::ToolPtr>> Host::AddWithLifecycle(const Context& lifetime, const Context& call_ctx,
                                                          const ServerLaunch& launch) {
  if (HasClient(launch.name)) return Fail(serverAlreadyConnectedError(launch.name));
  auto [attempt, leader] = beginSpawn(launch.name);
  // A caller that finds an attempt under way waits for its outcome, but gives up when either of
  // its own contexts ends.
  if (!leader) return joinAttempt(attempt, {&lifetime, &call_ctx});
  // Checked again as leader: an earlier attempt may have connected this name and left spawning_
  // after the first check, and without this a second server would be started.
  Result<Tools> outcome = HasClient(launch.name) ? Result<Tools>(Fail(serverAlreadyConnectedError(launch.name)))
                                               : addConnectedWithLifecycle(lifetime, call_ctx, launch);
  // Refusals and failures pass through here too; otherwise the name would stay listed as
  // connecting and waiters would not get the outcome.
  endSpawn(launch.name, attempt, outcome);
  return outcome;
}

Result<Host::Tools> Host::addConnectedWithLifecycle(const Context& lifetime, const Context& call_ctx,
                                                    const ServerLaunch& launch) {
  {
    std::shared_lock lock(mu_);
    if (closed_) return Fail(kErrHostClosed);
  }
  ClientPtr client = TRY(Client::Start(lifetime, call_ctx, launch, options_));
  auto tools = client->ListTools(call_ctx);
  if (!tools) {
    client->Close();
    return Fail(i18n::KeptEnglishError(i18n::text::kMcpListToolsOfFmt, tools.error()));
  }
  client->set_tool_count(static_cast<int>(tools->size()));
  Error refused;
  {
    std::unique_lock lock(mu_);
    // The start and listing ran without the lock, so the host may have closed or another path may
    // have added the name meanwhile.
    if (closed_) {
      refused = kErrHostClosed;
    } else if (clientLocked(launch.name)) {
      refused = serverAlreadyConnectedError(launch.name);
    } else {
      clients_.push_back(client);
      clearFailureLocked(launch.name);
    }
  }
  // The refused client never entered clients_, so Close would not find it; it is ended here, after
  // the lock is released.
  if (refused) {
    client->Close();
    return Fail(refused);
  }
  startGathering(lifetime, client, nullptr);
  return tools;
}

// The caller that gets true leads the attempt and must finish it with endSpawn; callers that get
// false only join it.
std::pair<std::shared_ptr<SpawnAttempt>, bool> Host::beginSpawn(const std::string& name) {
  std::lock_guard lock(spawning_mu_);
  if (auto it = spawning_.find(name); it != spawning_.end()) return {it->second, false};
  auto attempt = std::make_shared<SpawnAttempt>();
  spawning_[name] = attempt;
  return {attempt, true};
}

void Host::endSpawn(const std::string& name, const std::shared_ptr<SpawnAttempt>& attempt,
                    const Result<Tools>& outcome) {
  {
    std::lock_guard lock(attempt->mu);
    if (outcome)
      attempt->tools = *outcome;
    else
      attempt->err = outcome.error();
    // The outcome is published before the name leaves spawning_, so a caller that still finds the
    // attempt there gets its result at once.
    attempt->done = true;
  }
  {
    std::lock_guard lock(spawning_mu_);
    spawning_.erase(name);
  }
  attempt->cv.notify_all();
}

namespace {

Result<std::vector<tool::ToolPtr>> joinAttempt(const std::shared_ptr<SpawnAttempt>& attempt,
                                               std::initializer_list<const Context*> ctxs) {
  std::vector<DoneRegistration> wakes;
  for (const Context* ctx : ctxs) {
    // Taking the attempt's lock before notifying keeps the wake-up from falling between a waiter's
    // context check and its wait, where it would be lost.
    wakes.push_back(ctx->OnDone([attempt] {
      std::lock_guard lock(attempt->mu);
      attempt->cv.notify_all();
    }));
  }
  std::unique_lock lock(attempt->mu);
  for (;;) {
    // An ended context wins over a finished attempt, and the checks repeat after each wake-up
    // because a wake-up alone proves neither.
    for (const Context* ctx : ctxs) {
      if (Error err = ctx->Err()) return Fail(err);
    }
    if (attempt->done) break;
    attempt->cv.wait(lock);
  }
  if (attempt->err) return Fail(attempt->err);
  return attempt->tools;
}

}  // namespace

Removed Host::Remove(const std::string& name) {
  ClientPtr client;
  {
    std::unique_lock lock(mu_);
    auto it =
        std::find_if(clients_.begin(), clients_.end(), [&](const ClientPtr& c) { return c->name() == name; });
    if (it == clients_.end()) return {};
    client = *it;
    // Client, failure, prompts and resources go under one lock, so readers never see them half
    // removed. The local pointer keeps the client alive for the Close after it.
    clients_.erase(it);
    clearFailureLocked(name);
    std::erase_if(prompts_, [&](const Prompt& p) { return p.server == name; });
    std::erase_if(resources_, [&](const Resource& r) { return r.server == name; });
  }
  client->Close();
  return {ToolPrefix(name), true};
}

Result<std::vector<tool::ToolPtr>> Host::ToolsFor(const Context& ctx, const std::string& name) {
  ClientPtr client;
  {
    std::shared_lock lock(mu_);
    if (closed_) return Fail(kErrHostClosed);
    client = clientLocked(name);
  }
  if (!client) return Fail(Errorf("client %q not found on shared host", name));
  if (auto cached = client->CachedTools()) return *std::move(cached);
  return client->ListTools(ctx);
}

std::vector<std::string> Host::ServerNames() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  for (const auto& c : clients_) names.push_back(c->name());
  return names;
}

// One shared lock covers the whole snapshot, so the prompt and resource counts match the clients
// listed.
std::vector<ServerStatus> Host::Servers() const {
  std::shared_lock lock(mu_);
  std::vector<ServerStatus> out;
  for (const auto& c : clients_) {
    ServerStatus s;
    s.name = c->name();
    s.transport = c->transport_label();
    s.tools = c->tool_count();
    s.tool_list = c->Tools();
    s.prompts = static_cast<int>(
        std::count_if(prompts_.begin(), prompts_.end(), [&](const Prompt& p) { return p.server == s.name; }));
    s.resources = static_cast<int>(std::count_if(resources_.begin(), resources_.end(),
                                                 [&](const Resource& r) { return r.server == s.name; }));
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<Failure> Host::Failures() const {
  std::shared_lock lock(mu_);
  return failures_;
}

std::vector<std::string> Host::ConnectingServers() const {
  std::lock_guard lock(spawning_mu_);
  std::vector<std::string> names;
  for (const auto& [name, attempt] : spawning_) names.push_back(name);
  return names;  // the map keeps them sorted
}

void Host::RecordFailure(const ServerLaunch& launch, const Error& err) {
  Failure failure{launch.name, TransportLabel(launch), summarizeFailureError(err), err};
  std::unique_lock lock(mu_);
  // Each name has at most one failure; a newer one replaces the old in its place and the list
  // keeps its order.
  for (auto& f : failures_) {
    if (f.name == launch.name) {
      f = std::move(failure);
      return;
    }
  }
  failures_.push_back(std::move(failure));
}

void Host::ClearFailure(const std::string& name) {
  std::unique_lock lock(mu_);
  clearFailureLocked(name);
}

void Host::clearFailureLocked(const std::string& name) {
  std::erase_if(failures_, [&](const Failure& f) { return f.name == name; });
}

// Setting closed_ first refuses new work, then the deferred tasks are cancelled and awaited, and
// only then are the clients closed. Must not be called from a deferred task, which would wait for
// itself. A second call returns at once without waiting for the first.
void Host::Close() {
  std::vector<CancelFunc> cancels;
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Copied so that the cancel functions run without mu_, which the tasks they wake may need.
    cancels = deferred_cancels_;
  }
  for (auto& cancel : cancels) cancel();
  {
    std::unique_lock lock(deferred_mu_);
    deferred_cv_.wait(lock, [&] { return deferred_running_ == 0; });
  }
  std::vector<ClientPtr> clients;
  {
    std::shared_lock lock(mu_);
    clients = clients_;
  }
  for (auto& c : clients) c->Close();
  (void)bg_writes_.Wait();
}

void Host::registerDeferredCancel(CancelFunc cancel) {
  std::unique_lock lock(mu_);
  // Close has already taken its copy of the list by now, so a late cancel function is called here,
  // with the lock released first.
  if (closed_) {
    lock.unlock();
    cancel();
    return;
  }
  deferred_cancels_.push_back(std::move(cancel));
}

bool Host::beginDeferredSpawn() {
  std::unique_lock lock(mu_);
  if (closed_) return false;
  // Counted while mu_ is still held, so Close either sees this task in the count or the task is
  // refused. The lock order is mu_, then deferred_mu_.
  std::lock_guard counter(deferred_mu_);
  ++deferred_running_;
  return true;
}

void Host::endDeferredSpawn() {
  {
    std::lock_guard lock(deferred_mu_);
    --deferred_running_;
  }
  deferred_cv_.notify_all();
}

bool Host::goDeferred(std::function<void(Host&)> task) {
  if (!beginDeferredSpawn()) return false;
  deferred_tasks_.Go([this, task = std::move(task)](const Context&) {
    task(*this);
    // Comes after the task has returned, because Close stops waiting and goes on to the clients
    // once the count reaches zero.
    endDeferredSpawn();
  });
  return true;
}

}  // namespace kestrune::plugin
