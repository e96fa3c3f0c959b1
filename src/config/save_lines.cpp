// The key-level line editor: an existing settings file changed only at the lines of
// the keys whose rendered value changed.
#include <map>
#include <optional>

#include "base/strings.h"
#include "config/edits.h"

namespace kestrune::config::detail {
namespace {

using strings::TrimSpace;

size_t Count(std::string_view s, std::string_view what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string_view::npos; at = s.find(what, at + what.size())) ++n;
  return n;
}

// The key of a "key = value" line as written (quotes kept, spaces around dots
// trimmed), or "" for anything else.
std::string LineKey(std::string_view line) {
  std::string_view t = TrimSpace(line);
  if (t.empty() || t.front() == '#' || t.front() == '[') return "";
  char quote = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '=') {
      return std::string(TrimSpace(t.substr(0, i)));
    }
  }
  return "";
}

// One key's lines: [first, end) line indexes of the spans, a value over several
// lines (an open array or table, a multi-line string) included.
size_t ValueEnd(const std::vector<tomlLineSpan>& spans, size_t first) {
  std::string_view line = spans[first].text;
  const std::string_view value = line.substr(line.find('=') + 1);
  size_t end = first + 1;
  for (std::string_view delim : {"\"\"\"", "'''"}) {
    if (Count(value, delim) % 2 == 0) continue;
    while (end < spans.size() && Count(spans[end].text, delim) % 2 == 0) ++end;
    return std::min(end + 1, spans.size());
  }
  for (int depth = tomlBracketDelta(value); depth > 0 && end < spans.size(); ++end)
    depth += tomlBracketDelta(spans[end].text);
  return end;
}

// The trailing comment of a one-line "key = value   # note" with the blanks before
// it, or "".
std::string_view TrailingComment(std::string_view line) {
  size_t start = tomlCommentStart(line);
  if (start == std::string_view::npos) return "";
  while (start > 0 && (line[start - 1] == ' ' || line[start - 1] == '\t')) --start;
  return strings::TrimRight(line.substr(start), "\r\n");
}

struct Rendered {
  std::map<std::string, std::map<std::string, std::string>> tables;  // name ("" top) -> key -> its lines
  std::map<std::string, std::string> arrays;                         // [[name]] groups, sub-tables included
};

Rendered Scan(std::string_view text) {
  Rendered out;
  const std::vector<tomlLineSpan> spans = tomlLineSpans(text);
  std::string table;
  std::optional<std::string> array;
  for (size_t i = 0; i < spans.size();) {
    tomlSectionHeader h;
    if (tomlEditSectionHeader(spans[i].text, &h)) {
      const bool in_group = array && ((h.is_array && h.name == *array) || h.name.starts_with(*array + "."));
      if (h.is_array || in_group) {
        if (!in_group) array = h.name;
        out.arrays[*array] += spans[i++].text;
        continue;
      }
      array.reset();
      table = h.name;
      out.tables[table];
      ++i;
      continue;
    }
    const std::string key = LineKey(spans[i].text);
    const size_t end = key.empty() ? i + 1 : ValueEnd(spans, i);
    std::string lines;
    for (size_t k = i; k < end; ++k) lines += spans[k].text;
    if (array) {
      out.arrays[*array] += lines;
    } else if (!key.empty()) {
      out.tables[table][key] = std::string(strings::TrimRight(lines, "\r\n")) + "\n";
    }
    i = end;
  }
  return out;
}

// Where a table's lines are in text: the header line (npos for the top level), the
// line after its last non-blank line, and its end.
struct TablePlace {
  size_t header = std::string::npos;
  size_t body_end = 0;
  size_t end = 0;
};

std::optional<TablePlace> FindTable(const std::vector<tomlLineSpan>& spans, const std::string& name) {
  TablePlace place;
  size_t begin = 0;
  if (!name.empty()) {
    for (begin = 0; begin < spans.size(); ++begin) {
      tomlSectionHeader h;
      if (tomlEditSectionHeader(spans[begin].text, &h) && !h.is_array && h.name == name) break;
    }
    if (begin == spans.size()) return std::nullopt;
    place.header = begin++;
  }
  place.end = begin;
  while (place.end < spans.size() && !tomlEditSectionHeader(spans[place.end].text, nullptr)) ++place.end;
  place.body_end = begin;
  for (size_t i = begin; i < place.end; ++i) {
    if (!TrimSpace(spans[i].text).empty()) place.body_end = i + 1;
  }
  return place;
}

