// Plans as task lists and the conductor prompt of "/plan-exec".
#include "control/plan_todos.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>

#include "base/json.h"
#include "base/strings.h"

namespace kestrune::control {
namespace {

namespace fs = std::filesystem;

bool IsAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}

// The marker of a bullet or numbered line removed; nullopt when rest has none.
std::optional<std::string_view> WithoutListMarker(std::string_view rest) {
  // The blank after the marker is required: "- x" is an item, while "-x" and a "---" rule are not.
  if (rest.size() >= 2 && (rest[0] == '-' || rest[0] == '*' || rest[0] == '+') && rest[1] == ' ') {
    return rest.substr(2);
  }
  size_t digits = 0;
  while (digits < rest.size() && IsAsciiDigit(rest[digits])) digits++;
  // At least one digit, a delimiter and a blank are needed. In "12. x" digits is 2 and the text
  // starts at index 4; "12." ends too early, and this check keeps the reads below in range.
  if (digits == 0 || digits + 1 >= rest.size()) return std::nullopt;
  if ((rest[digits] != '.' && rest[digits] != ')') || rest[digits + 1] != ' ') return std::nullopt;
  return rest.substr(digits + 2);
}

// Drops backticks and double asterisks wherever they stand, paired or not, and keeps single
// asterisks: "**Fix** `a*b`" becomes "Fix a*b".
std::string WithoutMarkup(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '`') continue;
    // At the last character compare sees just that one, which never equals "**", so the test
    // cannot read past the end.
    if (text.compare(i, 2, "**") == 0) {
      i++;
      continue;
    }
    out += text[i];
  }
  return out;
}

Json TodoJson(const evidence::TodoItem& item) {
  Json j{{"content", item.content}, {"status", item.status}};
  // Level 0 is left out of the document; only nested items carry the key.
  if (item.level != 0) j["level"] = item.level;
  return j;
}

std::string TodoDocument(const std::vector<evidence::TodoItem>& items) {
  Json list = Json::array();
  for (const auto& item : items) list.push_back(TodoJson(item));
  auto text = Marshal(Json{{"todos", std::move(list)}});
  return text ? *text : "";
}

bool HasFile(const fs::path& dir, std::string_view name) {
  std::error_code ec;
  // The error_code overload does not throw on a filesystem error; a path that cannot be examined
  // counts as absent.
  return fs::exists(dir / name, ec);
}

// Any entry that is not a directory and not hidden counts, whatever its extension. Links are not
// followed, so a link to a directory counts as a file here. An unreadable directory yields false.
bool HasSourceFiles(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(".")) continue;
    std::error_code st;
    if (!fs::is_directory(it->symlink_status(st))) return true;
  }
  return false;
}

// Appends paths relative to root, each parent before its children. With depth 2 it can list "src"
// and "src/control" but nothing deeper.
void WalkDir(const fs::path& root, const std::string& rel, const std::set<std::string, std::less<>>& skip,
             int depth, std::vector<std::string>& out) {
  if (depth < 1) return;
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(rel.empty() ? root : root / rel, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code st;
    if (!fs::is_directory(it->symlink_status(st))) continue;  // links are passed over too
    names.push_back(it->path().filename().string());
  }
  // Directory iteration has no specified order; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    // Compared by bare name, so a "build" or hidden directory is passed over at every level, along
    // with all below it.
    if (skip.contains(name) || name.starts_with(".")) continue;
    std::string child = rel.empty() ? name : rel + "/" + name;
    // A directory without files of its own is not listed but is still searched, so "src" may be
    // missing while "src/control" appears.
    if (HasSourceFiles(root / child)) out.push_back(child);
    WalkDir(root, child, skip, depth - 1, out);
  }
}

}  // namespace

PlanListItem ListItem(std::string_view line) {
  int64_t indent = 0;
  size_t i = 0;
  // A tab counts as four columns and a blank as one, so a single tab is enough to nest an item.
  for (; i < line.size() && (line[i] == ' ' || line[i] == '\t'); i++) indent += line[i] == '\t' ? 4 : 1;
  std::string_view rest = line.substr(i);
  if (rest.empty()) return {};
  size_t hashes = 0;
  while (hashes < rest.size() && rest[hashes] == '#') hashes++;
  rest.remove_prefix(hashes);
  // A heading can be a step too: "## 1. Setup" gives "Setup" at level 0. "## Summary" has no list
  // marker and is refused below.
  const bool heading = hashes > 0 && rest.starts_with(' ');
  if (heading) rest = strings::TrimSpace(rest);
  auto body = WithoutListMarker(rest);
  if (!body) return {};
  rest = strings::TrimSpace(*body);
  // A checkbox is removed from the text but not turned into a status: "- [x] Build" yields just
  // "Build".
  if (rest.starts_with("[ ] ")) rest.remove_prefix(4);
  if (rest.starts_with("[x] ")) rest.remove_prefix(4);
  // Checked after the markup is gone, so a line such as "- ****" does not become an empty step.
  std::string content(strings::TrimSpace(WithoutMarkup(rest)));
  if (content.empty()) return {};
  // There are just two levels. Two or more columns of indent give level 1, so "  - a" and "      -
  // a" are equals, and a heading is level 0 whatever its indent.
  return {std::move(content), heading || indent < 2 ? 0 : 1, true};
}

