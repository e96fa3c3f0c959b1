/*
 * Tests how windows are cut and chained, when cursors and manifests are refused, and how text
 * units are read back. The window tests need no store: they build sealed manifests from bare token
 * costs and pass a fixed time. The text test captures real content in a test world, then alters
 * one part of a good unit at a time. Expected messages are compared in full, so a case fails if a
 * different check answers.
 */
#include "knowledge/compile/window.h"

#include <gtest/gtest.h>

#include "knowledge/compile/compile_test_world.h"
#include "base/strings.h"
#include "knowledge/governance.h"

namespace kestrune::knowledge::compile {
namespace {

using testing::CompileWorld;
using testing::WorldMust;
using testing::WorldRequest;
using testing::WorldSnapshot;
using testing::WorldSource;
using testing::WorldSpan;

// Noon at an offset of two hours, so 10:00 UTC. The non-zero offset lets a test see that a
// cursor's expiry is stored in UTC.
const Time kWindowNow = Time::Date(2026, 5, 1, 12, 0, 0, 0, 2 * 3600);

// A sealed manifest of units costing the given token estimates.
CompilationInputManifest WindowManifest(std::vector<int64_t> costs) {
  // The fields only have to be well formed and consistent, since window selection looks at the
  // hashes, the watermark and the units' costs.
  CompilationInputManifest m;
  m.provider = "openai";
  m.model = "gpt-test";
  m.model_ref = "default";
  m.config_fingerprint = testing::kWorldFingerprint;
  m.policy_epoch = 1;
  m.source_ids = {"src"};
  m.prompt_hash = testing::kWorldPromptHash;
  // Has the shape validHash accepts; a malformed watermark would have the whole manifest refused.
  m.source_watermark = std::string(64, 'f');
  std::vector<CompilationSourceInput> inputs;
  for (size_t i = 0; i < costs.size(); ++i) {
    CompilationSourceInput in;
    in.source_id = "src";
    in.snapshot_id = "snap";
    in.evidence_ids = std::vector<std::string>{Sprintf("ev-%d", i)};
    in.mode = "text";
    in.unit_index = static_cast<int64_t>(i);
    in.unit_count = static_cast<int64_t>(costs.size());
    in.content_hash = std::string(64, '0' + static_cast<char>(i % 10));
    in.token_estimate = costs[i];
    inputs.push_back(std::move(in));
  }
  // An empty cost list leaves inputs unset, which gives the manifest without usable input.
  if (!inputs.empty()) m.inputs = std::move(inputs);
  // Sealed last, as a later change to the units would no longer match the hash. Tests that edit a
  // manifest must seal it again unless the mismatch is the point.
  m.manifest_hash = compilationManifestHash(m);
  return m;
}

// Just the bounds and the partial flag of a window, with equality so that whole chains compare as
// vectors.
struct WindowShape {
  int64_t start, end;
  bool partial;
  bool operator==(const WindowShape&) const = default;
};

// The windows of the whole manifest, following each cursor.
std::vector<WindowShape> WindowChain(const CompilationInputManifest& m, int64_t budget) {
  std::vector<WindowShape> out;
  std::optional<CompilationCursor> cursor;
  // The first pass runs without a cursor; the loop ends when a window returns none. Every window
  // takes at least one unit, so the chain is finite.
  do {
    auto w = SelectCompilationInputWindow(budget, cursor, kWindowNow, m);
    EXPECT_TRUE(w.has_value()) << w.error().Text();
    // EXPECT_TRUE does not stop the function, so this keeps a failed result from being
    // dereferenced.
    if (!w) break;
    out.push_back({w->start_index, w->end_index, w->partial});
    cursor = w->next_cursor;
  } while (cursor);
  return out;
}

TEST(CompilationWindow, BudgetsCutTheManifestIntoConsecutiveWindows) {
  struct Case {
    const char* name;
    std::vector<int64_t> costs;
    int64_t budget;
    std::vector<WindowShape> want;
  };
  // Ends are exclusive. For the exact fit, 4 + 6 = 10 is not over 10 and both units stay, while
  // the 1 would make 11 and opens the next window. With estimates 0, -3, 0 each unit costs 1, so
  // two of them fill a budget of 2.
  const Case cases[] = {
      {"budget 0 means 12000", {6000, 6000, 1}, 0, {{0, 2, true}, {2, 3, false}}},
      {"a negative budget means 12000", {12000}, -5, {{0, 1, false}}},
      {"zero and negative estimates cost 1", {0, -3, 0}, 2, {{0, 2, true}, {2, 3, false}}},
      {"an exact fit is taken", {4, 6, 1}, 10, {{0, 2, true}, {2, 3, false}}},
      {"no smaller later unit jumps the queue", {8000, 5000, 100}, 12000, {{0, 1, true}, {1, 3, false}}},
      {"one window holds all", {1, 1, 1}, 100, {{0, 3, false}}},
  };
  for (const Case& c : cases) EXPECT_EQ(WindowChain(WindowManifest(c.costs), c.budget), c.want) << c.name;
}

TEST(CompilationWindow, CursorsCarryProgressAndExpire) {
  const CompilationInputManifest m = WindowManifest({8000, 5000, 100});
  // 8000 + 5000 is over 12000, so the window holds one unit and leaves two for the cursor.
  CompilationInputWindow first = WorldMust(SelectCompilationInputWindow(12000, std::nullopt, kWindowNow, m));
  ASSERT_TRUE(first.next_cursor);
  const CompilationCursor cursor = *first.next_cursor;
  EXPECT_EQ(first.inputs, std::vector<CompilationSourceInput>((*m.inputs).begin(), (*m.inputs).begin() + 1));
  EXPECT_EQ(cursor.manifest_hash, m.manifest_hash);
  EXPECT_EQ(cursor.source_watermark, m.source_watermark);
  EXPECT_EQ(cursor.next_input_index, 1);
  EXPECT_EQ(cursor.processed_tokens, 8000);
  EXPECT_EQ(cursor.expires_at, kWindowNow.UTC().Add(std::chrono::minutes(10)));
  EXPECT_EQ(cursor.expires_at.offset_seconds(), 0);
  EXPECT_EQ(cursor.cursor_hash, compilationCursorHash(cursor));

  // A three-window chain: the second cursor sums both earlier windows.
  const CompilationInputManifest three = WindowManifest({7, 5, 4});
  // With a budget of 8 no two neighbours fit (7 + 5 = 12, 5 + 4 = 9), so each window holds one
  // unit and the second cursor carries 7 + 5 = 12.
  auto w1 = WorldMust(SelectCompilationInputWindow(8, std::nullopt, kWindowNow, three));
  auto w2 = WorldMust(SelectCompilationInputWindow(8, w1.next_cursor, kWindowNow, three));
  ASSERT_TRUE(w2.next_cursor);
  EXPECT_EQ(w2.next_cursor->processed_tokens, 12);
  auto w3 = WorldMust(SelectCompilationInputWindow(8, w2.next_cursor, kWindowNow, three));
  EXPECT_FALSE(w3.partial);
  EXPECT_FALSE(w3.next_cursor.has_value()) << "nothing continues past the last window";

  const Time expiry = cursor.expires_at;
  // One second before the expiry still continues; the next check shows that the expiry itself does
  // not.
  EXPECT_TRUE(SelectCompilationInputWindow(12000, cursor, expiry.Add(-std::chrono::seconds(1)), m));
  const std::string refused = "compilation cursor is invalid, expired, or belongs to another manifest";
  EXPECT_EQ(SelectCompilationInputWindow(12000, cursor, expiry, m).error().Text(), refused);
  EXPECT_EQ(SelectCompilationInputWindow(12000, cursor, expiry.In(-5 * 3600), m).error().Text(), refused)
      << "the expiry is an instant, whatever the zone of now";

  struct Case {
    const char* name;
    void (*edit)(CompilationCursor&);
    // True recomputes the hash after the edit, so the refusal has to come from the check on that
    // field. False leaves the old hash, so the hash check must catch the edit.
    bool reseal;
  };
  // Index 3 equals the number of units in m, the first value out of range. The altered index 2 and
  // the extra token would pass the range checks, so only the stale hash gives them away.
  const Case cases[] = {
      {"index 0", [](CompilationCursor& c) { c.next_input_index = 0; }, true},
      {"index past the last unit", [](CompilationCursor& c) { c.next_input_index = 3; }, true},
      {"processed tokens 0", [](CompilationCursor& c) { c.processed_tokens = 0; }, true},
      {"another manifest", [](CompilationCursor& c) { c.manifest_hash = std::string(64, '9'); }, true},
      {"another watermark", [](CompilationCursor& c) { c.source_watermark = std::string(64, '9'); }, true},
      {"zero expiry", [](CompilationCursor& c) { c.expires_at = Time(); }, true},
      {"moved expiry", [](CompilationCursor& c) { c.expires_at = c.expires_at.Add(std::chrono::hours(1)); }, false},
      {"altered index", [](CompilationCursor& c) { c.next_input_index = 2; }, false},
      {"altered tokens", [](CompilationCursor& c) { c.processed_tokens += 1; }, false},
      {"altered hash", [](CompilationCursor& c) { c.cursor_hash[0] = c.cursor_hash[0] == 'a' ? 'b' : 'a'; }, false},
      {"upper-case hash", [](CompilationCursor& c) { c.cursor_hash = strings::ToUpper(c.cursor_hash); }, false},
  };
  for (const Case& c : cases) {
    // Each case edits its own copy, so no edit carries over to the next.
    CompilationCursor bad = cursor;
    c.edit(bad);
    if (c.reseal) bad.cursor_hash = compilationCursorHash(bad);
    EXPECT_EQ(validateCompilationCursor(kWindowNow, bad, m).Text(), refused) << c.name;
  }
}

TEST(CompilationWindow, UnsoundManifestsAndOversizedUnitsAreRefused) {
  const std::string unsound = "compilation manifest is invalid or has no usable input";
  EXPECT_EQ(SelectCompilationInputWindow(0, std::nullopt, kWindowNow, WindowManifest({})).error().Text(), unsound);
  // Changing an estimate after sealing leaves manifest_hash out of date, and that alone refuses
  // it.
  CompilationInputManifest altered = WindowManifest({1, 2});
  (*altered.inputs)[1].token_estimate = 3;
  EXPECT_EQ(SelectCompilationInputWindow(0, std::nullopt, kWindowNow, altered).error().Text(), unsound);
  CompilationInputManifest bad_watermark = WindowManifest({1});
  bad_watermark.source_watermark = "short";
  // Sealed again so that the malformed watermark, not a stale manifest hash, causes the refusal.
  bad_watermark.manifest_hash = compilationManifestHash(bad_watermark);
  EXPECT_EQ(SelectCompilationInputWindow(0, std::nullopt, kWindowNow, bad_watermark).error().Text(), unsound);
  EXPECT_EQ(SelectCompilationInputWindow(100, std::nullopt, kWindowNow, WindowManifest({101, 1})).error().Text(),
            "compilation token budget cannot fit the next verified input unit");
  // The first unit after a cursor must fit as well.
  const CompilationInputManifest m = WindowManifest({5, 50});
  // The window closes after the 5 because 5 + 50 is over 10. The 50 is then first in its own
  // window and can never fit, so the chain fails there instead of skipping it.
  auto first = WorldMust(SelectCompilationInputWindow(10, std::nullopt, kWindowNow, m));
  EXPECT_EQ(SelectCompilationInputWindow(10, first.next_cursor, kWindowNow, m).error().Text(),
            "compilation token budget cannot fit the next verified input unit");
}

TEST(CompilationWindow, TextReadsReturnTheVerifiedBytesTrimmed) {
  CompileWorld w;
  const std::string id = w.CaptureFile("  Padded text of the note.\n\n", "Padded");
  const std::string pic = w.CaptureAsset(w.StoreAsset("png", "image/png"), "Picture");
  CompilationManifestRequest r = WorldRequest({id, pic});
  // The picture becomes the second input, which the image case below borrows as a unit of the
  // wrong mode.
  r.vision = true;
  CompilationInputManifest m = WorldMust(w.Prepare(r));
  ASSERT_TRUE(m.inputs && m.inputs->size() == 2);
  const CompilationSourceInput unit = (*m.inputs)[0];
  EXPECT_EQ(WorldMust(ReadCompilationTextInput(w.service(), unit)), "Padded text of the note.");
  EXPECT_EQ(unit.content_hash, hashBytes("  Padded text of the note.\n\n")) << "the hash covers the untrimmed bytes";

  const std::string invalid = "compilation text input is invalid";
  const std::string moved = "compilation text input no longer matches canonical evidence";
  struct Case {
    const char* name;
    // A std::function rather than a plain function pointer, because some edits capture m or
    // other_snap.
    std::function<void(CompilationSourceInput&)> edit;
    std::string want;
  };
  // A second stored source with its own snapshot and span, so the mixed-up cases name records that
  // exist and fail on their links rather than on a missing record.
  Source other = WorldSource("other");
  Snapshot other_snap = WorldSnapshot(other, "Padded text of the note, elsewhere.");
  w.Put(other, {other_snap}, {WorldSpan(other_snap, "other-1", 0, 6)});
  // The cases expecting invalid break the unit's own shape, which is tested before the store is
  // read. Those expecting moved are well formed but disagree with the stored records or their
  // bytes.
  const Case cases[] = {
      {"an image unit", [&](CompilationSourceInput& u) { u = (*m.inputs)[1]; }, invalid},
      {"two evidence ids", [](CompilationSourceInput& u) { u.evidence_ids->push_back("x"); }, invalid},
      {"no evidence ids", [](CompilationSourceInput& u) { u.evidence_ids.reset(); }, invalid},
      {"short content hash", [](CompilationSourceInput& u) { u.content_hash.pop_back(); }, invalid},
      {"another source's snapshot", [&](CompilationSourceInput& u) { u.snapshot_id = other_snap.id; }, moved},
      {"a span of another snapshot", [](CompilationSourceInput& u) { u.evidence_ids = std::vector<std::string>{"other-1"}; }, moved},
      {"an altered content hash", [](CompilationSourceInput& u) { u.content_hash = std::string(64, 'c'); }, moved},
      {"another source id", [](CompilationSourceInput& u) { u.source_id = "other"; }, moved},
  };
  for (const Case& c : cases) {
    CompilationSourceInput u = unit;
    c.edit(u);
    auto got = ReadCompilationTextInput(w.service(), u);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
  }
  // A failed lookup keeps its own not-found error instead of becoming one of the two fixed
  // messages.
  CompilationSourceInput gone = unit;
  gone.snapshot_id = "snapshot-missing";
  EXPECT_TRUE(isNotFound(ReadCompilationTextInput(w.service(), gone).error()));

  // A unit that names what a deletion hides reads nothing, whichever id it is.
  for (const std::string& hidden : {unit.source_id, unit.snapshot_id, unit.evidence_ids->front()}) {
    // A new world for each id, so that a barrier set in an earlier round cannot be what refuses
    // the read.
    CompileWorld fresh;
    const std::string again = fresh.CaptureFile("  Padded text of the note.\n\n", "Padded");
    // The unit was prepared in the first world; equal ids are what let it name the same records in
    // this one.
    ASSERT_EQ(again, unit.source_id) << "ids are made from content";
    fresh.Block({hidden});
    auto got = ReadCompilationTextInput(fresh.service(), unit);
    ASSERT_FALSE(got.has_value()) << hidden;
    // The message must name the hidden id itself, which shows that each of the three ids is
    // checked.
    EXPECT_EQ(got.error().Text(), Sprintf("knowledge object %s is behind an active deletion barrier", hidden));
  }
}

}  // namespace
}  // namespace kestrune::knowledge::compile
