/*
 * Both operator new and OpenSSL's hooks draw blocks from blockAlloc, and their frees meet in
 * blockFree, which scans a block while its bytes are still intact and then hands it to std::free.
 * A FreedBlockWatch fills the global needle table, zeroes the hit count and only then raises the
 * flag that blockFree tests. Stop lowers the flag and reads the count. The OpenSSL hook has to be
 * in place before the library's first allocation, so it runs from an early constructor.
 */
#include "knowledge/vault/freed_block_watch_test_util.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Constant-initialized, so these are ready before the early constructor and the first allocations
// run.
std::atomic<bool> g_watching{false};
std::atomic<int> g_hits{0};
std::atomic<bool> g_openssl_hooked{false};
// Written only while no watch is open, read by frees while one is; fixed storage,
// so that no free can meet needles being freed.
constexpr size_t kMaxNeedles = 8;
constexpr size_t kMaxNeedleBytes = 512;
char g_needle_bytes[kMaxNeedles][kMaxNeedleBytes];
size_t g_needle_sizes[kMaxNeedles];
size_t g_needle_count = 0;

// Every block carries its size in front, so a free knows what to scan.
constexpr size_t kHeader = alignof(std::max_align_t) > 16 ? alignof(std::max_align_t) : 16;

// The last start tried is n - k: with n = 10 and k = 4, i stops at 6, so memcmp stays inside the
// block. An empty needle matches nothing.
bool holds(const char* p, size_t n, const char* needle, size_t k) {
  if (k == 0 || n < k) return false;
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
  // Acquire pairs with the release store in the watch's constructor, so a free that sees the flag
  // also sees the finished needle table.
  if (g_watching.load(std::memory_order_acquire)) {
    const char* body = static_cast<const char*>(p);
    for (size_t i = 0; i < g_needle_count; ++i) {
      if (holds(body, n, g_needle_bytes[i], g_needle_sizes[i])) {
        g_hits.fetch_add(1, std::memory_order_relaxed);
        // A block counts once, even if it holds several needles.
        break;
      }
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
// Always moves to a new block instead of calling std::realloc, which could release the old bytes
// unscanned. Growing from 32 to 48 bytes copies 32, then scans and frees the old block. If the
// allocation fails, p stays valid and untouched.
void* cryptoRealloc(void* p, size_t n, const char*, int) {
  void* fresh = blockAlloc(n);
  if (fresh == nullptr || p == nullptr) return fresh;
  size_t old = 0;
  std::memcpy(&old, static_cast<char*>(p) - kHeader, sizeof old);
  std::memcpy(fresh, p, old < n ? old : n);
  blockFree(p);
  return fresh;
}

// Before OpenSSL allocates anything (it refuses the functions afterwards).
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

namespace kestrune::knowledge::vault::testing {

FreedBlockWatch::FreedBlockWatch(std::initializer_list<std::string_view> needles) {
  if (needles.size() > kMaxNeedles) std::abort();
  size_t i = 0;
  for (std::string_view needle : needles) {
    if (needle.size() > kMaxNeedleBytes) std::abort();
    std::memcpy(g_needle_bytes[i], needle.data(), needle.size());
    g_needle_sizes[i++] = needle.size();
  }
  g_needle_count = i;
  g_hits = 0;
  g_watching.store(true, std::memory_order_release);
}

FreedBlockWatch::~FreedBlockWatch() {
  Stop();
}

// Can be called again, as the destructor does after an explicit Stop: the count stays until the
// next watch opens.
int FreedBlockWatch::Stop() {
  g_watching.store(false, std::memory_order_release);
  return g_hits.load();
}

bool FreedBlockWatch::OpenSSLHooked() {
  return g_openssl_hooked.load();
}

}  // namespace kestrune::knowledge::vault::testing
