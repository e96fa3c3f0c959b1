// A program of its own: it replaces the global allocation functions (and OpenSSL's,
// through CRYPTO_set_mem_functions) so that every block freed while a test runs is
// searched for the test's secret marker, raw and base64-encoded. After sealing and
// opening states holding the marker, no freed block may still hold it: whatever held
// the secret was wiped before it went back to the allocator.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "fileutil/pinned.h"
#include "fileutil/test_util.h"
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

std::atomic<bool> g_watching{false};
std::atomic<int> g_hits{0};
std::atomic<bool> g_openssl_hooked{false};

// Every block carries its size in front, so a free knows what to scan.
constexpr size_t kHeader = alignof(std::max_align_t) > 16 ? alignof(std::max_align_t) : 16;

bool holds(const char* p, size_t n, const char* needle, size_t k) {
  if (n < k) return false;
  for (size_t i = 0; i + k <= n; ++i) {
    if (p[i] == needle[0] && std::memcmp(p + i, needle, k) == 0) return true;
  }
  return false;
}

void* blockAlloc(size_t n) {
  auto* raw = static_cast<char*>(std::malloc(n + kHeader));
  if (raw == nullptr) return nullptr;
  std::memcpy(raw, &n, sizeof n);
  return raw + kHeader;
}

void blockFree(void* p) {
  if (p == nullptr) return;
  char* raw = static_cast<char*>(p) - kHeader;
  size_t n = 0;
  std::memcpy(&n, raw, sizeof n);
  if (g_watching.load(std::memory_order_relaxed)) {
    const char* body = static_cast<const char*>(p);
    if (holds(body, n, kMarker, sizeof kMarker - 1) ||
        holds(body, n, kMarkerBase64, sizeof kMarkerBase64 - 1) ||
        holds(body, n, kMarkerTextBase64, sizeof kMarkerTextBase64 - 1)) {
      g_hits.fetch_add(1, std::memory_order_relaxed);
    }
  }
  std::free(raw);
}

void* cryptoMalloc(size_t n, const char*, int) {
  return blockAlloc(n);
}
void cryptoFree(void* p, const char*, int) {
  blockFree(p);
}
void* cryptoRealloc(void* p, size_t n, const char*, int) {
  void* fresh = blockAlloc(n);
  if (fresh == nullptr || p == nullptr) return fresh;
  size_t old = 0;
  std::memcpy(&old, static_cast<char*>(p) - kHeader, sizeof old);
  std::memcpy(fresh, p, old < n ? old : n);
  blockFree(p);
  return fresh;
}

// Before OpenSSL allocates anything (it refuses the hooks afterwards).
__attribute__((constructor(101))) void hookOpenSSL() {
  g_openssl_hooked = CRYPTO_set_mem_functions(cryptoMalloc, cryptoRealloc, cryptoFree) == 1;
}

}  // namespace

void* operator new(size_t n) {
  if (void* p = blockAlloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) {
  return operator new(n);
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  return blockAlloc(n == 0 ? 1 : n);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  return blockAlloc(n == 0 ? 1 : n);
}
void operator delete(void* p) noexcept {
  blockFree(p);
}
void operator delete[](void* p) noexcept {
  blockFree(p);
}
void operator delete(void* p, size_t) noexcept {
  blockFree(p);
}
void operator delete[](void* p, size_t) noexcept {
  blockFree(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  blockFree(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  blockFree(p);
}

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
    ASSERT_TRUE(g_openssl_hooked) << "OpenSSL allocated before its hooks were set";
    g_hits = 0;
    g_watching = true;
  }
  int Stop() {
    g_watching = false;
    return g_hits.load();
  }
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
