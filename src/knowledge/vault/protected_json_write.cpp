// The writer half of the vault's codec: one buffer, reserved for the worst case before
// any secret byte goes in, so growing it never leaves a copy behind.
#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/json.h"
#include "knowledge/vault/protected_bytes.h"
#include "knowledge/vault/protected_index.h"
#include "knowledge/vault/protected_json.h"

namespace kestrune::knowledge::vault {
namespace {

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12-bit group, so a quantum of three bytes takes two
// look-ups: the states and envelopes are tens of megabytes of base64.
const std::array<std::array<char, 2>, 4096>& base64Pairs() {
  static const std::array<std::array<char, 2>, 4096> pairs = [] {
    std::array<std::array<char, 2>, 4096> t{};
    for (size_t v = 0; v < t.size(); ++v) t[v] = {kBase64Alphabet[v >> 6], kBase64Alphabet[v & 63]};
    return t;
  }();
  return pairs;
}

#if defined(__x86_64__)
// Twelve bytes into sixteen characters per step with the byte shuffle of SSSE3: the
// bytes are spread to one 6-bit index per character, and each index moved to its
// character by a shift chosen from its range. Leaves the last 4 bytes (and what
// follows) to the caller, since each step reads 16; gives the bytes it took.
__attribute__((target("ssse3"))) size_t encodeBase64Ssse3(const unsigned char* in, size_t n, char* out) {
  const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
  const __m128i shifts = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                       '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  size_t i = 0;
  for (; i + 16 <= n; i += 12, out += 16) {
    const __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)), spread);
    const __m128i a = _mm_mulhi_epu16(_mm_and_si128(v, _mm_set1_epi32(0x0fc0fc00)), _mm_set1_epi32(0x04000040));
    const __m128i b = _mm_mullo_epi16(_mm_and_si128(v, _mm_set1_epi32(0x003f03f0)), _mm_set1_epi32(0x01000010));
    const __m128i index = _mm_or_si128(a, b);
    __m128i range = _mm_subs_epu8(index, _mm_set1_epi8(51));
    range = _mm_or_si128(range, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), index), _mm_set1_epi8(13)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_add_epi8(_mm_shuffle_epi8(shifts, range), index));
  }
  return i;
}

bool encoderHasSsse3() {
  static const bool have = __builtin_cpu_supports("ssse3");
  return have;
}

// encodeBase64Ssse3 over twenty-four bytes per step, twelve in each lane of the
// register. Leaves the last 4 bytes (and what follows) to the caller, since each step
// reads 28; gives the bytes it took.
__attribute__((target("avx2"))) size_t encodeBase64Avx2(const unsigned char* in, size_t n, char* out) {
  const __m256i spread = _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1, 10, 11, 9, 10, 7,
                                         8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
  const __m256i shifts = _mm256_setr_epi8(
      'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
      '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0, 'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
      '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  size_t i = 0;
  for (; i + 28 <= n; i += 24, out += 32) {
    const __m256i raw = _mm256_set_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12)),
                                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)));
    const __m256i v = _mm256_shuffle_epi8(raw, spread);
    const __m256i a =
        _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
    const __m256i b =
        _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
    const __m256i index = _mm256_or_si256(a, b);
    __m256i range = _mm256_subs_epu8(index, _mm256_set1_epi8(51));
    range = _mm256_or_si256(
        range, _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), index), _mm256_set1_epi8(13)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        _mm256_add_epi8(_mm256_shuffle_epi8(shifts, range), index));
  }
  return i;
}

bool encoderHasAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

// Forty-eight bytes into sixty-four characters per step with AVX-512 VBMI: a byte
// permutation puts each quantum's three bytes in the order the multishift takes its
// four 6-bit fields from, and a second permutation turns each field into its
// character. Reads only the forty-eight bytes of each step; gives the bytes it took.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) size_t encodeBase64Avx512(const unsigned char* in,
                                                                                   size_t n, char* out) {
  alignas(64) static const std::array<uint8_t, 64> spread = [] {
    std::array<uint8_t, 64> t{};
    for (size_t q = 0; q < 16; ++q) {
      const auto b = static_cast<uint8_t>(3 * q);
      t[4 * q] = b + 1;
      t[4 * q + 1] = b;
      t[4 * q + 2] = b + 2;
      t[4 * q + 3] = b + 1;
    }
    return t;
  }();
  const __m512i spread_index = _mm512_load_si512(spread.data());
  const __m512i alphabet = _mm512_loadu_si512(kBase64Alphabet.data());
  const __m512i fields = _mm512_set1_epi64(0x3036242a1016040aLL);
  // The unmasked forms of GCC 12 start from an undefined register, which its
  // uninitialised-use warning flags; the full mask gives the same instruction.
  constexpr __mmask64 kAll = ~__mmask64{0};
  constexpr __mmask64 kBytes = (__mmask64{1} << 48) - 1;
  size_t i = 0;
  for (; i + 48 <= n; i += 48, out += 64) {
    const __m512i v = _mm512_maskz_permutexvar_epi8(kAll, spread_index, _mm512_maskz_loadu_epi8(kBytes, in + i));
    const __m512i index = _mm512_maskz_multishift_epi64_epi8(kAll, fields, v);
    _mm512_storeu_si512(out, _mm512_maskz_permutexvar_epi8(kAll, index, alphabet));
  }
  return i;
}

