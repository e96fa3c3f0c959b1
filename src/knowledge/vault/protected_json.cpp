// The strict reader half of the vault's codec and the envelope of "vault.json", over the pull tokenizer: each
// object is read member by member against its own key table, so an unknown or repeated key is refused
// wherever it stands, and the members that hold secrets are decoded from their raw bytes into their owner's
// buffer (an escape there is refused: the writer never writes one, and decoding it would leave a copy).
#include "knowledge/vault/protected_json.h"

#include <array>
#include <charconv>
#include <functional>
#include <limits>
#include <map>
#include <tuple>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/hash.h"
#include "base/json.h"
#include "base/json_tokens.h"
#include "base/random.h"
#include "fileutil/pinned.h"
#include "knowledge/service.h"
#include "knowledge/vault/errors.h"
#include "knowledge/vault/protected_bytes.h"
#include "knowledge/vault/protected_crypto.h"
#include "knowledge/vault/protected_index.h"

namespace kestrune::knowledge::vault {
namespace {

using json::Token;
using json::TokenKind;

// The value of each byte in the standard alphabet, -1 outside it.
constexpr std::array<int8_t, 256> kBase64Values = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}();

int base64Value(char c) {
  return kBase64Values[static_cast<unsigned char>(c)];
}

// Each character's six bits already in place for its position in a quantum, and a
// bit no valid quantum sets for a character outside the alphabet: a quantum is four
// look-ups and ors, with one test for the whole text at the end.
constexpr uint32_t kBase64Invalid = uint32_t{1} << 31;
using base64Table = std::array<uint32_t, 256>;
constexpr std::array<base64Table, 4> kBase64Shifted = [] {
  std::array<base64Table, 4> t{};
  for (size_t pos = 0; pos < 4; ++pos) {
    for (size_t c = 0; c < 256; ++c) {
      const int v = kBase64Values[c];
      t[pos][c] = v < 0 ? kBase64Invalid : static_cast<uint32_t>(v) << (18 - 6 * pos);
    }
  }
  return t;
}();

// The number of bytes text decodes to if its length, padding and the unused bits of
// its last character are canonical (the characters themselves are checked while
// decoding); npos if not.
size_t canonicalBase64Size(std::string_view text) {
  if (text.size() % 4 != 0) return std::string_view::npos;
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  const size_t chars = text.size() - pad;
  // The bits after the last byte must be zero, or another text would give the same bytes.
  if (pad == 1 && (base64Value(text[chars - 1]) & 0x3) != 0) return std::string_view::npos;
  if (pad == 2 && (base64Value(text[chars - 1]) & 0xF) != 0) return std::string_view::npos;
  return text.size() / 4 * 3 - pad;
}

#if defined(__x86_64__)
// Sixteen characters into twelve bytes per step with the byte shuffle of SSSE3: each
// character's two nibbles look up whether it is in the alphabet and the offset that
// turns it into its 6-bit value, and two multiply-adds pack the values. Takes whole
// quanta only, leaves at least 4 bytes of room after its last write (each step
// stores 16), and gives the characters it took; *bad is set when one was outside
// the alphabet.
__attribute__((target("ssse3"))) size_t decodeBase64Ssse3(const unsigned char* in, size_t chars, size_t room,
                                                           char* out, bool* bad) {
  const __m128i lut_lo = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                       0x1B, 0x1B, 0x1B, 0x1A);
  const __m128i lut_hi = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                       0x10, 0x10, 0x10, 0x10);
  const __m128i lut_roll = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i nibble = _mm_set1_epi8(0x0f);
  const __m128i pack = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  __m128i invalid = _mm_setzero_si128();
  size_t i = 0;
  for (; i + 16 <= chars && i / 4 * 3 + 16 <= room; i += 16, out += 12) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i hi_nibbles = _mm_and_si128(_mm_srli_epi32(v, 4), nibble);
    const __m128i lo = _mm_shuffle_epi8(lut_lo, _mm_and_si128(v, nibble));
    const __m128i hi = _mm_shuffle_epi8(lut_hi, hi_nibbles);
    invalid = _mm_or_si128(invalid, _mm_and_si128(lo, hi));
    const __m128i roll = _mm_shuffle_epi8(lut_roll, _mm_add_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x2f)), hi_nibbles));
    const __m128i values = _mm_add_epi8(v, roll);
    const __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
    const __m128i words = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(words, pack));
  }
  *bad = _mm_movemask_epi8(_mm_cmpeq_epi8(invalid, _mm_setzero_si128())) != 0xFFFF;
  return i;
}

bool decoderHasSsse3() {
  static const bool have = __builtin_cpu_supports("ssse3");
  return have;
}

