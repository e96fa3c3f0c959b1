#include "history/transcript_decode.h"

#include <gtest/gtest.h>

#include "agent/store/session_store_io.h"

namespace kestrune::history::detail {
namespace {

provider::Message msg(std::string role, std::string content) {
  provider::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// Messages using every member the quick reader knows, with text that needs escapes,
// several scripts and a character beyond the basic plane.
agent::Messages richMessages() {
  provider::Message system = msg("system", "rules <b>&</b> \"quoted\" back\\slash");
  provider::Message user = msg("user", "tab\there\nnew line \x01 é 字 😀 \xEF\xBF\xBD end");
  user.created_at = -1700000000123;
  user.checkpoint_turn = 0;
  user.checkpoint_association_id = "assoc";
  user.edited = true;
  user.original = "before";
  provider::Message assistant = msg("assistant", "");
  assistant.reasoning_content = "thinking";
  assistant.reasoning_signature = "sig";
  assistant.tool_calls = {{"c1", "bash", R"({"command":"ls </tmp>"})", "--- a\n+++ b", 3, 999999},
                          {"c2", "read_file", "", "", 0, 0}};
  provider::Message tool = msg("tool", "error: no such file");
  tool.tool_call_id = "c1";
  tool.name = "bash";
  provider::Message empty;
  return {system, user, assistant, tool, empty};
}

std::string richTranscript() {
  return *agent::encodeSessionMessages(richMessages());
}

TEST(TranscriptDecode, ReadsWhatTheStoreWritesWithoutTheLoader) {
  agent::Messages out;
  ASSERT_TRUE(decodeCommonTranscript(richTranscript(), &out));
  EXPECT_EQ(out, richMessages());
  // Buffers reused for a shorter, sparser file keep nothing of the first one.
  ASSERT_TRUE(decodeCommonTranscript(R"({"role":"user","content":"x"})", &out));
  EXPECT_EQ(out, agent::Messages{msg("user", "x")});
}

// Whatever the quick reader takes or leaves, the result is the loader's: the same
// messages, or an error where the loader fails.
TEST(TranscriptDecode, AgreesWithTheLoaderOnAnyInput) {
  const std::string rich = richTranscript();
  const std::vector<std::string> inputs = {
      rich,
      "",
      " \n\t\r\n",
      R"({"role":"user"}{"role":"assistant","content":"two on a line"})",
      " { \"role\" : \"user\" , \"content\" : \"spaced\" } \n\n",
      R"({"Role":"user","content":"other spelling"})",
      R"({"role":"user","role":"assistant"})",
      R"({"role":"user","content":null})",
      R"({"role":"user","content":5})",
      R"({"role":"user","unknown":{"deep":[1,2,{"x":null}]}})",
      R"({"role":"user","images":["data:image/png;base64,AAAA"]})",
      R"({"role":"user","createdAt":1.0})",
      R"({"role":"user","createdAt":1e3})",
      R"({"role":"user","createdAt":99999999999999999999})",
      R"({"role":"user","createdAt":-0})",
      R"({"role":"user","createdAt":0123})",
      R"({"role":"user","edited":"true"})",
      R"({"role":"assistant","tool_calls":[null]})",
      R"({"role":"assistant","tool_calls":[{"name":"bash","extra":1}]})",
      R"({"role":"assistant","tool_calls":{}})",
      "{\"role\":\"user\",\"content\":\"raw \xFF\xFE bytes\"}",
      "{\"role\":\"user\",\"content\":\"cut \xE4\xB8\"}",
      R"({"role":"user","content":"lone \ud800 surrogate"})",
      R"({"role":"user","content":"low \udc00 first"})",
      R"({"role":"user","content":"pair \ud83d\ude00 and \u00e9 \u0000"})",
      R"({"role":"user","content":"bad escape \x"})",
      "{\"role\":\"user\",\"content\":\"raw\ttab\"}",
      R"({"role":"user"})"
      "\n"
      R"({"role":"assistant","content":"cut)",
      R"(["not","an","object"])",
      "null",
      R"({"role":"user"} trailing)",
      rich + R"({"role":"user","Content":"late oddity"})"
             "\n",
      R"({"rol\u0065":"user","content":"escaped key"})",
      "{\"r\xC3\xB6le\":\"user\"}",
      R"({"role":"assistant","tool_calls":[{"id":"a","name":"x","arguments":"{}","diff":"d","added":1,"removed":2},)"
      R"({"id":"b"}]})"
      "\n"
      R"({"role":"assistant","tool_calls":[{"name":"y"}]})"
      "\n"
      R"({"role":"tool","content":"r","tool_call_id":"a","name":"x"})"
      "\n"
      R"({"role":"assistant"})",
  };
  // One scratch message for every input, as a search reuses it from file to file.
  provider::Message scratch;
  for (const std::string& input : inputs) {
    auto want = agent::decodeSessionMessages(input);
    auto got = decodeTranscript(input);
    ASSERT_EQ(got.has_value(), want.has_value()) << input;
    if (want) {
      EXPECT_EQ(*got, *want) << input;
    }
    // Read one message at a time into the reused scratch, the messages are the same.
    agent::Messages quick, each;
    bool read = decodeCommonTranscript(input, &quick);
    EXPECT_EQ(
        decodeCommonTranscriptEach(input, &scratch, [&](const provider::Message& m) { each.push_back(m); }),
        read)
        << input;
    if (read) {
      EXPECT_EQ(each, quick) << input;
    }
  }
}

}  // namespace
}  // namespace kestrune::history::detail
