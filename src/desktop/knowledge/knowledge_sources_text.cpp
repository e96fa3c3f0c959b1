#include "desktop/knowledge/knowledge_sources_text.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>
#include <memory>
#include <utility>

#include "base/strings.h"
#include "i18n/shown.h"

namespace kestrune::desktop {
namespace {

using knowledge::capture::EvidenceAnchor;

// The heading texts of levels 1 to 6; setting one level forgets the deeper ones.
class HeadingPath {
 public:
  void Set(int level, std::string text) {
    texts_[level - 1] = std::move(text);
    for (int i = level; i < 6; ++i) texts_[i].clear();
  }
  // The non-empty texts of levels 1 to level, joined by " / ".
  std::string Upto(int level) const {
    std::vector<std::string> parts;
    for (int i = 0; i < level; ++i) {
      if (!texts_[i].empty()) parts.push_back(texts_[i]);
    }
    return strings::Join(parts, " / ");
  }

 private:
  std::array<std::string, 6> texts_;
};

struct OpenSection {
  int level = 0;
  std::string path;
  int64_t start = 0;
};

// Closes the sections of level or deeper at end, in stack order; sections with
// nothing in them give no anchor.
void CloseSections(std::vector<OpenSection>& open, int level, int64_t end, std::vector<EvidenceAnchor>& out) {
  std::vector<OpenSection> kept;
  for (OpenSection& s : open) {
    if (s.level < level) {
      kept.push_back(std::move(s));
      continue;
    }
    if (s.start < end) out.push_back(EvidenceAnchor{.structure_path = s.path, .start = s.start, .end = end});
  }
  open = std::move(kept);
}

bool Skipped(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_SVG:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_CANVAS:
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_TEMPLATE:
      return true;
    default:
      return false;
  }
}

bool IsTextBlock(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_P:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_FIGCAPTION:
      return true;
    default:
      return false;
  }
}

int HeadingLevel(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_H1: return 1;
    case GUMBO_TAG_H2: return 2;
    case GUMBO_TAG_H3: return 3;
    case GUMBO_TAG_H4: return 4;
    case GUMBO_TAG_H5: return 5;
    case GUMBO_TAG_H6: return 6;
    default: return 0;
  }
}

// Children of a node in document order, for the explicit stacks below.
const GumboVector* Children(const GumboNode* node) {
  if (node->type == GUMBO_NODE_ELEMENT) return &node->v.element.children;
  if (node->type == GUMBO_NODE_DOCUMENT) return &node->v.document.children;
  if (node->type == GUMBO_NODE_TEMPLATE) return &node->v.element.children;
  return nullptr;
}

void PushChildrenReversed(const GumboNode* node, std::vector<const GumboNode*>& stack) {
  const GumboVector* kids = Children(node);
  if (kids == nullptr) return;
  for (unsigned i = kids->length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(kids->data[i - 1]));
}

bool IsText(const GumboNode* n) {
  return n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA;
}

bool IsElement(const GumboNode* n) { return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE; }

// The text of a subtree: every text node's words, one blank between them; the
// skipped elements contribute nothing.
std::string NodeText(const GumboNode* root) {
  std::vector<std::string> words;
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (IsText(n)) {
      for (std::string& w : strings::Fields(n->v.text.text)) words.push_back(std::move(w));
      continue;
    }
    if (IsElement(n) && Skipped(n->v.element.tag)) continue;
    PushChildrenReversed(n, stack);
  }
  return strings::Join(words, " ");
}

std::string PageTitle(const GumboNode* root, std::string_view fallback) {
  std::string title(fallback);
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (IsElement(n) && n->v.element.tag == GUMBO_TAG_TITLE) {
      std::string text = NodeText(n);
      if (!text.empty()) title = std::move(text);
      continue;
    }
    PushChildrenReversed(n, stack);
  }
  return title;
}

