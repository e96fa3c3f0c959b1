/*
 * Checks the vault's JSON codec, its base64, the AES-GCM sealing beneath it and the sealed
 * envelope as a whole. Fixture states go through the writer, and the resulting text is compared
 * with fixed bytes, read back, or damaged in one place and expected to be refused. States are
 * compared by encoding them again, so the writer pinned by the golden text serves as the equality
 * test for the later cases. Envelope tests build their input with a helper that joins text by
 * hand, because the real sealer cannot produce malformed envelopes. Wiping is observed through a
 * callback that collects the bytes shown to it.
 */
#include "knowledge/vault/protected_json.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/json.h"
#include "knowledge/vault/errors.h"
#include "knowledge/vault/protected_crypto.h"
#include "knowledge/vault/protected_fixtures.h"

namespace kestrune::knowledge::vault {
namespace {

using testing::FullState;
using testing::kItemA;
using testing::kItemB;

// Thirty-two bytes, the length AES-256 needs. Tests derive wrong keys from it: another byte value
// at the same length reads as corruption, while 31 bytes is reported as an unavailable key.
const std::string kKey(32, '\x42');

// Reads two digits per byte, so "cafe" gives the bytes 0xca 0xfe. A leftover odd digit is dropped,
// and std::stoi throws if a pair does not start with a hex digit.
std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned so that the shift stays within the digit table: 0xfe gives 15
  // and 14, "fe". As a signed char it would be negative and index before the table.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Changes the first match alone, so callers choose a pattern long enough to land in the right
// record. ASSERT_NE needs a void function and leaves just this helper: after a miss the calling
// test goes on with the text unchanged, though already marked as failed.
void replaceOnce(std::string& s, std::string_view from, std::string_view to) {
  const size_t at = s.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  s.replace(at, from.size(), to);
}

// The codec test's state adds what a valid state never holds but the codec must carry:
// an event without purpose and grant, a scope with every list.
protectedVaultState goldenState() {
  protectedVaultState s = FullState();
  // The empty purpose and grant make their keys vanish from the golden text, while the empty item
  // id is still written as "itemId":"". The quotes in the result exercise escaping.
  s.access_events->push_back(testing::Event("tool", "policy_change", "", "", "allowed", "",
                                            "settings \"changed\"", testing::FixtureTime(12)));
  // Sets the flag beside filled lists, so the golden text shows that the writer keeps both.
  s.settings->index.scope.all_items = true;
  return s;
}

// Adjacent literals join without a break, so this is one compact line and a stray space would fail
// the comparison. It pins more than key order: item B has no service, alias, tags or project keys,
// fractions of a second drop trailing zeros (500 nanoseconds is .0000005), and the unfinished
// export carries the year 1 time and no outcome. A change here means that the stored format has
// changed.
const std::string kGolden =
    R"json({"items":{"protected-00112233445566778899aabbccddeeff":{"item":{"id":"protected-00112233445566778899aabbccddeeff",)json"
    R"json("category":"api_key","service":"GitHub","accountAlias":"ci-bot","tags":["ci","deploy"],"projectId":"proj-1",)json"
    R"json("sourceRefs":["notes/ci.md"],"policy":{"localMode":"user_first","modelSend":"scoped_grants","epoch":3},)json"
    R"json("createdAt":"2026-01-02T03:04:05.123456789Z","updatedAt":"2026-01-02T03:04:06Z"},"secret":{"itemId":"protected-00112233445566778899aabbccddeeff",)json"
    R"json("secret":"czNjcjN0LXZhbHVl"}},"protected-ffeeddccbbaa99887766554433221100":{"item":{"id":"protected-ffeeddccbbaa99887766554433221100",)json"
    R"json("category":"password","policy":{"localMode":"strict","modelSend":"never","epoch":3},"createdAt":"2026-01-02T03:04:07Z",)json"
    R"json("updatedAt":"2026-01-02T03:04:07Z"},"secret":{"itemId":"protected-ffeeddccbbaa99887766554433221100",)json"
    R"json("secret":"aHVudGVyMjI="}}},"accessEvents":[{"actor":"trusted_local_user","operation":"capture","itemId":"protected-00112233445566778899aabbccddeeff",)json"
    R"json("purpose":"save","decision":"allowed","result":"saved","at":"2026-01-02T03:04:08Z"},{"actor":"model",)json"
    R"json("operation":"send","itemId":"protected-00112233445566778899aabbccddeeff","purpose":"model_use","decision":"denied",)json"
    R"json("grantId":"grant-0123456789abcdef0123456789abcdef","result":"denied: expired","at":"2026-01-02T03:04:09.000000001Z"},)json"
    R"json({"actor":"tool","operation":"policy_change","itemId":"","decision":"allowed","result":"settings \"changed\"",)json"
    R"json("at":"2026-01-02T03:04:12Z"}],"omittedAccessEvents":7,"archiveExports":{"protected-export-0123456789abcdef0123456789abcdef":{"operationId":"protected-export-0123456789abcdef0123456789abcdef",)json"
    R"json("token":"f39/f39/f39/f39/f39/f39/f39/f39/f39/f39/f38=","itemIds":["protected-00112233445566778899aabbccddeeff",)json"
    R"json("protected-ffeeddccbbaa99887766554433221100"],"actor":"trusted_local_user","authenticated":true,"authoritativeCurrentUser":true,)json"
    R"json("purpose":"export","hostVerified":true,"preparedAt":"2026-01-02T03:04:10Z","finalizedAt":"2026-01-02T03:04:11.0000005Z",)json"
    R"json("outcome":"exported"},"protected-export-fedcba9876543210fedcba9876543210":{"operationId":"protected-export-fedcba9876543210fedcba9876543210",)json"
    R"json("token":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=","itemIds":["protected-ffeeddccbbaa99887766554433221100"],)json"
    R"json("actor":"trusted_local_user","authenticated":false,"authoritativeCurrentUser":true,"purpose":"export",)json"
    R"json("hostVerified":true,"preparedAt":"2026-01-02T03:04:10Z","finalizedAt":"0001-01-01T00:00:00Z"}},"settings":{"localMode":"user_first",)json"
    R"json("requireAuthenticationReveal":false,"requireAuthenticationCopy":true,"clipboardTimeoutSeconds":90,"index":{"enabled":true,)json"
    R"json("mode":"local_semantic","scope":{"allItems":true,"itemIds":["protected-00112233445566778899aabbccddeeff"],)json"
    R"json("categories":["api_key","password"],"projectIds":["proj-1"]}},"modelSend":"scoped_grants","epoch":3,)json"
    R"json("grants":[{"id":"grant-0123456789abcdef0123456789abcdef","itemId":"protected-00112233445566778899aabbccddeeff",)json"
    R"json("category":"api_key","projectId":"proj-1","provider":"acme","model":"m-large","purpose":"send","maxBytes":4096,)json"
    R"json("expiresAt":"2026-01-02T03:04:30Z","epoch":3,"sessionId":"session-1"}]}})json";

