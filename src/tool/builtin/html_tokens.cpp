/*
 * Splits an HTML document into tokens in a single forward scan and decodes character references.
 * Next looks at the current position and passes "<" to markup, which chooses between tag and
 * untilGreater; whatever isn't markup becomes text. The shared state is pos_, which each of them
 * moves past what it consumed, and raw_tag_, which tag sets so that the following Next call reads
 * raw contents through rawText. Tokens own their strings, but the tokenizer itself keeps a view,
 * so the document must outlive it.
 */
#include "tool/builtin/html_tokens.h"

#include <cstdint>
#include <map>

#include "base/strings.h"

namespace kestrune::tool::builtin {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// The vertical tab isn't included, so it can be part of a tag or attribute name.
bool htmlIsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Expects a lower-case name, which tag provides.
bool isRawTextTag(std::string_view name) {
  for (std::string_view raw : {"iframe", "noembed", "noframes", "noscript", "plaintext", "script", "style",
                               "textarea", "title", "xmp"}) {
    if (name == raw) return true;
  }
  return false;
}

// Windows-1252 meanings of the C1 code points that numeric references may name.
constexpr char32_t kC1[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                              0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                              0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                              0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};

// Built on first use and kept for the life of the program. Lookup is case-sensitive on purpose of
// the names themselves: "dagger" and "Dagger" are different characters.
const std::map<std::string_view, std::string_view>& namedEntities() {
  static const std::map<std::string_view, std::string_view> table = {
      {"amp", "&"},      {"lt", "<"},       {"gt", ">"},       {"quot", "\""},    {"apos", "'"},
      {"nbsp", "\u00a0"}, {"copy", "©"},    {"reg", "®"},      {"trade", "™"},    {"hellip", "…"},
      {"mdash", "—"},    {"ndash", "–"},    {"lsquo", "‘"},    {"rsquo", "’"},    {"sbquo", "‚"},
      {"ldquo", "“"},    {"rdquo", "”"},    {"bdquo", "„"},    {"laquo", "«"},    {"raquo", "»"},
      {"lsaquo", "‹"},   {"rsaquo", "›"},   {"bull", "•"},     {"middot", "·"},   {"sect", "§"},
      {"para", "¶"},     {"deg", "°"},      {"plusmn", "±"},   {"times", "×"},    {"divide", "÷"},
      {"micro", "µ"},    {"cent", "¢"},     {"pound", "£"},    {"yen", "¥"},      {"euro", "€"},
      {"curren", "¤"},   {"iexcl", "¡"},    {"iquest", "¿"},   {"shy", "\u00ad"}, {"ensp", "\u2002"},
      {"emsp", "\u2003"}, {"thinsp", "\u2009"}, {"zwnj", "\u200c"}, {"zwj", "\u200d"},
      {"larr", "←"},     {"rarr", "→"},     {"uarr", "↑"},     {"darr", "↓"},     {"harr", "↔"},
      {"hArr", "⇔"},     {"rArr", "⇒"},     {"lArr", "⇐"},     {"le", "≤"},       {"ge", "≥"},
      {"ne", "≠"},       {"asymp", "≈"},    {"infin", "∞"},    {"minus", "−"},    {"sum", "∑"},
      {"prod", "∏"},     {"radic", "√"},    {"frac12", "½"},   {"frac14", "¼"},   {"frac34", "¾"},
      {"sup1", "¹"},     {"sup2", "²"},     {"sup3", "³"},     {"ordf", "ª"},     {"ordm", "º"},
      {"acute", "´"},    {"uml", "¨"},      {"macr", "¯"},     {"cedil", "¸"},    {"not", "¬"},
      {"brvbar", "¦"},   {"dagger", "†"},   {"Dagger", "‡"},   {"permil", "‰"},   {"prime", "′"},
      {"Prime", "″"},    {"oline", "‾"},    {"check", "✓"},    {"hearts", "♥"},   {"star", "☆"},
      {"Agrave", "À"},   {"Aacute", "Á"},   {"Acirc", "Â"},    {"Atilde", "Ã"},   {"Auml", "Ä"},
      {"Aring", "Å"},    {"AElig", "Æ"},    {"Ccedil", "Ç"},   {"Egrave", "È"},   {"Eacute", "É"},
      {"Ecirc", "Ê"},    {"Euml", "Ë"},     {"Igrave", "Ì"},   {"Iacute", "Í"},   {"Icirc", "Î"},
      {"Iuml", "Ï"},     {"Ntilde", "Ñ"},   {"Ograve", "Ò"},   {"Oacute", "Ó"},   {"Ocirc", "Ô"},
      {"Otilde", "Õ"},   {"Ouml", "Ö"},     {"Oslash", "Ø"},   {"Ugrave", "Ù"},   {"Uacute", "Ú"},
      {"Ucirc", "Û"},    {"Uuml", "Ü"},     {"Yacute", "Ý"},   {"szlig", "ß"},    {"agrave", "à"},
      {"aacute", "á"},   {"acirc", "â"},    {"atilde", "ã"},   {"auml", "ä"},     {"aring", "å"},
      {"aelig", "æ"},    {"ccedil", "ç"},   {"egrave", "è"},   {"eacute", "é"},   {"ecirc", "ê"},
      {"euml", "ë"},     {"igrave", "ì"},   {"iacute", "í"},   {"icirc", "î"},    {"iuml", "ï"},
      {"ntilde", "ñ"},   {"ograve", "ò"},   {"oacute", "ó"},   {"ocirc", "ô"},    {"otilde", "õ"},
      {"ouml", "ö"},     {"oslash", "ø"},   {"ugrave", "ù"},   {"uacute", "ú"},   {"ucirc", "û"},
      {"uuml", "ü"},     {"yacute", "ý"},   {"yuml", "ÿ"},     {"alpha", "α"},    {"beta", "β"},
      {"gamma", "γ"},    {"delta", "δ"},    {"epsilon", "ε"},  {"lambda", "λ"},   {"mu", "μ"},
      {"pi", "π"},       {"sigma", "σ"},    {"tau", "τ"},      {"phi", "φ"},      {"omega", "ω"},
      {"Delta", "Δ"},    {"Sigma", "Σ"},    {"Omega", "Ω"},    {"Pi", "Π"},
  };
  return table;
}

// The reference at s[pos] ('&'), decoded into out; the bytes it took, 0 for none.
size_t decodeReference(std::string_view s, size_t pos, std::string& out) {
  size_t i = pos + 1;
  if (i < s.size() && s[i] == '#') {
    ++i;
    const bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
    if (hex) ++i;
    const size_t digits_start = i;
    uint32_t value = 0;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      int d = c >= '0' && c <= '9' ? c - '0'
              : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
              : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                            : -1;
      if (d < 0) break;
      // The value is held at 0x110000, one past the last code point, so a long run of digits can't
      // overflow 32 bits. The digits are still consumed, and the result falls into the replacement
      // case below.
      value = std::min<uint32_t>(value * (hex ? 16 : 10) + static_cast<uint32_t>(d), 0x110000);
    }
    // "&#;" and "&#x;" have no digits, so nothing is consumed and the caller copies the "&"
    // literally.
    if (i == digits_start) return 0;
    if (i < s.size() && s[i] == ';') ++i;
    char32_t r = value;
    // For example "&#150;" is 0x96, index 22 in the table, which gives 0x2013, an en dash. Zero,
    // surrogates and values past 0x10FFFF become U+FFFD, since they can't be written as valid
    // text.
    if (value >= 0x80 && value <= 0x9F) r = kC1[value - 0x80];
    else if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) r = 0xFFFD;
    strings::AppendRune(out, r);
    return i - pos;
  }
  size_t end = i;
  while (end < s.size() && end - i < 32 && (isAlpha(s[end]) || (s[end] >= '0' && s[end] <= '9'))) ++end;
  const auto& table = namedEntities();
  // With a semicolon the whole name has to match. An unknown name isn't rejected yet, as it may
  // still begin with one of the names below.
  if (end < s.size() && s[end] == ';') {
    if (auto it = table.find(s.substr(i, end - i)); it != table.end()) {
      out += it->second;
      return end + 1 - pos;
    }
  }
  // The oldest names are also recognised without their semicolon.
  for (std::string_view legacy : {"amp", "lt", "gt", "quot", "nbsp", "copy", "reg"}) {
    if (s.substr(i, legacy.size()) == legacy) {
      out += table.at(legacy);
      return 1 + legacy.size();
    }
  }
  return 0;
}

}  // namespace

