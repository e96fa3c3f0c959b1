#include "base/hash.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>

#include "base/strings.h"

namespace kestrune {

namespace {

[[noreturn]] void OpenSSLFatal(const char* what) {
  // Only allocation failure makes these calls fail; there is no sane way on.
  std::fprintf(stderr, "fatal: %s failed\n", what);
  std::abort();
}

// The digest's implementation, fetched once: handing EVP_sha256() to every call makes
// OpenSSL look the implementation up again each time, which costs more than hashing
// a short input. Kept for the life of the process.
const EVP_MD* Sha256Method() {
  static const EVP_MD* const md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) OpenSSLFatal("EVP_MD_fetch");
    return fetched;
  }();
  return md;
}

constexpr char kHexDigits[] = "0123456789abcdef";

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's InvalidByteError text: the byte as a rune in %#U form.
Error InvalidHexByte(unsigned char c) {
  char code[16];
  std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
  std::string text = "encoding/hex: invalid byte: ";
  text.append(code);
  // Printable by Go's rules: graphic Latin-1, but not the C0/C1 controls, DEL,
  // U+00A0 or the soft hyphen.
  bool printable = (c >= 0x20 && c < 0x7F) || (c > 0xA0 && c != 0xAD);
  if (printable) {
    text.append(" '");
    strings::AppendRune(text, c);
    text.push_back('\'');
  }
  return Error::New(std::move(text));
}

struct Base64Alphabet {
  const char* chars;
  bool pad;
};
constexpr Base64Alphabet kStd{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true};
constexpr Base64Alphabet kURL{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", true};
constexpr Base64Alphabet kRawStd{kStd.chars, false};
constexpr Base64Alphabet kRawURL{kURL.chars, false};

std::string Base64Encode(const Base64Alphabet& a, std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    out.push_back(a.chars[(v >> 18) & 0x3F]);
    out.push_back(a.chars[(v >> 12) & 0x3F]);
    out.push_back(a.chars[(v >> 6) & 0x3F]);
    out.push_back(a.chars[v & 0x3F]);
  }
  size_t rem = data.size() - i;
  if (rem == 0) return out;
  uint32_t v = uint32_t(p[i]) << 16;
  if (rem == 2) v |= uint32_t(p[i + 1]) << 8;
  out.push_back(a.chars[(v >> 18) & 0x3F]);
  out.push_back(a.chars[(v >> 12) & 0x3F]);
  if (rem == 2) {
    out.push_back(a.chars[(v >> 6) & 0x3F]);
    if (a.pad) out.push_back('=');
  } else if (a.pad) {
    out.append("==");
  }
  return out;
}

Error CorruptInput(size_t at) {
  return Error::New("illegal base64 data at input byte " + std::to_string(at));
}

// Go's decoder, quantum by quantum: newlines are skipped, padding must be complete
// and final, and the offset in an error is the first offending byte.
Result<std::string> Base64Decode(const Base64Alphabet& a, std::string_view src) {
  int map[256];
  for (int& m : map) m = -1;
  for (int k = 0; k < 64; ++k) map[static_cast<unsigned char>(a.chars[k])] = k;

  // Written through a pointer into room for the longest result, not appended byte by
  // byte: a recording of tens of megabytes spent most of its decode in the appends.
  // Every quantum yields at most three bytes from at least two of the input's bytes.
  std::string out(src.size() / 4 * 3 + 3, '\0');
  char* const o = out.data();
  size_t n = 0;
  auto done = [&]() -> Result<std::string> {
    out.resize(n);
    return std::move(out);
  };
  const unsigned char* const s = reinterpret_cast<const unsigned char*>(src.data());
  size_t si = 0;
  while (si < src.size()) {
    // Whole quanta of four symbols, the common case, without the checks below.
    while (si + 4 <= src.size()) {
      const int c0 = map[s[si]], c1 = map[s[si + 1]], c2 = map[s[si + 2]], c3 = map[s[si + 3]];
      if ((c0 | c1 | c2 | c3) < 0) break;
      const uint32_t val = (uint32_t(c0) << 18) | (uint32_t(c1) << 12) | (uint32_t(c2) << 6) | uint32_t(c3);
      o[n] = static_cast<char>(val >> 16);
      o[n + 1] = static_cast<char>(val >> 8);
      o[n + 2] = static_cast<char>(val);
      n += 3;
      si += 4;
    }
    if (si == src.size()) break;
    unsigned char dbuf[4] = {0, 0, 0, 0};
    size_t dlen = 4;
    Error trailing;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return done();
        if (j == 1 || a.pad) return Fail(CorruptInput(si - j));
        dlen = j;
        break;
      }
      unsigned char in = s[si];
      ++si;
      if (map[in] >= 0) {
        dbuf[j] = static_cast<unsigned char>(map[in]);
        continue;
      }
      if (in == '\n' || in == '\r') {
        --j;
        continue;
      }
      if (!a.pad || in != '=') return Fail(CorruptInput(si - 1));
      // Padding: only after two or three symbols, and nothing but newlines after it.
      if (j == 0 || j == 1) return Fail(CorruptInput(si - 1));
      if (j == 2) {
        while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) ++si;
        if (si == src.size()) return Fail(CorruptInput(src.size()));
        if (src[si] != '=') return Fail(CorruptInput(si - 1));
        ++si;
      }
      while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) ++si;
      if (si < src.size()) trailing = CorruptInput(si);
      dlen = j;
      break;
    }
    uint32_t val = (uint32_t(dbuf[0]) << 18) | (uint32_t(dbuf[1]) << 12) | (uint32_t(dbuf[2]) << 6) | dbuf[3];
    if (dlen >= 2) o[n++] = static_cast<char>(val >> 16);
    if (dlen >= 3) o[n++] = static_cast<char>(val >> 8);
    if (dlen >= 4) o[n++] = static_cast<char>(val);
    if (trailing) return Fail(trailing);
  }
  return done();
}

}  // namespace

