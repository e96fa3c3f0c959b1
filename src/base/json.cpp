#include "base/json.h"

#include "base/json_table.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/format.h"
#include "base/hash.h"
#include "base/strings.h"
#include "base/syntax_error.h"

namespace kestrune {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// What the encoder does with each byte: 0 copy as is, 1 escape, 2 start of a
// multi-byte sequence to check. Go's safeSet leaves DEL unescaped.
struct ByteClasses {
  unsigned char plain[256];
  unsigned char html[256];
  constexpr ByteClasses() : plain(), html() {
    for (int b = 0; b < 256; ++b) {
      unsigned char c = 0;
      if (b < 0x20 || b == '"' || b == '\\') c = 1;
      if (b >= 0x80) c = 2;
      plain[b] = c;
      html[b] = (b == '<' || b == '>' || b == '&') ? 1 : c;
    }
  }
};
constexpr ByteClasses kClasses;

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte there cannot
// start one (Go's decoder then yields RuneError of width 1).
inline size_t ValidSequenceLength(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const size_t n = s.size() - i;
  auto cont = [&](size_t k, unsigned char lo, unsigned char hi) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    return b >= lo && b <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) return n >= 2 && cont(1, 0x80, 0xBF) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (n < 3) return 0;
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (n < 4) return 0;
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// The encoder's output: room is made once per piece and the bytes are then written
// through a raw pointer, so the per-byte loops carry no bounds checks and no calls.
class Sink {
 public:
  explicit Sink(std::string& out) : out_(out), pos_(out.size()) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Room for at least n more bytes at the returned position; Commit says how far
  // the writing went.
  char* Reserve(size_t n) {
    if (out_.size() - pos_ < n) Grow(n);
    return out_.data() + pos_;
  }
  void Commit(const char* end) { pos_ = static_cast<size_t>(end - out_.data()); }
  void Put(char c) {
    *Reserve(1) = c;
    ++pos_;
  }
  void Append(std::string_view s) {
    std::memcpy(Reserve(s.size()), s.data(), s.size());
    pos_ += s.size();
  }
  // Cuts the string to what was written; on failure, to what it held before.
  void Finish() { out_.resize(pos_); }
  void Abandon(size_t size) {
    pos_ = size;
    out_.resize(size);
  }

 private:
  void Grow(size_t n) {
    // Doubling keeps the cost of growth linear, and room the string already has is
    // used first (a caller may have reserved it); the new bytes are overwritten
    // before they are read, so they are left unset.
    const size_t need = pos_ + n;
    const size_t want = need <= out_.capacity() ? out_.capacity() : std::max(out_.capacity() * 2, need + 256);
    out_.resize_and_overwrite(want, [](char*, size_t len) { return len; });
  }

  std::string& out_;
  size_t pos_;
};

// Input bytes escaped per Reserve: each becomes at most 6 output bytes ("\u00XX",
// "\ufffd"), and a multi-byte sequence may run 3 bytes past the block.
constexpr size_t kQuoteBlock = 4096;

inline char* EscapeByte(char* p, unsigned char b) {
  *p++ = '\\';
  switch (b) {
    case '\\':
    case '"':
      *p++ = static_cast<char>(b);
      break;
    case '\b':
      *p++ = 'b';
      break;
    case '\f':
      *p++ = 'f';
      break;
    case '\n':
      *p++ = 'n';
      break;
    case '\r':
      *p++ = 'r';
      break;
    case '\t':
      *p++ = 't';
      break;
    default:
      std::memcpy(p, "u00", 3);
      p[3] = kHex[b >> 4];
      p[4] = kHex[b & 0xF];
      p += 5;
  }
  return p;
}

// Copies in[0, n) to p up to the first byte whose class is not 0 and says how many
// were copied. Transcripts are long runs of plain text, which are moved 16 bytes at
// a time; the stores may run up to 15 bytes past what is reported, which the
// caller's room for escapes always covers.
inline size_t CopyPlainRun(char* p, const unsigned char* in, size_t n, const unsigned char* classes) {
  size_t k = 0;
#if defined(__SSE2__)
  const bool html = classes == kClasses.html;
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  for (; k + 16 <= n; k += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + k));
    // Bytes from 0x80 are negative as signed bytes, so "below space" also finds them.
    __m128i special = _mm_or_si128(_mm_cmplt_epi8(v, space),
                                   _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (html) {
      special = _mm_or_si128(
          special,
          _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, amp))));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + k), v);
    const int mask = _mm_movemask_epi8(special);
    if (mask != 0) return k + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; k < n && classes[in[k]] == 0; ++k) p[k] = static_cast<char>(in[k]);
  return k;
}