// Comparing with fixed bytes catches a change made to writer and reader alike, which a round trip
// alone would let through.
TEST(ProtectedCodec, GoldenBytesOfEveryRecordRoundTrip) {
  protectedVaultState state = goldenState();
  const std::string encoded = encodeProtectedVaultState(state);
  EXPECT_EQ(encoded, kGolden);
  protectedVaultState back;
  ASSERT_FALSE(decodeProtectedVaultState(encoded, &back, nullptr));
  // Encoding the decoded state again checks its fields together: one lost or altered in reading
  // would show as different text.
  EXPECT_EQ(encodeProtectedVaultState(back), encoded);
  EXPECT_EQ((*back.items)[kItemA].secret.secret, "s3cr3t-value");

  // Grants as [] for the defaults and null after an epoch advance, each kept.
  protectedVaultState fresh = newProtectedVaultState();
  const std::string empty = encodeProtectedVaultState(fresh);
  // The brace in the pattern also fixes grants as the last member of the settings.
  EXPECT_NE(empty.find(R"("grants":[]})"), std::string::npos) << empty;
  // An absent list and an empty one are different values, so the reader must give back nullopt
  // here and not an empty vector.
  fresh.settings->grants.reset();
  const std::string advanced = encodeProtectedVaultState(fresh);
  EXPECT_NE(advanced.find(R"("grants":null})"), std::string::npos) << advanced;
  // Decodes into a state still filled by the golden read. The comparison below would fail if
  // earlier records survived.
  ASSERT_FALSE(decodeProtectedVaultState(advanced, &back, nullptr));
  EXPECT_FALSE(back.settings->grants.has_value());
  EXPECT_EQ(encodeProtectedVaultState(back), advanced);
}