class BlockText {
 public:
  // The offset where the block begins, or -1 when it added nothing.
  int64_t Add(std::string_view block) {
    block = strings::TrimSpace(block);
    if (block.empty()) return -1;
    if (!text_.empty()) text_ += "\n\n";
    int64_t start = static_cast<int64_t>(text_.size());
    text_ += block;
    return start;
  }
  int64_t Size() const { return static_cast<int64_t>(text_.size()); }
  std::string& text() { return text_; }

 private:
  std::string text_;
};

// The parser checks each new element against the whole stack of open elements, so
// its work grows with the square of the nesting depth: a hostile page of a million
// nested elements would hold the import for hours. This bound over the start and
// end tags (a close over-estimate of the depth the parser would build) refuses such
// a page before it is parsed; real pages stay far below it.
constexpr int kMaxHTMLDepth = 1024;

bool NameIn(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Elements that never hold others, or that the parser closes by themselves when a
// sibling starts, so they add no depth of their own.
bool AddsNoDepth(std::string_view name) {
  return NameIn(name, {"area", "base", "br", "col", "embed", "hr", "img", "input", "keygen", "link", "meta", "param",
                       "source", "track", "wbr", "p", "li", "dt", "dd", "option", "optgroup", "tr", "td", "th", "rb",
                       "rt", "rp", "rtc", "thead", "tbody", "tfoot", "colgroup", "caption", "html", "head", "body"});
}

// Elements whose contents are text to the parser.
bool RawText(std::string_view name) {
  return NameIn(name, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "plaintext"});
}

// Inside svg or math "<x/>" closes itself; HTML elements and the integration points
// lead back to HTML, where it does not.
bool LeavesForeign(std::string_view name) {
  return NameIn(name, {"b", "big", "blockquote", "body", "br", "center", "code", "dd", "div", "dl", "dt", "em",
                       "embed", "h1", "h2", "h3", "h4", "h5", "h6", "head", "hr", "i", "img", "li", "listing", "menu",
                       "meta", "nobr", "ol", "p", "pre", "ruby", "s", "small", "span", "strong", "strike", "sub",
                       "sup", "table", "tt", "u", "ul", "var", "font", "foreignobject", "desc", "title", "mi", "mo",
                       "mn", "ms", "mtext", "annotation-xml"});
}

// Where "</name" begins at or after from, in any case; npos when nowhere.
size_t FindEndTag(std::string_view html, size_t from, std::string_view name) {
  for (size_t at = html.find("</", from); at != std::string_view::npos; at = html.find("</", at + 2)) {
    if (strings::EqualFold(html.substr(at + 2, name.size()), name)) return at;
  }
  return std::string_view::npos;
}

bool TooDeep(std::string_view html) {
  int depth = 0;
  int foreign = 0;
  size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    if (html.substr(i, 4) == "<!--") {
      size_t end = html.find("-->", i + 4);
      if (end == std::string_view::npos) return false;
      i = end + 3;
      continue;
    }
    bool closing = i + 1 < html.size() && html[i + 1] == '/';
    size_t start = i + (closing ? 2 : 1);
    size_t n = start;
    while (n < html.size() && (std::isalnum(static_cast<unsigned char>(html[n])) || html[n] == '-' || html[n] == ':'))
      ++n;
    if (n == start || !std::isalpha(static_cast<unsigned char>(html[start]))) {
      i = start;
      continue;
    }
    std::string name = strings::ToLower(html.substr(start, n - start));
    size_t gt = html.find('>', n);
    if (gt == std::string_view::npos) return false;
    bool self_closed = html[gt - 1] == '/';
    i = gt + 1;
    if (closing) {
      if (name == "svg" || name == "math") foreign = std::max(0, foreign - 1);
      if (!AddsNoDepth(name)) depth = std::max(0, depth - 1);
      continue;
    }
    if (foreign > 0 && LeavesForeign(name)) foreign = 0;
    if (AddsNoDepth(name) || (self_closed && foreign > 0)) continue;
    if ((name == "svg" || name == "math") && !self_closed) ++foreign;
    if (++depth > kMaxHTMLDepth) return true;
    if (RawText(name)) {
      i = FindEndTag(html, i, name);
      if (i == std::string_view::npos) return false;
    }
  }
  return false;
}