void appendJSONQuoted(Sink& sink, std::string_view s, const unsigned char* classes) {
  sink.Put('"');
  const auto* in = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0;
  while (i < s.size()) {
    const size_t block_end = std::min(s.size(), i + kQuoteBlock);
    char* p = sink.Reserve(6 * (block_end - i) + 24);
    while (i < block_end) {
      const unsigned char b = in[i];
      const unsigned char c = classes[b];
      if (c == 0) {
        const size_t run = CopyPlainRun(p, in + i, block_end - i, classes);
        p += run;
        i += run;
      } else if (c == 1) {
        p = EscapeByte(p, b);
        ++i;
      } else {
        const size_t len = ValidSequenceLength(s, i);
        if (len == 0) {
          std::memcpy(p, "\\ufffd", 6);
          p += 6;
          ++i;
        } else if (len == 3 && b == 0xE2 && in[i + 1] == 0x80 && (in[i + 2] & 0xFE) == 0xA8) {
          // U+2028 and U+2029 end lines in JavaScript.
          std::memcpy(p, in[i + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
          p += 6;
          i += 3;
        } else {
          // Byte by byte: a call to memcpy costs more than these two to four moves.
          const size_t end = i + len;
          while (i < end) *p++ = static_cast<char>(in[i++]);
        }
      }
    }
    sink.Commit(p);
  }
  sink.Put('"');
}

template <class T>
void AppendInt(Sink& sink, T v) {
  char* p = sink.Reserve(24);
  auto [end, ec] = std::to_chars(p, p + 24, v);
  (void)ec;  // 24 bytes hold every 64-bit integer
  sink.Commit(end);
}

// Writes f into buf (room for 32 bytes) as Go's encoder writes a float64; returns
// the end, or nullptr for NaN and infinities.
char* formatJSONFloat(char* buf, double f) {
  if (!std::isfinite(f)) return nullptr;
  // The shortest digits that read back as f, laid out as Go's strconv does; to_chars'
  // own fixed form would print every digit of large values (1.2345678901234567e19
  // as 12345678901234567168 where Go writes 12345678901234567000).
  char sci_buf[32];
  auto [sci_end, ec] = std::to_chars(sci_buf, sci_buf + sizeof sci_buf, f, std::chars_format::scientific);
  (void)ec;  // 32 bytes hold every shortest scientific form
  std::string_view sci(sci_buf, static_cast<size_t>(sci_end - sci_buf));
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const size_t e = sci.find('e');
  char digits[20];
  size_t n = 0;
  for (size_t i = 0; i < e; ++i) {
    if (sci[i] != '.') digits[n++] = sci[i];
  }
  int exp = 0;
  std::from_chars(sci.data() + e + 2, sci.data() + sci.size(), exp);
  if (sci[e + 1] == '-') exp = -exp;

  char* p = buf;
  auto put = [&p](const char* from, size_t len) {
    std::memcpy(p, from, len);
    p += len;
  };
  if (negative) *p++ = '-';
  const double abs = std::fabs(f);
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    // Go's %e with at least two exponent digits, then e-07 cleaned to e-7.
    *p++ = digits[0];
    if (n > 1) {
      *p++ = '.';
      put(digits + 1, n - 1);
    }
    *p++ = 'e';
    *p++ = exp < 0 ? '-' : '+';
    const int mag = exp < 0 ? -exp : exp;
    if (mag < 10 && exp >= 0) *p++ = '0';
    return std::to_chars(p, p + 4, mag).ptr;
  }
  if (exp < 0) {
    put("0.", 2);
    const size_t zeros = static_cast<size_t>(-exp - 1);
    std::memset(p, '0', zeros);
    p += zeros;
    put(digits, n);
    return p;
  }
  const size_t int_digits = static_cast<size_t>(exp) + 1;
  if (n <= int_digits) {
    put(digits, n);
    std::memset(p, '0', int_digits - n);
    p += int_digits - n;
  } else {
    put(digits, int_digits);
    *p++ = '.';
    put(digits + int_digits, n - int_digits);
  }
  return p;
}

Error FloatError(double f) {
  if (std::isnan(f)) return Error::New("json: unsupported value: NaN");
  return Error::New(f > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
}

// Plain doubles below 1e21 print at most 21 integer digits; the rest fit easily.
constexpr size_t kFloatRoom = 32;

Error AppendFloat(Sink& sink, double f) {
  char* p = sink.Reserve(kFloatRoom);
  char* end = formatJSONFloat(p, f);
  if (end == nullptr) return FloatError(f);
  sink.Commit(end);
  return {};
}

Error AppendFloat(std::string& out, double f) {
  char buf[kFloatRoom];
  char* end = formatJSONFloat(buf, f);
  if (end == nullptr) return FloatError(f);
  out.append(buf, end);
  return {};
}

struct Layout {
  std::string_view prefix;
  std::string_view indent;
  bool enabled = false;
};

void NewLine(Sink& sink, const Layout& layout, size_t depth) {
  char* p = sink.Reserve(1 + layout.prefix.size() + depth * layout.indent.size());
  *p++ = '\n';
  std::memcpy(p, layout.prefix.data(), layout.prefix.size());
  p += layout.prefix.size();
  for (size_t i = 0; i < depth; ++i) {
    std::memcpy(p, layout.indent.data(), layout.indent.size());
    p += layout.indent.size();
  }
  sink.Commit(p);
}

// Writes a value that has no members to write one by one: scalars and empty containers.
Error EncodeLeaf(Sink& sink, const Json& v, const unsigned char* classes) {
  switch (v.type()) {
    case Json::value_t::null:
      sink.Append("null");
      return {};
    case Json::value_t::boolean:
      sink.Append(v.get_ref<const Json::boolean_t&>() ? "true" : "false");
      return {};
    case Json::value_t::number_integer:
      AppendInt(sink, v.get_ref<const Json::number_integer_t&>());
      return {};
    case Json::value_t::number_unsigned:
      AppendInt(sink, v.get_ref<const Json::number_unsigned_t&>());
      return {};
    case Json::value_t::number_float:
      return AppendFloat(sink, v.get_ref<const Json::number_float_t&>());
    case Json::value_t::string:
      appendJSONQuoted(sink, v.get_ref<const Json::string_t&>(), classes);
      return {};
    case Json::value_t::binary: {
      const auto& bin = v.get_binary();
      sink.Put('"');
      sink.Append(Base64StdEncode(std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size())));
      sink.Put('"');
      return {};
    }
    case Json::value_t::array:
      sink.Append("[]");
      return {};
    case Json::value_t::object:
      sink.Append("{}");
      return {};
    case Json::value_t::discarded:
      break;
  }
  return Error::New("json: unsupported value: discarded");
}

// Walks the tree with an explicit stack: documents can nest deeper than the thread's
// stack would allow recursion. Each frame walks its container's own iterators.
Error EncodeTree(Sink& sink, const Json& root, const unsigned char* classes, const Layout& layout) {
  struct Frame {
    const Json* array_next;  // arrays: the next element, else nullptr
    const Json* array_end;
    Json::object_t::const_iterator member_next;  // objects
    Json::object_t::const_iterator member_end;
    bool first;
  };
  std::vector<Frame> stack;
  const Json* cur = &root;
  for (;;) {
    if (cur->is_array() && !cur->empty()) {
      sink.Put('[');
      const auto& a = cur->get_ref<const Json::array_t&>();
      stack.push_back({a.data(), a.data() + a.size(), {}, {}, true});
    } else if (cur->is_object() && !cur->empty()) {
      sink.Put('{');
      const auto& o = cur->get_ref<const Json::object_t&>();
      stack.push_back({nullptr, nullptr, o.begin(), o.end(), true});
    } else if (Error err = EncodeLeaf(sink, *cur, classes)) {
      return err;
    }
    for (;;) {
      if (stack.empty()) return {};
      Frame& f = stack.back();
      const bool is_array = f.array_end != nullptr;
      if (is_array ? f.array_next == f.array_end : f.member_next == f.member_end) {
        stack.pop_back();
        if (layout.enabled) NewLine(sink, layout, stack.size());
        sink.Put(is_array ? ']' : '}');
        continue;
      }
      if (!f.first) sink.Put(',');
      f.first = false;
      if (layout.enabled) NewLine(sink, layout, stack.size());
      if (is_array) {
        cur = f.array_next++;
      } else {
        appendJSONQuoted(sink, f.member_next->first, classes);
        if (layout.enabled) {
          sink.Append(": ");
        } else {
          sink.Put(':');
        }
        cur = &f.member_next->second;
        ++f.member_next;
      }
      break;
    }
  }
}

Error Encode(std::string& out, const Json& root, bool escape_html, const Layout& layout) {
  const size_t size = out.size();
  Sink sink(out);
  if (Error err = EncodeTree(sink, root, escape_html ? kClasses.html : kClasses.plain, layout)) {
    sink.Abandon(size);
    return err;
  }
  sink.Finish();
  return {};
}

// Go's decoder refuses documents nested deeper than this; it also keeps the
// recursive walks of decoded values off the end of the stack.
constexpr int kMaxDepth = 10000;

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int Hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = 0; k < 4; ++k) {
    const char c = s[i + k];
    if (!IsHex(c)) return -1;
    v = v * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// Makes text what Go's decoder would read: invalid UTF-8 bytes become U+FFFD and
// \u escapes of unpaired surrogates become \ufffd (nlohmann refuses both). Also
// checks the nesting depth. changed tells whether fixed holds the repaired text.
Error Prepare(std::string_view text, std::string& fixed, bool& changed) {
  changed = false;
  int depth = 0;
  bool in_string = false;
  size_t copied = 0;  // text[0, copied) is already in fixed
  auto replace = [&](size_t from, size_t len, std::string_view with) {
    if (!changed) {
      fixed.reserve(text.size() + 16);
      changed = true;
    }
    fixed.append(text.substr(copied, from - copied));
    fixed.append(with);
    copied = from + len;
  };
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x80) {
      const size_t len = ValidSequenceLength(text, i);
      if (len == 0) {
        replace(i, 1, "\xEF\xBF\xBD");
        ++i;
      } else {
        i += len;
      }
      continue;
    }
    if (in_string) {
      if (b == '"') {
        in_string = false;
      } else if (b == '\\' && i + 1 < text.size()) {
        if (text[i + 1] == 'u') {
          const int r = Hex4(text, i + 2);
          if (r >= 0xD800 && r <= 0xDFFF) {
            const int r2 =
                (i + 8 <= text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') ? Hex4(text, i + 8) : -1;
            if (r <= 0xDBFF && r2 >= 0xDC00 && r2 <= 0xDFFF) {
              i += 12;
              continue;
            }
            replace(i, 6, "\\ufffd");
            i += 6;
            continue;
          }
        }
        i += 2;
        continue;
      }
      ++i;
      continue;
    }
    if (b == '"') {
      in_string = true;
    } else if (b == '[' || b == '{') {
      if (++depth > kMaxDepth)
        return Error::WithDetail("json: exceeded max depth", SyntaxError{.kind = SyntaxError::Kind::kTooDeep});
    } else if (b == ']' || b == '}') {
      --depth;
    }
    ++i;
  }
  if (changed) fixed.append(text.substr(copied));
  return {};
}