// decodeBase64Ssse3 over thirty-two characters per step, both halves of each register
// done as that one does them, and the two lanes' twelve bytes then moved together.
// Leaves at least 8 bytes of room after its last write (each step stores 32).
__attribute__((target("avx2"))) size_t decodeBase64Avx2(const unsigned char* in, size_t chars, size_t room,
                                                        char* out, bool* bad) {
  const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13,
                                          0x1A, 0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11,
                                          0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08,
                                          0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                            0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                        2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  __m256i invalid = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 32 <= chars && i / 4 * 3 + 32 <= room; i += 32, out += 24) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(v, 4), nibble);
    const __m256i lo = _mm256_shuffle_epi8(lut_lo, _mm256_and_si256(v, nibble));
    const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    invalid = _mm256_or_si256(invalid, _mm256_and_si256(lo, hi));
    const __m256i roll = _mm256_shuffle_epi8(
        lut_roll, _mm256_add_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(0x2f)), hi_nibbles));
    const __m256i values = _mm256_add_epi8(v, roll);
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, pack), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), packed);
  }
  *bad = !_mm256_testz_si256(invalid, invalid);
  return i;
}

bool decoderHasAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

// Sixty-four characters into forty-eight bytes per step with AVX-512 VBMI: one
// two-table byte permutation gives every character's 6-bit value, or a value with the
// high bit set for a character outside the alphabet (and a character at or above 0x80
// carries its own high bit), and the values are packed as the narrower paths pack
// them. Stores only the forty-eight bytes of each step; gives the characters it took.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) size_t decodeBase64Avx512(const unsigned char* in,
                                                                                   size_t chars, size_t room,
                                                                                   char* out, bool* bad) {
  alignas(64) static const std::array<int8_t, 128> values = [] {
    std::array<int8_t, 128> t{};
    for (size_t c = 0; c < t.size(); ++c) t[c] = kBase64Values[c] < 0 ? int8_t{-128} : kBase64Values[c];
    return t;
  }();
  alignas(64) static const std::array<uint8_t, 64> pack = [] {
    std::array<uint8_t, 64> t{};
    for (size_t j = 0; j < 48; ++j) t[j] = static_cast<uint8_t>(j / 3 * 4 + 2 - j % 3);
    return t;
  }();
  const __m512i low_values = _mm512_load_si512(values.data());
  const __m512i high_values = _mm512_load_si512(values.data() + 64);
  const __m512i pack_index = _mm512_load_si512(pack.data());
  // The unmasked forms of GCC 12 start from an undefined register, which its
  // uninitialised-use warning flags; the full mask gives the same instruction.
  constexpr __mmask64 kAll = ~__mmask64{0};
  constexpr __mmask64 kBytes = (__mmask64{1} << 48) - 1;
  __m512i invalid = _mm512_setzero_si512();
  size_t i = 0;
  for (; i + 64 <= chars && i / 4 * 3 + 48 <= room; i += 64, out += 48) {
    const __m512i v = _mm512_loadu_si512(in + i);
    const __m512i sextets = _mm512_permutex2var_epi8(low_values, v, high_values);
    invalid = _mm512_or_si512(invalid, _mm512_or_si512(v, sextets));
    const __m512i pairs = _mm512_maddubs_epi16(sextets, _mm512_set1_epi32(0x01400140));
    const __m512i words = _mm512_madd_epi16(pairs, _mm512_set1_epi32(0x00011000));
    _mm512_mask_storeu_epi8(out, kBytes, _mm512_maskz_permutexvar_epi8(kAll, pack_index, words));
  }
  *bad = _mm512_movepi8_mask(invalid) != 0;
  return i;
}

bool decoderHasAvx512() {
  static const bool have = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                           __builtin_cpu_supports("avx512vbmi");
  return have;
}
#endif

