// Files and images a chat sends with a message, saved where the chat's session can
// read them and referenced in the prompt.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"

namespace kestrune::bot {

struct SavedMedia {
  // Paths of the saved files, relative to the root they were saved under.
  std::vector<std::string> paths;
  int64_t failed = 0;
};

// Saves the media behind urls under root. Downloading comes with the media support;
// until then nothing is saved and every link counts as failed.
SavedMedia SaveInboundMedia(const Context& ctx, const std::string& root, const std::vector<std::string>& urls);

// text followed by references to the saved files; text unchanged when none was saved.
std::string AppendMediaRefs(const std::string& text, const SavedMedia& saved);

}  // namespace kestrune::bot