// Builds the parsed value the way nlohmann's DOM parser does (a repeated key keeps
// its first place and takes its last value), but adds each member to its object
// directly: the ordered object's keyed insert compares every member already there,
// which makes a document of many members quadratic to read. A large object finds
// repeats through an index instead.
class LinearDomBuilder {
 public:
  bool null() { return Put(Json()); }
  bool boolean(bool v) { return Put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return Put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return Put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return Put(Json(v)); }
  bool string(std::string& v) { return Put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return Put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) { return frames_.emplace_back(Json::value_t::object), true; }
  bool start_array(std::size_t) { return frames_.emplace_back(Json::value_t::array), true; }
  bool key(std::string& k) { return frames_.back().key = std::move(k), true; }
  bool end_object() { return EndFrame(); }
  bool end_array() { return EndFrame(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }
  Json& result() { return result_; }

 private:
  static constexpr size_t kScanLimit = 16;  // members compared one by one below this

  struct Frame {
    explicit Frame(Json::value_t type) : value(type) {}
    Json value;
    std::string key;
    std::unordered_map<std::string, size_t> index;  // built once the object grows
  };

  bool EndFrame() {
    Json value = std::move(frames_.back().value);
    frames_.pop_back();
    return Put(std::move(value));
  }

  bool Put(Json v) {
    if (frames_.empty()) {
      result_ = std::move(v);
      return true;
    }
    Frame& f = frames_.back();
    if (f.value.is_array()) {
      f.value.get_ref<Json::array_t&>().push_back(std::move(v));
      return true;
    }
    auto& members = f.value.get_ref<Json::object_t&>();
    if (const std::optional<size_t> at = Find(f, members); at) {
      (members.begin() + static_cast<std::ptrdiff_t>(*at))->second = std::move(v);
      return true;
    }
    if (!f.index.empty() || members.size() >= kScanLimit) f.index.emplace(f.key, members.size());
    members.emplace_back(std::move(f.key), std::move(v));
    return true;
  }

  static std::optional<size_t> Find(Frame& f, const Json::object_t& members) {
    if (f.index.empty() && members.size() < kScanLimit) {
      for (size_t i = 0; i < members.size(); ++i) {
        if ((members.begin() + static_cast<std::ptrdiff_t>(i))->first == f.key) return i;
      }
      return std::nullopt;
    }
    if (f.index.empty()) {
      for (size_t i = 0; i < members.size(); ++i)
        f.index.emplace((members.begin() + static_cast<std::ptrdiff_t>(i))->first, i);
    }
    auto it = f.index.find(f.key);
    if (it == f.index.end()) return std::nullopt;
    return it->second;
  }

  std::vector<Frame> frames_;
  Json result_;
  std::string error_;
};

std::string_view ParseErrorText(const char* what) {
  std::string_view s(what);
  // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
  if (!s.empty() && s.front() == '[') {
    const size_t close = s.find("] ");
    if (close != std::string_view::npos) s.remove_prefix(close + 2);
  }
  // nlohmann quotes the input it last read; documents can carry secrets or a
  // service's reply, which must not travel on in an error text.
  const size_t quoted = s.find("; last read:");
  if (quoted != std::string_view::npos) s = s.substr(0, quoted);
  return s;
}

}  // namespace