// Decodes text, whose shape canonicalBase64Size accepted, into the canonicalBase64Size
// bytes at o; false if a character lies outside the alphabet (o then holds garbage
// the caller wipes).
bool decodeCanonicalBase64Into(std::string_view text, char* o) {
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  const size_t chars = text.size() - pad;
  const size_t whole = chars / 4 * 4;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  uint32_t bad_bits = 0;
  size_t i = 0;
#if defined(__x86_64__)
  const size_t room = text.size() / 4 * 3 - pad;
  if (decoderHasAvx512()) {
    bool bad_block = false;
    i = decodeBase64Avx512(in, whole, room, o, &bad_block);
    o += i / 4 * 3;
    if (bad_block) bad_bits |= kBase64Invalid;
  }
  if (decoderHasAvx2()) {
    bool bad_block = false;
    const size_t done = decodeBase64Avx2(in + i, whole - i, room - i / 4 * 3, o, &bad_block);
    i += done;
    o += done / 4 * 3;
    if (bad_block) bad_bits |= kBase64Invalid;
  }
  if (decoderHasSsse3()) {
    bool bad_block = false;
    const size_t done = decodeBase64Ssse3(in + i, whole - i, room - i / 4 * 3, o, &bad_block);
    i += done;
    o += done / 4 * 3;
    if (bad_block) bad_bits |= kBase64Invalid;
  }
#endif
  for (; i < whole; i += 4) {
    const uint32_t v = kBase64Shifted[0][in[i]] | kBase64Shifted[1][in[i + 1]] | kBase64Shifted[2][in[i + 2]] |
                       kBase64Shifted[3][in[i + 3]];
    bad_bits |= v;
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8);
    o[2] = static_cast<char>(v);
    o += 3;
  }
  int bad = (bad_bits & kBase64Invalid) != 0 ? -1 : 0;
  if (pad != 0) {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      const int d = whole + k < chars ? base64Value(text[whole + k]) : 0;
      bad |= d;
      v = (v << 6) | static_cast<uint32_t>(d & 63);
    }
    *o++ = static_cast<char>(v >> 16);
    if (pad == 1) *o++ = static_cast<char>(v >> 8);
  }
  return bad >= 0;
}

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in), tok_(in) {}

  using Member = std::function<Error(Reader&)>;
  struct Field {
    std::string_view key;
    Member read;
  };

  // One object whose members are read by fields; a key no field names or read twice
  // is refused.
  Error Object(std::initializer_list<Field> fields) {
    TRY(Expect(TokenKind::kBeginObject));
    // One bit per field read: a state holds tens of thousands of objects, each of a
    // few fields, so no set is built per object.
    if (fields.size() > 64) return kErrProtectedVaultCorrupt;
    uint64_t seen = 0;
    while (tok_.More()) {
      Token key = TRY(tok_.Next());
      size_t index = fields.size();
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields.begin()[i].key == key.text) {
          index = i;
          break;  // each field's key is its own
        }
      }
      if (index == fields.size() || (seen & (uint64_t{1} << index)) != 0) return kErrProtectedVaultCorrupt;
      seen |= uint64_t{1} << index;
      TRY(fields.begin()[index].read(*this));
    }
    return Expect(TokenKind::kEndObject);
  }

  // An object read into a map, in any key order: each value read into the entry its
  // key makes; a repeated key is refused. The writer writes keys ascending, so each
  // entry goes in at the end without a search, and no set of the keys seen is built.
  template <class T>
  Error Map(std::map<std::string, T>& out, const std::function<Error(Reader&, T&)>& read) {
    TRY(Expect(TokenKind::kBeginObject));
    while (tok_.More()) {
      Token key = TRY(tok_.Next());
      typename std::map<std::string, T>::iterator at;
      if (out.empty() || out.rbegin()->first < key.text) {
        at = out.emplace_hint(out.end(), std::piecewise_construct, std::forward_as_tuple(key.text),
                              std::forward_as_tuple());
      } else {
        bool inserted = false;
        std::tie(at, inserted) = out.try_emplace(std::string(key.text));
        if (!inserted) return kErrProtectedVaultCorrupt;
      }
      TRY(read(*this, at->second));
    }
    return Expect(TokenKind::kEndObject);
  }

  Error Array(const std::function<Error(Reader&)>& read) {
    TRY(Expect(TokenKind::kBeginArray));
    while (tok_.More()) TRY(read(*this));
    return Expect(TokenKind::kEndArray);
  }

  // Whether the next value is null, which is then consumed.
  Result<bool> Null() {
    if (RawPeek() != 'n') return false;
    TRY(Expect(TokenKind::kNull));
    return true;
  }

  Error Text(std::string* out) {
    Token t = TRY(Next());
    if (t.kind != TokenKind::kString) return kErrProtectedVaultCorrupt;
    out->assign(t.text);
    return {};
  }
  // A string value left where it lies in the input when it holds no escape, so a long
  // one is not copied; an escaped one is decoded into *storage. A plain one is found
  // by one search for its closing quote and its bytes are not checked: for a value
  // the caller checks byte by byte (the envelope's ciphertext, which must be base64).
  Error CheckedByCallerTextView(std::string_view* out, std::string* storage) {
    auto t = tok_.NextStringPreferRaw();
    if (!t || t->kind != TokenKind::kString) return kErrProtectedVaultCorrupt;
    if (t->text.data() >= in_.data() && t->text.data() + t->text.size() <= in_.data() + in_.size()) {
      *out = t->text;
    } else {
      storage->assign(t->text);
      *out = *storage;
    }
    return {};
  }
  // The string value that closes at the input's last quote, not searched for its end:
  // for the envelope's ciphertext, which the writer puts last and whose every byte the
  // base64 decoder checks. A quote or backslash before that end makes the decoder
  // refuse it, and the caller then reads the envelope as CheckedByCallerTextView does.
  Error LastQuoteTextView(std::string_view* out) {
    const size_t close = in_.rfind('"');
    if (close == std::string_view::npos) return kErrProtectedVaultCorrupt;
    auto t = tok_.NextRawStringClosedAt(close);
    if (!t) return kErrProtectedVaultCorrupt;
    *out = *t;
    return {};
  }
  Error TextList(std::vector<std::string>* out) {
    return Array([out](Reader& r) -> Error {
      std::string s;
      TRY(r.Text(&s));
      out->push_back(std::move(s));
      return {};
    });
  }
  Error Bool(bool* out) {
    Token t = TRY(Next());
    if (t.kind != TokenKind::kTrue && t.kind != TokenKind::kFalse) return kErrProtectedVaultCorrupt;
    *out = t.kind == TokenKind::kTrue;
    return {};
  }
  // A non-negative integer literal of digits only, at most max.
  Error Unsigned(uint64_t max, uint64_t* out) {
    Token t = TRY(Next());
    if (t.kind != TokenKind::kNumber || t.text.empty()) return kErrProtectedVaultCorrupt;
    for (char c : t.text) {
      if (c < '0' || c > '9') return kErrProtectedVaultCorrupt;
    }
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(t.text.data(), t.text.data() + t.text.size(), v);
    if (ec != std::errc{} || end != t.text.data() + t.text.size() || v > max)
      return kErrProtectedVaultCorrupt;
    *out = v;
    return {};
  }
  Error Signed(int64_t* out) {
    uint64_t v = 0;
    TRY(Unsigned(static_cast<uint64_t>(std::numeric_limits<int64_t>::max()), &v));
    *out = static_cast<int64_t>(v);
    return {};
  }
  Error TimeValue(Time* out) {
    Token text = TRY(Next());
    if (text.kind != TokenKind::kString) return kErrProtectedVaultCorrupt;
    auto t = ParseRFC3339(text.text);
    if (!t) return kErrProtectedVaultCorrupt;
    *out = *t;
    return {};
  }
  // A member holding secret bytes: canonical base64 read from the input's own bytes
  // into *out; an escape anywhere in it is refused before anything is decoded.
  // The decoder refuses every byte outside the alphabet, so the tokenizer need not
  // look at them first.
  Error SecretBytes(std::string* out) {
    auto text = tok_.NextRawString();
    if (!text || !decodeCanonicalBase64(*text, out)) return kErrProtectedVaultCorrupt;
    return {};
  }

  Error End() {
    Token t = TRY(Next());
    return t.kind == TokenKind::kEnd ? Error{} : kErrProtectedVaultCorrupt;
  }

 private:
  // Where the value after a key starts in the input: past white space and the colon
  // the tokenizer has not consumed yet (the tokenizer checks the syntax when it reads).
  size_t RawValueStart() const {
    size_t at = tok_.Offset();
    bool colon = false;
    while (at < in_.size()) {
      const char c = in_[at];
      if (c == ':' && !colon) {
        colon = true;
      } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
        break;
      }
      ++at;
    }
    return at;
  }
  int RawPeek() const {
    const size_t at = RawValueStart();
    return at < in_.size() ? static_cast<unsigned char>(in_[at]) : -1;
  }

  Result<Token> Next() {
    auto t = tok_.Next();
    if (!t) return Fail(kErrProtectedVaultCorrupt);
    return *t;
  }
  Error Expect(TokenKind kind) {
    Token t = TRY(Next());
    return t.kind == kind ? Error{} : kErrProtectedVaultCorrupt;
  }

  std::string_view in_;
  json::Tokenizer tok_;
};

