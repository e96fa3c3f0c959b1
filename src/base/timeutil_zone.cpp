// The local zone through the C library: tzset reads TZ (or /etc/localtime),
// localtime_r gives the offset and abbreviation at a moment, mktime a local midnight.
// Each call holds the environment's lock, since these read TZ and the C library's
// zone state, which a tzset elsewhere rewrites.
#include <errno.h>
#include <limits.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/env_lock.h"
#include "base/strings.h"
#include "base/timeutil_zone.h"

namespace kestrune {
namespace {

std::string LocalZoneNameFromFiles() {
  char target[PATH_MAX];
  const ssize_t n = ::readlink("/etc/localtime", target, sizeof target);
  if (n > 0) {
    std::string_view link(target, static_cast<size_t>(n));
    constexpr std::string_view kMarker = "zoneinfo/";
    const size_t at = link.rfind(kMarker);
    if (at != std::string_view::npos && at + kMarker.size() < link.size()) {
      return std::string(link.substr(at + kMarker.size()));
    }
  }
  std::ifstream in("/etc/timezone");
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    std::string name = strings::Trimmed(text.str());
    if (!name.empty()) return name;
  }
  return "Local";
}

}  // namespace

LocalZone LocalZone::Current() {
  std::optional<std::string> tz;
  WithEnvironmentLocked([&] {
    const char* v = ::getenv("TZ");
    if (v != nullptr) tz = v;
    ::tzset();
  });
  // The C library's reading: an empty TZ is UTC; a lone ":" is the system's zone.
  if (tz && tz->empty()) return LocalZone("UTC");
  if (tz) {
    std::string_view name = *tz;
    if (name.starts_with(':')) name.remove_prefix(1);
    if (!name.empty()) return LocalZone(std::string(name));
  }
  return LocalZone(LocalZoneNameFromFiles());
}

LocalZone::Offset LocalZone::At(const Time& t) const {
  const time_t seconds = static_cast<time_t>(t.Unix());
  Offset out;
  WithEnvironmentLocked([&] {
    struct tm local {};
    if (::localtime_r(&seconds, &local) == nullptr) return;
    out.seconds = static_cast<int>(local.tm_gmtoff);
    if (local.tm_zone != nullptr) out.abbreviation = local.tm_zone;
  });
  return out;
}

Time LocalZone::In(const Time& t) const {
  return t.In(At(t).seconds);
}

std::chrono::year_month_day LocalZone::Date(const Time& t) const {
  const Time::Civil c = In(t).Fields();
  return std::chrono::year_month_day(std::chrono::year(static_cast<int>(c.year)),
                                     std::chrono::month(static_cast<unsigned>(c.month)),
                                     std::chrono::day(static_cast<unsigned>(c.day)));
}

std::optional<Time> LocalZone::Midnight(std::chrono::year_month_day date) const {
  if (!date.ok()) return std::nullopt;
  std::optional<Time> out;
  WithEnvironmentLocked([&] {
    struct tm local {};
    local.tm_year = static_cast<int>(date.year()) - 1900;
    local.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
    local.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
    local.tm_isdst = -1;
    errno = 0;
    const time_t at = ::mktime(&local);
    // -1 is also one second before 1970; only errno tells the two apart.
    if (at == static_cast<time_t>(-1) && errno != 0) return;
    out = Time::Unix(static_cast<int64_t>(at)).In(static_cast<int>(local.tm_gmtoff));
  });
  return out;
}

}  // namespace kestrune
