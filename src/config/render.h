// The settings files as text. RenderTOMLForScope writes a whole, commented file for
// one scope: "user" (the user file "config.toml"), "project" (a workspace's
// "kestrune.toml", only what a project may set) or "full" (every setting, the system
// prompt included; also any other scope text). RenderTOMLProjectDelta writes only the
// project-scoped values that differ from the built-in defaults, without comments,
// for merging into an existing project file (config/edits.h).
//
// Both are pure: equal settings give byte-identical text (maps in key order, no
// time or randomness), and keys are never written: provider keys, bot secrets and
// the control token appear only as the names of the variables that hold them.
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"

namespace kestrune::config {

// nullptr renders the built-in defaults.
std::string RenderTOMLForScope(const Config* cfg, std::string_view scope);
// nullptr gives "".
std::string RenderTOMLProjectDelta(const Config* cfg);

namespace detail {

// What a project file holds of a loaded configuration: without the providers that
// came from the user file, with the project providers a user provider hid. The
// record itself (a copy) when it records no provider sources.
Config projectScopedConfigForRender(const Config& cfg);

}  // namespace detail
}  // namespace kestrune::config
