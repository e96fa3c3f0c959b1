#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "base/env.h"
#include "base/task_group.h"
#include "config/credentials.h"
#include "config/withheld_env.h"
#include "environment/fingerprint.h"
#include "environment/paths.h"
#include "environment/probe.h"
#include "environment/probe_one.h"

namespace kestrune::environment {

// Named rather than file-local: ProbeRunner::State, which other files may see, holds them.
namespace probe_runs {

// One run in progress; callers of the same fingerprint wait on it.
struct Flight {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::vector<ProbeResult> results;
};

struct CacheEntry {
  Time stored_at;
  std::vector<ProbeResult> results;
};

}  // namespace probe_runs

namespace {

using probe_runs::CacheEntry;
using probe_runs::Flight;

std::vector<ProbeResult> failAll(const std::vector<std::string>& probes, const std::string& why) {
  std::vector<ProbeResult> results;
  for (const auto& probe : probes) results.push_back({.command = probe, .binary = probe, .error = why});
  return results;
}

// The probes' environment: ours without any credential the configuration knows of.
Result<std::vector<std::string>> probeEnvironment(const std::string& credential_root) {
  auto names = config::WithheldEnvNamesForRoot(credential_root);
  if (!names) return Fail(Errorf("prepare probe environment: %w", names.error()));
  return config::FilterCredentialEnv(Environ(), *names);
}

}  // namespace

const std::vector<std::string>& DefaultProbeCommands() {
  static const std::vector<std::string> probes = {"go version",      "python3 --version", "python --version",
                                                  "node --version",  "npm --version",     "rustc --version",
                                                  "cargo --version", "git version",       "make --version",
                                                  "rg --version",    "docker --version"};
  return probes;
}

void SortProbeResults(std::vector<ProbeResult>& results) {
  std::stable_sort(results.begin(), results.end(), [](const ProbeResult& a, const ProbeResult& b) {
    if (a.found != b.found) return a.found;
    return a.binary < b.binary;
  });
}

struct ProbeRunner::State {
  using CacheEntry = probe_runs::CacheEntry;
  using Flight = probe_runs::Flight;

  explicit State(Settings s) : settings(std::move(s)) {}

  Settings settings;
  std::mutex mu;  // cache and in_flight
  std::unordered_map<std::string, CacheEntry> cache;
  std::unordered_map<std::string, std::shared_ptr<Flight>> in_flight;
  TaskGroup runs;  // declared last: its destructor stops and joins runs that use the rest

  const Clock& clock() const { return settings.clock ? *settings.clock : SystemClock(); }

  std::vector<ProbeResult> runUncached(const Context& ctx, const std::vector<std::string>& probes,
                                       const ProbeOptions& options, bool* keep);
  void start(const std::string& fp, std::shared_ptr<Flight> flight, std::vector<std::string> probes,
             ProbeOptions options);
};

std::vector<ProbeResult> ProbeRunner::State::runUncached(const Context& ctx,
                                                         const std::vector<std::string>& probes,
                                                         const ProbeOptions& options, bool* keep) {
  auto env = probeEnvironment(options.credential_root);
  if (!env) {
    // Not kept: the inventory may be readable on the next try.
    *keep = false;
    return failAll(probes, env.error().Text());
  }
  std::vector<std::string> deny_roots = detail::withRealRoots(detail::normalizedDenyRoots(options.deny_roots));
  detail::ProbeEnv penv{
      .overrides = options.overrides,
      .deny_roots = deny_roots,
      .env = detail::probeChildEnvironment(*env, deny_roots),
      .search_path = settings.search_path ? *settings.search_path : Getenv("PATH").value_or(""),
      .timeout = settings.probe_timeout,
      .output_wait = settings.output_wait};
  std::vector<ProbeResult> results(probes.size());
  {
    TaskGroup group(ctx);
    for (size_t i = 0; i < probes.size(); ++i) {
      group.Go([&, i](const Context& task_ctx) { results[i] = detail::runOne(task_ctx, probes[i], penv); });
    }
    (void)group.Wait();
  }
  // A run cut short by the runner's shutdown says nothing about the tools.
  *keep = !ctx.Err();
  SortProbeResults(results);
  return results;
}

void ProbeRunner::State::start(const std::string& fp, std::shared_ptr<Flight> flight,
                               std::vector<std::string> probes, ProbeOptions options) {
  runs.Go([this, fp, flight, probes = std::move(probes), options = std::move(options)](const Context& ctx) {
    bool keep = true;
    std::vector<ProbeResult> results = runUncached(ctx, probes, options, &keep);
    {
      std::lock_guard lock(mu);
      if (keep) cache[fp] = CacheEntry{clock().Now(), results};
      in_flight.erase(fp);
    }
    std::lock_guard lock(flight->mu);
    flight->results = std::move(results);
    flight->done = true;
    flight->cv.notify_all();
  });
}

ProbeRunner::ProbeRunner() : ProbeRunner(Settings{}) {}
ProbeRunner::ProbeRunner(Settings settings) : state_(std::make_unique<State>(std::move(settings))) {}
ProbeRunner::~ProbeRunner() = default;

std::vector<ProbeResult> ProbeRunner::Run(const Context& ctx, const std::vector<std::string>& probes,
                                          const ProbeOptions& options) {
  const std::string fp = detail::probeFingerprint(probes, options);
  std::shared_ptr<Flight> flight;
  {
    std::lock_guard lock(state_->mu);
    if (auto it = state_->cache.find(fp); it != state_->cache.end()) {
      if (state_->clock().Since(it->second.stored_at) < state_->settings.cache_ttl) return it->second.results;
      state_->cache.erase(it);
    }
    if (auto it = state_->in_flight.find(fp); it != state_->in_flight.end()) {
      flight = it->second;
    } else {
      flight = std::make_shared<Flight>();
      state_->in_flight.emplace(fp, flight);
      state_->start(fp, flight, probes, options);
    }
  }
  DoneRegistration wake = ctx.OnDone([flight] {
    std::lock_guard lock(flight->mu);
    flight->cv.notify_all();
  });
  std::unique_lock lock(flight->mu);
  flight->cv.wait(lock, [&] { return flight->done || ctx.Err(); });
  if (flight->done) return flight->results;
  std::vector<ProbeResult> failed = failAll(probes, ctx.Err().Text());
  lock.unlock();
  return failed;
}

ProbeRunner& DefaultProbeRunner() {
  static ProbeRunner runner;
  return runner;
}

std::vector<ProbeResult> RunProbesWithOptions(const Context& ctx, const std::vector<std::string>& probes,
                                              const ProbeOptions& options) {
  return DefaultProbeRunner().Run(ctx, probes, options);
}

}  // namespace kestrune::environment
