// Which environment variables hold a secret of this system, and the environment
// without them: model-run shell commands must never see a provider key, a bot token
// or the knowledge audit key, whatever the process environment carries.
//
//   auto names = TRY(CredentialEnvNamesForRoot(work_dir));
//   std::vector<std::string> env = FilterCredentialEnv(Environ(), names);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/withheld_env.h"

namespace kestrune::tool::builtin {

using config::kKnowledgeAuditKeyEnv;
using config::SecretEnvNames;

// The names model-run shell commands are never given: see WithheldEnvNamesForRoot.
inline Result<std::vector<std::string>> CredentialEnvNamesForRoot(std::string_view root) {
  return config::WithheldEnvNamesForRoot(root);
}

// env ("K=V" entries) without the entries named in names (trimmed; exact
// comparison), without entries lacking "=", and with only the last entry of each
// key, in the order those entries had.
std::vector<std::string> FilterCredentialEnv(const std::vector<std::string>& env,
                                             const std::vector<std::string>& names);

}  // namespace kestrune::tool::builtin
