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
#include "config/config.h"

namespace kestrune::tool::builtin {

// The key of the encrypted raw-response audit of the knowledge base; it lives in the
// credentials file and, once made, in the process environment.
inline constexpr std::string_view kKnowledgeAuditKeyEnv = "KESTRUNE_KNOWLEDGE_AUDIT_KEY";

// The variable names one settings record gives to secrets, trimmed, sorted, each
// once: every provider's (and shadowed provider's) key variable, the bot control
// token, the QQ, Feishu and WeChat secrets, the credentials of saved bot connections,
// and the knowledge audit key.
std::vector<std::string> SecretEnvNames(const config::Config& cfg);

// The sorted names of the variables that hold credentials for commands run in root:
// those of the built-in settings, of the user's settings file and of root's
// "kestrune.toml" (each read on its own), and every key the user's credentials file
// sets or clears. A missing file adds nothing; one that cannot be read or parsed
// fails ("read credential configuration inventory: %w", "read stored credential
// inventory: %w"), since then nobody can tell which variables to withhold.
Result<std::vector<std::string>> CredentialEnvNamesForRoot(std::string_view root);

// env ("K=V" entries) without the entries named in names (trimmed; exact
// comparison), without entries lacking "=", and with only the last entry of each
// key, in the order those entries had.
std::vector<std::string> FilterCredentialEnv(const std::vector<std::string>& env,
                                             const std::vector<std::string>& names);

}  // namespace kestrune::tool::builtin
