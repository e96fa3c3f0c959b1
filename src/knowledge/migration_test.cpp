/*
 * Drives the migration of old memories end to end, over real memory files and an on-disk knowledge
 * store, with a fake literal compile and projection plugged in as service hooks. A test saves
 * memories, takes the inventory, runs the shadow step and hands the ids of the returned journals
 * to the completion. The fixture holds the directory, the memory store and the service that these
 * steps share, and can reopen the service over the same state. Expected ids are rebuilt with
 * stableID from their parts, and the store's sequence and chain hash show whether a step committed
 * anything.
 */
#include "knowledge/migration.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "fileutil/test_children.h"
#include "fileutil/test_util.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"
#include "knowledge/schema.h"
#include "knowledge/service.h"
#include "knowledge/store.h"
#include "memory/store.h"

namespace kestrune::knowledge {
namespace {

using fileutil::testing::TempDir;

// A literal compile that makes one page, its revision and run, one new evidence span
// beside the given one, and one claim on the page.
Result<CompiledCapture> MigrationFakeCompile(Service&, const LiteralCompileInput& in) {
  // The request title is how a test makes the compile fail: it stores this title in the draft
  // item, and the completion passes the item's title on to the compile.
  if (in.request.title == "compile fails") return Fail(Error::New("literal compile failed"));
  // Each new id below is derived from the evidence id, so a test can work out the page, claim and
  // extra span ids from a journal's target_ids[2] without seeing the compile's output.
  const std::string key = in.evidence.id;
  CompiledCapture c;
  WikiPage& p = c.wiki_page;
  p.id = stableID("wiki", {key});
  p.slug = "page-" + p.id;
  p.title = in.request.title;
  p.body = in.request.selection;
  p.source_ids = {in.source.id};
  p.current_revision_id = stableID("revision", {key});
  p.claim_ids = {stableID("claim", {key})};
  p.page_kind = "reference";
  p.management_mode = "automatic";
  p.assertion_state = "extracted";
  p.support_state = "single_lineage";
  p.conflict_state = "clear";
  p.validity_state = "current";
  p.lifecycle_state = "active";
  p.created_at = p.updated_at = in.now;
  WikiRevision& r = c.wiki_revision;
  r.id = p.current_revision_id;
  r.page_id = p.id;
  r.revision = 1;
  r.title = p.title;
  r.body = p.body;
  r.editor = "system";
  r.created_at = in.now;
  DerivationRun& d = c.derivation_run;
  d.id = stableID("derivation", {key});
  d.input_snapshot_ids = std::vector<std::string>{in.snapshot.id};
  d.evidence_ids = std::vector<std::string>{in.evidence.id};
  d.processor = "literal";
  d.processor_version = "1";
  d.output_ids = std::vector<std::string>{p.id};
  d.output_hash = hashBytes(p.body);
  d.replay_level = "bit_exact";
  d.started_at = d.finished_at = in.now;
  // The second span is cut to at most one byte and its hash is taken over the content up to that
  // end. For "Ship it." the end becomes 1 and the hash covers "S"; an end of 0 stays 0 and hashes
  // the empty string. The end and the hash must change together to describe the same bytes.
  EvidenceSpan extra = in.evidence;
  extra.id = stableID("evidence", {key, "line"});
  extra.end = std::min<int64_t>(in.evidence.end, 1);
  extra.span_hash = hashBytes(in.snapshot.content.substr(0, static_cast<size_t>(extra.end)));
  c.evidence_spans = {in.evidence, extra};
  Claim cl;
  cl.id = p.claim_ids[0];
  cl.page_id = p.id;
  cl.subject = in.request.title;
  cl.predicate = "says";
  cl.value = in.request.selection;
  cl.evidence_ids = {in.evidence.id};
  cl.speaker_roles = {"user"};
  cl.assertion_state = "extracted";
  cl.support_state = "single_lineage";
  cl.conflict_state = "clear";
  cl.validity_state = "current";
  cl.lifecycle_state = "active";
  cl.created_at = cl.updated_at = in.now;
  c.claims = {cl};
  return c;
}

// Turns a compile into upserts, leaving out the evidence span whose id equals omit. For the fake
// compile above that gives a page, a revision, a run, two spans and a claim, six in all, or five
// when omit names the span that was passed in.
Result<std::vector<Mutation>> MigrationFakeProjection(std::string_view omit, const CompiledCapture& c) {
  std::vector<Mutation> out;
  out.push_back(TRY(NewUpsert("wiki_page", c.wiki_page.id, c.wiki_page)));
  out.push_back(TRY(NewUpsert("wiki_revision", c.wiki_revision.id, c.wiki_revision)));
  out.push_back(TRY(NewUpsert("derivation_run", c.derivation_run.id, c.derivation_run)));
  for (const EvidenceSpan& e : c.evidence_spans) {
    if (e.id != omit) out.push_back(TRY(NewUpsert("evidence_span", e.id, e)));
  }
  for (const Claim& cl : c.claims) out.push_back(TRY(NewUpsert("claim", cl.id, cl)));
  if (out.empty()) return Fail(Error::New("Wiki projection produced no mutations"));
  return out;
}

ServiceHooks MigrationHooks() {
  ServiceHooks h;
  h.compile_capture = MigrationFakeCompile;
  h.compiled_projection_mutations = MigrationFakeProjection;
  return h;
}

// Real memory files in a temporary user directory and a knowledge base beside them.
class MigrationWorld {
 public:
  explicit MigrationWorld(ServiceHooks hooks = MigrationHooks())
      : memories_(memory::StoreFor(dir_.Join("user"), "/w/app")) {
    // Opening is a separate void method because gtest's ASSERT macros return from the enclosing
    // function, which does not compile in a constructor.
    Open(std::move(hooks));
  }
  void Open(ServiceHooks hooks = MigrationHooks()) {
    // The old service and the store it holds go before the directory is opened again, so the new
    // store starts from what is on disk and the two never overlap in this process.
    service_.reset();
    auto store = OpenForStateDir(dir_.Join("state"));
    ASSERT_TRUE(store) << store.error().Text();
    auto service = NewService(std::move(*store), std::move(hooks));
    ASSERT_TRUE(service) << service.error().Text();
    service_ = std::move(*service);
  }
  void Save(memory::Memory m) {
    memory::PathResult r = memories_.Save(m);
    ASSERT_FALSE(r.err) << r.err.Text();
  }
  const memory::Store& memories() const { return memories_; }
  Service& service() { return *service_; }
  Store& store() { return service_->store(); }
  std::string state_dir() const { return dir_.Join("state"); }

