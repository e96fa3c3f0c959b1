// The formatter mirrors the structure of Go's fmt package (a printer over a buffer
// with the flags of the verb being formatted) so that edge cases such as bad verbs,
// padding rules and float layouts come out byte for byte as Go prints them.
#include "base/format.h"

#include <cxxabi.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "base/error.h"
#include "base/strings.h"

namespace kestrune {

namespace format_detail {

namespace {
// A function-local static is built on first use, so a type name can be interned while other
// globals are still being initialised, whatever order that happens in.
std::mutex& NamesMutex() {
  static std::mutex mu;
  return mu;
}
// The set is allocated once and not deleted, so the character pointers taken from it stay valid
// even in destructors that run at program exit. Callers must hold NamesMutex while they touch it.
std::set<std::string, std::less<>>& Names() {
  static auto* names = new std::set<std::string, std::less<>>();
  return *names;
}
}  // namespace

// Gives a name a permanent address. Inserting into a std::set does not move existing nodes and
// nothing here erases, so the pointer outlives the lock. A duplicate name inserts nothing and
// yields the pointer of the entry already there, so one copy serves equal names.
const char* InternTypeName(std::string name) {
  std::lock_guard lock(NamesMutex());
  return Names().insert(std::move(name)).first->c_str();
}

const char* DemangledTypeName(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns malloc'ed memory, hence std::free as the deleter. InternTypeName takes
  // its own std::string copy before this buffer is released.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   std::free);
  // When demangling fails, the raw type_info name is interned instead, so the result is non-null
  // either way.
  return InternTypeName(status == 0 && demangled ? demangled.get() : type.name());
}

}  // namespace format_detail

// The name pointer stays null for arguments built from nullptr, which includes an empty optional,
// and those report "nil".
const char* FormatArg::TypeName() const { return type_name_ ? type_name_ : "nil"; }

namespace {

using strings::kMaxRune;
using strings::kRuneError;
// The seventeenth character is not a digit: digits[16] supplies the x or X of a hex prefix in the
// same case as the digits. Both tables must keep it at that index.
constexpr const char* kLowerDigits = "0123456789abcdefx";
constexpr const char* kUpperDigits = "0123456789ABCDEFX";
constexpr const char* kLowerHex = "0123456789abcdef";
constexpr const char* kNilAngle = "<nil>";
constexpr int kMaxNum = 1000000;  // larger widths and precisions are refused, as Go does

using strings::AppendRune;
using strings::DecodeRune;
using strings::IsPrint;
using strings::RuneCount;
using strings::ValidRune;

void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    AppendRune(out, r);
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && IsPrint(r)) {
      out += static_cast<char>(r);
      return;
    }
  } else if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out += kLowerHex[(r >> 4) & 0xF];
    out += kLowerHex[r & 0xF];
    return;
  }
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x10000) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out += kLowerHex[(r >> s) & 0xF];
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out += kLowerHex[(r >> s) & 0xF];
  }
}

void AppendQuoted(std::string& out, std::string_view s, char quote, bool ascii_only) {
  out += quote;
  while (!s.empty()) {
    auto [r, width] = DecodeRune(s);
    // Width tells a broken byte from a real U+FFFD: the real one is three bytes long in UTF-8,
    // while a decoding error consumes one. The broken byte is kept exactly, so 0xFF becomes \xff
    // and no information is lost.
    if (width == 1 && r == kRuneError) {
      out += "\\x";
      out += kLowerHex[static_cast<unsigned char>(s[0]) >> 4];
      out += kLowerHex[static_cast<unsigned char>(s[0]) & 0xF];
    } else {
      AppendEscapedRune(out, r, quote, ascii_only);
    }
    s.remove_prefix(width);
  }
  out += quote;
}

// Builds a single-quoted rune literal. The invalid rune is replaced before escaping so that it
// meets the same printable test as any other rune.
std::string QuoteRune(char32_t r, bool ascii_only) {
  if (!ValidRune(r)) r = kRuneError;
  std::string out = "'";
  AppendEscapedRune(out, r, '\'', ascii_only);
  out += '\'';
  return out;
}

// Tells whether s can stand between backquotes unchanged. A raw literal has no escapes, so a
// backquote, DEL, a byte order mark, invalid UTF-8 or a control character other than tab rules it
// out. A newline counts as a control character here, and an empty string passes.
bool CanBackquote(std::string_view s) {
  while (!s.empty()) {
    auto [r, width] = DecodeRune(s);
    s.remove_prefix(width);
    if (width > 1) {
      if (r == 0xFEFF) return false;
      continue;
    }
    if (r == kRuneError) return false;
    if ((r < ' ' && r != '\t') || r == '`' || r == 0x7F) return false;
  }
  return true;
}

// ---- floats, laid out as Go's strconv.AppendFloat does ----

// Shortest decimal digits that round-trip, without trailing zeros; dp is the position
// of the decimal point (value = 0.d1d2... * 10^dp). Zero has no digits.
struct DecimalDigits {
  std::string d;
  int dp = 0;
};

// Gets the digits by printing in scientific form and taking the text apart. For 1234.5 the text is
// "1.2345e+03", which gives d = "12345" and dp = 4, meaning 0.12345 * 10^4. The sign is dropped
// here, so callers must take it from the original value.
DecimalDigits ShortestDigits(double v, int size) {
  char buf[64];
  // A float must be converted as a float: the shortest digits of 0.1f are "1", but the same value
  // seen as a double needs 0.10000000149011612 to round-trip.
  std::to_chars_result res = size == 32
                                 ? std::to_chars(buf, buf + sizeof buf, std::fabs(static_cast<float>(v)),
                                                 std::chars_format::scientific)
                                 : std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  DecimalDigits out;
  size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') out.d += c;
  }
  int exp = std::atoi(std::string(text.substr(e + 1)).c_str());
  while (out.d.size() > 1 && out.d.back() == '0') out.d.pop_back();
  // Zero is reduced to no digits and dp 0, the form that FmtE and FmtF test for when they supply
  // their own '0'.
  if (out.d == "0") {
    out.d.clear();
    return out;
  }
  out.dp = exp + 1;
  return out;
}

