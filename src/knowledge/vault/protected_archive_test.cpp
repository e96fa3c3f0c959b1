// The sealed archive's bytes: what opens, what is refused, and what is derived or
// decrypted before a refusal. One archive is sealed once and changed a little per case.
#include "knowledge/vault/protected_archive.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "base/hash.h"
#include "knowledge/vault/errors.h"
#include "knowledge/vault/protected_crypto.h"
#include "knowledge/vault/protected_fixtures.h"
#include "knowledge/vault/protected_json.h"

namespace kestrune::knowledge::vault {
namespace {

const std::string kArchivePass = "correct horse battery staple";
const std::string kArchiveSalt = std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10", 16);
const std::string kArchiveNonce = std::string("\xa0\xa1\xa2\xa3\xa4\xa5\xa6\xa7\xa8\xa9\xaa\xab", 12);

std::vector<protectedVaultRecord> archiveRecords() {
  // This order is part of the golden bytes and of the order in which the secrets are seen when
  // cleared.
  return {testing::FullRecord(), testing::BareRecord()};
}

// What an open showed the observer: the sizes of the buffers, and every byte seen.
struct archiveSeen {
  // Each call of the observer adds one size and appends its bytes, so secrets from separate
  // buffers end up joined in bytes. The observer keeps a pointer to this object, which must
  // therefore outlive the open and stay where it is.
  std::vector<size_t> sizes;
  std::string bytes;
  ByteClearObserver Observer() {
    return [this](std::string_view b) {
      sizes.push_back(b.size());
      bytes.append(b);
    };
  }
  // The key is the only 32-byte buffer of these fixtures: seen means derived.
  bool Derived() const { return std::find(sizes.begin(), sizes.end(), kProtectedKeySize) != sizes.end(); }
};

void archiveReplace(std::string& s, std::string_view from, std::string_view to) {
  const size_t at = s.find(from);
  // A missing text would leave the archive unchanged and the case would test nothing. The
  // assertion only returns from this helper, but the failure is still recorded. Only the first
  // occurrence is replaced.
  ASSERT_NE(at, std::string::npos) << from;
  s.replace(at, from.size(), to);
}

// The text of the string member key, e.g. the salt's base64.
std::string archiveMember(const std::string& archive, std::string_view key) {
  // A plain text search for the compact form, with no space after the colon: on an indented
  // archive it finds nothing and returns "". It stops at the next quote and knows no escapes,
  // which is enough for base64.
  const std::string open = "\"" + std::string(key) + "\":\"";
  const size_t at = archive.find(open);
  if (at == std::string::npos) return "";
  const size_t start = at + open.size();
  return archive.substr(start, archive.find('"', start) - start);
}

void expectSameRecords(const std::vector<protectedVaultRecord>& got, const std::vector<protectedVaultRecord>& want) {
  // Must stop here on a mismatch, since the loop indexes both vectors by the size of got.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].item.PublicMetadata(), want[i].item.PublicMetadata()) << i;
    EXPECT_EQ(got[i].item.source_refs, want[i].item.source_refs) << i;
    EXPECT_EQ(got[i].item.policy.local_mode, want[i].item.policy.local_mode) << i;
    EXPECT_EQ(got[i].item.policy.model_send, want[i].item.policy.model_send) << i;
    EXPECT_EQ(got[i].item.policy.epoch, want[i].item.policy.epoch) << i;
    EXPECT_TRUE(got[i].item.created_at.Equal(want[i].item.created_at)) << i;
    EXPECT_TRUE(got[i].item.updated_at.Equal(want[i].item.updated_at)) << i;
    EXPECT_EQ(got[i].secret.item_id, want[i].secret.item_id) << i;
    EXPECT_EQ(got[i].secret.secret, want[i].secret.secret) << i;
  }
}

// The costly derivation of the shared archive runs once for the whole suite. Tests take a copy
// before changing anything, so each starts from the same bytes.
class ProtectedArchiveFormatTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Uses the default derivation parameters, which the golden text shows as time 3, 65536 KiB and
    // 4 threads. The cases that replace those texts depend on them.
    auto sealed = sealProtectedArchiveWith(kArchivePass, archiveRecords(), protectedArchiveKDFParams{},
                                           kArchiveSalt, kArchiveNonce, nullptr);
    ASSERT_TRUE(sealed.has_value());
    *archive_ = *sealed;
  }
  static const std::string& Archive() { return *archive_; }

  static Error OpenError(const std::string& archive, const std::string& pass = kArchivePass,
                         archiveSeen* seen = nullptr) {
    // Success comes back as an empty Error, so a case that expects a refusal fails when the
    // archive opens. Without seen, the observer is empty and nothing is recorded.
    auto opened = openProtectedArchive(pass, archive, seen ? seen->Observer() : ByteClearObserver{});
    if (opened) return {};
    return opened.error();
  }

 private:
  // Never deleted, so the string stays valid until the process ends.
  static inline std::string* archive_ = new std::string;
};