bool encoderHasAvx512() {
  static const bool have = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                           __builtin_cpu_supports("avx512vbmi");
  return have;
}
#endif

}  // namespace

void appendProtectedBase64(std::string& out, std::string_view bytes) {
  const size_t at = out.size();
  const size_t size = (bytes.size() + 2) / 3 * 4;
  // Callers reserve the room first: growing here would leave a copy of what the
  // buffer already holds, which may be secret.
  resizeForOverwrite(out, at + size);  // every byte is written below
  const auto& pairs = base64Pairs();
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = out.data() + at;
  size_t i = 0;
#if defined(__x86_64__)
  if (encoderHasAvx512()) {
    i = encodeBase64Avx512(in, bytes.size(), o);
    o += i / 3 * 4;
  }
  if (encoderHasAvx2()) {
    const size_t done = encodeBase64Avx2(in + i, bytes.size() - i, o);
    i += done;
    o += done / 3 * 4;
  }
  if (encoderHasSsse3()) {
    const size_t done = encodeBase64Ssse3(in + i, bytes.size() - i, o);
    i += done;
    o += done / 3 * 4;
  }
#endif
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    std::memcpy(o, pairs[v >> 12].data(), 2);
    std::memcpy(o + 2, pairs[v & 0xFFF].data(), 2);
  }
  const size_t rest = bytes.size() - i;
  if (rest == 0) return;
  const uint32_t v = (uint32_t{in[i]} << 16) | (rest == 2 ? uint32_t{in[i + 1]} << 8 : 0);
  o[0] = kBase64Alphabet[(v >> 18) & 63];
  o[1] = kBase64Alphabet[(v >> 12) & 63];
  o[2] = rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
  o[3] = '=';
}

namespace {

// Bytes a text may take once escaped ("\u00XX" for each byte at worst) with quotes,
// a key and punctuation around it.
size_t textBound(std::string_view s) {
  return 6 * s.size() + 64;
}
size_t listBound(const std::vector<std::string>& list) {
  size_t n = 16;
  for (const std::string& s : list) n += textBound(s);
  return n;
}
size_t base64Size(size_t n) {
  return (n + 2) / 3 * 4;
}

constexpr size_t kRecordFixed = 1024;

size_t recordBound(std::string_view key, const protectedVaultRecord& r) {
  const ProtectedItem& i = r.item;
  return kRecordFixed + textBound(key) + textBound(i.id) + textBound(r.secret.item_id) + textBound(i.category) +
         textBound(i.service) + textBound(i.account_alias) + listBound(i.tags) + textBound(i.project_id) +
         listBound(i.source_refs) + textBound(i.policy.local_mode) + textBound(i.policy.model_send) +
         base64Size(r.secret.secret.size());
}

size_t stateBound(const protectedVaultState& state) {
  size_t n = 1024;
  if (state.items) {
    for (const auto& [key, r] : *state.items) n += recordBound(key, r);
  }
  if (state.access_events) {
    for (const ProtectedAccessEvent& e : *state.access_events) {
      n += 256 + textBound(e.actor) + textBound(e.operation) + textBound(e.item_id) + textBound(e.purpose) +
           textBound(e.decision) + textBound(e.grant_id) + textBound(e.result);
    }
  }
  if (state.archive_exports) {
    for (const auto& [key, j] : *state.archive_exports) {
      n += kRecordFixed + textBound(key) + textBound(j.operation_id) + base64Size(j.token.size()) +
           listBound(j.item_ids) + textBound(j.actor) + textBound(j.purpose) + textBound(j.outcome);
    }
  }
  if (state.settings) {
    const ProtectedSettings& s = *state.settings;
    n += kRecordFixed + textBound(s.local_mode) + textBound(s.model_send) + textBound(s.index.mode) +
         listBound(s.index.scope.item_ids) + listBound(s.index.scope.categories) +
         listBound(s.index.scope.project_ids);
    for (const ProtectedScopedGrant& g : s.Grants()) {
      n += 512 + textBound(g.id) + textBound(g.item_id) + textBound(g.category) + textBound(g.project_id) +
           textBound(g.provider) + textBound(g.model) + textBound(g.purpose) + textBound(g.session_id);
    }
  }
  return n;
}

// Whether AppendJsonString writes c as it is: printable ASCII that is neither a quote,
// a backslash nor one of the characters escaped for HTML.
constexpr std::array<bool, 256> kPlainJsonByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c <= 0x7E; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

#if defined(__SSE2__)
// Whether any of the sixteen bytes at p is not plain. As signed bytes, those from 0x80
// up compare below 0x20 with the control characters.
bool specialJsonGroup(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i low = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  const __m128i quotes =
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  const __m128i angles =
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')), _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
  const __m128i marks = _mm_or_si128(quotes, angles);
  const __m128i rest =
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('&')), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)));
  return _mm_movemask_epi8(_mm_or_si128(low, _mm_or_si128(marks, rest))) != 0;
}
#endif

