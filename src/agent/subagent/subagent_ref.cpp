/*
 * Builds timestamped identifiers from a clock reading and random hex, and checks that a sub-agent
 * reference has the right prefix and nothing but permitted characters.
 */
#include "agent/subagent/subagent_ref.h"

#include "base/format.h"
#include "base/random.h"

namespace kestrune::agent {

std::string newTimestampedID(std::string_view prefix, size_t random_bytes, const Clock& clock) {
  // Date and time come from one reading, so an identifier made at midnight cannot mix two days.
  Time::Civil t = clock.Now().UTC().Fields();
  return Sprintf("%s%04d%02d%02d_%02d%02d%02d_000000000_%s", prefix, t.year, t.month, t.day, t.hour, t.minute,
                 t.second, RandomHex(random_bytes));
}

std::string newRef(const Clock& clock) {
  return newTimestampedID(kSubagentRefPrefix, 6, clock);
}

bool validSubagentRef(std::string_view ref) {
  if (!ref.starts_with(kSubagentRefPrefix)) return false;
  for (char c : ref) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace kestrune::agent
