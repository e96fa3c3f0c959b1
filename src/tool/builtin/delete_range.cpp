#include "tool/builtin/delete_range.h"

#include <set>

#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "diff/change.h"
#include "tool/builtin/path_resolver.h"
#include "tool/tool_args.h"

namespace kestrune::tool::builtin {
namespace {

struct DeleteRangeArgs {
  std::string path, start_anchor, end_anchor;
  bool inclusive = true;
};

Result<DeleteRangeArgs> decodeDeleteRangeArgs(std::string_view raw) {
  Json json = TRY(parseToolArgs(raw));
  DeleteRangeArgs args;
  TRY(argsError(GetString(json, "path", &args.path)));
  TRY(argsError(GetString(json, "start_anchor", &args.start_anchor)));
  TRY(argsError(GetString(json, "end_anchor", &args.end_anchor)));
  TRY(argsError(GetBool(json, "inclusive", &args.inclusive)));
  if (args.path.empty()) return Fail(Error::New("path is required"));
  if (args.start_anchor.empty()) return Fail(Error::New("start_anchor is required"));
  if (args.end_anchor.empty()) return Fail(Error::New("end_anchor is required"));
  return args;
}

std::string lineMatchSummary(const std::vector<int>& matches) {
  if (matches.empty()) return "";
  std::string out = " (matching lines include ";
  for (size_t i = 0; i < matches.size(); ++i) {
    if (i == 5) {
      out += ", ...";
      break;
    }
    if (i > 0) out += ", ";
    out += std::to_string(matches[i] + 1);
  }
  return out + ")";
}

Result<int> findUniqueLine(const std::vector<std::string>& lines, std::string_view anchor,
                           std::string_view name, std::string_view path) {
  std::vector<int> matches;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == anchor) matches.push_back(static_cast<int>(i));
  }
  if (matches.size() > 1) {
    return Fail(Error::New(
        Sprintf("%s is not unique in %s%s; add nearby unique code, not just repeated separator lines", name,
                path, lineMatchSummary(matches))));
  }
  if (matches.empty()) return Fail(Error::New(Sprintf("%s not found in %s", name, path)));
  return matches[0];
}

struct BracePair {
  int open_line = -1;
  int close_line = -1;
};

std::vector<BracePair> bracePairsByLine(const std::vector<std::string>& lines) {
  std::vector<BracePair> pairs;
  std::vector<int> stack;
  bool in_block_comment = false;
  char quote = 0;
  for (int n = 0; n < static_cast<int>(lines.size()); ++n) {
    const std::string& line = lines[n];
    for (size_t i = 0; i < line.size(); ++i) {
      char c = line[i];
      char next = i + 1 < line.size() ? line[i + 1] : '\0';
      if (in_block_comment) {
        if (c == '*' && next == '/') {
          in_block_comment = false;
          ++i;
        }
      } else if (quote != 0) {
        if (c == '\\') {
          ++i;
        } else if (c == quote) {
          quote = 0;
        }
      } else if (c == '/' && next == '*') {
        in_block_comment = true;
        ++i;
      } else if (c == '/' && next == '/') {
        break;
      } else if (c == '"' || c == '\'' || c == '`') {
        quote = c;
      } else if (c == '{') {
        stack.push_back(n);
      } else if (c == '}') {
        if (stack.empty()) {
          pairs.push_back({-1, n});
        } else {
          pairs.push_back({stack.back(), n});
          stack.pop_back();
        }
      }
    }
    // Only template strings run on to the next line.
    if (quote == '"' || quote == '\'') quote = 0;
  }
  for (int open : stack) pairs.push_back({open, -1});
  return pairs;
}

class DeleteRange final : public Tool, public Previewer {
 public:
  explicit DeleteRange(WriterTarget target) : target_(std::move(target)) {}

  std::string Description() const override {
    return "Delete a contiguous text range from a file using exact start/end text anchors. Each anchor must "
           "match exactly one line. Returns unified diff on success. Use for large deletions — smaller "
           "changes "
           "should use edit_file.";
  }
  std::string Name() const override { return std::string(kDeleteRangeName); }
  bool ReadOnly() const override { return false; }
  std::string Schema() const override {
    Json properties = Json::object();
    properties["path"] = {{"type", "string"}, {"description", "File path"}};
    properties["start_anchor"] = {
        {"type", "string"},
        {"description", "Exact text of the first line to delete (must be unique in the file)"}};
    properties["end_anchor"] = {
        {"type", "string"},
        {"description", "Exact text of the last line to delete (must be unique in the file)"}};
    properties["inclusive"] = {
        {"type", "boolean"},
        {"default", true},
        {"description", "Whether to include the anchor lines in the deletion (default true)"}};
    Json schema = {{"type", "object"},
                   {"properties", properties},
                   {"required", Json::array({"path", "start_anchor", "end_anchor"})}};
    return *MarshalIndent(schema, "", "\t");
  }

