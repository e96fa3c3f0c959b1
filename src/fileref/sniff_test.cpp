/*
 * Checks one sample per kind of rule, with the text and binary fallbacks, then the limit of the
 * window.
 */
#include "fileref/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrune::fileref {
namespace {

using namespace std::string_view_literals;

// The sv literals carry their zero bytes along. A bare "<svg" has no signature and falls through
// to plain text, while an XML declaration before it gives text/xml.
TEST(DetectContentType, SignatureTable) {
  struct Case {
    std::string_view data, want;
  } cases[] = {
      {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"sv, "image/png"},
      {"\xFF\xD8\xFF\xE0"sv, "image/jpeg"},
      {"GIF89a..."sv, "image/gif"},
      {"RIFF\x10\0\0\0WEBPVP8 "sv, "image/webp"},
      {"BM\x36\0\0\0"sv, "image/bmp"},
      {"  <!DOCTYPE html><p>"sv, "text/html; charset=utf-8"},
      {"<svg xmlns='x'></svg>"sv, "text/plain; charset=utf-8"},
      {"<?xml version='1.0'?><svg/>"sv, "text/xml; charset=utf-8"},
      {"%PDF-1.7\n"sv, "application/pdf"},
      {"PK\x03\x04"sv, "application/zip"},
      {"\0\0\0\x18"
       "ftypmp42\0\0\0\0mp41isom"sv,
       "video/mp4"},
      {"plain words\n"sv, "text/plain; charset=utf-8"},
      {""sv, "text/plain; charset=utf-8"},
      {"ab\x01"sv, "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.data), c.want) << c.data;
}

TEST(DetectContentType, ReadsOnlyTheWindow) {
  // The added control byte sits at index 512, the first one outside the window; one place earlier
  // it would make the data binary.
  std::string text(kSniffLen, 'a');
  EXPECT_EQ(DetectContentType(text + "\x01"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace kestrune::fileref
