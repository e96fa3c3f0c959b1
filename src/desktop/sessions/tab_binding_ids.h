// Identifiers of tabs and topics, and the random source and clock they are made
// from. The system's source never fails; one that does only changes an identifier's
// form to a time-based one, so a new tab or topic is never refused.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace kestrune::desktop {

struct IdSource {
  // n random bytes, or nullopt when the source failed.
  std::function<std::optional<std::string>(size_t n)> random;
  std::function<std::chrono::system_clock::time_point()> now;
};
const IdSource& SystemIdSource();

// "tab_" and 32 hex digits; on failure "tab_YYYYMMDDhhmmss_nnnnnnnnn" (UTC).
std::string NewTabID(const IdSource& source = SystemIdSource());
// "topic_YYYYMMDD-hhmmss_" and 16 hex digits, or the nine digits of nanoseconds.
std::string NewTopicID(const IdSource& source = SystemIdSource());

namespace detail {
// hex of n random bytes, or the time's "YYYYMMDDhhmmss_nnnnnnnnn" when that fails.
std::string RandomHexOrTime(const IdSource& source, size_t n);
// UTC digits of t in the layout "%Y%m%d%H%M%S" or "%Y%m%d-%H%M%S", and its nanoseconds.
std::string UtcDigits(std::chrono::system_clock::time_point t, bool hyphen);
std::string Nanos9(std::chrono::system_clock::time_point t);
}  // namespace detail

}  // namespace kestrune::desktop
