#include "evidence/receipt.h"

#include <array>
#include <charconv>
#include <limits>

#include "base/filepath.h"
#include "base/json_table.h"
#include "base/strings.h"

namespace kestrune::evidence {
namespace {

// Names are compared exactly, case included. A name in this list ends up as a write and not a
// read, even if the caller passes read_only.
constexpr std::array<std::string_view, 7> kWriters = {
    "edit_file", "move_file", "multi_edit", "write_file", "delete_range", "delete_symbol", "notebook_edit"};
constexpr std::array<std::string_view, 3> kReaders = {"read_file", "grep", "ls"};

template <size_t N>
bool OneOf(std::string_view name, const std::array<std::string_view, N>& set) {
  for (auto s : set) {
    if (s == name) return true;
  }
  return false;
}

std::string Trimmed(std::string_view s) {
  return std::string(strings::TrimSpace(s));
}

// Readers of a field of the argument object, matched by its exact key. A field of
// the wrong type reads as absent.
const Json* Field(const Json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

std::string StringField(const Json& obj, std::string_view key) {
  const Json* v = Field(obj, key);
  if (!v || !v->is_string()) return {};
  return Trimmed(v->get_ref<const std::string&>());
}

std::optional<int64_t> IntField(const Json& obj, std::string_view key) {
  const Json* v = Field(obj, key);
  if (!v) return std::nullopt;
  // is_number_integer is also true for unsigned values, so those are left to the range check
  // below; a value above the int64_t maximum then reads as absent instead of wrapping to a
  // negative number. A float such as 2.0 fails both tests and is absent too.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
  }
  return std::nullopt;
}

// A list of strings, as Go decodes []string: null elements read as "".
std::optional<std::vector<std::string>> StringList(const Json* v) {
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *v) {
    if (e.is_null()) {
      out.emplace_back();
    } else if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else {
      // One bad element discards the whole list: ["a",3] gives nothing, not just "a".
      return std::nullopt;
    }
  }
  return out;
}

// The result follows the order of the keys here, not that of the JSON text. Single fields are
// trimmed and dropped when blank, while list entries are appended as they stand, so " d" keeps its
// blank and an empty entry stays. Duplicates are kept.
std::vector<std::string> ExtractPaths(const Json& obj) {
  std::vector<std::string> paths;
  for (auto key :
       {"path", "file_path", "notebook_path", "source_path", "destination_path", "artifact_path"}) {
    std::string p = StringField(obj, key);
    if (!p.empty()) paths.push_back(std::move(p));
  }
  for (auto key : {"paths", "file_paths"}) {
    if (auto list = StringList(Field(obj, key))) paths.insert(paths.end(), list->begin(), list->end());
  }
  return paths;
}

// A positive step_index wins over the text: index 3 with step "other" gives "3". Zero, a negative
// number or a wrong type falls back to the trimmed "step", which may be empty.
std::string StepIdentity(const Json& obj) {
  if (auto index = IntField(obj, "step_index"); index && *index > 0) return std::to_string(*index);
  return StringField(obj, "step");
}

// One evidence item of a step sign-off, decoded as Go decodes it into a struct.
struct EvidenceItem {
  std::string kind, summary, command;
  std::vector<std::string> paths;
};

bool DecodeEvidenceItem(const Json& j, EvidenceItem* out) {
  // A null item decodes as an empty one; its empty kind then makes HasProofShape reject the
  // sign-off.
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  // GetString yields an error that tests true on failure, so a field of the wrong type fails the
  // whole item.
  if (GetString(j, "kind", &out->kind) || GetString(j, "summary", &out->summary) ||
      GetString(j, "command", &out->command)) {
    return false;
  }
  if (const Json* p = FindKeyFold(j, "paths"); p && !p->is_null()) {
    auto list = StringList(p);
    if (!list) return false;
    out->paths = std::move(*list);
  }
  return true;
}

// Requires a non-blank result and a non-empty evidence array in which each item passes; the first
// item that does not decides the answer. The outer keys must match exactly, whereas the keys
// inside an item are matched without regard to case.
bool HasProofShape(const Json& obj) {
  if (StringField(obj, "result").empty()) return false;
  const Json* evidence = Field(obj, "evidence");
  if (!evidence || !evidence->is_array() || evidence->empty()) return false;
  for (const auto& raw : *evidence) {
    EvidenceItem item;
    if (!DecodeEvidenceItem(raw, &item)) return false;
    if (strings::TrimSpace(item.kind).empty() || strings::TrimSpace(item.summary).empty()) return false;
    // Blanks around the kind are forgiven but case is not: " verification " is accepted, while
    // "Manual" falls through to the final return false.
    const std::string kind = Trimmed(item.kind);
    if (kind == "manual") continue;
    if (kind == "verification") {
      if (strings::TrimSpace(item.command).empty()) return false;
      continue;
    }
    if (kind == "diff" || kind == "files") {
      // One usable path is enough: [" ","a.go"] passes, ["  ",""] does not.
      if (detail::normalizePaths(item.paths).empty()) return false;
      continue;
    }
    return false;
  }
  return true;
}

std::optional<std::vector<TodoItem>> TodoList(const Json& obj) {
  const Json* v = Field(obj, "todos");
  if (!v) return std::nullopt;
  if (v->is_null()) return std::vector<TodoItem>{};
  if (!v->is_array()) return std::nullopt;
  std::vector<TodoItem> items;
  for (const auto& e : *v) {
    TodoItem item;
    if (FromJson(e, &item)) return std::nullopt;
    items.push_back(std::move(item));
  }
  return detail::normalizeTodos(std::move(items));
}

// The step's 1-based index, when the normalised step reads as a decimal integer.
std::optional<int64_t> StepIndex(std::string_view step) {
  std::string text = Trimmed(detail::normalizeStepText(step));
  if (strings::HasSuffix(text, ".")) text.pop_back();
  text = Trimmed(text);
  std::string_view digits = text;
  bool negative = false;
  // from_chars takes no sign for an unsigned type, so the sign is removed by hand and applied at
  // the end.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The pointer check demands that the whole text is digits; without it "3a" would read as 3.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
}

TodoStepMatch MatchOf(const std::vector<TodoItem>& todos, size_t i) {
  const TodoItem& t = todos[i];
  return TodoStepMatch{true, static_cast<int64_t>(i + 1), t.content, t.status, t.active_form};
}

}  // namespace

