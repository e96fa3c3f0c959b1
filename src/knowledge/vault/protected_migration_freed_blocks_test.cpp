// A program of its own: it replaces the global allocation functions (and OpenSSL's)
// so that every block freed while a migration runs is searched for the secret it
// moves. A resumed run rebuilds the secret's markers from the vault, checks every
// file with them and wipes them: no freed block may still hold the value. (A first
// run is not watched: the store's own commit, refresh and compaction read the legacy
// payloads that still hold the value and free them unwiped.)
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "knowledge/vault/protected_migration_fixtures.h"

namespace {

// A key the classifier recognises, long enough that no short-string buffer holds it.
constexpr char kMarker[] = "sk-proj-kestruneFreedMigrationMarker0123456789";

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
    if (holds(body, n, kMarker, sizeof kMarker - 1)) {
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

TEST(ProtectedMigrationFreedBlocks, AResumeLeavesNoSecretInAFreedBlock) {
  ASSERT_TRUE(g_openssl_hooked) << "OpenSSL allocated before its hooks were set";
  testing::MigrationWorld w;
  testing::MigrationWorldValues v;
  v.SetSnapshotContent(std::string("héllo world, deploy with ") + kMarker);
  w.Commit(v);
  {
    testing::StepHook hook(
        [](std::string_view step) { return step == "export" ? Error::New("injected") : Error{}; });
    auto run = w.Migrate();
    ASSERT_TRUE(run.err.Is(kErrProtectedMigrationBackup)) << run.err.Text();
  }
  g_hits = 0;
  g_watching = true;
  auto resumed = w.Migrate();
  g_watching = false;
  ASSERT_FALSE(resumed.err) << resumed.err.Text();
  EXPECT_EQ(resumed.result.status, "complete");
  EXPECT_EQ(g_hits.load(), 0) << "a freed block still held the migrated secret";
}

}  // namespace
}  // namespace kestrune::knowledge::vault
