#include "knowledge/vault/protected_crypto.h"

#include <openssl/evp.h>
#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "fileutil/pinned.h"
#include "knowledge/vault/errors.h"
#include "knowledge/vault/protected_bytes.h"

namespace kestrune::knowledge::vault {
namespace {

// EVP_CIPHER_CTX_free cleanses the expanded key before it frees the context.
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes(std::string& s) {
  return reinterpret_cast<unsigned char*>(s.data());
}

bool fitsInt(size_t n) {
  return n <= static_cast<size_t>(INT_MAX);
}

// Feeds data in pieces small enough for OpenSSL's int lengths.
bool update(EVP_CIPHER_CTX* ctx, unsigned char* out, std::string_view data, bool encrypt) {
  constexpr size_t kPiece = size_t{1} << 30;
  size_t done = 0;
  while (done < data.size()) {
    const size_t n = std::min(kPiece, data.size() - done);
    int written = 0;
    const int ok =
        encrypt ? EVP_EncryptUpdate(ctx, out + done, &written, bytes(data) + done, static_cast<int>(n))
                : EVP_DecryptUpdate(ctx, out + done, &written, bytes(data) + done, static_cast<int>(n));
    if (ok != 1 || static_cast<size_t>(written) != n) return false;
    done += n;
  }
  return true;
}

bool aad(EVP_CIPHER_CTX* ctx, std::string_view label, bool encrypt) {
  int ignored = 0;
  if (label.empty()) return true;
  return encrypt
             ? EVP_EncryptUpdate(ctx, nullptr, &ignored, bytes(label), static_cast<int>(label.size())) == 1
             : EVP_DecryptUpdate(ctx, nullptr, &ignored, bytes(label), static_cast<int>(label.size())) == 1;
}

bool sealInto(std::string_view key, std::string_view nonce, std::string_view label,
              std::string_view plaintext, std::string& out) {
  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx || !fitsInt(label.size())) return false;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) != 1) return false;
  if (!aad(ctx.get(), label, true) || !update(ctx.get(), bytes(out), plaintext, true)) return false;
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), bytes(out) + plaintext.size(), &tail) != 1 || tail != 0) return false;
  return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kProtectedTagSize),
                             bytes(out) + plaintext.size()) == 1;
}

bool openInto(std::string_view key, std::string_view nonce, std::string_view label, std::string_view sealed,
              std::string& out) {
  const std::string_view body = sealed.substr(0, sealed.size() - kProtectedTagSize);
  std::string tag(sealed.substr(body.size()));
  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx || !fitsInt(label.size())) return false;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) != 1) return false;
  if (!aad(ctx.get(), label, false) || !update(ctx.get(), bytes(out), body, false)) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kProtectedTagSize), bytes(tag)) !=
      1)
    return false;
  int tail = 0;
  return EVP_DecryptFinal_ex(ctx.get(), bytes(out) + body.size(), &tail) == 1 && tail == 0;
}

bool sealPiecesInto(std::string_view key, std::string_view nonce, std::string_view label,
                    std::string_view plaintext, const std::function<void(std::string_view)>& emit) {
  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx || !fitsInt(label.size())) return false;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) != 1) return false;
  if (!aad(ctx.get(), label, true)) return false;
  // Ciphertext only, never plaintext, passes through this buffer.
  std::string piece(kProtectedCipherPiece + kProtectedTagSize, '\0');
  size_t done = 0;
  while (true) {
    const size_t n = std::min(kProtectedCipherPiece, plaintext.size() - done);
    if (!update(ctx.get(), bytes(piece), plaintext.substr(done, n), true)) return false;
    done += n;
    if (done == plaintext.size()) {
      int tail = 0;
      if (EVP_EncryptFinal_ex(ctx.get(), bytes(piece) + n, &tail) != 1 || tail != 0) return false;
      if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kProtectedTagSize),
                              bytes(piece) + n) != 1)
        return false;
      emit(std::string_view(piece).substr(0, n + kProtectedTagSize));
      return true;
    }
    emit(std::string_view(piece).substr(0, n));
  }
}