Error NotParsed(std::string_view text, const std::string& what) {
  // nlohmann names where it stopped in its words, "at line L, column C".
  SyntaxError where;
  if (strings::TrimSpace(text).empty()) where.kind = SyntaxError::Kind::kEmpty;
  const std::string_view words = ParseErrorText(what.c_str());
  if (const size_t at = words.find("at line "); at != std::string_view::npos) {
    long long line = 0, column = 0;
    if (std::sscanf(std::string(words.substr(at)).c_str(), "at line %lld, column %lld", &line, &column) == 2) {
      where.line = line;
      where.column = column;
    }
  }
  return Error::WithDetail("json: " + std::string(words), where);
}

namespace {

// got is the value's words in the refusal: its type's name, or a number as written.
Error TypeError(std::string_view got, const Json& value, std::string_view key, std::string_view type,
                json::ValueKind want) {
  return json::UnmarshalError(json::UnmarshalTypeError::Into::kField, got, key, type, json::KindOf(value),
                              want);
}

std::string NumberText(const Json& v) {
  std::string out;
  if (v.is_number_float()) {
    if (AppendFloat(out, v.get<double>())) return "number";
  } else {
    out = v.dump();
  }
  return "number " + out;
}

// The member for key, or nullptr; an Error when object is neither an object nor null.
Result<const Json*> Member(const Json& object, std::string_view key) {
  if (object.is_null()) return nullptr;
  if (!object.is_object())
    return Fail(TypeError(JsonTypeName(object), object, key, "object", json::ValueKind::kObject));
  const Json* v = FindKeyFold(object, key);
  if (v != nullptr && v->is_null()) return nullptr;
  return v;
}

template <class T>
Error GetIntegral(const Json& object, std::string_view key, T* out, std::string_view type) {
  const Json* v = TRY(Member(object, key));
  if (v == nullptr) return {};
  if (!v->is_number()) return TypeError(JsonTypeName(*v), *v, key, type, json::ValueKind::kWholeNumber);
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      *out = static_cast<T>(u);
      return {};
    }
  } else if (v->is_number_integer()) {
    const int64_t i = v->get<int64_t>();
    if (std::cmp_greater_equal(i, std::numeric_limits<T>::min()) &&
        std::cmp_less_equal(i, std::numeric_limits<T>::max())) {
      *out = static_cast<T>(i);
      return {};
    }
  }
  return TypeError(NumberText(*v), *v, key, type, json::ValueKind::kWholeNumber);
}

}  // namespace

