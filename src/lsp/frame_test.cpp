#include "lsp/frame.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kestrune::lsp {
namespace {

// A source over fixed bytes that counts what it handed out.
struct StringSource {
  std::string data;
  size_t pos = 0;
  FrameReader::Source Fn() {
    return [this](char* buf, size_t n) -> Result<size_t> {
      size_t take = std::min(n, data.size() - pos);
      std::memcpy(buf, data.data() + pos, take);
      pos += take;
      return take;
    };
  }
};

TEST(ReadFrame, HeaderTable) {
  struct Case {
    std::string bytes;
    std::string body;  // wanted when err is empty
    std::string err;
  } cases[] = {
      {"Content-Length: 2\r\n\r\nab", "ab", ""},
      {"Content-Length: 0\r\n\r\n", "", ""},
      {"Content-Length: -5\r\n\r\n", "", "missing Content-Length header"},
      {"Content-Type: x\r\n\r\n", "", "missing Content-Length header"},
      {"Content-Length: 9\r\nContent-Length: 2\r\n\r\nab", "ab", ""},
      {"Content-Length: 2\r\r\n\r\r\nab", "ab", ""},
      {"Content-Length:3\n\nabc", "abc", ""},
      {"Content-Type: application/vscode-jsonrpc\r\nContent-Length: +1\r\n\r\nz", "z", ""},
      {"Content-Length:  1x\r\n\r\n", "",
       "bad Content-Length \"  1x\": strconv.ParseInt: parsing \"1x\": invalid syntax"},
      {"Content-Length: \r\n\r\n", "",
       "bad Content-Length \" \": strconv.ParseInt: parsing \"\": invalid syntax"},
      {"Content-Length: 99999999999999999999\r\n\r\n", "",
       "bad Content-Length \" 99999999999999999999\": strconv.ParseInt: parsing \"99999999999999999999\": "
       "value out of "
       "range"},
      {"content-length: 2\r\n\r\nab", "", "missing Content-Length header"},
      {"Content-Length: 5\r\n\r\nab", "", "unexpected EOF"},
      {"", "", "EOF"},
      {"Content-Length: 2\r\n", "", "EOF"},
  };
  for (const auto& c : cases) {
    StringSource src{c.bytes};
    FrameReader in(src.Fn());
    auto body = ReadFrame(in);
    if (c.err.empty()) {
      ASSERT_TRUE(body) << c.bytes << ": " << body.error().Text();
      EXPECT_EQ(*body, c.body) << c.bytes;
    } else {
      ASSERT_FALSE(body) << c.bytes;
      EXPECT_EQ(body.error().Text(), c.err) << c.bytes;
    }
  }
}

TEST(ReadFrame, FramesFollowOneAnother) {
  StringSource src{EncodeFrame("") + EncodeFrame("{\"a\":1}") + "Content-Length: 1\r\n\r\nx"};
  FrameReader in(src.Fn());
  EXPECT_EQ(ReadFrame(in).value(), "");
  EXPECT_EQ(ReadFrame(in).value(), "{\"a\":1}");
  EXPECT_EQ(ReadFrame(in).value(), "x");
  EXPECT_TRUE(ReadFrame(in).error().Is(kErrEndOfStream));
}

TEST(ReadFrame, CapIsExactAndCheckedBeforeReading) {
  // The source holds the header alone and fails if asked for the body: the
  // length is judged before a byte of it is read or room is made for it.
  bool asked_for_body = false;
  const std::string header = "Content-Length: " + std::to_string(kMaxFrameBytes + 1) + "\r\n\r\n";
  FrameReader in([&, given = false](char* buf, size_t n) mutable -> Result<size_t> {
    if (given) {
      asked_for_body = true;
      return Fail(Error::New("body read"));
    }
    given = true;
    std::memcpy(buf, header.data(), std::min(n, header.size()));
    return header.size();
  });
  auto refused = ReadFrame(in);
  EXPECT_FALSE(asked_for_body);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "Content-Length 67108865 exceeds the 67108864-byte frame cap");

  StringSource exact{"Content-Length: 67108864\r\n\r\n" + std::string(kMaxFrameBytes, 'x')};
  FrameReader in_exact(exact.Fn());
  auto body = ReadFrame(in_exact);
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(body->size(), static_cast<size_t>(kMaxFrameBytes));
}

// A server that never ends a header line, or never ends the header block, is
// refused once the block passes its cap: nothing past it is read or kept.
TEST(ReadFrame, HeaderBlockIsBounded) {
  const std::string long_header = "Content-Type: " + std::string(kMaxHeaderBytes, 'a');
  const std::string endless_lines = "X-Filler: yes\r\n";
  for (const std::string& pattern : {long_header, endless_lines}) {
    size_t given = 0;
    FrameReader in([&](char* buf, size_t n) -> Result<size_t> {
      // Far past the cap, the source stops: a reader without one fails here instead.
      if (given > 4 * kMaxHeaderBytes) return Fail(Error::New("read far past the header cap"));
      for (size_t i = 0; i < n; ++i) buf[i] = pattern[(given + i) % pattern.size()];
      given += n;
      return n;
    });
    auto refused = ReadFrame(in);
    ASSERT_FALSE(refused) << pattern.substr(0, 20);
    EXPECT_EQ(refused.error().Text(), "frame header exceeds the 65536-byte header cap") << pattern.substr(0, 20);
    EXPECT_LE(given, kMaxHeaderBytes + 4096) << pattern.substr(0, 20);
  }
  // A block just inside the cap still reads.
  std::string filler;
  while (filler.size() + 64 < kMaxHeaderBytes) filler += "X-Filler: yes\r\n";
  StringSource src{filler + "Content-Length: 1\r\n\r\nz"};
  FrameReader in(src.Fn());
  auto body = ReadFrame(in);
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(*body, "z");
}

TEST(EncodeFrame, WritesOnlyTheLengthHeader) {
  EXPECT_EQ(EncodeFrame("{}"), "Content-Length: 2\r\n\r\n{}");
  EXPECT_EQ(EncodeFrame("h\xC3\xA9"), "Content-Length: 3\r\n\r\nh\xC3\xA9");
}

}  // namespace
}  // namespace kestrune::lsp
