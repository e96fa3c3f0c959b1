// Languages, agent, environment and tool settings read with their defaults.
#include "config/accessors.h"

#include <algorithm>

#include "config/normalize.h"

namespace kestrune::config {
namespace {

using detail::normalized;
using detail::oneOf;

}  // namespace

// A value in neither list, such as a misspelled one, falls back to "auto" and is not reported as
// an error.
std::string NormalizeLanguage(std::string_view language) {
  const std::string l = normalized(language);
  if (oneOf(l, {"en", "english"})) return "en";
  if (oneOf(l, {"zh", "cn", "chinese", "中文"})) return "zh";
  return "auto";
}

std::string ResponseLanguage(const Config* cfg) { return cfg ? NormalizeLanguage(cfg->language) : "auto"; }

std::string NormalizeReasoningLanguage(std::string_view language) { return NormalizeLanguage(language); }

std::string ReasoningLanguage(const Config* cfg) {
  return cfg ? NormalizeReasoningLanguage(cfg->agent.reasoning_language) : "auto";
}

// Only an explicit false turns this off; a missing config or an unset value counts as true.
bool EnvironmentEnabled(const Config* cfg) { return !cfg || cfg->environment.enabled.value_or(true); }

bool ColdResumePruneEnabled(const Config* cfg) { return !cfg || cfg->agent.cold_resume_prune.value_or(true); }

bool MemoryCompilerEnabled(const Config* cfg) { return !cfg || cfg->agent.memory_compiler.enabled.value_or(true); }

// "on" and the other listed words all mean "compact"; anything else becomes "observe".
std::string NormalizeMemoryCompilerVerbosity(std::string_view verbosity) {
  return oneOf(normalized(verbosity), {"compact", "on", "inject", "injected", "contract"}) ? "compact" : "observe";
}

std::string MemoryCompilerVerbosity(const Config* cfg) {
  return cfg ? NormalizeMemoryCompilerVerbosity(cfg->agent.memory_compiler.verbosity) : "observe";
}

int64_t BashTimeoutSeconds(const Config& cfg) {
  const auto& v = cfg.tools.bash_timeout_seconds;
  // Zero is kept as a set value; a negative one, say -5, gives 120 like an unset one.
  return v && *v >= 0 ? *v : 120;
}

int64_t MCPCallTimeoutSeconds(const Config& cfg) {
  const auto& v = cfg.tools.mcp_call_timeout_seconds;
  // Unlike the bash timeout, zero is not accepted here and gives 300.
  return v && *v > 0 ? *v : 300;
}

int64_t BackgroundJobStalledWarningSeconds(const Config& cfg) {
  const auto& v = cfg.tools.background_jobs.stalled_warning_seconds;
  // Large values are capped at a day, so 100000 becomes 86400; zero is kept, and negative or unset
  // gives 900.
  return v && *v >= 0 ? std::min<int64_t>(*v, 86400) : 900;
}

}  // namespace kestrune::config