  Result<std::vector<LegacyInventoryItem>> Inventory() {
    return service_->InventoryLegacyMemory(memories_.dir, memories_.global_dir);
  }
  Result<LegacyMigrationResult> Shadow(std::string_view project = "project-1") {
    return service_->ShadowMigrateLegacy(Context::Background(), memories_.dir, memories_.global_dir, project);
  }
  Result<std::vector<MigrationJournal>> Complete(std::vector<std::string> ids) {
    return service_->CompleteLegacyMigration(Context::Background(), ids);
  }
  // Returns the object by value, so it has to use EXPECT: ASSERT needs a void function. A missing
  // object is reported as a failure and the test goes on with a T that was not filled in. The
  // streamed message is evaluated only when the check fails, so error() is not called on a
  // success.
  template <class T>
  T Read(std::string_view type, const std::string& id) {
    T v;
    auto got = store().Get(type, id, &v);
    EXPECT_TRUE(got) << type << "/" << id << ": " << got.error().Text();
    return v;
  }

 private:
  // Declaration order matters here. The memory store is built from a path under dir_, so dir_ must
  // come first; destruction runs in reverse, so the service is gone before the directory object
  // is.
  TempDir dir_;
  memory::Store memories_;
  std::unique_ptr<Service> service_;
};

// Keeps the order of the journals, which the completion test compares with a sorted list.
std::vector<std::string> MigrationJournalIDs(const std::vector<MigrationJournal>& js) {
  std::vector<std::string> out;
  for (const auto& j : js) out.push_back(j.id);
  return out;
}

TEST(KnowledgeLegacyMigration, LegacyContent) {
  struct Case {
    const char *name, *title, *description, *body, *want;
  };
  // The rows walk down the fallbacks: both parts trimmed and joined, body alone, description
  // alone, trimmed title, trimmed name and, with everything blank, the empty string.
  const Case cases[] = {
      {"n", "T", "  Desc ", "\n Body \n", "Desc\n\nBody"},
      {"n", "T", " ", "Body", "Body"},
      {"n", "T", "Desc", "", "Desc"},
      {"n", " T ", " ", " ", "T"},
      {" n ", " ", "", "", "n"},
      {" ", " ", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(legacyContent(c.name, c.title, c.description, "user", c.body), c.want) << c.name << c.title;
    // The same text is expected under another type, so a memory's content hash does not change
    // when only its type does.
    EXPECT_EQ(legacyContent(c.name, c.title, c.description, "project", c.body), c.want);
  }
}

// The three steps over real memory files: inventory, shadow drafts that a second run
// leaves alone, and a confirmed completion in one commit.
TEST(KnowledgeLegacyMigration, InventoryShadowAndCompletion) {
  MigrationWorld w;
  // The three memories take different paths through legacyContent: "tabs" has a description and a
  // body, "goal" a body alone, and "docs" has only blanks in both, so its title becomes its
  // content.
  w.Save(
      {.name = "tabs", .title = "Tabs", .description = "Use tabs", .type = "user", .body = "Always tabs."});
  w.Save({.name = "goal", .title = "Goal", .description = "", .type = "project", .body = "Ship it."});
  w.Save({.name = "docs", .title = "Docs site", .description = " ", .type = "reference", .body = " "});

  auto inv = w.Inventory();
  ASSERT_TRUE(inv) << inv.error().Text();
  ASSERT_EQ(inv->size(), 3u);
  // The items come back as docs, goal, tabs rather than in the order they were saved. The journals
  // follow the same order, so indexes 0, 1 and 2 keep these meanings for the rest of the test.
  EXPECT_EQ((*inv)[0].name, "docs");
  EXPECT_EQ((*inv)[0].content_hash, hashBytes("Docs site"));
  EXPECT_EQ((*inv)[1].content_hash, hashBytes("Ship it."));
  EXPECT_EQ((*inv)[2].content_hash, hashBytes("Use tabs\n\nAlways tabs."));
  for (const auto& item : *inv) {
    EXPECT_EQ(item.path, w.memories().Path(item.name));
    EXPECT_FALSE(item.already_seen);
  }
  // Taking the inventory commits nothing, so the sequence is still at its start.
  EXPECT_EQ(w.store().Status().sequence, 0u);

  auto shadow = w.Shadow();
  ASSERT_TRUE(shadow) << shadow.error().Text();
  EXPECT_EQ(shadow->imported, 3);
  EXPECT_EQ(shadow->skipped, 0);
  ASSERT_EQ(shadow->journals.size(), 3u);
  // The JSON keys are spelled differently from the fields, such as contentHash for content_hash,
  // so the serialised form is checked on its own.
  const Json form = Json(*shadow);
  EXPECT_EQ(form["inventory"][0]["contentHash"], hashBytes("Docs site"));
  EXPECT_EQ(form["inventory"][0]["alreadySeen"], false);
  EXPECT_EQ(form["journals"][0]["phase"], "reconcile");
  EXPECT_EQ(form["imported"], 3);
  EXPECT_EQ(w.store().Status().sequence, 6u);  // a shadow and a reconcile commit each
  for (const MigrationJournal& j : shadow->journals) {
    EXPECT_EQ(j.phase, "reconcile");
    EXPECT_TRUE(j.verified);
    EXPECT_EQ(j.retry_count, 0);
    // The manifest is read by position: 0 is the source, 1 the snapshot, 2 the evidence span and 3
    // the knowledge item. Reordering it would break the lookups below.
    ASSERT_EQ(j.target_ids.size(), 4u);
    // The last part is the attempt number and matches retry_count, so a later attempt at the same
    // journal gets an operation id of its own.
    EXPECT_EQ(j.operation_id, stableID("op", {"legacy-shadow", j.id, "0"}));
    auto source = w.Read<Source>("source", j.target_ids[0]);
    EXPECT_EQ(source.type, "manual");
    // A shadowed source grants no operation at all; "read" and "index" appear only once the
    // completion has run.
    EXPECT_TRUE(source.authorized_ops.empty());
    EXPECT_EQ(source.location, j.legacy_ref);
    // The lineage depends on the reference to the memory and not on its hash, so snapshots of
    // different content under one reference share a lineage.
    EXPECT_EQ(source.lineage_id, stableID("lineage", {"legacy-memory", j.legacy_ref}));
    auto item = w.Read<KnowledgeItem>("knowledge_item", j.target_ids[3]);
    EXPECT_EQ(item.lifecycle_state, "draft");
    EXPECT_EQ(item.capture_mode, "migrated");
    auto snap = w.Read<Snapshot>("snapshot", j.target_ids[1]);
    EXPECT_EQ(snap.content_hash, j.legacy_hash);
    EXPECT_EQ(snap.mime, "text/markdown");
  }
  auto docs = w.Read<KnowledgeItem>("knowledge_item", shadow->journals[0].target_ids[3]);
  EXPECT_EQ(docs.title, "Docs site");
  EXPECT_EQ(docs.body, "Docs site");
  EXPECT_EQ(docs.summary, (*inv)[0].description);  // as the memory store reads it, untrimmed
  // The type is left out of the hashed content but is kept here as a tag.
  EXPECT_EQ(docs.tags, (std::vector<std::string>{"legacy-memory", "reference"}));
  EXPECT_EQ(docs.project_ids, std::vector<std::string>{"project-1"});
  auto tabs = w.Read<KnowledgeItem>("knowledge_item", shadow->journals[2].target_ids[3]);
  EXPECT_TRUE(tabs.project_ids.empty());  // a user memory is never a project's

  // A second run finds every memory seen and writes nothing.
  const StoreStatus before = w.store().Status();
  auto again = w.Shadow();
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->imported, 0);
  EXPECT_EQ(again->skipped, 3);
  for (const auto& item : again->inventory) EXPECT_TRUE(item.already_seen);
  // An equal chain hash shows that no commit was added, which the imported count of 0 alone would
  // not prove.
  EXPECT_EQ(w.store().Status().chain_hash, before.chain_hash);

  // Completion: one id twice (once padded) and a blank one; the schema comes along.
  const MigrationJournal goal = shadow->journals[1];
  // The schema must be missing at this point, or finding it afterwards would not show that the
  // completion wrote it.
  ASSERT_FALSE(w.store().Get("knowledge_schema", kBuiltInKnowledgeSchemaID));
  auto done = w.Complete({goal.id, "  " + goal.id + " ", ""});
  ASSERT_TRUE(done) << done.error().Text();
  ASSERT_EQ(done->size(), 1u);
  EXPECT_EQ((*done)[0].phase, "complete");
  EXPECT_EQ(w.store().Status().sequence, before.sequence + 1);
  // The operation id is built from the one id left after trimming and dropping the repeat and the
  // blank, so the three arguments above amount to the same operation as goal.id alone.
  auto op = w.store().OperationResult(stableID("op", {"legacy-complete", goal.id}));
  ASSERT_TRUE(op);
  EXPECT_EQ(op->sequence, before.sequence + 1);
  EXPECT_TRUE(w.store().Get("knowledge_schema", kBuiltInKnowledgeSchemaID));
  auto source = w.Read<Source>("source", goal.target_ids[0]);
  EXPECT_EQ(source.authorized_ops, (std::vector<std::string>{"read", "index"}));
  EXPECT_EQ(source.processing_status, "compiled");
  EXPECT_EQ(source.text_status, "available");
  EXPECT_EQ(source.coverage, (SourceCoverage{1, 1, 1, {}}));
  EXPECT_EQ(source.last_compiled_snapshot_id, goal.target_ids[1]);
  EXPECT_EQ(w.Read<KnowledgeItem>("knowledge_item", goal.target_ids[3]).lifecycle_state, "active");
  EXPECT_EQ(w.Read<MigrationJournal>("migration_journal", goal.id).phase, "complete");
  EXPECT_TRUE(w.store().Get("wiki_page", stableID("wiki", {goal.target_ids[2]})));
  EXPECT_TRUE(w.store().Get("claim", stableID("claim", {goal.target_ids[2]})));
  // This span comes from the compile and not from the shadow step, so finding it shows that the
  // projection's mutations went into the commit as well.
  EXPECT_TRUE(w.store().Get("evidence_span", stableID("evidence", {goal.target_ids[2], "line"})));

  // Completing it again writes nothing and returns it; so does a mix in id order.
  const uint64_t after = w.store().Status().sequence;
  auto repeat = w.Complete({goal.id});
  ASSERT_TRUE(repeat) << repeat.error().Text();
  ASSERT_EQ(repeat->size(), 1u);
  EXPECT_EQ((*repeat)[0].phase, "complete");
  EXPECT_EQ(w.store().Status().sequence, after);
  std::vector<std::string> rest = {shadow->journals[2].id, shadow->journals[0].id, goal.id};
  auto all = w.Complete(rest);
  ASSERT_TRUE(all) << all.error().Text();
  // Results are ordered by journal id, whatever order the caller asked in, and the journal that
  // was already complete is returned among them.
  std::vector<std::string> sorted = rest;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(MigrationJournalIDs(*all), sorted);
  // Two journals were still waiting, yet the sequence rises by one, because a completion activates
  // all its journals in a single commit.
  EXPECT_EQ(w.store().Status().sequence, after + 1);
}

// Memories are known by their content alone.
TEST(KnowledgeLegacyMigration, MemoriesAreKnownByContent) {
  MigrationWorld w;
  // Both memories come to the content "same", a blank line and "text", although their types
  // differ.
  w.Save({.name = "a", .description = "same", .type = "user", .body = "text"});
  w.Save({.name = "b", .description = "same", .type = "project", .body = "text"});
  // Two memories of one content in one run are both migrated, apart.
  auto first = w.Shadow("");
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(first->imported, 2);
  // The hashes are equal, but a journal id also includes the path, so the ids differ. Neither
  // memory hides the other, because the inventory was taken before this run wrote anything.
  EXPECT_NE(first->journals[0].id, first->journals[1].id);
  // A project memory given no project id belongs to no project.
  EXPECT_TRUE(w.Read<KnowledgeItem>("knowledge_item", first->journals[1].target_ids[3]).project_ids.empty());

  // One added later with the same content counts as seen.
  w.Save({.name = "c", .description = "same", .type = "project", .body = "text"});
  auto second = w.Shadow();
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->imported, 0);
  // "c" has no journal of its own. It is skipped because the journals of "a" and "b" already carry
  // its hash.
  EXPECT_EQ(second->skipped, 3);