bool TableHasKeys(std::string_view text, const std::string& table) {
  const std::vector<tomlLineSpan> spans = tomlLineSpans(text);
  const std::optional<TablePlace> place = FindTable(spans, table);
  if (!place) return false;
  for (size_t i = place->header + 1; i < place->end; ++i) {
    if (!LineKey(spans[i].text).empty()) return true;
  }
  return false;
}

std::string Splice(std::string_view text, const std::vector<tomlLineSpan>& spans, size_t from, size_t to,
                   std::string_view with) {
  auto offset = [&](size_t line) { return line < spans.size() ? spans[line].start : text.size(); };
  std::string before(text.substr(0, offset(from)));
  if (!before.empty() && before.back() != '\n' && !with.empty()) before += '\n';
  return before + std::string(with) + std::string(text.substr(offset(to)));
}

// The new lines of a key in place of old ones: a one-line value keeps the file's
// own trailing comment instead of the rendering's.
std::string Replacement(std::string_view old_lines, std::string_view rendered) {
  if (Count(old_lines, "\n") > 1 || Count(rendered, "\n") > 1) return std::string(rendered);
  const std::string_view note = TrailingComment(old_lines);
  std::string_view value = strings::TrimRight(rendered, "\r\n");
  if (const std::string_view own = TrailingComment(value); !own.empty()) value.remove_suffix(own.size());
  return std::string(value) + std::string(note) + "\n";
}

// Sets (rendered non-empty) or removes one key of a table.
std::string EditKey(std::string_view text, const std::string& table, const std::string& key,
                    std::string_view rendered) {
  const std::vector<tomlLineSpan> spans = tomlLineSpans(text);
  const std::optional<TablePlace> place = FindTable(spans, table);
  if (!place) {
    if (rendered.empty()) return std::string(text);
    std::string out(strings::TrimRight(text, "\r\n"));
    if (!out.empty()) out += "\n\n";
    return out + "[" + table + "]\n" + std::string(rendered);
  }
  const size_t begin = place->header == std::string::npos ? 0 : place->header + 1;
  for (size_t i = begin; i < place->end; ++i) {
    if (LineKey(spans[i].text) != key) continue;
    const size_t end = ValueEnd(spans, i);
    std::string old_lines;
    for (size_t k = i; k < end; ++k) old_lines += spans[k].text;
    return Splice(text, spans, i, end, rendered.empty() ? "" : Replacement(old_lines, rendered));
  }
  if (rendered.empty()) return std::string(text);
  return Splice(text, spans, place->body_end, place->body_end, rendered);
}

}  // namespace

std::string editChangedKeys(std::string_view existing, std::string_view rendered_before,
                            std::string_view rendered_after) {
  const Rendered before = Scan(rendered_before);
  const Rendered after = Scan(rendered_after);
  std::string text(existing);
  for (const auto& [table, keys] : before.tables) {
    auto now = after.tables.find(table);
    for (const auto& [key, line] : keys) {
      if (now == after.tables.end() || !now->second.contains(key)) text = EditKey(text, table, key, "");
    }
    // A table the rendering dropped may be an entry of a map (a language server):
    // left empty, its header alone would still make one.
    if (now == after.tables.end() && !table.empty() && !TableHasKeys(text, table))
      text = removeTOMLTable(text, table);
  }
  for (const auto& [table, keys] : after.tables) {
    auto was = before.tables.find(table);
    for (const auto& [key, line] : keys) {
      if (was != before.tables.end() && was->second.contains(key) && was->second.at(key) == line) continue;
      text = EditKey(text, table, key, line);
    }
  }
  for (const auto& [name, group] : before.arrays) {
    if (!after.arrays.contains(name)) text = removeTOMLSection(text, name);
  }
  for (const auto& [name, group] : after.arrays) {
    auto was = before.arrays.find(name);
    if (was == before.arrays.end() || was->second != group) text = replaceTOMLSection(text, name, group);
  }
  return text;
}

}  // namespace kestrune::config::detail
