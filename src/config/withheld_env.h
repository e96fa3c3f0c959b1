// Which environment variables a child program the user did not write for this system
// (a model-run shell command, an MCP server, a language server) must never inherit: every
// name any of the settings files gives to a secret, the built-in providers' keys, and
// every name the credentials file sets or clears. Wider than a workspace's own
// credential names on purpose: a provider list in one file replaces another's when the
// files are layered, yet the keys both lists name can still sit in the environment.
//
//   auto names = TRY(WithheldEnvNamesForRoot(work_dir));
//   std::vector<std::string> env = FilterCredentialEnv(Environ(), names);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace kestrune::config {

// The key of the encrypted raw-response audit of the knowledge base; it lives in the
// credentials file and, once made, in the process environment.
inline constexpr std::string_view kKnowledgeAuditKeyEnv = "KESTRUNE_KNOWLEDGE_AUDIT_KEY";

// The variable names one settings record gives to secrets, trimmed, sorted, each
// once: every provider's (and shadowed provider's) key variable, the bot control
// token, the QQ, Feishu and WeChat secrets, the credentials of saved bot connections,
// and the knowledge audit key.
std::vector<std::string> SecretEnvNames(const Config& cfg);

// The sorted names to withhold from children run in root: those of the built-in
// settings, of the user's settings file and of root's "kestrune.toml" (each read on
// its own), and the workspace's credential names (CredentialEnvNamesForRoot). A
// missing file adds nothing; one that cannot be read or parsed fails ("read
// credential configuration inventory: %w", "read stored credential inventory: %w"),
// since then nobody can tell which variables to withhold.
Result<std::vector<std::string>> WithheldEnvNamesForRoot(std::string_view root);

}  // namespace kestrune::config
