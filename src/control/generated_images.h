// Where the images a model generates in a turn are kept: the attachment store of the
// session's workspace, under names the store makes, so the conversation refers to
// them like any image the user attached and a later turn can offer them again.
//
//   auto store = GeneratedImageStoreInRoot(workspace_root);
//   auto ref = TRY(store("image/png", bytes));  // ".kestrune/attachments/clipboard-...png"
#pragma once

#include <string>

#include "agent/context_values.h"

namespace kestrune::control {

// The store of the workspace at root; none (an empty function) for a blank root, so
// an image never lands in whatever the current directory is. Storing takes what the
// attachment store takes for a pasted image (1 byte to 10 MiB, a GIF, PNG, JPEG or
// WebP by content) and fails with its reason otherwise, leaving no file behind.
agent::GeneratedImageStore GeneratedImageStoreInRoot(std::string root);

}  // namespace kestrune::control
