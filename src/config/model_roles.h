// The settings that choose a model for a part of the work, in one place. The model a
// reference names receives what that part sends it (the conversation, the call to
// judge, the knowledge to organise), and the guardian's verdict approves calls in the
// user's place: before a workspace is trusted none of these may come from its own
// file, and none finds a provider of that file on a host of its own, since such
// entries wait for trust themselves (config/trust.h).
//
//   for (const ModelReference& r : ModelReferences(cfg))
//     if (auto entry = ResolveModel(cfg, r.ref)) ...
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace kestrune::config {

// A key of the settings that names the model of one part of the work, or tunes it.
struct ModelRole {
  std::string_view key;     // dotted, as the files write it: "agent.guardian_model"
  std::string_view reason;  // what a model it names would do, said to the user
  // The references it holds ("" left out); none for a key that only tunes the model.
  std::function<std::vector<std::string>(const Config&)> refs;
  // Whether two records hold the same value here, and how one takes the other's.
  std::function<bool(const Config& a, const Config& b)> same;
  std::function<void(const Config& from, Config& to)> copy;
};

inline constexpr std::string_view kReasonChoosesApprover =
    "chooses the model that approves calls in the user's place";
inline constexpr std::string_view kReasonTunesApprover =
    "tunes the model that approves calls in the user's place";
inline constexpr std::string_view kReasonChoosesModel = "chooses a model that receives the conversation";

// The keys an untrusted workspace's file may not set. The bot's models are not
// among them: its whole table is the user's alone (config/trust.cpp); nor is the
// knowledge model, never taken from a workspace's file.
const std::vector<ModelRole>& ModelRoles();

struct ModelReference {
  std::string key;  // "agent.subagent_models.review", "bot.routes.model"
  std::string ref;
};

// Every model reference the record holds, blank ones left out: the default,
// guardian, planner, sub-agent and classifier models, the knowledge model and the
// bot's. What a check of the trust rule walks, listed apart from ModelRoles so that
// a role missing there is still found.
std::vector<ModelReference> ModelReferences(const Config& cfg);

}  // namespace kestrune::config
