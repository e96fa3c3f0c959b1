#include "tool/builtin/grep_lines.h"

#include <cctype>
#include <cstdint>

#include "base/format.h"
#include "fileutil/encoding/encoding.h"
#include "tool/builtin/checked_file.h"
#include "tool/builtin/confine.h"
#include "tool/builtin/text_stream.h"

namespace kestrune::tool::builtin {
namespace {

namespace encoding = fileutil::encoding;

constexpr size_t kSniffBytes = 8192;
constexpr size_t kGrepLinesMaxLine = 1 << 20;  // longer lines end a file's search
constexpr size_t kBlock = 256 << 10;  // what is read before a block is searched

// A match of the pattern within a line is a match of the same bytes in a block of
// lines under multi-line mode, where "^", "$", "\b" and "\B" see a newline at the
// line's ends as they see a text's ends; so a block search finding nothing rules
// out every line. That fails for "\A" and "\z", which hold only at the block's
// ends, and for a flag group that may switch multi-line mode off.
bool blockSearchSound(std::string_view pattern) {
  if (pattern.find("\\A") != std::string_view::npos || pattern.find("\\z") != std::string_view::npos) {
    return false;
  }
  for (size_t at = pattern.find("(?"); at != std::string_view::npos; at = pattern.find("(?", at + 2)) {
    for (size_t i = at + 2;
         i < pattern.size() && (std::isalpha(static_cast<unsigned char>(pattern[i])) || pattern[i] == '-');
         ++i) {
      if (pattern[i] == '-') return false;
    }
  }
  return true;
}

size_t newlines(std::string_view text) {
  size_t n = 0;
  for (size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) ++n;
  return n;
}

// The search of one file's lines, a block at a time.
class LineSearch {
 public:
  LineSearch(const GrepMatcher& matcher, const std::string& shown, size_t max, std::vector<std::string>& out)
      : matcher_(matcher), shown_(shown), max_(max), out_(out) {}

  // False once the file's search is over: a line ended it or out is full.
  bool Block(std::string_view block) {
    size_t cut = block.size();
    bool last = false;
    if (size_t nul = block.find('\0'); nul != std::string_view::npos) {
      cut = nul == 0 ? 0 : lineStart(block, nul);
      last = true;
    }
    if (block.size() > kGrepLinesMaxLine) {
      for (size_t start = 0; start < cut;) {
        size_t nl = block.find('\n', start);
        size_t end = nl == std::string_view::npos ? block.size() : nl;
        if (end - start > kGrepLinesMaxLine) {
          cut = start;
          last = true;
          break;
        }
        start = end + 1;
      }
    }
    const std::string_view lines = block.substr(0, cut);
    const bool more = matcher_.block() != nullptr && lines.find('\r') == std::string_view::npos
                          ? scanBlock(lines)
                          : scanLines(lines);
    return more && !last;
  }

 private:
  static size_t lineStart(std::string_view text, size_t at) {
    size_t nl = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
    return nl == std::string_view::npos ? 0 : nl + 1;
  }

  // One line, number_ already counting it.
  bool line(std::string_view text) {
    if (!RE2::PartialMatch(text, matcher_.line())) return true;
    out_.push_back(Sprintf("%s:%d:%s", shown_, number_, text));
    return out_.size() < max_;
  }

  bool scanLines(std::string_view lines) {
    for (size_t start = 0; start < lines.size();) {
      size_t nl = lines.find('\n', start);
      size_t end = nl == std::string_view::npos ? lines.size() : nl;
      std::string_view text = lines.substr(start, end - start);
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      ++number_;
      if (!line(text)) return false;
      start = end + 1;
    }
    return true;
  }

  // Each block match names a line that may match; the lines before it cannot, as
  // the search found nothing that starts in them.
  bool scanBlock(std::string_view lines) {
    for (size_t pos = 0; pos < lines.size();) {
      re2::StringPiece found;
      if (!matcher_.block()->Match(lines, pos, lines.size(), RE2::UNANCHORED, &found, 1)) {
        number_ += static_cast<int64_t>(newlines(lines.substr(pos)));
        if (!lines.ends_with('\n')) ++number_;
        return true;
      }
      const size_t at = static_cast<size_t>(found.data() - lines.data());
      const size_t start = std::max(pos, lineStart(lines, at));
      if (start == lines.size()) {  // an empty match after the last newline
        number_ += static_cast<int64_t>(newlines(lines.substr(pos)));
        return true;
      }
      size_t end = lines.find('\n', at);
      if (end == std::string_view::npos) end = lines.size();
      number_ += static_cast<int64_t>(newlines(lines.substr(pos, start - pos))) + 1;
      if (!line(lines.substr(start, end - start))) return false;
      pos = end + 1;
    }
    return true;
  }

