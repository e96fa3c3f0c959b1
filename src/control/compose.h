// The transient blocks that a user turn is wrapped in before the model sees it (hook
// contexts, background-job notes, memory updates, languages, the plan-mode prefix, the
// active goal and its research state, recently generated images), and the readers
// that give a stored turn back as the user typed it. The transcript keeps the blocks,
// so every reader of the user's own words (display, titles, history, planning) strips
// them with StripComposePrefixes first.
//
//   std::string sent = ctl->Compose(text);               // what the model is shown
//   std::string words = StripComposePrefixes(sent);       // == text
//   bool host = IsSyntheticUserMessage(stored);           // a turn the host wrote
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "control/recognizers.h"
#include "provider/message.h"

namespace kestrune::autoresearch {
struct Summary;
}

namespace kestrune::control {

// The instruction in front of every plan-mode turn, and the one sessions stored before
// plan mode allowed delegated read-only research; both strip back to the user's words.
extern const std::string_view kPlanModePrefix;
extern const std::string_view kReadOnlyPlanModePrefix;
// Goal mode's standing instruction and the research protocol of a long-horizon goal.
extern const std::string_view kGoalModeInstruction;
extern const std::string_view kAutoResearchProtocol;

// Whether the goal reads as long-horizon research, debugging, optimisation or
// implementation work: a research task path, a long-horizon phrase, or keywords of
// at least four of the six phases of such work.
bool isAutoResearchGoal(std::string_view goal);
bool containsAnyGoalKeyword(std::string_view text, const std::vector<std::string_view>& words);

// The "<active-goal>" block: the trimmed goal (its closing tag escaped), goal mode's
// instruction and, as the mode and the goal decide, the research protocol.
std::string activeGoalBlock(std::string_view goal, GoalResearchMode mode);

// The stored user text without its leading transient blocks and plan-mode prefix,
// trimmed.
std::string StripComposePrefixes(std::string_view text);
// Whether the stored user text is a turn the host wrote in the user's place (recovery
// prompts, plan execution, completion follow-ups, compaction summaries, goal nudges).
bool IsSyntheticUserMessage(std::string_view text);

namespace detail {
// The hook-context block over the queued texts; empty for none. The texts share a
// budget, and one that was cut or left out says so, so the model knows it saw less.
std::string hookContextBlock(const std::vector<std::string>& items);
// The research runtime block of a task over what reading its summary gave.
std::string autoResearchRuntimeBlockFor(std::string_view task_id,
                                        const Result<autoresearch::Summary>& summary);
// The first images of the newest assistant message with images that are attachment
// images, at most four; none when a user message with images is newer.
std::vector<std::string> latestGeneratedImages(const std::vector<provider::Message>& messages);
// The conversation-images block in front of text for the generated images not yet
// referenced in it; text unchanged when none is left.
std::string conversationImagesBlock(std::string_view text, const std::vector<std::string>& images);
}  // namespace detail

}  // namespace kestrune::control