Error MarshalAppend(std::string& out, const Json& value, MarshalOptions options) {
  return Encode(out, value, options.escape_html, Layout{});
}

void AppendJsonString(std::string& out, std::string_view s, MarshalOptions options) {
  Sink sink(out);
  appendJSONQuoted(sink, s, options.escape_html ? kClasses.html : kClasses.plain);
  sink.Finish();
}

Result<std::string> Marshal(const Json& value, MarshalOptions options) {
  std::string out;
  TRY(MarshalAppend(out, value, options));
  return out;
}

Result<std::string> MarshalIndent(const Json& value, std::string_view prefix, std::string_view indent,
                                  MarshalOptions options) {
  std::string out;
  TRY(Encode(out, value, options.escape_html, Layout{prefix, indent, true}));
  return out;
}

std::string MustMarshal(const Json& value, MarshalOptions options) {
  auto out = Marshal(value, options);
  if (!out) {
    std::fprintf(stderr, "MustMarshal: %s\n", out.error().Text().c_str());
    std::abort();
  }
  return std::move(*out);
}

Result<Json> ParseJson(std::string_view text) {
  std::string fixed;
  bool changed = false;
  TRY(Prepare(text, fixed, changed));
  if (changed) text = fixed;
  try {
    LinearDomBuilder builder;
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) return Fail(NotParsed(text, builder.error()));
    return std::move(builder.result());
  } catch (const Json::exception& e) {
    return Fail(NotParsed(text, e.what()));
  }
}

