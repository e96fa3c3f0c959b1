#include "knowledge/govern/deletion_jobs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "fileutil/test_children.h"
#include "knowledge/assembly/assembly.h"
#include "knowledge/govern/deletion_rewrite.h"
#include "knowledge/govern/deletion_test_world.h"
#include "knowledge/search/projection.h"
#include "knowledge/search/search.h"
#include "knowledge/service_test_world.h"

namespace kestrune::knowledge::govern {
namespace {

namespace kt = knowledge::testing;
using Strings = std::vector<std::string>;

using JobsWorld = testing::DeletionWorld;

TEST(DeletionJobs, ABarrierHidesAtOnceAndTheResumeVerifies) {
  JobsWorld w;
  Service& s = w.Open();
  DeletionJob job = w.Start({" src-b ", "src-b"});
  EXPECT_EQ(job.phase, "barrier");
  EXPECT_TRUE(job.id.starts_with("deletion-"));
  const Strings want = {"claim-src-b", "ev-src-b", "item-src-b", "revision-1", "snap-src-b", "src-b"};
  EXPECT_EQ(*job.object_ids, want);
  EXPECT_EQ(job.barrier_sequence, w.sequence());

  auto item = s.GetKnowledgeItem("item-src-b");
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error().Text(), "knowledge object item-src-b is behind an active deletion barrier");
  auto listed = s.ListKnowledgeItems({});
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_EQ(kt::IDsOf(*listed), Strings{"item-src-a"});
  auto source = s.GetSource("src-b");
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error().Text(), "knowledge object src-b is behind an active deletion barrier");
  auto sources = s.ListSources();
  ASSERT_TRUE(sources) << sources.error().Text();
  EXPECT_EQ(kt::IDsOf(*sources), Strings{"src-a"});
  auto pending = ListDeletionJobs(s, false);
  ASSERT_TRUE(pending) << pending.error().Text();
  EXPECT_EQ(kt::IDsOf(*pending), Strings{job.id});

  auto done = w.Resume(job.id);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(done->phase, "verified");
  EXPECT_EQ(done->verification, Strings(std::begin(kDeletionVerification), std::end(kDeletionVerification)));
  EXPECT_EQ(*done->object_ids, want);
  w.ExpectGone(*done);
  WikiPage page;
  ASSERT_TRUE(s.store().Get("wiki_page", "wiki-1", &page));
  EXPECT_EQ(page.current_revision_id, deletionRevisionID("wiki-1", Strings{"src-a"}, Strings{"claim-src-a"}));
  EXPECT_TRUE(s.store().Get("wiki_revision", page.current_revision_id));

  // Verified: returned unchanged, no commit, listed only when asked for.
  const uint64_t seq = w.sequence();
  auto again = w.Resume(job.id);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *done);
  EXPECT_EQ(w.sequence(), seq);
  auto pending_after = ListDeletionJobs(s, false);
  auto all = ListDeletionJobs(s, true);
  ASSERT_TRUE(pending_after && all);
  EXPECT_TRUE(pending_after->empty());
  EXPECT_EQ(kt::IDsOf(*all), Strings{job.id});
}

TEST(DeletionJobs, RequestsThatCannotStartCommitNothing) {
  JobsWorld w;
  Service& s = w.Open();
  const uint64_t seq = w.sequence();
  struct Case {
    Strings ids;
    std::string want;
  } cases[] = {
      {{}, "deletion requires at least one object"},
      {{" ", ""}, "deletion requires at least one object"},
      {{"src-a", "no-such-object"}, "knowledge object not found"},
  };
  for (const Case& c : cases) {
    auto job = StartDeletion(Context::Background(), s, c.ids);
    ASSERT_FALSE(job) << ::testing::PrintToString(c.ids);
    EXPECT_EQ(job.error().Text(), c.want);
  }
  EXPECT_EQ(w.sequence(), seq);
  auto unknown = w.Resume("deletion-unknown");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "knowledge object not found");
}

