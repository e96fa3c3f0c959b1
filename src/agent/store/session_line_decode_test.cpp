// Transcript lines read by the fast decoder against the general one: wherever a
// line sits in a file, the messages and the errors are those of ParseMessage.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/store/session_store_io.h"

namespace kestrune::agent {
namespace {

std::string everyField() {
  provider::Message m;
  m.role = "assistant";
  m.content = "done <ok> \u2028 \xE4\xB8\xAD";
  m.created_at = -5;
  m.checkpoint_turn = 0;
  m.checkpoint_association_id = "ck";
  m.images = {"data:x", ""};
  m.image_generation = provider::ImageGenerationRequest{"r", "o", "s", "v", "m", "1x1", "hd", 2, 9};
  m.reasoning_content = "why";
  m.reasoning_signature = "sig";
  m.tool_calls = {provider::ToolCall{"c1", "read", R"({"path":"a"})", "@@", 1, 2}, provider::ToolCall{}};
  m.tool_call_id = "c0";
  m.name = "n";
  m.memory_citations = {provider::MemoryCitation{"m", "MEMORY.md", 1, 2, "note", "fact"}};
  m.edited = true;
  m.original = "orig";
  return provider::MarshalMessage(m);
}

std::string deepUnknownMember() {
  return R"({"role":"user","deep":)" + std::string(1100, '[') + std::string(1100, ']') + "}";
}

TEST(SessionLineDecode, SameMessagesAndErrorsAsTheGeneralDecoder) {
  const std::vector<std::string> lines = {
      R"({"role":"user","content":"hi"})",
      everyField(),
      R"({"role":"user","content":"\u003c\u0000\n\"\\\/ \ud83d\ude00"})",
      "  {\"role\":\"user\"}  \r",
      // members the general decoder decides: case-insensitive, repeated, odd values
      R"({"ROLE":"user","Content":"hi"})",
      R"({"content":"exact","Content":"folded","role":"user"})",
      R"({"Content":"folded","content":"exact","role":"user"})",
      "{\"role\":\"user\",\"memoryCitations\":[{\"source\":\"s\",\"\xE2\x84\xAAind\":\"k\"}]}",
      R"({"role":"user","content":"a","content":"b"})",
      R"({"role":"user","checkpointTurn":5,"checkpointTurn":null})",
      R"({"role":"user","future":{"x":[1,2,{"y":null}]},"n":1.5e300,"big":123456789012345678901234567890})",
      deepUnknownMember(),
      // nulls leave fields alone; null elements are zero values
      R"({"role":null,"content":null,"images":null,"tool_calls":null,"imageGeneration":null,"checkpointTurn":null,"edited":null,"memoryCitations":null})",
      R"({"role":"user","images":[null,"x"],"tool_calls":[null,{"id":"c"}],"memoryCitations":[null],"imageGeneration":{"count":null}})",
      // texts Go reads with replacements
      "{\"role\":\"user\",\"content\":\"a\xFF"
      "b\"}",
      R"({"role":"user","content":"\ud800x\udc00"})",
      // errors
      "{\"role\":\"user\",\"content\":\"a\x01"
      "b\"}",
      R"({"role":5})",
      R"({"role":"user","createdAt":1.5})",
      R"({"createdAt":1.0})",
      R"({"createdAt":1e3})",
      R"({"createdAt":9223372036854775808})",
      R"({"createdAt":-9223372036854775808,"checkpointTurn":-0})",
      R"({"edited":"yes"})",
      R"({"tool_calls":{}})",
      R"({"tool_calls":["x"]})",
      R"({"images":[1]})",
      R"({"imageGeneration":[]})",
      R"({"role":"user",})",
      "[1]",
      "42",
      "null",
  };
  const std::string filler = R"({"role":"user","content":")" + std::string(100, 'f') + "\"}";
  for (const auto& line : lines) {
    auto want = provider::ParseMessage(line);
    for (bool last : {false, true}) {  // read in place, and copied at the end of the data
      std::string data = last ? filler + "\n" + line + "\n" : line + "\n" + filler + "\n";
      auto got = decodeSessionMessages(data);
      if (!want) {
        ASSERT_FALSE(got) << line;
        EXPECT_EQ(got.error().Text(), want.error().Text()) << line;
        continue;
      }
      ASSERT_TRUE(got) << line << ": " << got.error().Text();
      ASSERT_EQ(got->size(), 2u) << line;
      EXPECT_EQ((*got)[last ? 1 : 0], *want) << line;
    }
  }
}

TEST(SessionLineDecode, ValuesSharingOrSpanningLines) {
  auto got = decodeSessionMessages(
      "{\"role\":\"user\",\n \"content\":\"a\"} "
      "{\"role\":\"assistant\"}\n\n{\"role\":\"tool\"}{\"role\":\"x\"}");
  ASSERT_TRUE(got) << got.error().Text();
  std::vector<std::string> roles;
  for (const auto& m : *got) roles.push_back(m.role);
  EXPECT_EQ(roles, (std::vector<std::string>{"user", "assistant", "tool", "x"}));
  EXPECT_EQ((*got)[0].content, "a");
}

// A long file is decoded in pieces of whole lines at once: whatever the lines hold,
// the messages, the errors and whether the file is their encoding are those of one
// decoding of the whole.
TEST(SessionTranscriptDecode, PiecesReadAsTheWhole) {
  // Long enough for two pieces or more, short enough for a sanitizer build.
  std::string line = everyField() + "\n";
  std::string half;
  while (half.size() < (size_t{9} << 17)) half += line;
  std::string canonical = half + half;
  std::string pretty;  // every value over several lines, so every cut falls inside one
  while (pretty.size() < (size_t{9} << 18))
    pretty += "{\"role\":\"user\",\n\"content\":\n\"" + std::string(4000, 'x') + "\"}\n";
  std::string spaced = half + "{ \"role\": \"user\" }\n" + half;
  std::string bad_middle = half + "{\"role\":1}\n" + half;
  std::string cut_end = canonical + line.substr(0, 20);

  struct Case {
    const char* what;
    const std::string& data;
    bool canonical;
  } cases[] = {
      {"as saved", canonical, true},          {"values over several lines", pretty, false},
      {"a line not as saved", spaced, false}, {"a line that does not decode", bad_middle, false},
      {"a cut last line", cut_end, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto whole = decodeSessionMessages(c.data);
    auto got = decodeSessionTranscript("/s.jsonl", c.data);
    ASSERT_EQ(bool(got), bool(whole));
    if (!whole) {
      EXPECT_EQ(got.error().Text(), "decode /s.jsonl: " + whole.error().Text());
      continue;
    }
    EXPECT_EQ(got->canonical, c.canonical);
    ASSERT_EQ(got->messages.size(), whole->size());
    EXPECT_EQ(*encodeSessionMessages(got->messages), *encodeSessionMessages(*whole));
  }
}

}  // namespace
}  // namespace kestrune::agent