// Writes the sign and at least two digits: 3 gives +03, -7 gives -07 and 308 gives +308.
void AppendExponent(std::string& out, int exp) {
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10) {
    out += '0';
    out += static_cast<char>('0' + exp);
  } else {
    out += std::to_string(exp);
  }
}

// Lays out d.ddd with prec digits after the point, filling with zeros once the digits run out. It
// does not round, so prec should cover all the digits unless cutting them off is intended. Digits
// "12345" with dp 4 and prec 4 give 1.2345e+03.
void FmtE(std::string& out, bool neg, const DecimalDigits& d, int prec, char fmt) {
  if (neg) out += '-';
  const int nd = static_cast<int>(d.d.size());
  out += nd != 0 ? d.d[0] : '0';
  if (prec > 0) {
    out += '.';
    int i = 1;
    int m = std::min(nd, prec + 1);
    if (i < m) {
      out.append(d.d, static_cast<size_t>(i), static_cast<size_t>(m - i));
      i = m;
    }
    for (; i <= prec; i++) out += '0';
  }
  out += fmt;
  // The exponent is dp - 1 because dp counts from a point before the first digit, while this
  // layout puts one digit in front of it.
  AppendExponent(out, nd == 0 ? 0 : d.dp - 1);
}

// Lays out plain decimal notation without rounding. Digits "12" with dp 4 give 1200, the last two
// zeros being filled in.
void FmtF(std::string& out, bool neg, const DecimalDigits& d, int prec) {
  if (neg) out += '-';
  const int nd = static_cast<int>(d.d.size());
  if (d.dp > 0) {
    int m = std::min(nd, d.dp);
    out.append(d.d, 0, static_cast<size_t>(m));
    for (; m < d.dp; m++) out += '0';
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; i++) {
      // j maps the i-th decimal place to an index in the digits, and places outside them are
      // zeros. For 0.00123 the digits are "123" and dp is -2, so places 1 and 2 map to -2 and -1
      // and print 0, and place 3 maps to the '1'.
      int j = d.dp + i - 1;
      out += (j >= 0 && j < nd) ? d.d[static_cast<size_t>(j)] : '0';
    }
  }
}

// A finite value split so that its magnitude is mant * 2^(exp - mantbits). The implicit leading
// bit is already included in mant for normal numbers.
struct FloatBits {
  bool neg;
  uint64_t mant;
  int exp;
  int mantbits;
};

// Reads the IEEE 754 fields through memcpy, which avoids the undefined behaviour of a pointer
// cast. For the double 1.0 the stored exponent is 1023, so the result is mant = 2^52 and exp = 0.
FloatBits DecomposeFloat(double v, int size) {
  uint64_t bits;
  int mantbits, expbits, bias;
  if (size == 32) {
    float f = static_cast<float>(v);
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    bits = b;
    mantbits = 23;
    expbits = 8;
    bias = -127;
  } else {
    std::memcpy(&bits, &v, sizeof bits);
    mantbits = 52;
    expbits = 11;
    bias = -1023;
  }
  FloatBits fb;
  fb.neg = (bits >> (expbits + mantbits)) != 0;
  // The shift leaves the sign bit above the exponent field, and the mask removes it.
  fb.exp = static_cast<int>(bits >> mantbits) & ((1 << expbits) - 1);
  fb.mant = bits & ((uint64_t{1} << mantbits) - 1);
  // A stored exponent of zero marks zero and subnormals. They have no implicit leading bit and
  // share the scale of stored exponent 1, hence the increment instead of the added bit.
  if (fb.exp == 0) {
    fb.exp++;
  } else {
    fb.mant |= uint64_t{1} << mantbits;
  }
  fb.exp += bias;
  fb.mantbits = mantbits;
  return fb;
}

// %b: decimal mantissa and binary exponent, "4503599627370496p-52".
void FmtB(std::string& out, const FloatBits& fb) {
  if (fb.neg) out += '-';
  out += std::to_string(fb.mant);
  out += 'p';
  int exp = fb.exp - fb.mantbits;
  if (exp >= 0) out += '+';
  out += std::to_string(exp);
}