  const GrepMatcher& matcher_;
  const std::string& shown_;
  size_t max_;
  std::vector<std::string>& out_;
  int64_t number_ = 0;  // lines counted so far
};

// Feeds buf (already holding what was read, ended telling whether that was all)
// through fill to search a block of whole lines at a time; false when stopped.
bool searchBuffer(std::string& buf, bool ended, const std::function<Result<bool>(std::string&)>& fill,
                  LineSearch& search, const std::function<bool()>& stopped) {
  size_t want = kBlock;
  for (;;) {
    while (!ended && buf.size() < want) {
      auto more = fill(buf);
      if (!more) return true;  // a read failure ends the file as its end would
      ended = !*more;
    }
    const size_t nl = buf.rfind('\n');
    if (nl == std::string::npos && !ended) {
      if (buf.size() > kGrepLinesMaxLine) return true;
      want = buf.size() + kBlock;
      continue;
    }
    const size_t take = nl == std::string::npos || ended ? buf.size() : nl + 1;
    if (take == 0) return true;
    if (nl == std::string::npos && take > kGrepLinesMaxLine) return true;
    if (!search.Block(std::string_view(buf).substr(0, take))) return true;
    if (ended && take == buf.size()) return true;
    // Asked between blocks, so a file named alone is read at least that far.
    if (stopped()) return false;
    buf.erase(0, take);
    want = kBlock;
  }
}

}  // namespace

GrepMatcher::GrepMatcher(const std::string& pattern) : line_(pattern, RE2::Quiet) {
  if (auto top = OpenTopNoFollow()) top_ = std::move(*top);
  if (!blockSearchSound(pattern)) return;
  auto block = std::make_unique<RE2>("(?m)" + pattern, RE2::Quiet);
  if (block->ok()) block_ = std::move(block);
}

bool grepLines(GrepMatcher& matcher, const std::string& real, const std::string& path,
               const std::string& shown, size_t max, const std::function<bool()>& stopped,
               std::vector<std::string>& out) {
  // Regular files only, so a named pipe or a device cannot stall the walk.
  if (!matcher.top()) return true;
  auto file = openRegularFileFrom(*matcher.top(), real, path);
  if (!file) return true;
  std::string& buf = matcher.buffer();
  buf.clear();
  bool sniff_ended = false;
  while (!sniff_ended && buf.size() < kSniffBytes) {
    auto more = appendRead(*file, buf, kSniffBytes - buf.size());
    if (!more) return true;
    sniff_ended = !*more;
  }
  const std::string_view sniff = buf;
  const bool marked = (sniff.size() > 2 && sniff.starts_with("\xEF\xBB\xBF")) ||
                      sniff.starts_with("\xFF\xFE") || sniff.starts_with("\xFE\xFF");
  if (!marked && sniff.find('\0') != std::string_view::npos) return true;

  LineSearch search(matcher, shown, max, out);
  const encoding::Kind kind = encoding::Detect(wholeLines(sniff, sniff_ended));
  std::unique_ptr<ByteSource> source;
  if (kind == encoding::Kind::kUTF16LEBOM || kind == encoding::Kind::kUTF16BEBOM) {
    auto rest = readAllBounded(*file, path, kMaxTextFileBytes);
    if (!rest) return true;
    source = std::make_unique<StringSource>(encoding::Decode(std::string(sniff) + *rest, kind));
  } else if (kind == encoding::Kind::kGB18030) {
    source = std::make_unique<GB18030Source>(std::make_unique<FileSource>(&*file, std::string(sniff)));
  } else {
    // Raw bytes, read on into the buffer that holds the sniff.
    return searchBuffer(
        buf, sniff_ended, [&](std::string& b) { return appendRead(*file, b, kBlock); }, search, stopped);
  }
  std::string decoded;
  return searchBuffer(
      decoded, false, [&](std::string& b) { return source->Next(b); }, search, stopped);
}

}  // namespace kestrune::tool::builtin
