/*
 * Checks JSON text and then works on it as text, without building a value tree. Validator walks
 * the input once and reports the first refused character; the functions after it find members,
 * elements and kinds by scanning for quotes, brackets and commas. Those scanners do not check
 * syntax again, so text must pass ValidateRawJson before it reaches them. Array elements are views
 * into the caller's text, which must outlive them. Numbers and strings keep their source spelling,
 * apart from the few characters AppendCompactRaw escapes.
 */
#include "tool/builtin/raw_json.h"

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"

namespace kestrune::tool::builtin {
namespace {

// Counts containers open at the same time: 10000 nested arrays pass and one more is refused.
constexpr size_t kRawJsonMaxDepth = 10000;

bool rawJsonIsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool rawJsonIsDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return rawJsonIsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Go's quoteChar: the byte read as a rune, in single quotes.
std::string quoteChar(char c) {
  // Both quote characters are handled by hand, because %q escapes for double quotes and the result
  // here stands in single ones.
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  // The byte is widened as unsigned, so 0xC3 is reported as the character U+00C3 and not as a
  // negative value. The substr then swaps the double quotes for single ones.
  std::string quoted = Sprintf("%q", strings::EncodeRune(static_cast<unsigned char>(c)));
  return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

// An iterative validator (so depth costs no stack), one Go scanner context per
// place a character can be refused.
class Validator {
 public:
  explicit Validator(std::string_view text) : s_(text) {}

  // For {"a":1} the steps are kValue (opens the object), kKey, kValue, kAfterValue and kDone. The
  // first error leaves the loop through TRY.
  Error Run() {
    Step next = Step::kValue;
    while (next != Step::kDone) {
      switch (next) {
        case Step::kValue:
          next = TRY(value());
          break;
        case Step::kKey:
          TRY(key());
          next = Step::kValue;
          break;
        default:
          next = TRY(afterValue());
      }
    }
    return {};
  }

 private:
  // What the text must hold next.
  enum class Step { kValue, kKey, kAfterValue, kDone };

  // Reads the current character, so callers must have ruled out the end of the text first.
  Error invalid(std::string_view context) const {
    return Error::New(Sprintf("invalid character %s %s", quoteChar(s_[i_]), context));
  }
  static Error end() { return Error::New("unexpected end of JSON input"); }
  bool eof() const { return i_ >= s_.size(); }
  void skipSpace() {
    while (!eof() && rawJsonIsSpace(s_[i_])) ++i_;
  }

  // One value, or the opening of a container whose first member or element is next.
  Result<Step> value() {
    skipSpace();
    if (eof()) return Fail(end());
    const char c = s_[i_];
    if (c == '{' || c == '[') {
      if (stack_.size() >= kRawJsonMaxDepth) return Fail(Error::New("exceeded max depth"));
      stack_.push_back(c);
      ++i_;
      skipSpace();
      if (eof()) return Fail(end());
      // An empty container is accepted only here, right after its opener. After a comma the next
      // step demands a key or value, so [1,] fails at the "]".
      if (s_[i_] == (c == '{' ? '}' : ']')) {
        ++i_;
        stack_.pop_back();
        return Step::kAfterValue;
      }
      return c == '{' ? Step::kKey : Step::kValue;
    }
    if (c == '"') {
      TRY(string());
    } else if (c == '-' || rawJsonIsDigit(c)) {
      TRY(number());
    } else if (c == 't' || c == 'f' || c == 'n') {
      // The first letter settles which word is meant; literal then checks every letter.
      TRY(literal(c == 't' ? "true" : c == 'f' ? "false" : "null"));
    } else {
      return Fail(invalid("looking for beginning of value"));
    }
    return Step::kAfterValue;
  }

  // A member's key and its colon.
  Error key() {
    skipSpace();
    if (eof()) return end();
    if (s_[i_] != '"') return invalid("looking for beginning of object key string");
    TRY(string());
    skipSpace();
    if (eof()) return end();
    if (s_[i_] != ':') return invalid("after object key");
    ++i_;
    return {};
  }

  // What follows a complete value: closers end containers until a comma asks for
  // the next member or element, or the document ends.
  Result<Step> afterValue() {
    // Loops so that a run of closers, as in [[1]], is consumed in one call.
    while (true) {
      skipSpace();
      // With no container open, only white space may follow the value.
      if (stack_.empty()) {
        if (!eof()) return Fail(invalid("after top-level value"));
        return Step::kDone;
      }
      if (eof()) return Fail(end());
      const char c = s_[i_];
      const bool object = stack_.back() == '{';
      if (c == ',') {
        ++i_;
        return object ? Step::kKey : Step::kValue;
      }
      // The closer must fit the innermost opener, so [1} is refused as "after array element".
      if (c == (object ? '}' : ']')) {
        ++i_;
        stack_.pop_back();
        continue;
      }
      return Fail(invalid(object ? "after object key:value pair" : "after array element"));
    }
  }

  // Entered with i_ on the opening quote, and leaves it just past the closing one.
  Error string() {
    ++i_;
    while (true) {
      if (eof()) return end();
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return {};
      }
      // Without the cast, bytes of 0x80 and above could be negative where char is signed, and
      // UTF-8 text would be refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return invalid("in string literal");
      ++i_;
      if (c != '\\') continue;
      if (eof()) return end();
      const char e = s_[i_];
      if (e == 'u') {
        ++i_;
        for (int k = 0; k < 4; ++k, ++i_) {
          if (eof()) return end();
          if (!isHex(s_[i_])) return invalid("in \\u hexadecimal character escape");
        }
        continue;
      }
      if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return invalid("in string escape code");
      }
      ++i_;
    }
  }