bool openPiecesInto(std::string_view key, std::string_view nonce, std::string_view label, size_t sealed_size,
                    const std::function<bool(size_t, char*)>& read, std::string& out) {
  const size_t body = sealed_size - kProtectedTagSize;
  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx || !fitsInt(label.size())) return false;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) != 1) return false;
  if (!aad(ctx.get(), label, false)) return false;
  std::string piece(kProtectedCipherPiece, '\0');
  std::string tag(kProtectedTagSize, '\0');
  size_t done = 0;  // sealed bytes read so far
  while (done < sealed_size) {
    const size_t n = std::min(kProtectedCipherPiece, sealed_size - done);
    if (!read(n, piece.data())) return false;
    // The part of this piece before the tag is ciphertext; the rest is (part of) the tag.
    const size_t cipher = done < body ? std::min(n, body - done) : 0;
    if (!update(ctx.get(), bytes(out) + done, std::string_view(piece).substr(0, cipher), false)) return false;
    const size_t tag_at = done + cipher - body;  // offset in the tag of this piece's tag bytes
    if (cipher < n) std::memcpy(tag.data() + tag_at, piece.data() + cipher, n - cipher);
    done += n;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kProtectedTagSize), bytes(tag)) !=
      1)
    return false;
  int tail = 0;
  return EVP_DecryptFinal_ex(ctx.get(), bytes(out) + body, &tail) == 1 && tail == 0;
}

}  // namespace

