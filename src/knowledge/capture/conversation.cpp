/*
 * Turns a conversation into canonical Markdown and then locates pieces of it by byte offset. The
 * message list kept by the first step is the input of the evidence step, which searches a
 * snapshot's content for those contents in the same order, so the snapshot has to hold text built
 * from that list. Local copies of message text are tied to guards, so early error returns clear
 * them too. Offsets are half-open byte ranges, and line numbers are derived from them by counting
 * line feeds.
 */
#include "knowledge/capture/conversation.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "i18n/shown.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"

namespace kestrune::knowledge::capture {

namespace {

// Wipes one owned buffer on every way out of the scope that made it.
class ConversationWipe {
 public:
  // Holds references, so the observer and the buffer must both outlive it. Declare it right after
  // the buffer: locals are destroyed in reverse order, so the bytes are cleared while the string
  // still exists.
  ConversationWipe(const ByteClearObserver& observer, std::string& bytes)
      : observer_(observer), bytes_(bytes) {}
  ConversationWipe(const ConversationWipe&) = delete;
  ConversationWipe& operator=(const ConversationWipe&) = delete;
  ~ConversationWipe() { clearOwnedBytes(observer_, bytes_); }

 private:
  const ByteClearObserver& observer_;
  std::string& bytes_;
};

}  // namespace

std::string normalizeSpeakerRole(std::string_view role) {
  return strings::ToLower(strings::TrimSpace(role));
}

// The comparison is exact, so the role must go through normalizeSpeakerRole first; a raw "USER" is
// refused here.
bool validMessageSpeakerRole(std::string_view role) {
  return role == "user" || role == "assistant";
}

Result<CanonicalConversation> canonicalConversationContentObserved(
    std::string_view title, std::span<const ConversationMessage> messages,
    const ByteClearObserver& observer) {
  CanonicalConversation out;
  // The kept copies belong to the caller only once the call succeeds.
  bool handed_over = false;
  // Declared after out, so it runs while out.messages is still alive. It covers the copies already
  // pushed; a copy still in the loop's own variable has to be cleared by the loop before it
  // leaves.
  struct KeptWipe {
    const ByteClearObserver& observer;
    std::vector<ConversationMessage>& kept;
    const bool& handed_over;
    ~KeptWipe() {
      if (handed_over) return;
      for (ConversationMessage& m : kept) clearOwnedBytes(observer, m.content);
    }
  } kept_wipe{observer, out.messages, handed_over};
  std::set<std::string, std::less<>> seen;
  for (const ConversationMessage& m : messages) {
    ConversationMessage kept{std::string(strings::TrimSpace(m.message_id)), normalizeSpeakerRole(m.role),
                             std::string(strings::TrimSpace(m.content))};
    if (!validMessageSpeakerRole(kept.role) || kept.message_id.empty() || kept.content.empty()) {
      clearOwnedBytes(observer, kept.content);
      continue;
    }
    // Ids enter the set after the drop test, so a dropped message may share an id with a kept one.
    // Two kept messages with one id fail the whole call, even when their contents are equal.
    if (!seen.insert(kept.message_id).second) {
      clearOwnedBytes(observer, kept.content);
      return Fail(Error::New("knowledge conversation contains duplicate message identity"));
    }
    out.messages.push_back(std::move(kept));
  }
  // A title alone does not make a conversation; an empty input and one whose messages were all
  // dropped end here alike.
  if (out.messages.empty()) {
    return Fail(
        Error::New("knowledge conversation requires authoritative visible user or assistant messages"));
  }
  std::string buf;
  ConversationWipe wipe(observer, buf);
  buf += "# ";
  buf += coalesce({title, i18n::text::kStoredConversationTitle.zh});
  buf += "\n\n";
  for (const ConversationMessage& m : out.messages) {
    // Only the two storable roles got past the loop above, so anything that is not "user" is
    // "assistant".
    buf += m.role == "user" ? "## User" : "## Assistant";
    buf += "\n\n";
    buf += m.content;
    buf += "\n\n";
  }
  // A copy, not a move: moving would hand the buffer to the caller and leave the guard nothing to
  // clear.
  out.text.assign(buf);
  handed_over = true;
  return out;
}

Result<std::vector<EvidenceSpan>> conversationMessageEvidence(std::span<const ConversationMessage> messages,
                                                              const Snapshot& snapshot,
                                                              const ByteClearObserver& observer) {
  std::vector<EvidenceSpan> out;
  if (messages.empty()) return out;
  std::string content(snapshot.content);
  ConversationWipe wipe_content(observer, content);
  // The cursor keeps equal messages apart. With title "T" and two messages "same", the first is
  // found at 14..18 and the second search starts at 18, giving 34..38.
  size_t cursor = 0;
  for (const ConversationMessage& m : messages) {
    std::string text(m.content);
    ConversationWipe wipe_text(observer, text);
    const size_t at = content.find(text, cursor);
    if (at == std::string::npos)
      return Fail(Error::New("canonical conversation message is unavailable in snapshot"));
    const size_t end = at + text.size();
    cursor = end;
    EvidenceSpan e;
    // The offsets are part of the id, so its inputs differ between spans even where the text is
    // the same, and the same snapshot and messages give the same inputs again.
    e.id = stableID("evidence", {snapshot.id, m.message_id, Sprintf("%d:%d", at, end)});
    e.snapshot_id = snapshot.id;
    e.structure_path = "message/" + m.message_id;
    e.start = static_cast<int64_t>(at);
    e.end = static_cast<int64_t>(end);
    const LineRange lines = lineRangeForBytes(content, e.start, e.end);
    e.line_start = lines.first;
    e.line_end = lines.last;
    e.message_id = m.message_id;
    e.speaker_role = m.role;
    e.span_hash = hashBytes(text);
    out.push_back(std::move(e));
  }
  return out;
}

Result<Selection> resolveSelection(std::string_view content, std::string_view selected) {
  std::string_view trimmed = strings::TrimSpace(selected);
  // A blank selection takes the content untrimmed and skips the uniqueness test, so it also
  // succeeds on empty content, as 0..0.
  if (trimmed.empty()) return Selection{std::string(content), 0, static_cast<int64_t>(content.size())};
  const size_t at = content.find(trimmed);
  if (at == std::string_view::npos)
    return Fail(Error::New("selected text is not present in the message snapshot"));
  const size_t end = at + trimmed.size();
  // The second search starts where the first match ends, so overlapping repeats do not count: "aa"
  // in "aaa" is accepted at 0..2, while "ab" in "abxab" is refused.
  if (content.find(trimmed, end) != std::string_view::npos) {
    return Fail(Error::New("selected text occurs more than once; save a longer unique passage"));
  }
  return Selection{std::string(trimmed), static_cast<int64_t>(at), static_cast<int64_t>(end)};
}

LineRange lineRangeForBytes(std::string_view buf, int64_t start, int64_t end) {
  const int64_t len = static_cast<int64_t>(buf.size());
  // Clamping comes before the iterator arithmetic, which would be undefined outside the buffer. An
  // end before the start is raised to it, making an empty range.
  start = std::clamp<int64_t>(start, 0, len);
  end = std::clamp<int64_t>(std::max(end, start), 0, len);
  const auto first = buf.begin();
  const int64_t before = std::count(first, first + start, '\n');
  const int64_t inside = std::count(first + start, first + end, '\n');
  return LineRange{1 + before, 1 + before + inside};
}

}  // namespace kestrune::knowledge::capture
