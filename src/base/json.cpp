#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/hash.h"
#include "base/strings.h"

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

void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  const unsigned char* classes = escape_html ? kClasses.html : kClasses.plain;
  out.push_back('"');
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    const unsigned char c = classes[b];
    if (c == 0) {
      ++i;
      continue;
    }
    if (c == 1) {
      out.append(s.data() + start, i - start);
      out.push_back('\\');
      switch (b) {
        case '\\':
        case '"':
          out.push_back(static_cast<char>(b));
          break;
        case '\b':
          out.push_back('b');
          break;
        case '\f':
          out.push_back('f');
          break;
        case '\n':
          out.push_back('n');
          break;
        case '\r':
          out.push_back('r');
          break;
        case '\t':
          out.push_back('t');
          break;
        default:
          out.append("u00");
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    const size_t len = ValidSequenceLength(s, i);
    if (len == 0) {
      out.append(s.data() + start, i - start);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8/A9) end lines in JavaScript.
    if (len == 3 && b == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out.append(s.data() + start, i - start);
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
      start = i;
      continue;
    }
    i += len;
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

template <class T>
void AppendInt(std::string& out, T v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

Error AppendFloat(std::string& out, double f) {
  if (std::isnan(f)) return Error::New("json: unsupported value: NaN");
  if (std::isinf(f))
    return Error::New(f > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  // The shortest digits that read back as f, laid out as Go's strconv does; to_chars'
  // own fixed form would print every digit of large values (1.2345678901234567e19
  // as 12345678901234567168 where Go writes 12345678901234567000).
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  (void)ec;  // 32 bytes hold every shortest scientific form
  std::string_view sci(buf, static_cast<size_t>(end - buf));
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

  if (negative) out.push_back('-');
  const double abs = std::fabs(f);
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    // Go's %e with at least two exponent digits, then e-07 cleaned to e-7.
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, n - 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    const int mag = exp < 0 ? -exp : exp;
    if (mag < 10 && exp >= 0) out.push_back('0');
    AppendInt(out, mag);
    return {};
  }
  if (exp < 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, n);
    return {};
  }
  const size_t int_digits = static_cast<size_t>(exp) + 1;
  if (n <= int_digits) {
    out.append(digits, n);
    out.append(int_digits - n, '0');
  } else {
    out.append(digits, int_digits);
    out.push_back('.');
    out.append(digits + int_digits, n - int_digits);
  }
  return {};
}

struct Layout {
  std::string_view prefix;
  std::string_view indent;
  bool enabled = false;
};

void NewLine(std::string& out, const Layout& layout, int depth) {
  out.push_back('\n');
  out.append(layout.prefix);
  for (int i = 0; i < depth; ++i) out.append(layout.indent);
}

// Writes a value that has no members to write one by one: scalars and empty containers.
Error EncodeLeaf(std::string& out, const Json& v, bool escape_html) {
  switch (v.type()) {
    case Json::value_t::null:
      out.append("null");
      return {};
    case Json::value_t::boolean:
      out.append(v.get_ref<const Json::boolean_t&>() ? "true" : "false");
      return {};
    case Json::value_t::number_integer:
      AppendInt(out, v.get_ref<const Json::number_integer_t&>());
      return {};
    case Json::value_t::number_unsigned:
      AppendInt(out, v.get_ref<const Json::number_unsigned_t&>());
      return {};
    case Json::value_t::number_float:
      return AppendFloat(out, v.get_ref<const Json::number_float_t&>());
    case Json::value_t::string:
      AppendQuoted(out, v.get_ref<const Json::string_t&>(), escape_html);
      return {};
    case Json::value_t::binary: {
      const auto& bin = v.get_binary();
      out.push_back('"');
      out.append(Base64StdEncode(std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size())));
      out.push_back('"');
      return {};
    }
    case Json::value_t::array:
      out.append("[]");
      return {};
    case Json::value_t::object:
      out.append("{}");
      return {};
    case Json::value_t::discarded:
      break;
  }
  return Error::New("json: unsupported value: discarded");
}

// Walks the tree with an explicit stack: documents can nest deeper than the thread's
// stack would allow recursion.
Error Encode(std::string& out, const Json& root, bool escape_html, const Layout& layout) {
  struct Frame {
    const Json* container;
    size_t next;
  };
  std::vector<Frame> stack;
  const Json* cur = &root;
  for (;;) {
    if ((cur->is_array() || cur->is_object()) && !cur->empty()) {
      out.push_back(cur->is_array() ? '[' : '{');
      stack.push_back({cur, 0});
    } else if (Error err = EncodeLeaf(out, *cur, escape_html)) {
      return err;
    }
    for (;;) {
      if (stack.empty()) return {};
      Frame& f = stack.back();
      const bool is_array = f.container->is_array();
      if (f.next == f.container->size()) {
        stack.pop_back();
        if (layout.enabled) NewLine(out, layout, static_cast<int>(stack.size()));
        out.push_back(is_array ? ']' : '}');
        continue;
      }
      if (f.next > 0) out.push_back(',');
      if (layout.enabled) NewLine(out, layout, static_cast<int>(stack.size()));
      if (is_array) {
        cur = &f.container->get_ref<const Json::array_t&>()[f.next];
      } else {
        const auto& member =
            *(f.container->get_ref<const Json::object_t&>().begin() + static_cast<ptrdiff_t>(f.next));
        AppendQuoted(out, member.first, escape_html);
        out.append(layout.enabled ? ": " : ":");
        cur = &member.second;
      }
      ++f.next;
      break;
    }
  }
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
      if (++depth > kMaxDepth) return Error::New("json: exceeded max depth");
    } else if (b == ']' || b == '}') {
      --depth;
    }
    ++i;
  }
  if (changed) fixed.append(text.substr(copied));
  return {};
}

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

