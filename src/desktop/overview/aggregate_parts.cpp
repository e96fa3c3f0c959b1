// The pieces of the aggregation that stand alone: civil dates and periods, checked
// sums, the name rule and the ranking of names.
#include <algorithm>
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

namespace {

uint64_t PartsMix(uint64_t h) {
  h ^= h >> 31;
  h *= 0x94D049BB133111EBULL;
  h ^= h >> 29;
  return h;
}

// A quick hash of a short name: whole words, then the last (overlapping) word.
inline uint64_t PartsNameHash(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  uint64_t h = 0x9E3779B97F4A7C15ULL ^ n;
  const auto word = [p](size_t at) {
    uint64_t w = 0;
    std::memcpy(&w, p + at, 8);
    return w;
  };
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) h = PartsMix(h ^ word(i)) * 0xBF58476D1CE4E5B9ULL;
    h ^= word(n - 8);
  } else if (n >= 4) {
    uint32_t a = 0, b = 0;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    h ^= (uint64_t{a} << 32) | b;
  } else if (n > 0) {
    h ^= (uint64_t{static_cast<uint8_t>(p[0])} << 16) | (uint64_t{static_cast<uint8_t>(p[n / 2])} << 8) |
         static_cast<uint8_t>(p[n - 1]);
  }
  return PartsMix(h * 0xBF58476D1CE4E5B9ULL);
}

// Equal names, compared a word at a time (overlapping words for short ones): a
// matching hash makes a match all but certain.
bool PartsSameName(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const auto same = [&](size_t at, size_t width) {
    uint64_t x = 0, y = 0;
    std::memcpy(&x, a.data() + at, width);
    std::memcpy(&y, b.data() + at, width);
    return x == y;
  };
  if (n >= 8 && n <= 16) return same(0, 8) && same(n - 8, 8);
  if (n >= 4 && n < 8) return same(0, 4) && same(n - 4, 4);
  if (n > 16) return std::memcmp(a.data(), b.data(), n) == 0;
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

uint32_t SettingsOverviewRankAccumulator::Find(std::string_view name) const {
  if (table_.empty()) return kNoSlot;
  const uint64_t hash = PartsNameHash(name);
  const size_t mask = table_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Place& p = table_[i];
    if (p.slot == kNoSlot) return kNoSlot;
    if (p.hash == hash && PartsSameName(names_[p.slot], name)) return p.slot;
  }
}

void SettingsOverviewRankAccumulator::Index(uint64_t hash, uint32_t slot) {
  const size_t mask = table_.size() - 1;
  size_t i = hash & mask;
  while (table_[i].slot != kNoSlot) i = (i + 1) & mask;
  table_[i] = Place{hash, slot};
}

void SettingsOverviewRankAccumulator::Reindex() {
  size_t size = 16;
  while (size < names_.size() * 2 + 2) size *= 2;
  table_.assign(size, Place{});
  for (uint32_t slot = 0; slot < names_.size(); ++slot) Index(PartsNameHash(names_[slot]), slot);
}

bool SettingsOverviewRankAccumulator::AddToSlot(uint32_t slot, bool result_known, bool failed) {
  Stats& s = stats_[slot];
  const auto bump = [&s](int64_t* v) {
    if (!SettingsOverviewCheckedAddInt64(*v, 1, v)) s.overflow = true;
  };
  bump(&s.count);
  if (result_known) {
    bump(&s.known_results);
    if (failed) bump(&s.failures);
  }
  return s.overflow;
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
        if (stats_[i].count < stats_[victim].count ||
            (stats_[i].count == stats_[victim].count && names_[i] > names_[victim])) {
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
    stats_.emplace_back();
    if ((names_.size() + 1) * 2 > table_.size()) {
      Reindex();
    } else {
      Index(PartsNameHash(name), slot);
    }
  }
  out.slot = slot;
  out.key = names_[slot];
  out.overflow = AddToSlot(slot, result_known, failed);
  return out;
}

uint64_t SettingsOverviewDigestSet::Hash(const Digest& d) {
  // Digests are uniform: any mix of their words is a good hash.
  uint64_t h = 0;
  for (size_t i = 0; i < d.size(); i += 8) {
    uint64_t w = 0;
    std::memcpy(&w, d.data() + i, 8);
    h = PartsMix((h ^ w) * 0x9E3779B97F4A7C15ULL);
  }
  return h;
}

bool SettingsOverviewDigestSet::Insert(const Digest& d) {
  if (d == Digest{}) return false;
  if ((digests_.size() + 1) * 2 > table_.size()) Grow();
  const uint64_t hash = Hash(d);
  const uint32_t tag = static_cast<uint32_t>(hash >> 32);
  const size_t mask = table_.size() - 1;
  size_t i = hash & mask;
  for (; table_[i].position != 0; i = (i + 1) & mask) {
    if (table_[i].tag == tag && digests_[table_[i].position - 1] == d) return false;
  }
  digests_.push_back(d);
  table_[i] = Place{tag, static_cast<uint32_t>(digests_.size())};
  return true;
}

void SettingsOverviewDigestSet::Put(uint64_t hash, uint32_t position) {
  const size_t mask = table_.size() - 1;
  size_t i = hash & mask;
  while (table_[i].position != 0) i = (i + 1) & mask;
  table_[i] = Place{static_cast<uint32_t>(hash >> 32), position};
}

void SettingsOverviewDigestSet::Grow() {
  table_.assign(table_.empty() ? 64 : table_.size() * 2, Place{});
  for (size_t p = 0; p < digests_.size(); ++p) Put(Hash(digests_[p]), static_cast<uint32_t>(p + 1));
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
    v.count = s.count;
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