Error readPolicy(Reader& r, ProtectedItemPolicy* p) {
  return r.Object({
      {"localMode", [p](Reader& r) { return r.Text(&p->local_mode); }},
      {"modelSend", [p](Reader& r) { return r.Text(&p->model_send); }},
      {"epoch", [p](Reader& r) { return r.Signed(&p->epoch); }},
  });
}

Error readItem(Reader& r, ProtectedItem* i) {
  return r.Object({
      {"id", [i](Reader& r) { return r.Text(&i->id); }},
      {"category", [i](Reader& r) { return r.Text(&i->category); }},
      {"service", [i](Reader& r) { return r.Text(&i->service); }},
      {"accountAlias", [i](Reader& r) { return r.Text(&i->account_alias); }},
      {"tags", [i](Reader& r) { return r.TextList(&i->tags); }},
      {"projectId", [i](Reader& r) { return r.Text(&i->project_id); }},
      {"sourceRefs", [i](Reader& r) { return r.TextList(&i->source_refs); }},
      {"policy", [i](Reader& r) { return readPolicy(r, &i->policy); }},
      {"createdAt", [i](Reader& r) { return r.TimeValue(&i->created_at); }},
      {"updatedAt", [i](Reader& r) { return r.TimeValue(&i->updated_at); }},
  });
}

Error readRecord(Reader& r, protectedVaultRecord* rec) {
  return r.Object({
      {"item", [rec](Reader& r) { return readItem(r, &rec->item); }},
      {"secret",
       [rec](Reader& r) {
         return r.Object({
             {"itemId", [rec](Reader& r) { return r.Text(&rec->secret.item_id); }},
             {"secret", [rec](Reader& r) { return r.SecretBytes(&rec->secret.secret); }},
         });
       }},
  });
}

Error readEvent(Reader& r, ProtectedAccessEvent* e) {
  return r.Object({
      {"actor", [e](Reader& r) { return r.Text(&e->actor); }},
      {"operation", [e](Reader& r) { return r.Text(&e->operation); }},
      {"itemId", [e](Reader& r) { return r.Text(&e->item_id); }},
      {"purpose", [e](Reader& r) { return r.Text(&e->purpose); }},
      {"decision", [e](Reader& r) { return r.Text(&e->decision); }},
      {"grantId", [e](Reader& r) { return r.Text(&e->grant_id); }},
      {"result", [e](Reader& r) { return r.Text(&e->result); }},
      {"at", [e](Reader& r) { return r.TimeValue(&e->at); }},
  });
}