  // Digits that must come; at the end of the text a number is complete only after them.
  Error digits(std::string_view context) {
    if (eof()) return end();
    if (!rawJsonIsDigit(s_[i_])) return invalid(context);
    while (!eof() && rawJsonIsDigit(s_[i_])) ++i_;
    return {};
  }

  Error number() {
    if (s_[i_] == '-') {
      ++i_;
      if (eof()) return end();
      if (!rawJsonIsDigit(s_[i_])) return invalid("in numeric literal");
    }
    // A leading zero ends the integer part. In 01 the number is just 0, and afterValue then
    // refuses the 1.
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (!eof() && rawJsonIsDigit(s_[i_])) ++i_;
    }
    if (!eof() && s_[i_] == '.') {
      ++i_;
      TRY(digits("after decimal point in numeric literal"));
    }
    if (!eof() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (!eof() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      TRY(digits("in exponent of numeric literal"));
    }
    return {};
  }

  // Cut short, as in "tru", it reports the end of input; "trux" reports 'x' with 'e' expected.
  Error literal(std::string_view word) {
    for (size_t k = 0; k < word.size(); ++k, ++i_) {
      if (eof()) return end();
      if (s_[i_] != word[k]) {
        return invalid(Sprintf("in literal %s (expecting %s)", word, quoteChar(word[k])));
      }
    }
    return {};
  }

  std::string_view s_;
  size_t i_ = 0;
  // The opening character of each container still open, innermost last.
  std::vector<char> stack_;
};

// Readers of text already validated.
size_t skipSpaceAt(std::string_view s, size_t i) {
  while (i < s.size() && rawJsonIsSpace(s[i])) ++i;
  return i;
}

// The index just after the string starting at i.
size_t stringEnd(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      // Steps over the escaped character, so in "a\"b" the middle quote does not end the string.
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// The index just after the value starting at i.
size_t valueEnd(std::string_view s, size_t i) {
  if (s[i] == '"') return stringEnd(s, i);
  if (s[i] != '{' && s[i] != '[') {
    while (i < s.size() && !rawJsonIsSpace(s[i]) && s[i] != ',' && s[i] != ']' && s[i] != '}' && s[i] != ':') ++i;
    // A number or word has no end mark of its own, so it runs up to white space, a separator or a
    // closer.
    return i;
  }
  // One counter serves both bracket kinds, since validated text is known to pair them properly.
  size_t depth = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      // Strings are skipped whole, so a bracket inside one, as in {"a":"}"}, does not change the
      // depth.
      i = stringEnd(s, i);
      continue;
    }
    ++i;
    if (c == '{' || c == '[') {
      // The && lowers depth only for closers; reaching zero means that the container opened at the
      // start has ended.
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i;
    }
  }
  return i;
}

// Calls each(key_or_empty, value) for every member or element of the container
// value; keys are given as their quoted source text.
template <class F>
void forEachEntry(std::string_view value, bool object, F each) {
  // Starts just past the opening bracket, so value must be a container.
  size_t i = skipSpaceAt(value, 0) + 1;
  while (true) {
    i = skipSpaceAt(value, i);
    // Catches both an empty container and the end after the last entry.
    if (i >= value.size() || value[i] == '}' || value[i] == ']') return;
    std::string_view key;
    if (object) {
      const size_t key_end = stringEnd(value, i);
      key = value.substr(i, key_end - i);
      i = skipSpaceAt(value, key_end) + 1;  // past the colon
      i = skipSpaceAt(value, i);
    }
    const size_t end = valueEnd(value, i);
    // For {"a": 1} this passes the key as "a" with its quotes, and the value as 1 without the
    // space.
    each(key, value.substr(i, end - i));
    i = skipSpaceAt(value, end);
    if (i < value.size() && value[i] == ',') ++i;
  }
}

}  // namespace

