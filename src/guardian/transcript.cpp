/*
 * Turns a conversation into text evidence of limited size. ExtractTranscript reduces messages to
 * entries of kind user, assistant or tool. That list goes to FormatTranscript, which renders the
 * entries, picks lines by budget and prints the picked ones in their old order, or to formatDelta,
 * which prints what it is given with a cut per entry. Both build their lines through entryLine,
 * where the escaping happens. Nothing is remembered between calls, so the caller carries the count
 * of entries already seen.
 */
#include "guardian/transcript.h"

#include <algorithm>

#include "base/strings.h"

namespace kestrune::guardian {
namespace {

// The two line limits go to truncateText, which lets 4 bytes per token through: a plain ASCII tool
// text of 4,000 bytes stays whole and then costs a little over 4,000 of the tool budget.
constexpr int64_t kToolLineTokens = 1000;
constexpr int64_t kOtherLineTokens = 2000;
constexpr int64_t kSharedBudget = 10000;
constexpr int64_t kToolBudget = 10000;
constexpr size_t kRecentLines = 40;
constexpr size_t kCallArgumentRunes = 500;
constexpr size_t kDeltaRunes = 2000;
constexpr std::string_view kTruncated = "<truncated>";

struct rendered {
  std::string text;
  size_t index = 0;
  int64_t toks = 0;
  bool user = false;
  bool tool = false;
};

// Byte offset just past the first n code points of text.
size_t runeOffset(std::string_view text, size_t n) {
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < text.size(); i++) pos += strings::DecodeRune(text, pos).size;
  return pos;
}

// "[n] kind: text", written straight: it runs for every entry of a long conversation.
std::string entryLine(size_t number, const TranscriptEntry& e, std::string_view text) {
  std::string line = "[" + std::to_string(number) + "] ";
  line += e.kind;
  line += ": ";
  line += escapeFrameLines(text);
  return line;
}

// The cost is measured on the finished line, with its head and the blanks that escaping adds,
// because that is what gets printed. It is taken before the text is moved into the list.
std::vector<rendered> renderTranscript(std::span<const TranscriptEntry> entries) {
  std::vector<rendered> lines;
  lines.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); i++) {
    const TranscriptEntry& e = entries[i];
    const bool tool = e.kind == "tool";
    std::string text = entryLine(i + 1, e, truncateText(e.text, tool ? kToolLineTokens : kOtherLineTokens));
    int64_t toks = estimateTokens(text);
    lines.push_back({std::move(text), i, toks, e.kind == "user", tool});
  }
  return lines;
}

// Which lines the budgets keep (by position), as the lead comment of FormatTranscript says.
std::vector<bool> selectLines(const std::vector<rendered>& lines) {
  std::vector<bool> kept(lines.size(), false);
  int64_t shared = kSharedBudget, tool = kToolBudget;
  std::vector<size_t> users;
  for (size_t i = 0; i < lines.size(); i++)
    if (lines[i].user) users.push_back(i);
  auto keepShared = [&](size_t i) {
    // A line too big for what is left is passed over without ending the walk, so a smaller and
    // older one can still fit.
    if (lines[i].toks > shared) return;
    shared -= lines[i].toks;
    kept[i] = true;
  };
  if (!users.empty()) {
    kept[users.front()] = true;  // the request that started it all, whatever it costs
    // Escaping can lengthen a line past the whole budget, which leaves shared below zero; then no
    // other user or assistant line fits.
    shared -= lines[users.front()].toks;
  }
  if (users.size() > 1) keepShared(users.back());
  for (size_t k = users.size(); k-- > 0;)
    if (!kept[users[k]]) keepShared(users[k]);
  size_t recent = 0;
  // Passed-over lines do not count toward the forty. User lines are skipped even when unkept,
  // since they had their turn above.
  for (size_t i = lines.size(); i-- > 0 && recent < kRecentLines;) {
    if (kept[i] || lines[i].user) continue;
    int64_t& budget = lines[i].tool ? tool : shared;
    if (lines[i].toks > budget) continue;
    budget -= lines[i].toks;
    kept[i] = true;
    recent++;
  }
  return kept;
}

}  // namespace

std::string escapeFrameLines(std::string_view text) {
  const bool risky_start = text.starts_with('[') || text.starts_with(">>>");
  if (!risky_start && text.find_first_of("\n\r") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  bool line_start = true;
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (line_start && (c == '[' || text.substr(i).starts_with(">>>"))) out.push_back(' ');
    out.push_back(c);
    // A lone carriage return also starts a line, since a reader may show it as one.
    line_start = c == '\n' || c == '\r';
  }
  return out;
}

