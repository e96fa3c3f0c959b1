#include "guardian/tools.h"

#include <array>
#include <string_view>

#include "tool/tool.h"

namespace kestrune::guardian {
namespace {

// Read-only by their own account, yet they reach the network, run commands, or hand
// work to an agent or a person whose reach is wider than the reviewer's.
constexpr std::array<std::string_view, 9> kOutsideReach = {
    "web_fetch",      "web_search", "bash", "task",           "read_only_task",
    "parallel_tasks", "worker",     "ask",  "read_only_skill"};

bool reviewerMayUse(const tool::Tool& t) {
  if (!t.ReadOnly()) return false;
  const std::string name = t.Name();
  if (name.starts_with("mcp__") || tool::SplitMCPName(name).ok || tool::As<tool::MCPMetadata>(t) != nullptr ||
      tool::UntrustedReadOnly(t))
    return false;
  for (auto n : kOutsideReach)
    if (name == n) return false;
  return true;
}

}  // namespace

std::shared_ptr<tool::Registry> ReviewerTools(const tool::Registry* from) {
  auto out = tool::NewRegistry();
  if (from == nullptr) return out;
  for (const auto& name : from->Names()) {
    tool::ToolPtr t = from->Get(name);
    if (t && reviewerMayUse(*t)) out->Add(t);
  }
  return out;
}

}  // namespace kestrune::guardian
