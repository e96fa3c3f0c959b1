/*
 * Turns the plugin state into JSON text and back through two field tables that serve both
 * directions, so a key changed in a table changes what is written and what can be read.
 */
#include "pluginpkg/state_codec.h"

#include "base/json_table.h"

namespace kestrune::pluginpkg {

using json::Field;
using enum json::Omit;

constexpr auto kInstalledPluginFields =
    json::Fields(Field{"name", &InstalledPlugin::name}, Field{"source", &InstalledPlugin::source, kEmpty},
                 Field{"root", &InstalledPlugin::root}, Field{"version", &InstalledPlugin::version, kEmpty},
                 Field{"description", &InstalledPlugin::description, kEmpty},
                 Field{"manifestKind", &InstalledPlugin::manifest_kind, kEmpty},
                 Field{"enabled", &InstalledPlugin::enabled});
KESTRUNE_JSON_RECORD(InstalledPlugin, kInstalledPluginFields, "InstalledPlugin")

constexpr auto kStateFields =
    json::Fields(Field{"version", &State::version}, Field{"plugins", &State::plugins});
KESTRUNE_JSON_RECORD(State, kStateFields, "State")

namespace detail {

std::string encodeState(const State& state) {
  // Texts, booleans and an integer only: the encoding cannot fail.
  return *MarshalIndent(Json(state), "", "  ") + "\n";
}

Result<State> decodeState(std::string_view data) {
  const Json doc = TRY(ParseJson(data));
  State state;
  // Cleared first so that a document without a version reads as 0, not as whatever a new State
  // starts with.
  state.version = 0;
  // A document that is only null is accepted and gives a state of version 0.
  if (!doc.is_null()) TRY(FromJson(doc, &state));
  return state;
}

}  // namespace detail
}  // namespace kestrune::pluginpkg
