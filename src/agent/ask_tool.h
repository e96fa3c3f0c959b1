// The "ask" tool: the model puts one or more multiple-choice questions to the user
// when a decision is theirs to make. The questions go to the Asker of the call's
// context (the session controller, which shows them and waits); the choices come
// back as a short text. Without an asker (a headless run) the model is told to
// proceed on a stated assumption instead.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "event/event.h"
#include "tool/tool.h"

namespace kestrune::agent {

inline constexpr std::string_view kAskNoUserFallback =
    "No interactive user answered. This is a model-assumption fallback, not a user answer. Proceed with your "
    "best "
    "judgment, state the assumption you made, and prefer the safest reversible option when choices differ in "
    "risk.";
inline constexpr std::string_view kAskDismissed =
    "The user dismissed the question without choosing — read this as \"don't decide for me, let's just "
    "talk.\" Do "
    "not pick an option, run a tool, or take any further action toward this; stop and wait for the user's "
    "next "
    "message.";

class AskTool final : public tool::Tool {
 public:
  std::string Description() const override;
  tool::ExecuteResult Execute(const Context& ctx, std::string_view args) const override;
  std::string Name() const override { return "ask"; }
  // Asking changes nothing, so a batch may run it beside other read-only calls.
  bool ReadOnly() const override { return true; }
  std::string Schema() const override;
};

// The questions as the tool checked them: ids "q1", "q2", ..., trimmed texts.
Result<std::vector<event::AskQuestion>> parseAskQuestions(std::string_view args);

// The user's choices as the model reads them (a later answer to the same id wins).
std::string formatAnswers(const std::vector<event::AskQuestion>& questions,
                          const std::vector<event::AskAnswer>& answers);

}  // namespace kestrune::agent
