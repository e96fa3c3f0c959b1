// A verdict against what capture does next: the same material captured again meets
// the judged pair, and the verdict must still stand as the user left it.
#include <gtest/gtest.h>

#include <algorithm>

#include "fileutil/test_util.h"
#include "knowledge/assembly/assembly.h"
#include "knowledge/capture/pipeline.h"
#include "knowledge/govern/claim_verdicts.h"

namespace kestrune::knowledge::govern {
namespace {

capture::CaptureRequest RedetectCapture() {
  capture::CaptureRequest r;
  r.source_type = "file";
  r.title = "Deploy plan";
  r.location = "/docs/deploy.md";
  r.project_id = "proj-1";
  r.content = "Deploys start at noon. Deploys start at midnight.";
  r.compile_literal = true;
  return r;
}

TEST(ClaimVerdictRedetection, AConflictResolvedOnceStaysAsTheVerdictLeftItWhenCaptureMeetsThePairAgain) {
  fileutil::testing::TempDir dir;
  std::unique_ptr<Service> service = assembly::OpenService(dir.path()).value();
  const Context ctx = Context::Background();
  ASSERT_TRUE(capture::Capture(ctx, *service, RedetectCapture()));
  capture::CaptureRequest again = RedetectCapture();
  again.content += " ";  // a new snapshot of the same statements
  ASSERT_TRUE(capture::Capture(ctx, *service, again));
  std::vector<ClaimConflict> open = service->ListClaimConflicts(false).value();
  ASSERT_FALSE(open.empty()) << "the restated statements meet their stored siblings";
  const ClaimConflict& judged = open.front();
  ASSERT_GE(judged.claim_ids->size(), 2u);
  const std::string kept = judged.claim_ids->at(0), lost = judged.claim_ids->at(1);
  ResolveClaimConflictRequest r;
  r.conflict_id = judged.id;
  r.resolution = "keep_selected";
  r.selected_claim_id = kept;
  ASSERT_TRUE(ResolveClaimConflict(ctx, *service, r));
  const std::string verdict = service->store().Get("claim_conflict", judged.id)->value;

  // The same statements once more, in a newer snapshot: capture meets the judged
  // claims again while it retires them for the new ones.
  capture::CaptureRequest third = RedetectCapture();
  third.content += "  ";
  ASSERT_TRUE(capture::Capture(ctx, *service, third));
  EXPECT_EQ(service->store().Get("claim_conflict", judged.id)->value, verdict);
  const std::vector<ClaimConflict> reopened = service->ListClaimConflicts(false).value();
  for (const ClaimConflict& c : reopened) {
    const std::vector<std::string>& ids = *c.claim_ids;
    const bool both = std::find(ids.begin(), ids.end(), kept) != ids.end() &&
                      std::find(ids.begin(), ids.end(), lost) != ids.end();
    EXPECT_FALSE(both) << "the judged pair was raised again as " << c.id;
  }
  Claim l;
  ASSERT_TRUE(service->store().Get("claim", lost, &l));
  EXPECT_EQ(l.validity_state, "superseded");
}

}  // namespace
}  // namespace kestrune::knowledge::govern
