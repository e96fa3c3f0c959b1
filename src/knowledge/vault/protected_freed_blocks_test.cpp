// A program of its own: it replaces the global allocation functions (and OpenSSL's,
// through CRYPTO_set_mem_functions) so that every block freed while a test runs is
// searched for the test's secret marker, raw and base64-encoded. After sealing and
// opening states holding the marker, no freed block may still hold it: whatever held
// the secret was wiped before it went back to the allocator.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "fileutil/pinned.h"
#include "fileutil/test_util.h"
#include "knowledge/vault/freed_block_watch_test_util.h"
#include "knowledge/vault/errors.h"
#include "knowledge/vault/protected_archive.h"
#include "knowledge/vault/protected_fixtures.h"
#include "knowledge/vault/protected_json.h"
#include "knowledge/vault/protected_vault.h"
#include "knowledge/vault/protected_vault_fixtures.h"

namespace {

constexpr char kMarker[] = "kestrune-freed-block-secret-marker-0123456789ab";  // 47 + NUL = 48 bytes
// Base64 of the 48 marker bytes (NUL included), as the plaintext carries the secret.
constexpr char kMarkerBase64[] = "a2VzdHJ1bmUtZnJlZWQtYmxvY2stc2VjcmV0LW1hcmtlci0wMTIzNDU2Nzg5YWIA";
// Base64 of the 47 marker bytes without the NUL, as the index carries its text.
constexpr char kMarkerTextBase64[] = "a2VzdHJ1bmUtZnJlZWQtYmxvY2stc2VjcmV0LW1hcmtlci0wMTIzNDU2Nzg5YWI=";

}  // namespace

namespace kestrune::knowledge::vault {
namespace {

const std::string kKey(32, '\x24');

// The full state with the marker as both secrets, wiped when the test drops it.
class MarkedState {
 public:
  MarkedState() : state_(testing::FullState()) {
    for (auto& [id, record] : *state_.items) {
      fileutil::detail::ZeroBytes(record.secret.secret);
      record.secret.secret.assign(kMarker, sizeof kMarker);
    }
  }
  ~MarkedState() { clearProtectedVaultState(state_, nullptr); }
  const protectedVaultState& state() const { return state_; }

 private:
  protectedVaultState state_;
};

class FreedBlocks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::FreedBlockWatch::OpenSSLHooked()) << "OpenSSL allocated before its hooks were set";
    watch_ = std::make_unique<testing::FreedBlockWatch>(
        std::initializer_list<std::string_view>{kMarker, kMarkerBase64, kMarkerTextBase64});
  }
  int Stop() { return watch_->Stop(); }

 private:
  std::unique_ptr<testing::FreedBlockWatch> watch_;
};

TEST_F(FreedBlocks, SealingAndOpeningLeaveNoSecretInAFreedBlock) {
  {
    MarkedState marked;
    auto envelope = sealProtectedVaultState(marked.state(), kKey, kProtectedVaultLimits, nullptr);
    ASSERT_TRUE(envelope.has_value());
    for (int round = 0; round < 3; ++round) {
      auto opened = openProtectedVaultState(*envelope, kKey, kProtectedVaultLimits, nullptr);
      ASSERT_TRUE(opened.has_value());
      auto resealed = sealProtectedVaultState(*opened, kKey, kProtectedVaultLimits, nullptr);
      ASSERT_TRUE(resealed.has_value());
      clearProtectedVaultState(*opened, nullptr);
      *envelope = *resealed;
    }
  }
  EXPECT_EQ(Stop(), 0);
}

TEST_F(FreedBlocks, RefusedOpeningsLeaveNoSecretInAFreedBlock) {
  {
    MarkedState marked;
    auto envelope = sealProtectedVaultState(marked.state(), kKey, kProtectedVaultLimits, nullptr);
    ASSERT_TRUE(envelope.has_value());
    // The right cipher but a state that fails validation after the secrets were decoded.
    protectedVaultLimits tight = kProtectedVaultLimits;
    tight.max_items = 1;
    EXPECT_FALSE(openProtectedVaultState(*envelope, kKey, tight, nullptr).has_value());
    // A wrong key: nothing decrypts.
    EXPECT_FALSE(openProtectedVaultState(*envelope, std::string(32, '\x25'), kProtectedVaultLimits, nullptr));
    // A plaintext refused after its first secret was decoded.
    std::string plaintext = encodeProtectedVaultState(marked.state());
    const size_t events = plaintext.find("\"accessEvents\":[");
    plaintext.insert(events + 16, "7,");
    protectedVaultState partial;
    EXPECT_TRUE(decodeProtectedVaultState(plaintext, &partial, nullptr));
    fileutil::detail::ZeroBytes(plaintext);
    // Sealing refused for a state that fails validation.
    protectedVaultLimits none = kProtectedVaultLimits;
    none.max_items = 1;
    EXPECT_FALSE(sealProtectedVaultState(marked.state(), kKey, none, nullptr).has_value());
  }
  EXPECT_EQ(Stop(), 0);
}