constexpr auto kTodoItemFields = json::Fields(json::Field{"content", &TodoItem::content},
                                              json::Field{"status", &TodoItem::status},
                                              json::Field{"activeForm", &TodoItem::active_form, json::Omit::kEmpty},
                                              json::Field{"level", &TodoItem::level, json::Omit::kZero});

void to_json(Json& j, const TodoItem& v) { json::Encode(j, v, kTodoItemFields); }

void to_json(Json& j, const Receipt& v) {
  j = Json::object();
  j["tool_name"] = v.tool_name;
  if (!v.args.empty()) {
    // Arguments that parse are embedded as a JSON value; others are kept as a plain string, so
    // text such as "not json" is still recorded.
    auto parsed = ParseJson(v.args);
    j["args"] = parsed ? *parsed : Json(v.args);
  }
  j["success"] = v.success;
  if (!v.command.empty()) j["command"] = v.command;
  if (!v.step.empty()) j["step"] = v.step;
  if (v.step_proof) j["step_proof"] = true;
  if (v.todo_step) {
    // The match has no keys of its own; it is written with Go's field names.
    j["todo_step"] = Json{{"Found", v.todo_step->found},
                          {"Index", v.todo_step->index},
                          {"Content", v.todo_step->content},
                          {"Status", v.todo_step->status},
                          {"ActiveForm", v.todo_step->active_form}};
  }
  if (!v.paths.empty()) j["paths"] = v.paths;
  if (v.read) j["read"] = true;
  if (v.write) j["write"] = true;
  if (!v.todos.empty()) j["todos"] = v.todos;
}

// A null entry of a todo list reads as an empty item.
Error FromJson(const Json& j, TodoItem* out) {
  if (j.is_null()) return {};
  return json::Decode(j, out, kTodoItemFields, "todos");
}

Receipt ReceiptFromToolCall(std::string_view tool_name, std::string_view args, bool success, bool read_only) {
  Receipt r;
  r.tool_name = std::string(tool_name);
  r.args = std::string(args);
  r.success = success;
  if (auto parsed = ParseJson(args); parsed && parsed->is_object()) {
    const Json& obj = *parsed;
    if (tool_name == "bash") {
      r.command = StringField(obj, "command");
      // A bash call counts as a write when it names a non-blank artifact_path. The classification
      // below leaves this flag alone, so with read_only set the receipt is both a read and a
      // write.
      if (!StringField(obj, "artifact_path").empty()) r.write = true;
    } else if (tool_name == "complete_step") {
      r.step = StepIdentity(obj);
      r.step_proof = HasProofShape(obj);
    } else if (tool_name == "todo_write") {
      if (auto todos = TodoList(obj)) r.todos = std::move(*todos);
    }
    r.paths = ExtractPaths(obj);
  }
  if (OneOf(tool_name, kWriters)) {
    r.write = true;
    // The two bookkeeping tools skip the branch below, so they are neither read nor write even
    // when read_only is true.
    r.read = false;
  } else if (tool_name != "todo_write" && tool_name != "complete_step") {
    if (OneOf(tool_name, kReaders) || read_only) r.read = true;
  }
  return r;
}