// Commits values as one more writer would, or fails the test.
void DeletionPut(Service& s, std::vector<Result<CommitValue>> made) {
  std::vector<CommitValue> values;
  for (auto& v : made) {
    ASSERT_TRUE(v) << v.error().Text();
    values.push_back(std::move(*v));
  }
  auto r = commitValues(Context::Background(), s.store(), "", "test writer", values);
  ASSERT_TRUE(r) << r.error().Text();
}

// A closure whose purge the store's invariants would refuse is refused before the
// barrier, with the invariant's text, and nothing is committed: a grant an allowed
// decision names, and a schema that pages follow.
TEST(DeletionJobs, AClosureTheInvariantsRefuseIsRefusedAtTheStart) {
  struct Case {
    const char* target;
    std::function<void(Service&)> add;
    std::string want;  // the invariant's own text, after the store's prefix
  } cases[] = {
      {"grant-1",
       [](Service& s) {
         DeletionPut(
             s, {MakeCommitValue("policy_grant", "grant-1", kt::ValidPolicyGrant("grant-1")),
                 MakeCommitValue("policy_decision", "decision-1", kt::ValidPolicyDecision("decision-1"))});
       },
       "policy_decision/decision-1"},
      {"schema-pages",
       [](Service& s) {
         WikiPage page = kt::ValidWikiPage("wiki-schema");
         page.slug = "schema-page";
         page.source_ids = {"src-a"};
         page.schema_id = "schema-pages";
         page.current_revision_id = "rev-schema";
         WikiRevision rev = kt::ValidWikiRevision("rev-schema", "wiki-schema");
         rev.schema_id = "";
         DeletionPut(
             s,
             {MakeCommitValue("knowledge_schema", "schema-pages", kt::ValidKnowledgeSchema("schema-pages")),
              MakeCommitValue("wiki_revision", rev.id, rev), MakeCommitValue("wiki_page", page.id, page)});
       },
       "wiki_page/wiki-schema"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    JobsWorld w;
    Service& s = w.Open();
    c.add(s);
    const uint64_t seq = w.sequence();
    auto refused = StartDeletion(Context::Background(), s, Strings{c.target});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Text().starts_with("knowledge commit violates invariant: "))
        << refused.error().Text();
    EXPECT_NE(refused.error().Text().find(c.want), std::string::npos) << refused.error().Text();
    EXPECT_EQ(w.sequence(), seq);
    auto jobs = ListDeletionJobs(s, true);
    ASSERT_TRUE(jobs);
    EXPECT_TRUE(jobs->empty());
    EXPECT_TRUE(resolveObject(s.store(), c.target)) << "the target stays";
  }
}

// A list the closure reads that cannot be decoded fails the start with the list's
// own error; an incomplete closure would pass verification with what it missed.
TEST(DeletionJobs, AListThatCannotBeReadFailsTheStartAndCommitsNothing) {
  JobsWorld w;
  Service& s = w.Open();
  Candidate cand = kt::ValidCandidate("candidate-damaged");
  cand.evidence_ids = Strings{"ev-src-b"};
  DeletionPut(s, {MakeCommitValue("candidate", cand.id, cand)});
  auto stored = s.store().Get("candidate", cand.id);
  ASSERT_TRUE(stored);
  {
    std::ofstream out(s.store().objectPath(stored->object_hash), std::ios::trunc);
    out << "{}";
  }
  auto listed = listDecoded<Candidate>(s.store(), "candidate");
  ASSERT_FALSE(listed) << "the damage is seen by the listing";
  const uint64_t seq = w.sequence();
  auto refused = StartDeletion(Context::Background(), s, Strings{"src-b"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), listed.error().Text());
  EXPECT_EQ(w.sequence(), seq);
  EXPECT_TRUE(s.GetKnowledgeItem("item-src-b"));
  auto jobs = ListDeletionJobs(s, true);
  ASSERT_TRUE(jobs);
  EXPECT_TRUE(jobs->empty());
}

