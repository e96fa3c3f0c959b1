/*
 * Pins the stored JSON form of messages byte for byte, along with how tolerant reading is, and
 * then the cost, currency symbol and configuration keys of Pricing. The message tests compare
 * against literal lines and against the encoding of the JSON tree, so a change to a key, its order
 * or its omission rule shows up as a byte difference. The cases are mostly tables run through one
 * loop, with the case name or input printed on failure.
 */
#include "provider/message.h"

#include <gtest/gtest.h>

#include "provider/usage.h"

namespace kestrune::provider {
namespace {

Message RoleOnly(const char* role) {
  Message m;
  m.role = role;
  return m;
}

// The order is prompt, completion, cache hits, cache misses, then reasoning; the cost cases below
// rely on these positions.
Usage Tokens(int64_t prompt, int64_t completion, int64_t hit, int64_t miss, int64_t reasoning = 0) {
  Usage u;
  u.prompt_tokens = prompt;
  u.completion_tokens = completion;
  u.cache_hit_tokens = hit;
  u.cache_miss_tokens = miss;
  u.reasoning_tokens = reasoning;
  return u;
}

TEST(MessageJson, GoldenBytes) {
  Message full;
  full.role = "assistant";
  full.content = "done <ok>";
  full.created_at = 1767225600123;
  full.checkpoint_turn = 3;
  full.checkpoint_association_id = "ck-1";
  full.images = {"data:image/png;base64,AAA"};
  // The two empty strings are the revised prompt and the quality, whose keys must be missing from
  // the expected line.
  full.image_generation =
      ImageGenerationRequest{"req-1", "a cat", "a cat, photo", "", "gpt-image-1", "1024x1024", "", 1, 5};
  full.reasoning_content = "think";
  full.reasoning_signature = "sig";
  // The initialisers stop before cut, which stays false. It is not written to the line, so a call
  // with cut set would fail the equality check after reading back.
  full.tool_calls = {ToolCall{"call_1", "read", R"({"path":"a"})", "", 0, 0},
                     ToolCall{"call_2", "edit", "", "@@ -1 +1 @@", 2, 1}};
  full.tool_call_id = "";
  full.name = "";
  // The second citation has just a source, so it must shrink to one key.
  full.memory_citations = {MemoryCitation{"m1", "MEMORY.md", 3, 4, "note", "fact"},
                           MemoryCitation{"", "x", 0, 0, "", ""}};
  full.edited = true;
  full.original = "orig";

  Message zero_turn;
  zero_turn.role = "user";
  // An engaged optional holding 0 must still be written, unlike a plain integer field at 0.
  zero_turn.checkpoint_turn = 0;

  Message tool;
  tool.role = "tool";
  tool.content = "result";
  tool.tool_call_id = "call_1";
  tool.name = "read";

  struct Case {
    const char* name;
    Message m;
    std::string_view want;
  } cases[] = {
      {"role only", RoleOnly("user"), R"({"role":"user"})"},
      {"present zero turn", zero_turn, R"({"role":"user","checkpointTurn":0})"},
      {"tool result", tool, R"({"role":"tool","content":"result","tool_call_id":"call_1","name":"read"})"},
      {"every field", full,
       R"({"role":"assistant","content":"done \u003cok\u003e","createdAt":1767225600123,"checkpointTurn":3,)"
       R"("checkpointAssociationId":"ck-1","images":["data:image/png;base64,AAA"],)"
       R"("imageGeneration":{"requestId":"req-1","originalPrompt":"a cat","submittedPrompt":"a cat, photo",)"
       R"("model":"gpt-image-1","size":"1024x1024","count":1,"createdAt":5},)"
       R"("reasoning_content":"think","reasoning_signature":"sig",)"
       R"("tool_calls":[{"id":"call_1","name":"read","arguments":"{\"path\":\"a\"}"},)"
       R"({"id":"call_2","name":"edit","arguments":"","diff":"@@ -1 +1 @@","added":2,"removed":1}],)"
       R"("memoryCitations":[{"id":"m1","source":"MEMORY.md","lineStart":3,"lineEnd":4,"note":"note","kind":"fact"},)"
       R"({"source":"x"}],"edited":true,"original":"orig"})"},
  };
  // Each case is encoded, compared, read back and encoded again. The second encoding catches a
  // value that compares equal yet writes different bytes.
  for (const auto& c : cases) {
    std::string line = MarshalMessage(c.m);
    EXPECT_EQ(line, c.want) << c.name;
    auto back = ParseMessage(line);
    // ASSERT stops the test here because the next line dereferences the result.
    ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error().Text();
    EXPECT_EQ(*back, c.m) << c.name;
    EXPECT_EQ(MarshalMessage(*back), line) << c.name;
  }
}

// The line is written straight into a buffer; it must stay the bytes of the JSON
// tree's encoding for every field and whatever the texts hold.
TEST(MessageJson, LineIsTheTreeEncoding) {
  // Covers escaping of markup, quotes and control bytes, malformed UTF-8, the U+2028 and U+2029
  // separators, and a long text ending in a truncated sequence. The nul case passes its length,
  // 13, since a plain literal would end at the zero byte.
  const std::string texts[] = {"",
                               "plain",
                               "<b>&amp;</b> \"quoted\" back\\slash",
                               std::string("nul \0 and \x01\x1f\x7f", 13),
                               "lines\nand\ttabs\r\n",
                               "bad \xFF\xC0\x80 \xED\xA0\x80 utf-8",
                               "line ends \u2028\u2029, \xEF\xBF\xBD, \xF0\x9F\x98\x80 and \xE4\xB8\xAD",
                               std::string(70, 'x') + "<" + std::string(33, 'y') + "\xE2\x80"};
  // Zero triggers the omission rules, and the two limits give the longest integers the writer has
  // to format.
  const int64_t numbers[] = {0, 1, -1, INT64_MAX, INT64_MIN};
  for (const auto& t : texts) {
    for (int64_t n : numbers) {
      Message m;
      m.role = t;
      m.content = t;
      m.created_at = n;
      m.checkpoint_turn = n;
      m.checkpoint_association_id = t;
      m.images = {t, ""};
      m.image_generation = ImageGenerationRequest{t, t, t, t, t, t, t, n, n};
      m.reasoning_content = t;
      m.reasoning_signature = t;
      m.tool_calls = {ToolCall{t, t, t, t, n, n}, ToolCall{}};
      m.tool_call_id = t;
      m.name = t;
      m.memory_citations = {MemoryCitation{t, t, n, n, t, t}, MemoryCitation{}};
      m.edited = n != 0;
      m.original = t;
      EXPECT_EQ(MarshalMessage(m), MustMarshal(Json(m))) << t << " " << n;
      // Starting with text already in the buffer shows that the line is appended and earlier
      // content is kept.
      std::string out = "line 1\n";
      AppendMessageJson(out, m);
      EXPECT_EQ(out, "line 1\n" + MustMarshal(Json(m)));
    }
    // Leaves all but the content at its defaults, so the omission rules are checked with the role
    // still written as an empty string.
    Message sparse;
    sparse.content = t;
    EXPECT_EQ(MarshalMessage(sparse), MustMarshal(Json(sparse))) << t;
  }
}

TEST(MessageJson, EmptyToolCallKeepsItsKeys) {
  EXPECT_EQ(MustMarshal(Json(ToolCall{})), R"({"id":"","name":"","arguments":""})");
  EXPECT_EQ(MustMarshal(Json(ImageGenerationRequest{})),
            R"({"originalPrompt":"","submittedPrompt":"","model":"","count":0})");
  EXPECT_EQ(MustMarshal(Json(ToolSchema{"read", "Reads", R"({"type":"object"})"})),
            R"({"name":"read","description":"Reads","parameters":{"type":"object"}})");
}

TEST(MessageJson, ReadsStoredLinesAsGoDoes) {
  // Keys match regardless of case, unknown keys and nulls are ignored.
  auto m =
      ParseMessage(R"({"ROLE":"user","Content":"hi","future":{"x":1},"images":null,"checkpointTurn":null})");
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->role, "user");
  EXPECT_EQ(m->content, "hi");
  EXPECT_FALSE(m->checkpoint_turn.has_value());

