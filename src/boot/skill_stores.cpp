/*
 * Builds two skill stores from one set of options, the second after the disabled names are
 * cleared, and returns each with its list.
 */
#include "boot/skill_stores.h"

#include <ostream>

#include "config/accessors.h"

namespace kestrune::boot {
namespace {

// A stream without a buffer writes nothing; the skill store serialises its writes.
std::ostream& discarded() {
  static std::ostream out(nullptr);
  return out;
}

}  // namespace

SkillStores LoadSkillStores(const config::Config& cfg, const std::string& root,
                            const std::optional<skill::RuntimeProfile>& profile, std::ostream* warnings) {
  skill::Options o;
  o.project_root = root;
  o.custom_paths = config::SkillCustomPaths(cfg);
  o.excluded_paths = config::SkillExcludedPaths(cfg);
  o.disabled_names = config::DisabledSkillNames(cfg);
  o.max_depth = static_cast<int>(config::SkillMaxDepth(&cfg));
  o.warnings = warnings;
  // Runs after the configuration's values are filled in, because the profile takes those options
  // and returns the ones to use.
  if (profile) o = profile->StoreOptions(std::move(o));
  SkillStores out;
  out.store = std::make_shared<const skill::Store>(skill::New(o));
  out.enabled = out.store->List();
  // Cleared after the profile step, so names the profile disabled are listed too.
  o.disabled_names.clear();
  o.warnings = &discarded();
  out.all_store = std::make_shared<const skill::Store>(skill::New(std::move(o)));
  out.all = out.all_store->List();
  return out;
}

}  // namespace kestrune::boot
