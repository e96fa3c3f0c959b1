/*
 * Pins the hashing and encoding functions to published digests, RFC vectors and the outputs and
 * error texts of Go's packages. Fixed expected strings anchor the results, and other checks
 * compare two routes to the same answer, such as piecewise against one-shot hashing or decode
 * after encode. Most cases sit in local tables walked by a loop. The SHA-256 tests also reuse
 * hashing state across calls, clones and threads, where the order of calls matters.
 */
#include "base/hash.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace kestrune {
namespace {

using namespace std::string_view_literals;

TEST(HashSha256, KnownDigestsAndIncremental) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256("abc").size(), kSha256Size);
  EXPECT_EQ(HexEncode(Sha256("abc")), Sha256Hex("abc"));

  Sha256Hasher h;
  h.Update("ab");
  EXPECT_EQ(h.SumHex(), Sha256Hex("ab"));  // Sum does not end the hash
  h.Update("c");
  EXPECT_EQ(h.Sum(), Sha256("abc"));
  // From here on only moved is used, so the move must carry over the state that already holds
  // "abc".
  Sha256Hasher moved = std::move(h);
  moved.Update("d");
  EXPECT_EQ(moved.Sum(), Sha256("abcd"));
  Sha256Hasher fork = moved.Clone();  // the two go on apart
  fork.Update("e");
  moved.Update("x");
  EXPECT_EQ(fork.Sum(), Sha256("abcde"));
  EXPECT_EQ(moved.Sum(), Sha256("abcdx"));
  // Reset has to drop "abcdx" entirely, or the digest below would not equal that of "abc" alone.
  moved.Reset();
  moved.Update("abc");
  EXPECT_EQ(moved.SumHex(), Sha256Hex("abc"));
}

