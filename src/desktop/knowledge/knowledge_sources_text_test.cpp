// The text and section anchors of HTML pages and plain texts, byte offsets included.
#include "desktop/knowledge/knowledge_sources_text.h"

#include <gtest/gtest.h>

namespace kestrune::desktop {
namespace {

using knowledge::capture::EvidenceAnchor;

EvidenceAnchor A(std::string path, int64_t start, int64_t end) {
  EvidenceAnchor a;
  a.structure_path = std::move(path);
  a.start = start;
  a.end = end;
  return a;
}

TEST(KnowledgeHTMLText, HeadingsBecomeSectionsOfTheBuiltText) {
  struct Case {
    std::string name, html, title, text;  // the fallback title is "page.html"
    std::vector<EvidenceAnchor> anchors;
  } cases[] = {
      {"two levels", "<body><h1>A</h1><p>x</p><h2>B</h2><p>y</p></body>", "page.html", "# A\n\nx\n\n## B\n\ny",
       {A("html/A", 0, 15), A("html/A / B", 8, 15)}},
      {"h3 under h1, then h1", "<h1>A</h1><h3>C</h3><p>c</p><h1>D</h1><p>d</p>", "page.html",
       "# A\n\n### C\n\nc\n\n# D\n\nd", {A("html/A", 0, 13), A("html/A / C", 5, 13), A("html/D", 15, 21)}},
      {"division text only", "<html><head><title>T</title></head><body><div>only <span>divs</span></div></body>",
       "T", "", {}},
      {"no heading, a title", "<title> The  Page </title><p>one</p><li>two <b>bold</b> end</li>", "The Page",
       "one\n\ntwo bold end", {A("html/The Page", 0, 17)}},
      {"no heading, no title", "<p>just text</p>", "page.html", "just text", {A("html/page.html", 0, 9)}},
      {"hidden contents", "<head><title>Real</title><style>p{}</style></head><body><script>alert(1)</script>"
       "<template><p>hidden</p></template><p>seen<script>x()</script></p><noscript><p>n</p></noscript>"
       "<svg><text>icon</text></svg><canvas><p>c</p></canvas></body>",
       "Real", "seen", {A("html/Real", 0, 4)}},
      {"the last title wins", "<title>First</title><title> </title><p>x</p><svg></svg><title>Second</title>",
       "Second", "x", {A("html/Second", 0, 1)}},
      {"empty heading stays in the section before", "<h1>A</h1><p>x</p><h2> </h2><p>y</p>", "page.html",
       "# A\n\nx\n\ny", {A("html/A", 0, 9)}},
      {"nested blocks join the outer one", "<ul><li>a<p>b</p></li></ul><blockquote>q<pre>  p  </pre></blockquote>",
       "page.html", "a b\n\nq p", {A("html/page.html", 0, 8)}},
  };
  for (const Case& c : cases) {
    auto got = ExtractKnowledgeHTML(c.html, "page.html");
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->title, c.title) << c.name;
    EXPECT_EQ(got->text, c.text) << c.name;
    EXPECT_EQ(got->anchors, c.anchors) << c.name;
  }
}

std::string Repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// The parser's work grows with the square of the depth, so a page nested beyond any
// real one is refused before parsing; pages that only look deep to a tag count pass.
TEST(KnowledgeHTMLText, AHostilelyDeepPageIsRefusedQuickly) {
  struct Case {
    std::string name, html, want;  // want: the text, or the error
  } cases[] = {
      {"100,000 nested divisions", Repeat("<div>", 100000) + "<p>bottom</p>",
       "knowledge HTML is nested too deeply to be read"},
      {"self-closing divisions nest in HTML", Repeat("<div/>", 5000) + "<p>bottom</p>",
       "knowledge HTML is nested too deeply to be read"},
      {"leaving svg through a paragraph", "<svg><p>" + Repeat("<div/>", 5000) + "<p>bottom</p>",
       "knowledge HTML is nested too deeply to be read"},
      {"900 nested divisions", Repeat("<div>", 900) + "<p>bottom</p>", "bottom"},
      {"many closed divisions", Repeat("<div><p>x</p></div>", 3) + Repeat("<div></div>", 20000) + "<p>end</p>",
       "x\n\nx\n\nx\n\nend"},
      {"an icon of 5000 paths", "<svg>" + Repeat("<path d='M0 0'/>", 5000) + "</svg><p>icon</p>", "icon"},
      {"markup inside a script", "<script>" + Repeat("'<div>'+", 5000) + "''</script><p>code</p>", "code"},
      {"lists without end tags", "<ul>" + Repeat("<li>item", 5000) + "</ul><p>list</p>",
       Repeat("item\n\n", 5000) + "list"},
  };
  for (const Case& c : cases) {
    auto got = ExtractKnowledgeHTML(c.html, "deep");
    EXPECT_EQ(got ? got->text : got.error().Text(), c.want) << c.name;
  }
}

TEST(KnowledgeTextAnchors, MarkdownHeadingsDivideTheText) {
  struct Case {
    std::string name, text;
    std::vector<EvidenceAnchor> anchors;
  } cases[] = {
      {"two levels", "# A\nx\n## B\ny\n", {A("section/A", 0, 13), A("section/A / B", 6, 13)}},
      {"not headings", "#A\n####### seven\nplain\n", {A("document", 0, 23)}},
      {"indented heading starts at its line", "intro\n   ## B\ntext", {A("section/B", 6, 18)}},
      {"a bare hash and a blank after it", "#\n# \nbody", {A("document", 0, 9)}},
      {"a second top level closes the first", "# A\na\n# B\nb", {A("section/A", 0, 6), A("section/B", 6, 11)}},
      {"no headings", "hello world", {A("document", 0, 11)}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(StructuredTextAnchors(c.text), c.anchors) << c.name;
  EXPECT_EQ(NonEmptyHTMLStrings({" a ", " ", "", "b"}), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace kestrune::desktop
