/*
 * Encodes what a completion gate is told about a turn, and turns the run of its command into a
 * verdict. GateVerdict reads the run's flags and exit code in a fixed order; for exit 2 it hands
 * the trimmed stdout to parseCompletionFeedback, whose nullopt becomes a fail-open warning. No
 * state is kept between calls.
 */
#include "hook/completion.h"

#include "base/json.h"
#include "base/strings.h"
#include "tool/builtin/raw_json.h"

namespace kestrune::hook {
namespace {

namespace raw = tool::builtin;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at s[pos..pos+4), all before end, or -1.
int jsonHex4(std::string_view s, size_t pos, size_t end) {
  // end is exclusive, so four digits that stop right at it are still taken.
  if (pos + 4 > end) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + 4; ++i) {
    const int d = hexValue(s[i]);
    if (d < 0) return -1;
    // For "00e9" v goes 0, 0, 14, 233, which is 0xE9.
    v = v * 16 + d;
  }
  return v;
}

CompletionVerdict failOpen(std::string warning) {
  return {.action = std::string(kGateFailOpen), .feedback = "", .warning = std::move(warning)};
}

}  // namespace

namespace detail {

bool validJSONUnicodeString(std::string_view s) {
  // The size test comes first because a lone quote would pass as both the opening and the closing
  // one.
  if (s.size() < 2 || s.front() != '"' || s.back() != '"' || !strings::ValidUTF8(s)) return false;
  const size_t end = s.size() - 1;
  size_t i = 1;
  while (i < end) {
    if (s[i] != '\\') {
      // At least one byte is taken, so the loop always moves on.
      i += std::max<size_t>(1, strings::DecodeRune(s, i).size);
      continue;
    }
    if (i + 1 >= end) return false;
    if (s[i + 1] != 'u') {
      i += 2;
      continue;
    }
    const int v = jsonHex4(s, i + 2, end);
    // A low surrogate is legal only as the second half of a pair, which the branch below consumes.
    if (v < 0 || (v >= 0xDC00 && v <= 0xDFFF)) return false;
    if (v >= 0xD800 && v <= 0xDBFF) {
      if (i + 7 >= end || s[i + 6] != '\\' || s[i + 7] != 'u') return false;
      const int low = jsonHex4(s, i + 8, end);
      // The -1 for bad digits also falls below 0xDC00, so one test refuses both cases.
      if (low < 0xDC00 || low > 0xDFFF) return false;
      i += 12;
      continue;
    }
    i += 6;
  }
  return i == end;
}

std::optional<std::string> parseCompletionFeedback(std::string_view text) {
  if (!strings::ValidUTF8(text) || raw::ValidateRawJson(text)) return std::nullopt;
  if (raw::RawKindOf(text) != raw::RawKind::kObject) return std::nullopt;
  const std::vector<raw::RawMember> members = raw::RawObjectMembers(text);
  if (members.size() != 1 || members[0].key != "feedback") return std::nullopt;
  // Checked on the raw literal, because the escapes are gone once the value is decoded.
  if (!validJSONUnicodeString(members[0].value)) return std::nullopt;
  Result<Json> decoded = ParseJson(members[0].value);
  if (!decoded || !decoded->is_string()) return std::nullopt;
  const std::string& feedback = decoded->get_ref<const std::string&>();
  if (feedback.size() > kMaxFeedbackBytes) return std::nullopt;
  const std::string_view trimmed = strings::TrimSpace(feedback);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace detail

Result<std::string> EncodeCompletionPayload(const CompletionGatePayload& p) {
  Json doc = Json::object();
  doc["lastAssistantText"] = p.last_assistant;
  doc["visibleTurn"] = p.visible_turn;
  doc["workspaceRoot"] = p.workspace_root;
  doc["changedPaths"] = p.changed_paths;
  doc["pendingApproval"] = p.pending_approval;
  doc["runningJobs"] = p.running_jobs;
  return Marshal(doc);
}

CompletionVerdict GateVerdict(const SpawnResult& r) {
  if (r.spawn_err) return failOpen("CompletionGate command could not start; completion gate was skipped");
  if (r.timed_out) return failOpen("CompletionGate command timed out; completion gate was skipped");
  // Tested before truncation: a pass needs no output, so cut output does not spoil it.
  if (r.exit_code == 0) return {.action = std::string(kGatePass), .feedback = "", .warning = ""};
  if (r.truncated) return failOpen("CompletionGate output was truncated; completion gate was skipped");
  if (r.exit_code != 2) return failOpen("CompletionGate command failed; completion gate was skipped");
  std::optional<std::string> feedback = detail::parseCompletionFeedback(strings::TrimSpace(r.stdout_text));
  if (!feedback) return failOpen("CompletionGate returned invalid feedback; completion gate was skipped");
  return {.action = std::string(kGateIncomplete), .feedback = std::move(*feedback), .warning = ""};
}

}  // namespace kestrune::hook