// Each case changes one spot of a valid text, so the refusal can be put down to that spot.
TEST(ProtectedCodec, StrictReaderRefusesWhatTheWriterNeverWrites) {
  const std::string valid = encodeProtectedVaultState(FullState());
  struct Case {
    const char* name;
    std::string from;
    std::string to;
  };
  // The patterns carry their neighbours to pick the right epoch: the settings' one is followed by
  // "grants", an item policy's by a closing brace. The number limits are missed by one:
  // 18446744073709551616 is one more than a uint64 holds, 9223372036854775808 one more than an
  // int64. In the non-canonical secret, J (9) replaces I (8), which sets a spare bit that the
  // single "=" leaves unused, so the decoded bytes would be the same.
  const std::vector<Case> cases = {
      {"unknown key two levels down", R"("policy":{"localMode")", R"("policy":{"extra":1,"localMode")"},
      {"repeated item key", R"("items":{)", R"("items":{")" + kItemA + R"(":{},)"},
      {"key in other letter case", R"("accessEvents")", R"("AccessEvents")"},
      {"epoch of -1", R"("epoch":3,"grants")", R"("epoch":-1,"grants")"},
      {"epoch of 1e0", R"("epoch":3,"grants")", R"("epoch":1e0,"grants")"},
      {"epoch of 2^64", R"("epoch":3,"grants")", R"("epoch":18446744073709551616,"grants")"},
      {"item epoch past int64", R"("modelSend":"scoped_grants","epoch":3})",
       R"("modelSend":"scoped_grants","epoch":9223372036854775808})"},
      {"escape inside a secret", R"("secret":"aHVudGVyMjI=")", R"("secret":"aHVudGVy\u004dMjI=")"},
      {"escaped solidus inside a secret", R"("secret":"aHVudGVyMjI=")", R"("secret":"aHVud\/GVyMjI=")"},
      {"secret not canonical", R"("secret":"aHVudGVyMjI=")", R"("secret":"aHVudGVyMjJ=")"},
      {"secret as a number", R"("secret":"aHVudGVyMjI=")", R"("secret":12)"},
      {"second value", valid, valid + " {}"},
      {"string for a bool", R"("enabled":true)", R"("enabled":"true")"},
      {"null for a text", R"("decision":"denied")", R"("decision":null)"},
  };
  for (const Case& c : cases) {
    // The "second value" case names the whole text as its pattern, so its replacement is taken as
    // the complete input.
    std::string text = c.from == valid ? c.to : valid;
    if (c.from != valid) replaceOnce(text, c.from, c.to);
    protectedVaultState out;
    EXPECT_TRUE(decodeProtectedVaultState(text, &out, nullptr).Is(kErrProtectedVaultCorrupt)) << c.name;
    EXPECT_FALSE(out.items.has_value()) << c.name << ": a refused read leaves nothing";
  }
  protectedVaultState out;
  EXPECT_FALSE(decodeProtectedVaultState(valid + " \n", &out, nullptr)) << "white space may follow";
}

// The codec's base64 runs sixty-four, thirty-two and sixteen characters at a time where
// the processor can, and a quantum at a time around that: every length, every byte
// value at every place, in texts of one and of several of the widest steps.
TEST(ProtectedBase64, AgreesWithTheStandardEncodingAtEveryLengthAndPlace) {
  // The fixed seed gives the same bytes on each run, so a failing length can be reproduced.
  std::mt19937 rng(20261220);
  for (size_t n = 0; n < 300; ++n) {
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    std::string text;
    // The encoder expects its caller to have reserved the room. Rounding up to whole quanta gives
    // 0 characters for 0 bytes, 4 for 1 to 3 and 8 for 4.
    text.reserve((n + 2) / 3 * 4);
    appendProtectedBase64(text, bytes);
    ASSERT_EQ(text, Base64StdEncode(bytes)) << n;
    std::string back;
    ASSERT_TRUE(decodeCanonicalBase64(text, &back)) << n;
    EXPECT_EQ(back, bytes) << n;
  }
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Both sizes are multiples of four, so a text of nothing but "A" is valid and one changed
  // character decides the outcome. 100 characters hold one step of 64 with 36 left over; 260 hold
  // four with 4 left over.
  for (const size_t size : {100, 260}) {
    for (int c = 0; c < 256; ++c) {
      for (size_t at = 0; at < size; ++at) {
        std::string text(size, 'A');
        text[at] = static_cast<char>(c);
        std::string back;
        // "=" in the last place is padding after a character whose spare bits are zero.
        const bool in_alphabet =
            alphabet.find(static_cast<char>(c)) != std::string::npos || (c == '=' && at == size - 1);
        ASSERT_EQ(decodeCanonicalBase64(text, &back), in_alphabet) << c << " at " << at << " of " << size;
        if (in_alphabet) {
          // An accepted character must also have been decoded to the right value; encoding the
          // bytes again shows that it was.
          EXPECT_EQ(Base64StdEncode(back), text) << c << " at " << at << " of " << size;
        }
      }
    }
  }
}