// Replacement text goes straight to out and isn't scanned again, so "&amp;lt;" becomes "&lt;" and
// not "<".
std::string DecodeHTMLEntities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t pos = 0; pos < s.size();) {
    if (s[pos] == '&') {
      if (size_t took = decodeReference(s, pos, out); took > 0) {
        pos += took;
        continue;
      }
    }
    out.push_back(s[pos++]);
  }
  return out;
}

// Pending raw text comes first, because after a start tag such as script a "<" must not be read as
// markup. Empty raw contents give no token, and the scan goes on at the end tag.
std::optional<HTMLToken> HTMLTokenizer::Next() {
  if (!raw_tag_.empty()) {
    if (auto t = rawText()) return t;
  }
  if (pos_ >= doc_.size()) return std::nullopt;
  if (doc_[pos_] == '<') {
    if (auto t = markup()) return t;
  }
  // Text runs to the next '<' that opens markup.
  size_t start = pos_++;
  for (; pos_ < doc_.size(); ++pos_) {
    if (doc_[pos_] != '<' || pos_ + 1 >= doc_.size()) continue;
    const char c = doc_[pos_ + 1];
    // A "<" followed by anything else stays in the text, so "1 < 2 and a<3" comes out as one
    // token.
    if (isAlpha(c) || c == '/' || c == '!' || c == '?') break;
  }
  HTMLToken t;
  t.text = std::string(doc_.substr(start, pos_ - start));
  return t;
}