// Fixed salt, nonce and passphrase: any change of the format, the derivation or the
// additional data shows here.
constexpr std::string_view kGoldenArchive =
    R"json({"version":1,"algorithm":"AES-256-GCM","kdf":{"name":"Argon2id","time":3,"memoryKiB":65536,"threads")json"
    R"json(:4},"salt":"AQIDBAUGBwgJCgsMDQ4PEA==","nonce":"oKGio6Slpqeoqaqr","ciphertext":"24/BqC3TlN0HZFuzTabCN)json"
    R"json(0pzIDcSCWiuaJ5VC0401q68K4Wl88QrX+sL0+Tovgk0qfKpGXXsCxE9alukQK10BzGkgH1CEHApfhbpmTid2sr5awmLoCJ7IeTfr)json"
    R"json(jtjo+4aLdpyUlk+045vwY2fsWjn++lBLRGq8m/9TFV1BpONi9Lb0ex99NFKF0+AOb82J4RQ/aFbg8LvExWVzz97UeHNkgwjQrQiw)json"
    R"json(r3AsUk5AHVW9XMK9txQhlpr6zpVhCTJL14WKSvCAk5268iLVFD1JAwK6kaI/MZMQtY31DoQ2baHScr5rtz467fiW59ELNSimL4WN)json"
    R"json(q/Aj1AIG7RhPj2YM3ZZgi7gvtHS5YNGCiqqZF/0Bs1E61bmvcpbjqHiPAOQQMgAxhmMfbTa2O0BOUtfPJfi/ABleJ9c+vVmLQWuW)json"
    R"json(8Y8MLqxmaFhXTpf+mAczZliAcaA9OqOCIEkiu9ZjBqOKo1k3sPhdswosDEyFEwGsLWHqRv97rTO/rbPknRyieHliQnHqAE+4C3ZU)json"
    R"json(fz0FHQoon8JEzVoxHfmbZRbUukqynNrbAyk5cedCY94TUiG7npJoxUW/i8d8GYredkW5MtBTtkm3dTjU2SxEENLIngfVxndt+a8F)json"
    R"json(TSOqls4uhYNUx2lH2vlRuz7ZHoH9jmImXHaqcFKJmKbl9QejYEWVhrnixeH88yU7x56I/tl3QAzbVZK4qdKy+4zK5Prcuan7Qopw)json"
    R"json(U5354a84NvNoJACHY2wV2pCr4JRYgwXNGKCSE/TnsOwsIu0G+TZd49zQeAeFIUSm+3M5ztf5u5UklQ7KCJf8UVxM6+glmlAmSuEQ)json"
    R"json(It+JnWTNcEtglJ4e+wr3SdmV2RU4Aw6JQ4aHAvuE2np0iqUX6rC+5qSTkH/XRb4MaTaXCx3qUgh9ENdHTHbsB2zCqDx22+58jWc8)json"
    R"json(91Z+zIVBtbzzHr7wvsqUWVe2PDAnmibiVVfNGbpHuMsQvbw0Yxhej5c8q+34LzoQGtKgEbVYsNbcEXAuPOjGsNL5i2LHmdtiOxfc)json"
    R"json(6rGJt0hLzuypIg="})json";

