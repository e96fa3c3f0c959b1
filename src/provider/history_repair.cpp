/*
 * Checks a conversation in one read-only pass and, only if that fails, rebuilds it message by
 * message into a separate vector. The rebuild treats an assistant message with calls and the tool
 * messages directly behind it as one unit: names are filled in first, then arguments are closed,
 * and then the results are laid out, because placeholders and results copy the names of the
 * repaired calls. Calls and results are matched by id when the ids can tell the calls apart, and
 * by position otherwise. The JSON scanner decides which arguments need repair and also has the
 * last word on what the repair produced.
 */
#include "provider/history_repair.h"

#include <cstddef>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace kestrune::provider {

namespace {

// ---- JSON validity with Go's scanner rules ----

constexpr size_t kMaxJSONDepth = 10000;

bool IsWS(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The Scan functions below share this cursor: on success i stands just past what was read. After a
// failure i may have stopped midway, so the caller has to give up.
void SkipWS(std::string_view s, size_t& i) {
  while (i < s.size() && IsWS(s[i])) ++i;
}

// s[i] is the opening quote.
bool ScanString(std::string_view s, size_t& i) {
  ++i;
  while (i < s.size()) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the control check below,
    // so non-ASCII text would be refused.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      ++i;
      return true;
    }
    if (c < 0x20) return false;
    if (c == '\\') {
      if (++i >= s.size()) return false;
      char e = s[i];
      if (e == 'u') {
        // i stands on the 'u', so the four hex digits are at i+1 to i+4 and the last of them must
        // still be inside s.
        if (i + 4 >= s.size()) return false;
        for (int k = 1; k <= 4; ++k)
          if (!IsHex(s[i + k])) return false;
        i += 5;
        continue;
      }
      if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't')
        return false;
    }
    ++i;
  }
  return false;
}

bool ScanNumber(std::string_view s, size_t& i) {
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return false;
  // A leading zero ends the integer part. In "01" the 1 is left unread, and IsValidJSON then fails
  // on it as neither a comma, a closer nor the end.
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < s.size() && IsDigit(s[i])) ++i;
  } else {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || !IsDigit(s[i])) return false;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !IsDigit(s[i])) return false;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  return true;
}

bool ScanLiteral(std::string_view s, size_t& i, std::string_view word) {
  // substr shortens at the end of the text, so a cut-off "tru" simply compares unequal. It needs i
  // to be no greater than s.size().
  if (s.substr(i, word.size()) != word) return false;
  i += word.size();
  return true;
}

// After "{" or ",": a key, a colon, then a value follows.
bool ScanKey(std::string_view s, size_t& i) {
  SkipWS(s, i);
  if (i >= s.size() || s[i] != '"' || !ScanString(s, i)) return false;
  SkipWS(s, i);
  if (i >= s.size() || s[i] != ':') return false;
  ++i;
  return true;
}

// ---- repair ----

bool IsAssistantWithCalls(const Message& m) {
  return m.role == kRoleAssistant && !m.tool_calls.empty();
}

// The end (exclusive) of the run of tool messages that follows position i.
size_t ToolRunEnd(const std::vector<Message>& msgs, size_t i) {
  // Without tool messages the result is i + 1, an empty run.
  size_t j = i + 1;
  while (j < msgs.size() && msgs[j].role == kRoleTool) ++j;
  return j;
}

// Empty arguments pass although IsValidJSON refuses an empty text, so a call without arguments is
// not rewritten to "{}".
bool ArgsOK(const ToolCall& c) {
  return c.arguments.empty() || IsValidJSON(c.arguments);
}

