/*
 * Joins the prepared parts into the session's system prompt and supplies the text of several of
 * them. ComposeSystemPrompt does no probing, so EnvironmentSection has to run first and its result
 * be passed in. The planner's prompt is built apart from this and shares only the memory.
 */
#include "boot/system_prompt.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "config/trust.h"
#include "environment/probe.h"
#include "environment/section.h"
#include "memory/docs.h"
#include "outputstyle/outputstyle.h"

namespace kestrune::boot {
namespace {

std::string styled(const SystemPromptParts& parts) {
  if (!parts.output_style) return parts.base_prompt;
  outputstyle::OutputStyle style;
  style.body = parts.output_style->body;
  style.keep_coding = parts.output_style->keep_coding_instructions;
  return outputstyle::Apply(parts.base_prompt, style);
}

// Puts a blank line before a part and adds nothing for an empty one. The fixed sections are
// appended directly because they bring their own leading newlines.
void appendLine(std::string& prompt, const std::string& line) {
  if (!line.empty()) prompt += "\n\n" + line;
}

}  // namespace

std::string CurrentSessionModelPromptLine(std::string_view model) {
  std::string_view ref = strings::TrimSpace(model);
  if (ref.empty()) return "";
  return Sprintf(
      "Current session model: %q. This is the authoritative model for the active session. The configured "
      "default model only seeds new sessions and may differ; do not inspect the default-model setting to "
      "answer which model this session is currently using.",
      ref);
}

std::string CurrentWorkspacePromptLine(std::string_view root) {
  if (root.empty()) return "";
  return Sprintf("Current workspace: %q", root);
}

std::string ComposeSystemPrompt(const SystemPromptParts& parts) {
  std::string prompt = std::string(kIdentitySection) + styled(parts) + std::string(kUserChoicesSection) +
                       std::string(kReplyLanguageSection);
  appendLine(prompt, CurrentSessionModelPromptLine(parts.model));
  if (parts.student_mode) prompt += kStudentSection;
  appendLine(prompt, CurrentWorkspacePromptLine(parts.root));
  if (parts.economy_mode) prompt += kEconomySection;
  appendLine(prompt, parts.environment_section);
  // Memory is composed onto everything gathered so far, so the skills index has to be appended
  // afterwards to stay last.
  prompt = memory::Compose(prompt, parts.memory);
  if (!parts.economy_mode) appendLine(prompt, parts.skills_index);
  return prompt;
}

// The block is trimmed before the test, so memory of only whitespace does not leave a "Planning
// context" heading with nothing under it.
std::string PlannerSystemPrompt(const memory::Set* memory) {
  std::string block(strings::TrimSpace(memory::Block(memory)));
  if (block.empty()) return std::string(kPlannerPrompt);
  return std::string(kPlannerPrompt) + std::string(kPlanningContextJoint) + block;
}

// Zero is handled before the clamp, which would turn it into 1. A value of -2 gives 1, and 9 gives
// 5.
int SkillMaxDepth(int configured) {
  if (configured == 0) return 3;
  return std::clamp(configured, 1, 5);
}

// The configured path only decides that a path is shown; the text returned is the resolved one.
std::string ShellLabel(std::string_view configured_path, std::string_view resolved_path, bool powershell) {
  if (!strings::TrimSpace(configured_path).empty()) return std::string(resolved_path);
  return powershell ? "powershell" : "bash";
}

std::string EnvironmentSection(const Context& ctx, const EnvironmentInputs& inputs) {
  if (!inputs.enabled) return "";
  // The probes run programs found on this machine; a workspace the user has not
  // trusted gets no say in that, not even by being the reason they run.
  if (!config::IsWorkspaceTrusted(inputs.root))
    return environment::FormatUnprobedSection(environment::PlatformLabel(), inputs.shell_label, inputs.tools);
  // Trust allows probing, yet the root is still denied, so programs inside a trusted workspace
  // stay excluded.
  environment::ProbeOptions options{
      .overrides = inputs.tools, .deny_roots = {inputs.root}, .credential_root = inputs.root};
  environment::ProbeRunner& runner = inputs.runner ? *inputs.runner : environment::DefaultProbeRunner();
  auto results = runner.Run(ctx, environment::DefaultProbeCommands(), options);
  return environment::FormatSection(results, environment::PlatformLabel(), inputs.shell_label, inputs.tools);
}

}  // namespace kestrune::boot
