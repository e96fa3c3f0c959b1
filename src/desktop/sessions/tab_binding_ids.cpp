/*
 * Builds tab and topic identifiers from an injected source of random bytes and time. Random bytes
 * become hex; when the source yields none, the clock's nanoseconds, for tabs with the UTC time
 * before them, take their place. Nothing checks here whether an identifier is already in use.
 */
#include "desktop/sessions/tab_binding_ids.h"

#include <ctime>

#include "base/format.h"
#include "base/hash.h"
#include "base/random.h"

namespace kestrune::desktop {

const IdSource& SystemIdSource() {
  static const IdSource source{[](size_t n) -> std::optional<std::string> { return RandomBytes(n); },
                               [] { return std::chrono::system_clock::now(); }};
  return source;
}

namespace detail {

std::string UtcDigits(std::chrono::system_clock::time_point t, bool hyphen) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, hyphen ? "%Y%m%d-%H%M%S" : "%Y%m%d%H%M%S", &tm);
  return buf;
}

std::string Nanos9(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  // Taking off the whole seconds leaves the part below one second: 5.000000123 s gives
  // "000000123".
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
      since - std::chrono::duration_cast<std::chrono::seconds>(since));
  return Sprintf("%09d", int64_t(nanos.count()));
}

std::string RandomHexOrTime(const IdSource& source, size_t n) {
  if (auto bytes = source.random(n)) return HexEncode(*bytes);
  auto now = source.now();
  return UtcDigits(now, false) + "_" + Nanos9(now);
}

}  // namespace detail

std::string NewTabID(const IdSource& source) {
  return "tab_" + detail::RandomHexOrTime(source, 16);
}

std::string NewTopicID(const IdSource& source) {
  // The clock is read once, so the date and a nanosecond tail describe the same instant.
  auto now = source.now();
  std::string tail;
  if (auto bytes = source.random(8))
    tail = HexEncode(*bytes);
  else
    tail = detail::Nanos9(now);
  return "topic_" + detail::UtcDigits(now, true) + "_" + tail;
}

}  // namespace kestrune::desktop
