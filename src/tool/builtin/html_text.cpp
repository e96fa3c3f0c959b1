/*
 * Turns an HTML page into plain text in one pass over its tokens, with no element tree. htmlToText
 * pulls tokens from HTMLTokenizer and hands tags, link targets and text to one htmlTextWriter,
 * which appends to a single string. Spacing is decided by looking at how that string ends, so the
 * order of the writer calls matters. The finished string goes through normalizeHTMLText, which
 * tidies the stray blanks and line feeds the writer may leave.
 */
#include "tool/builtin/html_text.h"

#include <algorithm>
#include <vector>

#include "base/strings.h"
#include "tool/builtin/html_tokens.h"

namespace kestrune::tool::builtin {
namespace {

// Compares exactly, so name must already be lower-case, as the tokenizer delivers it.
bool htmlBlockTag(std::string_view name) {
  static constexpr std::string_view kBlock[] = {
      "p",      "ol",      "ul",      "li",     "dl",      "dt",         "dd",     "table",    "thead",
      "tbody",  "tfoot",   "tr",      "th",     "td",      "caption",    "h1",     "h2",       "h3",
      "h4",     "h5",      "h6",      "div",    "nav",     "pre",        "html",   "head",     "body",
      "main",   "form",    "aside",   "figure", "figcaption", "footer",  "header", "dialog",   "details",
      "section", "article", "address", "fieldset", "blockquote"};
  return std::find(std::begin(kBlock), std::end(kBlock), name) != std::end(kBlock);
}

bool htmlBreakTag(std::string_view name) { return name == "br" || name == "hr"; }

// Empty output counts as not ending in space, so Text tests for emptiness separately before it
// adds a separator.
bool endsWithSpace(const std::string& s) {
  return !s.empty() && strings::IsSpace(strings::DecodeLastRune(s).rune);
}

// The list holds closing punctuation, which must stay attached to the word before it. An opening
// bracket is absent, so it gets a space in front.
bool startsWithSpaceOrPunct(std::string_view s) {
  if (s.empty()) return false;
  if (strings::IsSpace(strings::DecodeRune(s).rune)) return true;
  return std::string_view(".,;:!?)]}").find(s[0]) != std::string_view::npos;
}

// Keeps one space at either edge where the input had white space, because the neighbouring text
// token may depend on it: " a  b\n" becomes " a b ". Input of nothing but white space gives " ",
// not an empty string.
std::string collapseHTMLInlineText(std::string_view s) {
  if (s.empty()) return "";
  std::vector<std::string> words = strings::Fields(s);
  if (words.empty()) return " ";
  std::string out;
  if (strings::IsSpace(strings::DecodeRune(s).rune)) out.push_back(' ');
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += words[i];
  }
  if (strings::IsSpace(strings::DecodeLastRune(s).rune)) out.push_back(' ');
  return out;
}

// Builds the output from tag and text events. Block breaks are requests ("at least a newline", "at
// least a blank line"), so nested or adjacent blocks don't pile up line feeds.
class htmlTextWriter {
 public:
  void StartTag(const std::string& name) {
    if (name == "title") return blank("# ");
    if (name == "h1") return blank("# ");
    if (name == "h2") return blank("## ");
    if (name == "h3") return blank("### ");
    if (name == "h4" || name == "h5" || name == "h6") return blank("#### ");
    if (name == "pre") return blank("```\n");
    if (name == "blockquote") return blank("> ");
    if (name == "li") {
      ensureNewline();
      out_ += "- ";
      return;
    }
    // The separator is written when a cell opens, so the first cell of a row, which follows a line
    // feed, gets none.
    if (name == "td" || name == "th") return ensureCellBoundary();
    if (htmlBlockTag(name) || htmlBreakTag(name)) ensureNewline();
  }

  void EndTag(const std::string& name) {
    // Targets form a stack, so an end tag takes the most recently opened link. A link without href
    // has pushed an empty string, which keeps the stack in step and prints nothing.
    if (name == "a") {
      if (links_.empty()) return;
      std::string target = std::move(links_.back());
      links_.pop_back();
      if (!target.empty()) out_ += " (" + target + ")";
      return;
    }
    if (name == "title" || name == "blockquote" || (name.size() == 2 && name[0] == 'h' && name[1] >= '1' &&
                                                    name[1] <= '6')) {
      return ensureBlankLine();
    }
    if (name == "pre") {
      ensureNewline();
      out_ += "```\n";
      return ensureBlankLine();
    }
    // Cells are in the block list too, so they must return here. A newline after "a" would make
    // ensureCellBoundary see a fresh line and drop the " | " before "b".
    if (name == "td" || name == "th" || htmlBreakTag(name)) return;
    if (htmlBlockTag(name)) ensureNewline();
  }