Error readJournal(Reader& r, protectedArchiveExportJournal* j) {
  return r.Object({
      {"operationId", [j](Reader& r) { return r.Text(&j->operation_id); }},
      {"token", [j](Reader& r) { return r.SecretBytes(&j->token); }},
      {"itemIds", [j](Reader& r) { return r.TextList(&j->item_ids); }},
      {"actor", [j](Reader& r) { return r.Text(&j->actor); }},
      {"authenticated", [j](Reader& r) { return r.Bool(&j->authenticated); }},
      {"authoritativeCurrentUser", [j](Reader& r) { return r.Bool(&j->authoritative_current_user); }},
      {"purpose", [j](Reader& r) { return r.Text(&j->purpose); }},
      {"hostVerified", [j](Reader& r) { return r.Bool(&j->host_verified); }},
      {"preparedAt", [j](Reader& r) { return r.TimeValue(&j->prepared_at); }},
      {"finalizedAt", [j](Reader& r) { return r.TimeValue(&j->finalized_at); }},
      {"outcome", [j](Reader& r) { return r.Text(&j->outcome); }},
  });
}

Error readGrant(Reader& r, ProtectedScopedGrant* g) {
  return r.Object({
      {"id", [g](Reader& r) { return r.Text(&g->id); }},
      {"itemId", [g](Reader& r) { return r.Text(&g->item_id); }},
      {"category", [g](Reader& r) { return r.Text(&g->category); }},
      {"projectId", [g](Reader& r) { return r.Text(&g->project_id); }},
      {"provider", [g](Reader& r) { return r.Text(&g->provider); }},
      {"model", [g](Reader& r) { return r.Text(&g->model); }},
      {"purpose", [g](Reader& r) { return r.Text(&g->purpose); }},
      {"maxBytes", [g](Reader& r) { return r.Signed(&g->max_bytes); }},
      {"expiresAt", [g](Reader& r) { return r.TimeValue(&g->expires_at); }},
      {"epoch", [g](Reader& r) { return r.Unsigned(std::numeric_limits<uint64_t>::max(), &g->epoch); }},
      {"sessionId", [g](Reader& r) { return r.Text(&g->session_id); }},
  });
}

Error readScope(Reader& r, ProtectedIndexScope* s) {
  return r.Object({
      {"allItems", [s](Reader& r) { return r.Bool(&s->all_items); }},
      {"itemIds", [s](Reader& r) { return r.TextList(&s->item_ids); }},
      {"categories", [s](Reader& r) { return r.TextList(&s->categories); }},
      {"projectIds", [s](Reader& r) { return r.TextList(&s->project_ids); }},
  });
}

Error readIndexConfiguration(Reader& r, ProtectedIndexConfiguration* c) {
  return r.Object({
      {"enabled", [c](Reader& r) { return r.Bool(&c->enabled); }},
      {"mode", [c](Reader& r) { return r.Text(&c->mode); }},
      {"scope", [c](Reader& r) { return readScope(r, &c->scope); }},
  });
}

Error readSettings(Reader& r, ProtectedSettings* s) {
  s->grants.reset();
  return r.Object({
      {"localMode", [s](Reader& r) { return r.Text(&s->local_mode); }},
      {"requireAuthenticationReveal", [s](Reader& r) { return r.Bool(&s->require_authentication_reveal); }},
      {"requireAuthenticationCopy", [s](Reader& r) { return r.Bool(&s->require_authentication_copy); }},
      {"clipboardTimeoutSeconds", [s](Reader& r) { return r.Signed(&s->clipboard_timeout_seconds); }},
      {"index", [s](Reader& r) { return readIndexConfiguration(r, &s->index); }},
      {"modelSend", [s](Reader& r) { return r.Text(&s->model_send); }},
      {"epoch", [s](Reader& r) { return r.Unsigned(std::numeric_limits<uint64_t>::max(), &s->epoch); }},
      {"grants",
       [s](Reader& r) -> Error {
         if (TRY(r.Null())) return {};
         s->grants.emplace();
         return r.Array([s](Reader& r) -> Error {
           s->grants->emplace_back();
           return readGrant(r, &s->grants->back());
         });
       }},
  });
}

Error readState(Reader& r, protectedVaultState* st) {
  TRY(r.Object({
      {"items",
       [st](Reader& r) -> Error {
         if (TRY(r.Null())) return {};
         st->items.emplace();
         return r.Map<protectedVaultRecord>(
             *st->items, [](Reader& r, protectedVaultRecord& rec) { return readRecord(r, &rec); });
       }},
      {"accessEvents",
       [st](Reader& r) -> Error {
         if (TRY(r.Null())) return {};
         st->access_events.emplace();
         return r.Array([st](Reader& r) -> Error {
           st->access_events->emplace_back();
           return readEvent(r, &st->access_events->back());
         });
       }},
      {"omittedAccessEvents",
       [st](Reader& r) {
         return r.Unsigned(std::numeric_limits<uint64_t>::max(), &st->omitted_access_events);
       }},
      {"archiveExports",
       [st](Reader& r) -> Error {
         if (TRY(r.Null())) return {};
         st->archive_exports.emplace();
         return r.Map<protectedArchiveExportJournal>(
             *st->archive_exports,
             [](Reader& r, protectedArchiveExportJournal& j) { return readJournal(r, &j); });
       }},
      {"settings",
       [st](Reader& r) -> Error {
         if (TRY(r.Null())) return {};
         st->settings.emplace();
         return readSettings(r, &*st->settings);
       }},
  }));
  return r.End();
}