// Whether AppendJsonString writes s between quotes as it is. Most texts of a state are
// short names, ids and enumerated values: no byte loop with a branch per byte.
bool plainJsonText(std::string_view s) {
#if defined(__SSE2__)
  if (s.size() >= 16) {
    for (size_t i = 0; i + 16 <= s.size(); i += 16) {
      if (specialJsonGroup(s.data() + i)) return false;
    }
    // The last group overlaps the one before it, whose bytes were plain.
    return !specialJsonGroup(s.data() + s.size() - 16);
  }
#endif
  bool plain = true;
  for (const char c : s) plain &= kPlainJsonByte[static_cast<unsigned char>(c)];
  return plain;
}

// AppendJsonString's bytes; a plain text (the names and most values of a state, tens
// of thousands of them) is copied straight in, without the escaper's reservation.
void appendJsonText(std::string& out, std::string_view s) {
  if (!plainJsonText(s)) {
    AppendJsonString(out, s);
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void Key(std::string_view key) {
    Comma();
    appendJsonText(out_, key);
    out_ += ':';
    fresh_ = true;
  }
  // A member name written in this file: plain ASCII, so it needs no check.
  template <size_t N>
  void Key(const char (&name)[N]) {
    Comma();
    out_ += '"';
    out_.append(name, N - 1);
    out_ += "\":";
    fresh_ = true;
  }
  void Open(char c) {
    Comma();
    out_ += c;
    fresh_ = true;
  }
  void Close(char c) {
    out_ += c;
    fresh_ = false;
  }
  void Text(std::string_view s) {
    Comma();
    appendJsonText(out_, s);
  }
  void Raw(std::string_view s) {
    Comma();
    out_ += s;
  }
  void Bool(bool b) { Raw(b ? "true" : "false"); }
  void Uint(uint64_t v) { Raw(std::to_string(v)); }
  void Int(int64_t v) { Raw(std::to_string(v)); }
  // FormatRFC3339Nano writes digits and ASCII punctuation only.
  void TimeValue(const Time& t) {
    Comma();
    out_ += '"';
    AppendRFC3339Nano(out_, t.UTC());
    out_ += '"';
  }
  // Base64 written straight into the buffer, never through a temporary.
  void Bytes(std::string_view bytes) {
    Comma();
    out_ += '"';
    appendProtectedBase64(out_, bytes);
    out_ += '"';
  }

  template <size_t N>
  void TextMember(const char (&key)[N], std::string_view s) {
    Key(key);
    Text(s);
  }
  template <size_t N>
  void OptionalText(const char (&key)[N], std::string_view s) {
    if (!s.empty()) TextMember(key, s);
  }
  void List(const std::vector<std::string>& list) {
    Open('[');
    for (const std::string& s : list) Text(s);
    Close(']');
  }
  template <size_t N>
  void OptionalList(const char (&key)[N], const std::vector<std::string>& list) {
    if (list.empty()) return;
    Key(key);
    List(list);
  }

 private:
  void Comma() {
    if (!fresh_) out_ += ',';
    fresh_ = false;
  }
  std::string& out_;
  bool fresh_ = true;
};

void writeItem(Writer& w, const ProtectedItem& i) {
  w.Open('{');
  w.TextMember("id", i.id);
  w.TextMember("category", i.category);
  w.OptionalText("service", i.service);
  w.OptionalText("accountAlias", i.account_alias);
  w.OptionalList("tags", i.tags);
  w.OptionalText("projectId", i.project_id);
  w.OptionalList("sourceRefs", i.source_refs);
  w.Key("policy");
  w.Open('{');
  w.TextMember("localMode", i.policy.local_mode);
  w.TextMember("modelSend", i.policy.model_send);
  w.Key("epoch");
  w.Int(i.policy.epoch);
  w.Close('}');
  w.Key("createdAt");
  w.TimeValue(i.created_at);
  w.Key("updatedAt");
  w.TimeValue(i.updated_at);
  w.Close('}');
}

void writeRecord(Writer& w, const protectedVaultRecord& record) {
  w.Open('{');
  w.Key("item");
  writeItem(w, record.item);
  w.Key("secret");
  w.Open('{');
  w.TextMember("itemId", record.secret.item_id);
  w.Key("secret");
  w.Bytes(record.secret.secret);
  w.Close('}');
  w.Close('}');
}

void writeArchiveHeaderMembers(Writer& w, const protectedArchiveHeader& h) {
  w.Key("version");
  w.Uint(h.version);
  w.TextMember("algorithm", h.algorithm);
  w.Key("kdf");
  w.Open('{');
  w.TextMember("name", h.kdf.name);
  w.Key("time");
  w.Uint(h.kdf.time);
  w.Key("memoryKiB");
  w.Uint(h.kdf.memory_kib);
  w.Key("threads");
  w.Uint(h.kdf.threads);
  w.Close('}');
  w.TextMember("salt", h.salt);
  w.TextMember("nonce", h.nonce);
}

size_t archiveHeaderBound(const protectedArchiveHeader& h) {
  return 256 + textBound(h.algorithm) + textBound(h.kdf.name) + textBound(h.salt) + textBound(h.nonce);
}

void writeEvent(Writer& w, const ProtectedAccessEvent& e) {
  w.Open('{');
  w.TextMember("actor", e.actor);
  w.TextMember("operation", e.operation);
  w.TextMember("itemId", e.item_id);
  w.OptionalText("purpose", e.purpose);
  w.TextMember("decision", e.decision);
  w.OptionalText("grantId", e.grant_id);
  w.TextMember("result", e.result);
  w.Key("at");
  w.TimeValue(e.at);
  w.Close('}');
}

void writeJournal(Writer& w, const protectedArchiveExportJournal& j) {
  w.Open('{');
  w.TextMember("operationId", j.operation_id);
  w.Key("token");
  w.Bytes(j.token);
  w.Key("itemIds");
  w.List(j.item_ids);
  w.TextMember("actor", j.actor);
  w.Key("authenticated");
  w.Bool(j.authenticated);
  w.Key("authoritativeCurrentUser");
  w.Bool(j.authoritative_current_user);
  w.TextMember("purpose", j.purpose);
  w.Key("hostVerified");
  w.Bool(j.host_verified);
  w.Key("preparedAt");
  w.TimeValue(j.prepared_at);
  w.Key("finalizedAt");
  w.TimeValue(j.finalized_at);
  w.OptionalText("outcome", j.outcome);
  w.Close('}');
}

void writeGrant(Writer& w, const ProtectedScopedGrant& g) {
  w.Open('{');
  w.TextMember("id", g.id);
  w.OptionalText("itemId", g.item_id);
  w.OptionalText("category", g.category);
  w.TextMember("projectId", g.project_id);
  w.TextMember("provider", g.provider);
  w.TextMember("model", g.model);
  w.TextMember("purpose", g.purpose);
  w.Key("maxBytes");
  w.Int(g.max_bytes);
  w.Key("expiresAt");
  w.TimeValue(g.expires_at);
  w.Key("epoch");
  w.Uint(g.epoch);
  w.OptionalText("sessionId", g.session_id);
  w.Close('}');
}

void writeIndexConfiguration(Writer& w, const ProtectedIndexConfiguration& c) {
  w.Open('{');
  w.Key("enabled");
  w.Bool(c.enabled);
  w.TextMember("mode", c.mode);
  w.Key("scope");
  w.Open('{');
  if (c.scope.all_items) {
    w.Key("allItems");
    w.Bool(true);
  }
  w.OptionalList("itemIds", c.scope.item_ids);
  w.OptionalList("categories", c.scope.categories);
  w.OptionalList("projectIds", c.scope.project_ids);
  w.Close('}');
  w.Close('}');
}

size_t indexConfigurationBound(const ProtectedIndexConfiguration& c) {
  return 256 + textBound(c.mode) + listBound(c.scope.item_ids) + listBound(c.scope.categories) +
         listBound(c.scope.project_ids);
}

void writeSettings(Writer& w, const ProtectedSettings& s) {
  w.Open('{');
  w.TextMember("localMode", s.local_mode);
  w.Key("requireAuthenticationReveal");
  w.Bool(s.require_authentication_reveal);
  w.Key("requireAuthenticationCopy");
  w.Bool(s.require_authentication_copy);
  w.Key("clipboardTimeoutSeconds");
  w.Int(s.clipboard_timeout_seconds);
  w.Key("index");
  writeIndexConfiguration(w, s.index);
  w.TextMember("modelSend", s.model_send);
  w.Key("epoch");
  w.Uint(s.epoch);
  w.Key("grants");
  if (!s.grants) {
    w.Raw("null");
  } else {
    w.Open('[');
    for (const ProtectedScopedGrant& g : *s.grants) writeGrant(w, g);
    w.Close(']');
  }
  w.Close('}');
}

}  // namespace

