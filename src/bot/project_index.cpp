#include "bot/project_index.h"

#include "base/filepath.h"
#include "base/strings.h"

namespace kestrune::bot {

std::string CanonicalBotPath(std::string_view path) {
  const std::string_view t = strings::TrimSpace(path);
  if (t.empty()) return "";
  return filepath::Clean(filepath::AbsOrAsIs(t));
}

}  // namespace kestrune::bot
