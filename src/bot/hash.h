// Ids in log records: chat, user, operator, thread and message ids never appear in
// logs as they are, only as a short digest that still lets records be matched up.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::bot {

// Empty for an empty id, else the first 12 lower-case hex digits of its SHA-256.
std::string HashID(std::string_view id);

}  // namespace kestrune::bot
