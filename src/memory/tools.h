// The model's memory tools over one Store: `memory` searches, lists and reads saved
// memories (read-only), `remember` saves or updates one, `forget` archives one. The
// writers report each change through the Queue in the call's context (queue.h).
// Registries list them in the order memory, remember, forget.
#pragma once

#include "memory/store.h"
#include "tool/tool.h"

namespace kestrune::memory {

tool::ToolPtr NewRecallTool(Store store);
tool::ToolPtr NewRememberTool(Store store);
tool::ToolPtr NewForgetTool(Store store);

}  // namespace kestrune::memory
