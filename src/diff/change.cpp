#include "diff/change.h"

#include <unordered_map>

#include "diff/myers.h"

namespace kestrune::diff {
namespace detail {

SplitLines splitLines(std::string_view text) {
  SplitLines out;
  if (text.empty()) return out;
  if (text.ends_with('\n')) {
    out.ended_with_newline = true;
    text.remove_suffix(1);
  }
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.lines.push_back(text.substr(start));
      return out;
    }
    out.lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

}  // namespace detail

namespace {

size_t LineCount(std::string_view text) {
  return detail::splitLines(text).lines.size();
}

std::pair<int, int> tallyEdits(std::string_view old_text, const std::vector<Edit>& edits) {
  int added = 0, removed = 0;
  for (const Edit& e : edits) {
    added += static_cast<int>(LineCount(e.replacement));
    if (e.start <= e.end && e.end <= old_text.size()) {
      removed += static_cast<int>(LineCount(old_text.substr(e.start, e.end - e.start)));
    }
  }
  return {added, removed};
}

// Lines taken out of a multiset of the old lines: moved lines count neither way.
std::pair<int, int> approximateCounts(const std::vector<std::string_view>& old_lines,
                                      const std::vector<std::string_view>& new_lines) {
  std::unordered_map<std::string_view, int> pool;
  for (std::string_view l : old_lines) ++pool[l];
  int added = 0;
  for (std::string_view l : new_lines) {
    auto it = pool.find(l);
    if (it != pool.end() && it->second > 0) {
      --it->second;
    } else {
      ++added;
    }
  }
  int removed = 0;
  for (const auto& [line, n] : pool) removed += n;
  return {added, removed};
}

std::string OmittedNote(std::string_view why, int added, int removed) {
  return "(diff omitted: " + std::string(why) + " \xE2\x80\x94 +" + std::to_string(added) + " / -" +
         std::to_string(removed) + " lines)";
}

size_t CountHunks(std::string_view diff) {
  size_t n = 0;
  for (size_t pos = diff.find("\n@@ "); pos != std::string_view::npos; pos = diff.find("\n@@ ", pos + 1)) ++n;
  return n;
}

}  // namespace

Change BuildWithOptions(std::string_view path, std::string_view old_text, std::string_view new_text,
                        std::string_view kind, const BuildOptions& options) {
  const int context = options.context_lines < 0 ? 3 : options.context_lines;
  const std::string mode = options.mode.empty() ? "patch" : options.mode;
  const bool preview = mode == "preview";
  const std::string old_label =
      !options.old_label.empty() ? options.old_label : (preview ? "before/" : "a/") + std::string(path);
  const std::string new_label =
      !options.new_label.empty() ? options.new_label : (preview ? "after/" : "b/") + std::string(path);

  Change c;
  c.path = path;
  c.kind = kind;
  c.old_text = old_text;
  c.new_text = new_text;
  if (mode != "patch") c.mode = mode;
  if (old_text.find('\0') != std::string_view::npos || new_text.find('\0') != std::string_view::npos) {
    c.binary = true;
    return c;
  }
  if (old_text == new_text) return c;

  detail::SplitLines a = detail::splitLines(old_text);
  detail::SplitLines b = detail::splitLines(new_text);
  size_t prefix = 0;
  while (prefix < a.lines.size() && prefix < b.lines.size() && a.lines[prefix] == b.lines[prefix]) ++prefix;
  size_t suffix = 0;
  while (suffix < a.lines.size() - prefix && suffix < b.lines.size() - prefix &&
         a.lines[a.lines.size() - 1 - suffix] == b.lines[b.lines.size() - 1 - suffix]) {
    ++suffix;
  }
  const size_t window = (a.lines.size() - prefix - suffix) + (b.lines.size() - prefix - suffix);
  if (window > static_cast<size_t>(kMaxDiffWindowLines)) {
    auto [added, removed] = approximateCounts(a.lines, b.lines);
    c.added = added;
    c.removed = removed;
    c.diff = OmittedNote("change too large to render", added, removed);
    return c;
  }

  std::vector<Edit> edits = LineEdits(old_text, new_text);
  std::tie(c.added, c.removed) = tallyEdits(old_text, edits);
  auto unified = ToUnified(old_label, new_label, old_text, edits, context);
  if (!unified) {
    auto [added, removed] = approximateCounts(a.lines, b.lines);
    c.added = added;
    c.removed = removed;
    c.diff = OmittedNote("failed to render", added, removed);
    return c;
  }
  c.diff = std::move(*unified);
  c.hunks = static_cast<int>(CountHunks(c.diff));
  return c;
}

Change Build(std::string_view path, std::string_view old_text, std::string_view new_text,
             std::string_view kind) {
  return BuildWithOptions(path, old_text, new_text, kind, BuildOptions{});
}

void to_json(Json& j, const Change& c) {
  j = Json::object();
  j["path"] = c.path;
  j["kind"] = c.kind;
  j["old_text"] = c.old_text;
  j["new_text"] = c.new_text;
  j["added"] = c.added;
  j["removed"] = c.removed;
  j["diff"] = c.diff;
  j["binary"] = c.binary;
  if (!c.mode.empty()) j["mode"] = c.mode;
  if (c.hunks != 0) j["hunks"] = c.hunks;
}

Error ChangeFromJson(const Json& j, Change* c) {
  if (!j.is_object()) return ExpectType(j, Json::value_t::object, "Change");
  Change out;
  if (Error err = GetString(j, "path", &out.path)) return err;
  if (Error err = GetString(j, "kind", &out.kind)) return err;
  if (Error err = GetString(j, "old_text", &out.old_text)) return err;
  if (Error err = GetString(j, "new_text", &out.new_text)) return err;
  if (Error err = GetInt(j, "added", &out.added)) return err;
  if (Error err = GetInt(j, "removed", &out.removed)) return err;
  if (Error err = GetString(j, "diff", &out.diff)) return err;
  if (Error err = GetBool(j, "binary", &out.binary)) return err;
  if (Error err = GetString(j, "mode", &out.mode)) return err;
  if (Error err = GetInt(j, "hunks", &out.hunks)) return err;
  *c = std::move(out);
  return {};
}

}  // namespace kestrune::diff
