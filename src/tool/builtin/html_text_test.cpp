/*
 * Checks the conversion from HTML to text with input and output pairs, the detection of HTML by
 * its opening bytes, and the tokenizer's raw text and tag handling directly. The conversion cases
 * run through the tokenizer, the writer and the final clean-up together, so a change in any of the
 * three can show up there.
 */
#include "tool/builtin/html_text.h"

#include <gtest/gtest.h>

#include "tool/builtin/html_tokens.h"

namespace kestrune::tool::builtin {
namespace {

// Expected strings are compared exactly, including line feeds. Each case has a name that is
// printed on failure, and EXPECT_EQ lets the remaining cases run.
TEST(HtmlToText, Goldens) {
  struct Case {
    std::string_view name, html, want;
  } cases[] = {
      {"title line", "<html><head><title>Docs &amp; more</title></head><body><p>Hi</p></body></html>",
       "# Docs & more\n\nHi"},
      {"link and target", "<p>See <a href=\" /guide \">the guide</a> now.</p>", "See the guide (/guide) now."},
      {"link without href", "<a>plain</a> text", "plain text"},
      {"table row", "<table><tr><td>a</td><td>b</td><th>c</th></tr><tr><td>d</td></tr></table>",
       "a | b | c\nd"},
      {"list items", "<ul><li>one</li><li>two <b>bold</b></li></ul>", "- one\n- two bold"},
      {"pre keeps lines", "<p>x</p><pre>line 1\n  line 2\n</pre><p>y</p>", "x\n\n```\nline 1\n  line 2\n```\n\ny"},
      {"script and style gone", "<style>p{color:red}</style><p>a<script>var x = '<b>';</script>b</p>", "a b"},
      {"bold then word, comma", "<b>bold</b>word, <i>it</i>, end", "bold word, it, end"},
      {"ampersand lt once", "<p>&amp;lt; and &lt;</p>", "&lt; and <"},
      {"no-break spaces", "a&nbsp;&nbsp;b", "a b"},
      {"headings", "<h1>One</h1><h2>Two</h2><h5>Five</h5>text", "# One\n\n## Two\n\n#### Five\n\ntext"},
      {"breaks", "a<br>b<br/>c<hr>d", "a\nb\nc\nd"},
      {"blockquote", "<blockquote>quoted</blockquote>after", "> quoted\n\nafter"},
      {"blank lines collapse", "<div>a</div>\n\n\n  \t\n<div>b</div>\r\n", "a\nb"},
      {"comments and doctype", "<!DOCTYPE html><!-- <p>hidden</p> -->shown", "shown"},
      {"stray less-than", "1 < 2 and a<3", "1 < 2 and a<3"},
      {"numeric references", "&#65;&#x42;&#169;&#150;", "AB©–"},
      {"unclosed tag at end", "text <b", "text"},
  };
  for (const auto& c : cases) EXPECT_EQ(htmlToText(c.html), c.want) << c.name;
}

TEST(HtmlToText, LooksLikeHTML) {
  EXPECT_TRUE(looksLikeHTML("  <!DOCTYPE HTML><p>x"));
  EXPECT_TRUE(looksLikeHTML("<HTML lang=en>"));
  EXPECT_FALSE(looksLikeHTML("<?xml version=\"1.0\"?><feed/>"));
  // The 512 spaces fill the whole window that is searched, so the tag starts just past it.
  EXPECT_FALSE(looksLikeHTML(std::string(512, ' ') + "<html>"));
}

// Covers upper-case names, a "<" inside script contents that must not open a tag, an end tag with
// a space before ">", and a reference decoded inside an attribute value.
TEST(HtmlTokens, RawTextAndSelfClosing) {
  HTMLTokenizer tokens("<SCRIPT type=x>if (a<b) {}</script ><br/><A HREF='u&amp;v'>");
  std::vector<HTMLToken> got;
  while (auto t = tokens.Next()) got.push_back(*t);
  // ASSERT stops the test here on a wrong count, so the indexing below stays within the vector.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].name, "script");
  EXPECT_EQ(got[1].text, "if (a<b) {}");
  EXPECT_EQ(got[2].kind, HTMLToken::kEndTag);
  EXPECT_EQ(got[3].kind, HTMLToken::kSelfClosingTag);
  EXPECT_EQ(got[4].attrs.at(0), (std::pair<std::string, std::string>{"href", "u&v"}));
}

}  // namespace
}  // namespace kestrune::tool::builtin