void reserveProtectedBytes(std::string& s, size_t n) {
  if (n <= s.capacity()) return;
  s.reserve(n);
  constexpr size_t kHuge = size_t{2} << 20;
  if (s.capacity() < 2 * kHuge) return;
  // Only the whole huge pages inside the allocation, and only before any of them is
  // touched; a refusal (no huge pages on this system) leaves ordinary pages.
  const auto begin = reinterpret_cast<uintptr_t>(s.data());
  const uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t last = (begin + s.capacity()) & ~(kHuge - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

namespace {

constexpr size_t kKeptBufferFloor = size_t{1} << 20;
// A save or reveal has four large buffers in use over its course: the file as read,
// the plaintext opened from it, the plaintext of the new state (reserved for its
// bound) and the sealed file. With one fewer kept, every operation would map one
// afresh and fault its pages in, and drop another.
constexpr size_t kKeptBuffers = 4;

std::mutex& keptMutex() {
  static std::mutex mu;
  return mu;
}
std::vector<std::string>& keptBuffers() {
  static auto* kept = new std::vector<std::string>();  // never destroyed: used until exit
  return *kept;
}

}  // namespace

std::string takeProtectedBuffer(size_t n) {
  std::string out;
  {
    std::lock_guard lock(keptMutex());
    std::vector<std::string>& kept = keptBuffers();
    auto best = kept.end();
    for (auto it = kept.begin(); it != kept.end(); ++it) {
      if (it->capacity() >= n && (best == kept.end() || it->capacity() < best->capacity())) best = it;
    }
    if (best != kept.end()) {
      out = std::move(*best);
      kept.erase(best);
    }
  }
  out.clear();
  // A fresh large buffer gets room up to the next 2 MiB: a state's sealed size and its
  // file's size move by a few bytes from one operation to the next, and a buffer kept
  // at the exact size of the last one would be too small for the next.
  constexpr size_t kStep = size_t{2} << 20;
  if (n > out.capacity() && n >= kKeptBufferFloor && n <= SIZE_MAX - kStep)
    n = (n + kStep - 1) & ~(kStep - 1);
  reserveProtectedBytes(out, n);
  return out;
}

void keepProtectedBuffer(std::string&& s) {
  if (s.capacity() < kKeptBufferFloor) return;
  std::string kept_one = std::move(s);
  kept_one.clear();
  // Lazily freed while kept: the system takes the pages back only when it needs them,
  // and a page it took reads as zero.
  constexpr size_t kPage = 4096;
  const auto begin = reinterpret_cast<uintptr_t>(kept_one.data());
  const uintptr_t first = (begin + kPage - 1) & ~(kPage - 1);
  const uintptr_t last = (begin + kept_one.capacity()) & ~(kPage - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_FREE);
  std::string dropped;
  {
    std::lock_guard lock(keptMutex());
    std::vector<std::string>& kept = keptBuffers();
    if (kept.size() < kKeptBuffers) {
      kept.push_back(std::move(kept_one));
      return;
    }
    auto smallest = std::min_element(
        kept.begin(), kept.end(),
        [](const std::string& a, const std::string& b) { return a.capacity() < b.capacity(); });
    if (smallest->capacity() >= kept_one.capacity()) return;
    dropped = std::move(*smallest);
    *smallest = std::move(kept_one);
  }
}

Error sealProtectedPieces(std::string_view key, std::string_view nonce, std::string_view label,
                          std::string_view plaintext, const std::function<void(std::string_view)>& emit) {
  if (key.size() != kProtectedKeySize) return kErrProtectedMasterKeyUnavailable;
  if (nonce.size() != kProtectedNonceSize) return kErrProtectedSaveFailed;
  if (!sealPiecesInto(key, nonce, label, plaintext, emit)) return kErrProtectedSaveFailed;
  return {};
}

Error openProtectedPieces(std::string_view key, std::string_view nonce, std::string_view label,
                          size_t sealed_size, const std::function<bool(size_t, char*)>& read,
                          std::string* out) {
  fileutil::detail::ZeroBytes(*out);
  out->clear();
  if (key.size() != kProtectedKeySize) return kErrProtectedMasterKeyUnavailable;
  if (nonce.size() != kProtectedNonceSize || sealed_size < kProtectedTagSize) return kErrProtectedVaultCorrupt;
  // Not zeroed first: every byte is written by the cipher, or wiped on a failure.
  resizeForOverwrite(*out, sealed_size - kProtectedTagSize);
  if (!openPiecesInto(key, nonce, label, sealed_size, read, *out)) {
    fileutil::detail::ZeroBytes(*out);
    out->clear();
    return kErrProtectedVaultCorrupt;
  }
  return {};
}

Error sealProtected(std::string_view key, std::string_view nonce, std::string_view label,
                    std::string_view plaintext, std::string* out) {
  fileutil::detail::ZeroBytes(*out);
  out->clear();
  if (key.size() != kProtectedKeySize) return kErrProtectedMasterKeyUnavailable;
  if (nonce.size() != kProtectedNonceSize) return kErrProtectedSaveFailed;
  resizeForOverwrite(*out, plaintext.size() + kProtectedTagSize);
  if (!sealInto(key, nonce, label, plaintext, *out)) {
    fileutil::detail::ZeroBytes(*out);
    out->clear();
    return kErrProtectedSaveFailed;
  }
  return {};
}

Error openProtected(std::string_view key, std::string_view nonce, std::string_view label,
                    std::string_view sealed, std::string* out) {
  fileutil::detail::ZeroBytes(*out);
  out->clear();
  if (key.size() != kProtectedKeySize) return kErrProtectedMasterKeyUnavailable;
  if (nonce.size() != kProtectedNonceSize || sealed.size() < kProtectedTagSize)
    return kErrProtectedVaultCorrupt;
  resizeForOverwrite(*out, sealed.size() - kProtectedTagSize);
  if (!openInto(key, nonce, label, sealed, *out)) {
    fileutil::detail::ZeroBytes(*out);
    out->clear();
    return kErrProtectedVaultCorrupt;
  }
  return {};
}

}  // namespace kestrune::knowledge::vault
