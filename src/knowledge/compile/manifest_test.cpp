/*
 * Checks manifest preparation, its helper functions and the staleness check. Most tests put
 * sources, snapshots and spans into a CompileWorld store, prepare a manifest from a request, and
 * compare its sources, units, unavailable entries or error text. Others call a helper directly
 * with records built by hand, for states or orders that the store would not hand over. Messages
 * and JSON are compared as whole texts, so rewording an error or moving a key fails here. The
 * listings hook is shared by the whole process, so the test that sets it must clear it again.
 */
#include "knowledge/compile/manifest.h"

#include <gtest/gtest.h>

#include <fstream>

#include "knowledge/compile/compile_test_world.h"
#include "knowledge/token_budget.h"

namespace kestrune::knowledge::compile {
namespace {

using testing::CompileWorld;
using testing::WorldMust;
using testing::WorldRequest;
using testing::WorldSnapshot;
using testing::WorldSource;
using testing::WorldSpan;

// Writes each unit as source#index/count:mode, so a single comparison covers order, numbering and
// mode. A manifest without inputs gives an empty list, as the optional must not be dereferenced
// then.
std::vector<std::string> ManifestUnitIDs(const CompilationInputManifest& m) {
  std::vector<std::string> out;
  if (!m.inputs) return out;
  for (const CompilationSourceInput& in : *m.inputs) {
    out.push_back(Sprintf("%s#%d/%d:%s", in.source_id, in.unit_index, in.unit_count, in.mode));
  }
  return out;
}

// Turns a success into a text too, so a test that expects a refusal shows a readable difference
// instead of asking a value for its error.
std::string ManifestErrorText(const Result<CompilationInputManifest>& got) {
  return got ? std::string("no error") : got.error().Text();
}

// Puts one source per edge case into a single request, so the test also shows that a source
// without units does not disturb the order or numbering of its neighbours.
TEST(CompilationManifest, SourceListsAndUnitsFollowEveryEdge) {
  CompileWorld w;
  const std::string file = w.CaptureFile("Alpha beta gamma.");
  // Every span aggregate: compiled from the aggregate spans.
  Source agg = WorldSource("agg");
  Snapshot agg_snap = WorldSnapshot(agg, "first part. second part.");
  // The span starting at byte 12 is stored before the one starting at 0, yet agg-e1 must become
  // unit 0.
  w.Put(agg, {agg_snap}, {WorldSpan(agg_snap, "agg-e2", 12, 24, true), WorldSpan(agg_snap, "agg-e1", 0, 11, true)});
  // A span of blanks between two others: no unit, and the indices stay consecutive.
  Source gap = WorldSource("gap");
  Snapshot gap_snap = WorldSnapshot(gap, "alpha   beta");
  // Bytes 5 to 8 are the three blanks. gap-3 therefore becomes unit 1 of 2, not unit 2 of 3.
  w.Put(gap, {gap_snap},
        {WorldSpan(gap_snap, "gap-1", 0, 5), WorldSpan(gap_snap, "gap-2", 5, 8), WorldSpan(gap_snap, "gap-3", 8, 12)});
  // Reliable text that yields no unit, with and without an image to fall back on.
  Source blank = WorldSource("blank");
  // The snapshot's text is not blank as a whole, but its one span covers bytes 3 to 6, which are
  // all spaces.
  Snapshot blank_snap = WorldSnapshot(blank, "abc   ");
  w.Put(blank, {blank_snap}, {WorldSpan(blank_snap, "blank-1", 3, 6)});
  Source pictured = WorldSource("pictured");
  // With an image asset and vision on, the same blank span leads to an image unit instead of an
  // unavailable entry.
  pictured.managed_asset = w.StoreAsset("png bytes", "image/png");
  Snapshot pictured_snap = WorldSnapshot(pictured, "abc   ");
  w.Put(pictured, {pictured_snap}, {WorldSpan(pictured_snap, "pictured-1", 3, 6)});
  // A PDF whose text is reliable needs no rendered pages.
  Source pdf = WorldSource("pdf-text", "pdf");
  pdf.managed_asset = w.StoreAsset("%PDF-1.7 bytes", "application/pdf");
  Snapshot pdf_snap = WorldSnapshot(pdf, "A readable page of extracted text.");
  w.Put(pdf, {pdf_snap}, {WorldSpan(pdf_snap, "pdf-1", 0, 34)});
  // A source without any snapshot.
  Source bare = WorldSource("bare");
  w.Put(bare, {}, {});

  // Nine ids become seven sources: they are trimmed, the empty one is dropped, and the second agg
  // counts as a repeat of the first. The first appearance fixes the order.
  CompilationManifestRequest request =
      WorldRequest({" agg", "", "gap", "agg ", "blank", "pictured", "pdf-text", "bare", file});
  request.vision = true;
  // A well-formed page of a source outside the request neither fails preparation nor shows up in
  // the result.
  request.rendered_pdf_pages = {{"elsewhere", 1, "image/png", 10, std::string(64, 'c')}};
  CompilationInputManifest m = WorldMust(w.Prepare(request));
  EXPECT_EQ(m.source_ids, (std::vector<std::string>{"agg", "gap", "blank", "pictured", "pdf-text", "bare", file}));
  EXPECT_EQ(ManifestUnitIDs(m), (std::vector<std::string>{"agg#0/2:text", "agg#1/2:text", "gap#0/2:text",
                                                           "gap#1/2:text", "pictured#0/1:image", "pdf-text#0/1:text",
                                                           file + "#0/1:text"}));
  // Both inputs and evidence_ids are optional, hence the two dereferences. Index 3 is the second
  // unit of gap, after two units of agg and one of gap.
  EXPECT_EQ(*(*m.inputs)[0].evidence_ids, std::vector<std::string>{"agg-e1"});
  EXPECT_EQ(*(*m.inputs)[3].evidence_ids, std::vector<std::string>{"gap-3"});
  EXPECT_EQ(m.unavailable, (std::vector<CompilationUnavailableInput>{
                               {.source_id = "blank", .title = "Title of blank", .reason_code = "no_reliable_input"},
                               {.source_id = "bare", .title = "Title of bare", .reason_code = "snapshot_unavailable"}}));
  // Preparation commits nothing, so the store still stands at the sequence the manifest recorded.
  EXPECT_EQ(m.canonical_sequence, w.store().Status().sequence);
  EXPECT_EQ(m.manifest_hash, compilationManifestHash(m));

  // Blank ids stand for automatic selection; a source with only a snapshot-less
  // entry makes a manifest without inputs, written as null.
  CompilationInputManifest automatic = WorldMust(w.Prepare(WorldRequest({"", "  "})));
  // Seven sources are stored and bare is left out. The source named blank is still chosen:
  // selection looks for a snapshot, not for units it might yield.
  EXPECT_EQ(automatic.source_ids.size(), 6u) << "all but the source without a snapshot";
  CompilationInputManifest empty = WorldMust(w.Prepare(WorldRequest({"bare"})));
  EXPECT_FALSE(empty.inputs.has_value());
  EXPECT_NE(EncodeRecord(empty).find("\"inputs\":null"), std::string::npos) << EncodeRecord(empty);
  EXPECT_EQ(EncodeRecord(empty).find("workspaceRoot"), std::string::npos);
}

// Follows one scanned PDF from waiting for pages to having them, then adds one bad page at a time
// to a list that was accepted.
TEST(CompilationManifest, RenderedPagesAreCheckedWholeAndOnlyForPDFsThatNeedThem) {
  CompileWorld w;
  const std::string scan = w.CaptureAsset(w.StoreAsset("%PDF-1.4 scanned", "application/pdf"), "Scan", "pdf");
  const std::string digest(64, 'd');
  CompilationManifestRequest request = WorldRequest({scan});
  // Vision is on, so the reason reported below can be the missing pages and not the model.
  request.vision = true;
  CompilationInputManifest waiting = WorldMust(w.Prepare(request));
  ASSERT_EQ(waiting.unavailable.size(), 1u);
  EXPECT_EQ(waiting.unavailable[0].reason_code, "pdf_renderer_unavailable");

  // The entries are untidy on purpose: a padded id, a padded upper-case media type, and page 2
  // ahead of page 1. After normalising, page 1 is unit 0 and page 2 is unit 1.
  request.rendered_pdf_pages = {{" " + scan, 2, " IMAGE/PNG ", 200, digest}, {scan, 1, "image/png", 100, digest}};
  CompilationInputManifest rendered = WorldMust(w.Prepare(request));
  ASSERT_TRUE(rendered.inputs && rendered.inputs->size() == 2);
  const CompilationSourceInput& p1 = (*rendered.inputs)[0];
  const CompilationSourceInput& p2 = (*rendered.inputs)[1];
  EXPECT_EQ(p1.page, 1);
  EXPECT_EQ(p1.structure_path, "pdf/page/1");
  EXPECT_EQ(p1.byte_size, 100);
  EXPECT_EQ(p2.unit_index, 1);
  EXPECT_EQ(p2.unit_count, 2);
  EXPECT_EQ(p2.media_type, "image/png");
  // A page costs the fixed kImageUnitTokens, whatever its byte size; this one has 200 bytes.
  EXPECT_EQ(p2.token_estimate, 1024);

  struct Case {
    const char* name;
    CompilationRenderedPDFPage page;
  };
  // The first case repeats page 1 with a size of 5 instead of 100: source and page number make a
  // repeat, even when the rest differs. The other cases each break one field.
  const Case bad[] = {
      {"the same page twice", {scan, 1, "image/png", 5, digest}},
      {"unsafe source id", {"../x", 3, "image/png", 5, digest}},
      {"page 0", {scan, 0, "image/png", 5, digest}},
      {"not png", {scan, 3, "image/jpeg", 5, digest}},
      {"empty image", {scan, 3, "image/png", 0, digest}},
      {"image over 16 MiB", {scan, 3, "image/png", 16 * 1024 * 1024 + 1, digest}},
      {"short digest", {scan, 3, "image/png", 5, std::string(63, 'd')}},
  };
  for (const Case& c : bad) {
    CompilationManifestRequest r = request;
    // The two good pages stay in the list, so the refusal shows that one bad entry fails all of
    // them.
    r.rendered_pdf_pages.push_back(c.page);
    EXPECT_EQ(ManifestErrorText(w.Prepare(r)), "rendered PDF page metadata is invalid") << c.name;
  }
  // The limit is inclusive: 16777216 bytes pass here, and one byte more was refused above.
  request.rendered_pdf_pages = {{scan, 1, "image/png", 16 * 1024 * 1024, digest}};
  EXPECT_TRUE(w.Prepare(request)) << "a page of exactly 16 MiB is accepted";
}

// Compares whole units, so a field that a mode should leave unset, such as page on a text unit,
// fails the test when it is filled.
TEST(CompilationManifest, EachModeFillsItsUnitFieldByField) {
  CompileWorld w;
  // The mixed-case type must still be recognised as an image. The expected unit takes its type
  // from the asset record instead of spelling it out.
  const ManagedSourceAsset image = w.StoreAsset("gif bytes", "Image/GIF");
  const ManagedSourceAsset pdf = w.StoreAsset("%PDF-1.5 pdf", "application/pdf");
  const std::string text = w.CaptureFile("  Some notes to compile.  ", "Text");
  const std::string pic = w.CaptureAsset(image, "Picture");
  const std::string scan = w.CaptureAsset(pdf, "Scan", "pdf");
  const Source text_source = w.Get<Source>("source", text);
  const Source pic_source = w.Get<Source>("source", pic);
  const std::string text_snapshot = text_source.last_compiled_snapshot_id;
  auto snapshots = WorldMust(listDecoded<Snapshot>(w.store(), "snapshot"));
  auto latest = latestCompilationSnapshots(snapshots, {});
  auto spans = WorldMust(listDecoded<EvidenceSpan>(w.store(), "evidence_span"));
  // Finds the first span of the source's latest snapshot. When there is none, the empty span
  // returned makes the comparison below fail on its ids.
  auto span_of = [&](const std::string& source) {
    for (const EvidenceSpan& e : spans)
      if (e.snapshot_id == latest.at(source).id) return e;
    return EvidenceSpan{};
  };
  const std::string digest(64, 'e');

  CompilationManifestRequest with_vision = WorldRequest({text, pic, scan});
  with_vision.vision = true;
  // Page 4 is the only page supplied, which keeps page number and unit index apart: the unit is 0
  // of 1 and its path is pdf/page/4.
  with_vision.rendered_pdf_pages = {{scan, 4, "image/png", 321, digest}};
  CompilationInputManifest m = WorldMust(w.Prepare(with_vision));
  ASSERT_TRUE(m.inputs && m.inputs->size() == 3) << EncodeRecord(m);
  const EvidenceSpan text_span = span_of(text);
  CompilationSourceInput want_text;
  want_text.source_id = text;
  want_text.snapshot_id = latest.at(text).id;
  want_text.evidence_ids = std::vector<std::string>{text_span.id};
  want_text.mode = "text";
  want_text.unit_index = 0;
  want_text.unit_count = 1;
  want_text.content_hash = text_span.span_hash;
  want_text.media_type = "text/plain";
  want_text.byte_size = text_span.end - text_span.start;
  // The estimate is made over the text without its surrounding blanks, while the byte size above
  // is simply the span's end minus its start.
  want_text.token_estimate = estimateKnowledgeTokens("Some notes to compile.");
  EXPECT_EQ((*m.inputs)[0], want_text);
  // Capturing a file does not mark it as compiled; the field was read before the manifest was
  // prepared.
  EXPECT_TRUE(text_snapshot.empty());
  CompilationSourceInput want_image;
  want_image.source_id = pic;
  want_image.snapshot_id = latest.at(pic).id;
  want_image.evidence_ids = std::vector<std::string>{span_of(pic).id};
  want_image.mode = "image";
  want_image.unit_index = 0;
  want_image.unit_count = 1;
  // An image unit is identified by the digest of its asset, where a text unit uses the hash of its
  // span.
  want_image.content_hash = image.content_digest;
  want_image.asset_id = image.id;
  want_image.media_type = image.media_type;
  want_image.byte_size = image.byte_size;
  want_image.token_estimate = 1024;
  EXPECT_EQ((*m.inputs)[1], want_image);
  EXPECT_EQ(pic_source.managed_asset->id, image.id);
  CompilationSourceInput want_page;
  want_page.source_id = scan;
  want_page.snapshot_id = latest.at(scan).id;
  want_page.evidence_ids = std::vector<std::string>{span_of(scan).id};
  want_page.mode = "rendered_pdf_page";
  want_page.unit_index = 0;
  want_page.unit_count = 1;
  want_page.page = 4;
  want_page.structure_path = "pdf/page/4";
  // The hash is that of the rendered page, while asset_id names the PDF it came from and the
  // evidence ids come from the PDF's snapshot.
  want_page.content_hash = digest;
  want_page.asset_id = pdf.id;
  want_page.media_type = "image/png";
  want_page.byte_size = 321;
  want_page.token_estimate = 1024;
  EXPECT_EQ((*m.inputs)[2], want_page);

  // Without vision neither the image nor the PDF yields a unit; a text unit of a
  // source with an asset names the asset.
  CompilationManifestRequest blind = with_vision;
  // The rendered page stays in the request, so the PDF's reason shows that lacking vision
  // outweighs having a page.
  blind.vision = false;
  CompilationInputManifest b = WorldMust(w.Prepare(blind));
  EXPECT_EQ(ManifestUnitIDs(b), std::vector<std::string>{text + "#0/1:text"});
  ASSERT_EQ(b.unavailable.size(), 2u);
  EXPECT_EQ(b.unavailable[0].reason_code, "vision_unavailable");
  EXPECT_EQ(b.unavailable[1].reason_code, "vision_unavailable");
  w.EditSource(text, [&](Source& s) { s.managed_asset = image; });
  CompilationInputManifest named = WorldMust(w.Prepare(WorldRequest({text})));
  EXPECT_EQ((*named.inputs)[0].asset_id, image.id);
}

// Calls the helper directly, because the last tie depends on the order of the list passed in.
TEST(CompilationManifest, LatestSnapshotsGoByVersionThenObservationThenListing) {
  const Source s = WorldSource("s");
  const Time early = Time::Date(2026, 1, 1, 0, 0, 0, 0);
  const Time late = Time::Date(2026, 2, 1, 0, 0, 0, 0);
  // Version 1 gets the later observation time, so the first check proves that version counts
  // before time.
  Snapshot v1 = WorldSnapshot(s, "one", 1, late);
  Snapshot v2_early = WorldSnapshot(s, "two early", 2, early);
  v2_early.id = "a-v2-early";
  Snapshot v2_late = WorldSnapshot(s, "two late", 2, late);
  v2_late.id = "b-v2-late";
  Snapshot v2_late_too = WorldSnapshot(s, "two late too", 2, late);
  v2_late_too.id = "c-v2-late";
  EXPECT_EQ(latestCompilationSnapshots(std::vector{v1, v2_early}, {}).at("s").id, "a-v2-early");
  EXPECT_EQ(latestCompilationSnapshots(std::vector{v2_early, v2_late, v1}, {}).at("s").id, "b-v2-late");
  // The two snapshots tie on version and time. The first in the list wins although its id sorts
  // last, so ids play no part.
  EXPECT_EQ(latestCompilationSnapshots(std::vector{v2_late_too, v2_late}, {}).at("s").id, "c-v2-late");
  // The blocked set holds snapshot ids as well as source ids. Blocking one snapshot falls back to
  // version 1; blocking the source leaves it without an entry.
  EXPECT_EQ(latestCompilationSnapshots(std::vector{v2_late, v1}, {"b-v2-late"}).at("s").id, v1.id);
  EXPECT_TRUE(latestCompilationSnapshots(std::vector{v2_late, v1}, {"s"}).empty());
}

// The store refuses to hold a span whose bytes do not match its hash, so the check is
// met here with spans as a damaged store could hand them over.
TEST(CompilationManifest, AnAlteredSpanFailsItsSourceByName) {
  Source s = WorldSource("forged");
  Snapshot snap = WorldSnapshot(s, "true words here");
  EvidenceSpan good = WorldSpan(snap, "forged-1", 0, 4);
  EvidenceSpan bad = WorldSpan(snap, "forged-2", 5, 10);
  // The range still covers the word at bytes 5 to 10, but the hash belongs to other text.
  bad.span_hash = hashBytes("other");
  EvidenceSpan outside = WorldSpan(snap, "forged-3", 5, 10);
  // The text has 15 bytes, so an end of 99 must be refused by the range check.
  outside.end = 99;
  EvidenceSpan empty = WorldSpan(snap, "forged-4", 5, 10);
  // Start and end are both 5, which makes a span of no bytes; it is an error, not a blank span to
  // skip.
  empty.end = 5;
  for (const EvidenceSpan& broken : {bad, outside, empty}) {
    CompilationInputManifest m;
    // The good span comes first, so appending units one by one would leave one behind when the
    // second span fails.
    auto got = appendCompilationTextInputs(m, std::vector{good, broken}, s, snap);
    ASSERT_FALSE(got.has_value()) << broken.id;
    EXPECT_EQ(got.error().Text(), Sprintf("compilation evidence %s failed canonical verification", broken.id));
    EXPECT_FALSE(m.inputs.has_value()) << "nothing of the source is appended";
  }
}

// Covers refusals that concern the request or the store as a whole, not a particular source.
TEST(CompilationManifest, IdentityAndStoreRefusals) {
  CompileWorld w;
  // With something to compile in the store, a refusal cannot come from an empty selection.
  w.CaptureFile("Something to compile.");
  struct Case {
    const char* name;
    void (*edit)(CompilationManifestRequest&);
  };
  const Case cases[] = {
      {"blank provider", [](CompilationManifestRequest& r) { r.provider = " "; }},
      {"blank model", [](CompilationManifestRequest& r) { r.model = ""; }},
      {"blank modelRef", [](CompilationManifestRequest& r) { r.model_ref = "\t"; }},
      {"63-digit fingerprint", [](CompilationManifestRequest& r) { r.config_fingerprint.pop_back(); }},
      {"padded fingerprint", [](CompilationManifestRequest& r) { r.config_fingerprint = " " + r.config_fingerprint; }},
      {"prompt hash not hex", [](CompilationManifestRequest& r) { r.prompt_hash = std::string(64, 'g'); }},
      {"epoch 0", [](CompilationManifestRequest& r) { r.policy_epoch = 0; }},
  };
  // Each case spoils one field of a fresh request, and all share one message. Hashes are not
  // trimmed: a leading space makes 65 characters and is refused.
  for (const Case& c : cases) {
    CompilationManifestRequest r = WorldRequest();
    c.edit(r);
    EXPECT_EQ(ManifestErrorText(w.Prepare(r)),
              "compilation manifest requires exact model, configuration, policy, and prompt identity")
        << c.name;
  }
  CompilationManifestRequest upper = WorldRequest();
  upper.config_fingerprint = std::string(64, 'F');
  EXPECT_TRUE(w.Prepare(upper)) << "either letter case is a fingerprint";

  // A damaged object file makes the store read-only.
  w.AddGrant(2);
  // The path has to be looked up while the grant can still be read from the store.
  const std::string damaged = w.store().objectPath(WorldMust(w.store().Get("policy_grant", "grant-2")).object_hash);
  w.ReopenWorld();
  // The file's new content no longer matches the hash it is stored under. The second reopening
  // makes the store read it again.
  std::ofstream(damaged, std::ios::binary | std::ios::trunc) << "{}";
  w.ReopenWorld();
  // Stops here if the damage went unnoticed, as the message below would then be about something
  // else.
  ASSERT_TRUE(w.store().Status().read_only);
  EXPECT_EQ(ManifestErrorText(w.Prepare(WorldRequest())), "compilation manifest requires a writable canonical store");
}

// A source named by id is refused with an error that carries its id, where automatic selection
// would pass over unsuitable ones.
TEST(CompilationManifest, NamedSourcesAreRefusedByName) {
  CompileWorld w;
  Source other = WorldSource("other-project");
  other.project_ids = {"p2"};
  Snapshot other_snap = WorldSnapshot(other, "x");
  w.Put(other, {other_snap}, {WorldSpan(other_snap, "o-1", 0, 1)});
  Source closed = WorldSource("closed");
  // This source also lacks a snapshot, yet the result is a refusal and not a snapshot_unavailable
  // entry: authorisation is settled first.
  closed.authorized_ops = {"read"};
  w.Put(closed, {}, {});
  Source hidden = WorldSource("hidden");
  w.Put(hidden, {}, {});
  // A blocked source gets the same message as a missing one.
  w.Block({"hidden"});
  struct Case {
    std::string id;
    std::string project;
    std::string want;
  };
  const Case cases[] = {
      {"missing", "", "compilation source missing is unavailable"},
      {"hidden", "", "compilation source hidden is unavailable"},
      {"other-project", "p1", "compilation source other-project is outside the selected project"},
      {"closed", "", "compilation source closed is not authorized"},
  };
  for (const Case& c : cases) {
    CompilationManifestRequest r = WorldRequest({c.id});
    r.project_id = c.project;
    EXPECT_EQ(ManifestErrorText(w.Prepare(r)), c.want) << c.id;
  }
}

TEST(CompilationManifest, AutomaticSelectionTakesUncompiledSourcesNewestFirst) {
  CompileWorld w;
  // The store is still empty here, which must give the particular error that callers tell apart
  // from a failure.
  EXPECT_EQ(ManifestErrorText(w.Prepare(WorldRequest())),
            "knowledge compilation requires at least one uncompiled source");
  auto put = [&](const std::string& id, Time updated, std::string status = "saved") {
    Source s = WorldSource(id);
    s.updated_at = updated;
    s.processing_status = status;
    Snapshot snap = WorldSnapshot(s, "text of " + id);
    // The status alone does not make a source count as organised. The compiled snapshot must be
    // the latest one and no units may be left, so the helper sets those fields too.
    if (status == "compiled") {
      s.last_compiled_snapshot_id = snap.id;
      s.coverage.units_compiled = 1;
    }
    w.Put(s, {snap}, {WorldSpan(snap, id + "-e", 0, 4)});
  };
  const Time t1 = Time::Date(2026, 4, 2, 0, 0, 0, 0);
  const Time t2 = Time::Date(2026, 4, 3, 0, 0, 0, 0);
  put("b-old", t1);
  put("c-new", t2);
  put("a-new", t2);
  put("done", t2, "compiled");
  Source no_snapshot = WorldSource("no-snapshot");
  w.Put(no_snapshot, {}, {});
  // a-new and c-new share the later time, so their ids decide, although c-new was stored first.
  // b-old is a day older and comes last; done and no-snapshot are left out.
  EXPECT_EQ(WorldMust(w.Prepare(WorldRequest())).source_ids, (std::vector<std::string>{"a-new", "c-new", "b-old"}));
  EXPECT_EQ(ManifestUnitIDs(WorldMust(w.Prepare(WorldRequest({"done"})))),
            std::vector<std::string>{"done#0/1:text"})
      << "a compiled source named by id is compiled again";
  // Compiled on an older snapshot, or with units left: chosen again.
  w.EditSource("done", [](Source& s) { s.coverage.units_total = 2; });
  // With 1 of 2 units compiled, done joins the three sources chosen before.
  EXPECT_EQ(WorldMust(w.Prepare(WorldRequest())).source_ids.size(), 4u);
}

// Tests the rule on its own, without a store.
TEST(CompilationManifest, TheProjectRule) {
  Source tagged = WorldSource("tagged");
  tagged.project_ids = {"p1", "p2"};
  // The same root as the source below, so the cases can show that a root is ignored once a source
  // names projects.
  tagged.workspace_root = "/w/b";
  Source loose = WorldSource("loose");
  loose.workspace_root = "/w/b";
  Source rootless = WorldSource("rootless");
  struct Case {
    const char* name;
    std::string project;
    std::string root;
    const Source* source;
    bool want;
  };
  // For the cleaned roots, " /w/a/../b/ " is trimmed and reduced to /w/b, which equals the root of
  // loose. This is done on the text alone; none of these directories needs to exist.
  const Case cases[] = {
      {"no project takes all", " ", "", &tagged, true},
      {"exact project id", "p2", "", &tagged, true},
      {"project id is not trimmed into a match", "p", "/w/b", &tagged, false},
      {"other projects even with an equal root", "p3", "/w/b", &tagged, false},
      {"no projects, cleaned roots equal", "p9", " /w/a/../b/ ", &loose, true},
      {"no projects, other root", "p9", "/w/c", &loose, false},
      {"blank request root", "p9", "  ", &loose, false},
      {"blank source root", "p9", "/w/b", &rootless, false},
  };
  for (const Case& c : cases) EXPECT_EQ(compilationProjectAllows(c.project, c.root, *c.source), c.want) << c.name;
}

TEST(CompilationManifest, ACommitDuringPreparationIsRefusedAndARetrySucceeds) {
  CompileWorld w;
  const std::string id = w.CaptureFile("Text prepared while another writer commits.");
  bool once = true;
  detail::manifestAfterListingsHook() = [&] {
    // exchange returns the old value, so the first call commits and later calls return at once.
    // The retry still runs through the hook but meets a quiet store.
    if (!std::exchange(once, false)) return;
    w.CaptureFile("Another writer's capture.", "Other");
  };
  // The other writer adds an unrelated source, and the result is still refused: the check covers
  // the whole store, not just the sources requested.
  EXPECT_EQ(ManifestErrorText(w.Prepare(WorldRequest({id}))),
            "canonical knowledge changed while preparing the compilation manifest");
  EXPECT_TRUE(w.Prepare(WorldRequest({id})));
  // The hook refers to the local variables w and once, so leaving it set would let a later test
  // call into objects that are gone.
  detail::manifestAfterListingsHook() = nullptr;
}

TEST(CompilationManifest, PolicyEpochIsTheHighestGrant) {
  CompileWorld w;
  EXPECT_EQ(CurrentPolicyEpoch(w.service()), 1u);
  w.AddGrant(3);
  // The highest epoch is added in the middle, so neither the first nor the last grant gives the
  // right answer.
  w.AddGrant(7);
  w.AddGrant(5);
  EXPECT_EQ(CurrentPolicyEpoch(w.service()), 7u);
}

// The hashes are over fixed bytes; this pins them against a hand-written JSON text
// (the hex is sha256sum of that text).
TEST(CompilationManifest, HashesCoverTheExactJSONText) {
  // The offset is 19800 seconds, or +05:30. The fraction of 120000000 nanoseconds is written as
  // .12, without trailing zeros.
  const Time at = Time::Date(2026, 3, 4, 5, 6, 7, 120000000, 5 * 3600 + 30 * 60);
  std::vector<CompilationSourceWatermark> entries(2);
  entries[0].source_id = "src-1";
  entries[0].updated_at = at;
  entries[0].processing = "saved";
  entries[0].snapshot_id = "snap-1";
  entries[0].snapshot_hash = std::string(64, '1');
  entries[0].authorized_ops = {"read", "index"};
  entries[1].source_id = "src-<2>";
  // The same instant in UTC falls on the day before, at 23:36:07.12, and is written that way.
  entries[1].updated_at = at.UTC();
  entries[1].processing = "compiled";
  entries[1].asset_id = "asset-1";
  entries[1].asset_digest = std::string(64, '2');
  entries[1].project_ids = {"p&1"};
  const std::string watermark_json =
      R"([{"sourceId":"src-1","updatedAt":"2026-03-04T05:06:07.12+05:30","processing":"saved","snapshotId":"snap-1",)"
      R"("snapshotHash":"1111111111111111111111111111111111111111111111111111111111111111","authorizedOps":["read","index"]},)"
      R"({"sourceId":"src-\u003c2\u003e","updatedAt":"2026-03-03T23:36:07.12Z","processing":"compiled","assetId":"asset-1",)"
      R"("assetDigest":"2222222222222222222222222222222222222222222222222222222222222222","projectIds":["p\u00261"]}])";
  // Comparing the text before the hash shows where the bytes differ, which a changed hash alone
  // would not.
  EXPECT_EQ(EncodeRecord(entries), watermark_json);
  EXPECT_EQ(compilationSourceWatermarkHash(entries), "289a82876d7c380d387f94942fb8b445551ef15c3d09d42b5ad0832de3dd747b");

  CompilationInputManifest m;
  m.provider = "openai";
  m.model = "gpt-test";
  m.model_ref = "default";
  m.config_fingerprint = std::string(64, 'a');
  m.policy_epoch = 3;
  m.project_id = "p1";
  m.source_ids = {"src-1"};
  CompilationSourceInput unit;
  unit.source_id = "src-1";
  unit.snapshot_id = "snap-1";
  unit.evidence_ids = std::vector<std::string>{"ev-1"};
  unit.mode = "text";
  unit.unit_count = 1;
  unit.content_hash = std::string(64, '3');
  unit.media_type = "text/plain";
  unit.byte_size = 9;
  unit.token_estimate = 3;
  m.inputs = std::vector<CompilationSourceInput>{unit};
  // The Chinese characters stay as UTF-8, while the line break is written as an escape.
  m.unavailable = {{.source_id = "src-2", .title = "标题\n", .reason_code = "no_reliable_input"}};
  m.prompt_hash = std::string(64, 'b');
  m.canonical_sequence = 42;
  m.source_watermark = compilationSourceWatermarkHash(entries);
  // The manifest hash covers the sources' state through this value, so the two pinned hashes
  // depend on each other: a change to the watermark's JSON alters both.
  m.manifest_hash = "ignored while hashing";
  const std::string manifest_json =
      R"({"provider":"openai","model":"gpt-test","modelRef":"default",)"
      R"("configFingerprint":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","policyEpoch":3,"projectId":"p1",)"
      R"("sourceIds":["src-1"],"inputs":[{"sourceId":"src-1","snapshotId":"snap-1","evidenceIds":["ev-1"],"mode":"text",)"
      R"("unitIndex":0,"unitCount":1,"contentHash":"3333333333333333333333333333333333333333333333333333333333333333",)"
      R"("mediaType":"text/plain","byteSize":9,"tokenEstimate":3}],)"
      R"("unavailable":[{"sourceId":"src-2","title":"标题\n","reasonCode":"no_reliable_input"}],)"
      R"("promptHash":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","canonicalSequence":42,)"
      R"("sourceWatermark":"289a82876d7c380d387f94942fb8b445551ef15c3d09d42b5ad0832de3dd747b","manifestHash":""})";
  CompilationInputManifest sealed = m;
  // Clears the hash on a copy, which gives the text compilationManifestHash must hash although m
  // itself holds other text in that field.
  sealed.manifest_hash.clear();
  EXPECT_EQ(EncodeRecord(sealed), manifest_json);
  EXPECT_EQ(compilationManifestHash(m), "5ec021f4a44e661b4fe8cb6966f30af91c11a1c81e72d65c2f990b8fb0b1161c");
  CompilationInputManifest back;
  // An Error is true when it holds a failure, so false means the text was read.
  ASSERT_FALSE(DecodeRecord(EncodeRecord(m), &back));
  EXPECT_EQ(back, m);
}