  // A changed body is new content: new ids and a fresh migration, the old kept.
  w.Save({.name = "a", .description = "same", .type = "user", .body = "changed"});
  auto third = w.Shadow();
  ASSERT_TRUE(third) << third.error().Text();
  ASSERT_EQ(third->imported, 1);
  EXPECT_NE(third->journals[0].id, first->journals[0].id);
  EXPECT_TRUE(w.store().Get("knowledge_item", first->journals[0].target_ids[3]));
}

// A run killed between the shadow and the reconcile commit leaves a journal that the
// inventory does not count as seen; the rerun takes it up with the next attempt and
// the earlier snapshot, so the immutable object is not rewritten.
TEST(KnowledgeLegacyMigration, KilledBetweenShadowAndReconcileIsTakenUpAgain) {
  MigrationWorld w;
  w.Save({.name = "tabs", .description = "Use tabs", .type = "user", .body = "Always."});
  const std::string state = w.state_dir();
  const memory::Store mem = w.memories();
  // The child's exit code tells how far it got: 2 means it could not open the store or the
  // service, 3 that the migration returned without being stopped, and 40 that it ended at the
  // intended write.
  auto outcomes = fileutil::testing::RunChildren(1, [&](int, int out) -> int {
    auto store = OpenForStateDir(state);
    if (!store) return 2;
    auto service = NewService(std::move(*store));
    if (!service) return 2;
    // Ends the process at the first object write after the first commit's HEAD.
    auto& ops = detail::knowledgeStoreFileOps();
    auto real = detail::defaultKnowledgeStoreFileOps();
    // The flag is shared through a pointer because both lambdas capture by value; a plain bool
    // would give each its own copy, and the write hook would never see the change.
    auto head_written = std::make_shared<bool>(false);
    ops.atomic_write = [=](const std::string& p, std::string_view d, mode_t m) {
      // _exit skips destructors and exit handlers, so nothing is tidied up on the way out, much as
      // in a kill.
      if (*head_written) ::_exit(40);
      return real.atomic_write(p, d, m);
    };
    ops.rewrite = [=](const std::string& p, std::string_view d, mode_t m) {
      // The real rewrite runs before the flag is set, so HEAD already names the shadow commit when
      // the next object write, the first of the reconcile commit, ends the process.
      Error err = real.rewrite(p, d, m);
      if (p.ends_with("/HEAD")) *head_written = true;
      return err;
    };
    auto r = (*service)->ShadowMigrateLegacy(Context::Background(), mem.dir, mem.global_dir, "");
    fileutil::testing::Report(out, r ? "migrated" : r.error().Text());
    return 3;
  });
  ASSERT_EQ(outcomes.size(), 1u);
  ASSERT_TRUE(WIFEXITED(outcomes[0].status) && WEXITSTATUS(outcomes[0].status) == 40)
      << outcomes[0].status << (outcomes[0].lines.empty() ? "" : outcomes[0].lines[0]);

  // This world opened its store before the child ran, so it has to reopen to see the child's
  // commit.
  w.Open();
  // One commit means that the shadow step landed and the reconcile did not.
  EXPECT_EQ(w.store().Status().sequence, 1u);
  auto inv = w.Inventory();
  ASSERT_TRUE(inv);
  ASSERT_EQ(inv->size(), 1u);
  EXPECT_FALSE((*inv)[0].already_seen);
  // A journal id is made from the path and the content hash, so the rerun of an unchanged memory
  // finds the interrupted journal under the same id.
  const std::string journal_id =
      stableID("migration", {"legacy-memory", (*inv)[0].path, (*inv)[0].content_hash});
  auto interrupted = w.Read<MigrationJournal>("migration_journal", journal_id);
  EXPECT_EQ(interrupted.phase, "shadow");
  EXPECT_FALSE(interrupted.verified);
  const Snapshot first_snapshot = w.Read<Snapshot>("snapshot", interrupted.target_ids[1]);

  auto rerun = w.Shadow();
  ASSERT_TRUE(rerun) << rerun.error().Text();
  ASSERT_EQ(rerun->imported, 1);
  EXPECT_EQ(rerun->journals[0].retry_count, 1);
  // The interrupted run already used the operation id ending in "0", so the second attempt has to
  // commit under "1".
  EXPECT_EQ(rerun->journals[0].operation_id, stableID("op", {"legacy-shadow", journal_id, "1"}));
  EXPECT_EQ(rerun->journals[0].phase, "reconcile");
  EXPECT_EQ(w.Read<Snapshot>("snapshot", interrupted.target_ids[1]), first_snapshot);
}

// A read-back that differs is recorded as a failed journal and stops the run with the
// memories before it kept; the next run succeeds under the next attempt.
TEST(KnowledgeLegacyMigration, FailedVerificationIsRecordedAndRetried) {
  MigrationWorld w;
  w.Save({.name = "a", .description = "first", .type = "user", .body = "one"});
  w.Save({.name = "b", .description = "second", .type = "user", .body = "two"});
  int reads = 0;
  // The hook runs once for each memory read back, so the second call belongs to "b". It changes
  // one letter and keeps the length, so a comparison of sizes would miss it. If "second" were
  // absent, replace would throw on the npos position, so the payload has to contain the content as
  // plain text.
  w.service().legacyShadowReadBackHook = [&](std::string& payload) {
    if (++reads == 2) payload.replace(payload.find("second"), 6, "sec0nd");
  };
  auto r = w.Shadow();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "legacy memory b failed shadow verification");
  // The error carries the result so far. "a" was both shadowed and reconciled before "b" was
  // begun, so it counts as imported although the run failed.
  const LegacyMigrationResult* partial = r.error().As<LegacyMigrationResult>();
  ASSERT_NE(partial, nullptr);
  EXPECT_EQ(partial->imported, 1);
  ASSERT_EQ(partial->journals.size(), 1u);
  auto inv = w.Inventory();
  ASSERT_TRUE(inv);
  const std::string failed_id =
      stableID("migration", {"legacy-memory", (*inv)[1].path, (*inv)[1].content_hash});
  auto failed = w.Read<MigrationJournal>("migration_journal", failed_id);
  EXPECT_EQ(failed.phase, "failed");
  EXPECT_EQ(failed.error, "shadow byte verification failed");
  EXPECT_FALSE(failed.verified);
  // The failure is committed under its own operation id, which also includes the attempt number,
  // apart from the shadow operation of that attempt.
  EXPECT_TRUE(w.store().OperationResult(stableID("op", {"legacy-verify-failed", failed_id, "0"})));
  EXPECT_TRUE((*inv)[0].already_seen);
  EXPECT_FALSE((*inv)[1].already_seen);

