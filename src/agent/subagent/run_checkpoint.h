// The progress checkpoint with which a renewable sub-agent asks for another bounded
// tranche instead of answering: a JSON object between "<subagent-continuation>" and
// "</subagent-continuation>", alone in the answer. Parsing normalises the entries
// (trimmed, at most 500 characters, at most the first 8 of each list, blanks dropped)
// and accepts only checkpoints whose findings and lists say something specific.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrune::agent {

inline constexpr std::string_view kContinuationOpenTag = "<subagent-continuation>";
inline constexpr std::string_view kContinuationCloseTag = "</subagent-continuation>";

struct SubagentCheckpoint {
  std::string current_findings;
  std::vector<std::string> remaining;
  std::vector<std::string> next_operations;

  bool operator==(const SubagentCheckpoint&) const = default;
};

struct ParsedCheckpoint {
  SubagentCheckpoint checkpoint;  // empty unless valid
  bool valid = false;
};
ParsedCheckpoint parseSubagentCheckpoint(std::string_view text);

// The first 8 entries, trimmed and cut to 500 characters, empty ones dropped.
std::vector<std::string> normalizeCheckpointItems(const std::vector<std::string>& items);

// "continue", "more", "keep working" and the like, in English or Chinese.
bool isGenericCheckpointItem(std::string_view item);

// SHA-256 (hex) over the collapsed, lower-cased entries of both lists; the findings
// are left out, so a checkpoint that only rewords them is a repeat. "" without
// entries.
std::string fingerprint(const SubagentCheckpoint& checkpoint);

// Either tag anywhere in the text.
bool hasSubagentContinuationTag(std::string_view text);

// Compact JSON with the keys in field order and <, > and & escaped.
std::string checkpointJSON(const SubagentCheckpoint& checkpoint);

}  // namespace kestrune::agent