// Each change is made to a store that the manifest described exactly.
TEST(CompilationManifest, AnyChangeAfterPreparationMakesItStale) {
  const std::string identity = "compilation preview is stale because model policy or manifest identity changed";
  const std::string bytes = "compilation preview is stale because source bytes or metadata changed";
  struct Ids {
    std::string a, b;
  };
  // The changes are std::function and not plain function pointers because some of them capture
  // local variables.
  struct Case {
    const char* name;
    std::function<void(CompileWorld&, const Ids&)> change;
    std::string want;  // "%s" stands for source a, "%t" for source b
  };
  // One second is enough, since the watermark includes the update time.
  auto later = [](Source& s) { s.updated_at = s.updated_at.Add(std::chrono::seconds(1)); };
  // The first case changes nothing and must pass; without it, a manifest that was stale from the
  // start would satisfy the others.
  const Case cases[] = {
      {"nothing", [](CompileWorld&, const Ids&) {}, ""},
      {"update time", [&](CompileWorld& w, const Ids& i) { w.EditSource(i.a, later); }, bytes},
      {"processing status",
       [](CompileWorld& w, const Ids& i) { w.EditSource(i.a, [](Source& s) { s.processing_status = "text_readable"; }); },
       bytes},
      {"managed asset",
       [](CompileWorld& w, const Ids& i) {
         ManagedSourceAsset asset = w.StoreAsset("new asset", "image/png");
         w.EditSource(i.b, [&](Source& s) { s.managed_asset = asset; });
       },
       bytes},
      {"authorised operations",
       [](CompileWorld& w, const Ids& i) { w.EditSource(i.b, [](Source& s) { s.authorized_ops.push_back("send"); }); },
       bytes},
      {"project ids", [](CompileWorld& w, const Ids&) { w.EditSource("bare", [](Source& s) { s.project_ids = {"p1"}; }); },
       bytes},
      {"latest snapshot",
       [](CompileWorld& w, const Ids&) {
         // The source had no snapshot when the manifest was made. Gaining its first one fills in a
         // watermark entry that was bare before.
         Source s = w.Get<Source>("source", "bare");
         w.Put(s, {WorldSnapshot(s, "now it has text")}, {});
       },
       bytes},
      {"a grant of a higher epoch", [](CompileWorld& w, const Ids&) { w.AddGrant(9); }, identity},
      {"source stopped",
       [](CompileWorld& w, const Ids& i) { w.EditSource(i.a, [](Source& s) { s.authorized_ops = {"read"}; }); },
       "compilation source %s is no longer available"},
      {"source blocked", [](CompileWorld& w, const Ids& i) { w.Block({i.b}); },
       "compilation source %t is no longer available"},
      {"source deleted",
       [](CompileWorld& w, const Ids&) {
         CommitRequest r;
         r.mutations.push_back(WorldMust(NewPurge("source", "bare")));
         WorldMust(w.store().Commit(w.ctx(), r));
       },
       "compilation source bare is no longer available"},
  };
  // Every case gets its own store, so one change cannot hide the effect of another.
  for (const Case& c : cases) {
    CompileWorld w;
    w.AddGrant(2);
    const Ids ids{w.CaptureFile("First source text.", "A"), w.CaptureFile("Second source text.", "B")};
    w.Put(WorldSource("bare"), {}, {});
    // The request states epoch 2, the one the grant above set. The source without a snapshot puts
    // an unavailable entry into the manifest, which is altered below.
    const CompilationInputManifest m = WorldMust(w.Prepare(WorldRequest({ids.a, ids.b, "bare"}, 2)));
    c.change(w, ids);
    std::string want = c.want;
    if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, ids.a);
    if (auto at = want.find("%t"); at != std::string::npos) want.replace(at, 2, ids.b);
    // Taking operations away from a source also changes its watermark entry, yet the expected
    // error names the source: availability is reported ahead of changed metadata.
    EXPECT_EQ(ValidateCompilationInputManifestCurrent(w.service(), m).Text(), want) << c.name;
    if (std::string(c.name) != "nothing") continue;
    CompilationInputManifest retitled = m;
    // The store is unchanged here; the manifest itself is altered and its hash is left alone. The
    // title and the sequence are both covered by that hash, so either edit gives the identity
    // error.
    retitled.unavailable[0].title += "x";
    EXPECT_EQ(ValidateCompilationInputManifestCurrent(w.service(), retitled).Text(), identity);
    CompilationInputManifest resequenced = m;
    resequenced.canonical_sequence += 1;
    EXPECT_EQ(ValidateCompilationInputManifestCurrent(w.service(), resequenced).Text(), identity);
  }
}

}  // namespace
}  // namespace kestrune::knowledge::compile