// Fixed input and output tie the cipher to the standard algorithm. A seal and open round trip
// would also pass with a wrong but symmetric implementation.
TEST(ProtectedCipher, KnownAnswerAndLabels) {
  // AES-256-GCM with a 96-bit IV, 60 bytes of plaintext and 20 bytes of additional data.
  const std::string key = unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const std::string iv = unhex("cafebabefacedbaddecaf888");
  const std::string plain = unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aed"
      "f5aa0de"
      "657ba637b39");
  const std::string aad = unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  std::string sealed;
  ASSERT_FALSE(sealProtected(key, iv, aad, plain, &sealed));
  // Sealed bytes are the ciphertext followed by the 16-byte tag, so 60 bytes of plaintext give 76.
  EXPECT_EQ(hex(sealed),
            "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838"
            "c5f61e639"
            "3ba7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b");
  std::string opened;
  ASSERT_FALSE(openProtected(key, iv, aad, sealed, &opened));
  EXPECT_EQ(opened, plain);

  ASSERT_FALSE(sealProtected(key, iv, kProtectedStateLabel, plain, &sealed));
  // Key, nonce and bytes are right here and only the label differs. It is authenticated as
  // additional data, so a sealed state cannot be opened as an archive.
  EXPECT_TRUE(openProtected(key, iv, kProtectedArchiveLabel, sealed, &opened).Is(kErrProtectedVaultCorrupt));
  // The string held the plaintext of the successful open above, so this shows that a refusal also
  // empties the output.
  EXPECT_TRUE(opened.empty());
  // The labels enter the tag, so changing one would make data sealed earlier unreadable. Pinning
  // the lengths catches an edit that adds or drops a character.
  EXPECT_EQ(kProtectedStateLabel.size(), 37u);
  EXPECT_EQ(kProtectedArchiveLabel.size(), 39u);
  EXPECT_TRUE(sealProtected(key.substr(1), iv, aad, plain, &sealed).Is(kErrProtectedMasterKeyUnavailable));
}

TEST(ProtectedEnvelope, SealsAndOpensAState) {
  const protectedVaultState state = FullState();
  auto envelope = sealProtectedVaultState(state, kKey, kProtectedVaultLimits, nullptr);
  ASSERT_TRUE(envelope.has_value()) << envelope.error().Text();
  EXPECT_TRUE(envelope->starts_with(R"({"version":1,"algorithm":"AES-256-GCM","nonce":")")) << *envelope;
  EXPECT_EQ(envelope->find("s3cr3t"), std::string::npos);
  auto again = sealProtectedVaultState(state, kKey, kProtectedVaultLimits, nullptr);
  ASSERT_TRUE(again.has_value());
  // Key and plaintext are the same in both calls, and GCM must not use a nonce twice under one
  // key.
  EXPECT_NE(*again, *envelope) << "a fresh nonce for every write";

  auto opened = openProtectedVaultState(*envelope, kKey, kProtectedVaultLimits, nullptr);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  EXPECT_EQ(encodeProtectedVaultState(*opened), encodeProtectedVaultState(state));
  // An opened state holds decoded secrets that belong to the caller, who has to wipe them.
  clearProtectedVaultState(*opened, nullptr);

  // The codec itself can write an epoch of 0; it is the validation before sealing that refuses it.
  protectedVaultState invalid = FullState();
  (*invalid.items)[kItemA].item.policy.epoch = 0;
  EXPECT_TRUE(sealProtectedVaultState(invalid, kKey, kProtectedVaultLimits, nullptr)
                  .error()
                  .Is(kErrProtectedSaveFailed));
}

// Builds an envelope of fields as given, sealing the given plaintext (defaults: the
// full state under kKey).
struct EnvelopeParts {
  // Placed in the JSON without quotes, so a test can write a number form such as 1.0.
  std::string version = "1";
  std::string algorithm = "AES-256-GCM";
  // Raw bytes, fixed so that sealing the same plaintext twice gives the same envelope. The tests
  // rely on this when they compute the ciphertext separately.
  std::string nonce = std::string(12, '\x05');
  // Set this before calling envelopeOf; left alone, an empty plaintext is sealed.
  std::string plaintext;
  std::string key = kKey;
};
// A non-empty nonce_b64 or cipher_b64 goes into the text exactly as given, escapes and bad bytes
// included, in place of the computed base64. An empty one means "compute it", so an empty member
// cannot be asked for. EXPECT is used because ASSERT cannot stand in a function that returns a
// value.
std::string envelopeOf(const EnvelopeParts& p, std::string nonce_b64 = "", std::string cipher_b64 = "") {
  std::string sealed;
  EXPECT_FALSE(sealProtected(p.key, p.nonce, kProtectedStateLabel, p.plaintext, &sealed));
  if (nonce_b64.empty()) nonce_b64 = Base64StdEncode(p.nonce);
  if (cipher_b64.empty()) cipher_b64 = Base64StdEncode(sealed);
  return R"({"version":)" + p.version + R"(,"algorithm":")" + p.algorithm + R"(","nonce":")" + nonce_b64 +
         R"(","ciphertext":")" + cipher_b64 + R"("})";
}

