#include "agent/transcript/transient_blocks.h"

#include <gtest/gtest.h>

namespace kestrune::agent {
namespace {

std::string ExecBlock(std::string_view json) {
  return "<memory-compiler-execution>\n" + std::string(json) + "\n</memory-compiler-execution>";
}

TEST(TransientBlocks, Strip) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"plain words", "plain words"},
      {"<response-language>\nx\n</response-language>\n\nhi", "hi"},
      {"  "
       "\n<reasoning-language>\nr\n</reasoning-language>\n\n<response-language>\nx\n</"
       "response-language>\n\nhi",
       "hi"},
      {"<hook-context source=\"pre\" "
       "id=\"7\">ctx</hook-context>\n<response-language>\nx\n</response-language>\n\n"
       "my words",
       "my words"},
      {"<memory-update>\n- a\n</memory-update>\n\n<background-jobs>\njob\n</background-jobs>\n"
       "<active-goal>g</active-goal><capability-route>c</capability-route>"
       "<conversation-images>i</conversation-images>text",
       "text"},
      {"hi\n\n<response-language>\nx\n</response-language>",
       "hi\n\n<response-language>\nx\n</response-language>"},
      {"<response-language>unclosed\n\nhi", "<response-language>unclosed\n\nhi"},
      {"<other>x</other>\nhi", "<other>x</other>\nhi"},
      // A block ends only at its own closing tag: host text naming another kind's tag
      // inside it is not the user's.
      {"<active-goal>a</memory-update>rest", "<active-goal>a</memory-update>rest"},
      {"<hook-context source=\"pre\">out </memory-update> more</hook-context>\n\nmine", "mine"},
      {"<memory-updates>x</memory-updates>hi", "<memory-updates>x</memory-updates>hi"},
      {"<hook-context id=\"1\"", "<hook-context id=\"1\""},
      // User text that closes nothing stays.
      {"<response-language>\nx\n</response-language>\n\nsee </response-language> here",
       "see </response-language> here"},
      // Execution blocks give way to the request they carry, then the blocks before it go.
      {"<response-language>\nx\n</response-language>\n\n" + ExecBlock(R"({"source_event":"fix the bug"})"),
       "fix the bug"},
      {ExecBlock(R"({"source_event":"top","planner_ir":{"source_event":" inner "}})"), "inner"},
      {ExecBlock(R"({"source_event":"  top  ","planner_ir":{"source_event":""}})"), "top"},
      {"before " + ExecBlock("not json") + " after", "before  after"},
      {"before " + ExecBlock(R"({"source_event":7})") + " after", "before  after"},
      {"keep this  \n<memory-compiler-execution>\n{\"source_event\":\"x\"} and the rest", "keep this"},
      {ExecBlock(R"({"source_event":"a"})") + " and " + ExecBlock(R"({"source_event":"b"})"), "a and b"},
      // Escaped user text inside the JSON cannot close the block early.
      {ExecBlock(R"({"source_event":"say \u003c/memory-compiler-execution\u003e now"})"),
       "say </memory-compiler-execution> now"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripTransientUserBlocks(c.text), c.want) << c.text;
}

TEST(TransientBlocks, NestedExecutionBlocksUnwrapOverPasses) {
  // An execution block whose request is itself an execution block needs a second pass.
  std::string inner = ExecBlock(R"({"source_event":"deep"})");
  std::string escaped;
  for (char ch : inner) {
    if (ch == '"')
      escaped += "\\\"";
    else if (ch == '\n')
      escaped += "\\n";
    else
      escaped += ch;
  }
  std::string outer = ExecBlock("{\"source_event\":\"" + escaped + "\"}");
  // The first closing tag ends the outer block, so the outer JSON is cut and dropped.
  EXPECT_EQ(detail::unwrapMemoryCompilerExecution(outer), "\"}\n</memory-compiler-execution>");
}

TEST(TransientBlocks, LeadingBlockTest) {
  using detail::hasLeadingInjectedBlock;
  EXPECT_TRUE(hasLeadingInjectedBlock("\n <response-language>x</response-language>", "response-language"));
  EXPECT_FALSE(hasLeadingInjectedBlock("<response-language>x", "response-language"));
  EXPECT_TRUE(
      hasLeadingInjectedBlock("<reasoning-language>r</reasoning-language>\n\n<response-language>x"
                              "</response-language>",
                              "response-language"));
  EXPECT_FALSE(hasLeadingInjectedBlock("<memory-update>unclosed <response-language>x</response-language>",
                                       "response-language"));
  EXPECT_FALSE(hasLeadingInjectedBlock("hi <response-language>x</response-language>", "response-language"));
  auto cut = detail::trimLeadingTransientBlock("<a>x</a> \t\r\nrest", "a");
  EXPECT_TRUE(cut.found);
  EXPECT_EQ(cut.rest, "rest");
  EXPECT_FALSE(detail::trimLeadingTransientBlock("<a>x", "a").found);
}

TEST(TransientBlocks, ContainsMemoryCompilerExecution) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {ExecBlock(R"({"source_event":"fix it"})"), true},
      {"words first " + ExecBlock("{}"), true},
      {"<memory-compiler-execution>\nunclosed", true},  // stripped as a block, so it is one
      {"<response-language>\nx\n</response-language>\n\nhi", false},
      {"talking about memory-compiler-execution blocks", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ContainsMemoryCompilerExecution(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace kestrune::agent
