// The options record New builds an Agent from, with the collaborators it may be
// given. Zero values take the defaults New documents; gates and hooks left null count
// as absent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/collaborators.h"
#include "agent/tool_surface.h"
#include "agent/writer_authority.h"
#include "evidence/host_checks.h"
#include "mutation/lease.h"
#include "provider/usage.h"

namespace kestrune::jobs {
class Manager;
}

namespace kestrune::agent {

// What compaction and tool-result maintenance keep verbatim: a set of bits.
using KeepPolicy = int64_t;
inline constexpr KeepPolicy kKeepErrors = 1;      // tool results that report an error
inline constexpr KeepPolicy kKeepUserMarked = 2;  // messages the user marked

// A project verification command declared by an instruction file; the tools of a
// call find it in their context (evidence::HostChecksFromContext).
using VerifyCheck = evidence::VerifyCheck;

struct AgentOptions {
  int64_t max_steps = 0;               // 0 or less: no cap on the rounds of a turn
  std::string max_steps_key;           // blank: "agent.max_steps"
  bool renewable_checkpoints = false;  // read by sub-agent runs, not by New
  std::string max_steps_final_prompt;  // trimmed; empty: the built-in grace instruction
  double temperature = 0;              // 0: requests carry none
  std::shared_ptr<const provider::Pricing> pricing;
  std::string usage_source;  // trimmed; empty: "executor"
  // Null: only calls known to be read-only pass; AllowAllGate() allows all.
  std::shared_ptr<Gate> gate;
  std::shared_ptr<PlanModeReadOnlyTrustGate> plan_mode_read_only_trust;
  int64_t context_window = 0;
  double soft_compact_ratio = 0;      // 0 or less: 0.5
  double tool_result_snip_ratio = 0;  // 0 or less: 0.6; never above the compact ratio
  double compact_ratio = 0;           // 0 or less: 0.8
  double compact_force_ratio = 0;     // 0 or less: 0.9
  int64_t recent_keep = 0;            // 0 or less: 2
  std::string archive_dir;
  KeepPolicy keep_policy = 0;
  bool completed_phase_folding = false;
  std::shared_ptr<ToolHooks> hooks;
  std::shared_ptr<jobs::Manager> jobs;
  // Null: a new authority over lease, or over a new private lease.
  std::shared_ptr<WriterAuthority> writer_authority;
  std::shared_ptr<mutation::Lease> lease;
  std::vector<VerifyCheck> project_checks;
  std::string reasoning_language;
  std::string response_language;
  std::vector<std::string> plan_mode_allowed_tools;
  std::vector<std::string> plan_mode_read_only_commands;
  // Where shell commands start; plan mode needs it to judge commands that read
  // configuration there. Empty: unknown, and such commands are refused.
  std::string workspace_root;
  int64_t subagent_depth = 0;      // negative: 0
  int64_t max_subagent_depth = 0;  // 0: 2; negative: 1
  std::shared_ptr<MemoryCompilerRuntime> memory_compiler;
  std::string memory_compiler_verbosity;  // "compact" (injecting) or "observe"
  bool task_classifier_enabled = false;   // ask the model whether an input is a task
  ToolSurfaceOptions tool_surface;
};

}  // namespace kestrune::agent