// The item operations, each handed or handing out the marker: whatever they freed
// was wiped first. The test wipes its own copies before they go.
TEST_F(FreedBlocks, ItemOperationsLeaveNoSecretInAFreedBlock) {
  {
    fileutil::testing::TempDir tmp;
    auto opened = OpenProtectedVault(tmp.Join("protected-v1"), kKey);
    ASSERT_TRUE(opened.has_value());
    ProtectedVault& vault = **opened;
    const Context& ctx = Context::Background();
    auto access = [](std::string_view purpose) { return *NewHostVerifiedProtectedAccessContext(true, purpose); };
    SaveProtectedRequest request;
    request.category = "api_key";
    request.service = "GitHub";
    request.secret.assign(kMarker, sizeof kMarker);

    ProtectedItem item;
    ASSERT_FALSE(vault.SaveProtected(ctx, access("save"), request, &item));
    std::vector<SaveProtectedRequest> requests(2, request);
    protectedCaptureBatch batch;
    ASSERT_FALSE(vault.saveProtectedCaptureBatch(ctx, requests, access("save"), &batch));
    std::vector<std::string> secrets(2, request.secret);
    ASSERT_FALSE(vault.compareProtectedCaptureBatch(ctx, batch.IDs(), secrets, access("save")));
    ASSERT_FALSE(vault.rollbackProtectedCaptureBatch(ctx, access("save"), batch));
    ProtectedSecret revealed, copied;
    ASSERT_FALSE(vault.RevealProtected(ctx, access("reveal"), item.id, &revealed));
    ASSERT_FALSE(vault.CopyProtected(ctx, access("copy"), item.id, &copied));
    std::vector<ProtectedItem> found;
    ASSERT_FALSE(vault.SearchProtected(ctx, access("metadata_search"), "git", &found));
    ASSERT_FALSE(vault.DeleteProtected(ctx, access("delete"), item.id));

    for (std::string* own : {&request.secret, &secrets[0], &secrets[1], &requests[0].secret, &requests[1].secret,
                             &revealed.secret, &copied.secret}) {
      fileutil::detail::ZeroBytes(*own);
    }
  }
  EXPECT_EQ(Stop(), 0);
}

