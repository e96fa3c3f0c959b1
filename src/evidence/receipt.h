// Tool receipts: what one tool call ran, which paths it touched, whether it read or
// wrote, and which todo list or step sign-off it carried; plus how a step text is
// matched to an item of a todo list. Everything here is pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kestrune::evidence {

// One entry of the two-level todo list.
struct TodoItem {
  std::string content;
  std::string status;       // "pending", "in_progress" or "completed"; empty counts as pending
  std::string active_form;  // "activeForm"
  int64_t level = 0;        // 0 a phase, 1 a sub-step

  bool operator==(const TodoItem&) const = default;
};

// A step matched to a todo list; the zero value means no match.
struct TodoStepMatch {
  bool found = false;
  int64_t index = 0;  // 1-based position in the list matched against
  std::string content;
  std::string status;
  std::string active_form;

  bool operator==(const TodoStepMatch&) const = default;
};

// The evidence of one tool call.
struct Receipt {
  std::string tool_name;
  std::string args;  // the call's JSON arguments as executed; empty when absent
  bool success = false;
  std::string command;  // of a "bash" call
  std::string step;     // step identity of a "complete_step" call
  bool step_proof = false;
  std::optional<TodoStepMatch> todo_step;
  std::vector<std::string> paths;
  bool read = false;
  bool write = false;
  std::vector<TodoItem> todos;  // of a "todo_write" call

  bool operator==(const Receipt&) const = default;
};

void to_json(Json& j, const TodoItem& v);
void to_json(Json& j, const Receipt& v);
// Go's decoding of a todo item: keys matched without regard to case, unknown keys
// ignored, a value of the wrong type an error.
Error FromJson(const Json& j, TodoItem* out);

// The receipt of a call of tool_name with args. Never fails: arguments that are not a
// JSON object just yield no extracted fields.
Receipt ReceiptFromToolCall(std::string_view tool_name, std::string_view args, bool success, bool read_only);

// Matches a step (a 1-based index such as "3." or a text) to an item of todos.
TodoStepMatch MatchStep(std::string_view step, const std::vector<TodoItem>& todos);

namespace detail {

// Trimmed, backslashes as "/", lexically cleaned; "" for a blank path.
std::string normalizePath(std::string_view path);
// normalizePath of each, order kept, empty results dropped.
std::vector<std::string> normalizePaths(const std::vector<std::string>& paths);
// Content, status and active form of each item trimmed.
std::vector<TodoItem> normalizeTodos(std::vector<TodoItem> todos);
// Full-width ASCII folded, invalid bytes as U+FFFD, all white space removed, lower case.
std::string normalizeStepText(std::string_view text);
bool sameStepText(std::string_view a, std::string_view b);
// For texts already normalised: the shorter (at least 6 code points) lies in the other.
bool stepTextContains(std::string_view a, std::string_view b);
bool textOverlaps(std::string_view a, std::string_view b);
bool sameTodoIdentity(const TodoItem& a, const TodoItem& b);
bool sameTodoMatch(const TodoItem& item, const TodoStepMatch& match);
bool todoContentRelates(const TodoItem& item, const TodoStepMatch& match);

}  // namespace detail
}  // namespace kestrune::evidence
