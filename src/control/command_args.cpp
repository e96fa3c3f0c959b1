/*
 * Turns typed argument text into a turn plus a name or a scope, on top of one shared integer
 * reader. The two callers treat that reader's failure differently: the branch reader takes the
 * text as a name, the rewind reader passes the error on. The functions keep no state between
 * calls.
 */
#include "control/command_args.h"

#include <charconv>

#include "base/format.h"
#include "base/strings.h"
#include "control/recognizers.h"
#include "i18n/shown.h"

namespace kestrune::control {

Result<int64_t> ParseDecimal(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    // The sign is taken off by hand because from_chars accepts none for an unsigned type; a second
    // sign, as in "+-5", therefore fails.
    digits.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  bool whole = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size();
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (!whole) return Fail(Errorf("strconv.Atoi: parsing %q: invalid syntax", text));
  if (magnitude > limit) return Fail(Errorf("strconv.Atoi: parsing %q: value out of range", text));
  // Negating in unsigned arithmetic keeps the lowest value reachable: for a magnitude of 2^63,
  // negating after the cast would overflow.
  return negative ? static_cast<int64_t>(~magnitude + 1) : static_cast<int64_t>(magnitude);
}

Result<BranchTarget> ParseBranchTarget(std::string_view arg) {
  auto [first, rest] = SplitFirstWord(arg);
  if (first.empty()) return BranchTarget{};
  auto turn = ParseDecimal(first);
  if (!turn) return BranchTarget{std::nullopt, std::string(strings::TrimSpace(arg))};
  // "3 fix" gives turn 3 and name "fix", "fix 3" is a name as a whole, and "-3" parses as a number
  // and so ends here.
  if (*turn <= 0) return Fail(i18n::SayError(i18n::text::kNoticeBranchUsage));
  return BranchTarget{*turn, std::string(rest)};
}

Result<RewindTarget> parseRewind(std::string_view arg, const std::vector<int64_t>& checkpoint_turns) {
  std::vector<std::string> fields = strings::Fields(arg);
  if (fields.empty()) {
    if (checkpoint_turns.empty()) return Fail(Error::New("no checkpoints available"));
    return RewindTarget{checkpoint_turns.back(), RewindScope::kBoth};
  }
  auto turn = ParseDecimal(fields[0]);
  if (!turn) return Fail(Errorf("invalid turn: %w", turn.error()));
  if (fields.size() == 1) return RewindTarget{*turn, RewindScope::kBoth};
  std::string scope = strings::ToLower(fields[1]);
  if (scope == "both") return RewindTarget{*turn, RewindScope::kBoth};
  if (scope == "code") return RewindTarget{*turn, RewindScope::kCode};
  if (scope == "conversation") return RewindTarget{*turn, RewindScope::kConversation};
  return Fail(Errorf("unknown scope %q", fields[1]));
}

}  // namespace kestrune::control