std::string encodeProtectedVaultState(const protectedVaultState& state) {
  std::string out = takeProtectedBuffer(stateBound(state));
  Writer w(out);
  w.Open('{');
  w.Key("items");
  if (!state.items) {
    w.Raw("null");
  } else {
    w.Open('{');
    for (const auto& [key, record] : *state.items) {
      w.Key(key);
      writeRecord(w, record);
    }
    w.Close('}');
  }
  w.Key("accessEvents");
  if (!state.access_events) {
    w.Raw("null");
  } else {
    w.Open('[');
    for (const ProtectedAccessEvent& e : *state.access_events) writeEvent(w, e);
    w.Close(']');
  }
  if (state.omitted_access_events != 0) {
    w.Key("omittedAccessEvents");
    w.Uint(state.omitted_access_events);
  }
  if (state.archive_exports && !state.archive_exports->empty()) {
    w.Key("archiveExports");
    w.Open('{');
    for (const auto& [key, journal] : *state.archive_exports) {
      w.Key(key);
      writeJournal(w, journal);
    }
    w.Close('}');
  }
  if (state.settings) {
    w.Key("settings");
    writeSettings(w, *state.settings);
  }
  w.Close('}');
  return out;
}

std::string encodeProtectedIndexConfiguration(const ProtectedIndexConfiguration& config) {
  std::string out;
  out.reserve(indexConfigurationBound(config));
  Writer w(out);
  writeIndexConfiguration(w, config);
  return out;
}

