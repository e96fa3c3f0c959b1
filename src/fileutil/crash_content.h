// The versions that the crash test's writer puts into its file: each one names its
// number at both ends and has a length and filling derived from it, so a reader can
// tell a complete version from a torn or mixed one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::fileutil::testing {

inline std::string CrashVersion(uint64_t v) {
  std::string head = "version " + std::to_string(v) + "\n";
  size_t len = 512 + static_cast<size_t>((v * 7919) % 24000);
  std::string body(len, '\0');
  uint64_t x = v * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < len; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    body[i] = static_cast<char>('a' + x % 26);
  }
  return head + body + "\nend " + std::to_string(v) + "\n";
}

// The version number when data is exactly one complete version.
inline std::optional<uint64_t> ParseCrashVersion(std::string_view data) {
  if (!data.starts_with("version ")) return std::nullopt;
  size_t nl = data.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  uint64_t v = 0;
  for (char c : data.substr(8, nl - 8)) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (data != CrashVersion(v)) return std::nullopt;
  return v;
}

}  // namespace kestrune::fileutil::testing
