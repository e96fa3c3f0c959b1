// The texts of a compaction: the instructions and transcript rendering the summariser
// gets, the summary message that replaces the folded messages, and the mechanical
// digest used when no summary could be had.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/transcript/storage_equal.h"
#include "provider/message.h"

namespace kestrune::agent {

// The summariser's system message (without a focus).
extern const std::string_view kCompactionSummaryPrompt;

// The prompt with "Additional focus ..." and the trimmed focus appended when it is not blank.
std::string summaryInstructions(std::string_view focus);
// The folded messages as the summariser reads them: roles, contents and call
// outlines; reasoning and images are left out.
std::string renderTranscript(const Messages& messages);
// "(no arguments)", "(N bytes)" for arguments that are not a JSON object, else
// "{a, b} (2 keys)": the sorted keys, never the values.
std::string summarizeToolArgs(std::string_view args);
std::string mechanicalFoldDigest(int64_t folded, std::string_view archive_path);

// The user message standing for the folded history.
provider::Message compactionSummaryMessage(std::string_view summary);
// A message with role and content alone.
provider::Message contentMessage(std::string_view role, std::string content);

}  // namespace kestrune::agent
