/*
 * Checks how knowledge records turn into JSON payloads and back, mostly by running one table of
 * per-type codecs through shared steps. Payloads come from inline literals and from golden files.
 * The byte tests compare encoded text exactly, while the mutation test compares the Json trees of
 * two decoders that were given the same text. Hand-written cases on single records then pin what
 * the table cannot show: the decoded values, escaping, key matching and error texts. No test
 * leaves state for another, so they can run in any order.
 */
#include "knowledge/records.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

#include "base/json_tokens.h"
#include "base/strings.h"
#include "knowledge/records_test_util.h"
#include "knowledge/types.h"

namespace kestrune::knowledge {
namespace {

// Opened in binary mode so that no platform translates line ends and the comparison stays byte for
// byte. A file that cannot be opened gives an empty string instead of an error, so callers have to
// notice emptiness themselves.
std::string RecordsGolden(std::string_view type) {
  std::ifstream in(std::string(KESTRUNE_TESTDATA) + "/golden/" + std::string(type) + ".json", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(Records, EmptyInstancesHaveTheirGoldenBytes) {
  // Keyed by codec type. The literals pin which members an unset record still writes: lists such
  // as claimIds appear as null, times as year 1, and coverage as an empty object.
  const std::map<std::string_view, std::string_view> want = {
      {"source", R"({"id":"","type":"","title":"","lineageId":"","coverage":{},"continuousSync":false,"createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"})"},
      {"snapshot", R"({"id":"","sourceId":"","contentHash":"","content":"","observedAt":"0001-01-01T00:00:00Z","version":0})"},
      {"knowledge_item", R"({"id":"","kind":"","captureMode":"","title":"","body":"","assertionState":"","supportState":"","conflictState":"","validityState":"","lifecycleState":"","createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"})"},
      {"wiki_page", R"({"id":"","slug":"","title":"","body":"","currentRevisionId":"","assertionState":"","supportState":"","conflictState":"","validityState":"","lifecycleState":"","createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"})"},
      {"wiki_revision", R"({"id":"","pageId":"","revision":0,"title":"","body":"","editor":"","createdAt":"0001-01-01T00:00:00Z"})"},
      {"knowledge_schema", R"({"id":"","version":0,"name":"","description":"","pageRules":null,"allowedRelations":null,"namingPolicy":"","mergePolicy":"","evidencePolicy":"","conflictPolicy":"","humanReviewPolicy":"","lintRules":null,"promptTemplateHash":"","lifecycleState":"","createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"})"},
      {"wiki_lint_report", R"({"id":"","schemaId":"","inputHash":"","healthScore":0,"status":"","pagesScanned":0,"claimsScanned":0,"sourcesScanned":0,"errors":0,"warnings":0,"information":0,"createdAt":"0001-01-01T00:00:00Z"})"},
      {"knowledge_event", R"({"id":"","kind":"","summary":"","createdAt":"0001-01-01T00:00:00Z"})"},
      {"claim_conflict", R"({"id":"","claimIds":null,"evidenceIds":null,"reason":"","state":"","createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"})"},
      {"claim", R"({"id":"","pageId":"","subject":"","predicate":"","value":"","assertionState":"","supportState":"","conflictState":"","validityState":"","lifecycleState":"","createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"})"},
      {"entity", R"({"id":"","canonicalName":"","kind":"","createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"})"},
      {"evidence_span", R"({"id":"","snapshotId":"","start":0,"end":0,"spanHash":""})"},
      {"derivation_run", R"({"id":"","inputSnapshotIds":null,"evidenceIds":null,"processor":"","processorVersion":"","outputIds":null,"outputHash":"","replayLevel":"","startedAt":"0001-01-01T00:00:00Z","finishedAt":"0001-01-01T00:00:00Z"})"},
      {"relation", R"({"id":"","fromId":"","type":"","toId":"","confidence":0,"state":"","createdAt":"0001-01-01T00:00:00Z"})"},
      {"knowledge_set", R"({"id":"","name":"","query":"","lastEvaluatedAt":"0001-01-01T00:00:00Z","continuousSync":false,"createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"})"},
      {"candidate", R"({"id":"","proposedType":"","proposedObject":null,"evidenceIds":null,"risk":"","reason":"","createdAt":"0001-01-01T00:00:00Z"})"},
      {"context_receipt", R"({"id":"","query":"","commitSequence":0,"entries":null,"createdAt":"0001-01-01T00:00:00Z"})"},
      {"policy_grant", R"({"id":"","operations":null,"grantedBy":"","grantedAt":"0001-01-01T00:00:00Z","epoch":0})"},
      {"policy_decision", R"({"id":"","operation":"","allowed":false,"reason":"","epoch":0,"decidedAt":"0001-01-01T00:00:00Z"})"},
      {"deletion_job", R"({"id":"","objectIds":null,"barrierSequence":0,"phase":"","createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"})"},
      {"migration_journal", R"({"id":"","legacyRef":"","legacyHash":"","operationId":"","phase":"","verified":false,"updatedAt":"0001-01-01T00:00:00Z"})"},
      {"ai_raw_audit", R"({"id":"","inputPolicyDecisionId":"","provider":"","model":"","nonce":"","ciphertext":"","plaintextHash":"","algorithm":"","createdAt":"0001-01-01T00:00:00Z"})"},
      {"alias_rule", R"({"id":"","canonical":"","aliases":null,"active":false,"createdBy":"","createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"})"},
      {"compilation_run", R"({"id":"","manifestHash":"","sourceWatermark":"","provider":"","model":"","modelRef":"","sourceIds":null,"inputStart":0,"inputEnd":0,"inputTotal":0,"state":"","knowledgeChanged":false,"createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"})"},
      {"compilation_receipt", R"({"id":"","runId":"","operationId":"","changeSetHash":"","status":"","pagesCreated":0,"pagesUpdated":0,"pagesUnchanged":0,"pagesSkipped":0,"claimsCommitted":0,"relationsCommitted":0,"sourceIds":null,"processedUnits":0,"totalUnits":0,"provider":"","model":"","committedSequence":0,"committedAt":"0001-01-01T00:00:00Z","duplicate":false})"},
      {"compilation_rollback", R"({"id":"","runId":"","receiptId":"","compilationOperationId":"","objects":null,"createdAt":"0001-01-01T00:00:00Z"})"},
  };
  for (const testing::RecordCodec& codec : testing::kRecordCodecs) {
    Result<std::string> got = codec.empty();
    ASSERT_TRUE(got.has_value()) << codec.type;
    // at() throws for a codec type that has no entry above, so a newly added codec cannot pass
    // unnoticed without its expected bytes.
    EXPECT_EQ(*got, want.at(codec.type)) << codec.type;
    // And the empty payload reads back to the empty record.
    Result<std::string> again = codec.round_trip(*got);
    ASSERT_TRUE(again.has_value()) << codec.type;
    EXPECT_EQ(*again, *got) << codec.type;
  }
}

// Every key of every record filled: decoding the golden payload gives the record that
// encodes to the same bytes, so no key is misnamed, misplaced, or dropped.
TEST(Records, FilledPayloadsRoundTripByteForByte) {
  for (const testing::RecordCodec& codec : testing::kRecordCodecs) {
    const std::string golden = RecordsGolden(codec.type);
    // Stops at a missing or empty golden file, which would otherwise surface as a puzzling decode
    // error.
    ASSERT_FALSE(golden.empty()) << codec.type;
    Result<std::string> got = codec.round_trip(golden);
    ASSERT_TRUE(got.has_value()) << codec.type << ": " << got.error().Text();
    EXPECT_EQ(*got, golden) << codec.type;
  }
}

// Looks at fields directly, because a round trip alone cannot tell when reading and writing share
// the same mistake: two members swapped in both directions would still give back equal bytes.
TEST(Records, DecodedGoldenHoldsItsValues) {
  Source s;
  ASSERT_TRUE(DecodePayload(RecordsGolden("source"), &s).ok());
  EXPECT_EQ(s.id, "source-golden");
  EXPECT_EQ(s.title, "Notes <draft> & more\u2028next");
  EXPECT_EQ(s.coverage.failed_units, (std::vector<int64_t>{0, 2}));
  // Must hold before the next line dereferences the optional.
  ASSERT_TRUE(s.managed_asset.has_value());
  EXPECT_EQ(s.managed_asset->byte_size, 22);
  // The offset is kept as read, 28800 seconds for +08:00, and the time is not converted to UTC.
  EXPECT_EQ(s.created_at.offset_seconds(), 8 * 3600);
  // Half a second, held in nanoseconds.
  EXPECT_EQ(s.created_at.Nanosecond(), 500000000);

  Candidate c;
  ASSERT_TRUE(DecodePayload(RecordsGolden("candidate"), &c).ok());
  // A raw member is held as text, not as parsed numbers: 1.0 keeps its fraction, -0 its sign, the
  // escape its spelling, and the 23-digit integer digits that neither an int64 nor a double could
  // hold.
  EXPECT_EQ(c.proposed_object.bytes, R"({"k":[1.0,-0,"\u00e9",12345678901234567890123]})");

  KnowledgeSet set;
  ASSERT_TRUE(DecodePayload(RecordsGolden("knowledge_set"), &set).ok());
  // A quarter is exact in binary floating point, so plain equality is enough here.
  EXPECT_EQ(set.evaluation_coverage, 0.25);
}

TEST(Records, EncodingEscapesAndOrders) {
  Source s;
  s.id = "source-1";
  s.type = "file";
  s.title = "a<b>&c\u2028d\u2029e\xFF" "f\"\\\n";
  s.lineage_id = "lineage-1";
  s.coverage.units_total = 3;
  s.created_at = Time::Date(2026, 1, 2, 3, 4, 5, 120000000);
  // Zero nanoseconds write no fraction at all, whereas the 120000000 above shortens to .12. The
  // offset of -18000 seconds is written as -05:00 and the clock reading stays 03:04:05.
  s.updated_at = Time::Date(2026, 1, 2, 3, 4, 5, 0, -5 * 3600);
  EXPECT_EQ(*EncodePayload(s),
            R"({"id":"source-1","type":"file","title":"a\u003cb\u003e\u0026c\u2028d\u2029e\ufffdf\"\\\n",)"
            R"("lineageId":"lineage-1","coverage":{"unitsTotal":3},"continuousSync":false,)"
            R"("createdAt":"2026-01-02T03:04:05.12Z","updatedAt":"2026-01-02T03:04:05-05:00"})");

  Claim claim;
  claim.id = "claim-1";
  // Given out of order on purpose. The keys are expected in byte order, where upper case sorts
  // before lower case: Alpha, alpha, zone. Keys differing only in case stay separate.
  claim.qualifiers = {{"zone", "z"}, {"Alpha", "A"}, {"alpha", "a"}};
  // The Unix epoch counts as a set time and must be written. validFrom is left unset, and its key
  // must be absent altogether.
  claim.valid_to = Time::Unix(0);
  const std::string text = *EncodePayload(claim);
  EXPECT_TRUE(strings::Contains(text, R"("qualifiers":{"Alpha":"A","alpha":"a","zone":"z"})")) << text;
  EXPECT_TRUE(strings::Contains(text, R"("validTo":"1970-01-01T00:00:00Z")")) << text;
  EXPECT_FALSE(strings::Contains(text, "validFrom")) << text;

  ClaimConflict conflict;
  // A list that is set but empty is written as [], one that was never set as null. The untouched
  // evidenceIds shows the second case in the same payload.
  conflict.claim_ids = std::vector<std::string>{};
  EXPECT_TRUE(strings::Contains(*EncodePayload(conflict), R"("claimIds":[],"evidenceIds":null)"));

  Relation bad;
  // JSON has no spelling for NaN, so encoding has to fail instead of writing something a reader
  // would refuse.
  bad.confidence = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(EncodePayload(bad).error().Text(), "json: unsupported value: NaN");
  Candidate not_json;
  // The bytes of a raw member are checked when the record is encoded, so an unfinished object is
  // reported as a syntax error and does not reach the payload.
  not_json.proposed_object.bytes = "{";
  EXPECT_TRUE(EncodePayload(not_json).error().Is(json::kErrSyntax));
}

TEST(Records, ReadingRules) {
  // An empty want_error means the payload must decode. want_id is compared only then, so its value
  // in the failing cases has no effect.
  struct Case {
    std::string_view name;
    std::string_view payload;
    std::string_view want_id;
    std::string_view want_error;
  } cases[] = {
      {"ID after id wins", R"({"id":"a","ID":"b"})", "b", ""},
      {"Id matches id without the exact key", R"({"Id":"a"})", "a", ""},
      {"the exact key after a variant wins", R"({"ID":"a","id":"b"})", "b", ""},
      {"an unknown key is skipped", R"({"idx":"a","id":"b","zz":{"id":"c"}})", "b", ""},
      {"null leaves the field empty", R"({"id":"a","id":null})", "", ""},
      {"a string where a number belongs", R"({"id":"a","version":"1"})", "",
       R"(json: cannot unmarshal string into field "version" of type int64)"},
      {"a payload that is not an object", R"("a")", "",
       R"(json: cannot unmarshal string into field "Snapshot" of type object)"},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so an id read by one payload cannot satisfy the next.
    Snapshot snap;
    const Error err = DecodePayload(c.payload, &snap);
    // Compared for the successful cases too, which requires the error text to be empty on success.
    EXPECT_EQ(err.Text(), c.want_error) << c.name;
    if (c.want_error.empty()) {
      EXPECT_EQ(snap.id, c.want_id) << c.name;
    }
  }
  // A raw member keeps "\u00e9", 1.0 and -0 exactly and is written compacted.
  Candidate cand;
  // The spaces stand between tokens, so compacting drops them without touching the tokens
  // themselves.
  ASSERT_TRUE(DecodePayload(R"({"proposedObject": [ "\u00e9" , 1.0 , -0 ] })", &cand).ok());
  EXPECT_TRUE(strings::Contains(*EncodePayload(cand), R"("proposedObject":["\u00e9",1.0,-0])"));
}

// Mutations of every golden payload, none with two keys equal regardless of case:
// reading the text and reading the parsed tree give the same record, or both fail.
TEST(Records, TextAndTreeDecodersAgree) {
  // One value of several JSON kinds, with both an integer and a fraction among the numbers. Some
  // will suit the field they land in, such as a string in a string field, so a swap does not
  // always make decoding fail.
  const Json wrong_kinds[] = {Json("x"), Json(7), Json::array(), Json::object(), Json(true), Json(-1.5)};
  // A fixed seed with a generator whose sequence the C++ standard defines, so a failure comes back
  // on the next run with the same document.
  std::mt19937 rng(20261218);
  size_t compared = 0;
  for (const testing::RecordCodec& codec : testing::kRecordCodecs) {
    const Json golden = *ParseJson(RecordsGolden(codec.type));
    for (int round = 0; round < 40; ++round) {
      Json doc = Json::object();
      for (const auto& [key, value] : golden.items()) {
        // Of ten outcomes, 0 drops the key, 1 and 2 change its case, 3 nulls the value and 4 may
        // replace it. The rest keep the member as it is.
        const unsigned roll = rng() % 10;
        if (roll == 0) continue;  // dropped
        std::string k = key;
        if (roll == 1) k = strings::ToUpper(key);
        // The cast to unsigned char is needed because toupper is undefined for negative values,
        // which a plain char may hold.
        if (roll == 2) k[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(k[0])));
        if (roll == 3) {
          doc[k] = nullptr;
        } else if (roll == 4 && round % 4 == 0) {
          doc[k] = wrong_kinds[rng() % std::size(wrong_kinds)];
        } else {
          doc[k] = value;
        }
      }
      const std::string text = MustMarshal(doc);
      Result<Json> from_text = codec.text_tree(text);
      Result<Json> from_tree = codec.parsed_tree(text);
      // Only agreement on the outcome is required, not equal error texts. The message prints the
      // error of whichever side failed.
      ASSERT_EQ(from_text.has_value(), from_tree.has_value())
          << codec.type << " " << text << "\n"
          << (from_text ? from_tree.error().Text() : from_text.error().Text());
      if (from_text) {
        EXPECT_EQ(*from_text, *from_tree) << codec.type << " " << text;
        ++compared;
      }
    }
  }
  // Guards against a hollow pass: if both decoders refused everything, they would agree each time.
  // Of 26 types times 40 rounds, 1040 documents, more than 500 must have been compared as trees.
  EXPECT_GT(compared, 500u);
}

TEST(Records, TypesAndValueSets) {
  // Equals the length of the codec table, so a type added to one without the other shows up here
  // or in the loop below.
  EXPECT_EQ(kSupportedObjectTypes.values.size(), 26u);
  for (const testing::RecordCodec& codec : testing::kRecordCodecs) EXPECT_TRUE(IsSupportedObjectType(codec.type));
  // Lookup is exact: no case folding, no trimming and no plurals.
  for (std::string_view other : {"Claim", "claim ", "", "memory", "claims"}) EXPECT_FALSE(IsSupportedObjectType(other));
  EXPECT_EQ(kImmutableObjectTypes.values.size(), 10u);
  // The immutable types must be a subset of the supported ones.
  for (std::string_view t : kImmutableObjectTypes.values) EXPECT_TRUE(IsSupportedObjectType(t)) << t;
  EXPECT_TRUE(IsImmutableObjectType("evidence_span"));
  EXPECT_FALSE(IsImmutableObjectType("source"));
  EXPECT_TRUE(kLifecycleStates.Contains("active"));
  EXPECT_FALSE(kLifecycleStates.Contains("Active"));
  EXPECT_FALSE(kLifecycleStates.Contains(" active"));
  EXPECT_TRUE(kCompilationSourceInputModes.Contains("rendered_pdf_page"));
  EXPECT_FALSE(kConflictStates.Contains("stale"));
}

}  // namespace
}  // namespace kestrune::knowledge
