// Where this application keeps its own secrets: the credentials files and the
// protected vault. No confined command, file tool or read-only judgement may read
// them, whatever the configuration's forbidden roots say.
#pragma once

#include <string>
#include <vector>

namespace kestrune::sandbox {

// The credentials file of the state home (and the one of the configuration home,
// where the two homes differ) and the vault directory, as absolute cleaned paths;
// empty when the user roots cannot be resolved.
std::vector<std::string> AppSecretPaths();

}  // namespace kestrune::sandbox
