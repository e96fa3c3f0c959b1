// Where this application keeps its own secrets, as the sandbox hides them: no
// confined command, file tool or read-only judgement may read them, whatever the
// configuration's forbidden roots say. Each store registers its own place
// (config/secret_paths.h).
#pragma once

#include <string>
#include <vector>

namespace kestrune::sandbox {

// Every registered secret place (the credentials files, the vault, the bots' tokens
// and accounts, ...) as absolute cleaned paths; empty when the user roots cannot be
// resolved.
std::vector<std::string> AppSecretPaths();

}  // namespace kestrune::sandbox