const Json* FindKeyFold(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto& members = object.get_ref<const Json::object_t&>();
  for (const auto& [name, value] : members) {
    if (name == key) return &value;
  }
  for (const auto& [name, value] : members) {
    if (strings::EqualFold(name, key)) return &value;
  }
  return nullptr;
}

Error CheckKnownFields(const Json& object, std::span<const std::string_view> known) {
  if (!object.is_object())
    return json::UnmarshalError(json::UnmarshalTypeError::Into::kObject, JsonTypeName(object), "", "",
                                json::KindOf(object), json::ValueKind::kObject);
  for (const auto& [name, value] : object.get_ref<const Json::object_t&>()) {
    bool found = false;
    for (std::string_view k : known) {
      if (k == name || strings::EqualFold(k, name)) {
        found = true;
        break;
      }
    }
    if (!found) return Error::WithDetail(Sprintf("json: unknown field %q", name), json::UnknownFieldError{name});
  }
  return {};
}

std::string_view JsonTypeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::null:
      return "null";
    case Json::value_t::binary:
      return "string";
    case Json::value_t::discarded:
      break;
  }
  return "value";
}

Error GetString(const Json& object, std::string_view key, std::string* out) {
  const Json* v = TRY(Member(object, key));
  if (v == nullptr) return {};
  if (!v->is_string()) return TypeError(JsonTypeName(*v), *v, key, "string", json::ValueKind::kText);
  *out = v->get_ref<const Json::string_t&>();
  return {};
}