TodoStepMatch MatchStep(std::string_view step, const std::vector<TodoItem>& todos) {
  // The test for n >= 1 comes before the cast, as a negative number would turn into a huge
  // unsigned one. A number outside the list is not an error: with three items, "4" goes on to the
  // text rules.
  if (auto n = StepIndex(step); n && *n >= 1 && static_cast<uint64_t>(*n) <= todos.size()) {
    return MatchOf(todos, static_cast<size_t>(*n - 1));
  }
  // Equality is tried over the entire list before containment, so an exact text wins over an
  // earlier item that merely contains it. Among equal items the first one wins.
  for (size_t i = 0; i < todos.size(); ++i) {
    if (detail::sameStepText(todos[i].content, step) || detail::sameStepText(todos[i].active_form, step)) {
      return MatchOf(todos, i);
    }
  }
  const std::string wanted = detail::normalizeStepText(step);
  std::optional<size_t> only;
  for (size_t i = 0; i < todos.size(); ++i) {
    // Content and active form are joined by "or", so an item that matches through both counts once
    // and is not taken for ambiguous. With "Write the parser" and "Write parser tests", the step
    // "parser" lies in two items and gives no match.
    if (detail::stepTextContains(detail::normalizeStepText(todos[i].content), wanted) ||
        detail::stepTextContains(detail::normalizeStepText(todos[i].active_form), wanted)) {
      if (only) return {};  // ambiguous: never the first of several
      only = i;
    }
  }
  return only ? MatchOf(todos, *only) : TodoStepMatch{};
}

namespace detail {

std::string normalizePath(std::string_view path) {
  std::string_view trimmed = strings::TrimSpace(path);
  // Returned before cleaning, so that a blank path stays empty and normalizePaths can drop it.
  if (trimmed.empty()) return {};
  std::string slashed(trimmed);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  return filepath::Clean(slashed);
}

std::vector<std::string> normalizePaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    std::string n = normalizePath(p);
    if (!n.empty()) out.push_back(std::move(n));
  }
  return out;
}

std::vector<TodoItem> normalizeTodos(std::vector<TodoItem> todos) {
  for (auto& t : todos) {
    t.content = Trimmed(t.content);
    t.status = Trimmed(t.status);
    t.active_form = Trimmed(t.active_form);
  }
  return todos;
}

std::string normalizeStepText(std::string_view text) {
  std::string folded = strings::Map(
      [](char32_t r) -> char32_t {
        // The offset maps the full-width block onto ASCII: U+FF13 minus 0xFEE0 is U+0033, the
        // digit 3.
        if (r >= 0xFF01 && r <= 0xFF5E) return r - 0xFEE0;
        if (strings::IsSpace(r)) return strings::kDropRune;
        return r;
      },
      text);
  return strings::ToLower(folded);
}

bool sameStepText(std::string_view a, std::string_view b) {
  std::string na = normalizeStepText(a);
  // Two blank texts are not the same. Without this, any two items lacking an active form would be
  // equal through that field in sameTodoIdentity and sameTodoMatch.
  return !na.empty() && na == normalizeStepText(b);
}

bool stepTextContains(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  // Counts code points, not bytes, so the limit is the same for non-Latin text. It keeps short
  // words from matching: "fixes" has 5 and is refused, "fixbug" has 6 and is allowed.
  if (std::min(strings::RuneCount(a), strings::RuneCount(b)) < 6) return false;
  return strings::Contains(a, b) || strings::Contains(b, a);
}

bool textOverlaps(std::string_view a, std::string_view b) {
  return stepTextContains(normalizeStepText(a), normalizeStepText(b));
}

// Either field is enough, so an item whose content was reworded is still recognised by an
// unchanged active form.
bool sameTodoIdentity(const TodoItem& a, const TodoItem& b) {
  return sameStepText(a.content, b.content) || sameStepText(a.active_form, b.active_form);
}

bool sameTodoMatch(const TodoItem& item, const TodoStepMatch& match) {
  return sameStepText(item.content, match.content) || sameStepText(item.active_form, match.active_form);
}

// Looser than sameTodoMatch for longer texts, since containment suffices, but stricter for short
// ones: two equal texts under 6 code points are the same yet do not relate.
bool todoContentRelates(const TodoItem& item, const TodoStepMatch& match) {
  return textOverlaps(item.content, match.content) || textOverlaps(item.active_form, match.active_form);
}

}  // namespace detail
}  // namespace kestrune::evidence
