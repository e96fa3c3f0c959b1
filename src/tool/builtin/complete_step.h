// complete_step: the model's sign-off for one step of an approved plan. It names the
// step, says what is now true and cites evidence; the sign-off is refused unless the
// host can check the evidence against what really ran (the session's evidence ledger
// and message history in the call's context), the step names an item of this turn's
// task list, and the project's host checks ran after the latest cited write. The
// agent runtime records every call as a receipt and, after an accepted one, advances
// its task list.
#pragma once

#include <string_view>

#include "tool/tool.h"

namespace kestrune::tool::builtin {

inline constexpr std::string_view kCompleteStepName = "complete_step";

ToolPtr NewCompleteStep();

}  // namespace kestrune::tool::builtin