struct protectedEnvelope {
  uint64_t version = 0;
  std::string algorithm;
  std::string nonce;
  // Inside the envelope's bytes, or in ciphertext_storage when it was escaped.
  std::string_view ciphertext;
  std::string ciphertext_storage;
};

// With ciphertext_last, the ciphertext is taken to end at the last quote of bytes, as
// the writer writes it (see Reader::LastQuoteTextView).
Error readEnvelope(std::string_view bytes, protectedEnvelope* env, bool ciphertext_last) {
  Reader r(bytes);
  if (ciphertext_last) {
    TRY(r.Object({
        {"version",
         [env](Reader& r) { return r.Unsigned(std::numeric_limits<uint64_t>::max(), &env->version); }},
        {"algorithm", [env](Reader& r) { return r.Text(&env->algorithm); }},
        {"nonce", [env](Reader& r) { return r.Text(&env->nonce); }},
        {"ciphertext", [env](Reader& r) { return r.LastQuoteTextView(&env->ciphertext); }},
    }));
    return r.End();
  }
  TRY(r.Object({
      {"version",
       [env](Reader& r) { return r.Unsigned(std::numeric_limits<uint64_t>::max(), &env->version); }},
      {"algorithm", [env](Reader& r) { return r.Text(&env->algorithm); }},
      {"nonce", [env](Reader& r) { return r.Text(&env->nonce); }},
      {"ciphertext",
       [env](Reader& r) { return r.CheckedByCallerTextView(&env->ciphertext, &env->ciphertext_storage); }},
  }));
  return r.End();
}

constexpr std::string_view kProtectedAlgorithm = "AES-256-GCM";

// The envelope up to the ciphertext's base64, which the caller appends and closes with
// '"' and '}'. Base64 never needs a JSON escape, so the values stand between bare quotes.
constexpr std::string_view kEnvelopeHead = R"({"version":1,"algorithm":")";
constexpr std::string_view kEnvelopeNonce = R"(","nonce":")";
constexpr std::string_view kEnvelopeCiphertext = R"(","ciphertext":")";

size_t envelopeFixedSize(std::string_view nonce) {
  return kEnvelopeHead.size() + kProtectedAlgorithm.size() + kEnvelopeNonce.size() + (nonce.size() + 2) / 3 * 4 +
         kEnvelopeCiphertext.size() + 2;
}

void appendEnvelopeHead(std::string& out, std::string_view nonce) {
  out += kEnvelopeHead;
  out += kProtectedAlgorithm;
  out += kEnvelopeNonce;
  appendProtectedBase64(out, nonce);
  out += kEnvelopeCiphertext;
}

Error readIndexPlaintext(Reader& r, protectedIndexPlaintext* p) {
  TRY(r.Object({
      {"version", [p](Reader& r) { return r.Unsigned(std::numeric_limits<uint64_t>::max(), &p->version); }},
      {"epoch", [p](Reader& r) { return r.Unsigned(std::numeric_limits<uint64_t>::max(), &p->epoch); }},
      {"config", [p](Reader& r) { return readIndexConfiguration(r, &p->config); }},
      {"entries",
       [p](Reader& r) {
         return r.Array([p](Reader& r) -> Error {
           if (p->entries.size() >= kMaxProtectedIndexEntries) return kErrProtectedVaultCorrupt;
           protectedIndexEntry& e = p->entries.emplace_back();
           return r.Object({
               {"itemId", [&e](Reader& r) { return r.Text(&e.item_id); }},
               {"value", [&e](Reader& r) { return r.SecretBytes(&e.value); }},
           });
         });
       }},
  }));
  return r.End();
}

Error readArchiveKDF(Reader& r, protectedArchiveKDFParams* k) {
  k->name.clear();
  return r.Object({
      {"name", [k](Reader& r) { return r.Text(&k->name); }},
      {"time",
       [k](Reader& r) -> Error {
         uint64_t v = 0;
         TRY(r.Unsigned(std::numeric_limits<uint32_t>::max(), &v));
         k->time = static_cast<uint32_t>(v);
         return {};
       }},
      {"memoryKiB",
       [k](Reader& r) -> Error {
         uint64_t v = 0;
         TRY(r.Unsigned(std::numeric_limits<uint32_t>::max(), &v));
         k->memory_kib = static_cast<uint32_t>(v);
         return {};
       }},
      {"threads",
       [k](Reader& r) -> Error {
         uint64_t v = 0;
         TRY(r.Unsigned(std::numeric_limits<uint8_t>::max(), &v));
         k->threads = static_cast<uint8_t>(v);
         return {};
       }},
  });
}

Error readArchiveEnvelope(Reader& r, protectedArchiveEnvelope* env) {
  protectedArchiveHeader& h = env->header;
  TRY(r.Object({
      {"version", [&h](Reader& r) { return r.Unsigned(std::numeric_limits<uint64_t>::max(), &h.version); }},
      {"algorithm", [&h](Reader& r) { return r.Text(&h.algorithm); }},
      {"kdf", [&h](Reader& r) { return readArchiveKDF(r, &h.kdf); }},
      {"salt", [&h](Reader& r) { return r.Text(&h.salt); }},
      {"nonce", [&h](Reader& r) { return r.Text(&h.nonce); }},
      {"ciphertext", [env](Reader& r) { return r.Text(&env->ciphertext); }},
  }));
  return r.End();
}