TEST_F(ProtectedArchiveFormatTest, RoundTripKeepsRecordsAndOrder) {
  // Sealed in the order given, not sorted: BareRecord's id is the larger one.
  std::vector<protectedVaultRecord> reversed = {testing::BareRecord(), testing::FullRecord()};
  // This overload takes no salt or nonce, unlike the fixture's seal, so it is the one to show
  // fresh values below.
  auto sealed = sealProtectedArchive(kArchivePass, reversed, nullptr);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_LE(sealed->size(), kMaxProtectedArchiveBytes);
  auto opened = openProtectedArchive(kArchivePass, *sealed, nullptr);
  ASSERT_TRUE(opened.has_value());
  expectSameRecords(*opened, reversed);

  // Fresh randomness each time: two seals of the same records differ.
  auto again = sealProtectedArchive(kArchivePass, reversed, nullptr);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(archiveMember(*again, "salt"), archiveMember(*sealed, "salt"));
  EXPECT_NE(archiveMember(*again, "nonce"), archiveMember(*sealed, "nonce"));
}

TEST_F(ProtectedArchiveFormatTest, GoldenBytesStayAndOpen) {
  // Checked in both directions: sealing must still write these bytes, and an archive already
  // written in this form must still open. A change that alters writer and reader alike would pass
  // a round trip but fail here.
  EXPECT_EQ(Archive(), kGoldenArchive);
  auto opened = openProtectedArchive(kArchivePass, std::string(kGoldenArchive), nullptr);
  ASSERT_TRUE(opened.has_value());
  expectSameRecords(*opened, archiveRecords());
  EXPECT_EQ(archiveMember(Archive(), "salt"), Base64StdEncode(kArchiveSalt));
  // Base64 turns every 3 bytes, or a last part of them, into 4 characters: the 16-byte salt needs
  // 6 groups, so 24 characters, and the 12-byte nonce needs 4 groups, so 16 with no padding.
  EXPECT_EQ(archiveMember(Archive(), "salt").size(), 24u);
  EXPECT_EQ(archiveMember(Archive(), "nonce").size(), 16u);
}

// The header is authenticated as additional data, yet reordering its text does no harm: that data
// is the label plus the header encoded again from its values, not the characters found in the
// archive.
TEST_F(ProtectedArchiveFormatTest, KeyOrderAndWhiteSpaceDoNotMatter) {
  // nlohmann's objects sort their keys: every object comes back reordered, indented.
  const std::string reordered = nlohmann::json::parse(Archive()).dump(2);
  ASSERT_NE(reordered.find("\"ciphertext\""), std::string::npos);
  // Proves that the text really was reordered, since the sealed form starts with the version.
  ASSERT_LT(reordered.find("\"algorithm\""), reordered.find("\"version\""));
  auto opened = openProtectedArchive(kArchivePass, reordered, nullptr);
  ASSERT_TRUE(opened.has_value());
  expectSameRecords(*opened, archiveRecords());
}