// The context is used again call after call: no call may see what an earlier one
// hashed, whatever the lengths (around the 55/56/64-byte padding bounds), and a
// thread of its own gives the same digests.
TEST(HashSha256, BytesMatchTheStringDigestCallAfterCall) {
  const auto bytes = Sha256Bytes("abc");
  EXPECT_EQ(HexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const auto check_all = [] {
    // SHA-256 padding adds at least 9 bytes, one marker and an 8-byte length: 55 + 9 = 64 fills
    // one block, while 56 needs a second. Likewise 119 + 9 = 128 fills two blocks and 120 needs a
    // third.
    for (size_t n : {0, 1, 55, 56, 63, 64, 65, 119, 120, 1000}) {
      const std::string data(n, static_cast<char>('a' + n % 26));
      const auto got = Sha256Bytes(data);
      // Returns n + 1 rather than n so that a mismatch at length 0 gives 1 and can't be taken for
      // the success value 0.
      if (std::string(reinterpret_cast<const char*>(got.data()), got.size()) != Sha256(data)) return n + 1;
    }
    return size_t{0};
  };
  EXPECT_EQ(check_all(), 0u);
  EXPECT_EQ(check_all(), 0u);  // the same again on the used context
  // Starts at a value that is neither 0 nor a possible n + 1, so the check below fails if the
  // thread stores nothing.
  size_t on_thread = 99;
  std::thread t([&] { on_thread = check_all(); });
  // The join must come before on_thread is read, as the thread writes it through a reference.
  t.join();
  EXPECT_EQ(on_thread, 0u);
}

TEST(HashHmac, Rfc4231Vectors) {
  struct Case {
    std::string key, data;
    std::string_view want;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  // The 131-byte key is longer than SHA-256's 64-byte block, so HMAC hashes it first; the shorter
  // keys are padded with zeros instead.
  for (const auto& c : cases) EXPECT_EQ(HexEncode(HmacSha256(c.key, c.data)), c.want);
  EXPECT_EQ(HmacSha256("", "").size(), kSha256Size);
}

TEST(HashFnv, GoVectors) {
  // With no bytes to mix in, the hash is the offset basis itself.
  EXPECT_EQ(Fnv1a32(""), 0x811c9dc5u);
  EXPECT_EQ(Fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(Fnv1a32("foobar"), 0xbf9cf968u);
  EXPECT_EQ(Fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(Fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(Fnv1a64("foobar"), 0x85944171f73967e8ull);
  // An FNV-1a result is also its whole state, so hashing "foo" and continuing with "bar" must
  // equal hashing "foobar" at once.
  EXPECT_EQ(Fnv1a64Update(Fnv1a64("foo"), "bar"), Fnv1a64("foobar"));
  EXPECT_EQ(Fnv1a32Update(Fnv1a32("foo"), "bar"), Fnv1a32("foobar"));
}

TEST(HashHex, EncodeDecodeAndGoErrors) {
  EXPECT_EQ(HexEncode("\x01\xab\xff"sv), "01abff");
  EXPECT_EQ(HexDecode("01abff").value(), "\x01\xab\xff"sv);
  EXPECT_EQ(HexDecode("ABCDEF").value(), "\xab\xcd\xef"sv);
  EXPECT_EQ(HexDecode("").value(), "");
  struct Case {
    std::string_view in, err;
  } cases[] = {
      {"g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"zd4aa", "encoding/hex: invalid byte: U+007A 'z'"},
      {"d4aaz", "encoding/hex: invalid byte: U+007A 'z'"},  // the bad byte wins over the length
      {"0", "encoding/hex: odd length hex string"},
      {"30313", "encoding/hex: odd length hex string"},
      {"\x01"
       "0",
       "encoding/hex: invalid byte: U+0001"},
      {"0\xff", "encoding/hex: invalid byte: U+00FF '\u00FF'"},
      {"0 ", "encoding/hex: invalid byte: U+0020 ' '"},
  };
  for (const auto& c : cases) {
    Result<std::string> got = HexDecode(c.in);
    // Stops here on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Text(), c.err);
  }
  // All three digits are valid, so only the odd length is at fault, and the error must match the
  // shared constant through Is, not just by its text.
  EXPECT_TRUE(HexDecode("abc").error().Is(kErrHexLength));
}

TEST(HashBase64, Rfc4648VectorsInEveryAlphabet) {
  struct Case {
    std::string_view plain, std_enc;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64StdEncode(c.plain), c.std_enc);
    EXPECT_EQ(Base64StdDecode(c.std_enc).value(), c.plain);
    // Cuts at the first '=': "Zg==" becomes "Zg". "Zm9v" has none, so find gives npos and substr
    // keeps it whole.
    std::string raw(c.std_enc.substr(0, c.std_enc.find('=')));
    EXPECT_EQ(Base64RawStdEncode(c.plain), raw);
    EXPECT_EQ(Base64RawStdDecode(raw).value(), c.plain);
  }
  // These 24 bits split into the 6-bit values 62, 63, 62, 63, the only two values on which the
  // alphabets differ.
  std::string_view bytes = "\xfb\xff\xbf"sv;
  EXPECT_EQ(Base64StdEncode(bytes), "+/+/");
  EXPECT_EQ(Base64URLEncode(bytes), "-_-_");
  EXPECT_EQ(Base64URLEncode("\xfb\xff"sv), "-_8=");
  EXPECT_EQ(Base64RawURLEncode("\xfb\xff"sv), "-_8");
  EXPECT_EQ(Base64URLDecode("-_8=").value(), "\xfb\xff"sv);
  EXPECT_EQ(Base64RawURLDecode("-_8").value(), "\xfb\xff"sv);
  EXPECT_FALSE(Base64URLDecode("+/8=").has_value());  // alphabets are not mixed
  EXPECT_FALSE(Base64StdDecode("-_8=").has_value());
  EXPECT_EQ(Base64StdDecode("Zm9v\r\nYmFy\n").value(), "foobar");  // newlines are skipped
  EXPECT_EQ(Base64StdDecode("Zm\n9vYmFyZm9v\rYg\n==").value(), "foobarfoob");  // inside a quantum too

  std::string all;
  // 256 bytes are 85 groups of three and one left over, so the round trips also cover a short
  // final group.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(Base64StdDecode(Base64StdEncode(all)).value(), all);
  EXPECT_EQ(Base64RawURLDecode(Base64RawURLEncode(all)).value(), all);
}

TEST(HashBase64, GoCorruptInputOffsets) {
  struct Case {
    std::string_view in;
    // The offset depends on the fault: "AAAAA" reports 4, where the incomplete group starts, "AA="
    // reports 3, the end of the input, and "AAA=AAAA" reports 4, the first byte after finished
    // padding.
    int offset;  // -1: valid
  } cases[] = {
      {"", -1},     {"\n", -1},    {"AAA=\n", -1}, {"AAAA\n", -1},     {"!!!!", 0},  {"====", 0},
      {"x===", 1},  {"=AAA", 0},   {"A=AA", 1},    {"AA=A", 2},        {"AA==A", 4}, {"AAA=AAAA", 4},
      {"AAAAA", 4}, {"AAAAAA", 4}, {"A=", 1},      {"A==", 1},         {"AA=", 3},   {"AA==", -1},
      {"AAA=", -1}, {"AAAA", -1},  {"AAAAAA=", 7}, {"YWJjZA=====", 8}, {"A!\n", 1},  {"A=\n", 1},
  };
  for (const auto& c : cases) {
    Result<std::string> got = Base64StdDecode(c.in);
    if (c.offset < 0) {
      EXPECT_TRUE(got.has_value()) << testing::PrintToString(c.in) << ": " << got.error().Text();
    } else {
      ASSERT_FALSE(got.has_value()) << testing::PrintToString(c.in);
      EXPECT_EQ(got.error().Text(), "illegal base64 data at input byte " + std::to_string(c.offset))
          << testing::PrintToString(c.in);
    }
  }
  // Unpadded decoding treats '=' as a bad byte, so the first one, at index 2, is reported.
  EXPECT_EQ(Base64RawStdDecode("Zg==").error().Text(), "illegal base64 data at input byte 2");
  // A lone character carries 6 bits, too few for a byte, and the error points at the start of its
  // group: 0 here, 4 for "AAAAA".
  EXPECT_EQ(Base64RawStdDecode("A").error().Text(), "illegal base64 data at input byte 0");
  EXPECT_EQ(Base64RawStdDecode("AAAAA").error().Text(), "illegal base64 data at input byte 4");
}

}  // namespace
}  // namespace kestrune