int64_t estimateTokens(std::string_view text) {
  const auto runes = static_cast<int64_t>(strings::RuneCount(text));
  const auto quarter = static_cast<int64_t>((text.size() + 3) / 4);
  return std::max(runes, quarter);
}

std::string truncateText(std::string_view text, int64_t budget) {
  if (estimateTokens(text) <= budget || static_cast<int64_t>(text.size()) <= 4 * budget)
    return std::string(text);
  // Budget 1000 gives c = 4000 - 11 = 3989, a head of 3989 / 8 = 498 code points and a tail of
  // (4000 - 1994 - 11) / 4 = 498. Even at 4 bytes per code point that is 3984 + 11 bytes, still
  // within 4000.
  const int64_t c = 4 * budget - static_cast<int64_t>(kTruncated.size());
  if (c <= 0) return std::string(kTruncated);
  const size_t runes = strings::RuneCount(text);
  const size_t head = std::min(runes, static_cast<size_t>(c / 8));
  int64_t tail_wanted = (4 * budget - c / 2 - static_cast<int64_t>(kTruncated.size())) / 4;
  size_t tail = std::min(runes - head, static_cast<size_t>(std::max<int64_t>(tail_wanted, 0)));
  const size_t head_end = runeOffset(text, head);
  const size_t tail_start = runeOffset(text, runes - tail);
  std::string out(text.substr(0, head_end));
  out += kTruncated;
  out += text.substr(tail_start);
  return out;
}

std::string firstRunesStr(std::string_view text, size_t n) {
  const size_t end = runeOffset(text, n);
  if (end >= text.size()) return std::string(text);
  return std::string(text.substr(0, end)) + "…";
}

std::vector<TranscriptEntry> ExtractTranscript(const std::vector<provider::Message>& messages) {
  std::vector<TranscriptEntry> out;
  for (const auto& m : messages) {
    const std::string_view content = strings::TrimSpace(m.content);
    if (m.role == provider::kRoleUser) {
      if (!content.empty()) out.push_back({"user", std::string(content)});
    } else if (m.role == provider::kRoleTool) {
      if (!content.empty()) out.push_back({"tool", "tool " + m.name + " result: " + std::string(content)});
    } else if (m.role == provider::kRoleAssistant) {
      // A reply with text gives no entries for its calls. The test is on the untrimmed content, so
      // calls are listed when the content is wholly empty.
      if (!m.content.empty()) {
        if (!content.empty()) out.push_back({"assistant", std::string(content)});
        continue;
      }
      for (const auto& call : m.tool_calls)
        out.push_back(
            {"tool", "tool " + call.name + " call: " + firstRunesStr(call.arguments, kCallArgumentRunes)});
    }
  }
  return out;
}

std::string FormatTranscript(std::span<const TranscriptEntry> entries) {
  std::string out = ">>> TRANSCRIPT START\n";
  if (entries.empty()) {
    out += "<no retained transcript entries>\n>>> TRANSCRIPT END\n";
    return out;
  }
  const std::vector<rendered> lines = renderTranscript(entries);
  const std::vector<bool> kept = selectLines(lines);
  bool omitted = false;
  for (size_t i = 0; i < lines.size(); i++) {
    // Line numbers were set before the selection, so a gap in them shows where entries are
    // missing.
    if (!kept[i]) {
      omitted = true;
      continue;
    }
    out += lines[i].text;
    out += '\n';
  }
  out += ">>> TRANSCRIPT END\n";
  if (omitted) out += "\nSome conversation entries were omitted.\n";
  return out;
}

std::string formatDelta(std::span<const TranscriptEntry> entries, int64_t seen) {
  if (entries.empty()) return "";
  std::string out = ">>> TRANSCRIPT DELTA START\n";
  for (size_t i = 0; i < entries.size(); i++) {
    // With seen = 3 the first entry is numbered 4, continuing the count of the full transcript;
    // seen must therefore be the number of entries before this span.
    out +=
        entryLine(static_cast<size_t>(seen) + i + 1, entries[i], firstRunesStr(entries[i].text, kDeltaRunes));
    out += '\n';
  }
  out += ">>> TRANSCRIPT DELTA END\n";
  return out;
}

}  // namespace kestrune::guardian