std::string TypeError(std::string_view got, std::string_view key, std::string_view type) {
  return Sprintf("json: cannot unmarshal %s into field %q of type %s", got, key, type);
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
  if (!object.is_object()) return Fail(Error::New(TypeError(JsonTypeName(object), key, "object")));
  const Json* v = FindKeyFold(object, key);
  if (v != nullptr && v->is_null()) return nullptr;
  return v;
}

template <class T>
Error GetIntegral(const Json& object, std::string_view key, T* out, std::string_view type) {
  const Json* v = TRY(Member(object, key));
  if (v == nullptr) return {};
  if (!v->is_number()) return Error::New(TypeError(JsonTypeName(*v), key, type));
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
  return Error::New(TypeError(NumberText(*v), key, type));
}

}  // namespace

Error MarshalAppend(std::string& out, const Json& value, MarshalOptions options) {
  const size_t size = out.size();
  if (Error err = Encode(out, value, options.escape_html, Layout{})) {
    out.resize(size);
    return err;
  }
  return {};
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
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    return Fail(Error::New("json: " + std::string(ParseErrorText(e.what()))));
  } catch (const Json::exception& e) {
    return Fail(Error::New("json: " + std::string(ParseErrorText(e.what()))));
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
    return Error::New(Sprintf("json: cannot unmarshal %s into object", JsonTypeName(object)));
  for (const auto& [name, value] : object.get_ref<const Json::object_t&>()) {
    bool found = false;
    for (std::string_view k : known) {
      if (k == name || strings::EqualFold(k, name)) {
        found = true;
        break;
      }
    }
    if (!found) return Error::New(Sprintf("json: unknown field %q", name));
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
  if (!v->is_string()) return Error::New(TypeError(JsonTypeName(*v), key, "string"));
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
  if (!v->is_number()) return Error::New(TypeError(JsonTypeName(*v), key, "float64"));
  *out = v->get<double>();
  return {};
}

Error GetBool(const Json& object, std::string_view key, bool* out) {
  const Json* v = TRY(Member(object, key));
  if (v == nullptr) return {};
  if (!v->is_boolean()) return Error::New(TypeError(JsonTypeName(*v), key, "bool"));
  *out = v->get<bool>();
  return {};
}

Error GetValue(const Json& object, std::string_view key, Json* out) {
  const Json* v = TRY(Member(object, key));
  if (v == nullptr) return {};
  *out = *v;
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
  return Error::New(
      TypeError(value.is_number() ? NumberText(value) : std::string(JsonTypeName(value)), field, type));
}

}  // namespace kestrune