TEST(ProtectedEnvelope, RefusesEveryCorruptEnvelopeAlike) {
  EnvelopeParts good;
  good.plaintext = encodeProtectedVaultState(FullState());
  // Sealed bytes of a length that base64 pads, so the last character has spare bits.
  while ((good.plaintext.size() + kProtectedTagSize) % 3 != 1) good.plaintext += ' ';
  const std::string valid = envelopeOf(good);
  // Shows that the undamaged envelope opens, trailing spaces included, so the refusals below come
  // from the damage.
  ASSERT_TRUE(openProtectedVaultState(valid, kKey, kProtectedVaultLimits, nullptr).has_value());

  std::string sealed;
  // Same key, nonce, label and plaintext as in the valid envelope, hence the same ciphertext, now
  // at hand for editing.
  ASSERT_FALSE(sealProtected(kKey, good.nonce, kProtectedStateLabel, good.plaintext, &sealed));
  std::string cipher_b64 = Base64StdEncode(sealed);
  std::string dirty_bits = cipher_b64;
  const size_t pad = dirty_bits.find('=');
  // The last character that carries data. For "eA==" the first "=" is at 2, so this is 1, the "A".
  const size_t last = pad == std::string::npos ? dirty_bits.size() - 1 : pad - 1;
  std::string with_break = cipher_b64;
  // Inserts a backslash and an n, the JSON escape for a line break, not the break itself. Offset 8
  // lies between two quanta, so the base64 on both sides stays whole.
  with_break.insert(8, "\\n");
  EnvelopeParts v2 = good, v10 = good, lower = good, long_nonce = good, wrong_key_seal = good;
  v2.version = "2";
  v10.version = "1.0";
  lower.algorithm = "aes-256-gcm";
  // Just the base64 of this longer nonce is used below; the ciphertext beside it is still sealed
  // under the 12-byte one.
  long_nonce.nonce = std::string(16, '\x05');
  EnvelopeParts short_cipher = good;

  struct Case {
    const char* name;
    std::string bytes;
  };
  // Cutting one character removes the opening brace, and cutting ten removes {"version" whole, so
  // that a new beginning can be put in front. The repeated nonce has the same value as the real
  // one, so the repetition alone must cause the refusal.
  std::vector<Case> cases = {
      {"empty file", ""},
      {"comment key", R"({"comment":"x",)" + valid.substr(1)},
      {"second value", valid + valid},
      {"version 2", envelopeOf(v2)},
      {"version 1.0", envelopeOf(v10)},
      {"lower-case algorithm", envelopeOf(lower)},
      {"nonce with a line break", envelopeOf(good, "BQUF\\nBQUFBQUFBQUF")},
      {"ciphertext with a line break", envelopeOf(good, "", with_break)},
      {"16-byte nonce", envelopeOf(good, Base64StdEncode(long_nonce.nonce))},
      {"ciphertext shorter than the tag", envelopeOf(good, "", Base64StdEncode(std::string(15, 'x')))},
      {"Version for version", "{\"Version\"" + valid.substr(10)},
      {"repeated nonce", R"({"nonce":"BQUFBQUFBQUFBQUF",)" + valid.substr(1)},
      {"array instead of object", "[" + valid + "]"},
      // The ciphertext is read without the tokenizer's checks: the decoder refuses these.
      {"ciphertext with a control byte", envelopeOf(good, "", cipher_b64.substr(0, 8) + '\x01' + cipher_b64.substr(8))},
      {"ciphertext with an invalid UTF-8 byte",
       envelopeOf(good, "", cipher_b64.substr(0, 8) + '\xff' + cipher_b64.substr(8))},
      {"ciphertext with an escaped quote", envelopeOf(good, "", cipher_b64.substr(0, 8) + "\\\"" + cipher_b64.substr(8))},
  };
  // The last base64 character carrying bits past the end of the bytes (two padding
  // characters: the last one keeps 4 spare bits).
  ASSERT_EQ(pad, dirty_bits.size() - 2);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Flipping the lowest bit of the character's value, such as A (0) to B (1) or Q (16) to R (17),
  // touches a spare bit and leaves the decoded bytes the same. Nothing but the canonical check can
  // refuse this text.
  dirty_bits[last] = alphabet[alphabet.find(dirty_bits[last]) ^ 1];
  cases.push_back({"dirty trailing bits", envelopeOf(good, "", dirty_bits)});
  for (const Case& c : cases) {
    auto got = openProtectedVaultState(c.bytes, kKey, kProtectedVaultLimits, nullptr);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(got.error().Is(kErrProtectedVaultCorrupt)) << c.name << ": " << got.error().Text();
    // The text is compared as well, so that the message does not tell which check refused the
    // file.
    EXPECT_EQ(got.error().Text(), "protected vault is corrupt or cannot be decrypted") << c.name;
  }
  // A wrong key of the right length fails at the tag, which looks the same as damaged data. A key
  // of the wrong length can be told apart and has its own error.
  EXPECT_TRUE(openProtectedVaultState(valid, std::string(32, '\x43'), kProtectedVaultLimits, nullptr)
                  .error()
                  .Is(kErrProtectedVaultCorrupt));
  auto short_key = openProtectedVaultState(valid, std::string(31, '\x42'), kProtectedVaultLimits, nullptr);
  EXPECT_EQ(short_key.error().Text(), "protected vault master key is unavailable");
  // A ciphertext character written as an escape still stands for that character.
  char first[8];
  std::snprintf(first, sizeof first, "\\u%04x", static_cast<unsigned>(cipher_b64[0]));
  const std::string escaped = envelopeOf(good, "", first + cipher_b64.substr(1));
  EXPECT_TRUE(openProtectedVaultState(escaped, kKey, kProtectedVaultLimits, nullptr).has_value());
}