  w.service().legacyShadowReadBackHook = nullptr;
  auto again = w.Shadow();
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->imported, 1);
  EXPECT_EQ(again->skipped, 1);
  // "a" is skipped as seen, so index 0 is now "b", on its second attempt.
  EXPECT_EQ(again->journals[0].retry_count, 1);
  EXPECT_EQ(again->journals[0].phase, "reconcile");
}

// Every refusal of the completion leaves the store exactly as it was.
TEST(KnowledgeLegacyMigration, CompletionWritesNothingOnFailure) {
  struct Case {
    const char* name;
    // Gets the ids of two reconciled journals and may replace them, add to them or alter the
    // stored objects behind them.
    std::function<void(MigrationWorld&, std::vector<std::string>& ids)> prepare;
    std::string want;  // with %s for the journal id
  };
  // Applies a case's change as an ordinary commit. The change receives its own copy of the journal
  // and appends the altered objects to v.
  auto rewrite = [](MigrationWorld& w, const MigrationJournal& j, auto change) {
    std::vector<CommitValue> v;
    change(w, j, v);
    auto r = commitValues(Context::Background(), w.store(), "", "test change", v);
    ASSERT_TRUE(r) << r.error().Text();
  };
  const std::vector<Case> cases = {
      {"no ids",
       [](MigrationWorld&, std::vector<std::string>& ids) {
         // The ids are blank rather than missing, so the refusal has to come after blank ids are
         // dropped and not from a check on the list as given.
         ids = {" ", ""};
       },
       "migration completion requires journal ids"},
      {"unknown journal",
       [](MigrationWorld&, std::vector<std::string>& ids) { ids.push_back("migration-none"); },
       "knowledge object not found"},
      {"not reconciled",
       [&](MigrationWorld& w, std::vector<std::string>& ids) {
         rewrite(w, w.Read<MigrationJournal>("migration_journal", ids[1]), [](auto&, auto j, auto& v) {
           j.phase = "shadow";
           j.verified = false;
           v.push_back(*MakeCommitValue("migration_journal", j.id, j));
         });
       },
       "migration journal/%s is not reconciled"},
      {"incomplete targets",
       [&](MigrationWorld& w, std::vector<std::string>& ids) {
         rewrite(w, w.Read<MigrationJournal>("migration_journal", ids[1]), [](auto&, auto j, auto& v) {
           // Dropping the fourth entry removes the knowledge item's id, so the manifest no longer
           // names all four shadow objects.
           j.target_ids.resize(3);
           v.push_back(*MakeCommitValue("migration_journal", j.id, j));
         });
       },
       "migration journal/%s has an incomplete shadow target manifest"},
      {"item no longer a draft",
       [&](MigrationWorld& w, std::vector<std::string>& ids) {
         rewrite(w, w.Read<MigrationJournal>("migration_journal", ids[1]), [](auto& w, auto j, auto& v) {
           // The template keyword is needed because w is a generic lambda parameter; without it
           // the "<" after Read would parse as a comparison.
           auto item = w.template Read<KnowledgeItem>("knowledge_item", j.target_ids[3]);
           item.lifecycle_state = "archived";
           v.push_back(*MakeCommitValue("knowledge_item", item.id, item));
         });
       },
       "migration journal/%s shadow objects failed cutover verification"},
      {"source authorised",
       [&](MigrationWorld& w, std::vector<std::string>& ids) {
         rewrite(w, w.Read<MigrationJournal>("migration_journal", ids[1]), [](auto& w, auto j, auto& v) {
           auto source = w.template Read<Source>("source", j.target_ids[0]);
           // One granted operation is enough for refusal: the completion expects the source just
           // as the shadow step left it, with none.
           source.authorized_ops = {"read"};
           v.push_back(*MakeCommitValue("source", source.id, source));
         });
       },
       "migration journal/%s shadow objects failed cutover verification"},
      {"compile fails",
       [&](MigrationWorld& w, std::vector<std::string>& ids) {
         rewrite(w, w.Read<MigrationJournal>("migration_journal", ids[1]), [](auto& w, auto j, auto& v) {
           auto item = w.template Read<KnowledgeItem>("knowledge_item", j.target_ids[3]);
           // The cutover verification does not cover the title, so the altered item passes it and
           // the refusal comes from the compile itself.
           item.title = "compile fails";
           v.push_back(*MakeCommitValue("knowledge_item", item.id, item));
         });
       },
       "literal compile failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MigrationWorld w;
    w.Save({.name = "a", .description = "first", .type = "user", .body = "one"});
    w.Save({.name = "b", .description = "second", .type = "user", .body = "two"});
    auto shadow = w.Shadow();
    ASSERT_TRUE(shadow) << shadow.error().Text();
    // The second journal is the broken one, so the first one's work must vanish too.
    std::vector<std::string> ids = {shadow->journals[0].id, shadow->journals[1].id};
    c.prepare(w, ids);
    // Taken after prepare, whose own commit moves the chain hash; only what the completion does is
    // measured.
    const StoreStatus before = w.store().Status();
    auto r = w.Complete(ids);
    ASSERT_FALSE(r);
    std::string want =
        c.want.find("%s") == std::string::npos ? c.want : Sprintf(c.want, shadow->journals[1].id);
    EXPECT_EQ(r.error().Text(), want);
    EXPECT_EQ(w.store().Status().chain_hash, before.chain_hash);
    // The schema is written together with the completion, so a refused one must not leave it
    // behind either.
    EXPECT_FALSE(w.store().Get("knowledge_schema", kBuiltInKnowledgeSchemaID));
  }

  // With no hooks set, the service still opens and shadows memories; the missing compile is
  // reported when the completion needs it.
  MigrationWorld bare(ServiceHooks{});
  bare.Save({.name = "a", .description = "first", .type = "user", .body = "one"});
  auto shadow = bare.Shadow();  // needs no compile
  ASSERT_TRUE(shadow) << shadow.error().Text();
  auto r = bare.Complete(MigrationJournalIDs(shadow->journals));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "knowledge literal compile is unavailable");
}

}  // namespace
}  // namespace kestrune::knowledge
