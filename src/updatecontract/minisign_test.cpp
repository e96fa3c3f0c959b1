/*
 * Runs signatures made by the real minisign program through VerifyWith, then damages the key,
 * message or signature one at a time. The expected texts separate the two kinds of failure: a bad
 * key text is a parse error, a bad signature the single verification error. The last test goes
 * through Verify and the key of the build.
 */
#include "updatecontract/minisign.h"

#include <gtest/gtest.h>

#include "updatecontract/build_settings.h"
#include "updatecontract/minisign_test_util.h"

namespace kestrune::updatecontract {
namespace {

using testing::MinisignKey;

std::string minisignErrText(const Error& err) {
  return err ? err.Text() : "";
}

TEST(Minisign, VerifiesWhatMinisignSigns) {
  MinisignKey key;
  const std::string message = "{\"version\":\"v1.4.0\"}\n";
  for (bool legacy : {false, true}) {
    const std::string sig = key.Sign(message, legacy);
    EXPECT_EQ(minisignErrText(VerifyWith(key.public_key(), message, sig)), "") << "legacy " << legacy;
    // The key line alone, as a build setting holds it.
    const std::string line = key.public_key().substr(key.public_key().find('\n') + 1);
    EXPECT_EQ(minisignErrText(VerifyWith(line, message, sig)), "") << "legacy " << legacy;
  }
}

TEST(Minisign, RefusesEveryAlteration) {
  MinisignKey key, other;
  const std::string message = "release bytes";
  const std::string sig = key.Sign(message);
  std::string changed_comment = sig;
  // 18 is the length of the searched text with its leading line feed, so "x" becomes the first
  // character of the comment. The line feed also keeps the search from matching inside "untrusted
  // comment:".
  changed_comment.insert(changed_comment.find("\ntrusted comment: ") + 18, "x");
  struct Case {
    std::string name, key, message, sig;
  } cases[] = {
      {"another key", other.public_key(), message, sig},
      {"another key's signature", key.public_key(), message, other.Sign(message)},
      {"changed message", key.public_key(), message + " ", sig},
      {"truncated file", key.public_key(), message, sig.substr(0, sig.size() / 2)},
      {"without its global signature", key.public_key(), message,
       sig.substr(0, sig.rfind('\n', sig.size() - 2))},
      {"changed trusted comment", key.public_key(), message, changed_comment},
      {"empty file", key.public_key(), message, ""},
      {"pre-hashed declared as legacy", key.public_key(), message,
       [&] {
         std::string s = sig;
         const size_t line = s.find('\n') + 1;
         // The second base64 character holds the upper half of the second byte: U is 010100 and W
         // is 010110, which turns 0x44 ("D") into 0x64 ("d") and leaves the key id alone.
         s[line + 1] = 'W';  // "RU" (ED) becomes "RW" (Ed)
         return s;
       }()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(minisignErrText(VerifyWith(c.key, c.message, c.sig)), "update: signature verification failed")
        << c.name;
  }
  // The loop compares texts; this checks that callers can also recognise the error with Is.
  EXPECT_TRUE(VerifyWith(other.public_key(), message, sig).Is(kErrSignatureInvalid));
}

TEST(Minisign, MalformedKeysAreParseErrors) {
  MinisignKey key;
  const std::string sig = key.Sign("m");
  const std::string line = key.public_key().substr(key.public_key().find('\n') + 1);
  // In order: no line, a comment without a key, 40 characters that decode to 30 bytes instead of
  // 42, the key given twice, and a character outside the base64 alphabet.
  for (const std::string& bad : {std::string(""), std::string("untrusted comment: x\n"), line.substr(0, 40),
                                 "untrusted comment: x\n" + line + line, "RWQ!" + line.substr(4)}) {
    const Error err = VerifyWith(bad, "m", sig);
    EXPECT_TRUE(err && err.Text().starts_with("update: parse public key: "))
        << bad << " -> " << minisignErrText(err);
  }
}

TEST(Minisign, TheBuildWithoutAKeyTrustsNothing) {
  // Only a build with an empty key reaches the parse error expected here; with a key present
  // Verify would get further.
  if (!BuiltinPublicKey().empty()) GTEST_SKIP() << "this build has a release key";
  MinisignKey key;
  const Error err = Verify("m", key.Sign("m"));
  EXPECT_TRUE(err.Text().starts_with("update: parse public key: ")) << minisignErrText(err);
}

}  // namespace
}  // namespace kestrune::updatecontract
