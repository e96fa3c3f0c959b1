/*
 * Decides whether a file's bytes can be cut into hunks, and turns edited text back into bytes of
 * the same format. exactUTF8 strips the mark and records the format, using detectEOL for the line
 * ends, but leaves carriage returns in the text. encodeEligibleText expects line feeds only, so
 * CRLF text must be reduced first, as withLineFeeds does.
 */
#include "provenance/text.h"

#include "base/strings.h"

namespace kestrune::provenance {
namespace {

constexpr std::string_view kUTF8Mark = "\xEF\xBB\xBF";

}  // namespace

std::expected<eligibleText, std::string_view> exactUTF8(std::string_view bytes) {
  // A UTF-16 mark is refused as such even when the rest happens to be valid UTF-8.
  if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
    return std::unexpected(std::string_view("unsupported-encoding"));
  }
  // NUL is valid UTF-8, so the validity check below would let it through.
  if (bytes.find('\0') != std::string_view::npos) return std::unexpected(std::string_view("binary"));
  eligibleText out;
  if (bytes.starts_with(kUTF8Mark)) {
    bytes.remove_prefix(kUTF8Mark.size());
    out.encoding = kEncodingUTF8BOM;
    out.bom = true;
  }
  // Valid UTF-8 is its own exact encoding, so the text written back is these bytes.
  if (!strings::ValidUTF8(bytes)) return std::unexpected(std::string_view("unsupported-encoding"));
  out.eol = detectEOL(bytes);
  if (out.eol == kEOLMixed) return std::unexpected(std::string_view("mixed-eol"));
  out.final_newline = bytes.ends_with('\n') || bytes.ends_with('\r');
  out.text = bytes;
  return out;
}

std::string_view detectEOL(std::string_view bytes) {
  size_t crlf = 0, lf = 0, cr = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
      ++crlf;
      // Steps over the line feed so that a pair is not counted again as a lone one.
      ++i;
    } else if (bytes[i] == '\n') {
      ++lf;
    } else if (bytes[i] == '\r') {
      ++cr;
    }
  }
  // The comparisons add up as 0 or 1: "a\r\nb\n" gives 2 and is mixed.
  if ((crlf > 0) + (lf > 0) + (cr > 0) > 1 || cr > 0) return kEOLMixed;
  if (crlf > 0) return kEOLCRLF;
  return lf > 0 ? kEOLLF : kEOLNone;
}

std::string encodeEligibleText(std::string_view text, const eligibleText& format) {
  std::string out;
  out.reserve(text.size() + (format.bom ? kUTF8Mark.size() : 0));
  if (format.bom) out += kUTF8Mark;
  if (format.eol != kEOLCRLF) return out += text;
  for (char c : text) {
    // Added without looking at what precedes it, so a pair already in text would come out as
    // "\r\r\n".
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string withLineFeeds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only the carriage return is skipped; the next pass copies the line feed. "a\r\nb\rc" becomes
    // "a\nb\rc".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

}  // namespace kestrune::provenance