// A synthesis over the evidence of src-a and src-b whose policy decision covered a
// third source it did not cite: deleting that source takes the decision, its raw
// audit and the run naming the audit in its parameters, and the job verifies while
// the synthesised claim stays.
TEST(DeletionJobs, TheUncitedThirdSourceOfASynthesisIsDeletedToVerified) {
  JobsWorld w;
  Service& s = w.Open();
  Source c = kt::WorldSource("src-c");
  c.lineage_id = "lineage-c";
  Snapshot snap = kt::WorldSnapshot("snap-src-c", "src-c", "Cormorants dry their wings.");
  EvidenceSpan span = kt::WorldSpan("ev-src-c", snap);
  PolicyDecision decision = kt::ValidPolicyDecision("decision-synth");
  decision.grant_ids = {};
  decision.allowed = false;
  decision.source_ids = {"src-a", "src-b", "src-c"};
  AIRawAudit audit = kt::ValidAIRawAudit("audit-synth");
  audit.input_policy_decision_id = decision.id;
  DerivationRun run = kt::ValidDerivationRun("run-synth");
  run.input_snapshot_ids = Strings{"snap-src-a", "snap-src-b"};
  run.evidence_ids = Strings{"ev-src-a", "ev-src-b"};
  run.output_ids = Strings{"claim-src-a"};
  run.parameters = {{"raw_audit_id", audit.id}, {"input_policy_decision_id", decision.id}};
  Claim claim;
  ASSERT_TRUE(s.store().Get("claim", "claim-src-a", &claim));
  claim.derivation_id = run.id;
  DeletionPut(s, {MakeCommitValue("source", c.id, c), MakeCommitValue("snapshot", snap.id, snap),
                  MakeCommitValue("evidence_span", span.id, span),
                  MakeCommitValue("policy_decision", decision.id, decision),
                  MakeCommitValue("ai_raw_audit", audit.id, audit),
                  MakeCommitValue("derivation_run", run.id, run), MakeCommitValue("claim", claim.id, claim)});

  DeletionJob job = w.Start({"src-c"});
  // The claim loses its run, so its page is rewritten under a new revision.
  EXPECT_EQ(*job.object_ids, (Strings{"audit-synth", "decision-synth", "ev-src-c", "revision-1", "run-synth",
                                      "snap-src-c", "src-c"}));
  auto done = w.Resume(job.id);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(done->phase, "verified");
  w.ExpectGone(*done);
  Claim kept;
  ASSERT_TRUE(s.store().Get("claim", "claim-src-a", &kept));
  EXPECT_EQ(kept.derivation_id, "");
  EXPECT_EQ(kept.evidence_ids, Strings{"ev-src-a"});
  EXPECT_TRUE(s.GetKnowledgeItem("item-src-b"));
}

TEST(DeletionJobs, JobsAsTargetsAndTwoRequestsForOneTarget) {
  JobsWorld w;
  Service& s = w.Open();
  DeletionJob one = w.Start({"item-src-a"});
  DeletionJob two = w.Start({"item-src-a"});
  EXPECT_NE(one.id, two.id);
  auto refused = StartDeletion(Context::Background(), s, Strings{one.id});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "deletion job " + one.id + " is not verified and cannot be deleted");
  ASSERT_TRUE(w.Resume(one.id));
  ASSERT_TRUE(w.Resume(two.id));  // its only object went with the first job
  DeletionJob three = w.Start({one.id});
  EXPECT_EQ(*three.object_ids, Strings{one.id});
  auto done = w.Resume(three.id);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_FALSE(resolveObject(s.store(), one.id));
}

