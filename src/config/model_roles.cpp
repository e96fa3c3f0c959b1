/*
 * Describes the settings that choose models, in two ways. ModelRoles is a table in which each role
 * can list its references, compare itself between two configurations and copy itself from one to
 * the other, all through a single accessor. ModelReferences walks the configuration itself and
 * also covers the knowledge and bot settings, which the table does not have. Both leave out blank
 * references.
 */
#include "config/model_roles.h"

#include "base/strings.h"

namespace kestrune::config {
namespace {

// Trimming serves only the test for blank; the reference is returned as written, with any spaces
// around it.
std::vector<std::string> RefsOf(const std::string& ref) {
  if (strings::TrimSpace(ref).empty()) return {};
  return {ref};
}
std::vector<std::string> RefsOf(const StringMap& refs) {
  std::vector<std::string> out;
  for (const auto& [_, ref] : refs) {
    if (!strings::TrimSpace(ref).empty()) out.push_back(ref);
  }
  return out;
}
// Lets a numeric setting be a role that is compared and copied like the others while it refers to
// no model.
std::vector<std::string> RefsOf(double) {
  return {};
}

// The accessor is called with a const Config to read and a mutable one to write, so it must be
// generic and return a reference. If it returned a string by value, the copy would assign to a
// temporary and leave the target unchanged.
template <class Get>
ModelRole Role(std::string_view key, std::string_view reason, Get get) {
  return {key, reason, [get](const Config& c) { return RefsOf(get(c)); },
          [get](const Config& a, const Config& b) { return get(a) == get(b); },
          [get](const Config& from, Config& to) { get(to) = get(from); }};
}

}  // namespace

const std::vector<ModelRole>& ModelRoles() {
  static const std::vector<ModelRole> roles = {
      Role(
          "default_model", kReasonChoosesModel, [](auto& c) -> auto& { return c.default_model; }),
      Role(
          "agent.guardian_model", kReasonChoosesApprover,
          [](auto& c) -> auto& { return c.agent.guardian_model; }),
      Role(
          "agent.guardian_temperature", kReasonTunesApprover,
          [](auto& c) -> auto& { return c.agent.guardian_temperature; }),
      Role(
          "agent.planner_model", kReasonChoosesModel, [](auto& c) -> auto& { return c.agent.planner_model; }),
      Role(
          "agent.subagent_model", kReasonChoosesModel,
          [](auto& c) -> auto& { return c.agent.subagent_model; }),
      Role(
          "agent.subagent_models", kReasonChoosesModel,
          [](auto& c) -> auto& { return c.agent.subagent_models; }),
      Role(
          "agent.auto_plan_classifier", kReasonChoosesModel,
          [](auto& c) -> auto& { return c.agent.auto_plan_classifier; }),
  };
  return roles;
}

std::vector<ModelReference> ModelReferences(const Config& cfg) {
  std::vector<ModelReference> out;
  auto add = [&out](std::string key, const std::string& ref) {
    if (!strings::TrimSpace(ref).empty()) out.push_back({std::move(key), ref});
  };
  // Field by field rather than from ModelRoles, so that a role missing there is still
  // found here.
  add("default_model", cfg.default_model);
  add("agent.guardian_model", cfg.agent.guardian_model);
  add("agent.planner_model", cfg.agent.planner_model);
  add("agent.subagent_model", cfg.agent.subagent_model);
  // Each entry gets a key of its own: a subagent named "x" is reported as agent.subagent_models.x.
  for (const auto& [name, ref] : cfg.agent.subagent_models) add("agent.subagent_models." + name, ref);
  add("agent.auto_plan_classifier", cfg.agent.auto_plan_classifier);
  add("knowledge.model", cfg.knowledge.model);
  add("bot.model", cfg.bot.model);
  // Routes share one key, as do connections, so several results can have the same key and it does
  // not tell which route is meant.
  for (const BotRouteConfig& r : cfg.bot.routes) add("bot.routes.model", r.model);
  for (const BotConnectionConfig& c : cfg.bot.connections) add("bot.connections.model", c.model);
  return out;
}

}  // namespace kestrune::config
