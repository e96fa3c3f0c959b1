/*
 * Decides whether a policy grant holds at an instant, and computes the hash of a compilation
 * cursor.
 */
#include "knowledge/governance.h"

#include <cstdio>
#include <cstdlib>

#include "knowledge/ids.h"

namespace kestrune::knowledge {

bool activeAt(const PolicyGrant& grant, const Time& instant, uint64_t epoch) {
  if (grant.epoch != epoch || instant.Before(grant.granted_at)) return false;
  // The end is exclusive: revoked at 10:00, a grant no longer holds at 10:00 itself.
  if (grant.revoked_at && !instant.Before(*grant.revoked_at)) return false;
  if (grant.expires_at && !instant.Before(*grant.expires_at)) return false;
  return true;
}

std::string compilationCursorHash(const CompilationCursor& cursor) {
  CompilationCursor sealed = cursor;
  // A hash cannot cover itself; with the field emptied, a cursor hashes alike before and after
  // sealing.
  sealed.cursor_hash.clear();
  sealed.expires_at = sealed.expires_at.UTC();
  Result<std::string> payload = EncodePayload(sealed);
  if (!payload) {
    // A cursor holds texts, integers and a time, all of which JSON can always hold.
    std::fprintf(stderr, "compilationCursorHash: %s\n", payload.error().Text().c_str());
    std::abort();
  }
  return hashBytes(*payload);
}

}  // namespace kestrune::knowledge
