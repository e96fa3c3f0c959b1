#include "bot/media.h"

namespace kestrune::bot {

SavedMedia SaveInboundMedia(const Context&, const std::string&, const std::vector<std::string>& urls) {
  return SavedMedia{{}, static_cast<int64_t>(urls.size())};
}

std::string AppendMediaRefs(const std::string& text, const SavedMedia&) {
  // Nothing is saved yet, so there is nothing to reference.
  return text;
}

}  // namespace kestrune::bot