  // In order: a number as role, an object where an array belongs, a string as a tool call, a
  // fraction for an integer, an array at the top level, and a missing closing brace.
  const char* bad[] = {R"({"role":5})",
                       R"({"role":"user","tool_calls":{}})",
                       R"({"role":"user","tool_calls":["x"]})",
                       R"({"createdAt":1.5})",
                       "[1]",
                       R"({"role":"user")"};
  for (const char* line : bad) EXPECT_FALSE(ParseMessage(line).has_value()) << line;
}

// Prices are per million tokens, in the order cache hit, input, output. With hits alone reported,
// the rest of the prompt counts as misses: 1000 - 300 = 700. Hits above the prompt leave no misses
// instead of a negative number. Reported misses are used as they stand, so 100 hits and 50 misses
// are charged even though the prompt is 1000.
TEST(PricingCost, CacheFigureCases) {
  const Pricing price{0.5, 2, 8, ""};
  struct Case {
    const char* name;
    Usage usage;
    double want;
  } cases[] = {
      {"no cache figures", Tokens(1000, 200, 0, 0), (1000 * 2 + 200 * 8) / 1e6},
      {"only hits", Tokens(1000, 0, 300, 0), (300 * 0.5 + 700 * 2) / 1e6},
      {"hits above prompt", Tokens(1000, 0, 1200, 0), (1200 * 0.5) / 1e6},
      {"misses reported", Tokens(1000, 10, 100, 50), (100 * 0.5 + 50 * 2 + 10 * 8) / 1e6},
      {"reasoning not charged apart", Tokens(0, 5, 0, 0, 99), 5 * 8 / 1e6},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(price.Cost(c.usage), c.want) << c.name;
  // A worked figure that does not reuse the table's formula: 1000 * 2 + 200 * 8 = 3600, over a
  // million.
  EXPECT_DOUBLE_EQ(price.Cost(cases[0].usage), 0.0036);
  Usage u = Tokens(10, 0, 0, 0);
  EXPECT_EQ(Cost(nullptr, &u), 0);
  EXPECT_EQ(Cost(&price, nullptr), 0);
}

// Names and codes match whatever their case and outer spaces. An unlisted three-letter code
// becomes itself in capitals plus a space, as chf does, while ab1 and abcd do not qualify and fall
// back to the yuan sign, as blank input does.
TEST(PricingSymbol, CurrencyNamesCodesAndSigns) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {" USD ", "$"}, {"Renminbi", "¥"}, {"￥", "¥"},      {"chf", "CHF "}, {"Fr.", "¥"},
      {"₩", "₩"},     {"A$", "A$"},      {"€", "€"},       {"pounds", "£"}, {"", "¥"},
      {"  ", "¥"},    {"euro", "€"},     {"dollars", "$"}, {"ab1", "¥"},    {"abcd", "¥"},
  };
  for (const auto& c : cases) EXPECT_EQ(CurrencySymbol(c.in), c.want) << c.in;
  EXPECT_EQ(Symbol(nullptr), "¥");
  EXPECT_EQ(Pricing{}.Symbol(), "¥");
  EXPECT_EQ((Pricing{0, 0, 0, "usd"}).Symbol(), "$");
}

TEST(PricingJson, ConfigurationKeys) {
  Pricing p{0.02, 1, 2.5, "¥"};
  std::string s = MustMarshal(Json(p));
  EXPECT_EQ(s, R"({"cache_hit":0.02,"input":1,"output":2.5,"currency":"¥"})");
  Pricing back;
  // FromJson returns an Error that tests true on failure, so ASSERT_FALSE means the decoding
  // worked.
  ASSERT_FALSE(FromJson(*ParseJson(s), &back));
  EXPECT_EQ(back, p);
}

}  // namespace
}  // namespace kestrune::provider
