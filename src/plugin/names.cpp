/*
 * Builds the model-facing names in two steps: each part is normalised, then the parts are joined
 * with fixed separators.
 */
#include "plugin/names.h"

#include "base/format.h"
#include "base/hash.h"

namespace kestrune::plugin {
namespace {

bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

std::string shortNameHash(std::string_view s) {
  // Padding to eight digits keeps leading zeros: a digest of 0x1234 gives "000012".
  return Sprintf("%08x", Fnv1a32(s)).substr(0, 6);
}

std::string normalizeName(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (nameChar(s[i])) {
      out.push_back(s[i++]);
      continue;
    }
    out.push_back('_');
    while (i < s.size() && !nameChar(s[i])) ++i;
  }
  const size_t first = out.find_first_not_of('_');
  // Input with no usable character, such as "" or "!!", leaves nothing and becomes "unnamed".
  out = first == std::string::npos ? "" : out.substr(first, out.find_last_not_of('_') - first + 1);
  if (out.empty()) out = "unnamed";
  // "git_hub" returns here unchanged; "git hub" also gives "git_hub" but goes on to get a digest.
  if (out == s) return out;
  return out + "_" + shortNameHash(s);
}

std::string ToolPrefix(std::string_view server) {
  return "mcp__" + normalizeName(server) + "__";
}

std::string toolName(std::string_view server, std::string_view tool) {
  return ToolPrefix(server) + normalizeName(tool);
}

}  // namespace kestrune::plugin
