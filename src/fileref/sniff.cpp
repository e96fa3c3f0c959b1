/*
 * Names the type of a block of bytes by trying rules in a fixed order, the first match winning:
 * HTML tags, the masked signatures, the MP4 box, then a scan for binary bytes. DetectContentType
 * cuts the data to the window before any rule sees it, so the matchers need only check lengths
 * against what they are given. Data that no rule claims is text or binary depending on that last
 * scan.
 */
#include "fileref/sniff.h"

#include <array>
#include <cctype>

namespace kestrune::fileref {
namespace {

// The bytes that count as white space before a markup signature.
bool IsWS(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// The binary data bytes of the table's "text or binary" rule.
bool IsBinaryByte(unsigned char c) {
  // Tab, line feed, form feed, carriage return and escape (0x1b) fall in the gaps and count as
  // text, as do all bytes from 0x7f up, so UTF-8 sequences do not make data binary.
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

// mask and pattern must have equal length, because the mask is indexed by pattern position. Where
// a mask byte is zero the pattern byte must be zero too, or the row can never match.
struct Masked {
  std::string_view mask, pattern;
  bool skip_ws;
  std::string_view type;
};

bool MatchMasked(std::string_view data, const Masked& m) {
  size_t i = 0;
  if (m.skip_ws) {
    while (i < data.size() && IsWS(static_cast<unsigned char>(data[i]))) ++i;
  }
  data.remove_prefix(i);
  // Masked-out bytes count towards the length: FE FF alone is too short for the four-byte UTF-16
  // row.
  if (data.size() < m.pattern.size()) return false;
  for (size_t k = 0; k < m.pattern.size(); ++k) {
    // The mask is applied to the data only. In the RIFF rows bytes 4 to 7 become zero, so any size
    // stored there matches.
    if ((static_cast<unsigned char>(data[k]) & static_cast<unsigned char>(m.mask[k])) !=
        static_cast<unsigned char>(m.pattern[k])) {
      return false;
    }
  }
  return true;
}

// "<TAG" followed by a space or ">", any case, after leading white space.
bool MatchHTML(std::string_view data, std::string_view tag) {
  size_t i = 0;
  while (i < data.size() && IsWS(static_cast<unsigned char>(data[i]))) ++i;
  data.remove_prefix(i);
  // One byte more than the tag is needed for the terminator, so "<B" at the very end of the data
  // is no match.
  if (data.size() < tag.size() + 1) return false;
  for (size_t k = 0; k < tag.size(); ++k) {
    unsigned char c = static_cast<unsigned char>(data[k]);
    // Only the data is converted, so the tags in the table must be written in upper case.
    if (std::toupper(c) != static_cast<unsigned char>(tag[k])) return false;
  }
  // The terminator keeps short tags from matching longer ones: "<BR>" fails for "<B", as "R"
  // follows, and matches "<BR".
  char end = data[tag.size()];
  return end == ' ' || end == '>';
}

constexpr std::array<std::string_view, 17> kHTMLTags = {
    "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
    "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};

using namespace std::string_view_literals;
// The sv suffix keeps zero bytes inside the patterns, where a plain literal would end at the
// first. Literals are split before "AIFF" and "AVI " because "A" is a hex digit and would be read
// as part of the \x00 escape.
const Masked kMasked[] = {
    {"\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true, "text/xml; charset=utf-8"},
    {"\xFF\xFF\xFF\xFF\xFF"sv, "%PDF-"sv, false, "application/pdf"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "%!PS-Adobe-"sv, false, "application/postscript"},
    {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
    {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, false, "text/plain; charset=utf-16le"},
    {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, false, "text/plain; charset=utf-8"},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x01\x00"sv, false, "image/x-icon"},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x02\x00"sv, false, "image/x-icon"},
    {"\xFF\xFF"sv, "BM"sv, false, "image/bmp"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF87a"sv, false, "image/gif"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF89a"sv, false, "image/gif"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv, false,
     "image/webp"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "\x89PNG\x0D\x0A\x1A\x0A"sv, false, "image/png"},
    {"\xFF\xFF\xFF"sv, "\xFF\xD8\xFF"sv, false, "image/jpeg"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "FORM\x00\x00\x00\x00"
     "AIFF"sv,
     false, "audio/aiff"},
    {"\xFF\xFF\xFF"sv, "ID3"sv, false, "audio/mpeg"},
    {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, false, "application/ogg"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, false, "audio/midi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "RIFF\x00\x00\x00\x00"
     "AVI "sv,
     false, "video/avi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, false, "audio/wave"},
    {"\xFF\xFF\xFF\xFF"sv, "\x1A\x45\xDF\xA3"sv, false, "video/webm"},
    {"\xFF\xFF\xFF\xFF"sv, "wOFF"sv, false, "font/woff"},
    {"\xFF\xFF\xFF\xFF"sv, "wOF2"sv, false, "font/woff2"},
    {"\xFF\xFF\xFF"sv, "\x1F\x8B\x08"sv, false, "application/x-gzip"},
    {"\xFF\xFF\xFF\xFF"sv, "PK\x03\x04"sv, false, "application/zip"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x00"sv, false, "application/x-rar-compressed"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x01\x00"sv, false, "application/x-rar-compressed"},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x61\x73\x6D"sv, false, "application/wasm"},
};

// An ISO base media file whose major or compatible brand is "mp4".
bool MatchMP4(std::string_view d) {
  if (d.size() < 12) return false;
  // The box size is the first four bytes, most significant first: 00 00 00 18 gives 24.
  uint32_t box = (static_cast<unsigned char>(d[0]) << 24) | (static_cast<unsigned char>(d[1]) << 16) |
                 (static_cast<unsigned char>(d[2]) << 8) | static_cast<unsigned char>(d[3]);
  // The whole box must lie within the data, which keeps the reads below in bounds; one that runs
  // past the sniffing window is not recognised.
  if (d.size() < box || box % 4 != 0 || d.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes each. With a box of 24 the offsets 8, 16 and 20 are compared, and the
  // first three letters decide, so "mp41" and "mp42" both match.
  for (size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the minor version
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  for (std::string_view tag : kHTMLTags) {
    if (MatchHTML(data, tag)) return "text/html; charset=utf-8";
  }
  for (const Masked& m : kMasked) {
    if (MatchMasked(data, m)) return std::string(m.type);
  }
  if (MatchMP4(data)) return "video/mp4";
  // Empty data skips this loop and comes out as plain text.
  for (char c : data) {
    if (IsBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace kestrune::fileref
