// The one text format hunks are cut from: UTF-8, with or without a byte-order mark,
// with a single line-ending style. Anything else (UTF-16, binary, invalid UTF-8,
// mixed or carriage-return-only line ends) stays a whole-file change, because a
// hunk written back into it could not reproduce the file's other bytes exactly.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kestrune::provenance {

inline constexpr std::string_view kEncodingUTF8 = "utf-8";
inline constexpr std::string_view kEncodingUTF8BOM = "utf-8-bom";

inline constexpr std::string_view kEOLLF = "lf";
inline constexpr std::string_view kEOLCRLF = "crlf";
inline constexpr std::string_view kEOLNone = "none";
inline constexpr std::string_view kEOLMixed = "mixed";

// Bytes that passed exactUTF8, and the format to write a changed text back in.
struct eligibleText {
  std::string text;  // without the mark
  std::string_view encoding = kEncodingUTF8;
  bool bom = false;
  std::string_view eol = kEOLNone;
  bool final_newline = false;  // the text ends with a line feed or carriage return
};

// The text of bytes, or why hunks cannot be cut from it: "unsupported-encoding",
// "binary" or "mixed-eol".
std::expected<eligibleText, std::string_view> exactUTF8(std::string_view bytes);

// "lf", "crlf", "none", or "mixed" (several styles, or any lone carriage return).
std::string_view detectEOL(std::string_view bytes);

// text (with line-feed breaks) as bytes of format: carriage returns put before the
// line feeds for "crlf", the mark in front when format has one.
std::string encodeEligibleText(std::string_view text, const eligibleText& format);

// text with every carriage-return-line-feed pair turned into a line feed; a lone
// carriage return stays.
std::string withLineFeeds(std::string_view text);

}  // namespace kestrune::provenance
