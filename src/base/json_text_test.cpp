/*
 * Tests reading JSON text straight into records and writing records back, with one record whose
 * table covers scalars, lists, maps, nested records, raw JSON and times. TextDecode and TextEncode
 * work as a pair: a text is decoded into a fresh record and encoded again, so one expected string
 * checks both directions. Other tests compare this path with decoding through a parsed tree, feed
 * in broken and very deep input, and call the raw JSON functions directly.
 */
#include "base/json_text.h"

#include <gtest/gtest.h>

#include "base/timeutil.h"

namespace kestrune {
namespace {

struct TextInner {
  std::string name;
  int64_t n = 0;
  bool operator==(const TextInner&) const = default;
};
// name has no omit rule, so an empty one is still written, while n disappears at 0. A default
// TextInner therefore encodes as {"name":""}, as the expected strings below show.
constexpr auto kTextInnerFields =
    json::Fields(json::Field{"name", &TextInner::name}, json::Field{"n", &TextInner::n, json::Omit::kZero});
KESTRUNE_JSON_RECORD(TextInner, kTextInnerFields, "TextInner")

struct TextRecord {
  std::string id;
  int64_t count = 0;
  uint64_t seq = 0;
  double score = 0;
  bool done = false;
  // The optional tells null from an empty list: an absent value is written as null, an empty list
  // as [].
  std::optional<std::vector<std::string>> ids;
  std::vector<int64_t> units;
  std::vector<TextInner> items;
  TextInner inner;
  std::optional<TextInner> maybe;
  std::map<std::string, std::string> labels;
  json::RawMessage raw;
  Time at;
  std::optional<Time> until;
  bool operator==(const TextRecord&) const = default;
};
// The order of entries is the order of members in the output, so moving one changes the expected
// strings. id, ids, inner and at have no omit rule and are written even when empty.
constexpr auto kTextRecordFields = json::Fields(
    json::Field{"id", &TextRecord::id}, json::Field{"count", &TextRecord::count, json::Omit::kZero},
    json::Field{"seq", &TextRecord::seq, json::Omit::kZero},
    json::Field{"score", &TextRecord::score, json::Omit::kZero},
    json::Field{"done", &TextRecord::done, json::Omit::kZero}, json::Field{"ids", &TextRecord::ids},
    json::Field{"units", &TextRecord::units, json::Omit::kEmpty},
    json::Field{"items", &TextRecord::items, json::Omit::kEmpty}, json::Field{"inner", &TextRecord::inner},
    json::Field{"maybe", &TextRecord::maybe, json::Omit::kAbsent},
    json::Field{"labels", &TextRecord::labels, json::Omit::kEmpty},
    json::Field{"raw", &TextRecord::raw, json::Omit::kEmpty}, json::Field{"at", &TextRecord::at},
    json::Field{"until", &TextRecord::until, json::Omit::kAbsent});
KESTRUNE_JSON_RECORD(TextRecord, kTextRecordFields, "TextRecord")

std::string TextEncode(const TextRecord& r) {
  // An ASSERT macro cannot be used in a function that returns a value, so a failed append is
  // recorded and the test goes on.
  std::string out;
  EXPECT_TRUE(json::Append(out, r, kTextRecordFields).ok());
  return out;
}

Result<TextRecord> TextDecode(std::string_view text) {
  TextRecord r;
  TRY(json::DecodeText(text, &r, kTextRecordFields, "TextRecord"));
  return r;
}

// Two cases fix which error wins. In {"count":"x",} the wrong kind comes first, yet the '}' at
// offset 13, where a key is due, is what gets reported, so a wrong kind cannot be returned before
// the rest of the text has been read. With good syntax, the earliest wrong kind is the result.
TEST(JsonText, ReadingRules) {
  struct Case {
    std::string_view name;
    // Owns its text because one case is joined at run time; a view of that temporary would dangle
    // before the loop reads it.
    std::string text;
    std::string_view want;  // the record encoded again, or the error
  } cases[] = {
      {"the last of repeated keys wins", R"({"id":"a","id":"b"})",
       R"({"id":"b","ids":null,"inner":{"name":""},"at":"0001-01-01T00:00:00Z"})"},
      {"a case variant after the exact key wins", R"({"id":"a","ID":"b"})",
       R"({"id":"b","ids":null,"inner":{"name":""},"at":"0001-01-01T00:00:00Z"})"},
      {"a case variant matches without the exact key", R"({"Id":"a","COUNT":3})",
       R"({"id":"a","count":3,"ids":null,"inner":{"name":""},"at":"0001-01-01T00:00:00Z"})"},
      {"unknown keys are skipped whatever they hold", R"({"zz":[{"a":[1e999,{"b":null}]}],"id":"x"})",
       R"({"id":"x","ids":null,"inner":{"name":""},"at":"0001-01-01T00:00:00Z"})"},
      {"null leaves fields empty", R"({"id":"a","id":null,"count":null,"ids":["x"],"ids":null,"maybe":null})",
       R"({"id":"","ids":null,"inner":{"name":""},"at":"0001-01-01T00:00:00Z"})"},
      {"a later nested record replaces an earlier one", R"({"inner":{"name":"a","n":2},"inner":{"name":"b"}})",
       R"({"id":"","ids":null,"inner":{"name":"b"},"at":"0001-01-01T00:00:00Z"})"},
      {"an empty list is present", R"({"ids":[]})",
       R"({"id":"","ids":[],"inner":{"name":""},"at":"0001-01-01T00:00:00Z"})"},
      {"maps are written in key order", R"({"labels":{"b":"2","a":"1","c":null}})",
       R"({"id":"","ids":null,"inner":{"name":""},"labels":{"a":"1","b":"2","c":""},"at":"0001-01-01T00:00:00Z"})"},
      {"a raw member keeps its text, compacted", R"({"raw": { "e" : "\u00e9", "n" : [1.0, -0, 1E2] }})",
       R"({"id":"","ids":null,"inner":{"name":""},"raw":{"e":"\u00e9","n":[1.0,-0,1E2]},"at":"0001-01-01T00:00:00Z"})"},
      {"a raw member is escaped as Marshal escapes", "{\"raw\":[\"<a&b>\",\"\xE2\x80\xA8\",\"\xFF\"]}",
       R"({"id":"","ids":null,"inner":{"name":""},"raw":["\u003ca\u0026b\u003e","\u2028","\ufffd"],"at":"0001-01-01T00:00:00Z"})"},
      {"times keep their offset and fraction", R"({"at":"2026-01-02T03:04:05.5+02:00","until":"2026-01-02T03:04:05Z"})",
       R"({"id":"","ids":null,"inner":{"name":""},"at":"2026-01-02T03:04:05.5+02:00","until":"2026-01-02T03:04:05Z"})"},
      {"a string where a number belongs", R"({"count":"3"})",
       R"(json: cannot unmarshal string into field "count" of type int64)"},
      {"a fraction where an integer belongs", R"({"count":1.5})",
       R"(json: cannot unmarshal number 1.5 into field "count" of type int64)"},
      {"a number beyond int64", R"({"count":9223372036854775808})",
       R"(json: cannot unmarshal number 9223372036854775808 into field "count" of type int64)"},
      {"a negative unsigned", R"({"seq":-1})", R"(json: cannot unmarshal number -1 into field "seq" of type uint64)"},
      {"a float beyond double", R"({"score":1e400})",
       R"(json: cannot unmarshal number 1e400 into field "score" of type float64)"},
      {"a huge literal is not quoted", "{\"count\":" + std::string(100, '9') + "}",
       R"(json: cannot unmarshal number into field "count" of type int64)"},
      {"an object where a list belongs", R"({"units":{}})",
       R"(json: cannot unmarshal object into field "units" of type array)"},
      {"a wrong element", R"({"units":[1,"x"]})", R"(json: cannot unmarshal string into field "units" of type int64)"},
      {"a wrong nested member", R"({"items":[{"n":true}]})",
       R"(json: cannot unmarshal bool into field "n" of type int64)"},
      {"a time that is not RFC 3339", R"({"at":"yesterday"})",
       R"(parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": cannot parse "yesterday" as "2006")"},
      {"the first wrong kind in document order", R"({"done":1,"count":"x"})",
       R"(json: cannot unmarshal number 1 into field "done" of type bool)"},
      {"a syntax error after a wrong kind is the error", R"({"count":"x",})",
       "json: syntax error at offset 13: expected a string key"},
      {"a document that is not an object", "[1]", R"(json: cannot unmarshal array into field "TextRecord" of type object)"},
      {"data after the document", R"({} {})", "json: syntax error at offset 3: data after the top-level value"},
  };
  for (const Case& c : cases) {
    Result<TextRecord> r = TextDecode(c.text);
    // A decoded record is compared as its encoded text and a failure as its message, so a case
    // that expects an error also fails when decoding succeeds.
    EXPECT_EQ(r ? TextEncode(*r) : r.error().Text(), c.want) << c.name;
  }
}

// Where no two keys of an object are equal regardless of case, reading the text and
// reading the parsed tree agree.
TEST(JsonText, AgreesWithDecodeOfTheParsedTree) {
  // The first text sets every field of the table. Its seq is 2^64 - 1, which a double cannot hold
  // exactly, so a path through double would give a different record. Its raw member holds no
  // number such as 1.0, which the tree form writes as 1, so both paths can give equal bytes.
  for (std::string_view text : {
           R"({"id":"a","count":-3,"seq":18446744073709551615,"score":0.25,"done":true,"ids":["x",null],)"
           R"("units":[0,1],"items":[{"name":"n","n":2},null],"inner":{"NAME":"i"},"maybe":{"n":1},)"
           R"("labels":{"k":"v"},"raw":{"a":[true,null]},"at":"2026-01-02T03:04:05.123456789Z",)"
           R"("until":"2026-01-02T03:04:05-07:00","other":{"deep":[[[]]]}})",
           R"({"ID":"b","Count":1,"items":[],"labels":{}})",
           R"({})",
       }) {
    Result<TextRecord> from_text = TextDecode(text);
    ASSERT_TRUE(from_text.has_value()) << from_text.error().Text();
    TextRecord from_tree;
    ASSERT_TRUE(FromJson(*ParseJson(text), &from_tree).ok());
    EXPECT_EQ(*from_text, from_tree) << text;
    EXPECT_EQ(TextEncode(*from_text), MustMarshal(Json(from_tree))) << text;
  }
}

TEST(JsonText, NullDocumentLeavesTheRecord) {
  TextRecord r;
  // Set beforehand so that a reset would show. A null document leaves the record alone, unlike a
  // null member, which empties its field.
  r.id = "kept";
  ASSERT_TRUE(json::DecodeText(" null ", &r, kTextRecordFields, "TextRecord").ok());
  EXPECT_EQ(r.id, "kept");
}

TEST(JsonText, HostileInputFailsCleanly) {
  // 20000 brackets are twice the tokenizer's limit on open containers. The texts reach it by an
  // unknown key, a raw member and a typed list. In the list the second bracket is also a wrong
  // kind, as items holds records, but the depth error must win.
  const std::string deep_unknown = "{\"zz\":" + std::string(20000, '[') + std::string(20000, ']') + "}";
  const std::string deep_raw = "{\"raw\":" + std::string(20000, '[') + std::string(20000, ']') + "}";
  const std::string deep_list = "{\"items\":" + std::string(20000, '[') + std::string(20000, ']') + "}";
  std::string many_keys = "{";
  // These 5000 members match id only when case is ignored. The iD member added after them must
  // win, so id ends as "last", not "4999".
  for (int i = 0; i < 5000; ++i) many_keys += "\"Id\":\"" + std::to_string(i) + "\",";
  many_keys += "\"iD\":\"last\"}";
  for (const std::string& text : {deep_unknown, deep_raw, deep_list}) {
    Result<TextRecord> r = TextDecode(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(json::kErrSyntax)) << r.error().Text();
  }
  Result<TextRecord> r = TextDecode(many_keys);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->id, "last");
  // Bytes that are not UTF-8 read as U+FFFD in texts and keys.
  r = TextDecode("{\"i\xFF\":1,\"id\":\"a\xC3\"}");
  ASSERT_TRUE(r.has_value());
  // 0xC3 opens a two-byte sequence, but the closing quote follows. It must be replaced on its own
  // without taking the quote along, or the string would run on.
  EXPECT_EQ(r->id, "a\xEF\xBF\xBD");
  for (std::string_view text : {"", "{", "{\"id\":", "{\"id\":\"a", "nul", "{\"id\":\"a\"}x", "\x00{}"}) {
    Result<TextRecord> bad = TextDecode(text);
    ASSERT_FALSE(bad.has_value()) << text;
    EXPECT_TRUE(bad.error().Is(json::kErrSyntax)) << bad.error().Text();
  }
}

TEST(JsonRaw, CompactRemovesOnlyWhiteSpace) {
  EXPECT_EQ(*json::Compact(" { \"a b\" : [ 1.0 , \"<\\u00e9>\" ] }\n"), R"({"a b":[1.0,"<\u00e9>"]})");
  EXPECT_EQ(*json::Compact("\xEF\xBB\xBF -0 "), "-0");
  EXPECT_EQ(*json::Compact("\"\xFF\""), "\"\xFF\"");
  EXPECT_TRUE(json::Compact("[1,]").error().Is(json::kErrSyntax));
  EXPECT_TRUE(json::Compact("").error().Is(json::kErrSyntax));

  // Starts with a byte in it to show that AppendRaw adds at the end. The text {"a":1} 2 goes wrong
  // only after a whole value, and out must still be just x.
  std::string out = "x";
  EXPECT_TRUE(json::AppendRaw(out, "{\"a\":1} 2").Is(json::kErrSyntax));
  EXPECT_EQ(out, "x");
  ASSERT_TRUE(json::AppendRaw(out, " [\"<&>\" ,\"\\\"\"]", MarshalOptions{.escape_html = false}).ok());
  EXPECT_EQ(out, R"(x["<&>","\""])");
}