// Every refusal is the one error, whether or not the new value is within the bounds.
TEST_F(ProtectedArchiveFormatTest, ChangedOrBadEnvelopesAreRefused) {
  const std::string salt = archiveMember(Archive(), "salt");
  const std::string nonce = archiveMember(Archive(), "nonce");
  // The case without padding cuts the salt at 22 characters. This makes sure that the cut removes
  // the two padding signs and no data.
  ASSERT_EQ(salt.substr(22), "==");
  struct Case {
    std::string name;
    std::function<void(std::string&)> change;
    // Every case but the first keeps the right passphrase, so its refusal can only come from the
    // changed text.
    std::string pass = kArchivePass;
  };
  std::string changed_nonce = nonce;
  // Swaps the first character for another base64 letter, so the nonce still decodes to 12 bytes
  // and only the cipher can refuse it. Here it starts with 'o', which becomes 'A'.
  changed_nonce[0] = changed_nonce[0] == 'A' ? 'B' : 'A';
  // The early cases stay within the accepted bounds, such as time 4 or 32768 KiB, and fail because
  // the key or the authenticated header no longer matches. The next ones lie just outside: 32767
  // and 262145 KiB, 0 and 9 threads, time 0 and 11. The rest break the form. Inserting at size() -
  // 1 puts a member before the closing brace, and the "\\n" case places a JSON escape in the salt,
  // so the decoded string holds a real line break that a lenient base64 decoder would skip.
  const std::vector<Case> cases = {
      {"another passphrase", [](std::string&) {}, "correct horse battery stapler"},
      {"time 3 to 4", [](std::string& a) { archiveReplace(a, "\"time\":3", "\"time\":4"); }},
      {"one character of the nonce", [&](std::string& a) { archiveReplace(a, nonce, changed_nonce); }},
      {"threads 4 to 2", [](std::string& a) { archiveReplace(a, "\"threads\":4", "\"threads\":2"); }},
      {"memoryKiB 65536 to 32768",
       [](std::string& a) { archiveReplace(a, "\"memoryKiB\":65536", "\"memoryKiB\":32768"); }},
      {"memoryKiB 32767", [](std::string& a) { archiveReplace(a, "\"memoryKiB\":65536", "\"memoryKiB\":32767"); }},
      {"memoryKiB 262145",
       [](std::string& a) { archiveReplace(a, "\"memoryKiB\":65536", "\"memoryKiB\":262145"); }},
      {"threads 0", [](std::string& a) { archiveReplace(a, "\"threads\":4", "\"threads\":0"); }},
      {"threads 9", [](std::string& a) { archiveReplace(a, "\"threads\":4", "\"threads\":9"); }},
      {"time 0", [](std::string& a) { archiveReplace(a, "\"time\":3", "\"time\":0"); }},
      {"time 11", [](std::string& a) { archiveReplace(a, "\"time\":3", "\"time\":11"); }},
      {"time negative", [](std::string& a) { archiveReplace(a, "\"time\":3", "\"time\":-3"); }},
      {"time as text", [](std::string& a) { archiveReplace(a, "\"time\":3", "\"time\":\"3\""); }},
      {"version 2", [](std::string& a) { archiveReplace(a, "\"version\":1", "\"version\":2"); }},
      {"version missing", [](std::string& a) { archiveReplace(a, "\"version\":1,", ""); }},
      {"algorithm in lower case",
       [](std::string& a) { archiveReplace(a, "\"AES-256-GCM\"", "\"aes-256-gcm\""); }},
      {"kdf name in lower case", [](std::string& a) { archiveReplace(a, "\"Argon2id\"", "\"argon2id\""); }},
      {"kdf name Argon2i", [](std::string& a) { archiveReplace(a, "\"Argon2id\"", "\"Argon2i\""); }},
      {"salt without padding", [&](std::string& a) { archiveReplace(a, salt, salt.substr(0, 22)); }},
      {"salt with a line break",
       [&](std::string& a) { archiveReplace(a, salt, salt.substr(0, 8) + "\\n" + salt.substr(8)); }},
      {"salt of 15 bytes", [&](std::string& a) { archiveReplace(a, salt, Base64StdEncode(std::string(15, 'x'))); }},
      {"nonce of 16 bytes",
       [&](std::string& a) { archiveReplace(a, nonce, Base64StdEncode(std::string(16, 'x'))); }},
      {"an extra key", [](std::string& a) { a.insert(a.size() - 1, ",\"comment\":\"hi\""); }},
      {"an extra kdf key", [](std::string& a) { archiveReplace(a, "\"threads\":4", "\"threads\":4,\"secret\":1"); }},
      {"a repeated key", [](std::string& a) { a.insert(a.size() - 1, ",\"version\":1"); }},
      {"a second value", [](std::string& a) { a += "{}"; }},
      {"a second number", [](std::string& a) { a += " 1"; }},
      {"the ciphertext empty",
       [](std::string& a) { archiveReplace(a, archiveMember(a, "ciphertext"), ""); }},
      {"not JSON", [](std::string& a) { a = "PK\x03\x04 not an archive"; }},
      {"empty", [](std::string& a) { a.clear(); }},
  };
  for (const Case& c : cases) {
    std::string archive = Archive();
    c.change(archive);
    EXPECT_TRUE(OpenError(archive, c.pass).Is(kErrProtectedArchiveInvalid)) << c.name;
  }
}

