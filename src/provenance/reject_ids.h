// Identifiers of selective rejects: random single-use ids for previews, rejects and
// their receipts, and the root token that names a workspace root by what it is on
// its device rather than by its path.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "fileutil/file.h"

namespace kestrune::provenance {

// Fills buf with n random bytes or says why it cannot. Tests inject one to make a
// draw fail or repeat.
using RandomSource = std::function<Error(void* buf, size_t n)>;

// The system's secure random source.
RandomSource SecureRandom();

// prefix, "-", and 48 lower-case hex digits of 24 bytes drawn from random.
Result<std::string> randomRejectID(std::string_view prefix, const RandomSource& random);

// "root-" and 32 hex digits over a root's file identity.
std::string RejectRootToken(std::string_view file_identity);

struct RejectRoot {
  std::string token;
  std::string file_identity;
};

// The token and file identity of the directory root names.
Result<RejectRoot> RejectRootIdentity(const fileutil::File& root);

}  // namespace kestrune::provenance