// %x: "-0x1.yyyyp±dd", rounded to prec hex digits when prec >= 0.
void FmtX(std::string& out, FloatBits fb, int prec, char fmt) {
  uint64_t mant = fb.mant;
  int exp = fb.exp;
  // Zero would otherwise carry the lowest exponent of the format; it has to print as p+00.
  if (mant == 0) exp = 0;
  // Puts the leading bit at bit 60, which leaves 60 fraction bits, or 15 hex digits, below it. The
  // loop shifts subnormals up until they too start with 1, lowering the exponent to match.
  mant <<= 60 - fb.mantbits;
  while (mant != 0 && (mant & (uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    exp--;
  }
  // Fifteen or more hex digits already hold the whole mantissa, so rounding applies only below
  // that.
  if (prec >= 0 && prec < 15) {
    unsigned shift = static_cast<unsigned>(prec * 4);
    uint64_t extra = (mant << shift) & ((uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    // Rounds half to even. The discarded bits are compared with one half (1 << 59), and or-ing in
    // the last kept bit pushes an exact tie over that limit only when that bit is odd. With prec
    // 0, 1.5 leaves a tie and an odd 1, so it rounds up to 2.
    if ((extra | (mant & 1)) > (uint64_t{1} << 59)) mant++;
    mant <<= 60 - shift;
    // Rounding can carry into bit 61. Halving the mantissa and raising the exponent restores the
    // single leading 1, so 1.5 at prec 0 prints as 0x1p+01.
    if ((mant & (uint64_t{1} << 61)) != 0) {
      mant >>= 1;
      exp++;
    }
  }
  const char* hex = fmt == 'X' ? "0123456789ABCDEF" : kLowerHex;
  if (fb.neg) out += '-';
  out += '0';
  out += fmt;
  out += static_cast<char>('0' + ((mant >> 60) & 1));
  // Shifting by 4 pushes the leading digit off the top of the 64-bit word and brings the first
  // fraction digit to bits 60 to 63, where the loops below read it.
  mant <<= 4;
  if (prec < 0 && mant != 0) {
    out += '.';
    while (mant != 0) {
      out += hex[(mant >> 60) & 15];
      mant <<= 4;
    }
  } else if (prec > 0) {
    out += '.';
    for (int i = 0; i < prec; i++) {
      out += hex[(mant >> 60) & 15];
      mant <<= 4;
    }
  }
  out += fmt == 'X' ? 'P' : 'p';
  AppendExponent(out, exp);
}

// strconv.FormatFloat(v, fmt, prec, size): "+Inf", "-Inf" and "NaN" for the specials.
std::string FormatFloat(double v, int size, char fmt, int prec) {
  // Narrowing comes first so that the infinity test and the digits below work on the float value.
  if (size == 32) v = static_cast<float>(v);
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  if (fmt == 'b') {
    FmtB(out, DecomposeFloat(v, size));
    return out;
  }
  if (fmt == 'x' || fmt == 'X') {
    FmtX(out, DecomposeFloat(v, size), prec, fmt);
    return out;
  }
  const bool upper = fmt == 'E' || fmt == 'G';
  const char lower_fmt = upper ? static_cast<char>(fmt - 'A' + 'a') : fmt;
  // A negative prec asks for the shortest digits that round-trip. The precision then follows from
  // the digits themselves: nd - 1 places for the exponent layout, and nd - dp, but not below 0,
  // for the plain one.
  if (prec < 0) {
    const bool neg = std::signbit(v);
    DecimalDigits d = ShortestDigits(v, size);
    const int nd = static_cast<int>(d.d.size());
    const char e = upper ? 'E' : 'e';
    switch (lower_fmt) {
      case 'e':
        FmtE(out, neg, d, nd - 1, e);
        break;
      case 'f':
        FmtF(out, neg, d, std::max(nd - d.dp, 0));
        break;
      default: {
        const int exp = d.dp - 1;
        // The shortest g form uses plain notation for exponents from -4 to 5. So 100000 prints as
        // is, 1000000 becomes 1e+06, and 0.0001 stays plain while 0.00001 becomes 1e-05.
        if (exp < -4 || exp >= 6) {
          FmtE(out, neg, d, nd - 1, e);
        } else {
          FmtF(out, neg, d, std::max(nd - d.dp, 0));
        }
      }
    }
    return out;
  }
  // Fixed precisions are exact and rounded half to even, as printf and Go both do.
  std::chars_format cf = lower_fmt == 'e'   ? std::chars_format::scientific
                         : lower_fmt == 'f' ? std::chars_format::fixed
                                            : std::chars_format::general;
  if (lower_fmt == 'g' && prec == 0) prec = 1;
  // The largest finite double has 309 digits before the point, so 400 beyond the precision leaves
  // room for them with the sign, point and exponent, and to_chars cannot run out of space.
  out.resize(static_cast<size_t>(prec) + 400);
  auto res = std::to_chars(out.data(), out.data() + out.size(), v, cf, prec);
  out.resize(static_cast<size_t>(res.ptr - out.data()));
  if (upper) {
    // to_chars writes a lower-case exponent. Infinities and NaN returned earlier, so an 'e' found
    // here is the exponent mark.
    for (char& c : out) {
      if (c == 'e') c = 'E';
    }
  }
  return out;
}

// State of the verb being formatted, reset by Run at each '%'. The sharp_v field holds the '#' of
// %#v apart from sharp, so that Go-syntax output does not also switch on the number prefixes that
// sharp controls.
struct Flags {
  bool sharp = false;
  bool zero = false;
  bool plus = false;
  bool minus = false;
  bool space = false;
  bool sharp_v = false;
  bool plus_v = false;
  bool wid_present = false;
  bool prec_present = false;
  int wid = 0;
  int prec = 0;
};

// Run appends everything to buf_, and nested values print through the same buffer under the flags
// of their enclosing verb. One Printer serves one Run, because reordered_ and wrapped_ are not
// cleared between runs. CollectCauses depends on what Run recorded. The arguments are only viewed,
// so they must outlive the Printer.
class Printer {
 public:
  Printer(std::span<const FormatArg> args, bool wrap_errs) : args_(args), wrap_errs_(wrap_errs) {}

  void Run(std::string_view format);
  std::string Take() { return std::move(buf_); }
  void CollectCauses(std::vector<Error>& causes);

 private:
  // Low-level layout, as Go's fmt type.
  void WritePadding(int n);
  void Pad(std::string_view b);
  void FmtBoolean(bool v) { Pad(v ? "true" : "false"); }
  void FmtInteger(uint64_t u, int base, bool is_signed, char32_t verb, const char* digits);
  void Fmt0x64(uint64_t v, bool leading0x);
  void FmtUnicode(uint64_t u);
  void FmtC(uint64_t c);
  void FmtQc(uint64_t c);
  void FmtFloat(double v, int size, char verb, int prec);
  std::string_view Truncate(std::string_view s) const;
  void FmtS(std::string_view s) { Pad(Truncate(s)); }
  void FmtSx(std::string_view s, const char* digits);
  void FmtQ(std::string_view s);

  // Verb dispatch, as Go's pp type.
  void PrintArg(const FormatArg& arg, char32_t verb, int depth);
  void BadVerb(const FormatArg& arg, char32_t verb);
  void PrintInteger(const FormatArg& arg, char32_t verb);
  void PrintFloat(const FormatArg& arg, char32_t verb);
  void PrintString(const FormatArg& arg, std::string_view s, char32_t verb);
  void PrintStringVerb(const FormatArg& arg, std::string_view s, char32_t verb);
  void PrintList(const FormatArg& arg, char32_t verb, int depth);
  void PrintMap(const FormatArg& arg, char32_t verb, int depth);

  bool ArgNumber(size_t& arg_num, std::string_view format, size_t& i);
  void IntFromArg(size_t& arg_num, int& num, bool& is_int);

  std::span<const FormatArg> args_;
  bool wrap_errs_;
  std::string buf_;
  Flags f_;
  bool reordered_ = false;
  bool good_arg_num_ = true;
  std::vector<size_t> wrapped_;
};

// Zeros go on the left only: with the minus flag the padding follows the text, where zeros would
// change a number, so spaces are used.
void Printer::WritePadding(int n) {
  if (n <= 0) return;
  buf_.append(static_cast<size_t>(n), f_.zero && !f_.minus ? '0' : ' ');
}

// Width counts runes, not bytes: a two-byte "é" at width 5 gets four padding characters. Text that
// is already wide enough is written whole.
void Printer::Pad(std::string_view b) {
  if (!f_.wid_present || f_.wid == 0) {
    buf_ += b;
    return;
  }
  const size_t count = RuneCount(b);
  const int width = count >= static_cast<size_t>(f_.wid) ? 0 : f_.wid - static_cast<int>(count);
  if (!f_.minus) {
    WritePadding(width);
    buf_ += b;
  } else {
    buf_ += b;
    WritePadding(width);
  }
}

// Formats any integer from its 64-bit pattern. Zero padding is turned into a minimum digit count,
// so the sign lands before the zeros: -42 with %06d gives prec 5 and prints -00042.
void Printer::FmtInteger(uint64_t u, int base, bool is_signed, char32_t verb, const char* digits) {
  const bool negative = is_signed && static_cast<int64_t>(u) < 0;
  // Negating in unsigned arithmetic is well defined even for the smallest int64_t, whose magnitude
  // 2^63 has no signed form.
  if (negative) u = -u;
  int prec = 0;
  if (f_.prec_present) {
    prec = f_.prec;
    // An explicit precision of zero prints the value 0 as nothing, leaving only the width, filled
    // with spaces.
    if (prec == 0 && u == 0) {
      bool old_zero = f_.zero;
      f_.zero = false;
      WritePadding(f_.wid);
      f_.zero = old_zero;
      return;
    }
  } else if (f_.zero && !f_.minus && f_.wid_present) {
    prec = f_.wid;
    if (negative || f_.plus || f_.space) prec--;
  }
  // Built right to left.
  std::string rev;
  const uint64_t b = static_cast<uint64_t>(base);
  while (u >= b) {
    rev += digits[u % b];
    u /= b;
  }
  rev += digits[u];
  while (static_cast<int>(rev.size()) < prec) rev += '0';
  if (f_.sharp) {
    switch (base) {
      case 2: rev += "b0"; break;
      case 8:
        // The octal prefix is a single 0, so it is not added when the precision or the value
        // itself already put one in front.
        if (rev.back() != '0') rev += '0';
        break;
      case 16:
        rev += digits[16];
        rev += '0';
        break;
      default: break;
    }
  }
  if (verb == 'O') rev += "o0";
  if (negative) {
    rev += '-';
  } else if (f_.plus) {
    rev += '+';
  } else if (f_.space) {
    rev += ' ';
  }
  std::reverse(rev.begin(), rev.end());
  bool old_zero = f_.zero;
  // Any zeros needed are already in rev, and Pad must now fill with spaces, or they would land
  // before the sign. The flag is restored because later elements of the same list or map share it.
  f_.zero = false;
  Pad(rev);
  f_.zero = old_zero;
}

// Used for unsigned values under %#v, where sharp was moved to sharp_v. It sets sharp for this one
// number so that 255 prints as 0xff.
void Printer::Fmt0x64(uint64_t v, bool leading0x) {
  bool sharp = f_.sharp;
  f_.sharp = leading0x;
  FmtInteger(v, 16, false, 'v', kLowerDigits);
  f_.sharp = sharp;
}

// Uses at least four hex digits, so 65 gives U+0041; with '#' a printable rune follows in quotes,
// as in U+0041 'A'.
void Printer::FmtUnicode(uint64_t u) {
  int prec = 4;
  if (f_.prec_present && f_.prec > 4) prec = f_.prec;
  std::string hex;
  for (uint64_t x = u;; x >>= 4) {
    hex += kUpperDigits[x & 0xF];
    if (x < 16) break;
  }
  while (static_cast<int>(hex.size()) < prec) hex += '0';
  std::reverse(hex.begin(), hex.end());
  std::string out = "U+" + hex;
  if (f_.sharp && u <= kMaxRune && IsPrint(static_cast<char32_t>(u))) {
    out += " '";
    AppendRune(out, static_cast<char32_t>(u));
    out += '\'';
  }
  bool old_zero = f_.zero;
  f_.zero = false;
  Pad(out);
  f_.zero = old_zero;
}

void Printer::FmtC(uint64_t c) {
  std::string out;
  // A negative integer arrives here as a huge unsigned value, so this one comparison sends both
  // negative and oversized input to the replacement character.
  AppendRune(out, c > kMaxRune ? kRuneError : static_cast<char32_t>(c));
  Pad(out);
}

void Printer::FmtQc(uint64_t c) {
  Pad(QuoteRune(c > kMaxRune ? kRuneError : static_cast<char32_t>(c), f_.plus));
}

// An explicit precision overrides the default of the verb. The number is first given a sign in
// every case, so num[0] is the sign and num[1] the first character; the code below relies on that
// and drops an unwanted plus at the end.
void Printer::FmtFloat(double v, int size, char verb, int prec) {
  if (f_.prec_present) prec = f_.prec;
  std::string num = FormatFloat(v, size, verb, prec);
  if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
  // Infinity and NaN are not numerals, so they are padded with spaces even under the 0 flag. NaN
  // loses its added plus unless a sign or space was asked for.
  if (num[1] == 'I' || num[1] == 'N') {
    bool old_zero = f_.zero;
    f_.zero = false;
    if (num[1] == 'N' && !f_.space && !f_.plus) num.erase(0, 1);
    Pad(num);
    f_.zero = old_zero;
    return;
  }
  // The '#' flag keeps the decimal point and, for g, the trailing zeros. With %#g, 1.5 starts with
  // 6 digits to show, uses two, and gains four zeros: 1.50000. The exponent is cut off into tail
  // first so that the zeros go before it.
  if (f_.sharp && verb != 'b') {
    int digits = 0;
    if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') digits = prec == -1 ? 6 : prec;
    std::string tail;
    bool has_point = false;
    bool saw_nonzero = false;
    for (size_t i = 1; i < num.size(); i++) {
      char c = num[i];
      if (c == '.') {
        has_point = true;
        continue;
      }
      if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
        tail = num.substr(i);
        num.resize(i);
        break;
      }
      if (c != '0') saw_nonzero = true;
      if (saw_nonzero) digits--;
    }
    if (!has_point) {
      // A lone zero has no nonzero digit to be counted in the loop, yet it takes one place: %#g of
      // 0 gives 0.00000.
      if (num.size() == 2 && num[1] == '0') digits--;
      num += '.';
    }
    while (digits > 0) {
      num += '0';
      digits--;
    }
    num += tail;
  }
  if (f_.plus || num[0] != '+') {
    // With zero padding the sign goes before the zeros.
    if (f_.zero && !f_.minus && f_.wid_present && f_.wid > static_cast<int>(num.size())) {
      // For -1.5 with %06.1f this writes the sign, two zeros and then 1.5, giving -001.5.
      buf_ += num[0];
      WritePadding(f_.wid - static_cast<int>(num.size()));
      buf_.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  Pad(std::string_view(num).substr(1));
}

// Precision cuts strings by runes and not in the middle of one: "héllo" at precision 2 keeps the
// three bytes of "hé", and precision 0 keeps nothing.
std::string_view Printer::Truncate(std::string_view s) const {
  if (f_.prec_present) {
    int n = f_.prec;
    for (size_t i = 0; i < s.size(); i += DecodeRune(s.substr(i)).size) {
      if (--n < 0) return s.substr(0, i);
    }
  }
  return s;
}

// Here precision counts bytes, since each byte becomes two digits. The width is worked out in
// advance because the output goes straight to buf_ without Pad: "hi" with "% #x" gives 0x68 0x69,
// that is 2 * 2 * 2 + 1 = 9 characters.
void Printer::FmtSx(std::string_view s, const char* digits) {
  int64_t length = static_cast<int64_t>(s.size());
  if (f_.prec_present && f_.prec < length) length = f_.prec;
  int64_t width = 2 * length;
  if (width > 0) {
    if (f_.space) {
      if (f_.sharp) width *= 2;
      width += length - 1;
    } else if (f_.sharp) {
      width += 2;
    }
  } else {
    // Empty input prints no 0x prefix, only the padding.
    if (f_.wid_present) WritePadding(f_.wid);
    return;
  }
  if (f_.wid_present && f_.wid > width && !f_.minus) WritePadding(f_.wid - static_cast<int>(width));
  if (f_.sharp) {
    buf_ += '0';
    buf_ += digits[16];
  }
  for (int64_t i = 0; i < length; i++) {
    if (f_.space && i > 0) {
      buf_ += ' ';
      if (f_.sharp) {
        buf_ += '0';
        buf_ += digits[16];
      }
    }
    unsigned char c = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
    buf_ += digits[c >> 4];
    buf_ += digits[c & 0xF];
  }
  if (f_.wid_present && f_.wid > width && f_.minus) WritePadding(f_.wid - static_cast<int>(width));
}

// The cut is made before quoting, so precision counts runes of the source text and cannot split an
// escape: %.2q of "hello" gives "he" in quotes.
void Printer::FmtQ(std::string_view s) {
  s = Truncate(s);
  if (f_.sharp && CanBackquote(s)) {
    std::string q = "`";
    q += s;
    q += '`';
    Pad(q);
    return;
  }
  std::string q;
  AppendQuoted(q, s, '"', f_.plus);
  Pad(q);
}

// Writes the %!verb(type=value) form. The value is printed with 'v', which every non-nil kind
// accepts, so the recursion cannot come back here for the same argument.
void Printer::BadVerb(const FormatArg& arg, char32_t verb) {
  buf_ += "%!";
  AppendRune(buf_, verb);
  buf_ += '(';
  if (arg.kind() == FormatArg::Kind::kNil || (arg.kind() == FormatArg::Kind::kError && arg.AsError().ok())) {
    buf_ += kNilAngle;
  } else {
    buf_ += arg.TypeName();
    buf_ += '=';
    PrintArg(arg, 'v', 0);
  }
  buf_ += ')';
}

// Chooses the printer for the argument's kind. Depth is 0 for an operand of the format and grows
// by one per list or map level, which separates the rules for whole operands from those for
// elements.
void Printer::PrintArg(const FormatArg& arg, char32_t verb, int depth) {
  using Kind = FormatArg::Kind;
  if (arg.kind() == Kind::kNil || (arg.kind() == Kind::kError && arg.AsError().ok())) {
    // A nil inside a list or map is a nil interface value: "<nil>" whatever the verb.
    if (depth > 0 || verb == 'v' || verb == 'T') {
      Pad(kNilAngle);
    } else {
      BadVerb(arg, verb);
    }
    return;
  }
  if (depth == 0 && verb == 'T') {
    // The type name goes through FmtS, so width and precision apply to %T as they do to a string.
    FmtS(arg.TypeName());
    return;
  }
  // Only an Errorf operand that is an error can be wrapped.
  if (depth == 0 && (verb == 'p' || (verb == 'w' && arg.kind() != Kind::kError))) {
    BadVerb(arg, verb);
    return;
  }
  switch (arg.kind()) {
    case Kind::kBool:
      if (verb == 't' || verb == 'v') {
        FmtBoolean(arg.AsBool());
      } else {
        BadVerb(arg, verb);
      }
      return;
    case Kind::kInt:
    case Kind::kUint:
      PrintInteger(arg, verb);
      return;
    case Kind::kFloat:
      PrintFloat(arg, verb);
      return;
    case Kind::kString:
      PrintString(arg, arg.AsString(), verb);
      return;
    case Kind::kError:
    case Kind::kStringer: {
      if (verb == 'w' && arg.kind() == Kind::kError) verb = 'v';
      if (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q') {
        // AsStringer returns a temporary std::string that lives until this full expression ends,
        // which covers the whole PrintString call. Storing the view in a variable first would
        // leave it dangling.
        PrintString(arg, arg.kind() == Kind::kError ? std::string_view(arg.AsError().Text()) : arg.AsStringer(),
                    verb);
      } else {
        BadVerb(arg, verb);
      }
      return;
    }
    case Kind::kList:
      PrintList(arg, verb, depth);
      return;
    case Kind::kMap:
      PrintMap(arg, verb, depth);
      return;
    case Kind::kNil:
      return;
  }
}

void Printer::PrintInteger(const FormatArg& arg, char32_t verb) {
  const bool is_signed = arg.kind() == FormatArg::Kind::kInt;
  // A signed value is carried as its bit pattern; is_signed tells FmtInteger to read the sign
  // back, so %x of -255 gives -ff.
  const uint64_t v = is_signed ? static_cast<uint64_t>(arg.AsInt()) : arg.AsUint();
  switch (verb) {
    case 'v':
      if (f_.sharp_v && !is_signed) {
        Fmt0x64(v, true);
      } else {
        FmtInteger(v, 10, is_signed, verb, kLowerDigits);
      }
      return;
    case 'd': FmtInteger(v, 10, is_signed, verb, kLowerDigits); return;
    case 'b': FmtInteger(v, 2, is_signed, verb, kLowerDigits); return;
    case 'o':
    case 'O': FmtInteger(v, 8, is_signed, verb, kLowerDigits); return;
    case 'x': FmtInteger(v, 16, is_signed, verb, kLowerDigits); return;
    case 'X': FmtInteger(v, 16, is_signed, verb, kUpperDigits); return;
    case 'c': FmtC(v); return;
    case 'q': FmtQc(v); return;
    case 'U': FmtUnicode(v); return;
    default: BadVerb(arg, verb); return;
  }
}

void Printer::PrintFloat(const FormatArg& arg, char32_t verb) {
  // Floats are stored as double, so the type name is the only record of the original size. It must
  // keep matching the string that the FormatArg constructor sets.
  const int size = std::string_view(arg.TypeName()) == "float32" ? 32 : 64;
  const double v = arg.AsFloat();
  switch (verb) {
    case 'v': FmtFloat(v, size, 'g', -1); return;
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X': FmtFloat(v, size, static_cast<char>(verb), -1); return;
    case 'f':
    case 'e':
    case 'E': FmtFloat(v, size, static_cast<char>(verb), 6); return;
    case 'F': FmtFloat(v, size, 'f', 6); return;
    default: BadVerb(arg, verb); return;
  }
}

void Printer::PrintString(const FormatArg& arg, std::string_view s, char32_t verb) {
  // Since Go 1.23 the 0 flag does not pad strings and byte slices.
  const bool old_zero = f_.zero;
  f_.zero = false;
  PrintStringVerb(arg, s, verb);
  f_.zero = old_zero;
}

void Printer::PrintStringVerb(const FormatArg& arg, std::string_view s, char32_t verb) {
  switch (verb) {
    case 'v':
      if (f_.sharp_v) {
        FmtQ(s);
      } else {
        FmtS(s);
      }
      return;
    case 's': FmtS(s); return;
    case 'x': FmtSx(s, kLowerDigits); return;
    case 'X': FmtSx(s, kUpperDigits); return;
    case 'q': FmtQ(s); return;
    default: BadVerb(arg, verb); return;
  }
}

// Flags, width and precision apply to each element and not to the list as a whole: %3d of 1 and 2
// gives [  1   2].
void Printer::PrintList(const FormatArg& arg, char32_t verb, int depth) {
  // This test comes before the sharp_v branch, but sharp_v is set for v and w alone, so the two do
  // not compete.
  if (arg.IsByteList() && (verb == 's' || verb == 'q' || verb == 'x' || verb == 'X')) {
    PrintString(arg, arg.AsString(), verb);
    return;
  }
  if (f_.sharp_v) {
    // Only the outermost byte list is spelled []byte; a nested one keeps its stored name, []uint8.
    buf_ += arg.IsByteList() && depth == 0 ? "[]byte" : arg.TypeName();
    buf_ += '{';
    for (size_t i = 0; i < arg.ListSize(); i++) {
      if (i > 0) buf_ += ", ";
      PrintArg(arg.ListAt(i), verb, depth + 1);
    }
    buf_ += '}';
    return;
  }
  buf_ += '[';
  for (size_t i = 0; i < arg.ListSize(); i++) {
    if (i > 0) buf_ += ' ';
    PrintArg(arg.ListAt(i), verb, depth + 1);
  }
  buf_ += ']';
}

void Printer::PrintMap(const FormatArg& arg, char32_t verb, int depth) {
  // VisitMap takes a plain function pointer, so its callback cannot capture. This struct carries
  // the printer, the verb and the separator state through the void pointer instead.
  struct Visit {
    Printer* p;
    char32_t verb;
    int depth;
    bool first = true;
  } visit{this, verb, depth};
  if (f_.sharp_v) {
    buf_ += arg.TypeName();
    buf_ += '{';
  } else {
    buf_ += "map[";
  }
  arg.VisitMap(&visit, [](void* ctx, const FormatArg& k, const FormatArg& v) {
    auto* vis = static_cast<Visit*>(ctx);
    Printer* p = vis->p;
    if (!vis->first) p->buf_ += p->f_.sharp_v ? ", " : " ";
    vis->first = false;
    p->PrintArg(k, vis->verb, vis->depth + 1);
    p->buf_ += ':';
    p->PrintArg(v, vis->verb, vis->depth + 1);
  });
  buf_ += f_.sharp_v ? '}' : ']';
}

// Parses a decimal number at s[start, end); an absurdly long one consumes the rest.
void ParseNum(std::string_view s, size_t start, size_t end, int& num, bool& is_num, size_t& newi) {
  num = 0;
  is_num = false;
  if (start >= end) {
    newi = end;
    return;
  }
  for (newi = start; newi < end && s[newi] >= '0' && s[newi] <= '9'; newi++) {
    // Testing before each multiplication keeps num at 10,000,009 or less, so int cannot overflow.
    // Giving up moves newi to end; when Run parses a width this way, no verb is left and the
    // output is %!(NOVERB).
    if (num > kMaxNum) {
      num = 0;
      is_num = false;
      newi = end;
      return;
    }
    num = num * 10 + (s[newi] - '0');
    is_num = true;
  }
}

// Reads an optional [n] at i and moves arg_num to it. The result says whether a well-formed index
// was read, even one out of range: with two operands, [5] returns true but clears good_arg_num_,
// and Run then prints BADINDEX.
bool Printer::ArgNumber(size_t& arg_num, std::string_view format, size_t& i) {
  if (i >= format.size() || format[i] != '[') return false;
  reordered_ = true;
  std::string_view rest = format.substr(i);
  // "[n]": one-based index.
  int index = 0;
  // With no closing bracket or fewer than three characters left, only the '[' is skipped, and the
  // next character is then read as the verb.
  size_t wid = 1;
  bool ok = false;
  if (rest.size() >= 3) {
    for (size_t j = 1; j < rest.size(); j++) {
      if (rest[j] == ']') {
        int n;
        bool is_num;
        size_t newi;
        ParseNum(rest, 1, j, n, is_num, newi);
        wid = j + 1;
        if (is_num && newi == j) {
          index = n - 1;
          ok = true;
        }
        break;
      }
    }
  }
  i += wid;
  if (ok && index >= 0 && static_cast<size_t>(index) < args_.size()) {
    arg_num = static_cast<size_t>(index);
    return true;
  }
  good_arg_num_ = false;
  return ok;
}

// Takes a '*' width or precision from the arguments. An operand of the wrong kind or out of range
// is still consumed, so the verb moves on to the next one; when none is left, arg_num stays put.
void Printer::IntFromArg(size_t& arg_num, int& num, bool& is_int) {
  num = 0;
  is_int = false;
  if (arg_num >= args_.size()) return;
  const FormatArg& a = args_[arg_num];
  if (a.kind() == FormatArg::Kind::kInt && a.AsInt() >= -kMaxNum && a.AsInt() <= kMaxNum) {
    num = static_cast<int>(a.AsInt());
    is_int = true;
  } else if (a.kind() == FormatArg::Kind::kUint && a.AsUint() <= kMaxNum) {
    num = static_cast<int>(a.AsUint());
    is_int = true;
  }
  arg_num++;
}

// Each directive is read as flags, index, width, precision, index, verb. An index may also precede
// a '*': in %[3]*.[2]*[1]f operand 3 is the width, operand 2 the precision and operand 1 the
// value.
void Printer::Run(std::string_view format) {
  const size_t end = format.size();
  size_t arg_num = 0;
  bool after_index = false;
  size_t i = 0;
  while (i < end) {
    good_arg_num_ = true;
    size_t lasti = i;
    while (i < end && format[i] != '%') i++;
    if (i > lasti) buf_.append(format, lasti, i - lasti);
    if (i >= end) break;
    i++;  // the '%'

    f_ = Flags{};
    for (; i < end; i++) {
      char c = format[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        f_.zero = true;
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        break;
      }
    }

    after_index = ArgNumber(arg_num, format, i);

    if (i < end && format[i] == '*') {
      i++;
      IntFromArg(arg_num, f_.wid, f_.wid_present);
      if (!f_.wid_present) buf_ += "%!(BADWIDTH)";
      // A negative width from an operand means left alignment: -5 acts like the minus flag with
      // width 5.
      if (f_.wid < 0) {
        f_.wid = -f_.wid;
        f_.minus = true;
        f_.zero = false;
      }
      after_index = false;
    } else {
      ParseNum(format, i, end, f_.wid, f_.wid_present, i);
      // An index must be followed by a '*' or the verb. In %[3]4d the 4 comes between, so the
      // directive becomes a BADINDEX.
      if (after_index && f_.wid_present) good_arg_num_ = false;
    }

    if (i + 1 <= end && format[i] == '.') {
      i++;
      if (after_index) good_arg_num_ = false;
      after_index = ArgNumber(arg_num, format, i);
      if (i < end && format[i] == '*') {
        i++;
        IntFromArg(arg_num, f_.prec, f_.prec_present);
        if (f_.prec < 0) {
          f_.prec = 0;
          f_.prec_present = false;
        }
        if (!f_.prec_present) buf_ += "%!(BADPREC)";
        after_index = false;
      } else {
        ParseNum(format, i, end, f_.prec, f_.prec_present, i);
        // A point with no digits means precision 0, so %.f prints no decimals.
        if (!f_.prec_present) {
          f_.prec = 0;
          f_.prec_present = true;
        }
      }
    }

    // Skipped when an index was just read, so a directive does not take two in a row before its
    // verb.
    if (!after_index) after_index = ArgNumber(arg_num, format, i);

    if (i >= end) {
      buf_ += "%!(NOVERB)";
      break;
    }

    auto [verb, size] = DecodeRune(format.substr(i));
    i += size;

    if (verb == '%') {
      buf_ += '%';  // consumes no operand and ignores width and precision
    } else if (!good_arg_num_) {
      buf_ += "%!";
      AppendRune(buf_, verb);
      buf_ += "(BADINDEX)";
    } else if (arg_num >= args_.size()) {
      buf_ += "%!";
      AppendRune(buf_, verb);
      buf_ += "(MISSING)";
    } else {
      if (verb == 'w' || verb == 'v') {
        // Records the position and leaves the kind unchecked; CollectCauses later filters out
        // operands that are not errors.
        if (verb == 'w' && wrap_errs_) wrapped_.push_back(arg_num);
        if (verb == 'w' && !wrap_errs_) verb = 'v';
        // Moving '#' and '+' aside for v and w keeps the number and string printers from adding
        // prefixes, signs or ASCII-only quoting; sharp_v selects Go syntax instead.
        f_.sharp_v = f_.sharp;
        f_.sharp = false;
        f_.plus_v = f_.plus;
        f_.plus = false;
      }
      PrintArg(args_[arg_num], verb, 0);
      arg_num++;
    }
  }

  // Operands taken out of order make leftovers too costly to judge, as in Go.
  if (!reordered_ && arg_num < args_.size()) {
    // Clears the last verb's flags so that its width or precision does not shape the leftovers.
    // "%d" with 1 and "x" gives 1%!(EXTRA string=x).
    f_ = Flags{};
    buf_ += "%!(EXTRA ";
    for (size_t k = arg_num; k < args_.size(); k++) {
      if (k > arg_num) buf_ += ", ";
      const FormatArg& a = args_[k];
      if (a.kind() == FormatArg::Kind::kNil || (a.kind() == FormatArg::Kind::kError && a.AsError().ok())) {
        buf_ += kNilAngle;
      } else {
        buf_ += a.TypeName();
        buf_ += '=';
        PrintArg(a, 'v', 0);
      }
    }
    buf_ += ')';
  }
}

// Causes come out in operand order, each operand once. Without explicit indexes the positions are
// already increasing; otherwise sorting puts repeats side by side, so "%[2]w %[1]w %[2]w" yields
// operand 1 and then operand 2.
void Printer::CollectCauses(std::vector<Error>& causes) {
  if (reordered_) std::sort(wrapped_.begin(), wrapped_.end());
  for (size_t k = 0; k < wrapped_.size(); k++) {
    if (k > 0 && wrapped_[k - 1] == wrapped_[k]) continue;
    const FormatArg& a = args_[wrapped_[k]];
    // Nil errors and operands of other kinds printed as a bad %w and cause nothing.
    if (a.kind() == FormatArg::Kind::kError && !a.AsError().ok()) causes.push_back(a.AsError());
  }
}

}  // namespace

// A non-null causes pointer is what turns on wrapping. Causes are appended, so entries already in
// the vector stay.
std::string SprintfArgs(std::string_view format, std::span<const FormatArg> args, std::vector<Error>* causes) {
  Printer p(args, causes != nullptr);
  p.Run(format);
  if (causes) p.CollectCauses(*causes);
  return p.Take();
}

std::string Quote(std::string_view s) {
  std::string out;
  // Room for the text and its two quotes; escapes make the string grow beyond this.
  out.reserve(s.size() + 2);
  AppendQuoted(out, s, '"', false);
  return out;
}

// Wrap is called even when the format has no %w, with an empty list of causes.
Error ErrorfArgs(std::string_view format, std::span<const FormatArg> args) {
  std::vector<Error> causes;
  std::string text = SprintfArgs(format, args, &causes);
  return Error::Wrap(std::move(text), std::move(causes));
}

}  // namespace kestrune
