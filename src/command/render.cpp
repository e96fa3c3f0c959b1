#include <charconv>
#include <cstdint>

#include "base/strings.h"
#include "command/command.h"

namespace kestrune::command {
namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Word n (from 1) of args; "" for 0, past the last word, or digits beyond 64 bits.
std::string_view Positional(std::string_view digits, const std::vector<std::string>& args) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return {};
  if (n == 0 || n > args.size() || n > static_cast<uint64_t>(INT64_MAX)) return {};
  return args[n - 1];
}

}  // namespace

// The placeholders are "$$", "$ARGUMENTS" and "$" with digits, tried in that order at
// each "$", digits taken greedily: "$$1" is "$1" and "$12" is word twelve.
std::string Command::Render(const std::vector<std::string>& args) const {
  constexpr std::string_view kArguments = "ARGUMENTS";
  std::string out;
  out.reserve(body.size());
  size_t i = 0;
  while (i < body.size()) {
    const size_t dollar = body.find('$', i);
    if (dollar == std::string::npos || dollar + 1 == body.size()) {
      out.append(body, i, std::string::npos);
      break;
    }
    out.append(body, i, dollar - i);
    std::string_view rest = std::string_view(body).substr(dollar + 1);
    if (rest.front() == '$') {
      out += '$';
      i = dollar + 2;
    } else if (rest.starts_with(kArguments)) {
      out += strings::Join(args, " ");
      i = dollar + 1 + kArguments.size();
    } else if (IsDigit(rest.front())) {
      size_t len = 0;
      while (len < rest.size() && IsDigit(rest[len])) ++len;
      out += Positional(rest.substr(0, len), args);
      i = dollar + 1 + len;
    } else {
      out += '$';
      i = dollar + 1;
    }
  }
  return out;
}

}  // namespace kestrune::command
