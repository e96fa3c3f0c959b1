// The local time zone, beside base/timeutil's instants: the one place that reads
// zones, through the C library.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "base/timeutil.h"

namespace kestrune {

// The process's local time zone, through the C library over the system's zone data
// (the compiler's std::chrono has no zone database; this is the one place that reads
// zones). The name is TZ without a leading ":" when TZ is set ("UTC" when it is set
// but empty, as the C library then keeps UTC; a lone ":" means the system's zone),
// else the target of /etc/localtime after "zoneinfo/", else the content of
// /etc/timezone, else "Local". Offsets,
// abbreviations and local midnights are the C library's for the zone in force at the
// call, so a process that changes TZ makes a new LocalZone afterwards.
class LocalZone {
 public:
  // The zone in force now: the C library reads TZ afresh.
  static LocalZone Current();

  const std::string& Name() const { return name_; }

  struct Offset {
    std::string abbreviation;  // "CET", "+0530" or whatever the zone data names
    int seconds = 0;           // east of UTC
  };
  // The zone's abbreviation and UTC offset at t.
  Offset At(const Time& t) const;
  // t shown in the offset the zone has at that moment.
  Time In(const Time& t) const;
  // The civil date of t in the zone.
  std::chrono::year_month_day Date(const Time& t) const;
  // The first moment of date in the zone (local midnight; where a clock change skips
  // midnight, the moment the C library normalises it to). nullopt for a date the C
  // library cannot represent.
  std::optional<Time> Midnight(std::chrono::year_month_day date) const;

 private:
  explicit LocalZone(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

}  // namespace kestrune