// Makes room for one more record without a move: a moved short secret would leave its
// bytes in the old storage, so the records are copied and the old ones wiped.
void growRecordsWiping(std::vector<protectedVaultRecord>& records) {
  if (records.size() < records.capacity()) return;
  std::vector<protectedVaultRecord> grown;
  grown.reserve(std::max<size_t>(16, records.capacity() * 2));
  for (const protectedVaultRecord& r : records) grown.push_back(cloneProtectedVaultRecord(r));
  clearProtectedArchivePlaintextObserved(&records, nullptr);
  records.swap(grown);
}

Error readArchivePlaintext(Reader& r, std::vector<protectedVaultRecord>* records) {
  TRY(r.Object({
      {"items",
       [records](Reader& r) {
         return r.Array([records](Reader& r) -> Error {
           if (records->size() >= kMaxProtectedArchiveRecords) return kErrProtectedVaultCorrupt;
           growRecordsWiping(*records);
           return readRecord(r, &records->emplace_back());
         });
       }},
  }));
  return r.End();
}

}  // namespace

bool decodeProtectedArchiveEnvelope(std::string_view bytes, protectedArchiveEnvelope* env) {
  *env = protectedArchiveEnvelope{};
  // Whatever the file leaves out must fail the checks that follow, not take a default.
  env->header.version = 0;
  env->header.algorithm.clear();
  env->header.kdf = {.name = "", .time = 0, .memory_kib = 0, .threads = 0};
  Reader reader(bytes);
  return !readArchiveEnvelope(reader, env);
}

Error decodeProtectedArchivePlaintext(std::string_view plaintext, std::vector<protectedVaultRecord>* records,
                                      const ByteClearObserver& observer) {
  clearProtectedArchivePlaintextObserved(records, observer);
  Reader reader(plaintext);
  if (readArchivePlaintext(reader, records)) {
    clearProtectedArchivePlaintextObserved(records, observer);
    return kErrProtectedArchiveInvalid;
  }
  return {};
}

namespace {

// The seal of a state its caller validated.
Result<std::string> sealValidProtectedVaultState(const protectedVaultState& state, std::string_view key,
                                                 const protectedVaultLimits& limits,
                                                 const ByteClearObserver& observer) {
  std::string plaintext;
  protectedBufferWipe wipe(observer, plaintext);
  plaintext = encodeProtectedVaultState(state);
  std::string nonce(kProtectedNonceSize, '\0');
  RandomFill(nonce.data(), nonce.size());
  // The ciphertext goes into the envelope's base64 piece by piece, never whole: one
  // buffer of the state's size less to fill and give back on every save.
  const size_t ciphertext_chars = (plaintext.size() + kProtectedTagSize + 2) / 3 * 4;
  std::string out = takeProtectedBuffer(envelopeFixedSize(nonce) + ciphertext_chars);
  appendEnvelopeHead(out, nonce);
  TRY(sealProtectedPieces(key, nonce, kProtectedStateLabel, plaintext,
                          [&out](std::string_view piece) { appendProtectedBase64(out, piece); }));
  out += "\"}";
  if (out.size() > static_cast<size_t>(std::max<int64_t>(limits.max_file_size, 0))) {
    return Fail(kErrProtectedCapacity);
  }
  return out;
}

}  // namespace

Result<std::string> sealProtectedVaultState(const protectedVaultState& state, std::string_view key,
                                            const protectedVaultLimits& limits,
                                            const ByteClearObserver& observer) {
  if (key.size() != kProtectedKeySize) return Fail(kErrProtectedMasterKeyUnavailable);
  if (validateProtectedVaultState(state, limits)) return Fail(kErrProtectedSaveFailed);
  return sealValidProtectedVaultState(state, key, limits, observer);
}

Result<std::string> sealChangedProtectedVaultState(const protectedVaultState& state, std::string_view key,
                                                   const protectedVaultLimits& limits,
                                                   const ByteClearObserver& observer,
                                                   std::span<const std::string_view> changed_items) {
  if (key.size() != kProtectedKeySize) return Fail(kErrProtectedMasterKeyUnavailable);
  if (validateProtectedVaultStateChanged(state, limits, changed_items)) return Fail(kErrProtectedSaveFailed);
  return sealValidProtectedVaultState(state, key, limits, observer);
}

