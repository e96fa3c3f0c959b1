// A small HTML tokenizer that reports the document's tokens exactly as written, in
// order: start, end and self-closing tags (names lower-cased, attribute values
// decoded), text as raw bytes, comments and doctypes. Unlike a tree builder it adds
// no implied elements and moves nothing, which is what the text conversion of
// fetched pages is defined over. The contents of script, style and the other raw
// text elements come as one text token up to their end tag.
//
//   HTMLTokenizer tokens(body);
//   while (auto t = tokens.Next()) { ... t->kind, t->name, t->text ... }
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::tool::builtin {

struct HTMLToken {
  enum Kind { kText, kStartTag, kEndTag, kSelfClosingTag, kComment, kDoctype } kind = kText;
  std::string name;  // tags: lower-cased
  std::string text;  // text tokens: as written, character references not decoded
  std::vector<std::pair<std::string, std::string>> attrs;  // names lower-cased, values decoded
};

class HTMLTokenizer {
 public:
  explicit HTMLTokenizer(std::string_view doc) : doc_(doc) {}
  // The next token, nullopt at the end of the document.
  std::optional<HTMLToken> Next();

 private:
  std::optional<HTMLToken> rawText();
  std::optional<HTMLToken> markup();
  HTMLToken tag(bool end);
  HTMLToken untilGreater(HTMLToken::Kind kind, size_t from);

  std::string_view doc_;
  size_t pos_ = 0;
  std::string raw_tag_;  // set after a start tag whose contents are raw text
};

// s with its character references (named, decimal, hexadecimal) decoded once.
std::string DecodeHTMLEntities(std::string_view s);

}  // namespace kestrune::tool::builtin
