// Capturing material the store already holds: the same file again, changed, changed
// back, or the same text under a second location. Every capture lands or answers that
// nothing changed, a repeat of the last one is always a replay, and the knowledge base
// then shows the text last captured.
#include <gtest/gtest.h>

#include <optional>

#include "knowledge/capture/capture_test_world.h"
#include "knowledge/capture/pipeline.h"
#include "knowledge/ids.h"
#include "knowledge/protected_testing.h"
#include "knowledge/service_test_world.h"

namespace kestrune::knowledge::capture {
namespace {

using testing::CaptureWorld;
using testing::FileRequest;

const std::string kRecaptureA = "The launch is on Monday. The budget is ten units.";
const std::string kRecaptureB = "The launch moved to Friday. The budget is twelve units.";

struct RecaptureStep {
  std::string location;
  std::string content;
  std::string title = "Plan";
  // Bytes of a managed asset stored afresh for this capture (a new asset id each
  // time, as every import of a file stores one); none when empty.
  std::string asset;
};

struct RecaptureRow {
  std::string name;
  bool compile = true;
  std::vector<RecaptureStep> steps;
};

CaptureRequest RecaptureRequest(CaptureWorld& w, const RecaptureStep& step, bool compile) {
  CaptureRequest r = FileRequest(step.content, step.title);
  r.location = step.location;
  r.compile_literal = compile;
  if (!step.asset.empty()) {
    auto asset =
        w.service().StoreSourceAsset(knowledge::testing::BytesReader(step.asset), "text/plain", 1 << 20);
    EXPECT_TRUE(asset.has_value()) << asset.error().Text();
    if (asset) r.managed_asset = *asset;
  }
  return r;
}

TEST(Recapture, MaterialTheStoreHoldsNeverWedgesACapture) {
  const std::vector<RecaptureRow> rows = {
      {"the same file captured again unchanged", true, {{"/plan.md", kRecaptureA}, {"/plan.md", kRecaptureA}}},
      {"the file changed", true, {{"/plan.md", kRecaptureA}, {"/plan.md", kRecaptureB}}},
      {"the file changed and reverted",
       true,
       {{"/plan.md", kRecaptureA}, {"/plan.md", kRecaptureB}, {"/plan.md", kRecaptureA}}},
      {"reverted and changed again",
       true,
       {{"/plan.md", kRecaptureA},
        {"/plan.md", kRecaptureB},
        {"/plan.md", kRecaptureA},
        {"/plan.md", kRecaptureB}}},
      {"a second document with the same text",
       true,
       {{"/plan.md", kRecaptureA}, {"/copy.md", kRecaptureA}, {"/plan.md", kRecaptureA}}},
      {"a second document with the same text after the first changed",
       true,
       {{"/plan.md", kRecaptureA}, {"/plan.md", kRecaptureB}, {"/copy.md", kRecaptureA}}},
      {"the same text under a new title",
       true,
       {{"/plan.md", kRecaptureA, "Plan"}, {"/plan.md", kRecaptureA, "Launch plan"}}},
      {"a saved file changed and reverted",
       false,
       {{"/plan.md", kRecaptureA}, {"/plan.md", kRecaptureB}, {"/plan.md", kRecaptureA}}},
      {"a saved file under a new title", false, {{"/plan.md", kRecaptureA, "Plan"}, {"/plan.md", kRecaptureA, "Other"}}},
      {"an unchanged file imported again as a new asset",
       false,
       {{"/plan.md", kRecaptureA, "Plan", "file bytes A"}, {"/plan.md", kRecaptureA, "Plan", "file bytes A"}}},
      {"a compiled file imported again as a new asset, changed and reverted",
       true,
       {{"/plan.md", kRecaptureA, "Plan", "file bytes A"},
        {"/plan.md", kRecaptureA, "Plan", "file bytes A"},
        {"/plan.md", kRecaptureB, "Plan", "file bytes B"},
        {"/plan.md", kRecaptureA, "Plan", "file bytes A"}}},
  };
  for (const RecaptureRow& row : rows) {
    SCOPED_TRACE(row.name);
    CaptureWorld w;
    std::optional<CaptureResult> last;
    for (size_t i = 0; i < row.steps.size(); ++i) {
      SCOPED_TRACE("capture " + std::to_string(i + 1));
      const RecaptureStep& step = row.steps[i];
      CaptureRequest request = RecaptureRequest(w, step, row.compile);
      auto got = w.Capture(request);
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      last = *got;

      // What the source shows now is this capture's text.
      const Source source = w.Get<Source>("source", got->source_id);
      EXPECT_EQ(source.title, step.title);
      EXPECT_EQ(source.managed_asset, request.managed_asset);
      EXPECT_EQ(w.Get<Snapshot>("snapshot", got->snapshot_id).content, step.content);
      if (row.compile) {
        EXPECT_EQ(source.last_compiled_snapshot_id, got->snapshot_id);
        const WikiPage page = w.Get<WikiPage>("wiki_page", got->wiki_page_id);
        // A page that two documents of one lineage share may show the other's
        // revision of the same text.
        EXPECT_EQ(w.Get<WikiRevision>("wiki_revision", page.current_revision_id).body, step.content);
        EXPECT_EQ(page.body, step.content);
        EXPECT_EQ(w.Get<WikiRevision>("wiki_revision", got->revision_id).body, step.content);
        EXPECT_EQ(w.Get<KnowledgeItem>("knowledge_item", got->knowledge_id).body, step.content);
        for (const std::string& id : got->claim_ids) {
          const Claim claim = w.Get<Claim>("claim", id);
          EXPECT_EQ(claim.lifecycle_state, "active") << id;
          EXPECT_NE(step.content.find(claim.value), std::string::npos) << id;
        }
      }

      // The same request again commits nothing and answers with what is stored.
      const uint64_t sequence = w.store().Status().sequence;
      auto again = w.Capture(request);
      ASSERT_TRUE(again.has_value()) << again.error().Text();
      EXPECT_TRUE(again->commit.duplicate);
      EXPECT_EQ(w.store().Status().sequence, sequence);
      EXPECT_EQ(again->snapshot_id, got->snapshot_id);
      EXPECT_EQ(again->revision_id, got->revision_id);
    }
    // Reopened from disk, the store holds every commit as sound.
    w.Reopen();
    EXPECT_FALSE(w.store().Status().read_only) << w.store().Status().issue;
    ASSERT_TRUE(last);
    EXPECT_EQ(w.Get<Source>("source", last->source_id).updated_at.IsZero(), false);
  }
}

// A writer other than capture (one that re-enables or retitles the source) after the
// text changed leaves the source showing the changed text: the earlier capture of the
// first text is not replayed, the text is compiled again.
TEST(Recapture, ARevertAfterAnotherWriterOfTheSourceLands) {
  CaptureWorld w;
  CaptureRequest a = FileRequest(kRecaptureA, "Plan");
  a.location = "/plan.md";
  a.compile_literal = true;
  CaptureRequest b = a;
  b.content = kRecaptureB;
  auto first = w.Capture(a);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  ASSERT_TRUE(w.Capture(b).has_value());
  Source source = w.Get<Source>("source", first->source_id);
  source.workspace_root = "/elsewhere";
  ASSERT_TRUE(w.store().Save(Context::Background(), "", "another writer", "source", source.id, source));
  auto reverted = w.Capture(a);
  ASSERT_TRUE(reverted.has_value()) << reverted.error().Text();
  EXPECT_FALSE(reverted->commit.duplicate);
  EXPECT_EQ(w.Get<Source>("source", first->source_id).last_compiled_snapshot_id, first->snapshot_id);
  EXPECT_EQ(w.Get<WikiPage>("wiki_page", first->wiki_page_id).body, kRecaptureA);
}

// A caller's own operation id still names one capture: the same id for other material
// is refused with the replay's message, never committed a second time.
TEST(Recapture, AnOperationIdOfTheCallersOwnStillNamesOneCapture) {
  CaptureWorld w;
  CaptureRequest r = FileRequest(kRecaptureA);
  r.location = "/plan.md";
  r.operation_id = "op-caller-1";
  ASSERT_TRUE(w.Capture(r).has_value());
  const uint64_t sequence = w.store().Status().sequence;
  r.content = kRecaptureB;
  auto other = w.Capture(r);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Text(), "knowledge operation does not match this capture request");
  EXPECT_EQ(w.store().Status().sequence, sequence);
}

}  // namespace
}  // namespace kestrune::knowledge::capture
