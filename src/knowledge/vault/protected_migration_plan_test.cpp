// The migration's data side over stores built with real commits: which secrets the
// plan finds and where, what the candidate makes of every record, and the marker test.
#include <gtest/gtest.h>

#include "knowledge/capture/redaction.h"
#include "knowledge/helpers.h"
#include "knowledge/vault/protected_migration_fixtures.h"
#include "knowledge/vault/sensitive_classifier.h"

namespace kestrune::knowledge::vault {
namespace {

using testing::kMigKey;
using testing::kMigOtherKey;
using testing::kMigPassword;
using testing::kMigPem;
using testing::MigrationWorld;
using testing::MigrationWorldValues;

// The real classifier, not a stub, so these tests also depend on its recognising the kMig values.
const SensitiveTextClassifier kClassify = ClassifySensitiveText;

// Keeps a plan with the inventory it was built from, because a candidate needs both and they must
// describe the same state of the store.
struct Planned {
  protectedMigrationInventory inventory;
  protectedMigrationPlan plan;
};

// Runs the same two steps as a migration: load the whole store, then plan over it. Failures are
// reported with EXPECT, as ASSERT cannot be used in a function that returns a value; if planning
// fails, the returned plan is empty.
Planned PlanOf(MigrationWorld& w) {
  Planned p;
  auto inv = loadProtectedMigrationInventory(w.service());
  EXPECT_TRUE(inv.has_value()) << inv.error().Text();
  p.inventory = std::move(*inv);
  auto plan = buildProtectedMigrationPlan(p.inventory, kClassify);
  EXPECT_TRUE(plan.has_value()) << plan.error().Text();
  if (plan) p.plan = std::move(*plan);
  return p;
}

// Stands in for the ids the vault would hand out. Numbering starts at 1, so secret 0 gets
// FakeItemID(1), which the placeholder checks below rely on.
std::vector<std::string> FakeIDs(size_t n) {
  std::vector<std::string> ids;
  for (size_t i = 0; i < n; ++i) ids.push_back(testing::FakeItemID(static_cast<int>(i) + 1));
  return ids;
}

// Builds the candidate with exactly one item id per secret, and takes the journal id from the same
// operation id that it passes.
Result<protectedMigrationCandidate> CandidateOf(const Planned& p) {
  return buildProtectedMigrationCandidate(p.plan, FakeIDs(p.plan.secrets.size()), "op-migrate-1",
                                          protectedMigrationJournalID("op-migrate-1"), false, p.inventory,
                                          "cutover", kClassify, utcNow());
}

// Reads one record back out of the candidate. A missing record fails the test but still returns a
// default T, so the comparisons after it run and may fail too.
template <class T>
T Decoded(const protectedMigrationCandidate& c, std::string_view type, std::string_view id) {
  T out;
  auto it = c.objects.find(migrationObjectKey(type, id));
  EXPECT_NE(it, c.objects.end()) << type << "/" << id;
  if (it != c.objects.end()) {
    EXPECT_FALSE(DecodePayload(it->second.value, &out));
  }
  return out;
}

// The other tests compare whole values, so they need each secret found as exactly one span with
// nothing around it: not the "password=" before it, the full stop after it or the line feeds at
// the ends of a key block.
TEST(ProtectedMigrationPlan, TheClassifierFindsEveryTestSecretWhole) {
  struct Case {
    std::string text, value;
  };
  const Case cases[] = {
      {"key " + kMigKey + " here", kMigKey},
      {"id " + kMigOtherKey + ".", kMigOtherKey},
      {"key:\n" + kMigPem + "\n", kMigPem},
      {"password=" + kMigPassword + " end", kMigPassword},
  };
  for (const Case& c : cases) {
    std::vector<SensitiveSpan> spans = ClassifySensitiveText(c.text);
    ASSERT_EQ(spans.size(), 1u) << c.text;
    EXPECT_EQ(c.text.substr(spans[0].start, spans[0].end - spans[0].start), c.value);
  }
}

// Secret 0 is the one scanned first. Snapshots come before pages, and within one text the earlier
// span wins, which is why the last case expects "private_key": its key block precedes the API key.
TEST(ProtectedMigrationPlan, WhatThePlanFindsAndWhere) {
  struct Case {
    std::string name;
    std::function<void(MigrationWorldValues&)> edit;
    size_t secrets;
    std::string category;            // of secret 0
    std::set<std::string> sources;   // of secret 0
    std::set<std::string> projects;  // of secret 0
    std::string request_project;     // of secret 0
  };
  const Case cases[] = {
      {"no secret", [](MigrationWorldValues&) {}, 0, "", {}, {}, ""},
      {"a snapshot and a page share one secret",
       [](MigrationWorldValues& w) {
         w.SetSnapshotContent("héllo world " + kMigKey);
         Source s2 = w.source;
         // A second stored source lets the page refer to something other than the snapshot's
         // source, so the merged secret must list both.
         s2.id = "source-2";
         w.Add("source", s2);
         // The same bytes now follow "password=". The expected category is still "api_key",
         // because the snapshot was scanned first and a later sighting does not change it.
         w.page.body = "use password=" + kMigKey + " for it";
         w.page.source_ids = {"source-2"};
         w.page.project_ids = {"proj-a"};
       },
       1,
       "api_key",
       {"source-1", "source-2"},
       {"proj-a"},
       "proj-a"},
      {"two projects give none",
       [](MigrationWorldValues& w) {
         w.page.body = "the key " + kMigKey;
         // The blanks around the second id check the trimming: the plan must hold "proj-b". With
         // two projects left, the request must name none.
         w.page.project_ids = {"proj-a", " proj-b "};
       },
       1,
       "api_key",
       {"source-1"},
       {"proj-a", "proj-b"},
       ""},
      {"no project gives none",
       [](MigrationWorldValues& w) { w.page.body = "the key " + kMigKey; },
       1,
       "api_key",
       {"source-1"},
       {},
       ""},
      {"two secrets in one snapshot",
       [](MigrationWorldValues& w) { w.SetSnapshotContent("héllo " + kMigPem + " and " + kMigKey); },
       2,
       "private_key",
       {"source-1"},
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MigrationWorld w;
    MigrationWorldValues v;
    c.edit(v);
    w.Commit(v);
    Planned p = PlanOf(w);
    // Has to be an ASSERT, since the checks below index secrets[0].
    ASSERT_EQ(p.plan.secrets.size(), c.secrets);
    // Without secrets there is nothing to index, and the id remap returns before it looks at a
    // single object.
    if (c.secrets == 0) {
      EXPECT_TRUE(p.plan.id_remap.empty());
      continue;
    }
    EXPECT_EQ(p.plan.secrets[0].category, c.category);
    EXPECT_EQ(p.plan.secrets[0].source_refs, c.sources);
    EXPECT_EQ(p.plan.secrets[0].projects, c.projects);
    std::vector<SaveProtectedRequest> requests = protectedMigrationSaveRequests(p.plan);
    ASSERT_EQ(requests.size(), c.secrets);
    EXPECT_EQ(requests[0].project_id, c.request_project);
    EXPECT_EQ(requests[0].service, "Kestrune legacy knowledge");
    EXPECT_EQ(requests[0].tags, std::vector<std::string>{"本机迁移"});
    EXPECT_EQ(requests[0].policy.model_send, "never");
    EXPECT_EQ(requests[0].secret, p.plan.secrets[0].value);
    clearProtectedMigrationSaveRequests(requests);
  }
}

// The secret is replaced by a placeholder that may differ in length, so stored evidence ranges
// must follow. The three spans cover the ways a range can meet the secret: ending in it, lying
// inside it and starting after it.
TEST(ProtectedMigrationCandidate, EvidenceRangesMoveOntoThePlaceholders) {
  MigrationWorld w;
  MigrationWorldValues v;
  const std::string before = "héllo world\nkey ";
  v.SetSnapshotContent(before + kMigKey + "\ntail line");
  // Offsets count bytes, and the "é" takes two, so the secret starts at 17, not 16.
  const auto key_start = static_cast<int64_t>(before.size());
  // Hashes the original text under the range, so each span agrees with its snapshot when it is
  // committed.
  auto span = [&](std::string id, int64_t start, int64_t end) {
    EvidenceSpan e = knowledge::testing::ValidEvidenceSpan(std::move(id));
    e.start = start;
    e.end = end;
    e.span_hash = hashBytes(v.snapshot.content.substr(start, end - start));
    return e;
  };
  // Runs from 6 to 22, five bytes into the secret. Half a placeholder would mean nothing, so the
  // end is expected to move out to the placeholder's end.
  v.Add("evidence_span", span("evidence-into", 6, key_start + 5));                // ends inside the secret
  // Runs from 20 to 26, wholly within the secret, and must grow to cover the whole placeholder,
  // from 17 to ph_end.
  v.Add("evidence_span", span("evidence-inside", key_start + 3, key_start + 9));  // wholly inside
  // The 1 skips the line feed after the secret, so this span is exactly "tail line".
  v.Add("evidence_span", span("evidence-after", key_start + static_cast<int64_t>(kMigKey.size()) + 1,
                              static_cast<int64_t>(v.snapshot.content.size())));
  w.Commit(v);
  Planned p = PlanOf(w);
  ASSERT_EQ(p.plan.secrets.size(), 1u);
  auto c = CandidateOf(p);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  const Snapshot snap = Decoded<Snapshot>(*c, "snapshot", "snapshot-1");
  const std::string placeholder = capture::protectedCapturePlaceholder(testing::FakeItemID(1));
  EXPECT_EQ(snap.content, before + placeholder + "\ntail line");
  EXPECT_EQ(snap.content_hash, hashBytes(snap.content));
  // Each offset behind the secret shifts by the difference in length between placeholder and
  // secret; ph_end is the point from which the expected values are counted.
  const int64_t ph_end = key_start + static_cast<int64_t>(placeholder.size());

  const EvidenceSpan into = Decoded<EvidenceSpan>(*c, "evidence_span", "evidence-into");
  EXPECT_EQ(into.start, 6);
  EXPECT_EQ(into.end, ph_end);
  EXPECT_EQ(into.line_start, 1);
  EXPECT_EQ(into.line_end, 2);
  const EvidenceSpan inside = Decoded<EvidenceSpan>(*c, "evidence_span", "evidence-inside");
  EXPECT_EQ(inside.start, key_start);
  EXPECT_EQ(inside.end, ph_end);
  EXPECT_EQ(inside.span_hash, hashBytes(placeholder));
  const EvidenceSpan after = Decoded<EvidenceSpan>(*c, "evidence_span", "evidence-after");
  EXPECT_EQ(after.start, ph_end + 1);
  EXPECT_EQ(after.line_start, 3);
  EXPECT_EQ(snap.content.substr(after.start, after.end - after.start), "tail line");
  // The span before the secret is untouched, and so needs no mutation.
  for (const Mutation& m : c->mutations) EXPECT_NE(m.id, "evidence-1");
}

// An id made from a digest of the secret would still betray it after the text is redacted, so the
// record is renamed and the references to it must follow.
TEST(ProtectedMigrationCandidate, IDsDerivedFromASecretAreReplacedEverywhere) {
  MigrationWorld w;
  MigrationWorldValues v;
  v.SetSnapshotContent("héllo world " + kMigKey);
  // The two entities carry different markers: the first the hex tail of a stable id, the second
  // the full hash behind a prefix. Missing either form would leave the remap below with fewer than
  // two entries.
  Entity stable = knowledge::testing::ValidEntity(stableID("entity", {kMigKey}));
  Entity hashed = knowledge::testing::ValidEntity("entity-" + hashBytes(kMigKey));
  v.Add("entity", stable);
  v.Add("entity", hashed);
  Relation rel = knowledge::testing::ValidRelation("relation-secret");
  rel.from_id = stable.id;
  rel.to_id = hashed.id;
  v.Add("relation", rel);
  w.Commit(v);
  Planned p = PlanOf(w);
  // Exactly these two: the relation's own id and the fixture's ids hold no marker and must keep
  // their names.
  ASSERT_EQ(p.plan.id_remap.size(), 2u);
  for (const auto& [old_id, new_id] : p.plan.id_remap) {
    EXPECT_TRUE(new_id.starts_with("migrated-")) << new_id;
    EXPECT_EQ(new_id.size(), std::string("migrated-").size() + 32);
  }
  auto c = CandidateOf(p);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  // The relation is not renamed itself, but both of its ends have to point at the new ids, or they
  // would name purged records.
  const Relation got = Decoded<Relation>(*c, "relation", "relation-secret");
  EXPECT_EQ(got.from_id, p.plan.id_remap.at(stable.id));
  EXPECT_EQ(got.to_id, p.plan.id_remap.at(hashed.id));
  EXPECT_FALSE(c->objects.contains(migrationObjectKey("entity", stable.id)));
  // A rename shows up as two mutations, a purge of the old id and an upsert of the new one. The
  // flags prove that both were met, since the loop alone would pass if neither were there.
  bool purged = false, created = false;
  for (size_t i = 0; i < c->mutations.size(); ++i) {
    const Mutation& m = c->mutations[i];
    if (m.id == stable.id) {
      purged = m.action == "purge";
      // preconditions[i] guards mutations[i]. The purge must name the hash it expects to find, and
      // the upsert must require that its id is not in use yet.
      EXPECT_FALSE(c->preconditions[i].expected_hash.empty());
    }
    if (m.id == p.plan.id_remap.at(stable.id)) {
      created = m.action == "upsert";
      EXPECT_TRUE(c->preconditions[i].must_be_absent);
    }
  }
  EXPECT_TRUE(purged);
  EXPECT_TRUE(created);
}

// Only a string value equal to an old id is replaced, at any depth. An id inside a longer string
// and an object key stay as they are. The changed cases also fix the output form: keys sorted,
// "<", "&" and ">" escaped, and the number 1.50e3 kept as written.
TEST(ProtectedMigrationCandidate, TheRewriteTouchesWholeStringsOnly) {
  const std::map<std::string, std::string> remap = {{"old-id", "migrated-1"}};
  struct Case {
    std::string in, out;
    bool changed;
  };
  const Case cases[] = {
      {R"({"b":"old-id","a":["x","old-id"],"n":1.50e3})",
       R"({"a":["x","migrated-1"],"b":"migrated-1","n":1.50e3})", true},
      {R"({"b":"an old-id inside","old-id":1})", R"({"b":"an old-id inside","old-id":1})", false},
      {R"({"t":"<&>","v":"old-id"})", R"({"t":"\u003c\u0026\u003e","v":"migrated-1"})", true},
  };
  for (const Case& c : cases) {
    auto got = rewriteProtectedMigrationIDs(c.in, remap);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->bytes, c.out);
    EXPECT_EQ(got->changed, c.changed);
  }
  // Input that breaks off in the middle is an error, not an unchanged result.
  EXPECT_FALSE(rewriteProtectedMigrationIDs("{\"a\":", remap).has_value());
}

// The count rises by the number of distinct secrets, not of occurrences: kMigKey appears three
// times and kMigOtherKey once, so source-1 holds the numbers {0, 1} and 3 becomes 5.
TEST(ProtectedMigrationCandidate, SourceCountersRiseOncePerSecret) {
  MigrationWorld w;
  MigrationWorldValues v;
  v.source.protected_span_count = 3;
  v.SetSnapshotContent("héllo " + kMigKey + " " + kMigKey + " " + kMigOtherKey + " " + kMigKey);
  w.Commit(v);
  Planned p = PlanOf(w);
  ASSERT_EQ(p.plan.secrets.size(), 2u);
  auto c = CandidateOf(p);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(Decoded<Source>(*c, "source", "source-1").protected_span_count, 5);
}

// The plan's scan does not read these fields, so nothing would redact them. The candidate must
// then be refused with an error, not built with the secret still in it.
TEST(ProtectedMigrationCandidate, ASecretLeftInAFieldNoScanReadsStopsTheCandidate) {
  struct Case {
    std::string name;
    std::function<void(MigrationWorldValues&)> edit;
  };
  const Case cases[] = {
      {"source title", [](MigrationWorldValues& w) { w.source.title = "key " + kMigKey; }},
      {"claim qualifier key",
       [](MigrationWorldValues& w) {
         Claim c = knowledge::testing::ValidClaim("claim-q");
         // The secret is the qualifier's key; the scan reads only the values.
         c.qualifiers = {{kMigKey, "x"}};
         w.Add("claim", c);
       }},
      {"entity description",
       [](MigrationWorldValues& w) {
         Entity e = knowledge::testing::ValidEntity("entity-leak");
         e.description = "uses " + kMigKey;
         w.Add("entity", e);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MigrationWorld w;
    MigrationWorldValues v;
    // The snapshot makes the secret known to the plan. Without it there would be no markers, and
    // the copy in the edited field would go unnoticed.
    v.SetSnapshotContent("héllo world " + kMigKey);
    c.edit(v);
    w.Commit(v);
    Planned p = PlanOf(w);
    ASSERT_EQ(p.plan.secrets.size(), 1u);
    auto got = CandidateOf(p);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(kErrInvalidProtectedRequest)) << got.error().Text();
  }
}

// Here the renamed record is a source, so both the vault request and the snapshot that points at
// it have to carry the new id.
TEST(ProtectedMigrationCandidate, SourceRefsNameTheRemappedSource) {
  MigrationWorld w;
  MigrationWorldValues v;
  Source derived = v.source;
  // The id contains the hash of the secret, which is one of its markers, so the plan has to remap
  // it.
  derived.id = "source-" + hashBytes(kMigKey);
  v.Add("source", derived);
  Snapshot snap = knowledge::testing::ValidSnapshot("snapshot-2", derived.id);
  snap.content = "a note with " + kMigKey;
  snap.content_hash = hashBytes(snap.content);
  v.Add("snapshot", snap);
  w.Commit(v);
  Planned p = PlanOf(w);
  ASSERT_EQ(p.plan.secrets.size(), 1u);
  ASSERT_TRUE(p.plan.id_remap.contains(derived.id));
  std::vector<SaveProtectedRequest> requests = protectedMigrationSaveRequests(p.plan);
  // Comparing the whole list shows that the old id is gone and that source-1, whose snapshot has
  // no secret here, was not added.
  EXPECT_EQ(requests[0].source_refs, std::vector<std::string>{p.plan.id_remap.at(derived.id)});
  clearProtectedMigrationSaveRequests(requests);
  auto c = CandidateOf(p);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(Decoded<Snapshot>(*c, "snapshot", "snapshot-2").source_id, p.plan.id_remap.at(derived.id));
}

// Item ids are given as a bare list beside the plan's secrets, so a count that differs leaves no
// sure pairing. Two ids for one secret must be refused.
TEST(ProtectedMigrationCandidate, AnItemCountThatDiffersIsRefused) {
  MigrationWorld w;
  MigrationWorldValues v;
  v.SetSnapshotContent("héllo world " + kMigKey);
  w.Commit(v);
  Planned p = PlanOf(w);
  auto got = buildProtectedMigrationCandidate(p.plan, FakeIDs(2), "op-1", "migration-1", false, p.inventory,
                                              "cutover", kClassify, utcNow());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(kErrInvalidProtectedRequest));
}

// The text is longer than the classifier reads at once, so this covers both the search in windows
// and the redaction at a large offset.
TEST(ProtectedMigrationCandidate, ALongSnapshotIsSearchedAndRedactedPastItsFirstMiB) {
  MigrationWorld w;
  MigrationWorldValues v;
  std::string content = "héllo ";
  while (content.size() < (size_t{3} << 20) / 2) content += "filler text line of a long note\n";
  // The secret begins just past 1.5 MiB (1,572,864 bytes), and filler follows up to 3 MiB, so it
  // lies near neither end.
  content += "key " + kMigKey + "\n";
  while (content.size() < (size_t{3} << 20)) content += "more filler line of a long note\n";
  v.SetSnapshotContent(content);
  w.Commit(v);
  Planned p = PlanOf(w);
  ASSERT_EQ(p.plan.secrets.size(), 1u);
  auto c = CandidateOf(p);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  const Snapshot snap = Decoded<Snapshot>(*c, "snapshot", "snapshot-1");
  EXPECT_EQ(snap.content.find(kMigKey), std::string::npos);
  // The secret's absence alone would also hold if the text had been cut short; the placeholder
  // shows that it was replaced.
  EXPECT_NE(snap.content.find(capture::protectedCapturePlaceholder(testing::FakeItemID(1))),
            std::string::npos);
}

TEST(ProtectedMigrationMarkers, EveryFormOfTheSecretIsAMarker) {
  const std::vector<std::string> markers = protectedMigrationValueMarkers(kMigPassword);
  // Drops the two characters "x-", because only the hex tail is a marker: it is the same for every
  // id prefix.
  std::string stable = stableID("x", {kMigPassword}).substr(2);
  std::string escaped;
  AppendJsonString(escaped, kMigPassword);
  std::string plain;
  AppendJsonString(plain, kMigPassword, {.escape_html = false});
  // The two JSON forms lose their first and last character, the quotes, since in a stored record
  // the secret can stand in the middle of a longer string.
  for (const std::string& want : {kMigPassword, hashBytes(kMigPassword), stable,
                                  escaped.substr(1, escaped.size() - 2), plain.substr(1, plain.size() - 2)}) {
    EXPECT_NE(std::find(markers.begin(), markers.end(), want), markers.end()) << want;
  }
  protectedMigrationMarkers m = protectedMigrationMarkersOf({kMigPassword});
  Json j;
  j["v"] = "a " + kMigPassword;
  EXPECT_TRUE(protectedMigrationContainsDerivedMarker(*Marshal(j), m)) << "escaped JSON hides the secret";
  EXPECT_FALSE(protectedMigrationContainsDerivedMarker("nothing here", m));
  // A plain value has no escaped form of its own.
  EXPECT_EQ(protectedMigrationValueMarkers(kMigKey).size(), 3u);
}

}  // namespace
}  // namespace kestrune::knowledge::vault