namespace {

Result<protectedVaultState> openEnvelope(const protectedEnvelope& env, std::string_view key,
                                         const protectedVaultLimits& limits,
                                         const ByteClearObserver& observer) {
  if (env.version != 1 || env.algorithm != kProtectedAlgorithm) return Fail(kErrProtectedVaultCorrupt);
  std::string nonce;
  const size_t sealed_size = canonicalBase64Size(env.ciphertext);
  if (!decodeCanonicalBase64(env.nonce, &nonce) || nonce.size() != kProtectedNonceSize ||
      sealed_size == std::string_view::npos) {
    return Fail(kErrProtectedVaultCorrupt);
  }
  if (key.size() != kProtectedKeySize) {
    // A ciphertext with a character outside the alphabet is a corrupt file whatever
    // the key; only a readable one is left waiting for the key.
    std::string sealed;
    if (!decodeCanonicalBase64(env.ciphertext, &sealed)) return Fail(kErrProtectedVaultCorrupt);
    return Fail(kErrProtectedMasterKeyUnavailable);
  }
  // A buffer kept from an earlier operation, so its pages are not faulted in again.
  std::string plaintext =
      takeProtectedBuffer(sealed_size >= kProtectedTagSize ? sealed_size - kProtectedTagSize : 0);
  protectedBufferWipe wipe(observer, plaintext);
  // The ciphertext is decoded piece by piece as the cipher takes it, never whole.
  size_t consumed = 0;  // characters of env.ciphertext decoded so far
  TRY(openProtectedPieces(key, nonce, kProtectedStateLabel, sealed_size,
                          [&env, &consumed](size_t n, char* dst) {
                            // Every piece but the last is whole quanta without padding;
                            // the last takes the rest, its padding with it.
                            const bool last = n != kProtectedCipherPiece ||
                                              consumed + n / 3 * 4 >= env.ciphertext.size();
                            const std::string_view chars = last ? env.ciphertext.substr(consumed)
                                                                : env.ciphertext.substr(consumed, n / 3 * 4);
                            consumed += chars.size();
                            return canonicalBase64Size(chars) == n && decodeCanonicalBase64Into(chars, dst);
                          },
                          &plaintext));
  protectedVaultState state;
  protectedStateWipe state_wipe(observer, state);
  TRY(decodeProtectedVaultState(plaintext, &state, observer));
  normalizeProtectedVaultState(state);
  if (validateProtectedVaultState(state, limits)) return Fail(kErrProtectedVaultCorrupt);
  state_wipe.Release();
  return state;
}

bool holdsQuoteOrBackslash(std::string_view text) {
  return text.find_first_of("\"\\") != std::string_view::npos;
}

}  // namespace

Result<protectedVaultState> openProtectedVaultState(std::string_view envelope, std::string_view key,
                                                    const protectedVaultLimits& limits,
                                                    const ByteClearObserver& observer) {
  if (envelope.size() > static_cast<size_t>(std::max<int64_t>(limits.max_file_size, 0))) {
    return Fail(kErrProtectedVaultCorrupt);
  }
  // The ciphertext's end found without a pass over its tens of megabytes: it is the
  // last string of the envelope the writer writes. When that guess took in a quote or
  // backslash (members in another order, an escape), the decoder refused it, and the
  // envelope is read again with the ciphertext's end searched for; otherwise the
  // guess found the very string that search finds, and its outcome stands.
  {
    protectedEnvelope env;
    if (!readEnvelope(envelope, &env, true)) {
      auto opened = openEnvelope(env, key, limits, observer);
      if (opened || !holdsQuoteOrBackslash(env.ciphertext)) return opened;
    }
  }
  protectedEnvelope env;
  if (readEnvelope(envelope, &env, false)) return Fail(kErrProtectedVaultCorrupt);
  return openEnvelope(env, key, limits, observer);
}

bool decodeCanonicalBase64(std::string_view text, std::string* out) {
  fileutil::detail::ZeroBytes(*out);
  out->clear();
  const size_t size = canonicalBase64Size(text);
  if (size == std::string_view::npos) return false;
  // Every byte is written below before anyone reads it, or wiped on a refusal.
  resizeForOverwrite(*out, size);
  if (!decodeCanonicalBase64Into(text, out->data())) {
    fileutil::detail::ZeroBytes(*out);
    out->clear();
    return false;
  }
  return true;
}

Error decodeProtectedVaultState(std::string_view plaintext, protectedVaultState* state,
                                const ByteClearObserver& observer) {
  clearProtectedVaultState(*state, observer);
  Reader reader(plaintext);
  if (Error err = readState(reader, state)) {
    clearProtectedVaultState(*state, observer);
    return kErrProtectedVaultCorrupt;
  }
  return {};
}

std::string encodeProtectedEnvelope(std::string_view nonce, std::string_view sealed) {
  std::string out;
  out.reserve(envelopeFixedSize(nonce) + (sealed.size() + 2) / 3 * 4);
  appendEnvelopeHead(out, nonce);
  appendProtectedBase64(out, sealed);
  out += "\"}";
  return out;
}

bool decodeProtectedEnvelope(std::string_view bytes, std::string* nonce, std::string* sealed) {
  protectedEnvelope env;
  if (readEnvelope(bytes, &env, false) || env.version != 1 || env.algorithm != kProtectedAlgorithm) {
    return false;
  }
  return decodeCanonicalBase64(env.nonce, nonce) && nonce->size() == kProtectedNonceSize &&
         decodeCanonicalBase64(env.ciphertext, sealed) && sealed->size() >= kProtectedTagSize;
}

Error decodeProtectedIndexPlaintext(std::string_view json, protectedIndexPlaintext* out,
                                    const ByteClearObserver& observer) {
  clearProtectedIndexPlaintext(out, observer);
  *out = protectedIndexPlaintext{};
  out->version = 0;
  Reader reader(json);
  if (readIndexPlaintext(reader, out)) {
    clearProtectedIndexPlaintext(out, observer);
    return kErrProtectedIndexCorrupt;
  }
  return {};
}

}  // namespace kestrune::knowledge::vault
