/*
 * Turns the values of one build into closures that hold copies or shared references, so they can
 * run after the function that made them has returned. The two sub-agent resolvers read the same
 * ModelValues but treat an unresolvable model differently: the provider resolver fails, while the
 * identity resolver falls back to the requested text so there is still something to record. Skill
 * settings go through perSkill, which searches the configuration under several spellings of the
 * skill's name, and skillProfile joins the model and effort found that way.
 */
#include "boot/callbacks.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "boot/provider_client.h"
#include "boot/writeback.h"
#include "config/effort.h"
#include "config/providers.h"
#include "i18n/shown.h"

namespace kestrune::boot {
namespace {

using strings::TrimSpace;

std::string trimmed(std::string_view s) {
  return std::string(TrimSpace(s));
}

// The first non-blank per-skill value, else the skill's own, else the default.
std::string perSkill(const config::Config* cfg, const skill::Skill& s,
                     const config::StringMap config::AgentConfig::*map, const std::string& own,
                     const std::string config::AgentConfig::*fallback) {
  // The member pointers choose the map and the default, so one search serves both models and
  // efforts.
  if (cfg) {
    const auto& values = cfg->agent.*map;
    for (const auto& key : subagentModelKeys(s.name)) {
      auto it = values.find(key);
      // A blank value does not end the search: for skill "code-review", a blank "code-review"
      // entry followed by "code_review" set to "fast" gives "fast".
      if (it != values.end() && !TrimSpace(it->second).empty()) return trimmed(it->second);
    }
  }
  if (!TrimSpace(own).empty()) return trimmed(own);
  return cfg ? trimmed(cfg->agent.*fallback) : "";
}

}  // namespace

RememberCallbacks rememberCallbacks(std::string root) {
  RememberCallbacks c;
  // Each closure keeps its own copy of root, since the parameter is gone by the time the closure
  // runs.
  c.remember = [root](std::string_view rule) { return rememberPermissionRule(root, rule); };
  c.forget = [root](std::string_view rule) { return forgetPermissionRule(root, rule); };
  c.remember_mcp_trust = [root](std::string_view server, std::string_view tool) {
    return rememberMCPReadOnlyTrust(root, server, tool);
  };
  c.remember_plan_mode_command = [root](std::string_view prefix) {
    return rememberPlanModeReadOnlyCommand(root, prefix);
  };
  return c;
}

hook::Notify hookNoticeCallback(event::SinkPtr sink) {
  return [sink = std::move(sink)](const hook::Notice& n) {
    if (!sink) return;
    event::Event e;
    e.kind = event::Kind::kNotice;
    e.level = event::Level::kWarn;
    // Shown in the reader's language of now, its forms kept for a later change of it; the
    // Part's English line stays what the model reads of a block.
    e.said = n.said;
    e.text = n.said ? i18n::SayAgain(n.said) : n.text;
    sink->Emit(e);
  };
}

agent::SubagentProviderResolver subagentProviderResolver(std::shared_ptr<const ModelValues> v) {
  return
      [v = std::move(v)](std::string_view model, std::string_view effort) -> Result<agent::SubagentRuntime> {
        // A copy, because the shared values are const and the changes below must stay within this
        // call.
        config::ProviderEntry entry = v->entry;
        if (!TrimSpace(model).empty()) {
          std::optional<config::ProviderEntry> found;
          // Without a configuration nothing can be looked up, so any non-blank model ends in the
          // error below.
          if (v->cfg) found = config::ResolveModel(*v->cfg, trimmed(model));
          if (!found) return Fail(Errorf("%w %q", kErrUnknownModel, trimmed(model)));
          entry = *found;
        }
        if (!TrimSpace(effort).empty()) {
          // Normalized against the chosen entry, so this has to follow the model lookup; a failure
          // here ends the call before a provider is built.
          entry.effort = TRY(config::NormalizeEffort(&entry, trimmed(effort)));
          // Only a requested effort switches thinking on, and a thinking value already configured
          // is kept.
          if (entry.kind == "anthropic" && !TrimSpace(entry.effort).empty() &&
              TrimSpace(entry.thinking).empty()) {
            entry.thinking = "adaptive";
          }
        }
        agent::SubagentRuntime rt;
        rt.provider = TRY(NewProviderWithProxy(entry, v->proxy, v->timeouts));
        // The price is copied to the heap because entry is local and the runtime outlives it.
        if (entry.price) rt.pricing = std::make_shared<const provider::Pricing>(*entry.price);
        rt.context_window = entry.context_window;
        return rt;
      };
}

agent::SubagentIdentityResolver subagentIdentityResolver(std::shared_ptr<const ModelValues> v) {
  // Capturing v keeps the configuration and the entry alive for the raw pointers passed here.
  return [v = std::move(v)](std::string_view model, std::string_view effort) {
    return subagentEffectiveIdentity(v->cfg.get(), v->model_ref, &v->entry, model, effort);
  };
}

agent::SubagentIdentity subagentEffectiveIdentity(const config::Config* cfg, std::string_view model_ref,
                                                  const config::ProviderEntry* given, std::string_view model,
                                                  std::string_view effort) {
  config::ProviderEntry entry = given ? *given : config::ProviderEntry{};
  const std::string requested = trimmed(model);
  // The session's reference stands in only when no model was requested; if it does not resolve
  // either, the given entry stays as it is.
  const std::string ref = requested.empty() ? trimmed(model_ref) : requested;
  if (cfg && !ref.empty()) {
    if (auto found = config::ResolveModel(*cfg, ref)) {
      entry = *found;
    } else if (!requested.empty()) {
      // Only the model changes and the given entry's provider name stays: with entry "alpha/big"
      // and an unresolved request "small", the identity becomes "alpha/small".
      entry.model = ref;
    }
  } else if (!cfg && !requested.empty()) {
    entry.model = requested;
  }
  if (!TrimSpace(effort).empty()) {
    auto normal = config::NormalizeEffort(&entry, trimmed(effort));
    // An effort that cannot be normalized is recorded as requested instead of failing.
    entry.effort = normal ? *normal : trimmed(effort);
  }
  const std::string name = trimmed(entry.name);
  const std::string m = trimmed(entry.model);
  agent::SubagentIdentity id;
  if (!name.empty() && !m.empty()) {
    id.model = name + "/" + m;
  } else {
    // With one half missing, the other stands alone without a slash; ref is the last resort and
    // may be empty.
    id.model = !name.empty() ? name : !m.empty() ? m : ref;
  }
  // Read last, since it depends on the entry's final model and effort.
  id.effort = trimmed(config::EffectiveEffort(&entry));
  return id;
}

std::vector<std::string> subagentModelKeys(std::string_view skill_name) {
  const std::string name = trimmed(skill_name);
  if (name.empty()) return {};
  std::vector<std::string> keys;
  for (std::string key : {name, strings::ReplaceAll(name, "-", "_"), strings::ReplaceAll(name, "_", "-")}) {
    // "review" gives one key and "code-review" two, but "a-b_c" gives three: itself, "a_b_c" and
    // "a-b-c". The order matters, as perSkill takes the first usable match.
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
  }
  return keys;
}

std::string subagentModelRef(const config::Config* cfg, const skill::Skill& s) {
  return perSkill(cfg, s, &config::AgentConfig::subagent_models, s.model,
                  &config::AgentConfig::subagent_model);
}

std::string subagentEffortRef(const config::Config* cfg, const skill::Skill& s) {
  return perSkill(cfg, s, &config::AgentConfig::subagent_efforts, s.effort,
                  &config::AgentConfig::subagent_effort);
}

std::optional<event::Profile> skillProfile(const config::Config* cfg, const skill::Skill& s) {
  event::Profile p;
  p.model = subagentModelRef(cfg, s);
  p.effort = subagentEffortRef(cfg, s);
  // One of the two is enough for a profile; the other is then left empty.
  if (p.model.empty() && p.effort.empty()) return std::nullopt;
  return p;
}

}  // namespace kestrune::boot