  void SelfClosingTag(const std::string& name) {
    if (htmlBlockTag(name) || htmlBreakTag(name)) ensureNewline();
  }

  void PushLink(std::string target) { links_.push_back(std::move(target)); }

  void Text(std::string_view raw, bool pre) {
    // Decoding comes before collapsing, so that "a&nbsp;&nbsp;b" turns into ordinary spaces first
    // and ends as "a b".
    std::string text = DecodeHTMLEntities(raw);
    text = strings::ReplaceAll(text, "\u00a0", " ");
    if (!pre) text = collapseHTMLInlineText(text);
    if (!strings::TrimSpace(text).empty()) {
      // Separates text from adjacent inline elements: "<b>bold</b>word" gives "bold word", while a
      // following comma stays attached.
      if (!pre && !out_.empty() && !endsWithSpace(out_) && !startsWithSpaceOrPunct(text)) out_.push_back(' ');
      out_ += text;
      return;
    }
    if (!endsWithSpace(out_)) out_.push_back(' ');
  }

  const std::string& out() const { return out_; }

 private:
  void blank(std::string_view then) {
    ensureBlankLine();
    out_ += then;
  }
  void ensureNewline() {
    if (!out_.empty() && out_.back() != '\n') out_.push_back('\n');
  }
  // Empty output stays empty, so the document doesn't start with blank lines. Otherwise "a" and
  // "a\n" both become "a\n\n"; the size test guards the look at the second-last character.
  void ensureBlankLine() {
    if (out_.empty()) return;
    if (out_.back() != '\n') out_.push_back('\n');
    if (out_.size() < 2 || out_[out_.size() - 2] != '\n') out_.push_back('\n');
  }
  // The " | " test keeps an empty cell from doubling the separator.
  void ensureCellBoundary() {
    if (out_.empty() || out_.back() == '\n' || out_.ends_with(" | ")) return;
    out_ += " | ";
  }

  std::string out_;
  std::vector<std::string> links_;
};

std::string hrefOf(const HTMLToken& t) {
  for (const auto& [name, value] : t.attrs) {
    if (name == "href") return std::string(strings::TrimSpace(value));
  }
  return "";
}

}  // namespace

bool looksLikeHTML(std::string_view body) {
  const std::string head = strings::ToLower(body.substr(0, 512));
  return head.find("<!doctype html") != std::string::npos || head.find("<html") != std::string::npos;
}

// Contents of script and style are dropped through skip_depth, and white space is kept as written
// while pre_depth is above zero. Both counters are tested before they are lowered, so a stray end
// tag can't make them negative.
std::string htmlToText(std::string_view html) {
  htmlTextWriter w;
  int skip_depth = 0, pre_depth = 0;
  HTMLTokenizer tokens(html);
  while (auto t = tokens.Next()) {
    const bool scripting = t->name == "script" || t->name == "style";
    switch (t->kind) {
      case HTMLToken::kStartTag:
        if (scripting) {
          ++skip_depth;
        } else if (skip_depth == 0 && t->name == "a") {
          w.PushLink(hrefOf(*t));
        } else if (skip_depth == 0) {
          w.StartTag(t->name);
          if (t->name == "pre") ++pre_depth;
        }
        break;
      case HTMLToken::kEndTag:
        if (scripting) {
          if (skip_depth > 0) --skip_depth;
          else w.EndTag(t->name);
        } else if (skip_depth == 0) {
          if (t->name == "pre" && pre_depth > 0) --pre_depth;
          w.EndTag(t->name);
        }
        break;
      case HTMLToken::kSelfClosingTag:
        w.SelfClosingTag(t->name);
        break;
      case HTMLToken::kText:
        if (skip_depth == 0) w.Text(t->text, pre_depth > 0);
        break;
      case HTMLToken::kComment:
      case HTMLToken::kDoctype:
        break;
    }
  }
  return normalizeHTMLText(w.out());
}

// Works backwards from each line feed: blanks before it are popped from out first, so a line
// holding just blanks counts as empty. "a \n \n\nb" becomes "a\n\nb". A carriage return without a
// line feed isn't converted.
std::string normalizeHTMLText(std::string_view text) {
  std::string s = strings::ReplaceAll(text, "\r\n", "\n");
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\n') {
      while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
      // A third line feed after a blank line adds nothing.
      if (out.size() >= 2 && out[out.size() - 1] == '\n' && out[out.size() - 2] == '\n') continue;
    }
    out.push_back(c);
  }
  return std::string(strings::TrimSpace(out));
}

}  // namespace kestrune::tool::builtin
