// A reply's text steps: a reply that is one fenced Markdown block loses its fence,
// long texts are cut into pieces within the platform's byte limit at the best break
// near each piece's end, and a passive reply is held to the platform's five messages.
// The text is walked by offsets, so a long reply splits in linear time.
#include <re2/re2.h>

#include <cstring>
#include <optional>

#include "base/format.h"
#include "base/strings.h"
#include "bot/qq/qq.h"
#include "textutil/graphemes.h"

namespace kestrune::bot::qq {

namespace {

constexpr std::string_view kBoundarySpace = " \t\r\n";

int LimitOr1500(int limit) {
  return limit <= 0 ? kMessageLimit : limit;
}

// Whether every byte is ASCII; eight at a time, since every piece of a long reply
// is checked.
bool IsASCII(std::string_view s) {
  uint64_t acc = 0;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    acc |= word;
  }
  for (; i < s.size(); ++i) acc |= static_cast<unsigned char>(s[i]);
  return (acc & 0x8080808080808080ULL) == 0;
}

// The longest prefix of whole clusters within limit bytes (the first cluster always),
// for a text longer than limit. Between two ASCII characters every position is a
// cluster boundary but the one inside CR LF, so an ASCII prefix followed by an ASCII
// byte needs no cluster walk; anything else (a mark that may join the last letter)
// takes the full walk.
size_t FitLength(std::string_view text, int limit) {
  const auto n = static_cast<size_t>(limit);
  if (text.size() > n && n > 1 && static_cast<unsigned char>(text[n]) < 0x80 && IsASCII(text.substr(0, n))) {
    return text[n - 1] == '\r' && text[n] == '\n' ? n - 1 : n;
  }
  return textutil::FitGraphemeBytes(text, limit).size();
}

// The last position at or after floor where mark starts within part.
std::optional<size_t> LastMarkFrom(std::string_view part, size_t floor, std::string_view mark) {
  const char c = mark[0];
  size_t end = part.size();  // search [floor, end)
  while (end > floor) {
    const void* hit = memrchr(part.data() + floor, c, end - floor);
    if (!hit) return std::nullopt;
    const size_t at = static_cast<const char*>(hit) - part.data();
    if (part.substr(at).starts_with(mark)) return at;
    // For a two-byte mark the occurrence may start one byte earlier.
    if (at > floor && part.substr(at - 1).starts_with(mark)) return at - 1;
    end = at;
  }
  return std::nullopt;
}

}  // namespace

std::string fitUTF8Slice(std::string_view text, int limit) {
  return textutil::FitGraphemeBytes(text, limit);
}

std::string normalizeQQMarkdownReply(const std::string& text) {
  static const RE2 kFenced(R"((?is)^```(?:markdown|md)\s*\r?\n([\s\S]*?)\r?\n```$)");
  const std::string_view trimmed = strings::TrimSpace(text);
  std::string body;
  if (RE2::PartialMatch(trimmed, kFenced, &body)) return body;
  return text;
}

size_t pickNaturalSplit(std::string_view part) {
  const size_t n = part.size();
  if (n == 0) return 0;
  // Only a mark that starts at or after six tenths counts, so nothing before is read.
  const size_t floor = n * 6 / 10;
  for (std::string_view mark : {std::string_view("\n\n"), std::string_view("\n"), std::string_view(" ")}) {
    if (auto at = LastMarkFrom(part, floor, mark)) return *at + mark.size();
  }
  return n;
}

std::vector<std::string> splitQQMessage(std::string_view text, int limit) {
  limit = LimitOr1500(limit);
  std::vector<std::string> pieces;
  pieces.reserve(text.size() / static_cast<size_t>(limit) + 1);
  std::string_view rest = text;
  while (rest.size() > static_cast<size_t>(limit)) {
    const std::string_view clipped = rest.substr(0, FitLength(rest, limit));
    const size_t cut = pickNaturalSplit(clipped);
    pieces.emplace_back(clipped.substr(0, cut));
    rest = strings::TrimLeft(rest.substr(cut), kBoundarySpace);
  }
  if (!rest.empty()) pieces.emplace_back(rest);
  return pieces;
}

bool qqUsesPassiveReplyLimit(std::string_view reply_id, std::string_view chat_type) {
  return !strings::TrimSpace(reply_id).empty() && (chat_type == "dm" || chat_type == "group");
}

std::vector<std::string> capQQPassiveReplyChunks(std::vector<std::string> chunks, std::string_view reply_id,
                                                 std::string_view chat_type) {
  if (!qqUsesPassiveReplyLimit(reply_id, chat_type)) return chunks;
  const size_t limit = chat_type == "dm" ? kPassiveReplyLimitDM : kPassiveReplyLimit;
  return capQQChunks(std::move(chunks), limit, limit);
}

std::string truncationNotice(size_t limit) {
  return Sprintf("\n\n[Truncated: QQ allows at most %d passive replies for one incoming message.]", limit);
}

std::vector<std::string> capQQChunks(std::vector<std::string> chunks, size_t left, size_t limit) {
  if (left == 0 || chunks.size() <= left) return chunks;
  chunks.resize(left);
  chunks.back() = fitQQChunkWithSuffix(chunks.back(), truncationNotice(limit), kMessageLimit);
  return chunks;
}

std::string fitQQChunkWithSuffix(std::string_view piece, std::string_view suffix, int limit) {
  limit = LimitOr1500(limit);
  if (suffix.size() >= static_cast<size_t>(limit)) return fitUTF8Slice(suffix, limit);
  const std::string head = fitUTF8Slice(piece, limit - static_cast<int>(suffix.size()));
  const std::string_view kept = strings::TrimRight(head, kBoundarySpace);
  if (!kept.empty()) return std::string(kept) + std::string(suffix);
  return std::string(strings::TrimLeft(fitUTF8Slice(suffix, limit), kBoundarySpace));
}

}  // namespace kestrune::bot::qq