std::string Sha256(std::string_view data) {
  std::string out(kSha256Size, '\0');
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len, Sha256Method(),
                 nullptr) != 1) {
    OpenSSLFatal("EVP_Digest");
  }
  return out;
}

std::array<uint8_t, kSha256Size> Sha256Bytes(std::string_view data) {
  // Made at a thread's first call and freed when the thread ends.
  struct Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Context context;
  if (context.ctx == nullptr) OpenSSLFatal("EVP_MD_CTX_new");
  std::array<uint8_t, kSha256Size> out{};
  unsigned int len = 0;
  if (EVP_DigestInit_ex(context.ctx, Sha256Method(), nullptr) != 1 ||
      EVP_DigestUpdate(context.ctx, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(context.ctx, out.data(), &len) != 1) {
    OpenSSLFatal("EVP_DigestFinal_ex");
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  return HexEncode(Sha256(data));
}

struct Sha256Hasher::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr) OpenSSLFatal("EVP_MD_CTX_new");
  Reset();
}

Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::Reset() {
  if (EVP_DigestInit_ex(state_->ctx, Sha256Method(), nullptr) != 1) OpenSSLFatal("EVP_DigestInit_ex");
}

void Sha256Hasher::Update(std::string_view data) {
  if (EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1) OpenSSLFatal("EVP_DigestUpdate");
}

std::string Sha256Hasher::Sum() const {
  // Finish a copy so the running state can take more data.
  State copy;
  copy.ctx = EVP_MD_CTX_new();
  if (copy.ctx == nullptr || EVP_MD_CTX_copy_ex(copy.ctx, state_->ctx) != 1)
    OpenSSLFatal("EVP_MD_CTX_copy_ex");
  std::string out(kSha256Size, '\0');
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(copy.ctx, reinterpret_cast<unsigned char*>(out.data()), &len) != 1) {
    OpenSSLFatal("EVP_DigestFinal_ex");
  }
  return out;
}

Sha256Hasher Sha256Hasher::Clone() const {
  Sha256Hasher copy;
  if (EVP_MD_CTX_copy_ex(copy.state_->ctx, state_->ctx) != 1) OpenSSLFatal("EVP_MD_CTX_copy_ex");
  return copy;
}

std::string Sha256Hasher::SumHex() const {
  return HexEncode(Sum());
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  std::string out(kSha256Size, '\0');
  unsigned int len = 0;
  static const unsigned char kEmpty = 0;
  const void* key_ptr = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  if (HMAC(EVP_sha256(), key_ptr, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(),
           reinterpret_cast<unsigned char*>(out.data()), &len) == nullptr) {
    OpenSSLFatal("HMAC");
  }
  return out;
}

uint32_t Fnv1a32Update(uint32_t h, std::string_view data) {
  for (unsigned char c : data) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

uint64_t Fnv1a64Update(uint64_t h, std::string_view data) {
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

uint32_t Fnv1a32(std::string_view data) {
  return Fnv1a32Update(kFnv32Offset, data);
}
uint64_t Fnv1a64(std::string_view data) {
  return Fnv1a64Update(kFnv64Offset, data);
}

std::string HexEncode(std::string_view data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out.push_back(kHexDigits[c >> 4]);
    out.push_back(kHexDigits[c & 0x0F]);
  }
  return out;
}

Result<std::string> HexDecode(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  size_t j = 1;
  for (; j < hex.size(); j += 2) {
    auto p = static_cast<unsigned char>(hex[j - 1]);
    auto q = static_cast<unsigned char>(hex[j]);
    int a = HexValue(p);
    int b = HexValue(q);
    if (a < 0) return Fail(InvalidHexByte(p));
    if (b < 0) return Fail(InvalidHexByte(q));
    out.push_back(static_cast<char>((a << 4) | b));
  }
  if (hex.size() % 2 == 1) {
    // An invalid last byte is the earlier problem.
    auto last = static_cast<unsigned char>(hex[j - 1]);
    if (HexValue(last) < 0) return Fail(InvalidHexByte(last));
    return Fail(kErrHexLength);
  }
  return out;
}

std::string Base64StdEncode(std::string_view data) {
  return Base64Encode(kStd, data);
}
std::string Base64URLEncode(std::string_view data) {
  return Base64Encode(kURL, data);
}
std::string Base64RawStdEncode(std::string_view data) {
  return Base64Encode(kRawStd, data);
}
std::string Base64RawURLEncode(std::string_view data) {
  return Base64Encode(kRawURL, data);
}
Result<std::string> Base64StdDecode(std::string_view text) {
  return Base64Decode(kStd, text);
}
Result<std::string> Base64URLDecode(std::string_view text) {
  return Base64Decode(kURL, text);
}
Result<std::string> Base64RawStdDecode(std::string_view text) {
  return Base64Decode(kRawStd, text);
}
Result<std::string> Base64RawURLDecode(std::string_view text) {
  return Base64Decode(kRawURL, text);
}

}  // namespace kestrune
