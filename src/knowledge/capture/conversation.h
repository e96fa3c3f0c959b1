// A conversation as stored knowledge: the one canonical Markdown text a conversation
// capture becomes, one evidence span per kept message inside it, and the placing of
// a selection and of line numbers inside captured text. Every byte copy of message
// text is wiped (shown to the service's byte-clear observer first) on every way out.
//
//   auto conv = TRY(canonicalConversationContentObserved(title, messages, service.byteClearObserver));
//   auto spans = TRY(conversationMessageEvidence(conv.messages, snapshot, service.byteClearObserver));
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "knowledge/capture/records.h"
#include "knowledge/records.h"
#include "knowledge/service.h"

namespace kestrune::knowledge::capture {

// The role trimmed and lower-cased.
std::string normalizeSpeakerRole(std::string_view role);
// Whether a normalised role may be stored as a message's speaker.
bool validMessageSpeakerRole(std::string_view role);

struct CanonicalConversation {
  std::string text;
  std::vector<ConversationMessage> messages;  // retained, trimmed and normalised
};
// The canonical text of a conversation: "# title" (or "Kestrune 会话") and, per kept
// user or assistant message, its heading and trimmed content, each followed by two
// line feeds. Messages without id, content or a storable role are dropped.
Result<CanonicalConversation> canonicalConversationContentObserved(
    std::string_view title, std::span<const ConversationMessage> messages, const ByteClearObserver& observer);

// One span per message, found in order in the snapshot's content, each search
// starting where the previous message ended.
Result<std::vector<EvidenceSpan>> conversationMessageEvidence(std::span<const ConversationMessage> messages,
                                                              const Snapshot& snapshot,
                                                              const ByteClearObserver& observer);

struct Selection {
  std::string text;
  int64_t start = 0;
  int64_t end = 0;
};
// Where the trimmed selection stands in content (a blank one is all of it); it must
// occur exactly once.
Result<Selection> resolveSelection(std::string_view content, std::string_view selected);

struct LineRange {
  int64_t first = 1;
  int64_t last = 1;
};
// The 1-based lines that bytes [start, end) of buf touch, the range clamped to buf.
LineRange lineRangeForBytes(std::string_view buf, int64_t start, int64_t end);

}  // namespace kestrune::knowledge::capture
