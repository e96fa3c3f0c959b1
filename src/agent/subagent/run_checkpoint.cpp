/*
 * Recognises, validates and re-encodes the progress checkpoint a sub-agent may return instead of
 * an answer. Parsing checks the envelope first, then decodes the payload strictly, shortens its
 * texts and rejects empty or generic content. Each rejection gives the same default result, so a
 * caller learns that a checkpoint failed but not why. The fingerprint and the JSON are then made
 * from the normalized checkpoint.
 */
#include "agent/subagent/run_checkpoint.h"

#include <array>

#include "base/hash.h"
#include "base/json.h"
#include "base/strings.h"

namespace kestrune::agent {
namespace {

// Counted in code points, not bytes, so 500 Chinese characters fit whole.
constexpr size_t kMaxCheckpointChars = 500;
constexpr size_t kMaxCheckpointItems = 8;

// The first n code points of s.
std::string firstChars(std::string_view s, size_t n) {
  size_t pos = 0;
  // Advances by whole code points, so the cut never splits one: "更多" with n = 1 stops at byte 3 of
  // 6.
  for (size_t count = 0; pos < s.size() && count < n; ++count) pos += strings::DecodeRune(s, pos).size;
  return std::string(s.substr(0, pos));
}

std::string normalizeText(std::string_view s) { return firstChars(strings::TrimSpace(s), kMaxCheckpointChars); }

// White space collapsed to single blanks, ends trimmed, lower-cased.
std::string collapsedLower(std::string_view s) { return strings::ToLower(strings::Join(strings::Fields(s), " ")); }

// The strict decoding of the envelope's payload; false for anything but one object
// of the three keys with the right types.
bool decodeCheckpoint(std::string_view payload, SubagentCheckpoint* out) {
  auto doc = ParseJson(payload);
  if (!doc || !doc->is_object()) return false;
  // The helpers return an error that is true on failure, so a true result here means the payload
  // is refused.
  if (CheckKnownFields(*doc, {"current_findings", "remaining", "next_operations"})) return false;
  if (GetString(*doc, "current_findings", &out->current_findings)) return false;
  if (GetStrings(*doc, "remaining", &out->remaining)) return false;
  return !GetStrings(*doc, "next_operations", &out->next_operations);
}

bool anyGeneric(const std::vector<std::string>& items) {
  for (const auto& item : items) {
    if (isGenericCheckpointItem(item)) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> normalizeCheckpointItems(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  // The limit counts input positions, not kept items: blanks among the first 8 use up places, and
  // a ninth item is never looked at.
  for (size_t i = 0; i < items.size() && i < kMaxCheckpointItems; ++i) {
    std::string item = normalizeText(items[i]);
    if (!item.empty()) out.push_back(std::move(item));
  }
  return out;
}

bool isGenericCheckpointItem(std::string_view item) {
  // Entries must be lower case with single blanks, as they are compared with collapsed text. "Keep
  // WORKING" matches, while "continue with the parser" does not, because the whole item has to be
  // equal.
  static constexpr std::array<std::string_view, 9> kGeneric = {
      "continue", "more", "do more", "keep working", "continue working", "更多", "继续", "待继续", "继续工作"};
  std::string normalized = collapsedLower(item);
  for (auto g : kGeneric) {
    if (normalized == g) return true;
  }
  return false;
}

ParsedCheckpoint parseSubagentCheckpoint(std::string_view text) {
  std::string_view trimmed = strings::TrimSpace(text);
  // One of each tag, together with the position check below, rules out a second envelope and any
  // text around the only one.
  if (strings::Count(trimmed, kContinuationOpenTag) != 1 || strings::Count(trimmed, kContinuationCloseTag) != 1)
    return {};
  if (!strings::HasPrefix(trimmed, kContinuationOpenTag) || !strings::HasSuffix(trimmed, kContinuationCloseTag))
    return {};
  std::string_view payload = trimmed.substr(kContinuationOpenTag.size(), trimmed.size() -
                                                                             kContinuationOpenTag.size() -
                                                                             kContinuationCloseTag.size());
  SubagentCheckpoint cp;
  if (!decodeCheckpoint(strings::TrimSpace(payload), &cp)) return {};
  cp.current_findings = normalizeText(cp.current_findings);
  cp.remaining = normalizeCheckpointItems(cp.remaining);
  cp.next_operations = normalizeCheckpointItems(cp.next_operations);
  // Runs after normalization, so a list of nothing but blanks fails like an empty one.
  if (cp.current_findings.empty() || cp.remaining.empty() || cp.next_operations.empty()) return {};
  // One generic entry in either list spoils the whole checkpoint, even beside specific ones.
  if (anyGeneric(cp.remaining) || anyGeneric(cp.next_operations)) return {};
  return {std::move(cp), true};
}

std::string fingerprint(const SubagentCheckpoint& checkpoint) {
  std::vector<std::string> parts;
  // Case and spacing are levelled, so "Read  A.cpp" and "read a.cpp" give the same fingerprint;
  // the order of items still matters.
  for (const auto& item : checkpoint.remaining) parts.push_back(collapsedLower(item));
  for (const auto& item : checkpoint.next_operations) parts.push_back(collapsedLower(item));
  if (parts.empty()) return "";
  return Sha256Hex(strings::Join(parts, "\n"));
}

bool hasSubagentContinuationTag(std::string_view text) {
  // Either tag is enough, so a half-written envelope is treated as a malformed checkpoint and not
  // returned as the answer.
  return strings::Contains(text, kContinuationOpenTag) || strings::Contains(text, kContinuationCloseTag);
}

std::string checkpointJSON(const SubagentCheckpoint& checkpoint) {
  return MustMarshal(Json{{"current_findings", checkpoint.current_findings},
                          {"remaining", checkpoint.remaining},
                          {"next_operations", checkpoint.next_operations}});
}

}  // namespace kestrune::agent