// The ciphertext's end is taken to be the envelope's last quote, as the writer writes
// it; an envelope in another member order or spacing, or with a quote after the
// ciphertext, opens all the same, and one that holds another member after it is
// still refused.
TEST(ProtectedEnvelope, OpensWellFormedEnvelopesInAnyMemberOrder) {
  EnvelopeParts good;
  good.plaintext = encodeProtectedVaultState(FullState());
  std::string sealed;
  ASSERT_FALSE(sealProtected(kKey, good.nonce, kProtectedStateLabel, good.plaintext, &sealed));
  // Each member is built as its own piece of text, so the cases can reorder them without sealing
  // again.
  const std::string cipher = R"("ciphertext":")" + Base64StdEncode(sealed) + R"(")";
  const std::string nonce = R"("nonce":")" + Base64StdEncode(good.nonce) + R"(")";
  const std::string head = R"("version":1,"algorithm":"AES-256-GCM")";
  struct Case {
    const char* name;
    std::string bytes;
    bool opens;
  };
  // Two of the refusals move the last quote away from the ciphertext's end. After the second value
  // it belongs to the extra empty string, and in the unterminated case it is the quote that opens
  // the ciphertext.
  const std::vector<Case> cases = {
      {"as written", "{" + head + "," + nonce + "," + cipher + "}", true},
      {"ciphertext first", "{" + cipher + "," + head + "," + nonce + "}", true},
      {"ciphertext before the nonce", "{" + head + "," + cipher + "," + nonce + "}", true},
      {"white space around", " {\n " + head + " , " + nonce + " ,\n\t" + cipher + " \n} \n", true},
      {"an escape in the algorithm after it",
       "{" + cipher + "," + nonce + R"(,"version":1,"algorithm":"AES\u002d256-GCM"})", true},
      {"an unknown member after it", "{" + head + "," + nonce + "," + cipher + R"(,"x":"y"})", false},
      {"a second value after it", "{" + head + "," + nonce + "," + cipher + R"(}"")", false},
      {"unterminated ciphertext", "{" + head + "," + nonce + "," + cipher.substr(0, cipher.size() - 1) + "}",
       false},
  };
  for (const Case& c : cases) {
    auto opened = openProtectedVaultState(c.bytes, kKey, kProtectedVaultLimits, nullptr);
    EXPECT_EQ(opened.has_value(), c.opens) << c.name;
    if (opened) {
      // The plaintext is the writer's own output without filler, so encoding the opened state must
      // give exactly these bytes.
      EXPECT_EQ(encodeProtectedVaultState(*opened), good.plaintext) << c.name;
      clearProtectedVaultState(*opened, nullptr);
    } else {
      EXPECT_EQ(opened.error().Text(), "protected vault is corrupt or cannot be decrypted") << c.name;
    }
  }
}

// Metadata texts are written as AppendJsonString writes them, plain ones copied in.
TEST(ProtectedCodec, TextsAreWrittenAsTheJsonEscaperWritesThem) {
  const std::vector<std::string> texts = {
      "plain text", "", "a\"b", "a\\b", "<tag>", "a&b", "tab\there", "\x01", "del\x7f", "caf\xc3\xa9",
      "line\xe2\x80\xa8sep", "bad\xff", std::string(300, 'x') + "<",
      // A special byte last or first in texts about one or two groups of sixteen long.
      std::string(14, 'x') + "\"", std::string(15, 'x') + "<", std::string(16, 'x') + ">",
      std::string(16, 'x'), std::string(17, 'x') + "&", "\x80" + std::string(16, 'x'),
      std::string(30, 'x') + "\x7f",
      std::string(31, 'x') + "\\", std::string(32, 'x') + "\x1f", std::string(33, 'x'),
  };
  for (const std::string& text : texts) {
    protectedVaultState state = newProtectedVaultState();
    // An event with nothing but a result would not make a valid state, but the writer does not
    // validate, so it serves to carry the text.
    ProtectedAccessEvent e;
    e.result = text;
    state.access_events->push_back(e);
    std::string want;
    AppendJsonString(want, text);
    // The comma belongs to the pattern because the time follows the result. With it, extra
    // characters after the expected string would be noticed.
    EXPECT_NE(encodeProtectedVaultState(state).find("\"result\":" + want + ","), std::string::npos) << text;
    clearProtectedVaultState(state, nullptr);
  }
}

