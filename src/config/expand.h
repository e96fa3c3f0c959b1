// ${NAME} and ${NAME:-default} references in settings values, expanded when a value is
// read, never when it is written, so the files keep the references. NAME is a letter
// or "_" followed by letters, digits and "_"; other text ("$NAME", "${1X}") stays.
//
// Two lookups: the process environment (a variable set to "" counts as unset), and
// the scoped lookup of a loaded record, which depends on who wrote the value:
//   - the user's own values: a stored credential (config/api_key.h) first, then a
//     variable the process environment has decides alone, and an unset one is taken
//     from the record's expansion environment (a trusted workspace's .env);
//   - a trusted workspace's values: the same without credentials: a name that is or
//     may be one (mayNameCredential) is never found, wherever it is set;
//   - an untrusted workspace's values: only a few harmless variables (HOME, USER,
//     LOGNAME, PWD, TMPDIR), and never a credential; anything else takes its ":-"
//     default. A cloned repository must not be able to carry a secret of the shell
//     or the store to a host it names.
// KESTRUNE_WORKSPACE_ROOT names the loaded workspace's root in every scope.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "config/config.h"

namespace kestrune::config {

inline constexpr std::string_view kWorkspaceRootVar = "KESTRUNE_WORKSPACE_ROOT";

// A name's value, or nullopt when it is not found.
using VarLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Expansion with the process lookup.
std::string ExpandVars(std::string_view text);

// The scope of the value under a dotted TOML key ("sandbox.allow_write"): kProject
// (or kUntrustedProject) when loading recorded that the workspace's file set it.
ValueScope ScopeOf(const Config& cfg, std::string_view key);

namespace detail {

// Every match replaced, left to right, by the found value, else the default text,
// else nothing. Replaced values are not scanned again.
std::string expandVarsWithLookup(std::string_view text, const VarLookup& lookup);

// The process lookup: found when set and not empty.
std::optional<std::string> processLookup(std::string_view name);

// Whether a variable is, or may be, a credential: a name in known (may be null; a
// loaded record's credential_names: the names its settings give keys and secrets
// and every name the credentials store holds), the key variable of a built-in
// provider or preset, or a name holding one of the words KEY, TOKEN, SECRET,
// PASSWORD, PASSWD, CREDENTIAL, AUTH, SESSION or COOKIE in any case.
bool mayNameCredential(std::string_view name, const std::set<std::string>* known);

// The scoped lookup over env for a value written by scope; names in withheld (may be
// null) are never found, and for a workspace's values neither is any name that may
// be a credential. env is referred to, not copied.
VarLookup scopedLookup(const StringMap& env, const std::set<std::string>* withheld,
                       ValueScope scope = ValueScope::kUser, std::string workspace_root = "");

// expandVars of a record: the scoped lookup over its expansion environment for a
// value written by scope (kProject of an untrusted workspace reads as
// kUntrustedProject), with its credential names withheld for a workspace's values;
// the process lookup when there is no record.
std::string expandVars(const Config* cfg, std::string_view text, ValueScope scope = ValueScope::kUser);

// expandVars with the scope of the value under key.
std::string expandVarsForKey(const Config& cfg, std::string_view key, std::string_view text);

// The values of m expanded; an empty map is returned as it is.
StringMap expandMap(const StringMap& m, const VarLookup& lookup);

}  // namespace detail
}  // namespace kestrune::config
