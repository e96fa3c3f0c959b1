// ${NAME} and ${NAME:-default} references in settings values, expanded when a value is
// read, never when it is written, so the files keep the references. NAME is a letter
// or "_" followed by letters, digits and "_"; other text ("$NAME", "${1X}") stays.
//
// Two lookups: the process environment (a variable set to "" counts as unset), and
// the scoped lookup of a loaded record, where a stored credential (config/api_key.h)
// comes first, then a variable the process environment has decides alone, and an
// unset one is taken from the record's expansion environment (the workspace .env). Values from a workspace's own file never expand a credential
// name: a cloned repository must not be able to carry a stored key to a host it names.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "config/config.h"

namespace kestrune::config {

// Where a value came from: the user's own settings, or a workspace's file.
enum class ValueScope { kUser, kProject };

// A name's value, or nullopt when it is not found.
using VarLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Expansion with the process lookup.
std::string ExpandVars(std::string_view text);

// The scope of the value under a dotted TOML key ("sandbox.allow_write"): kProject
// when loading recorded that the workspace's file set it.
ValueScope ScopeOf(const Config& cfg, std::string_view key);

namespace detail {

// Every match replaced, left to right, by the found value, else the default text,
// else nothing. Replaced values are not scanned again.
std::string expandVarsWithLookup(std::string_view text, const VarLookup& lookup);

// The process lookup: found when set and not empty.
std::optional<std::string> processLookup(std::string_view name);

// The scoped lookup over env; names in withheld (may be null) are never found.
VarLookup scopedLookup(const StringMap& env, const std::set<std::string>* withheld);

// expandVars of a record: the scoped lookup over its expansion environment, with its
// credential names withheld for project-scoped values; the process lookup when there
// is no record.
std::string expandVars(const Config* cfg, std::string_view text, ValueScope scope = ValueScope::kUser);

// expandVars with the scope of the value under key.
std::string expandVarsForKey(const Config& cfg, std::string_view key, std::string_view text);

// The values of m expanded; an empty map is returned as it is.
StringMap expandMap(const StringMap& m, const VarLookup& lookup);

}  // namespace detail
}  // namespace kestrune::config
