// The pure parts of the chat commands: reading a command's words, the bare replies
// that stand for an approval or an answer, the answers to an agent's questions, the
// approval and queue mode words, and the labels chats show for the modes.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "event/event.h"

namespace kestrune::bot {

// The first word of the trimmed text, lower-cased; "" when there is none.
std::string SlashCommandVerb(std::string_view text);
// The trimmed, non-empty texts.
std::set<std::string> StringSet(const std::vector<std::string>& texts);

// "/approve" or "/deny" for a bare approval word (trimmed, any case, whole word).
std::optional<std::string> ApprovalShortcutCommand(std::string_view text);
// A bare decimal number with an optional sign: the reply to a numbered question.
std::optional<std::string> AskShortcutAnswer(std::string_view text);
// "/approve", "/deny" or "/answer" for a bare decision reply.
std::optional<std::string> DecisionShortcutCommand(std::string_view text);

// One answer per question, in their order, from "2", "1=2;2=yes" or "q1=a,b". An
// unknown ask (no questions) gets one answer with an empty id holding the text.
std::vector<event::AskAnswer> ParseAskAnswers(const std::vector<event::AskQuestion>& questions,
                                              std::string_view text);
// The value's selections: option numbers become their labels; a multi-choice value
// is split at ",".
std::vector<std::string> NormalizeAskSelection(std::string_view value, const event::AskQuestion& q);

struct ModeCommand {
  std::string mode;  // "ask", "auto" or "yolo" unless status
  bool status = false;
  bool valid = false;
};
// "/yolo [word]" or "/mode [word]".
ModeCommand ParseToolApprovalModeCommand(std::string_view text);
ModeCommand ParseToolApprovalModeArg(std::string_view word);
std::string ToolApprovalModeChangedText(std::string_view mode);
std::string ToolApprovalModeLabel(std::string_view mode);

struct QueueCommand {
  std::string mode;
  bool reset = false;
  bool status = false;
  bool valid = false;
};
// "/queue [word]".
QueueCommand ParseQueueCommand(std::string_view text);
std::string QueueModeLabel(std::string_view mode);
std::string QueueDropLabel(std::string_view policy);

// A selector that means "back to the configured routing".
bool IsDefaultBotSelector(std::string_view text);

}  // namespace kestrune::bot
