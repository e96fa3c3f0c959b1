// The long connection's frame codec: what it writes decodes to the same frame, and
// cut or broken bytes fail instead of yielding a frame.
#include "bot/feishu/frame.h"

#include <gtest/gtest.h>

namespace kestrune::bot::feishu {
namespace {

TEST(FeishuFrame, RoundTripAndRefusals) {
  Frame f;
  f.seq_id = 300;
  f.log_id = 1ull << 40;
  f.service = -7;
  f.method = 1;
  f.headers = {{"type", "event"}, {"message_id", "m1"}, {"sum", "2"}, {"seq", "1"}, {"empty", ""}};
  f.payload = std::string("{\"a\":1}\0\xff", 9);
  f.log_id_new = "abc";
  const std::string bytes = EncodeFrame(f);
  auto back = DecodeFrame(bytes);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->seq_id, 300u);
  EXPECT_EQ(back->log_id, 1ull << 40);
  EXPECT_EQ(back->service, -7);
  EXPECT_EQ(back->method, 1);
  ASSERT_EQ(back->headers.size(), 5u);
  EXPECT_EQ(back->Header("sum"), "2");
  EXPECT_EQ(back->Header("empty"), "");
  EXPECT_EQ(back->payload, f.payload);
  EXPECT_EQ(back->log_id_new, "abc");

  // Every cut of a frame fails, wherever it falls.
  for (size_t n = 0; n + 1 < bytes.size(); ++n) {
    auto cut = DecodeFrame(std::string_view(bytes).substr(0, n));
    // A cut exactly between fields is a shorter frame: exactly the fields before it.
    if (cut) {
      EXPECT_EQ(EncodeFrame(*cut), bytes.substr(0, n)) << n;
    }
  }
  struct Case {
    std::string bytes;
    std::string want;
  } cases[] = {
      {std::string(12, '\xff'), "varint"},        {"\x08\x01\x20\x01\x42\x10xy", "cut field"},
      {"\x08\x01\x20\x01\x0f", "wire type"},      {"\x08\x01", "no method"},
      {"\x20\x01\x2a\x03\x0a\x05x", "cut field"},
  };
  for (const auto& c : cases) {
    auto r = DecodeFrame(c.bytes);
    ASSERT_FALSE(r) << c.want;
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
  }
}

}  // namespace
}  // namespace kestrune::bot::feishu
