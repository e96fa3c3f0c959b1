// The pieces of the aggregation that stand alone: civil dates and periods, checked
// sums, the name rule and the ranking of names.
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "base/format.h"
#include "base/strings.h"
#include "desktop/overview/aggregate.h"

namespace kestrune::desktop::overview {

using std::chrono::days;
using std::chrono::sys_days;

SettingsOverviewDate SettingsOverviewCivilDateFromTime(const Time& t, const LocalZone& zone) {
  return zone.Date(t);
}

SettingsOverviewDate SettingsOverviewCivilDateFromMillis(int64_t ms, const LocalZone& zone) {
  return zone.Date(Time::UnixMilli(ms));
}

SettingsOverviewDate SettingsOverviewAddDays(SettingsOverviewDate d, int64_t n) {
  const Time noon = Time::Date(static_cast<int>(d.year()), static_cast<int>(static_cast<unsigned>(d.month())),
                               static_cast<int>(static_cast<unsigned>(d.day())), 12, 0, 0, 0);
  const Time moved = noon.Add(std::chrono::hours(24) * n);
  return SettingsOverviewDate(std::chrono::floor<days>(moved.SysTime()));
}

SettingsOverviewDate SettingsOverviewBucketStart(SettingsOverviewDate d, std::string_view granularity) {
  if (granularity == "week") {
    const unsigned w = std::chrono::weekday(sys_days(d)).c_encoding();  // Sunday 0
    return SettingsOverviewAddDays(d, -static_cast<int64_t>((w + 6) % 7));
  }
  if (granularity == "month") return d.year() / d.month() / std::chrono::day(1);
  return d;
}

SettingsOverviewDate SettingsOverviewAddBuckets(SettingsOverviewDate d, std::string_view granularity,
                                                int64_t n) {
  if (granularity == "week") return SettingsOverviewAddDays(d, 7 * n);
  if (granularity == "month") {
    const std::chrono::year_month ym = (d.year() / d.month()) + std::chrono::months(n);
    return ym / std::chrono::day(1);
  }
  return SettingsOverviewAddDays(d, n);
}

std::string SettingsOverviewBucketKey(SettingsOverviewDate d, std::string_view granularity) {
  const int y = static_cast<int>(d.year());
  const unsigned m = static_cast<unsigned>(d.month());
  if (granularity == "month") return Sprintf("%04d-%02d", y, static_cast<int>(m));
  return Sprintf("%04d-%02d-%02d", y, static_cast<int>(m), static_cast<int>(static_cast<unsigned>(d.day())));
}

bool SettingsOverviewValidAggregateName(std::string_view name) {
  return !name.empty() && name.size() <= 96 && strings::ValidUTF8(name);
}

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

namespace {

// A digest as four words: compared and tested for zero without a call.
std::array<uint64_t, 4> PartsWords(const std::array<uint8_t, 32>& d) {
  std::array<uint64_t, 4> w;
  std::memcpy(w.data(), d.data(), sizeof w);
  return w;
}

}  // namespace

bool SettingsOverviewDigestSet::Insert(const Digest& d, uint64_t hash) {
  const std::array<uint64_t, 4> words = PartsWords(d);
  if ((words[0] | words[1] | words[2] | words[3]) == 0) return false;
  if ((size_t{size_} + 1) * 2 > table_.size()) Grow();
  const uint32_t tag = static_cast<uint32_t>(hash >> 32);
  const size_t mask = table_.size() - 1;
  size_t i = hash >> shift_;
  for (; table_[i].position != 0; i = (i + 1) & mask) {
    if (table_[i].tag == tag && PartsWords(At(table_[i].position - 1)) == words) return false;
  }
  if ((size_ & (kBlock - 1)) == 0) blocks_.push_back(std::make_unique_for_overwrite<Digest[]>(kBlock));
  blocks_.back()[size_ & (kBlock - 1)] = d;
  ++size_;
  table_[i] = Place{tag, size_};
  return true;
}

void SettingsOverviewDigestSet::Put(uint64_t hash, uint32_t position) {
  const size_t mask = table_.size() - 1;
  size_t i = hash >> shift_;
  while (table_[i].position != 0) i = (i + 1) & mask;
  table_[i] = Place{static_cast<uint32_t>(hash >> 32), position};
}

void SettingsOverviewDigestSet::Grow() {
  std::vector<Place> old = std::move(table_);
  // Four times as large: the sessions of a scan come all at once, and a table that
  // grows fewer times asks for less new memory and places each digest fewer times.
  table_.assign(old.empty() ? 64 : old.size() * 4, Place{});
  shift_ = static_cast<unsigned>(64 - std::countr_zero(table_.size()));
  if (shift_ >= 32) {
    // A place is found by the top bits of the hash, which its tag holds: the digests
    // need not be read again.
    for (const Place& p : old) {
      if (p.position != 0) Put(uint64_t{p.tag} << 32, p.position);
    }
    return;
  }
  for (uint32_t p = 0; p < size_; ++p) Put(Hash(At(p)), p + 1);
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
  std::sort(out.begin(), out.end(), [](const SettingsRankView& a, const SettingsRankView& b) {
    return a.count != b.count ? a.count > b.count : a.name < b.name;
  });
  if (out.size() > kSettingsOverviewRankShown) out.resize(kSettingsOverviewRankShown);
  return out;
}

}  // namespace kestrune::desktop::overview