// Clears raw_tag_ as it reads it, so raw mode covers one stretch of text. The end tag isn't
// consumed: pos_ is left on its "</", and the next call reads it as ordinary markup.
std::optional<HTMLToken> HTMLTokenizer::rawText() {
  const std::string tag = std::exchange(raw_tag_, "");
  size_t end = doc_.size();
  // plaintext has no end tag, so its contents run to the end of the document.
  if (tag != "plaintext") {
    for (size_t at = pos_; (at = doc_.find("</", at)) != std::string_view::npos; at += 2) {
      const size_t after = at + 2 + tag.size();
      // The character after the name is checked as well, so "</scripts>" doesn't close script. The
      // name is compared without regard to case, because the document is searched as written.
      if (strings::EqualFold(doc_.substr(at + 2, tag.size()), tag) &&
          (after >= doc_.size() || htmlIsSpace(doc_[after]) || doc_[after] == '/' || doc_[after] == '>')) {
        end = at;
        break;
      }
    }
  }
  if (end == pos_) return std::nullopt;
  HTMLToken t;
  t.text = std::string(doc_.substr(pos_, end - pos_));
  pos_ = end;
  return t;
}

// The markup at '<', or nullopt when the '<' is plain text.
std::optional<HTMLToken> HTMLTokenizer::markup() {
  if (pos_ + 1 >= doc_.size()) return std::nullopt;
  const char c = doc_[pos_ + 1];
  if (isAlpha(c)) return tag(false);
  if (c == '/') {
    if (pos_ + 2 < doc_.size() && isAlpha(doc_[pos_ + 2])) return tag(true);
    if (pos_ + 2 < doc_.size() && doc_[pos_ + 2] == '>') {  // "</>" is dropped
      pos_ += 3;
      return Next();
    }
    if (pos_ + 2 >= doc_.size()) return std::nullopt;
    // "</" followed by something other than a letter or ">", such as "</3>", is skipped up to ">"
    // as a comment.
    return untilGreater(HTMLToken::kComment, pos_ + 2);
  }
  if (c == '?') return untilGreater(HTMLToken::kComment, pos_ + 1);
  if (c != '!') return std::nullopt;
  if (doc_.substr(pos_, 4) == "<!--") {
    size_t body = pos_ + 4;
    size_t end = doc_.find("-->", body);
    // "<!-->" and "<!--->" close at once.
    for (std::string_view quick : {">", "->"}) {
      // end is set so that the end + 3 below lands just after the short closer. With "<!-->" at
      // position 0, body is 4, end becomes 2 and pos_ becomes 5, the length of the comment.
      if (doc_.substr(body, quick.size()) == quick) end = body + quick.size() - 3;
    }
    HTMLToken t;
    t.kind = HTMLToken::kComment;
    // A comment that is never closed swallows the rest of the document.
    pos_ = end == std::string_view::npos ? doc_.size() : end + 3;
    return t;
  }
  const bool doctype = strings::EqualFold(doc_.substr(pos_ + 2, 7), "doctype");
  return untilGreater(doctype ? HTMLToken::kDoctype : HTMLToken::kComment, pos_ + 2);
}