// Bounds a reader would spend real memory or time on, and ciphertexts too short for
// their tag, are refused before any key is derived.
TEST_F(ProtectedArchiveFormatTest, HostileBoundsAreRefusedBeforeDerivation) {
  // In KiB, 524288 is 512 MiB and 4194304 is 4 GiB. The last value is 2 to the power 32, one more
  // than 32 bits can hold, so it must be refused as a number and not cut down to fit.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"512 MiB", "\"memoryKiB\":524288"},
      {"4 GiB", "\"memoryKiB\":4194304"},
      {"beyond 32 bits", "\"memoryKiB\":4294967296"},
  };
  for (auto& [name, value] : cases) {
    std::string archive = Archive();
    archiveReplace(archive, "\"memoryKiB\":65536", value);
    archiveSeen seen;
    EXPECT_TRUE(OpenError(archive, kArchivePass, &seen).Is(kErrProtectedArchiveInvalid)) << name;
    // The error alone would not show when the refusal came, since a failed decryption returns the
    // same one. That no buffer of key size reached the observer is what shows that nothing was
    // derived.
    EXPECT_FALSE(seen.Derived()) << name;
  }
  for (auto [from, to] : {std::pair{"\"time\":3", "\"time\":100"}, std::pair{"\"threads\":4", "\"threads\":64"}}) {
    std::string archive = Archive();
    archiveReplace(archive, from, to);
    archiveSeen seen;
    EXPECT_TRUE(OpenError(archive, kArchivePass, &seen).Is(kErrProtectedArchiveInvalid)) << to;
    EXPECT_FALSE(seen.Derived()) << to;
  }
  // Every length from 1 up to one byte less than the tag; the empty ciphertext is among the
  // refused envelopes above.
  for (size_t n = 1; n < kProtectedTagSize; ++n) {
    std::string archive = Archive();
    archiveReplace(archive, archiveMember(archive, "ciphertext"), Base64StdEncode(std::string(n, 'c')));
    archiveSeen seen;
    EXPECT_TRUE(OpenError(archive, kArchivePass, &seen).Is(kErrProtectedArchiveInvalid)) << n;
    EXPECT_FALSE(seen.Derived()) << n;
  }
  // Called directly, the derivation refuses the excessive memory itself and does not rely on the
  // reader having checked it.
  EXPECT_TRUE(deriveProtectedArchiveKey(kArchivePass, kArchiveSalt, {.time = 1, .memory_kib = 524288, .threads = 1})
                  .error()
                  .Is(kErrProtectedArchiveInvalid));
}

TEST_F(ProtectedArchiveFormatTest, ReaderBoundsAreInclusive) {
  // The smallest and the largest accepted memory, each sealed and opened in full. Their neighbours
  // 32767 and 262145 are refused in the envelope cases.
  for (uint32_t memory : {32768u, 262144u}) {
    const protectedArchiveKDFParams kdf{.time = 1, .memory_kib = memory, .threads = 1};
    ASSERT_TRUE(validProtectedArchiveKDF(kdf));
    auto sealed = sealProtectedArchiveWith(kArchivePass, archiveRecords(), kdf, kArchiveSalt, kArchiveNonce, nullptr);
    ASSERT_TRUE(sealed.has_value()) << memory;
    auto opened = openProtectedArchive(kArchivePass, *sealed, nullptr);
    ASSERT_TRUE(opened.has_value()) << memory;
    expectSameRecords(*opened, archiveRecords());
  }
  // Limits of 10 for time and 8 for threads are only validated here, not derived. The cast is
  // needed because an int variable may not narrow to uint8_t inside braces.
  for (auto [time, threads] : {std::pair{1u, 8}, std::pair{10u, 1}}) {
    EXPECT_TRUE(validProtectedArchiveKDF({.time = time, .memory_kib = 32768, .threads = static_cast<uint8_t>(threads)}));
  }
  // The length is counted in bytes and both ends are accepted: 8 and 4096 pass, 7 and 4097 do not.
  EXPECT_FALSE(validProtectedArchivePassphrase(std::string(7, 'p')));
  EXPECT_TRUE(validProtectedArchivePassphrase(std::string(8, 'p')));
  EXPECT_TRUE(validProtectedArchivePassphrase(std::string(4096, 'p')));
  EXPECT_FALSE(validProtectedArchivePassphrase(std::string(4097, 'p')));
}

