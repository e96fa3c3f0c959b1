/*
 * Reads and rewrites a directory's index line by line, telling entries from hand-written text by
 * whether indexNameOf finds a name. A change reads the entries into a map, edits it and passes it
 * to flushIndexIn, which reads the file again to place the lines. Nothing here takes a lock, so
 * the caller's has to span both reads and the write.
 */
#include "memory/index_file.h"

#include <re2/re2.h>

#include <set>

#include "base/filepath.h"
#include "base/strings.h"
#include "fileutil/atomic_write.h"
#include "fileutil/os_error.h"
#include "memory/paths.h"
#include "memory/text.h"
#include "pathaudit/pathaudit.h"

namespace kestrune::memory::detail {
namespace {

std::string indexPath(const std::string& dir) {
  return filepath::Join(dir, kIndexName);
}

}  // namespace

std::string indexNameOf(std::string_view line) {
  static const RE2 kIndexLine("(?m)^\\s*-\\s\\[.+?\\]\\(([^)]+)\\.md\\)\\s*—\\s.*$");
  std::string name;
  if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), kIndexLine, &name)) return "";
  return name;
}

// The shape has to keep matching indexNameOf's pattern, long dash included; a line it could not
// parse would pass for hand-written text and be added again on every reindex.
std::string indexLine(std::string_view title, std::string_view slug_name, std::string_view description) {
  return Sprintf("- [%s](%s.md) — %s", displayTitle(title, slug_name), slug_name, oneLine(description));
}

Result<std::vector<std::string>> readIndexLines(const std::string& dir) {
  auto text = pathaudit::ReadFile(indexPath(dir));
  if (!text) {
    if (fileutil::IsNotExist(text.error())) return std::vector<std::string>{};
    return Fail(text.error());
  }
  // The final newline ends the last line; it does not start an empty one.
  std::string_view body = strings::TrimRight(*text, "\n");
  if (body.empty()) return std::vector<std::string>{};
  std::vector<std::string> lines = strings::Split(body, "\n");
  for (std::string& line : lines) {
    // flushIndexIn joins with a bare "\n", so an index with "\r\n" endings comes out with "\n"
    // after a rewrite.
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  return lines;
}

Result<IndexLines> indexLinesExceptIn(const std::string& dir, std::string_view name) {
  IndexLines out;
  for (std::string& line : TRY(readIndexLines(dir))) {
    std::string line_name = indexNameOf(line);
    // With lines a1, b, a2, where a1 and a2 share a name, the map ends up holding a2, and
    // flushIndexIn then writes a2, b.
    if (!line_name.empty() && line_name != name) out[line_name] = std::move(line);
  }
  return out;
}

bool indexContainsIn(const std::string& dir, std::string_view name) {
  auto lines = readIndexLines(dir);
  // An unreadable index gives the same answer as one without the name.
  if (!lines) return false;
  for (const std::string& line : *lines) {
    if (indexNameOf(line) == name) return true;
  }
  return false;
}

Error flushIndexIn(const std::string& dir, const IndexLines& lines) {
  std::vector<std::string> old = TRY(readIndexLines(dir));
  std::vector<std::string> out;
  std::set<std::string, std::less<>> written;
  bool kept_text = false;
  for (std::string& line : old) {
    std::string name = indexNameOf(line);
    if (name.empty()) {
      kept_text = kept_text || !strings::TrimSpace(line).empty();
      out.push_back(std::move(line));
      continue;
    }
    auto it = lines.find(name);
    // A duplicate line of a name goes with the first one's replacement.
    if (it == lines.end() || !written.insert(name).second) continue;
    out.push_back(it->second);
    kept_text = true;
  }
  std::vector<std::string> added;
  for (const auto& [name, line] : lines) {
    if (!written.contains(name)) added.push_back(line);
  }
  // Only blank lines, or none, were carried over, so the index starts afresh under a heading. With
  // nothing to add as well, the text ends up empty and an empty file is written.
  if (!kept_text && !added.empty()) out = {"# Memory", ""};
  for (std::string& line : added) out.push_back(std::move(line));
  std::string text(strings::TrimRight(strings::Join(out, "\n"), "\n"));
  if (!text.empty()) text += "\n";
  return fileutil::AtomicWriteFile(indexPath(dir), text, 0644);
}

Error reindexIn(const std::string& dir, std::string_view name, std::string line) {
  IndexLines lines = TRY(indexLinesExceptIn(dir, name));
  lines[std::string(name)] = std::move(line);
  return flushIndexIn(dir, lines);
}

}  // namespace kestrune::memory::detail
