#include "fileutil/encoding/encoding.h"

#include <gtest/gtest.h>

#include <vector>

using namespace std::string_view_literals;
using namespace std::string_literals;

namespace kestrune::fileutil::encoding {
namespace {

std::string Hex(std::string_view s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

const std::string kGBHello = "\xC4\xE3\xBA\xC3";  // 你好 in GB18030
const std::string kUTF16LEText = detail::encodeUTF16("hello, world and more", false, false);

TEST(EncodingDetect, Table) {
  struct Case {
    std::string bytes;
    Kind want;
  } cases[] = {
      {"", Kind::kUTF8},
      {"plain ascii", Kind::kUTF8},
      {"h\xC3\xA9llo", Kind::kUTF8},
      {"\xEF\xBB\xBF"
       "abc",
       Kind::kUTF8BOM},
      {std::string("\xFF\xFE"
                   "a\0"sv),
       Kind::kUTF16LEBOM},
      {std::string("\xFE\xFF\0a"sv), Kind::kUTF16BEBOM},
      {kUTF16LEText, Kind::kUTF16LE},
      {detail::encodeUTF16("hello, world and more", true, false), Kind::kUTF16BE},
      {kGBHello + " and ascii", Kind::kGB18030},
      // Latin-1 e-acute alone, Latin-1 words, Shift-JIS and binary noise are not text we
      // could write back: they must not pass for GB18030.
      {"\xE9", Kind::kUndecodable},
      {"caf\xE9 na\xEFve \xFC", Kind::kUndecodable},
      {"\x82\xA0\x82\xA2\x82\xA4\x82\xA6\xFF", Kind::kUndecodable},
      {std::string("\x01\x80\xFF\x00\x02\x90"sv), Kind::kUndecodable},
      // Decodes strictly (to U+20087) but encodes back as FE 51: a round trip would
      // change the file's bytes.
      {"\x95\x32\x90\x31", Kind::kUndecodable},
  };
  for (const auto& c : cases) EXPECT_EQ(Detect(c.bytes), c.want) << Hex(c.bytes);
}

TEST(EncodingDetect, UTF16WithoutMarkNeedsSixteenBytes) {
  std::string sixteen = detail::encodeUTF16("abcdefgh", false, false);
  ASSERT_EQ(sixteen.size(), 16u);
  EXPECT_EQ(DetectUTF16NoBOM(sixteen), std::make_pair(Kind::kUTF16LE, true));
  EXPECT_FALSE(DetectUTF16NoBOM(sixteen.substr(0, 15)).second);
  EXPECT_EQ(Detect(sixteen.substr(0, 15)), Kind::kUTF8);  // NUL bytes are valid UTF-8
  EXPECT_EQ(DetectQuick("\xFF\xFE rest"), Kind::kUTF16LEBOM);
  EXPECT_EQ(DetectQuick(kUTF16LEText), Kind::kUTF8);
}

TEST(Encoding, EveryKindRoundTripsByteForByte) {
  const std::string text = "Grüße, 你好, \xF0\x9F\x98\x80 and \xE2\x82\xAC\n";
  for (Kind kind : {Kind::kUTF8, Kind::kUTF8BOM, Kind::kUTF16LEBOM, Kind::kUTF16BEBOM, Kind::kGB18030,
                    Kind::kUTF16LE, Kind::kUTF16BE}) {
    auto bytes = Encode(text, kind);
    ASSERT_TRUE(bytes) << static_cast<int>(kind);
    EXPECT_EQ(Detect(*bytes), kind) << static_cast<int>(kind) << " " << Hex(*bytes);
    std::string decoded = Decode(*bytes, kind);
    EXPECT_EQ(decoded, text) << static_cast<int>(kind);
    EXPECT_EQ(*Encode(decoded, kind), *bytes) << static_cast<int>(kind);
  }
}

TEST(Encoding, UTF16Units) {
  EXPECT_EQ(*Encode("A", Kind::kUTF16LEBOM), std::string("\xFF\xFE\x41\x00"sv));
  EXPECT_EQ(*Encode("A", Kind::kUTF16BE), std::string("\x00\x41"sv));
  EXPECT_EQ(Detect("\xFF\xFE\x41\x00"sv), Kind::kUTF16LEBOM);
  EXPECT_EQ(Decode("\xFF\xFE\x41\x00"sv, Kind::kUTF16LEBOM), "A");
  // U+1F600 as a surrogate pair, and back.
  EXPECT_EQ(Hex(*Encode("\xF0\x9F\x98\x80", Kind::kUTF16BE)), "d83dde00");
  EXPECT_EQ(Decode("\x3d\xd8\x00\xde"sv, Kind::kUTF16LE), "\xF0\x9F\x98\x80");
  // A lone high surrogate, and one followed by a non-surrogate.
  EXPECT_EQ(Decode("\x3d\xd8"sv, Kind::kUTF16LE), "\xEF\xBF\xBD");
  EXPECT_EQ(Decode("\x3d\xd8\x41\x00"sv, Kind::kUTF16LE),
            "\xEF\xBF\xBD"
            "A");
  // An odd trailing byte is ignored; invalid UTF-8 is written as U+FFFD.
  EXPECT_EQ(Decode("\x41\x00\x42"sv, Kind::kUTF16LE), "A");
  EXPECT_EQ(Hex(*Encode("\xFF", Kind::kUTF16LE)), "fdff");
}

TEST(Encoding, MarksArePreserved) {
  std::string file =
      "\xEF\xBB\xBF"
      "edited\n";
  EXPECT_EQ(Decode(file, Kind::kUTF8BOM), "edited\n");
  EXPECT_EQ(*Encode("edited\n", Kind::kUTF8BOM), file);
}

// Bytes that are neither UTF-16 nor valid UTF-8 and do not survive a GB18030 round
// trip stay kind 5: they pass through unchanged and no text is ever written over
// them (Latin-1 written back as GB18030 would corrupt the file).
TEST(Encoding, UndecodableFilesAreNeverRewritten) {
  for (std::string bytes : {"caf\xE9"s, "\x95\x32\x90\x31 text"s, "\x81\x30"s}) {
    ASSERT_EQ(Detect(bytes), Kind::kUndecodable) << Hex(bytes);
    EXPECT_EQ(Decode(bytes, Kind::kUndecodable), bytes);
    auto r = Encode(Decode(bytes, Kind::kUndecodable), Kind::kUndecodable);
    ASSERT_FALSE(r) << Hex(bytes);
    EXPECT_TRUE(r.error().Is(kErrUndecodable));
  }
  auto r = Encode("café", Kind::kUndecodable);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrUndecodable));
  EXPECT_FALSE(Encode("\xFF bad", Kind::kGB18030));
  EXPECT_EQ(*Encode("x", static_cast<Kind>(42)), "x");
  EXPECT_EQ(Decode("x\xFF", static_cast<Kind>(42)), "x\xFF");
}

TEST(EncodingDecoder, StreamsGB18030AcrossChunkBoundaries) {
  EXPECT_EQ(Decoder(Kind::kUTF8), nullptr);
  auto text = "一二三四五六七八九十 mixed with ascii \xF0\x9F\x98\x80"s;
  std::string bytes = *Encode(text, Kind::kGB18030);
  for (size_t split = 1; split < bytes.size(); ++split) {
    auto d = Decoder(Kind::kGB18030);
    std::string out = d->Feed(bytes.substr(0, split));
    out += d->Feed(bytes.substr(split));
    out += d->Finish();
    ASSERT_EQ(out, text) << split;
  }
}

// Only the byte that cannot start a sequence becomes U+FFFD; the bytes after it are
// decoded again on their own, also when the stream ends inside a sequence.
TEST(EncodingDecoder, InvalidBytesAreReplacedOneByOne) {
  // Chunks in hex; U+FFFD is efbfbd.
  struct Case {
    std::vector<std::string> chunks;
    std::string want;
  } cases[] = {
      {{"61ff", "6281"}, "61efbfbd62efbfbd"},
      {{"7881", "30"}, "78efbfbd30"},
      {{"788130"}, "78efbfbd30"},
      {{"813081"}, "efbfbd30efbfbd"},
      {{"813081", "30"}, "c280"},  // U+0080, one four-byte sequence
      {{"c4", "e3"}, "e4bda0"},    // 你 split in two
      {{"81207a"}, "efbfbd207a"},
  };
  for (const auto& c : cases) {
    auto d = Decoder(Kind::kGB18030);
    std::string out;
    for (const auto& chunk : c.chunks) out += d->Feed(Unhex(chunk));
    out += d->Finish();
    EXPECT_EQ(Hex(out), c.want) << c.chunks[0];
  }
}

}  // namespace
}  // namespace kestrune::fileutil::encoding