Error GetInt(const Json& object, std::string_view key, int64_t* out) {
  return GetIntegral(object, key, out, "int64");
}
Error GetInt(const Json& object, std::string_view key, int* out) {
  return GetIntegral(object, key, out, "int");
}
Error GetUint(const Json& object, std::string_view key, uint64_t* out) {
  return GetIntegral(object, key, out, "uint64");
}

Error GetDouble(const Json& object, std::string_view key, double* out) {
  const Json* v = TRY(Member(object, key));
  if (v == nullptr) return {};
  if (!v->is_number()) return TypeError(JsonTypeName(*v), *v, key, "float64", json::ValueKind::kNumber);
  *out = v->get<double>();
  return {};
}

Error GetBool(const Json& object, std::string_view key, bool* out) {
  const Json* v = TRY(Member(object, key));
  if (v == nullptr) return {};
  if (!v->is_boolean()) return TypeError(JsonTypeName(*v), *v, key, "bool", json::ValueKind::kFlag);
  *out = v->get<bool>();
  return {};
}

Error GetValue(const Json& object, std::string_view key, Json* out) {
  const Json* v = TRY(Member(object, key));
  if (v == nullptr) return {};
  *out = *v;
  return {};
}

Error GetStrings(const Json& object, std::string_view key, std::vector<std::string>* out) {
  const Json* v = TRY(Member(object, key));
  if (v == nullptr) return {};
  TRY(ExpectType(*v, Json::value_t::array, key));
  std::vector<std::string> items;
  items.reserve(v->size());
  for (const Json& item : *v) {
    if (item.is_null()) {
      items.emplace_back();
      continue;
    }
    TRY(ExpectType(item, Json::value_t::string, key));
    items.push_back(item.get<std::string>());
  }
  *out = std::move(items);
  return {};
}

Error ExpectType(const Json& value, Json::value_t want, std::string_view field) {
  bool ok = false;
  std::string_view type;
  switch (want) {
    case Json::value_t::object:
      ok = value.is_object();
      type = "object";
      break;
    case Json::value_t::array:
      ok = value.is_array();
      type = "array";
      break;
    case Json::value_t::string:
      ok = value.is_string();
      type = "string";
      break;
    case Json::value_t::boolean:
      ok = value.is_boolean();
      type = "bool";
      break;
    case Json::value_t::number_integer:
      ok = value.is_number_integer() &&
           (!value.is_number_unsigned() || value.get<uint64_t>() <= uint64_t{INT64_MAX});
      type = "int64";
      break;
    case Json::value_t::number_unsigned:
      ok = value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
      type = "uint64";
      break;
    case Json::value_t::number_float:
      ok = value.is_number();
      type = "float64";
      break;
    case Json::value_t::null:
      ok = value.is_null();
      type = "null";
      break;
    case Json::value_t::binary:
    case Json::value_t::discarded:
      type = "value";
      break;
  }
  if (ok) return {};
  const bool whole = want == Json::value_t::number_integer || want == Json::value_t::number_unsigned;
  return TypeError(value.is_number() ? NumberText(value) : std::string(JsonTypeName(value)), value, field,
                   type, whole ? json::ValueKind::kWholeNumber : json::KindOf(Json(want)));
}

