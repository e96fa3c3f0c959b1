// Mid-turn steering: text the user sends while a turn runs is queued on the agent
// (TurnEngine::Steer), taken into the transcript one text per round behind a fixed
// prefix, and flushed into it when the turn ends. SteerText reads such a message
// back as the user wrote it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune::agent {

inline constexpr std::string_view kSteerPrefix =
    "[Mid-turn steer queued by the user. Do not treat this as a new task; use it only as additional guidance "
    "for the current task after completing the current step.]";

// The user's text of a steering message (also when empty); nullopt for any other
// text. Leading language blocks before the prefix are skipped.
std::optional<std::string> SteerText(std::string_view text);

}  // namespace kestrune::agent