// A flipped byte anywhere in the sealed bytes, or the archive cut anywhere, is refused
// like a wrong passphrase.
TEST_F(ProtectedArchiveFormatTest, TamperingAndTruncationAreRefused) {
  std::string sealed;
  ASSERT_TRUE(decodeCanonicalBase64(archiveMember(Archive(), "ciphertext"), &sealed));
  // The first byte, one in the middle, the first byte of the tag, which follows the encrypted
  // text, and the last byte of the tag.
  for (size_t at : {size_t{0}, sealed.size() / 2, sealed.size() - kProtectedTagSize, sealed.size() - 1}) {
    std::string flipped = sealed;
    // XOR with 1 always changes the byte and keeps the length, so the envelope stays well formed
    // and the refusal comes from authentication.
    flipped[at] = static_cast<char>(flipped[at] ^ 0x01);
    std::string archive = Archive();
    archiveReplace(archive, archiveMember(archive, "ciphertext"), Base64StdEncode(flipped));
    EXPECT_TRUE(OpenError(archive).Is(kErrProtectedArchiveInvalid)) << at;
  }
  // Every proper prefix, from nothing at all to the archive without its closing brace. None of
  // them is complete JSON.
  for (size_t n = 0; n < Archive().size(); ++n) {
    EXPECT_TRUE(OpenError(Archive().substr(0, n)).Is(kErrProtectedArchiveInvalid)) << n;
  }
  // One byte over the size limit.
  EXPECT_TRUE(OpenError(std::string(kMaxProtectedArchiveBytes + 1, ' ')).Is(kErrProtectedArchiveInvalid));
}

// A plaintext the cipher authenticates but the reader refuses: its secrets are wiped
// before the error comes back.
TEST_F(ProtectedArchiveFormatTest, UnknownPlaintextKeyIsRefusedAndWiped) {
  // Built by hand from the format's own parts, because the sealing functions encode the records
  // themselves and leave no room for an extra member. The cheap parameters keep the derivation
  // short.
  const protectedArchiveKDFParams kdf{.time = 1, .memory_kib = 32768, .threads = 1};
  protectedArchiveHeader header;
  header.kdf = kdf;
  header.salt = Base64StdEncode(kArchiveSalt);
  header.nonce = Base64StdEncode(kArchiveNonce);
  const std::string aad = *protectedArchiveAAD(header);
  ASSERT_EQ(aad.substr(0, kProtectedArchiveLabel.size()), kProtectedArchiveLabel);
  // The additional data is exactly the label followed by the encoded header. This ties the
  // parameters, salt and nonce to the ciphertext, so a changed header fails even when its values
  // are within bounds.
  ASSERT_EQ(aad.substr(kProtectedArchiveLabel.size()), encodeProtectedArchiveHeader(header));
  const std::string key = *deriveProtectedArchiveKey(kArchivePass, kArchiveSalt, kdf);
  const protectedArchiveCipher cipher = *protectedArchiveAEAD(key);
  for (const std::string& extra : {std::string(",\"extra\":true"), std::string(",\"items\":[]")}) {
    std::string plaintext = encodeProtectedArchivePlaintext(archiveRecords());
    // Goes in before the closing brace, so the plaintext is still well-formed JSON: once with an
    // unknown member, once with a member named items that holds an empty list.
    plaintext.insert(plaintext.size() - 1, extra);
    std::string sealed;
    // Sealed with the right key, nonce and additional data, so decryption succeeds and only the
    // reading of the plaintext can refuse it.
    ASSERT_FALSE(cipher.Seal(kArchiveNonce, plaintext, aad, &sealed));
    archiveSeen seen;
    EXPECT_TRUE(OpenError(encodeProtectedArchiveEnvelope(header, sealed), kArchivePass, &seen)
                    .Is(kErrProtectedArchiveInvalid))
        << extra;
    // Seeing both records' secrets proves two things: the plaintext was really decrypted, and the
    // buffers holding it were handed to the observer although the open failed.
    EXPECT_NE(seen.bytes.find("s3cr3t-value"), std::string::npos) << extra;
    EXPECT_NE(seen.bytes.find("hunter22"), std::string::npos) << extra;
  }
  // One byte short of the 32 that the key needs.
  EXPECT_TRUE(protectedArchiveAEAD(std::string(31, 'k')).error().Is(kErrProtectedArchiveInvalid));
}

TEST(ProtectedArchivePlaintext, ClearingShowsWipesAndEmpties) {
  std::vector<protectedVaultRecord> records = archiveRecords();
  archiveSeen seen;
  clearProtectedArchivePlaintextObserved(&records, seen.Observer());
  EXPECT_TRUE(records.empty());
  // The secrets alone, in record order: 12 bytes of the first record, then 8 of the second. An
  // exact match also shows that no other field is reported and neither secret is reported twice.
  EXPECT_EQ(seen.bytes, "s3cr3t-valuehunter22");
  // A null vector is accepted and must not crash.
  clearProtectedArchivePlaintextObserved(nullptr, seen.Observer());
}

}  // namespace
}  // namespace kestrune::knowledge::vault
