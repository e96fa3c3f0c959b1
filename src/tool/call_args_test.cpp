/*
 * Runs CheckCallArgs over two tables of argument texts, one that must pass and one that must fail
 * with a given message. Error converts to true on failure, so EXPECT_FALSE here means that the
 * arguments were accepted. Both tables share one schema, and each side adds a deeply nested
 * document to show that depth changes neither verdict.
 */
#include "tool/call_args.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrune::tool {
namespace {

// Covers the shapes that the walk treats differently: plain types, a list of types (kind), an
// array whose items have their own properties (edits) and a nested object (opts).
constexpr std::string_view kSchema = R"({"type":"object","properties":{
  "path":{"type":"string"},
  "limit":{"type":"integer"},
  "flag":{"type":"boolean"},
  "kind":{"type":["string","null"]},
  "edits":{"type":"array","items":{"type":"object","properties":{"old_string":{"type":"string"}}}},
  "opts":{"type":"object","properties":{"mode":{"type":"string"}}}}})";

TEST(CheckCallArgs, AcceptsWhatEveryReaderReadsAlike) {
  // An object below 5000 arrays. The walk keeps its open containers in a vector, so this depth
  // must not exhaust the stack.
  const std::string deep = std::string(5000, '[') + R"({"a":1,"b":2})" + std::string(5000, ']');
  // Among these, "Path" and "PATH2" may stand together because the trailing 2 keeps them different
  // even when case is ignored, and the schema says nothing about keys under "unknown". Null passes
  // for any declared type.
  for (std::string_view args : {
           R"({})",
           R"( {"path":"a","limit":-3,"flag":true,"kind":null} )",
           R"({"path":null,"limit":null,"edits":null})",
           R"({"edits":[{"old_string":"x","other":1},{"old_string":"y"}],"opts":{"mode":"m"}})",
           R"({"unknown":{"Path":1,"PATH2":2},"content":"ignored by the tool"})",
           R"({"path":"\u00e9\ud83d\ude00 \"q\" \\"})",
       }) {
    EXPECT_FALSE(CheckCallArgs(kSchema, args)) << args << ": " << CheckCallArgs(kSchema, args).Text();
  }
  // The schema has no "x", so nothing below it is type-checked, but its keys are still compared
  // with each other.
  EXPECT_FALSE(CheckCallArgs(kSchema, R"({"x":)" + deep + "}"));
  // Without a usable schema only the shape and the repeats are judged.
  EXPECT_FALSE(CheckCallArgs("", R"({"Path":"a"})"));
  // The number would be refused under kSchema, where path is a string; a schema that does not
  // parse declares no types.
  EXPECT_FALSE(CheckCallArgs("not json", R"({"path":1})"));
}

TEST(CheckCallArgs, RefusesWhatReadersCouldTakeApart) {
  // The same depth as in the accepting test, but the innermost keys differ only by case, which
  // proves that the walk really reaches the bottom.
  const std::string deep = std::string(5000, '[') + R"({"a":1,"A":2})" + std::string(5000, ']');
  struct Case {
    std::string args;
    std::string_view want;
  } cases[] = {
      {"", "invalid args: json: "},
      {"not json", "invalid args: json: "},
      {"[]", "cannot unmarshal array into Go value of type object"},
      {R"("x")", "cannot unmarshal string into Go value of type object"},
      {R"({"path":"a","path":"b"})", R"(key "path" is given twice)"},
      {R"({"p\u0061th":"a","path":"b"})", R"(key "path" is given twice)"},
      {R"({"Path":"a"})", R"(key "Path" must be spelled "path")"},
      {R"({"\u212Aind":"a"})", "must be spelled \"kind\""},  // the Kelvin sign folds to k
      {R"({"path":"a","PATH":"b"})", R"(keys "path" and "PATH" differ only by case)"},
      {R"({"x":{"y":1,"Y":2}})", R"(keys "y" and "Y" differ only by case)"},
      {R"({"edits":[{"old_string":"a"},{"Old_string":"b"}]})", R"(key "Old_string" must be spelled)"},
      {R"({"opts":{"MODE":"m"}})", R"(key "MODE" must be spelled "mode")"},
      {R"({"path":5})", R"(cannot unmarshal number 5 into field "path" of type string)"},
      {R"({"limit":"5"})", R"(cannot unmarshal string into field "limit" of type integer)"},
      {R"({"limit":1.5})", R"(cannot unmarshal number 1.5 into field "limit" of type integer)"},
      {R"({"limit":1e2})", R"(cannot unmarshal number 1e2 into field "limit")"},
      {R"({"flag":"yes"})", R"(cannot unmarshal string into field "flag" of type boolean)"},
      {R"({"kind":7})", R"(cannot unmarshal number 7 into field "kind")"},
      {R"({"edits":{"old_string":"a"}})", R"(cannot unmarshal object into field "edits" of type array)"},
      {R"({"edits":[{"old_string":["a"]}]})", R"(cannot unmarshal array into field "old_string")"},
      {R"({"x":)" + deep + "}", R"(keys "a" and "A" differ only by case)"},
  };
  for (const auto& c : cases) {
    Error err = CheckCallArgs(kSchema, c.args);
    // The prefix is checked apart from the fragment, since most fragments leave it out. Only 80
    // characters of the arguments are printed, as the nested case is over 10000 long.
    EXPECT_TRUE(err.Text().starts_with("invalid args: ")) << c.args.substr(0, 80) << ": " << err.Text();
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << c.args.substr(0, 80) << ": " << err.Text();
  }
}

}  // namespace
}  // namespace kestrune::tool