TEST(JsonRaw, TableMembersWriteNullWhenEmptyAndFailWhenNotJson) {
  struct Holder {
    json::RawMessage value;
  };
  const auto table = json::Fields(json::Field{"value", &Holder::value});
  std::string out;
  ASSERT_TRUE(json::Append(out, Holder{}, table).ok());
  EXPECT_EQ(out, R"({"value":null})");
  out.clear();
  EXPECT_FALSE(json::Append(out, Holder{{"{oops"}}, table).ok());
  // The opening of the object must not be left behind when a member fails.
  EXPECT_EQ(out, "");
  // The tree form holds the parsed value; a value that is not JSON cannot be written.
  Json tree = json::Encoded(Holder{{"[1.0]"}}, table);
  EXPECT_EQ(MustMarshal(tree), R"({"value":[1]})");
  // Encoded gives back a tree even for text that is not JSON, so the failure shows only at
  // Marshal.
  EXPECT_FALSE(Marshal(json::Encoded(Holder{{"{oops"}}, table)).has_value());
  Holder back;
  ASSERT_TRUE(json::Decode(*ParseJson(R"({"value":{"k":"v"}})"), &back, table, "Holder").ok());
  EXPECT_EQ(back.value.bytes, R"({"k":"v"})");
}

}  // namespace
}  // namespace kestrune
