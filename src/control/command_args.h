// The argument readers of "/branch" and "/rewind": which turn and name, or which
// turn and scope, a user typed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "control/front_door.h"
#include "i18n/shown.h"

namespace kestrune::control {

// In English; a person reads it in the interface's language.
inline constexpr std::string_view kBranchUsage = i18n::text::kNoticeBranchUsage.en;

// A decimal integer with an optional sign, as strconv.Atoi reads one.
Result<int64_t> ParseDecimal(std::string_view text);

struct BranchTarget {
  std::optional<int64_t> turn;  // one-based, when the first word was a number
  std::string name;
};

// "[turn] [name]": a first word that is no number makes the whole argument the name;
// a turn of 0 or less fails with the usage text.
Result<BranchTarget> ParseBranchTarget(std::string_view arg);

struct RewindTarget {
  int64_t turn = 0;
  RewindScope scope = RewindScope::kBoth;
};

// "[turn] [code|conversation|both]" against the checkpoint turns (oldest first): no
// argument means the newest checkpoint, no scope means both.
Result<RewindTarget> parseRewind(std::string_view arg, const std::vector<int64_t>& checkpoint_turns);

}  // namespace kestrune::control