// Parse errors are not kept: each one copies the open elements, which a hostile page
// makes as costly as the page is deep.
const GumboOptions kParseOptions = [] {
  GumboOptions o = kGumboDefaultOptions;
  o.max_errors = 0;
  return o;
}();

struct GumboDeleter {
  void operator()(GumboOutput* out) const { gumbo_destroy_output(&kParseOptions, out); }
};

}  // namespace

std::vector<std::string> NonEmptyHTMLStrings(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const std::string& t : texts) {
    if (!strings::IsBlank(t)) out.push_back(strings::Trimmed(t));
  }
  return out;
}

Result<KnowledgeHTMLText> ExtractKnowledgeHTML(std::string_view html, std::string_view fallback_title) {
  if (TooDeep(html)) return Fail(i18n::SayError(i18n::text::kKnowledgeHTMLTooDeep));
  std::unique_ptr<GumboOutput, GumboDeleter> doc(gumbo_parse_with_options(&kParseOptions, html.data(), html.size()));
  if (!doc || doc->document == nullptr) return Fail(i18n::SayError(i18n::text::kKnowledgeHTMLUnparsed));

  KnowledgeHTMLText out;
  out.title = PageTitle(doc->document, fallback_title);
  BlockText text;
  HeadingPath headings;
  std::vector<OpenSection> open;
  std::vector<const GumboNode*> stack{doc->document};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (!IsElement(n)) {
      PushChildrenReversed(n, stack);
      continue;
    }
    GumboTag tag = n->v.element.tag;
    if (Skipped(tag) || tag == GUMBO_TAG_HEAD) continue;
    if (int level = HeadingLevel(tag); level > 0) {
      std::string heading = NodeText(n);
      if (heading.empty()) continue;
      CloseSections(open, level, text.Size(), out.anchors);
      headings.Set(level, heading);
      int64_t start = text.Add(std::string(static_cast<size_t>(level), '#') + " " + heading);
      open.push_back(OpenSection{level, "html/" + headings.Upto(level), start});
      continue;
    }
    if (IsTextBlock(tag)) {
      text.Add(NodeText(n));
      continue;
    }
    PushChildrenReversed(n, stack);
  }
  CloseSections(open, 1, text.Size(), out.anchors);
  out.text = std::move(text.text());
  out.title = strings::Trimmed(out.title);
  if (out.anchors.empty() && !out.text.empty()) {
    out.anchors.push_back(
        EvidenceAnchor{.structure_path = "html/" + out.title, .start = 0, .end = static_cast<int64_t>(out.text.size())});
  }
  return out;
}

std::vector<EvidenceAnchor> StructuredTextAnchors(std::string_view text) {
  std::vector<EvidenceAnchor> anchors;
  HeadingPath headings;
  std::vector<OpenSection> open;
  size_t offset = 0;
  while (offset < text.size()) {
    size_t nl = text.find('\n', offset);
    size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = strings::TrimSpace(text.substr(offset, next - offset));
    size_t hashes = 0;
    while (hashes < line.size() && line[hashes] == '#') ++hashes;
    if (hashes >= 1 && hashes <= 6 && hashes < line.size() && line[hashes] == ' ') {
      std::string_view rest = strings::TrimSpace(line.substr(hashes));
      if (!rest.empty()) {
        int level = static_cast<int>(hashes);
        CloseSections(open, level, static_cast<int64_t>(offset), anchors);
        headings.Set(level, std::string(rest));
        open.push_back(OpenSection{level, "section/" + headings.Upto(level), static_cast<int64_t>(offset)});
      }
    }
    offset = next;
  }
  CloseSections(open, 1, static_cast<int64_t>(text.size()), anchors);
  if (anchors.empty() && !text.empty())
    anchors.push_back(EvidenceAnchor{.structure_path = "document", .start = 0, .end = static_cast<int64_t>(text.size())});
  return anchors;
}

}  // namespace kestrune::desktop