// The skipped characters aren't stored in the token. Without a ">" the rest of the document is
// consumed.
HTMLToken HTMLTokenizer::untilGreater(HTMLToken::Kind kind, size_t from) {
  size_t end = doc_.find('>', from);
  pos_ = end == std::string_view::npos ? doc_.size() : end + 1;
  HTMLToken t;
  t.kind = kind;
  return t;
}

// Reads a tag from pos_, which must be on a "<" followed by a letter, or by "/" and a letter when
// end is true. A tag cut off by the end of the document is still returned, with what was read so
// far.
HTMLToken HTMLTokenizer::tag(bool end) {
  HTMLToken t;
  t.kind = end ? HTMLToken::kEndTag : HTMLToken::kStartTag;
  size_t i = pos_ + (end ? 2 : 1);
  auto at_name_end = [&](size_t k) { return k >= doc_.size() || htmlIsSpace(doc_[k]) || doc_[k] == '/' || doc_[k] == '>'; };
  const size_t name_start = i;
  while (!at_name_end(i)) ++i;
  t.name = strings::ToLower(doc_.substr(name_start, i - name_start));
  bool self_closing = false;
  while (i < doc_.size() && doc_[i] != '>') {
    if (htmlIsSpace(doc_[i])) {
      ++i;
      continue;
    }
    if (doc_[i] == '/') {
      ++i;
      // A "/" counts when ">" follows it directly, as in "<br/>". Elsewhere between attributes it
      // is skipped.
      self_closing = i < doc_.size() && doc_[i] == '>';
      continue;
    }
    // An attribute: a name, then optionally '=' and a quoted or bare value.
    const size_t attr_start = i++;
    while (i < doc_.size() && !htmlIsSpace(doc_[i]) && doc_[i] != '/' && doc_[i] != '>' && doc_[i] != '=') ++i;
    // The attribute's first character was taken without a test, so even a stray "=" becomes part
    // of a name and the loop advances. An attribute without "=" keeps an empty value.
    std::string name = strings::ToLower(doc_.substr(attr_start, i - attr_start));
    while (i < doc_.size() && htmlIsSpace(doc_[i])) ++i;
    std::string value;
    if (i < doc_.size() && doc_[i] == '=') {
      ++i;
      while (i < doc_.size() && htmlIsSpace(doc_[i])) ++i;
      if (i < doc_.size() && (doc_[i] == '"' || doc_[i] == '\'')) {
        const char quote = doc_[i++];
        // A ">" inside quotes belongs to the value. When the closing quote is absent, the value
        // takes the rest of the document, and the minimum below keeps i within it.
        size_t close = doc_.find(quote, i);
        if (close == std::string_view::npos) close = doc_.size();
        value = DecodeHTMLEntities(doc_.substr(i, close - i));
        i = std::min(close + 1, doc_.size());
      } else {
        // A bare value doesn't stop at "/", so href=/a/b is kept whole. It also means that in "<a
        // href=x/>" the slash belongs to the value, and the tag is a start tag.
        const size_t value_start = i;
        while (i < doc_.size() && !htmlIsSpace(doc_[i]) && doc_[i] != '>') ++i;
        value = DecodeHTMLEntities(doc_.substr(value_start, i - value_start));
      }
    }
    // Attributes of an end tag are parsed just to find the right ">", then dropped.
    if (!end) t.attrs.emplace_back(std::move(name), std::move(value));
  }
  // Moves past the ">"; the minimum covers a tag that ran into the end of the document, where
  // there is none to skip.
  pos_ = std::min(i + 1, doc_.size());
  if (end) {
    t.attrs.clear();
    return t;
  }
  // End tags have already returned, so they can't switch on raw mode. The stored name is what
  // rawText looks for on the next call to Next.
  if (isRawTextTag(t.name)) raw_tag_ = t.name;
  if (self_closing) t.kind = HTMLToken::kSelfClosingTag;
  return t;
}

}  // namespace kestrune::tool::builtin
