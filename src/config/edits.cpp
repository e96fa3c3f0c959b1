// The line editor of project files.
#include "config/edits.h"

#include <algorithm>
#include <optional>

#include "base/strings.h"

namespace kestrune::config::detail {

using strings::TrimSpace;

namespace {

// Strips any mix of the two characters, so "a\r\n\n" becomes "a"; trailing blanks stay. The result
// is a view into s.
std::string_view TrimTrailingNewlines(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Offset of the first header line at or after line index from, or text.size().
struct HeaderAt {
  // An index into the span list, not a byte offset; LineStart turns it into one.
  size_t line = 0;
  tomlSectionHeader header;
};

// The list is in file order, which GroupEnd relies on when it walks forward to find where a group
// stops.
std::vector<HeaderAt> Headers(const std::vector<tomlLineSpan>& spans) {
  std::vector<HeaderAt> out;
  for (size_t i = 0; i < spans.size(); ++i) {
    tomlSectionHeader h;
    if (tomlEditSectionHeader(spans[i].text, &h)) out.push_back({i, h});
  }
  return out;
}

// Accepts the index one past the last line, which GroupEnd returns for a group that runs to the
// end of the text, and maps it to the text's size.
size_t LineStart(const std::vector<tomlLineSpan>& spans, size_t line, size_t text_size) {
  return line < spans.size() ? spans[line].start : text_size;
}

// The end (a line index) of the group that starts with header h at index k: for an
// array header, later same-named array headers and sub-tables of the name belong to
// it; a table ends at the next header of any kind.
size_t GroupEnd(const std::vector<HeaderAt>& headers, size_t k, bool group_subtables, size_t n_lines) {
  const tomlSectionHeader& h = headers[k].header;
  // The dot keeps neighbours apart: for "tools", "tools.search" has the prefix and "toolsx" does
  // not.
  const std::string prefix = h.name + ".";
  for (size_t j = k + 1; j < headers.size(); ++j) {
    const tomlSectionHeader& o = headers[j].header;
    // With grouping on, [[a]], [a.b], [[a]], [c] taken from the first header ends at [c]. With
    // grouping off the condition cannot hold, so the very next header ends the group.
    if (group_subtables && ((o.is_array && o.name == h.name) || strings::HasPrefix(o.name, prefix))) continue;
    return headers[j].line;
  }
  return n_lines;
}

}  // namespace

size_t tomlCommentStart(std::string_view line, int* bracket_delta) {
  int depth = 0;
  char quote = 0;
  // Declared outside the loop because its final value is the answer: still inside the line means
  // the loop stopped at a "#".
  size_t i = 0;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    if (quote) {
      // Only double-quoted strings have escapes. Skipping the next character keeps \" from closing
      // the string; a backslash at the very end pushes i past the size, which the comparison in
      // the return still treats as no comment.
      if (quote == '"' && c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '#') break;
    if (c == '"' || c == '\'') quote = c;
    // Quoted brackets never get here. "a = [1, {" gives 2, and a line that only closes brackets
    // gives a negative number.
    if (c == '[' || c == '{') ++depth;
    if (c == ']' || c == '}') --depth;
  }
  if (bracket_delta) *bracket_delta = depth;
  return i < line.size() ? i : std::string_view::npos;
}

int tomlBracketDelta(std::string_view line) {
  int depth = 0;
  tomlCommentStart(line, &depth);
  return depth;
}

// "a\nb" gives [0,2) and [2,3), and an empty text gives no spans. The spans are contiguous, so an
// edit can cut at any start or end and lose nothing. Their views point into text, which must
// outlive them.
std::vector<tomlLineSpan> tomlLineSpans(std::string_view text) {
  std::vector<tomlLineSpan> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back({start, end, text.substr(start, end - start)});
    start = end;
  }
  return out;
}

bool tomlEditSectionHeader(std::string_view line, tomlSectionHeader* header) {
  std::string_view t = TrimSpace(line);
  if (t.empty() || t.front() == '#') return false;
  if (size_t hash = t.find('#'); hash != std::string_view::npos) t = TrimSpace(t.substr(0, hash));
  tomlSectionHeader h;
  // Double brackets are tested first, since "[[a]]" also fits the single form and would be read as
  // a table named "[a]".
  if (t.size() >= 4 && strings::HasPrefix(t, "[[") && strings::HasSuffix(t, "]]")) {
    h.name = std::string(TrimSpace(t.substr(2, t.size() - 4)));
    h.is_array = true;
  } else if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
    h.name = std::string(TrimSpace(t.substr(1, t.size() - 2)));
  } else {
    return false;
  }
  if (h.name.empty()) return false;
  // Written only on success and only if asked for; callers that just need a yes or no pass
  // nullptr.
  if (header) *header = std::move(h);
  return true;
}

