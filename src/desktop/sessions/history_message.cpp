// The display message's JSON form.
#include "desktop/sessions/history_message.h"

#include "base/json_shape.h"
#include "base/json_table.h"

namespace kestrune::desktop {

namespace {

using json::Field;
using json::Omit;

// Each entry pairs a JSON key with a member, in the order the keys are written. The counts and the
// archived flag are dropped at zero or false, so a call that adds 3 lines and removes none writes
// "added" as 3 and has no "removed".
constexpr auto kHistoryToolCallFields =
    json::Fields(Field{"id", &HistoryToolCall::id}, Field{"name", &HistoryToolCall::name},
                 Field{"arguments", &HistoryToolCall::arguments},
                 Field{"subject", &HistoryToolCall::subject, Omit::kEmpty},
                 Field{"summary", &HistoryToolCall::summary, Omit::kEmpty},
                 Field{"diff", &HistoryToolCall::diff, Omit::kEmpty},
                 Field{"added", &HistoryToolCall::added, Omit::kZero},
                 Field{"removed", &HistoryToolCall::removed, Omit::kZero},
                 Field{"argumentsArchived", &HistoryToolCall::arguments_archived, Omit::kZero});

// The two optionals are left out by absence, not by value: a checkpointTurn of 0 is written, since
// 0 is a turn, while createdAt, messages and pending disappear at 0 or false. Under the zero rule
// a message bound to turn 0 would come back from a side file as bound to none.
constexpr auto kHistoryMessageFields = json::Fields(
    Field{"role", &HistoryMessage::role}, Field{"content", &HistoryMessage::content},
    Field{"images", &HistoryMessage::images, Omit::kEmpty},
    Field{"imageGeneration", &HistoryMessage::image_generation, Omit::kAbsent},
    Field{"createdAt", &HistoryMessage::created_at, Omit::kZero},
    Field{"submitText", &HistoryMessage::submit_text, Omit::kEmpty},
    Field{"checkpointTurn", &HistoryMessage::checkpoint_turn, Omit::kAbsent},
    Field{"reasoning", &HistoryMessage::reasoning, Omit::kEmpty},
    Field{"memoryCitations", &HistoryMessage::memory_citations, Omit::kEmpty},
    Field{"level", &HistoryMessage::level, Omit::kEmpty},
    Field{"toolCalls", &HistoryMessage::tool_calls, Omit::kEmpty},
    Field{"toolCallId", &HistoryMessage::tool_call_id, Omit::kEmpty},
    Field{"toolName", &HistoryMessage::tool_name, Omit::kEmpty},
    Field{"toolResultArchived", &HistoryMessage::tool_result_archived, Omit::kZero},
    Field{"toolResultError", &HistoryMessage::tool_result_error, Omit::kEmpty},
    Field{"pending", &HistoryMessage::pending, Omit::kZero},
    Field{"trigger", &HistoryMessage::trigger, Omit::kEmpty},
    Field{"messages", &HistoryMessage::messages, Omit::kZero},
    Field{"summary", &HistoryMessage::summary, Omit::kEmpty},
    Field{"archive", &HistoryMessage::archive, Omit::kEmpty});

}  // namespace

// Both macros take the same table, so a key changed there changes both forms together, and a
// renamed key no longer matches what older side files hold.
KESTRUNE_JSON_RECORD(HistoryToolCall, kHistoryToolCallFields, "HistoryToolCall")
KESTRUNE_WIRE_RECORD(HistoryToolCall, kHistoryToolCallFields, "HistoryToolCall");
KESTRUNE_JSON_RECORD(HistoryMessage, kHistoryMessageFields, "HistoryMessage")
KESTRUNE_WIRE_RECORD(HistoryMessage, kHistoryMessageFields, "HistoryMessage");

}  // namespace kestrune::desktop