std::string encodeProtectedIndexPlaintext(const protectedIndexPlaintext& p) {
  size_t bound = 128 + indexConfigurationBound(p.config);
  for (const protectedIndexEntry& e : p.entries) bound += 64 + textBound(e.item_id) + base64Size(e.value.size());
  std::string out;
  out.reserve(bound);
  Writer w(out);
  w.Open('{');
  w.Key("version");
  w.Uint(p.version);
  w.Key("epoch");
  w.Uint(p.epoch);
  w.Key("config");
  writeIndexConfiguration(w, p.config);
  w.Key("entries");
  w.Open('[');
  for (const protectedIndexEntry& e : p.entries) {
    w.Open('{');
    w.TextMember("itemId", e.item_id);
    w.Key("value");
    w.Bytes(e.value);
    w.Close('}');
  }
  w.Close(']');
  w.Close('}');
  return out;
}

std::string encodeProtectedArchiveHeader(const protectedArchiveHeader& header) {
  std::string out;
  out.reserve(archiveHeaderBound(header));
  Writer w(out);
  w.Open('{');
  writeArchiveHeaderMembers(w, header);
  w.Close('}');
  return out;
}

std::string encodeProtectedArchiveEnvelope(const protectedArchiveHeader& header, std::string_view sealed) {
  std::string out;
  out.reserve(archiveHeaderBound(header) + 64 + base64Size(sealed.size()));
  Writer w(out);
  w.Open('{');
  writeArchiveHeaderMembers(w, header);
  w.Key("ciphertext");
  w.Bytes(sealed);
  w.Close('}');
  return out;
}

std::string encodeProtectedArchivePlaintext(const std::vector<protectedVaultRecord>& records) {
  size_t bound = 64;
  for (const protectedVaultRecord& r : records) bound += recordBound("", r);
  std::string out;
  out.reserve(bound);
  Writer w(out);
  w.Open('{');
  w.Key("items");
  w.Open('[');
  for (const protectedVaultRecord& r : records) writeRecord(w, r);
  w.Close(']');
  w.Close('}');
  return out;
}

}  // namespace kestrune::knowledge::vault
