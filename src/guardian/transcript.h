// The evidence a reviewing model is shown of the main conversation: the entries it
// is made of, and the two ways they are written out, the whole transcript inside
// fixed token budgets or only the entries added since the last review.
//
//   auto entries = guardian::ExtractTranscript(session->Snapshot());
//   std::string full = guardian::FormatTranscript(entries);
//   std::string delta = guardian::formatDelta({entries.begin() + seen, entries.end()}, seen);
//
// Only these writers put a line starting with ">>>" into the evidence: a line of an
// entry that starts so (or with "[", like an entry head) is given a leading blank.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "provider/message.h"

namespace kestrune::guardian {

struct TranscriptEntry {
  std::string kind;  // "user", "assistant" or "tool"
  std::string text;

  bool operator==(const TranscriptEntry&) const = default;
};

// The evidence view of a conversation: user texts, assistant texts (or, for a reply
// that is only tool calls, one entry per call) and tool results; system messages and
// unknown roles are left out.
std::vector<TranscriptEntry> ExtractTranscript(const std::vector<provider::Message>& messages);

// The whole transcript between ">>> TRANSCRIPT START" and ">>> TRANSCRIPT END":
// the first user line always, then the other user lines newest first, then at most
// 40 more lines newest first, within 10,000 estimated tokens for user and assistant
// lines and 10,000 for tool lines; a note says when lines were left out.
std::string FormatTranscript(std::span<const TranscriptEntry> entries);

// The entries after the seen ones, numbered from seen + 1, without token budgets;
// empty for no entries.
std::string formatDelta(std::span<const TranscriptEntry> entries, int64_t seen);

// The larger of the code points and a quarter of the bytes (rounded up).
int64_t estimateTokens(std::string_view text);
// text whole when it fits budget tokens (or 4 bytes per token); else its head,
// "<truncated>" and its tail.
std::string truncateText(std::string_view text, int64_t budget);
// The first n code points, followed by "…" when text had more.
std::string firstRunesStr(std::string_view text, size_t n);
// Every line of text that starts with ">>>" or "[" gets a leading blank, so text can
// neither close the frame it is shown in nor pose as another entry.
std::string escapeFrameLines(std::string_view text);

}  // namespace kestrune::guardian