// Accepts only runs where result k carries the id and name of call k. Session mode applies this
// too, so a transcript with results in another order is rebuilt, though the rebuild keeps that
// order. A tool message outside such a run fails strict mode alone.
bool tryNormalizeFastPath(const std::vector<Message>& msgs, bool strict) {
  size_t i = 0;
  while (i < msgs.size()) {
    const Message& m = msgs[i];
    if (IsAssistantWithCalls(m)) {
      size_t end = ToolRunEnd(msgs, i);
      if (end - (i + 1) != m.tool_calls.size()) return false;
      for (size_t k = 0; k < m.tool_calls.size(); ++k) {
        const ToolCall& c = m.tool_calls[k];
        const Message& r = msgs[i + 1 + k];
        if (c.name.empty() || r.tool_call_id != c.id || r.name != c.name || !ArgsOK(c)) return false;
      }
      i = end;
      continue;
    }
    if (m.role == kRoleTool && strict) return false;
    ++i;
  }
  return true;
}

// One empty or repeated id is enough to make the whole list pair by position, since a lookup by id
// could then give one result to two calls.
bool idDistinct(const std::vector<ToolCall>& calls) {
  std::unordered_set<std::string_view> seen;
  for (const ToolCall& c : calls) {
    if (c.id.empty() || !seen.insert(c.id).second) return false;
  }
  return true;
}

using ToolRun = std::pair<std::vector<Message>::const_iterator, std::vector<Message>::const_iterator>;

void backfillFromResults(std::vector<ToolCall>& out, ToolRun results) {
  if (idDistinct(out)) {
    std::unordered_map<std::string_view, std::string_view> names;
    for (auto it = results.first; it != results.second; ++it) {
      // Among results with the same id the last non-empty name wins.
      if (!it->name.empty()) names[it->tool_call_id] = it->name;
    }
    for (ToolCall& c : out) {
      if (!c.name.empty()) continue;
      if (auto f = names.find(c.id); f != names.end()) c.name = std::string(f->second);
    }
    return;
  }
  size_t n = static_cast<size_t>(results.second - results.first);
  for (size_t k = 0; k < out.size() && k < n; ++k) {
    if (out[k].name.empty()) out[k].name = (results.first + static_cast<ptrdiff_t>(k))->name;
  }
}

// The names the results give; a call that stays without one takes kUnnamedToolCall.
std::vector<ToolCall> backfillToolCallNames(const std::vector<ToolCall>& calls, ToolRun results) {
  std::vector<ToolCall> out = calls;
  bool all_named = true;
  for (const ToolCall& c : calls) all_named = all_named && !c.name.empty();
  if (all_named) return out;
  backfillFromResults(out, results);
  for (ToolCall& c : out) {
    if (c.name.empty()) c.name = std::string(kUnnamedToolCall);
  }
  return out;
}

// Must run after the names are settled only in so far as both edit the same copies; what matters
// is that it runs before they are stored in the assistant message.
void repairToolCallArgs(std::vector<ToolCall>& calls) {
  for (ToolCall& c : calls) {
    if (!ArgsOK(c)) c.arguments = detail::closeTruncatedJSON(c.arguments);
  }
}

Message Placeholder(const ToolCall& c) {
  Message m;
  m.role = std::string(kRoleTool);
  m.tool_call_id = c.id;
  m.name = c.name;
  m.content = std::string(kInterruptedToolResult);
  return m;
}

// Appends exactly one message per call, in call order, so a result is used only if some call asks
// for it.
void pairToolResults(const std::vector<ToolCall>& calls, ToolRun results, std::vector<Message>& out) {
  if (idDistinct(calls)) {
    std::unordered_map<std::string_view, const Message*> by_id;
    // A later result with the same id replaces the earlier one. The pointers lead into the input
    // list, which stays put while out grows.
    for (auto it = results.first; it != results.second; ++it) by_id[it->tool_call_id] = &*it;
    for (const ToolCall& c : calls) {
      auto f = by_id.find(c.id);
      if (f == by_id.end()) {
        out.push_back(Placeholder(c));
        continue;
      }
      out.push_back(*f->second);
      // The call's name replaces the stored one even when that was not empty, because the two must
      // agree.
      out.back().name = c.name;
    }
    return;
  }
  // By position, results past the last call are never reached: with two calls and three results
  // the third is dropped. The id is overwritten as well, since it played no part in the match.
  size_t n = static_cast<size_t>(results.second - results.first);
  for (size_t k = 0; k < calls.size(); ++k) {
    if (k >= n) {
      out.push_back(Placeholder(calls[k]));
      continue;
    }
    out.push_back(*(results.first + static_cast<ptrdiff_t>(k)));
    out.back().tool_call_id = calls[k].id;
    out.back().name = calls[k].name;
  }
}