// Without the projection hook the job fails after its purge, records why, keeps its
// barrier and is listed; the next service (the program's) resumes it when it opens.
TEST(DeletionJobs, AFailedStepIsRecordedAndTheNextServiceResumesIt) {
  JobsWorld w;
  Service& bare = w.Open(/*assembled=*/false);
  DeletionJob job = w.Start({"src-b"});
  auto failed = w.Resume(job.id);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "knowledge search projection is unavailable");
  ASSERT_NE(failed.error().As<DeletionJob>(), nullptr);
  EXPECT_EQ(failed.error().As<DeletionJob>()->phase, "failed");
  DeletionJob stored;
  ASSERT_TRUE(bare.store().Get("deletion_job", job.id, &stored));
  EXPECT_EQ(stored.phase, "failed");
  EXPECT_EQ(stored.error, "knowledge search projection is unavailable");
  EXPECT_FALSE(bare.GetKnowledgeItem("item-src-b"));
  auto listed = ListDeletionJobs(bare, false);
  ASSERT_TRUE(listed);
  EXPECT_EQ(kt::IDsOf(*listed), Strings{job.id});
  // A second failure records again, under a new operation.
  ASSERT_FALSE(w.Resume(job.id));

  Service& s = w.Open();
  EXPECT_FALSE(s.ResumeError()) << s.ResumeError().Text();
  DeletionJob verified;
  ASSERT_TRUE(s.store().Get("deletion_job", job.id, &verified));
  EXPECT_EQ(verified.phase, "verified");
  EXPECT_EQ(verified.error, "");
  w.ExpectGone(verified);
}

// An object committed under a closure id after the purge (by a writer outside the
// service lock) fails verification; the next resume plans and purges again.
TEST(DeletionJobs, AnObjectBackUnderAClosureIDIsPurgedByTheNextResume) {
  JobsWorld w;
  Service& bare = w.Open(/*assembled=*/false);
  DeletionJob job = w.Start({"item-src-b"});
  ASSERT_FALSE(w.Resume(job.id));  // committed and compacted, then the projection fails
  auto back =
      MakeCommitValue("knowledge_item", "item-src-b", kt::WorldItem("item-src-b", {"src-a"}, {"ev-src-a"}));
  ASSERT_TRUE(back);
  ASSERT_TRUE(commitValues(Context::Background(), bare.store(), "", "outside writer", std::span(&*back, 1)));

  Service& s = w.Open();  // resumes on open
  EXPECT_FALSE(s.ResumeError()) << s.ResumeError().Text();
  DeletionJob stored;
  ASSERT_TRUE(s.store().Get("deletion_job", job.id, &stored));
  EXPECT_EQ(stored.phase, "verified");
  w.ExpectGone(stored);
}

TEST(DeletionJobs, PendingJobsResumeOldestFirstPastAFailure) {
  JobsWorld w;
  Service& bare = w.Open(/*assembled=*/false);
  DeletionJob first = w.Start({"item-src-a"});
  DeletionJob second = w.Start({"item-src-b"});
  Error err = resumePendingDeletions(Context::Background(), bare);
  EXPECT_EQ(err.Text(), "deletion job/" + first.id +
                            " (barrier): knowledge search projection is unavailable\n" + "deletion job/" +
                            second.id + " (barrier): knowledge search projection is unavailable");
  auto failed = ListDeletionJobs(bare, false);
  ASSERT_TRUE(failed);
  for (const DeletionJob& j : *failed) EXPECT_EQ(j.phase, "failed");
  Service& s = w.Open();
  EXPECT_FALSE(s.ResumeError()) << s.ResumeError().Text();
  EXPECT_TRUE(ListDeletionJobs(s, false)->empty());
  auto all = ListDeletionJobs(s, true);
  ASSERT_TRUE(all);
  EXPECT_EQ(kt::IDsOf(*all), (Strings{second.id, first.id}));  // newest update first
}

Strings DeletionSearchIDs(Service& s, const std::string& query) {
  search::SearchRequest request;
  request.query = query;
  request.scope = "all_knowledge";
  auto r = search::Search(s, request);
  EXPECT_TRUE(r) << r.error().Text();
  Strings out;
  if (r) {
    for (const search::SearchHit& h : r->hits) out.push_back(h.object_id);
  }
  return out;
}