// A state's ciphertext is sealed into and read from the envelope's base64 a piece at a
// time: every length around one and two pieces (each base64 padding) opens, and what
// the sealer writes is what encoding the whole ciphertext at once writes.
TEST(ProtectedEnvelope, StatesSpanningCipherPiecesSealAndOpenWhole) {
  const std::string base = encodeProtectedVaultState(FullState());
  // Lengths count the 16-byte tag. At one piece plus 15 the encrypted text is one byte short of a
  // piece, so the tag has its first byte in one piece and the other 15 in the next.
  for (size_t sealed_size : {size_t{16} + base.size(), kProtectedCipherPiece - 1, kProtectedCipherPiece,
                             kProtectedCipherPiece + 1, kProtectedCipherPiece + 15, 2 * kProtectedCipherPiece - 1,
                             2 * kProtectedCipherPiece, 2 * kProtectedCipherPiece + 1, 2 * kProtectedCipherPiece + 2}) {
    EnvelopeParts p;
    // Trailing spaces set the length without changing the state. The subtraction is unsigned, so a
    // listed size must not be below the encoded state plus the tag.
    p.plaintext = base + std::string(sealed_size - kProtectedTagSize - base.size(), ' ');
    auto opened = openProtectedVaultState(envelopeOf(p), kKey, kProtectedVaultLimits, nullptr);
    ASSERT_TRUE(opened.has_value()) << sealed_size << ": " << opened.error().Text();
    EXPECT_EQ(encodeProtectedVaultState(*opened), base) << sealed_size;
    clearProtectedVaultState(*opened, nullptr);
  }
  // These secrets each take 133336 base64 characters inside the plaintext, ending in two, one and
  // no "=" respectively.
  for (size_t secret_size : {size_t{100000}, size_t{100001}, size_t{100002}}) {
    protectedVaultState state = FullState();
    (*state.items)[kItemA].secret.secret.assign(secret_size, 'q');
    auto envelope = sealProtectedVaultState(state, kKey, kProtectedVaultLimits, nullptr);
    ASSERT_TRUE(envelope.has_value()) << envelope.error().Text();
    std::string nonce, sealed, plain;
    ASSERT_TRUE(decodeProtectedEnvelope(*envelope, &nonce, &sealed)) << secret_size;
    // Guards the purpose of the test: with a larger piece size the state might no longer cross two
    // boundaries.
    ASSERT_GT(sealed.size(), 2 * kProtectedCipherPiece);
    EXPECT_EQ(*envelope, encodeProtectedEnvelope(nonce, sealed)) << secret_size;
    ASSERT_FALSE(openProtected(kKey, nonce, kProtectedStateLabel, sealed, &plain));
    EXPECT_EQ(plain, encodeProtectedVaultState(state)) << secret_size;
  }
}

// Damage inside a later piece of a long ciphertext is found like damage anywhere: a
// character outside the alphabet, padding before the end, a changed byte; and only a
// ciphertext that reads as base64 waits for the right key.
TEST(ProtectedEnvelope, DamageInALaterCipherPieceIsCorrupt) {
  EnvelopeParts p;
  p.plaintext = encodeProtectedVaultState(FullState());
  // Three pieces of plaintext plus the tag run into a fourth, so the second and third are inner
  // ones.
  p.plaintext.resize(3 * kProtectedCipherPiece, ' ');
  const std::string valid = envelopeOf(p);
  // The 14 is the length of "ciphertext":" with its three quotes and the colon, which leads to the
  // first base64 character.
  const size_t cipher_at = valid.find(R"("ciphertext":")") + 14;
  // Three bytes become four characters, so this is how far one piece reaches in the text.
  const size_t piece_chars = kProtectedCipherPiece / 3 * 4;
  auto damaged = [&](size_t offset, char c) {
    std::string bytes = valid;
    bytes[cipher_at + offset] = c;
    return bytes;
  };
  // Picks a letter that differs from the present one, so the data really changes while the text
  // remains valid base64. This damage is found by the tag, not by the decoder.
  const std::string changed_byte = damaged(piece_chars + 7, valid[cipher_at + piece_chars + 7] == 'A' ? 'B' : 'A');
  // The places are inside the second piece, the last character of the first, the last but one of
  // the second, and the first of the third. "=" at the end of a piece must not pass for the end of
  // the text.
  for (const std::string& bytes : {damaged(piece_chars + 7, '*'), damaged(piece_chars - 1, '='),
                                   damaged(2 * piece_chars - 2, '='), damaged(2 * piece_chars, '\x80'), changed_byte}) {
    auto got = openProtectedVaultState(bytes, kKey, kProtectedVaultLimits, nullptr);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), "protected vault is corrupt or cannot be decrypted");
  }
  // A short key shows the order of the checks: bad base64 is reported before the key is looked at,
  // and the key's length before the tag is checked.
  const std::string short_key(31, '\x42');
  EXPECT_EQ(openProtectedVaultState(damaged(piece_chars + 7, '*'), short_key, kProtectedVaultLimits, nullptr)
                .error()
                .Text(),
            "protected vault is corrupt or cannot be decrypted");
  EXPECT_EQ(openProtectedVaultState(changed_byte, short_key, kProtectedVaultLimits, nullptr).error().Text(),
            "protected vault master key is unavailable");
}