  ExecuteResult Execute(const Context&, std::string_view raw) const override {
    auto computed = compute(raw);
    if (!computed) return {"", computed.error()};
    const auto& [change, real] = *computed;
    auto current = readEditableText(real, change.path);
    if (!current) return {"", Errorf("read %s: %w", change.path, current.error())};
    if (Error err = writeFileEncoded(real, change.path, change.new_text, current->kind)) {
      return {"", Errorf("write %s: %w", change.path, err)};
    }
    return {change.diff, {}};
  }

  Result<diff::Change> Preview(std::string_view raw) const override {
    auto computed = TRY(compute(raw));
    return std::move(computed.first);
  }

 private:
  Result<std::pair<diff::Change, std::string>> compute(std::string_view raw) const;

  WriterTarget target_;
};

Result<std::pair<diff::Change, std::string>> DeleteRange::compute(std::string_view raw) const {
  DeleteRangeArgs args = TRY(decodeDeleteRangeArgs(raw));
  const std::string path = resolveIn(target_.work_dir, args.path);
  std::string real = TRY(writablePath(target_, path));
  auto file = readEditableText(real, path);
  if (!file) return Fail(Errorf("read %s: %w", path, file.error()));
  const std::string& text = file->text;

  const bool crlf = strings::Contains(text, "\r\n");
  const std::vector<std::string> lines = strings::Split(strings::ReplaceAll(text, "\r", ""), "\n");
  int start = TRY(findUniqueLine(lines, args.start_anchor, "start_anchor", path));
  int end = TRY(findUniqueLine(lines, args.end_anchor, "end_anchor", path));
  if (end < start) {
    return Fail(
        Error::New(Sprintf("start_anchor appears after end_anchor (lines %d and %d)", start + 1, end + 1)));
  }
  int first = start, last = end;
  if (!args.inclusive) {
    if (start == end) {
      return Fail(
          Error::New(Sprintf("start_anchor and end_anchor match the same line in %s; with inclusive=false "
                             "there is nothing between "
                             "them to delete",
                             path)));
    }
    first = start + 1;
    last = end - 1;
  }
  if (first <= last && shouldValidateBraceCompleteDeletion(path)) {
    TRY(validateBraceCompleteDeletion(lines, first, last, path));
  }

  std::vector<std::string> kept;
  for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
    if (i < first || i > last) kept.push_back(lines[i]);
  }
  const std::string ending = crlf ? "\r\n" : "\n";
  std::string new_text = strings::Join(kept, ending);
  if (text.ends_with(ending) && !new_text.empty() && !new_text.ends_with(ending)) new_text += ending;
  return std::pair{diff::Build(path, text, new_text, "modify"), std::move(real)};
}

}  // namespace

bool shouldValidateBraceCompleteDeletion(std::string_view path) {
  static const std::set<std::string, std::less<>> kExtensions = {
      ".c",    ".h",    ".cc",   ".cs",   ".go",   ".hh",   ".js",    ".kt",    ".rs",    ".ts",  ".cjs",
      ".cpp",  ".hpp",  ".css",  ".cxx",  ".htm",  ".jsx",  ".kts",   ".mjs",   ".php",   ".tsx", ".vue",
      ".html", ".java", ".json", ".less", ".sass", ".scss", ".jsonc", ".swift", ".svelte"};
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return false;
  return kExtensions.contains(strings::ToLower(base.substr(dot)));
}

Error validateBraceCompleteDeletion(const std::vector<std::string>& lines, int first, int last,
                                    std::string_view path) {
  auto in = [&](int line) { return line >= first && line <= last; };
  for (const auto& pair : bracePairsByLine(lines)) {
    if (pair.open_line < 0 || pair.close_line < 0) continue;
    bool open_in = in(pair.open_line), close_in = in(pair.close_line);
    if (open_in == close_in) continue;
    if (open_in && pair.open_line == last) {
      return Error::New(
          Sprintf("end_anchor in %s appears to open a code block at line %d; delete_range would delete that "
                  "header but "
                  "leave its closing line %d outside the range. Use an end_anchor on the block's closing "
                  "line, or use "
                  "edit_file/multi_edit with the full exact block",
                  path, pair.open_line + 1, pair.close_line + 1));
    }
    if (open_in) {
      return Error::New(
          Sprintf("delete_range in %s would cut a code block: opening brace at line %d is deleted but its "
                  "closing brace at "
                  "line %d is kept. Choose anchors that include the whole block, or use edit_file/multi_edit "
                  "with the full "
                  "exact block",
                  path, pair.open_line + 1, pair.close_line + 1));
    }
    return Error::New(
        Sprintf("delete_range in %s would cut a code block: closing brace at line %d is deleted but its "
                "opening brace at "
                "line %d is kept. Choose anchors that include the whole block, or use edit_file/multi_edit "
                "with the full "
                "exact block",
                path, pair.close_line + 1, pair.open_line + 1));
  }
  return {};
}

ToolPtr NewDeleteRange(WriterTarget target) {
  return std::make_shared<DeleteRange>(std::move(target));
}

}  // namespace kestrune::tool::builtin
