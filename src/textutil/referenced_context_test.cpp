/*
 * Feeds whole messages to the reader and compares what is left: cases with well-formed blocks end
 * at the user's words, and the others show where the peeling stops and what is then kept.
 */
#include "textutil/referenced_context.h"

#include <gtest/gtest.h>

namespace kestrune::textutil {
namespace {

// The trimming differs by path: text without the header keeps its leading spaces, while text after
// a header loses them. In the escaped case the body holds "<\/file>", which does not match the
// closing tag, so the block runs on to the real one.
TEST(StripReferencedContextPrefix, GivesBackTheUsersWords) {
  struct Case {
    std::string_view name, in, want;
  } cases[] = {
      {"file and image blocks",
       "Referenced context:\n\n<file path=\"a.go\">\npackage a\n</file>\n\n<image "
       "path=\".kestrune/attachments/x.png\">\n"
       "[image]\n</image>\n\nplease fix",
       "please fix"},
      {"dir and resource blocks",
       "Referenced context:\n\n<dir path=\"src\">\na\nb\n</dir>\n\n<resource uri=\"db://t\">\n"
       "rows\n</resource>\n\nsummarise",
       "summarise"},
      {"escaped closing tag in a body",
       "Referenced context:\n\n<file path=\"x.html\">\n<p><\\/file></p>\n</file>\n\nlook", "look"},
      {"a body naming another block's closing tag",
       "Referenced context:\n\n<file path=\"a\">\n</dir>\n</file>\n\nok", "ok"},
      {"missing closing tag keeps the rest", "Referenced context:\n\n<file path=\"a\">\nx\nplease",
       "<file path=\"a\">\nx\nplease"},
      {"only blocks", "Referenced context:\n\n<file path=\"a\">\nx\n</file>\n", ""},
      {"header alone", "Referenced context:", ""},
      {"no header keeps leading spaces", "  plain words ", "  plain words "},
      {"header not at the start", "see Referenced context: <file a>", "see Referenced context: <file a>"},
      {"tag without an attribute is text", "Referenced context:\n<file>x</file>\nrest",
       "<file>x</file>\nrest"},
      {"header after spaces", "  \nReferenced context:\n<file p=\"a\">\n</file>\n words", "words"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripReferencedContextPrefix(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace kestrune::textutil
