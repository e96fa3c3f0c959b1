/*
 * Recovers the user's own words from a stored message in two stages. Execution blocks are first
 * replaced by the request found in their JSON, pass after pass, because a request can itself hold
 * a block. Then the leading blocks of known kinds are measured one by one and erased together. The
 * order matters: a request put in place of its block may begin with a leading block, which the
 * second stage still removes.
 */
#include "agent/transcript/transient_blocks.h"

#include "base/json.h"
#include "base/strings.h"

namespace kestrune::agent {
namespace {

constexpr std::string_view kExecOpen = "<memory-compiler-execution>";
constexpr std::string_view kExecClose = "</memory-compiler-execution>";
// Each pass can uncover new blocks inside the requests it inserts, so this bounds the work. A
// block still left after the last pass is cut off with what follows it.
constexpr int kMaxUnwrapPasses = 24;

constexpr std::string_view kTransientKinds[] = {"response-language", "reasoning-language", "memory-update",
                                                "background-jobs",   "active-goal",        "hook-context",
                                                "capability-route",  "conversation-images"};

// The white space that may surround a block.
bool isBlockSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The length of one leading block of the eight kinds with the white space after it;
// 0 when text does not begin with one. A block ends only at its own closing tag: host
// text inside it (a hook's output naming another block's tag) must not end it early
// and be read back as the user's words.
size_t leadingBlockLength(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && isBlockSpace(text[at])) ++at;
  if (at >= text.size() || text[at] != '<') return 0;
  for (std::string_view kind : kTransientKinds) {
    if (text.substr(at + 1, kind.size()) != kind) continue;
    size_t open_end = at + 1 + kind.size();
    // The text ends right after the name, so the opening tag is incomplete and nothing is
    // stripped.
    if (open_end >= text.size()) return 0;
    // White space after the name means attributes, as in <hook-context id="7">; the tag then runs
    // to the next '>'.
    if (isBlockSpace(text[open_end])) {
      open_end = text.find('>', open_end);
      if (open_end == std::string_view::npos) return 0;
    } else if (text[open_end] != '>') {
      // The name only begins like this kind, as "memory-updates" does, so the other kinds are
      // tried.
      continue;
    }
    std::string close = "</" + std::string(kind) + ">";
    size_t end = text.find(close, open_end + 1);
    if (end == std::string_view::npos) return 0;
    end += close.size();
    while (end < text.size() && isBlockSpace(text[end])) ++end;
    // Counted from the start of text, leading white space included: "<active-goal>g</active-goal>
    // x" gives 13 + 1 + 14 + 1 = 29.
    return end;
  }
  return 0;
}

// Replaces every complete execution block once; false when nothing was replaced.
bool unwrapPass(std::string& text) {
  std::string out;
  size_t pos = 0;
  bool changed = false;
  for (;;) {
    size_t open = text.find(kExecOpen, pos);
    if (open == std::string::npos) break;
    size_t close = text.find(kExecClose, open + kExecOpen.size());
    // An unclosed block stays in the text for the caller to cut.
    if (close == std::string::npos) break;
    out.append(text, pos, open - pos);
    std::string_view inner(text.data() + open + kExecOpen.size(), close - open - kExecOpen.size());
    // The inserted request is not searched again in this pass, since pos moves on in the old text.
    // A block inside it waits for the next pass.
    out += detail::memoryCompilerSourceEvent(inner);
    pos = close + kExecClose.size();
    changed = true;
  }
  if (!changed) return false;
  out.append(text, pos);
  text = std::move(out);
  return true;
}

}  // namespace

namespace detail {

std::string memoryCompilerSourceEvent(std::string_view json_text) {
  auto parsed = ParseJson(strings::TrimSpace(json_text));
  // JSON that is an array, a string or a number carries no request.
  if (!parsed || !(parsed->is_object() || parsed->is_null())) return "";
  std::string top;
  std::string planner;
  if (GetString(*parsed, "source_event", &top)) return "";
  if (const Json* ir = FindKeyFold(*parsed, "planner_ir"); ir != nullptr && !ir->is_null()) {
    if (!ir->is_object() || GetString(*ir, "source_event", &planner)) return "";
  }
  std::string_view chosen = strings::TrimSpace(planner);
  // A planner request that is empty or blank gives way to the top-level one: "" and "  top  "
  // yield "top".
  if (chosen.empty()) chosen = strings::TrimSpace(top);
  return std::string(chosen);
}

std::string unwrapMemoryCompilerExecution(std::string_view text) {
  std::string out(text);
  for (int pass = 0; pass < kMaxUnwrapPasses; ++pass) {
    if (out.find(kExecOpen) == std::string::npos) break;
    // A pass that replaced nothing would only repeat itself.
    if (!unwrapPass(out)) break;
  }
  // Cuts from the first opening tag that is left, then drops the white space before it, so "keep
  // this  \n<memory-compiler-execution>..." becomes "keep this".
  if (size_t open = out.find(kExecOpen); open != std::string::npos) {
    out.resize(open);
    out = std::string(strings::TrimRightFunc(out, strings::IsSpace));
  }
  return out;
}

// The rest is a view into text, so text must outlive it. The opening tag is not checked; callers
// do that first.
TrimmedBlock trimLeadingTransientBlock(std::string_view text, std::string_view tag) {
  std::string close = "</" + std::string(tag) + ">";
  size_t at = text.find(close);
  if (at == std::string_view::npos) return {text, false};
  return {strings::TrimLeft(text.substr(at + close.size()), kBlockSpace), true};
}

bool hasLeadingInjectedBlock(std::string_view text, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  std::string_view rest = strings::TrimLeft(text, kBlockSpace);
  for (;;) {
    if (strings::HasPrefix(rest, open)) return strings::Contains(rest, close);
    std::string_view skip;
    for (std::string_view kind : {"response-language", "reasoning-language"}) {
      if (kind != tag && strings::HasPrefix(rest, "<" + std::string(kind) + ">")) skip = kind;
    }
    if (skip.empty()) {
      if (strings::HasPrefix(rest, "<memory-update>")) {
        skip = "memory-update";
      } else if (strings::HasPrefix(rest, "<background-jobs>")) {
        skip = "background-jobs";
      } else if (strings::HasPrefix(rest, "<hook-context")) {
        skip = "hook-context";
      } else {
        return false;
      }
    }
    auto trimmed = trimLeadingTransientBlock(rest, skip);
    // A block to be skipped that never closes hides whatever follows it, so the answer is no.
    if (!trimmed.found) return false;
    rest = trimmed.rest;
  }
}

}  // namespace detail

bool ContainsMemoryCompilerExecution(std::string_view text) {
  return text.find(kExecOpen) != std::string_view::npos;
}

std::string StripTransientUserBlocks(std::string_view text) {
  std::string out = detail::unwrapMemoryCompilerExecution(text);
  // Sums the lengths of consecutive blocks, so the text is erased once and not shifted for each
  // block.
  size_t strip = 0;
  while (size_t n = leadingBlockLength(std::string_view(out).substr(strip))) strip += n;
  out.erase(0, strip);
  return std::string(strings::TrimLeft(out, detail::kBlockSpace));
}

}  // namespace kestrune::agent