// Judges one line without knowing where it stands, so a caller scanning a whole file has to stop
// at the first header itself.
bool tomlTopLevelKey(std::string_view line, std::string* key) {
  std::string_view t = TrimSpace(line);
  if (t.empty() || t.front() == '#') return false;
  if (size_t hash = t.find('#'); hash != std::string_view::npos) t = TrimSpace(t.substr(0, hash));
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view k = TrimSpace(t.substr(0, eq));
  if (k.empty() || k.find('.') != std::string_view::npos) return false;
  if (key) *key = std::string(k);
  return true;
}

bool tomlBodyHasTopLevelKey(std::string_view text, std::string_view key) {
  for (const tomlLineSpan& s : tomlLineSpans(text)) {
    // Keys below a header belong to that table, so the search for a top-level key ends here.
    if (tomlEditSectionHeader(s.text, nullptr)) return false;
    std::string k;
    if (tomlTopLevelKey(s.text, &k) && k == key) return true;
  }
  return false;
}

bool tomlBodyHasSection(std::string_view text, std::string_view name) {
  for (const tomlLineSpan& s : tomlLineSpans(text)) {
    tomlSectionHeader h;
    if (tomlEditSectionHeader(s.text, &h) && h.name == name) return true;
  }
  return false;
}

std::vector<std::string> tomlSectionNames(std::string_view text) {
  std::vector<std::string> out;
  for (const tomlLineSpan& s : tomlLineSpans(text)) {
    tomlSectionHeader h;
    if (tomlEditSectionHeader(s.text, &h) && std::find(out.begin(), out.end(), h.name) == out.end()) {
      out.push_back(h.name);
    }
  }
  return out;
}

std::string replaceTOMLTopLevelField(std::string_view text, std::string_view key, std::string_view line) {
  const std::vector<tomlLineSpan> spans = tomlLineSpans(text);
  for (const tomlLineSpan& s : spans) {
    if (tomlEditSectionHeader(s.text, nullptr)) {
      // The key was not found above the first table. The new line has to go before the header,
      // because after it TOML would read the key as part of that table. The caller's line must
      // bring its own line break or it would run into the header.
      return std::string(text.substr(0, s.start)) + std::string(line) + std::string(text.substr(s.start));
    }
    std::string k;
    if (tomlTopLevelKey(s.text, &k) && k == key) {
      // Takes out the old line from start to end, its trailing comment and line break included.
      return std::string(text.substr(0, s.start)) + std::string(line) + std::string(text.substr(s.end));
    }
  }
  std::string out(text);
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += line;
  return out;
}

std::string replaceTOMLSection(std::string_view text, std::string_view name, std::string_view content) {
  const std::vector<tomlLineSpan> spans = tomlLineSpans(text);
  const std::vector<HeaderAt> headers = Headers(spans);
  // Array headers get the first pass and plain tables the second, so a name present in both forms
  // is replaced at its array group.
  for (int pass = 0; pass < 2; ++pass) {
    const bool want_array = pass == 0;
    for (size_t k = 0; k < headers.size(); ++k) {
      const tomlSectionHeader& h = headers[k].header;
      if (h.name != name || h.is_array != want_array) continue;
      const size_t begin = spans[headers[k].line].start;
      // For a plain table want_array is false, so [name.x] tables after it survive; an array group
      // is replaced together with its sub-tables.
      const size_t end = LineStart(spans, GroupEnd(headers, k, want_array, spans.size()), text.size());
      std::string out(text.substr(0, begin));
      if (want_array) {
        out += TrimTrailingNewlines(content);
        out += '\n';
      } else {
        out += content;
      }
      out += text.substr(end);
      return out;
    }
  }
  // No section of that name exists: the content goes to the end, set off by one blank line however
  // many line breaks the text ended with.
  std::string out(TrimTrailingNewlines(text));
  out += "\n\n";
  out += content;
  return out;
}