void sessionToolResults(const std::vector<ToolCall>& calls, ToolRun results, std::vector<Message>& out) {
  size_t first = out.size();
  out.insert(out.end(), results.first, results.second);
  if (idDistinct(calls)) {
    std::unordered_map<std::string_view, std::string_view> names;
    for (const ToolCall& c : calls) names[c.id] = c.name;
    // Starts at first so that only this run's results are named; an earlier turn may have used the
    // same ids. A wrong but non-empty name stays.
    for (size_t k = first; k < out.size(); ++k) {
      auto f = names.find(out[k].tool_call_id);
      if (out[k].name.empty() && f != names.end()) out[k].name = std::string(f->second);
    }
    std::unordered_set<std::string_view> answered;
    for (auto it = results.first; it != results.second; ++it) answered.insert(it->tool_call_id);
    for (const ToolCall& c : calls) {
      if (!answered.contains(c.id)) out.push_back(Placeholder(c));
    }
    return;
  }
  // Only the number of results counts here: two calls and one result give one placeholder, for the
  // second call. Three results give none, and empty names on stored results stay empty.
  size_t n = static_cast<size_t>(results.second - results.first);
  for (size_t k = n; k < calls.size(); ++k) out.push_back(Placeholder(calls[k]));
}

void normalizeMessages(const std::vector<Message>& msgs, bool strict, std::vector<Message>& out) {
  out.clear();
  out.reserve(msgs.size());
  size_t i = 0;
  while (i < msgs.size()) {
    const Message& m = msgs[i];
    if (IsAssistantWithCalls(m)) {
      size_t end = ToolRunEnd(msgs, i);
      // These iterators point into msgs, so out has to be another vector; it was cleared above and
      // grows while they are in use.
      ToolRun run{msgs.begin() + static_cast<ptrdiff_t>(i + 1), msgs.begin() + static_cast<ptrdiff_t>(end)};
      std::vector<ToolCall> calls = backfillToolCallNames(m.tool_calls, run);
      repairToolCallArgs(calls);
      out.push_back(m);
      out.back().tool_calls = calls;
      if (strict) {
        pairToolResults(calls, run, out);
      } else {
        sessionToolResults(calls, run, out);
      }
      i = end;
      continue;
    }
    // Runs behind a calling assistant message were skipped with i = end, so a tool message seen
    // here answers no call.
    if (m.role == kRoleTool && strict) {
      ++i;
      continue;
    }
    out.push_back(m);
    ++i;
  }
}

// The result refers to one of the two arguments and lives no longer than it. When no repair is
// needed, repaired is not touched and may still hold the outcome of an earlier call.
const std::vector<Message>& Normalize(const std::vector<Message>& messages, std::vector<Message>* repaired,
                                      bool strict) {
  if (tryNormalizeFastPath(messages, strict)) return messages;
  normalizeMessages(messages, strict, *repaired);
  return *repaired;
}

std::vector<Message> NormalizeOwned(std::vector<Message> messages, bool strict) {
  if (tryNormalizeFastPath(messages, strict)) return messages;
  std::vector<Message> out;
  normalizeMessages(messages, strict, out);
  return out;
}

}  // namespace

