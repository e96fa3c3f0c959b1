/*
 * Counts uses and failures per name in a limited number of slots and turns them into a short
 * ranking. names_, counts_ and stats_ run in parallel, indexed by slot, while table_ is a hash
 * index from a name to its slot. Add finds or creates the slot, and once the name limit is met it
 * books new names under "other". Finish only reads the slots.
 */
#include "desktop/overview/aggregate.h"

#include <algorithm>
#include <bit>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::desktop::overview {

// Probes linearly from the top bits of the hash. The loop ends only because Reindex and Add keep
// at least half the table free. Duplicates are not checked, so the name must not be in the table
// yet.
void SettingsOverviewRankAccumulator::Index(uint32_t slot) {
  const std::string& name = names_[slot];
  Place place;
  place.hash = settings_overview_names::Hash(name);
  place.slot = slot;
  place.size = static_cast<uint32_t>(name.size());
  if (name.size() <= settings_overview_names::kShortName) place.key = settings_overview_names::KeyOf(name);
  const size_t mask = table_.size() - 1;
  size_t i = place.hash >> shift_;
  while (table_[i].slot != kNoSlot) i = (i + 1) & mask;
  table_[i] = place;
}

void SettingsOverviewRankAccumulator::Reindex() {
  // A power of two, so that Index can wrap with a mask. Seven names need 16 places and fit; eight
  // need 18, so the table grows to 32, and shift_ goes from 60 to 59.
  size_t size = 16;
  while (size < names_.size() * 2 + 2) size *= 2;
  table_.assign(size, Place{});
  shift_ = static_cast<unsigned>(64 - std::countr_zero(size));
  for (uint32_t slot = 0; slot < names_.size(); ++slot) Index(slot);
}

SettingsOverviewRankAccumulator::Added SettingsOverviewRankAccumulator::Add(std::string_view name,
                                                                            bool result_known, bool failed) {
  Added out;
  uint32_t slot = Find(name);
  // From here on names_ no longer grows, and "other" already has a slot, made or found when the
  // limit was met.
  if (slot == kNoSlot && key_limited_) {
    slot = Find("other");
  } else if (slot == kNoSlot && names_.size() >= kSettingsOverviewMaxRankNames) {
    key_limited_ = true;
    out.limit_reached = true;
    slot = Find("other");
    if (slot == kNoSlot) {
      // The fewest uses, and of those the greatest name, make room for "other",
      // which takes over that slot and its counts.
      uint32_t victim = 0;
      for (uint32_t i = 1; i < names_.size(); ++i) {
        if (counts_[i] < counts_[victim] || (counts_[i] == counts_[victim] && names_[i] > names_[victim])) {
          victim = i;
        }
      }
      out.evicted = names_[victim];
      names_[victim] = "other";
      // The victim's place in the table still carries the hash of its old name, so "other" could
      // not be found without a rebuild.
      Reindex();  // once: the limit is reached only once
      slot = victim;
    }
  } else if (slot == kNoSlot) {
    slot = static_cast<uint32_t>(names_.size());
    names_.emplace_back(name);
    counts_.push_back(0);
    stats_.emplace_back();
    if ((names_.size() + 1) * 2 > table_.size()) {
      Reindex();
    } else {
      Index(slot);
    }
  }
  out.slot = slot;
  out.key = names_[slot];
  out.overflow = AddToSlot(slot, result_known, failed);
  return out;
}

std::vector<SettingsRankView> SettingsOverviewRankAccumulator::Finish(bool failures_applicable,
                                                                      bool history_unknown,
                                                                      bool result_unknown) const {
  std::vector<SettingsRankView> out;
  for (size_t slot = 0; slot < names_.size(); ++slot) {
    const std::string& name = names_[slot];
    const Stats& s = stats_[slot];
    if (s.overflow) continue;
    SettingsRankView v;
    v.kind = kind_;
    v.name = name;
    v.count = counts_[slot];
    // The first reason that applies wins. The test for zero known results also guards the division
    // below; 4 known results with 1 failure give 0.75.
    std::string_view reason;
    if (!failures_applicable) {
      reason = kValueReasonNotApplicable;
    } else if (history_unknown) {
      reason = kValueReasonHistoryTruncated;
    } else if (result_unknown || s.known_results == 0) {
      reason = kValueReasonResultUnknown;
    }
    if (!reason.empty()) {
      v.failures = SettingsNullableInt64View::Unknown(reason);
      v.success_rate = SettingsNullableFloat64View::Unknown(reason);
    } else {
      v.failures = SettingsNullableInt64View::Known(s.failures);
      v.success_rate = SettingsNullableFloat64View::Known(static_cast<double>(s.known_results - s.failures) /
                                                          static_cast<double>(s.known_results));
    }
    out.push_back(std::move(v));
  }
  // Sorting comes before the cut, so the most used names stay; names are unique, which makes the
  // order of equal counts fixed.
  std::sort(out.begin(), out.end(), [](const SettingsRankView& a, const SettingsRankView& b) {
    return a.count != b.count ? a.count > b.count : a.name < b.name;
  });
  if (out.size() > kSettingsOverviewRankShown) out.resize(kSettingsOverviewRankShown);
  return out;
}

}  // namespace kestrune::desktop::overview
