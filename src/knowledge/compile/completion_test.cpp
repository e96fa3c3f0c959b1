// The completion of a manifest's sources by the commit of the run that ends it.
#include <gtest/gtest.h>

#include "knowledge/compile/runs.h"
#include "knowledge/compile/runs_test_world.h"

namespace kestrune::knowledge::compile {
namespace {

using testing::RunUpdateFor;
using testing::RunWorld;
using testing::WorldMust;
using testing::WorldSnapshot;
using testing::WorldSource;
using testing::WorldSpan;

// The error may only be read when the result holds no value, so a success becomes the text "no
// error"; a comparison with an expected message then fails readably instead of reading an absent
// error.
std::string CompletionErrorText(const Result<KnowledgeCompilationRun>& got) {
  return got ? std::string("no error") : got.error().Text();
}

// A conversation of two turns (two units) and a file (one unit), in two windows:
// the first unit alone, then the other two.
struct TwoWindows {
  std::string conversation, file;
  CompilationInputManifest manifest;
  CompilationInputWindow first, second;
};
// Builds the shared input of the first two tests. The order of the inputs matters to them:
// positions 0 and 1 are the turns of the conversation and position 2 is the file, so they read the
// expected snapshot ids from inputs 0 and 2.
TwoWindows CompletionTwoWindows(RunWorld& w) {
  TwoWindows t;
  t.conversation = w.CaptureConversation("Planning", {"When do we ship the release?", "On Friday."}).source_id;
  t.file = w.CaptureFile("A file note about the release.", "Release");
  t.manifest = w.Manifest({t.conversation, t.file});
  EXPECT_EQ(t.manifest.inputs->size(), 3u);
  // The budget is exactly the estimate of the first input, so the window closes after one unit.
  // The second window starts at the cursor the first one returned and passes 0 as its budget; that
  // it still reaches the end is what the partial check below confirms.
  t.first = w.Window(t.manifest, (*t.manifest.inputs)[0].token_estimate);
  t.second = w.Window(t.manifest, 0, t.first.next_cursor);
  EXPECT_EQ(t.first.end_index, 1);
  EXPECT_FALSE(t.second.partial);
  return t;
}

// Takes a prepared run through "validating" to "committed". The update is built from the run that
// MoveTo returned, not from the one passed in, so it matches the stored state. A window that is
// not the last must pass its next cursor; the default of none fits the window that ends the
// manifest.
KnowledgeCompilationRun CompletionCommit(RunWorld& w, KnowledgeCompilationRun run,
                                         const std::optional<CompilationCursor>& cursor = std::nullopt) {
  run = w.MoveTo(std::move(run), "validating");
  return WorldMust(w.Move(run, "committed", RunUpdateFor("committed", run, cursor)));
}

TEST(CompilationCompletion, SourcesCompleteOnlyWhenEveryWindowCommitted) {
  RunWorld w;
  const TwoWindows t = CompletionTwoWindows(w);
  const Source conversation = w.Get<Source>("source", t.conversation);
  const Source file = w.Get<Source>("source", t.file);
  // Whole records are compared, so a write that changed only a timestamp or a coverage count would
  // show too.
  auto unchanged = [&](const char* when) {
    EXPECT_EQ(w.Get<Source>("source", t.conversation), conversation) << when;
    EXPECT_EQ(w.Get<Source>("source", t.file), file) << when;
  };

  // Two runs over the first window exist before the last window commits, one still validating and
  // one failed. Neither may count as having compiled position 0.
  KnowledgeCompilationRun pending = w.MoveTo(WorldMust(w.PrepareRun(t.manifest, t.first)), "validating");
  KnowledgeCompilationRun failed = w.MoveTo(WorldMust(w.PrepareRun(t.manifest, t.first)), "failed");
  CompletionCommit(w, WorldMust(w.PrepareRun(t.manifest, t.second)));
  unchanged("the last window committed while the first is validating or failed");
  // The single mutation is the run itself: its commit wrote no source.
  EXPECT_EQ(w.LastManifest().mutations.size(), 1u);

  // With this commit all three positions are covered by committed runs, yet the sources stay as
  // they were, because completion is tied to a run that reaches the end of the manifest.
  KnowledgeCompilationRun first = WorldMust(w.Move(pending, "committed", RunUpdateFor("committed", pending, t.first.next_cursor)));
  unchanged("a run of an earlier window never completes the manifest");

  // A second run over the last window is needed to complete the sources. It finds position 0
  // committed by now and positions 1 and 2 in its own window.
  KnowledgeCompilationRun last = CompletionCommit(w, WorldMust(w.PrepareRun(t.manifest, t.second)));
  const Source done_conversation = w.Get<Source>("source", t.conversation);
  const Source done_file = w.Get<Source>("source", t.file);
  EXPECT_EQ(done_conversation.processing_status, "compiled");
  EXPECT_EQ(done_conversation.last_compiled_snapshot_id, (*t.manifest.inputs)[0].snapshot_id);
  // The third number counts compiled units. Position 1 was committed by two runs, the early one
  // and this one, and still counts once: the conversation has 2 compiled units, not 3, and the
  // file below has 1, not 2.
  EXPECT_EQ(done_conversation.coverage, (SourceCoverage{2, 1, 2, {}}));
  // The completion takes its time from the run, so the run and its sources carry the same
  // timestamp.
  EXPECT_EQ(done_conversation.updated_at, last.updated_at);
  EXPECT_EQ(done_file.processing_status, "compiled");
  EXPECT_EQ(done_file.last_compiled_snapshot_id, (*t.manifest.inputs)[2].snapshot_id);
  EXPECT_EQ(done_file.coverage, (SourceCoverage{1, 1, 1, {}}));

  // One commit: the run first, then the sources in id order.
  const knowledge::detail::commitManifest commit = w.LastManifest();
  std::vector<std::string> written;
  for (const auto& m : commit.mutations) written.push_back(m.type + "/" + m.id);
  std::vector<std::string> sources = {t.conversation, t.file};
  // The ids come from the captures, so which of the two sorts first is not known here.
  std::ranges::sort(sources);
  EXPECT_EQ(written, (std::vector<std::string>{"compilation_run/" + last.id, "source/" + sources[0],
                                               "source/" + sources[1]}));
  EXPECT_EQ(w.StoredRun(first.id).state, "committed");
  EXPECT_EQ(w.StoredRun(failed.id).state, "failed");
}

TEST(CompilationCompletion, RunsThatDisagreeAboutAPositionStopTheCommit) {
  RunWorld w;
  const TwoWindows t = CompletionTwoWindows(w);
  // The first window is committed normally, so without the forged run the last commit would have
  // everything it needs to complete the sources.
  KnowledgeCompilationRun first = CompletionCommit(w, WorldMust(w.PrepareRun(t.manifest, t.first)), t.first.next_cursor);
  // A committed run of the same manifest that says another thing of its first input,
  // as a restored backup could hold one.
  KnowledgeCompilationRun forged = first;
  forged.id = "compilation-forged";
  // A difference of one token in one input is enough: two committed runs of a manifest must
  // describe a position identically.
  forged.inputs[0].token_estimate += 1;
  // Saved straight into the store, past the checks that a move between run states goes through.
  WorldMust(w.store().Save(w.ctx(), "", "forged run", "compilation_run", forged.id, forged));

  KnowledgeCompilationRun last = w.MoveTo(WorldMust(w.PrepareRun(t.manifest, t.second)), "validating");
  EXPECT_EQ(CompletionErrorText(w.Move(last, "committed", RunUpdateFor("committed", last))),
            "compilation runs disagree about an exact manifest input");
  // The refusal leaves the stored run equal to the copy taken before the move, still in
  // "validating".
  EXPECT_EQ(w.StoredRun(last.id), last);
}

TEST(CompilationCompletion, SourcesThatMovedOnAreLeftAlone) {
  RunWorld w;
  // Stores a source with one snapshot and one span over its whole content. By default its coverage
  // says one unit in all and none compiled, so one committed unit completes it.
  auto put = [&](const std::string& id, SourceCoverage coverage = {1, 1, 0, {}}) {
    Source s = WorldSource(id);
    s.coverage = coverage;
    Snapshot snap = WorldSnapshot(s, "Words of " + id + ".");
    w.Put(s, {snap}, {WorldSpan(snap, id + "-e1", 0, static_cast<int64_t>(snap.content.size()))});
  };
  put("a-plain");
  put("b-resnapshot");
  put("c-blocked");
  // This source claims five units while its snapshot has a single span, so committing the manifest
  // cannot finish it.
  put("d-wide", {5, 5, 0, {}});
  const std::string image = w.CaptureAsset(w.StoreAsset("png one", "image/png"), "Picture");
  const CompilationInputManifest m = w.Manifest({"a-plain", "b-resnapshot", "c-blocked", "d-wide", image});
  // One window holds the whole manifest, so this run alone both starts and ends it. The run is
  // already validating when the sources change below, so only the commit itself can notice the
  // changes.
  KnowledgeCompilationRun run = w.MoveTo(WorldMust(w.PrepareRun(m, w.Window(m))), "validating");

  const ManagedSourceAsset replacement = w.StoreAsset("png two", "image/png");
  w.EditSource(image, [&](Source& s) { s.managed_asset = replacement; });
  Source resnapshot = w.Get<Source>("source", "b-resnapshot");
  w.Put(resnapshot, {WorldSnapshot(resnapshot, "Newer words.", 2)}, {});
  w.Block({"c-blocked"});
  // These copies are taken after the edits and before the commit, so a difference found later can
  // only come from the commit.
  const Source image_before = w.Get<Source>("source", image);
  const Source resnapshot_before = w.Get<Source>("source", "b-resnapshot");
  const Source blocked_before = w.Get<Source>("source", "c-blocked");
  const Source wide_before = w.Get<Source>("source", "d-wide");

  run = WorldMust(w.Move(run, "committed", RunUpdateFor("committed", run)));
  const Source plain = w.Get<Source>("source", "a-plain");
  EXPECT_EQ(plain.processing_status, "compiled");
  EXPECT_EQ(plain.coverage, (SourceCoverage{1, 1, 1, {}}));
  EXPECT_EQ(w.Get<Source>("source", image), image_before) << "a replaced asset";
  EXPECT_EQ(w.Get<Source>("source", "b-resnapshot"), resnapshot_before) << "a newer snapshot";
  EXPECT_EQ(w.Get<Source>("source", "c-blocked"), blocked_before) << "a blocked source";
  // Partial progress is recorded without completing the source: compiled units go from 0 to 1 of
  // 5, so the time moves to that of the run, while the status and the last compiled snapshot keep
  // their values.
  Source wide = w.Get<Source>("source", "d-wide");
  EXPECT_EQ(wide.coverage, (SourceCoverage{5, 5, 1, {}}));
  EXPECT_EQ(wide.processing_status, wide_before.processing_status);
  EXPECT_EQ(wide.last_compiled_snapshot_id, "");
  EXPECT_EQ(wide.updated_at, run.updated_at);
}

// The store keeps a source while a run names it, so a committing run meets a vanished
// source only through a run of its own making; the completion then fails on the read.
TEST(CompilationCompletion, ADeletedSourceFailsTheCommit) {
  RunWorld w;
  Source s = WorldSource("gone");
  Snapshot snap = WorldSnapshot(s, "Soon deleted.");
  // 13 is the length in bytes of the snapshot's text, so the span covers all of it.
  EvidenceSpan span = WorldSpan(snap, "gone-e1", 0, 13);
  w.Put(s, {snap}, {span});
  const CompilationInputManifest m = w.Manifest({"gone"});
  KnowledgeCompilationRun run = w.MoveTo(WorldMust(w.PrepareRun(m, w.Window(m))), "validating");
  CommitRequest purge;
  // Span, snapshot and source go in one request, so none of them is left pointing at the source.
  // What still names it is the run, and the store refuses the whole commit.
  purge.mutations = {WorldMust(NewPurge("evidence_span", span.id)), WorldMust(NewPurge("snapshot", snap.id)),
                     WorldMust(NewPurge("source", s.id))};
  auto refused = w.store().Commit(w.ctx(), purge);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Text().find("references missing source/gone"), std::string::npos) << refused.error().Text();

  // This copy never enters the store, which would refuse its reference. Inputs and source ids are
  // renamed together so that the run agrees with itself and only the read of the source can fail.
  KnowledgeCompilationRun unstored = run;
  unstored.id = "compilation-unstored";
  for (CompilationSourceInput& in : unstored.inputs) in.source_id = "never-stored";
  unstored.source_ids = std::vector<std::string>{"never-stored"};
  // The completion is called directly, since no stored run can reach this state. It returns its
  // mutations or an error to the caller, so the real run is untouched by the failure.
  auto got = compilationSourceCompletionMutations(w.service(), w.clock().Now(), unstored);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(isNotFound(got.error())) << got.error().Text();
  // The real run still commits, which also shows that the refused purge removed nothing.
  EXPECT_TRUE(w.Move(run, "committed", RunUpdateFor("committed", run)));
}

}  // namespace
}  // namespace kestrune::knowledge::compile
