// Rules that belong to the governance and run records themselves: when a policy
// grant is in force, and the hash that seals a compilation cursor.
#pragma once

#include <cstdint>
#include <string>

#include "base/timeutil.h"
#include "knowledge/records.h"

namespace kestrune::knowledge {

// Whether grant is in force at instant for epoch: the epochs are equal, instant is
// not before grantedAt, and it is before revokedAt and expiresAt where those are set.
// A grant that expires when it is granted is in force at no instant.
bool activeAt(const PolicyGrant& grant, const Time& instant, uint64_t epoch);

// The hash that seals a cursor: hashBytes of its payload with "cursorHash" written
// empty (the key stays) and "expiresAt" in UTC. Any change to any member, the expiry
// included, changes it. AI compilation makes and checks cursors with it.
std::string compilationCursorHash(const CompilationCursor& cursor);

}  // namespace kestrune::knowledge