// The job removes the projection file, and the next search builds a current one.
TEST(DeletionJobs, TheProjectionIsGoneAfterTheJobAndRebuiltByTheNextSearch) {
  JobsWorld w;
  Service& s = w.Open();
  DeletionSearchIDs(s, "body");
  ASSERT_TRUE(search::ReadSearchIndexStatus(s).current);
  DeletionJob job = w.Start({"src-b"});
  ASSERT_TRUE(w.Resume(job.id));
  const search::SearchIndexStatus gone = search::ReadSearchIndexStatus(s);
  EXPECT_FALSE(gone.current);
  EXPECT_EQ(gone.document_count, 0);
  DeletionSearchIDs(s, "body");
  EXPECT_TRUE(search::ReadSearchIndexStatus(s).current);
}

// Compaction's staging writes fail with text; the store's other writes go through.
void DeletionFailCompaction(std::string text) {
  auto real = detail::defaultKnowledgeStoreFileOps();
  auto& ops = detail::knowledgeStoreFileOps();
  auto staging = [](const std::string& p) {
    return p.find(".new-") != std::string::npos || p.find("compaction") != std::string::npos;
  };
  ops.mkdir = [=](const std::string& p, mode_t m) {
    return staging(p) ? Error::New(text) : real.mkdir(p, m);
  };
  ops.atomic_write = [=](const std::string& p, std::string_view d, mode_t m) {
    return staging(p) ? Error::New(text) : real.atomic_write(p, d, m);
  };
  ops.create_exclusive = [=](const std::string& p, mode_t m) -> Result<int> {
    if (staging(p)) return Fail(Error::New(text));
    return real.create_exclusive(p, m);
  };
}

struct DeletionRestoreFileOps {
  ~DeletionRestoreFileOps() { detail::knowledgeStoreFileOps() = detail::defaultKnowledgeStoreFileOps(); }
};

// A full disk during compaction leaves a failed job with its error and its barrier;
// a second failure records its own text; once space is back the resume verifies.
TEST(DeletionJobs, AFullDiskDuringCompactionLeavesAFailedJobThatResumes) {
  JobsWorld w;
  Service& s = w.Open();
  DeletionRestoreFileOps restore;
  DeletionJob job = w.Start({"src-b"});
  for (std::string text : {"no space left on device", "disk quota exceeded"}) {
    DeletionFailCompaction(text);
    auto failed = w.Resume(job.id);
    detail::knowledgeStoreFileOps() = detail::defaultKnowledgeStoreFileOps();
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().Text().find(text), std::string::npos) << failed.error().Text();
    DeletionJob stored;
    ASSERT_TRUE(s.store().Get("deletion_job", job.id, &stored));
    EXPECT_EQ(stored.phase, "failed");
    EXPECT_NE(stored.error.find(text), std::string::npos) << stored.error;
    auto item = s.GetKnowledgeItem("item-src-b");
    EXPECT_FALSE(item);
  }
  auto done = w.Resume(job.id);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(done->phase, "verified");
  w.ExpectGone(*done);
}

// Ends the process at the n-th file operation of the store, before it runs.
void DeletionExitAtFileOp(int n) {
  static int count = 0;
  count = 0;
  auto real = detail::defaultKnowledgeStoreFileOps();
  auto& ops = detail::knowledgeStoreFileOps();
  auto tick = [n] {
    if (++count == n) _exit(9);
  };
  ops.atomic_write = [=](const std::string& p, std::string_view d, mode_t m) {
    tick();
    return real.atomic_write(p, d, m);
  };
  ops.rewrite = [=](const std::string& p, std::string_view d, mode_t m) {
    tick();
    return real.rewrite(p, d, m);
  };
  ops.mkdir = [=](const std::string& p, mode_t m) {
    tick();
    return real.mkdir(p, m);
  };
  ops.rename = [=](const std::string& a, const std::string& b) {
    tick();
    return real.rename(a, b);
  };
  ops.remove_all = [=](const std::string& p) {
    tick();
    return real.remove_all(p);
  };
  ops.sync_dir = [=](const std::string& p) {
    tick();
    return real.sync_dir(p);
  };
  ops.create_exclusive = [=](const std::string& p, mode_t m) {
    tick();
    return real.create_exclusive(p, m);
  };
  ops.write = [=](int fd, std::string_view d) {
    tick();
    return real.write(fd, d);
  };
  ops.fsync = [=](int fd) {
    tick();
    return real.fsync(fd);
  };
  ops.close = [=](int fd) {
    tick();
    return real.close(fd);
  };
}

