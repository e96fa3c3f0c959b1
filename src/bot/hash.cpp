/*
 * Turns an id into a 48-bit SHA-256 prefix for logs.
 */
#include "bot/hash.h"

#include "base/hash.h"

namespace kestrune::bot {

std::string HashID(std::string_view id) {
  if (id.empty()) return {};
  return Sha256Hex(id).substr(0, 12);
}

}  // namespace kestrune::bot
