/*
 * Shrinks old, large tool results in a session's transcript to stubs, keeping part of the text
 * (snip) or none of it (prune). maintainStaleToolResults works on a snapshot: it picks candidates,
 * archives their full content, rewrites them and only then hands the messages back to the session.
 * The stubs are also input: a later prune parses a snipped stub for its original size and archive
 * path. The stub wording and the parsing functions therefore have to change together.
 */
#include "agent/stale_results.h"

#include <algorithm>
#include <charconv>

#include "agent/agent_steps.h"
#include "agent/compaction_archive.h"
#include "agent/compaction_plan.h"
#include "base/format.h"
#include "base/strings.h"

namespace kestrune::agent {
namespace {

// The parsers below search for this phrase, while the snip format strings spell it out themselves,
// so the two must stay identical.
constexpr std::string_view kBytesArchivedTo = " bytes archived to ";

bool continuationByte(char c) {
  // UTF-8 continuation bytes lie in 0x80 to 0xBF. The cast matters where char is signed, since
  // those bytes would compare as negative.
  auto b = static_cast<unsigned char>(c);
  return b >= 0x80 && b <= 0xBF;
}

// The offset just after the n-th newline (n >= 1); content.size() + 1 when there are fewer.
size_t afterNewline(std::string_view content, int64_t n) {
  size_t pos = 0;
  for (int64_t i = 0; i < n; ++i) {
    size_t nl = content.find('\n', pos);
    // One past the size, so that a caller subtracting 1 to drop the newline gets the whole
    // content.
    if (nl == std::string_view::npos) return content.size() + 1;
    pos = nl + 1;
  }
  return pos;
}

std::string snipLines(std::string_view content, std::string_view name, std::string_view archive, int64_t head,
                      int64_t tail, int64_t lines) {
  std::string_view head_text = head > 0 ? content.substr(0, afterNewline(content, head) - 1) : "";
  // The caller ensures head + tail < lines, so this newline exists and the offset stays within the
  // content. With 100 lines and a head and tail of 40, the tail begins after newline 60 and 20
  // lines are omitted.
  std::string_view tail_text = tail > 0 ? content.substr(afterNewline(content, lines - tail)) : "";
  return Sprintf(
      "%s%s, %d bytes archived to %s; showing first %d lines and last %d lines]\n%s\n[... %d lines "
      "omitted ...]\n%s",
      kSnippedMarker, name, content.size(), archive, head, tail, head_text, lines - head - tail, tail_text);
}

std::string snipBytes(std::string_view content, std::string_view name, std::string_view archive,
                      const tool::SnipHint& hint) {
  auto size = static_cast<int64_t>(content.size());
  // The head gets at most half of the content and the tail at most a quarter, so something is left
  // out even under generous hints. For 2000 bytes with hints of 10000 and 2000, the head is 1000,
  // the tail 500 and 500 are omitted. Negative hints become 0.
  int64_t head_budget = std::clamp<int64_t>(hint.head_chars, 0, size / 2);
  int64_t tail_budget = std::clamp<int64_t>(hint.tail_chars, 0, size / 4);
  auto head_end = static_cast<size_t>(head_budget);
  while (head_end > 0 && continuationByte(content[head_end])) --head_end;
  // The head end moved back and the tail start moves forward, so neither cut leaves part of a
  // UTF-8 character in the stub.
  auto tail_begin = static_cast<size_t>(size - tail_budget);
  while (tail_begin < content.size() && continuationByte(content[tail_begin])) ++tail_begin;
  int64_t omitted = std::max<int64_t>(0, size - head_budget - tail_budget);
  return Sprintf(
      "%s%s, %d bytes archived to %s; single large line truncated]\n%s\n[... %d bytes omitted ...]\n%s",
      kSnippedMarker, name, size, archive, content.substr(0, head_end), omitted, content.substr(tail_begin));
}

std::string_view orNotArchived(std::string_view archive) {
  return archive.empty() ? kNotArchived : archive;
}

}  // namespace

bool shouldMaintainToolResult(MaintainMode mode, const provider::Message& m) {
  // An elided stub is final and is not rewritten again in either mode.
  if (m.role != provider::kRoleTool || strings::HasPrefix(m.content, kElidedMarker)) return false;
  bool snipped = strings::HasPrefix(m.content, kSnippedMarker);
  if (mode == MaintainMode::kSnip) return m.content.size() >= kMinMaintainBytes && !snipped;
  // A snipped stub qualifies for pruning whatever its size, whereas snip mode leaves it alone.
  return snipped || m.content.size() >= kMinMaintainBytes;
}

std::string rewriteToolResult(MaintainMode mode, std::string_view archive, const tool::SnipHint& hint,
                              const provider::Message& m) {
  return mode == MaintainMode::kSnip ? snipToolResult(archive, hint, m) : pruneToolResult(archive, m);
}

std::string snipToolResult(std::string_view archive, const tool::SnipHint& hint, const provider::Message& m) {
  auto lines = static_cast<int64_t>(std::count(m.content.begin(), m.content.end(), '\n')) + 1;
  int64_t head = std::max<int64_t>(hint.head, 0);
  int64_t tail = std::max<int64_t>(hint.tail, 0);
  // Cutting by lines works only if some would be left out. With a head of 80 and a tail of 12, a
  // result of 100 lines drops 8, while one of 50 lines goes to snipBytes. A trailing newline
  // counts as starting one more line.
  if (head + tail < lines) return snipLines(m.content, m.name, orNotArchived(archive), head, tail, lines);
  return snipBytes(m.content, m.name, orNotArchived(archive), hint);
}

std::string pruneToolResult(std::string_view archive, const provider::Message& m) {
  // For a snipped stub, the path and size it already names are carried over, because they describe
  // the full text and not the stub.
  std::string path = originalToolArchive(m.content);
  if (path.empty()) path = std::string(orNotArchived(archive));
  return Sprintf("%s%s, %d bytes archived to %s; re-run the tool if the data is needed again]", kElidedMarker,
                 m.name, originalToolBytes(m.content), path);
}

int64_t originalToolBytes(std::string_view content) {
  auto own = static_cast<int64_t>(content.size());
  if (!strings::HasPrefix(content, kSnippedMarker)) return own;
  std::string_view rest = content.substr(kSnippedMarker.size());
  size_t at = rest.find(kBytesArchivedTo);
  if (at == std::string_view::npos) return own;
  // The size is the last word before the phrase: "bash, 5000 bytes archived to" gives 5000. If it
  // does not parse completely as a positive number, the content's own length is used.
  std::vector<std::string> words = strings::Fields(rest.substr(0, at));
  if (words.empty()) return own;
  const std::string& word = words.back();
  int64_t n = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), n);
  if (ec != std::errc() || end != word.data() + word.size() || n <= 0 || word[0] == '+') return own;
  return n;
}