TEST(ProtectedEnvelope, PlaintextRulesAfterDecryption) {
  // Seals whatever text it is given, so these envelopes are sound and a refusal must come from
  // reading or validating the plaintext.
  auto openPlain = [](std::string plaintext) {
    EnvelopeParts p;
    p.plaintext = std::move(plaintext);
    return openProtectedVaultState(envelopeOf(p), kKey, kProtectedVaultLimits, nullptr);
  };
  EXPECT_TRUE(openPlain(R"({"items":{},"accessEvents":null})").error().Is(kErrProtectedVaultCorrupt));
  EXPECT_TRUE(openPlain(R"({"accessEvents":[]})").error().Is(kErrProtectedVaultCorrupt));
  // Items and events must be present, but exports and settings may be missing and are then filled
  // in, ending up equal to a new vault.
  auto defaults = openPlain(R"({"items":{},"accessEvents":[]})");
  ASSERT_TRUE(defaults.has_value()) << defaults.error().Text();
  EXPECT_TRUE(defaults->archive_exports.has_value() && defaults->archive_exports->empty());
  ASSERT_TRUE(defaults->settings.has_value());
  EXPECT_EQ(defaults->settings->epoch, 1u);
  EXPECT_EQ(encodeProtectedVaultState(*defaults), encodeProtectedVaultState(newProtectedVaultState()));
}

TEST(ProtectedEnvelope, EveryPlaintextAndSecretIsWipedOnEveryWayOut) {
  std::vector<std::string> shown;
  // Copies the bytes, since the view points into memory that is about to be wiped.
  auto observer = [&](std::string_view bytes) { shown.emplace_back(bytes); };
  const protectedVaultState state = FullState();

  auto envelope = sealProtectedVaultState(state, kKey, kProtectedVaultLimits, observer);
  ASSERT_TRUE(envelope.has_value());
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], encodeProtectedVaultState(state)) << "the sealed plaintext";

  shown.clear();
  auto opened = openProtectedVaultState(*envelope, kKey, kProtectedVaultLimits, observer);
  ASSERT_TRUE(opened.has_value());
  ASSERT_EQ(shown.size(), 1u) << "the decrypted plaintext";
  clearProtectedVaultState(*opened, observer);
  // The list was not cleared after opening, so the count is one plaintext, two secrets and two
  // tokens.
  EXPECT_EQ(shown.size(), 5u) << "two secrets and two journal tokens besides the plaintext";
  EXPECT_NE(std::find(shown.begin(), shown.end(), "s3cr3t-value"), shown.end());
  EXPECT_FALSE(opened->items.has_value());

  // A state that decrypts but fails validation: the plaintext and every decoded secret.
  shown.clear();
  // One second before item B was created, at 03:04:07. The encoder writes it without complaint, so
  // the fault comes to light after the whole state has been decoded.
  protectedVaultState bad = FullState();
  (*bad.items)[kItemB].item.updated_at = testing::FixtureTime(6);
  EnvelopeParts p;
  p.plaintext = encodeProtectedVaultState(bad);
  ASSERT_TRUE(openProtectedVaultState(envelopeOf(p), kKey, kProtectedVaultLimits, observer)
                  .error()
                  .Is(kErrProtectedVaultCorrupt));
  EXPECT_EQ(shown.size(), 5u);
  EXPECT_NE(std::find(shown.begin(), shown.end(), "hunter22"), shown.end());

  // A plaintext refused halfway: what was decoded before the refusal and the plaintext.
  shown.clear();
  std::string half = encodeProtectedVaultState(state);
  // A number where an event object belongs stops the reader after the items but before the
  // exports. Both secrets have been decoded by then and neither token, which gives three wipes
  // instead of five.
  replaceOnce(half, R"("accessEvents":[)", R"("accessEvents":[7,)");
  p.plaintext = half;
  ASSERT_TRUE(openProtectedVaultState(envelopeOf(p), kKey, kProtectedVaultLimits, observer)
                  .error()
                  .Is(kErrProtectedVaultCorrupt));
  EXPECT_EQ(shown.size(), 3u) << "two secrets, then the plaintext";

  // Sealing refused for a short key shows nothing (no plaintext was made).
  shown.clear();
  // The key's length must be checked before the state is encoded; otherwise a plaintext would have
  // been shown here.
  EXPECT_FALSE(sealProtectedVaultState(state, kKey.substr(1), kProtectedVaultLimits, observer).has_value());
  EXPECT_TRUE(shown.empty());
}

}  // namespace
}  // namespace kestrune::knowledge::vault
