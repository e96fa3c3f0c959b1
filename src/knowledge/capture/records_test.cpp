/*
 * Pins the JSON text of capture requests and results, both filled and default, and checks that
 * each text decodes to the record it came from. Changing a key, its order or its omit rule in the
 * field tables breaks these exact comparisons. The remaining tests run small case lists through
 * the anchor choice and the source type check.
 */
#include "knowledge/capture/records.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace kestrune::knowledge::capture {
namespace {

// Gives every member a value other than its default, so that each key with an omit rule shows up
// in the golden text. A member added to the request belongs here too, or the round trip would not
// notice its loss.
CaptureRequest FullRequest() {
  CaptureRequest r;
  r.operation_id = "op-1";
  r.source_type = "conversation";
  r.title = "T";
  r.location = "/w/a.md";
  r.workspace_root = "/w";
  r.session_path = "/s/1.jsonl";
  r.message_id = "m1";
  r.role = "user";
  r.content = "hi <there> & \x01";
  r.selection = "hi";
  r.project_id = "p";
  r.tags = {"a", "b"};
  r.mime = "text/markdown";
  r.managed_asset = ManagedSourceAsset{"asset-1", "text/plain", 5, std::string(64, 'a')};
  r.processing_status = "saved";
  r.text_status = "available";
  // The zero in third place is the compiled count, which is why unitsCompiled is missing from the
  // expected text.
  r.coverage = SourceCoverage{2, 1, 0, {2}};
  r.compile_literal = true;
  r.continuous_sync = true;
  r.messages = {{"m1", "user", "hi"}};
  // The second anchor has neither path nor page, so it covers both omit rules of the anchor table.
  r.anchors = {{"h/1", 0, 2, 3}, {"", 0, 1, 0}};
  return r;
}

TEST(CaptureRecords, RequestGoldenJSONAndRoundTrip) {
  const std::string full = MustMarshal(Json(FullRequest()));
  EXPECT_EQ(
      full,
      R"({"operationId":"op-1","sourceType":"conversation","title":"T","location":"/w/a.md","workspaceRoot":"/w",)"
      R"("sessionPath":"/s/1.jsonl","messageId":"m1","role":"user","content":"hi \u003cthere\u003e \u0026 \u0001",)"
      R"("selection":"hi","projectId":"p","tags":["a","b"],"mime":"text/markdown","managedAsset":{"id":"asset-1",)"
      R"("mediaType":"text/plain","byteSize":5,"contentDigest":")" +
          std::string(64, 'a') +
          R"("},"processingStatus":"saved","textStatus":"available","coverage":{"unitsTotal":2,"unitsReadable":1,)"
          R"("failedUnits":[2]},"compileLiteral":true,"continuousSync":true,"messages":[{"messageId":"m1",)"
          R"("role":"user","content":"hi"}],"anchors":[{"structurePath":"h/1","start":0,"end":2,"page":3},)"
          R"({"start":0,"end":1}]})");
  // The default request shows which keys survive with nothing set.
  EXPECT_EQ(MustMarshal(Json(CaptureRequest{})),
            R"({"sourceType":"","title":"","content":"","coverage":{},"continuousSync":false})");
  // Compares records, not text, so a key that was left out must come back as the member's default.
  for (const CaptureRequest& r : {FullRequest(), CaptureRequest{}}) {
    CaptureRequest back;
    ASSERT_TRUE(FromJson(Json::parse(MustMarshal(Json(r))), &back).ok());
    EXPECT_EQ(back, r);
  }
}