Error ValidateRawJson(std::string_view text) { return Validator(text).Run(); }

RawKind RawKindOf(std::string_view value) {
  const size_t i = skipSpaceAt(value, 0);
  // Empty or blank text is taken as null, and whatever matches no case is a number, which in valid
  // JSON starts with a digit or "-".
  switch (i < value.size() ? value[i] : 'n') {
    case '{':
      return RawKind::kObject;
    case '[':
      return RawKind::kArray;
    case '"':
      return RawKind::kString;
    case 't':
    case 'f':
      return RawKind::kBool;
    case 'n':
      return RawKind::kNull;
    default:
      return RawKind::kNumber;
  }
}

std::string_view RawKindName(RawKind kind) {
  // Indexed by the enum's value, so the names must stay in the order of RawKind.
  static constexpr std::string_view kNames[] = {"object", "array", "string", "number", "bool", "null"};
  return kNames[static_cast<int>(kind)];
}

// Members come in source order and a repeated key yields one entry for each occurrence. Keys are
// decoded, so escapes in them are resolved; one that fails to parse as a string becomes empty.
std::vector<RawMember> RawObjectMembers(std::string_view object) {
  std::vector<RawMember> out;
  forEachEntry(object, true, [&](std::string_view key, std::string_view value) {
    auto decoded = ParseJson(key);
    out.push_back({decoded && decoded->is_string() ? decoded->get<std::string>() : std::string(), value});
  });
  return out;
}

std::vector<std::string_view> RawArrayElements(std::string_view array) {
  std::vector<std::string_view> out;
  forEachEntry(array, false, [&](std::string_view, std::string_view value) { out.push_back(value); });
  return out;
}

// Appends to out and leaves its earlier content alone. White space is dropped only outside
// strings.
void AppendCompactRaw(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + value.size());
  bool in_string = false;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (!in_string) {
      if (!rawJsonIsSpace(c)) out += c;
      // The quote just copied opens a string, and the next characters take the branches below.
      in_string = c == '"';
      continue;
    }
    if (c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[static_cast<unsigned char>(c) >> 4];
      out += kHex[c & 0xF];
    } else if (c == '\xE2' && i + 2 < value.size() && value[i + 1] == '\x80' &&
               (value[i + 2] == '\xA8' || value[i + 2] == '\xA9')) {
      out += value[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // The three bytes E2 80 A8 or E2 80 A9 were replaced together, so the other two are skipped.
      i += 2;
    } else if (c == '\\') {
      out += c;
      // Validated text has a character after each backslash, which keeps this index in range.
      out += value[++i];  // an escaped quote or backslash never ends the string
    } else {
      out += c;
      in_string = c != '"';
    }
  }
}

// Expects text without white space between tokens, since any found there would be copied along.
// With two spaces as indent, {"a":[]} becomes an opening brace, a line with "a": [] indented once,
// and a closing brace.
std::string IndentRaw(std::string_view compact, std::string_view indent) {
  std::string out;
  out.reserve(compact.size() * 2);
  size_t depth = 0;
  bool need_indent = false;
  auto newline = [&] {
    out += '\n';
    for (size_t k = 0; k < depth; ++k) out += indent;
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    const bool closer = c == '}' || c == ']';
    // The line break after an opener waits until something other than a closer follows.
    if (need_indent && !closer) {
      need_indent = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '"': {
        const size_t end = stringEnd(compact, i);
        out.append(compact.substr(i, end - i));
        // Copies the string whole, so its commas and brackets cause no line breaks; the loop's ++i
        // then moves past the closing quote.
        i = end - 1;
        break;
      }
      case '{':
      case '[':
        need_indent = true;  // so that an empty one stays {} or []
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        // Still set means that nothing came since the opener, so depth was never raised and must
        // not be lowered.
        if (need_indent) {
          need_indent = false;
        } else {
          // Lowered before the line break, so the closer lines up with the line that opened it.
          --depth;
          newline();
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace kestrune::tool::builtin
