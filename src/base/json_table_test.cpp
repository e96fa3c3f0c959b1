/*
 * Checks that one field table drives encoding and decoding alike, on two sample records declared
 * with KESTRUNE_JSON_RECORD. A Record holds Inner values in a list and in optionals, so its
 * generated to_json and FromJson reach Inner's own. Encoded texts are compared byte for byte,
 * which tests key order and omission along with the values. Later tests hand a table straight to
 * Encode, Append, Decode or DecodeStrict; the last raises a per-thread counter that has to be back
 * at zero before a plain decode follows.
 */
#include "base/json_table.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/timeutil.h"

namespace kestrune {
namespace {

struct Inner {
  std::string name;
  bool operator==(const Inner&) const = default;
};
constexpr auto kInnerFields = json::Fields(json::Field{"name", &Inner::name});
KESTRUNE_JSON_RECORD(Inner, kInnerFields, "Inner")

struct Record {
  std::string id;
  std::string note;
  int64_t count = 0;
  double score = 0;
  bool done = false;
  std::vector<std::string> tags;
  std::vector<Inner> items;
  // Same type as parent but a different omission rule: when empty, this one is written as null and
  // parent is left out.
  std::optional<Inner> picked;
  std::optional<Inner> parent;
  std::optional<int64_t> turn;
  std::map<std::string, int64_t> counts;
  Time at;
  Json extra;
  bool operator==(const Record&) const = default;
};
// The order here is the order of keys in the output. A rule has to suit its member's type: Omitted
// ignores one that does not, so kZero on a text would still write "".
constexpr auto kRecordFields = json::Fields(
    json::Field{"id", &Record::id}, json::Field{"note", &Record::note, json::Omit::kEmpty},
    json::Field{"count", &Record::count, json::Omit::kZero},
    json::Field{"score", &Record::score, json::Omit::kZero},
    json::Field{"done", &Record::done, json::Omit::kZero},
    json::Field{"tags", &Record::tags, json::Omit::kEmpty}, json::Field{"items", &Record::items},
    json::Field{"picked", &Record::picked}, json::Field{"parent", &Record::parent, json::Omit::kAbsent},
    json::Field{"turn", &Record::turn, json::Omit::kAbsent},
    json::Field{"counts", &Record::counts, json::Omit::kEmpty}, json::Field{"at", &Record::at},
    json::Field{"extra", &Record::extra, json::Omit::kNever});
KESTRUNE_JSON_RECORD(Record, kRecordFields, "Record")

// Each omission rule on its zero value and on a set one, in the table's key order.
TEST(JsonTable, EncodesInKeyOrderWithOmissionRules) {
  Record empty;
  EXPECT_EQ(MustMarshal(Json(empty)),
            R"({"id":"","items":[],"picked":null,"at":"0001-01-01T00:00:00Z","extra":null})");
  // turn holds 0 and is still written, because kAbsent asks whether the optional holds a value,
  // not what it is. counts is given b before a and comes out a first, since std::map iterates in
  // key order.
  Record full{.id = "r1",
              .note = "n",
              .count = 2,
              .score = 0.5,
              .done = true,
              .tags = {"a"},
              .items = {{"x"}},
              .picked = Inner{"p"},
              .parent = Inner{"q"},
              .turn = 0,
              .counts = {{"b", 2}, {"a", 1}},
              .at = Time::Unix(1),
              .extra = Json{{"k", 1}}};
  const std::string text = MustMarshal(Json(full));
  EXPECT_EQ(text,
            R"({"id":"r1","note":"n","count":2,"score":0.5,"done":true,"tags":["a"],"items":[{"name":"x"}],)"
            R"("picked":{"name":"p"},"parent":{"name":"q"},"turn":0,"counts":{"a":1,"b":2},)"
            R"("at":"1970-01-01T00:00:01Z","extra":{"k":1}})");
  Record back;
  ASSERT_TRUE(FromJson(*ParseJson(text), &back).ok());
  EXPECT_EQ(back, full);
}

TEST(JsonTable, DecodesWithGoRules) {
  Record r;
  // Preset so that a member left alone can be told from one that was overwritten: "ID" matches id
  // despite its case and replaces the text, while the null under "Note" keeps it.
  r.id = r.note = "kept";
  ASSERT_TRUE(FromJson(*ParseJson(R"({"ID":"x","Note":null,"items":[null,{"NAME":"y"}],"zzz":1})"), &r).ok());
  EXPECT_EQ(r.id, "x");
  EXPECT_EQ(r.note, "kept");
  EXPECT_EQ(r.items, (std::vector<Inner>{{""}, {"y"}}));

  struct Case {
    const char* in;
    // Null where only the refusal is checked and not its words.
    const char* err;
  } cases[] = {
      {R"([])", R"(json: cannot unmarshal array into field "Record" of type object)"},
      {R"({"id":1})", R"(json: cannot unmarshal number into field "id" of type string)"},
      {R"({"count":1.5})", R"(json: cannot unmarshal number 1.5 into field "count" of type int64)"},
      {R"({"items":{}})", R"(json: cannot unmarshal object into field "items" of type array)"},
      {R"({"items":[3]})", R"(json: cannot unmarshal number 3 into field "items" of type object)"},
      {R"({"picked":{"name":true}})", R"(json: cannot unmarshal bool into field "name" of type string)"},
      {R"({"turn":"1"})", R"(json: cannot unmarshal string into field "turn" of type int64)"},
      {R"({"counts":{"a":"1"}})", R"(json: cannot unmarshal string into field "a" of type int64)"},
      {R"({"at":"soon"})", nullptr},
  };
  // The key in an error is the innermost one known: a bad list element is reported under the
  // list's key ("items"), but a bad map value under its own ("a") and a bad member of a nested
  // record under that member's ("name").
  for (const Case& c : cases) {
    // A new record for each case, because Decode writes members as it goes and keeps those read
    // before the one that fails.
    Record out;
    Error err = FromJson(*ParseJson(c.in), &out);
    ASSERT_FALSE(err.ok()) << c.in;
    if (c.err != nullptr) {
      EXPECT_EQ(err.Text(), c.err) << c.in;
    }
  }
}

// The direct writer and the tree give the same bytes, fallbacks (floats, times, Json)
// and nested records included; a float Go cannot write leaves the buffer alone.
TEST(JsonTable, AppendWritesWhatMarshalWrites) {
  // Values picked for the writers' edges: characters that need escaping, a byte that is not valid
  // UTF-8, an empty list element, and INT64_MIN, whose 20 characters are the longest an int64_t
  // needs in AppendValue's 24-byte buffer. score, at and extra have no direct branch there and go
  // through MarshalAppend.
  Record full{.id = "<r\u2028>",
              .note = "",
              .count = -7,
              .score = 1e21,
              .tags = {"a", ""},
              .items = {{"x"}, {}},
              .picked = Inner{"p"},
              .parent = std::nullopt,
              .turn = INT64_MIN,
              .counts = {{"b", 2}, {"\xff", 1}},
              .at = Time::Unix(1, 5),
              .extra = Json{{"k", {1, "&"}}}};
  for (const Record& r : {Record{}, full}) {
    // Starts with text already in the buffer, since Append has to add after it and not replace it.
    std::string out = "x\n";
    ASSERT_TRUE(json::Append(out, r, kRecordFields).ok());
    EXPECT_EQ(out, "x\n" + MustMarshal(Json(r)));
  }
  // NaN does not equal 0, so kZero does not omit it. By then id and count are already in the
  // buffer, so the check below shows that Append cuts back to the length it started from.
  full.score = std::numeric_limits<double>::quiet_NaN();
  std::string out = "x";
  EXPECT_FALSE(json::Append(out, full, kRecordFields).ok());
  EXPECT_EQ(out, "x");
}

// A list written null when empty, as Go writes a nil slice, by both writers.
TEST(JsonTable, EmptyListWrittenNull) {
  // A type local to a function cannot use KESTRUNE_JSON_RECORD, which defines functions, so the
  // table is passed to Encode and Append directly.
  struct Names {
    std::vector<std::string> names;
  };
  constexpr auto kNamesFields = json::Fields(json::Field{"names", &Names::names, json::Omit::kNull});
  for (const auto& [names, want] :
       {std::pair{Names{}, R"({"names":null})"}, std::pair{Names{{"a"}}, R"({"names":["a"]})"}}) {
    // Starts as null; Encode turns it into an object before adding members.
    Json j;
    json::Encode(j, names, kNamesFields);
    EXPECT_EQ(MustMarshal(j), want);
    std::string out;
    ASSERT_TRUE(json::Append(out, names, kNamesFields).ok());
    EXPECT_EQ(out, want);
  }
}

// Bits held in 32 bits are refused past them, as Go refuses them.
TEST(JsonTable, SmallUnsignedRefusedPastItsRange) {
  struct Bits {
    uint32_t mode = 0;
  } bits;
  constexpr auto kBitsFields = json::Fields(json::Field{"mode", &Bits::mode});
  EXPECT_TRUE(json::Decode(*ParseJson(R"({"mode":4294967295})"), &bits, kBitsFields, "Bits").ok());
  EXPECT_EQ(bits.mode, 4294967295u);
  // 4294967296 is one past UINT32_MAX and would become 0 if simply narrowed. ReadField reads into
  // 64 bits first and compares before the cast.
  EXPECT_EQ(json::Decode(*ParseJson(R"({"mode":4294967296})"), &bits, kBitsFields, "Bits").Text(),
            R"(json: cannot unmarshal number 4294967296 into field "mode" of type uint32)");
}

// The strict form refuses an unknown member at the top and in records nested in
// lists and optionals, matches known ones as Decode does, and leaves later plain
// decodes as lenient as before.
TEST(JsonTable, StrictDecodingRefusesUnknownMembersAtEveryLevel) {
  struct Case {
    const char* doc;
    const char* err;  // empty: accepted
  } cases[] = {
      {R"({"id":"a","items":[{"name":"x"}],"picked":{"name":"p"}})", ""},
      {R"({"ID":"a","Items":[{"NAME":"x"}]})", ""},
      {R"({"id":"a","other":1})", R"(json: unknown field "other")"},
      {R"({"id":"a","items":[{"name":"x"},{"name":"y","size":2}]})", R"(json: unknown field "size")"},
      {R"({"id":"a","picked":{"name":"p","deep":{}}})", R"(json: unknown field "deep")"},
  };
  for (const auto& c : cases) {
    Record r;
    // Inner is refused too because its FromJson calls Decode, which sees the same thread's counter
    // still raised.
    Error err = json::DecodeStrict(*ParseJson(c.doc), &r, kRecordFields, "Record");
    EXPECT_EQ(err.Text(), c.err) << c.doc;
    // Run after each strict decode, refused ones included, so a counter left raised would make the
    // documents with unknown members fail here.
    Record lenient;
    EXPECT_TRUE(json::Decode(*ParseJson(c.doc), &lenient, kRecordFields, "Record").ok()) << c.doc;
  }
}

}  // namespace
}  // namespace kestrune