std::string removeTOMLSection(std::string_view text, std::string_view name) {
  return removeTOMLSectionWith(text, name, true);
}

std::string removeTOMLTable(std::string_view text, std::string_view name) {
  return removeTOMLSectionWith(text, name, false);
}

std::string removeTOMLSectionWith(std::string_view text, std::string_view name, bool with_subtables) {
  const std::vector<tomlLineSpan> spans = tomlLineSpans(text);
  const std::vector<HeaderAt> headers = Headers(spans);
  for (size_t k = 0; k < headers.size(); ++k) {
    const tomlSectionHeader& h = headers[k].header;
    if (h.name != name) continue;
    const size_t begin = spans[headers[k].line].start;
    // An array is removed as a whole group even when the caller asked to keep sub-tables.
    const bool group = with_subtables || h.is_array;
    const size_t end = LineStart(spans, GroupEnd(headers, k, group, spans.size()), text.size());
    // Drops the blank lines before the removed section and puts back one line break, so what
    // follows starts on its own line.
    std::string out(TrimTrailingNewlines(text.substr(0, begin)));
    out += '\n';
    out += text.substr(end);
    return out;
  }
  return std::string(text);
}

std::string mergeTOMLTopLevelFields(std::string_view text, std::string_view fields) {
  std::string out(text);
  for (const tomlLineSpan& s : tomlLineSpans(fields)) {
    std::string key;
    if (TrimSpace(s.text).empty() || !tomlTopLevelKey(s.text, &key)) continue;
    // Trimming and adding one break gives replaceTOMLTopLevelField the complete line it needs.
    // Each round works on the result of the last, so a repeated key ends with its last value, and
    // new keys keep their order before the first table.
    out = replaceTOMLTopLevelField(out, key, std::string(TrimSpace(s.text)) + "\n");
  }
  return out;
}

std::string mergeTOMLDelta(std::string_view text, std::string_view delta) {
  struct Section {
    std::string name;
    std::string content;
    bool is_array = false;
  };
  std::vector<Section> sections;
  std::string top;
  std::optional<Section> open;
  auto close = [&]() {
    if (!open) return;
    // Adjacent array tables of one name become one section, because replaceTOMLSection replaces
    // the whole group: applied singly, the second [[p]] would overwrite the first.
    if (open->is_array && !sections.empty() && sections.back().is_array &&
        sections.back().name == open->name) {
      sections.back().content += open->content;
    } else {
      sections.push_back(std::move(*open));
    }
    open.reset();
  };
  for (const tomlLineSpan& s : tomlLineSpans(delta)) {
    // Gives each line exactly one "\n", also when the delta uses "\r\n" or its last line has no
    // break.
    std::string line(TrimTrailingNewlines(s.text));
    line += '\n';
    tomlSectionHeader h;
    if (tomlEditSectionHeader(s.text, &h)) {
      close();
      open = Section{h.name, line, h.is_array};
    } else if (open) {
      open->content += line;
    } else if (!TrimSpace(line).empty()) {
      top += line;
    }
  }
  // No header follows the last section, so it is stored here.
  close();
  std::string out(text);
  if (!TrimSpace(top).empty()) out = mergeTOMLTopLevelFields(out, top + "\n");
  for (const Section& s : sections) out = replaceTOMLSection(out, s.name, s.content);
  return out;
}

}  // namespace kestrune::config::detail