TEST(CaptureRecords, ResultGoldenJSONAndRoundTrip) {
  CaptureResult r;
  // The last argument is 500 nanoseconds, written as .0000005 with the trailing zeros dropped.
  r.commit = CommitResult{"op-1", 7, "c", "m", Time::Date(2026, 3, 1, 10, 0, 0, 500), true};
  r.source_id = "s";
  r.snapshot_id = "n";
  r.evidence_id = "e";
  r.knowledge_id = "k";
  r.wiki_page_id = "w";
  r.revision_id = "r";
  r.derivation_id = "d";
  r.claim_ids = {"c1", "c2"};
  r.protected_item_ids = {"v1"};
  r.conflict_count = 2;
  r.processing_status = "compiled";
  r.text_status = "available";
  r.coverage = SourceCoverage{1, 1, 1, {}};
  r.managed_asset = ManagedSourceAsset{"asset-1", "text/plain", 5, std::string(64, 'b')};
  EXPECT_EQ(
      MustMarshal(Json(r)),
      R"({"operationId":"op-1","sequence":7,"chainHash":"c","manifestHash":"m","committedAt":"2026-03-01T10:00:00.0000005Z",)"
      R"("duplicate":true,"sourceId":"s","snapshotId":"n","evidenceId":"e","knowledgeId":"k","wikiPageId":"w",)"
      R"("revisionId":"r","derivationId":"d","claimIds":["c1","c2"],"protectedItemIds":["v1"],"conflictCount":2,)"
      R"("processingStatus":"compiled","textStatus":"available","coverage":{"unitsTotal":1,"unitsReadable":1,)"
      R"("unitsCompiled":1},"managedAsset":{"id":"asset-1","mediaType":"text/plain","byteSize":5,"contentDigest":")" +
          std::string(64, 'b') + R"("}})");
  // A default result keeps its empty ids, writes null for claimIds and prints the zero time as
  // year 1; manifestHash, protectedItemIds, both statuses and managedAsset are absent.
  EXPECT_EQ(
      MustMarshal(Json(CaptureResult{})),
      R"({"operationId":"","sequence":0,"chainHash":"","committedAt":"0001-01-01T00:00:00Z","duplicate":false,)"
      R"("sourceId":"","snapshotId":"","evidenceId":"","knowledgeId":"","wikiPageId":"","revisionId":"",)"
      R"("derivationId":"","claimIds":null,"conflictCount":0,"coverage":{}})");
  CaptureResult back;
  ASSERT_TRUE(FromJson(Json::parse(MustMarshal(Json(r))), &back).ok());
  // CaptureResult has no equality operator, so the decoded copy is encoded again and the two texts
  // are compared.
  EXPECT_EQ(MustMarshal(Json(back)), MustMarshal(Json(r)));
  EXPECT_TRUE(back.commit.committed_at.Equal(r.commit.committed_at));
}

TEST(CaptureRecords, BestEvidenceAnchor) {
  // The twin has the section's exact range under another path, so the returned path tells which of
  // the two won.
  const EvidenceAnchor chapter{"chapter", 0, 100, 1}, section{"section", 10, 30, 2}, twin{"twin", 10, 30, 5};
  struct Case {
    const char* name;
    std::vector<EvidenceAnchor> anchors;
    int64_t start, end;
    std::optional<std::string> want;
  };
  // Each refused anchor breaks one rule only. The empty one is asked for 12 to 12, which it would
  // cover, so just the emptiness check can turn it down; the past, negative page and negative
  // start anchors likewise cover 12 to 20.
  const std::vector<Case> cases = {
      {"the shorter section wins", {chapter, section}, 12, 20, "section"},
      {"the first of two equal", {section, twin}, 12, 20, "section"},
      {"end past the content", {{"past", 0, 101, 0}}, 12, 20, std::nullopt},
      {"empty anchor", {{"empty", 12, 12, 0}}, 12, 12, std::nullopt},
      {"negative page", {{"neg", 0, 50, -1}}, 12, 20, std::nullopt},
      {"negative start", {{"neg", -1, 50, 0}}, 12, 20, std::nullopt},
      {"covers only part", {section}, 25, 40, std::nullopt},
  };
  for (const Case& c : cases) {
    // The content length is 100 in every case, which makes the anchor ending at 101 one byte too
    // long.
    auto got = bestEvidenceAnchor(c.anchors, 100, c.start, c.end);
    // Stops the test on a mismatch, so the wanted path below is read only when there is one.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->structure_path, *c.want) << c.name;
    }
  }
}

TEST(CaptureRecords, SourceTypes) {
  for (const char* t : {"conversation", "message", "file", "folder", "pdf", "web", "article", "manual"}) {
    EXPECT_TRUE(validSourceType(t)) << t;
  }
  // An empty name, a capital letter, a leading space and an unknown word are each refused.
  for (const char* t : {"", "File", " file", "note"}) EXPECT_FALSE(validSourceType(t)) << t;
}

}  // namespace
}  // namespace kestrune::knowledge::capture