std::vector<evidence::TodoItem> ParsePlanTodos(std::string_view plan) {
  std::vector<evidence::TodoItem> out;
  for (std::string_view line : strings::Split(plan, "\n")) {
    // The limit counts items, not lines, so long prose between the steps uses none of it.
    if (out.size() >= kMaxPlanTodos) break;
    PlanListItem item = ListItem(line);
    if (!item.is_item) continue;
    // The first item found starts as in_progress and the rest as pending, so a new list has one
    // active step.
    out.push_back({std::move(item.content), out.empty() ? "in_progress" : "pending", "", item.level});
  }
  return out;
}

std::string PlanTodosJSON(std::string_view plan) {
  auto items = ParsePlanTodos(plan);
  return items.empty() ? "" : TodoDocument(items);
}

std::vector<evidence::TodoItem> TodoStateFromArgs(std::string_view doc) {
  auto parsed = ParseJson(doc);
  if (!parsed || !parsed->is_object()) return {};
  const Json* list = FindKeyFold(*parsed, "todos");
  if (list == nullptr || !list->is_array()) return {};
  std::vector<evidence::TodoItem> out;
  for (const Json& entry : *list) {
    // One malformed entry rejects the whole list, so callers get all the items or none, never a
    // part.
    if (!entry.is_object()) return {};
    evidence::TodoItem item;
    // Each getter returns an error that counts as true, so the first bad field ends the chain.
    if (GetString(entry, "content", &item.content) || GetString(entry, "status", &item.status) ||
        GetString(entry, "activeForm", &item.active_form) || GetInt(entry, "level", &item.level)) {
      return {};
    }
    out.push_back(std::move(item));
  }
  return out;
}

// Returns empty for a document that is unreadable or has no items. Otherwise each status is
// replaced, while content and level stay.
std::string CompletedPlanTodosJSON(std::string_view doc) {
  auto items = TodoStateFromArgs(doc);
  if (items.empty()) return "";
  for (auto& item : items) item.status = "completed";
  return TodoDocument(items);
}

std::vector<std::string> ListSourceDirs(std::string_view root, int depth) {
  static const std::set<std::string, std::less<>> kSkip = {
      ".git", ".github", "node_modules", "vendor", ".kestrune", "desktop", "dist", "build", ".cache", "bin"};
  std::vector<std::string> out;
  WalkDir(fs::path(root), "", kSkip, depth, out);
  return out;
}

std::vector<std::string> DetectProjectModules(std::string_view start) {
  fs::path dir(start);
  // Looks at start and at most two directories above it; the nearest one with a marker wins.
  for (int looked = 0; looked < 3 && !dir.empty(); looked++) {
    // A plain existence test, so ".git" may also be a file, as it is in a git worktree.
    if (HasFile(dir, "go.mod") || HasFile(dir, "package.json") || HasFile(dir, ".git")) {
      // The modules are listed from the directory that was found, so their paths are relative to
      // it and not to start.
      return ListSourceDirs(dir.string(), 2);
    }
    fs::path parent = dir.parent_path();
    // The filesystem root is its own parent; stopping here avoids looking at it again.
    if (parent == dir) break;
    dir = std::move(parent);
  }
  return {};
}

std::string PlanExecPrompt(const std::vector<evidence::TodoItem>& items,
                           const std::vector<std::string>& modules) {
  std::string p = "You are the execution conductor. Route each step to the right sub-agent by module.\n\n";
  if (!modules.empty()) {
    p += "## Project modules detected\n\n";
    for (size_t i = 0; i < modules.size(); i++) p += (i ? "\n- " : "- ") + modules[i] + "/";
    p += "\n\nRoute steps to the module they belong to. Steps in different modules can run in parallel.\n\n";
  }
  p += "## Plan steps\n\n";
  size_t completed = 0;
  for (const auto& item : items) {
    const bool done = item.status == "completed";
    // The bool adds 1 for a completed step and 0 otherwise.
    completed += done;
    p += "- [" + std::string(done ? "x" : " ") + "] " + item.content + " (" +
         (item.status.empty() ? "pending" : item.status) + ")\n";
  }
  p += "\n## Routing rules\n"
       "1. Group steps by MODULE — same module = serial, different modules = parallel batches\n"
       "2. Research/exploration across modules = use parallel_tasks\n"
       "3. Dispatch each batch via parallel_tasks — each sub-agent gets one module’s context\n"
       "4. Verify each batch before the next\n"
       "5. Failures: fix before moving on\n"
       "\nGoal: each sub-agent focuses on one module and does not carry irrelevant context.\n";
  // With one of three steps completed the note reads "1/3" and names 2 remaining; a fresh plan
  // gets no note.
  if (completed > 0) {
    p += "\nNote: " + std::to_string(completed) + "/" + std::to_string(items.size()) +
         " steps are already completed. Focus on the remaining " + std::to_string(items.size() - completed) +
         " steps.\n";
  }
  return p;
}

}  // namespace kestrune::control