std::string originalToolArchive(std::string_view content) {
  if (!strings::HasPrefix(content, kSnippedMarker)) return "";
  size_t at = content.find(kBytesArchivedTo);
  if (at == std::string_view::npos) return "";
  std::string_view rest = content.substr(at + kBytesArchivedTo.size());
  // The path ends at the first semicolon, which both snip formats place right after it.
  size_t semicolon = rest.find(';');
  if (semicolon == std::string_view::npos) return "";
  std::string_view path = strings::TrimSpace(rest.substr(0, semicolon));
  return path == kNotArchived ? "" : std::string(path);
}

// A tool's own hint wins over the defaults. A name with no registered tool is treated as
// read-only.
tool::SnipHint TurnEngine::snipStrategyFor(std::string_view name) const {
  auto tools = Tools();
  tool::ToolPtr t = tools ? tools->Get(name) : nullptr;
  if (t == nullptr) return kReadOnlySnipHint;
  if (const auto* hinter = tool::As<tool::SnipHinter>(*t)) return hinter->SnipHint();
  return t->ReadOnly() ? kReadOnlySnipHint : kWriterSnipHint;
}

Result<PruneStats> TurnEngine::SnipStaleToolResults() {
  return maintainStaleToolResults(MaintainMode::kSnip);
}

Result<PruneStats> TurnEngine::PruneStaleToolResults() {
  return maintainStaleToolResults(MaintainMode::kPrune);
}

Result<PruneStats> TurnEngine::maintainStaleToolResults(MaintainMode mode) {
  PruneStats stats;
  SessionPtr session = Session();
  if (settings_.context_window <= 0 || session == nullptr) return stats;
  Messages messages = session->Snapshot();
  CompactionPlan plan = planCompaction(messages, 1, compactionBudget());
  if (!plan.ok) {
    int64_t end = static_cast<int64_t>(messages.size()) - settings_.recent_keep;
    // Without a compaction plan, snipping stops, while pruning falls back to everything between
    // the first message and the recent tail. With 30 messages and recent_keep at 10, that is
    // indexes 1 to 19. The test for end < 1 also keeps a negative value out of the unsigned cast.
    if (mode == MaintainMode::kSnip || end < 1) return stats;
    plan.start = 1;
    plan.end = static_cast<size_t>(end);
  }
  std::vector<size_t> candidates;
  for (size_t i = plan.start; i < plan.end; ++i) {
    const provider::Message& m = messages[i];
    if (!shouldMaintainToolResult(mode, m)) continue;
    if ((settings_.keep_policy & kKeepErrors) != 0 && isErrorMessage(m)) continue;
    candidates.push_back(i);
  }
  if (candidates.empty()) return stats;
  if (!settings_.archive_dir.empty()) {
    Messages archived;
    for (size_t i : candidates) {
      // A snipped stub's full text went to an archive when it was snipped.
      if (mode == MaintainMode::kPrune && strings::HasPrefix(messages[i].content, kSnippedMarker)) continue;
      archived.push_back(messages[i]);
    }
    if (!archived.empty()) {
      auto path = archiveMessages(settings_.archive_dir, archived);
      // Archiving comes before any rewriting, so on failure the session still holds its full
      // results.
      if (!path) return Fail(Errorf("archive: %w", path.error()));
      stats.archive = *path;
    }
  }
  for (size_t i : candidates) {
    provider::Message& m = messages[i];
    std::string content = rewriteToolResult(mode, stats.archive, snipStrategyFor(m.name), m);
    if (content == m.content) continue;
    // The signed casts let a stub longer than the text it replaces count as a negative saving.
    stats.saved_chars += static_cast<int64_t>(m.content.size()) - static_cast<int64_t>(content.size());
    ++stats.results;
    m.content = std::move(content);
  }
  // The session is replaced only if some result changed, so a pass without effect leaves it
  // untouched.
  if (stats.results > 0) session->ReplaceRewrite(std::move(messages));
  return stats;
}

}  // namespace kestrune::agent
