// Placeholder until the Go-compatible formatter lands.
#include "base/format.h"
#include "base/error.h"

namespace kestrune {
const char* FormatArg::TypeName() const { return type_name_ ? type_name_ : "?"; }
std::string SprintfArgs(std::string_view format, std::span<const FormatArg>, std::vector<Error>*) {
  return std::string(format);
}
std::string Quote(std::string_view s) { return "\"" + std::string(s) + "\""; }
Error ErrorfArgs(std::string_view format, std::span<const FormatArg> args) {
  std::vector<Error> causes;
  std::string text = SprintfArgs(format, args, &causes);
  return Error::Wrap(std::move(text), std::move(causes));
}
}  // namespace kestrune