namespace json {
namespace {

Error memberKindError(MemberKindError::Want want, std::string_view what, std::string_view key) {
  static constexpr std::string_view kWords[] = {"%s%s must be a text", "%s%s must be a list of texts",
                                                "%s%s must be true or false"};
  return Error::WithDetail(Sprintf(kWords[int(want)], what, key),
                           MemberKindError{want, std::string(what), std::string(key)});
}

}  // namespace

ValueKind KindOf(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object:
      return ValueKind::kObject;
    case Json::value_t::array:
      return ValueKind::kList;
    case Json::value_t::string:
    case Json::value_t::binary:
      return ValueKind::kText;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return ValueKind::kNumber;
    case Json::value_t::boolean:
      return ValueKind::kFlag;
    case Json::value_t::null:
    case Json::value_t::discarded:
      break;
  }
  return ValueKind::kNull;
}

std::string UnmarshalWords(const UnmarshalTypeError& u) {
  switch (u.into) {
    case UnmarshalTypeError::Into::kField:
      return Sprintf("json: cannot unmarshal %s into field %q of type %s", u.got, u.field, u.type);
    case UnmarshalTypeError::Into::kGoStructField:
      return Sprintf("json: cannot unmarshal %s into Go struct field %s of type %s", u.got, u.field, u.type);
    case UnmarshalTypeError::Into::kGoValue:
      return Sprintf("json: cannot unmarshal %s into Go value of type %s", u.got, u.type);
    case UnmarshalTypeError::Into::kYamlField:
      return Sprintf("yaml: cannot unmarshal %s into field %q of type %s", u.got, u.field, u.type);
    case UnmarshalTypeError::Into::kYamlRecord:
      return Sprintf("yaml: cannot unmarshal %s into a record", u.got);
    case UnmarshalTypeError::Into::kObject:
      break;
  }
  return Sprintf("json: cannot unmarshal %s into object", u.got);
}

Error UnmarshalError(UnmarshalTypeError::Into into, std::string_view got, std::string_view field,
                     std::string_view type, ValueKind got_kind, ValueKind want, std::string_view key) {
  if ((into == UnmarshalTypeError::Into::kField || into == UnmarshalTypeError::Into::kYamlField) &&
      key.empty())
    key = field;
  UnmarshalTypeError u{into, std::string(got), std::string(field), std::string(type), got_kind,
                       want, std::string(key)};
  std::string text = UnmarshalWords(u);
  return Error::WithDetail(std::move(text), std::move(u));
}

Error ReadExactText(const Json& j, std::string_view key, std::string* out, std::string_view what) {
  auto it = j.find(std::string(key));
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return memberKindError(MemberKindError::Want::kText, what, key);
  *out = it->get<std::string>();
  return {};
}

Result<std::optional<std::vector<std::string>>> ReadExactTexts(const Json& j, std::string_view key,
                                                               std::string_view what) {
  auto it = j.find(std::string(key));
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_array()) return Fail(memberKindError(MemberKindError::Want::kTexts, what, key));
  std::vector<std::string> texts;
  texts.reserve(it->size());
  for (const Json& v : *it) {
    if (!v.is_string()) return Fail(memberKindError(MemberKindError::Want::kTexts, what, key));
    texts.push_back(v.get<std::string>());
  }
  return texts;
}

Error ReadExactFlag(const Json& j, std::string_view key, bool* out, std::string_view what) {
  auto it = j.find(std::string(key));
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_boolean()) return memberKindError(MemberKindError::Want::kFlag, what, key);
  *out = it->get<bool>();
  return {};
}

}  // namespace json

}  // namespace kestrune