// A process deleting src-b dies at every file operation of StartDeletion and
// ResumeDeletion in turn, compaction included. After each death either no job
// exists and nothing changed, or the job hides its whole closure; the next service
// of the program resumes it to "verified" with no closure id left.
TEST(DeletionCrashes, AProcessKilledAtAnyFileOperationLeavesAResumableJob) {
  bool finished = false;
  int deaths = 0;
  for (int n = 1; !finished && n < 4000; ++n) {
    SCOPED_TRACE("file operation " + std::to_string(n));
    JobsWorld w;
    auto outcomes = fileutil::testing::RunChildren(1, [&](int, int out) -> int {
      auto opened = assembly::OpenService(w.state_dir());
      if (!opened) return 2;
      FakeClock clock(Time::Date(2026, 7, 1, 9, 0, 0, 0));
      (*opened)->setClock(clock);
      DeletionExitAtFileOp(n);
      auto job = StartDeletion(Context::Background(), **opened, Strings{"src-b"});
      if (!job) return 3;
      auto done = ResumeDeletion(Context::Background(), **opened, job->id);
      detail::knowledgeStoreFileOps() = detail::defaultKnowledgeStoreFileOps();
      fileutil::testing::Report(out, done ? done->phase : done.error().Text());
      return done ? 0 : 4;
    });
    ASSERT_EQ(outcomes.size(), 1u);
    if (outcomes[0].exited_zero()) {
      finished = true;
    } else {
      ASSERT_TRUE(WIFEXITED(outcomes[0].status) && WEXITSTATUS(outcomes[0].status) == 9)
          << outcomes[0].status << " " << (outcomes[0].lines.empty() ? "" : outcomes[0].lines.back());
      ++deaths;
    }

    {  // What the dead process left, read by a service that resumes nothing.
      auto store = OpenForStateDir(w.state_dir());
      ASSERT_TRUE(store) << store.error().Text();
      auto bare = NewService(std::move(*store));
      ASSERT_TRUE(bare);
      auto jobs = ListDeletionJobs(**bare, true);
      ASSERT_TRUE(jobs) << jobs.error().Text();
      if (jobs->empty()) {
        EXPECT_TRUE((*bare)->GetKnowledgeItem("item-src-b"));
        WikiPage page;
        ASSERT_TRUE((*bare)->store().Get("wiki_page", "wiki-1", &page));
        EXPECT_EQ(page.current_revision_id, "revision-1");
        continue;
      }
      ASSERT_EQ(jobs->size(), 1u);
      if ((*jobs)[0].phase != "verified") {
        auto blocked = (*bare)->blockedObjectIDs();
        ASSERT_TRUE(blocked) << blocked.error().Text();
        for (const std::string& id : *(*jobs)[0].object_ids) {
          auto obj = resolveObject((*bare)->store(), id);
          EXPECT_TRUE(!obj || blocked->contains(id)) << id << " readable after the barrier";
        }
      }
    }
    Service& s = w.Open();
    EXPECT_FALSE(s.ResumeError()) << s.ResumeError().Text();
    auto jobs = ListDeletionJobs(s, true);
    ASSERT_TRUE(jobs && jobs->size() == 1u);
    EXPECT_EQ((*jobs)[0].phase, "verified");
    w.ExpectGone((*jobs)[0]);
  }
  EXPECT_TRUE(finished);
  EXPECT_GT(deaths, 10);
}

}  // namespace
}  // namespace kestrune::knowledge::govern
