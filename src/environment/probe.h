// Environment probes: short version commands that tell a new session which developer
// tools this machine has. Identical runs that overlap share one execution, and results
// are kept for a while, so opening several tabs costs one round of probes.
//
//   ProbeOptions opts{.overrides = tools, .deny_roots = {root}, .credential_root = root};
//   std::vector<ProbeResult> results = RunProbesWithOptions(ctx, DefaultProbeCommands(), opts);
//   std::string section = FormatSection(results, PlatformLabel(), shell, tools);
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/timeutil.h"

namespace kestrune::environment {

struct ProbeResult {
  std::string command{};  // as given, untrimmed
  std::string binary{};   // first word, or the whole command when it has none
  std::string output{};   // first output line, only when found
  bool found = false;     // exists, trusted and exited successfully
  std::string error{};    // why not found
  bool operator==(const ProbeResult&) const = default;
};

struct ProbeOptions {
  // Program name -> path; a path may begin with "~/".
  std::map<std::string, std::string> overrides{};
  // Programs inside these directories are never run (for sessions, the workspace),
  // nor reached through the probes' environment. Probes start in "/" either way.
  std::vector<std::string> deny_roots{};
  // Whose credential inventory is withheld from the probes' environment.
  std::string credential_root{};
};

// The probes a session runs, in order.
const std::vector<std::string>& DefaultProbeCommands();

// Runs probes and keeps their results. A run goes on under the runner's own context,
// detached from its callers: a caller whose context ends stops waiting, while the
// others still get the shared result. Destroying the runner stops and joins its runs.
class ProbeRunner {
 public:
  struct Settings {
    const Clock* clock = nullptr;              // null: the system clock
    std::optional<std::string> search_path{};  // nullopt: this process's PATH
    std::chrono::nanoseconds probe_timeout = std::chrono::seconds(5);
    std::chrono::nanoseconds output_wait = std::chrono::seconds(1);
    std::chrono::nanoseconds cache_ttl = std::chrono::seconds(300);
  };

  ProbeRunner();
  explicit ProbeRunner(Settings settings);
  ~ProbeRunner();
  ProbeRunner(const ProbeRunner&) = delete;
  ProbeRunner& operator=(const ProbeRunner&) = delete;

  // One result per probe, found ones first, then by program name; the caller's own
  // copy. A caller whose context ends first gets every probe failed with the context's
  // error, and that outcome is not kept.
  std::vector<ProbeResult> Run(const Context& ctx, const std::vector<std::string>& probes,
                               const ProbeOptions& options);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The process-wide runner, which lives until the process exits.
ProbeRunner& DefaultProbeRunner();

std::vector<ProbeResult> RunProbesWithOptions(const Context& ctx, const std::vector<std::string>& probes,
                                              const ProbeOptions& options);

// Found results first, then by program name; stable otherwise.
void SortProbeResults(std::vector<ProbeResult>& results);

}  // namespace kestrune::environment