// An export sealed under the marker as passphrase and finalised, the archive imported
// into a second vault, refused once for its conflicts and once for another passphrase,
// and records read from a plaintext long enough to grow their list: neither the
// passphrase copies nor the secrets sealed or opened reach the allocator unwiped.
TEST_F(FreedBlocks, ArchiveExportAndImportLeaveNoSecretInAFreedBlock) {
  {
    fileutil::testing::TempDir tmp;
    auto from = OpenProtectedVault(tmp.Join("from"), kKey);
    auto into = OpenProtectedVault(tmp.Join("into"), kKey);
    ASSERT_TRUE(from.has_value() && into.has_value());
    const Context& ctx = Context::Background();
    auto access = [](std::string_view purpose) { return *NewHostVerifiedProtectedAccessContext(true, purpose); };
    SaveProtectedRequest request;
    request.category = "password";
    request.secret.assign(kMarker, sizeof kMarker);
    ProtectedItem item;
    ASSERT_FALSE((*from)->SaveProtected(ctx, access("save"), request, &item));
    std::string pass(kMarker);

    ProtectedArchiveExportResult exported;
    ASSERT_FALSE((*from)->ExportProtectedArchive(ctx, pass, access("export"), &exported));
    ASSERT_FALSE((*from)->FinalizeProtectedArchiveExport(ctx, access("export"), exported.Receipt, "published"));
    ProtectedArchiveImportResult imported;
    ASSERT_FALSE((*into)->ImportProtectedArchive(ctx, pass, exported.Archive, access("import"), &imported));
    EXPECT_TRUE((*into)->ImportProtectedArchive(ctx, pass, exported.Archive, access("import"), &imported)
                    .Is(kErrProtectedArchiveConflict));
    EXPECT_TRUE((*into)->ImportProtectedArchive(ctx, "not the marker", exported.Archive, access("import"),
                                                &imported)
                    .Is(kErrProtectedArchiveInvalid));

    // Forty records grow the list several times while they are read.
    std::vector<protectedVaultRecord> many;
    for (int i = 0; i < 40; ++i) {
      protectedVaultRecord r = testing::FullRecord();
      fileutil::detail::ZeroBytes(r.secret.secret);
      r.secret.secret.assign(kMarker, sizeof kMarker);
      many.push_back(std::move(r));
    }
    auto archive = sealProtectedArchiveWith(pass, many, {.time = 1, .memory_kib = 32768, .threads = 1},
                                            std::string(16, 's'), std::string(12, 'n'), nullptr);
    ASSERT_TRUE(archive.has_value());
    auto opened = openProtectedArchive(pass, *archive, nullptr);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->size(), 40u);
    clearProtectedArchivePlaintextObserved(&*opened, nullptr);
    clearProtectedArchivePlaintextObserved(&many, nullptr);

    for (std::string* own : {&request.secret, &pass, &exported.Receipt.Token}) fileutil::detail::ZeroBytes(*own);
  }
  EXPECT_EQ(Stop(), 0);
}

TEST_F(FreedBlocks, TheScanSeesAnUnwipedSecret) {
  { std::string leaked(kMarker, sizeof kMarker); }
  EXPECT_EQ(Stop(), 1) << "the scan would miss a leak";
}

// The index built from a secret and searched for it, found and not found, with a
// refused build in between: every normalised value, the sealed plaintext, the
// decrypted bytes and the decoded entries are wiped before they are freed.
TEST_F(FreedBlocks, EnablingAndSearchingTheIndexLeaveNoSecretInAFreedBlock) {
  {
    fileutil::testing::TempDir tmp;
    const std::string dir = tmp.Join("protected-v1");
    {
      protectedVaultState state = newProtectedVaultState();
      protectedVaultRecord record = testing::FullRecord();
      record.item.policy.epoch = 1;
      fileutil::detail::ZeroBytes(record.secret.secret);
      record.secret.secret.assign(kMarker);  // text without the NUL: indexable
      (*state.items)[record.item.id] = std::move(record);
      testing::PlantVaultState(dir, state, kKey);
      clearProtectedVaultState(state, nullptr);
    }
    auto vault = OpenProtectedVault(dir, kKey);
    ASSERT_TRUE(vault.has_value()) << vault.error().Text();
    const auto change = *NewHostVerifiedProtectedAccessContext(true, "settings_change");
    const auto search = *NewHostVerifiedProtectedAccessContext(true, "index_search");
    ProtectedIndexConfiguration config;
    config.enabled = true;
    config.scope.all_items = true;
    ProtectedSettingsMutationResult result;
    for (const char* mode : {"exact", "local_semantic"}) {
      config.mode = mode;
      ASSERT_FALSE((*vault)->EnableProtectedIndex(Context::Background(), change, config, &result));
      std::string query(kMarker);
      auto found = (*vault)->SearchProtectedIndex(Context::Background(), query, search);
      fileutil::detail::ZeroBytes(query);
      ASSERT_TRUE(found.has_value()) << found.error().Text();
      EXPECT_EQ(found->size(), 1u);
      auto missed = (*vault)->SearchProtectedIndex(Context::Background(), "no such value", search);
      ASSERT_TRUE(missed.has_value());
      EXPECT_TRUE(missed->empty());
    }
    ProtectedIndexConfiguration refused = config;
    refused.mode = "fuzzy";
    EXPECT_TRUE((*vault)->EnableProtectedIndex(Context::Background(), change, refused, &result));
    ASSERT_FALSE((*vault)->DisableProtectedIndex(Context::Background(), change, &result));
    (void)(*vault)->Close();
  }
  EXPECT_EQ(Stop(), 0);
}

}  // namespace
}  // namespace kestrune::knowledge::vault