// An explicit stack takes the place of recursion, so nesting costs heap memory, not call stack.
// For {"a":[1]} the outer loop pushes '{', reads the key, pushes '[' and reads 1; the inner loop
// then pops both and accepts because the text ends there.
bool IsValidJSON(std::string_view s) {
  std::vector<char> stack;  // '{' or '['
  size_t i = 0;
  SkipWS(s, i);
  for (;;) {
    // A value is expected at i.
    SkipWS(s, i);
    if (i >= s.size()) return false;
    char c = s[i];
    if (c == '{' || c == '[') {
      if (stack.size() >= kMaxJSONDepth) return false;
      stack.push_back(c);
      ++i;
      SkipWS(s, i);
      char close = c == '{' ? '}' : ']';
      // An empty container is closed here because the outer loop would insist on a value. It then
      // counts as a complete value itself.
      if (i < s.size() && s[i] == close) {
        ++i;
        stack.pop_back();
      } else {
        if (c == '{' && !ScanKey(s, i)) return false;
        continue;
      }
    } else if (c == '"') {
      if (!ScanString(s, i)) return false;
    } else if (c == 't') {
      if (!ScanLiteral(s, i, "true")) return false;
    } else if (c == 'f') {
      if (!ScanLiteral(s, i, "false")) return false;
    } else if (c == 'n') {
      if (!ScanLiteral(s, i, "null")) return false;
    } else if (c == '-' || IsDigit(c)) {
      if (!ScanNumber(s, i)) return false;
    } else {
      return false;
    }
    // After a complete value: close containers or move to the next element.
    for (;;) {
      SkipWS(s, i);
      if (stack.empty()) return i == s.size();
      if (i >= s.size()) return false;
      char top = stack.back();
      if (s[i] == ',') {
        ++i;
        if (top == '{' && !ScanKey(s, i)) return false;
        // Back to the outer loop, where a value is required; that is why "[1,]" fails.
        break;
      }
      if ((top == '{' && s[i] == '}') || (top == '[' && s[i] == ']')) {
        ++i;
        stack.pop_back();
        continue;
      }
      return false;
    }
  }
}

namespace detail {

// One pass records the open containers and whether the text ends inside a string; the end is then
// patched. For {"a":[1, the closers are "}]", the comma goes, and appending them in reverse gives
// {"a":[1]}.
std::string closeTruncatedJSON(std::string_view text) {
  std::string closers;  // innermost last
  bool in_string = false;
  bool escape = false;
  for (char c : text) {
    if (in_string) {
      if (escape) {
        escape = false;
      } else if (c == '\\') {
        escape = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '{':
        closers.push_back('}');
        break;
      case '[':
        closers.push_back(']');
        break;
      case '}':
      case ']':
        // The kind of bracket is not compared; a mismatch is left for IsValidJSON to refuse.
        if (!closers.empty()) closers.pop_back();
        break;
      default:
        break;
    }
  }
  std::string out(text);
  // A lone backslash at the end would escape the quote added next and leave the string open.
  if (in_string && escape) out.pop_back();
  if (in_string) out.push_back('"');
  // A string closed just above now ends in a quote, so a comma or colon inside it is not mistaken
  // for a dangling one.
  size_t end = out.size();
  while (end > 0 &&
         (out[end - 1] == ' ' || out[end - 1] == '\t' || out[end - 1] == '\r' || out[end - 1] == '\n'))
    --end;
  if (end > 0 && out[end - 1] == ',') {
    out.resize(end - 1);
  } else if (end > 0 && out[end - 1] == ':') {
    out.resize(end);
    out += "null";
  }
  out.append(closers.rbegin(), closers.rend());
  if (IsValidJSON(out)) return out;
  return "{}";
}

}  // namespace detail

const std::vector<Message>& NormalizeMessages(const std::vector<Message>& messages,
                                              std::vector<Message>* repaired) {
  return Normalize(messages, repaired, true);
}

std::vector<Message> NormalizeMessages(std::vector<Message> messages) {
  return NormalizeOwned(std::move(messages), true);
}

const std::vector<Message>& SanitizeToolPairing(const std::vector<Message>& messages,
                                                std::vector<Message>* repaired) {
  return NormalizeMessages(messages, repaired);
}

const std::vector<Message>& NormalizeSessionMessages(const std::vector<Message>& messages,
                                                     std::vector<Message>* repaired) {
  return Normalize(messages, repaired, false);
}

std::vector<Message> NormalizeSessionMessages(std::vector<Message> messages) {
  return NormalizeOwned(std::move(messages), false);
}

}  // namespace kestrune::provider
