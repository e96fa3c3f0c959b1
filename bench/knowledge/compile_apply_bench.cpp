// The apply of an AI wiki change set of 32 pages with 64 claims each, on a store of
// 50,000 claims, beside the floor of a bare Commit of the very mutations it commits;
// and the rollback of that apply beside a bare Commit of the rollback's mutations.
// Goals: the apply at most 3 times its floor, the rollback at most 1.5 times its.
// Run on tmpfs (TMPDIR) to measure the work rather than the disk.
//
// The apply checks that the raw answer's record exists and names its run and
// decision; it never opens it, so the sealed bytes are stand-ins here and no keyring
// is needed.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "knowledge/assembly/assembly.h"
#include "knowledge/capture/hooks.h"
#include "knowledge/capture/pipeline.h"
#include "knowledge/compile/ai_audit.h"
#include "knowledge/compile/change_set_apply.h"
#include "knowledge/compile/compilation_rollback.h"
#include "knowledge/compile/manifest.h"
#include "knowledge/compile/material.h"
#include "knowledge/compile/runs.h"
#include "knowledge/compile/window.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"
#include "knowledge/validation_fixtures.h"

namespace kestrune::knowledge::compile {
namespace {

// Times an apply of an AI wiki change set and its rollback through the service, then the same
// mutations as plain commits to the store. The four benchmarks share one lazily built world, whose
// manifest, send decision and change set are reused by each apply, while each apply gets a new run
// and request. The two commits for the floors are read back from the store after one real apply
// and rollback. Each iteration pairs an apply with a rollback and times one of them, so the next
// iteration again starts from a rolled-back store.
constexpr int kBenchPages = 32;
constexpr int kBenchClaimsPerPage = 64;
constexpr int kBenchStoredClaims = 50000;

// Unwraps a setup result by moving the value out, or prints the step's name and aborts. Setup
// helpers have no benchmark state to report to, and a half-built world would give meaningless
// timings. An abort runs no destructors, so the temporary directory stays on disk.
template <class T>
T BenchMust(Result<T> got, const char* what) {
  if (!got) {
    fprintf(stderr, "compile apply bench %s: %s\n", what, got.error().Text().c_str());
    std::abort();
  }
  return std::move(*got);
}

// The service's clock: it starts at the real time and moves on a microsecond a read,
// so that a long run on a loaded machine never outlives the ten-minute grant of the
// world's material (every apply's output decision needs it).
class ApplyBenchClock : public Clock {
 public:
  // The step comes before the return, so each read is later than the one before. At a microsecond
  // a read, ten minutes would take 600 million reads. The method is const, hence the mutable
  // members, and the lock keeps concurrent reads from sharing a step.
  Time Now() const override {
    std::lock_guard lock(mu_);
    now_ = now_.Add(std::chrono::microseconds(1));
    return now_;
  }

 private:
  mutable std::mutex mu_;
  mutable Time now_ = utcNow();
};

// The clock holds a mutex and cannot be copied, so it has to outlive the service that is given it.
// The destructor body resets the service before any member is destroyed.
struct ApplyBenchWorld {
  ApplyBenchClock clock;
  std::string dir;
  std::unique_ptr<Service> service;
  CompilationInputManifest manifest;
  PolicyDecision send;
  AIWikiChangeSet set;
  int runs = 0;
  ~ApplyBenchWorld() {
    // The service owns the store, whose files lie in dir, so it must go before the directory is
    // removed. The error code overload keeps a failed removal from throwing out of the destructor.
    service.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  Context ctx() const { return Context::Background(); }
};

// Writes the stored claims in one commit, together with the page they belong to and the source,
// snapshot, span and revision beside it.
void ApplyBenchFiller(Store& store) {
  std::vector<CommitValue> values;
  Source src = knowledge::testing::ValidSource("source-1");
  src.managed_asset.reset();
  src.superseded_managed_asset_ids.clear();
  values.push_back(*MakeCommitValue("source", src.id, src));
  values.push_back(*MakeCommitValue("snapshot", "snapshot-1", knowledge::testing::ValidSnapshot()));
  values.push_back(*MakeCommitValue("evidence_span", "evidence-1", knowledge::testing::ValidEvidenceSpan()));
  values.push_back(*MakeCommitValue("wiki_revision", "revision-1", knowledge::testing::ValidWikiRevision()));
  values.push_back(*MakeCommitValue("wiki_page", "wiki-1", knowledge::testing::ValidWikiPage("wiki-1")));
  for (int i = 0; i < kBenchStoredClaims; ++i) {
    Claim c = knowledge::testing::ValidClaim(Sprintf("claim-%06d", i), "wiki-1");
    // Subjects repeat every 500 claims, so 50,000 claims give 100 to a subject: claims 0, 500 and
    // 1000 are all about "Topic 0", each with a value of its own.
    c.subject = Sprintf("Topic %d", i % 500);
    c.value = Sprintf("Statement number %d about the work in progress", i);
    c.qualifiers.clear();
    c.speaker_roles.clear();
    values.push_back(*MakeCommitValue("claim", c.id, c));
  }
  BenchMust(commitValues(Context::Background(), store, "", "bench filler", values), "filler");
}

// Builds 32 * 64 = 2,048 claim proposals. The manifest must hold at least one input, and each
// input at least one evidence id, because the modulo and the at() calls below rely on it.
AIWikiChangeSet ApplyBenchSet(const CompilationInputManifest& manifest) {
  AIWikiChangeSet set;
  for (int p = 0; p < kBenchPages; ++p) {
    AIWikiPageChange page;
    page.action = "create";
    page.page_kind = "topic";
    page.title = Sprintf("Bench page %d", p);
    page.summary = "A page of the benchmark.";
    page.project_ids = {"p1"};
    for (int k = 0; k < kBenchClaimsPerPage; ++k) {
      AIWikiClaimProposal c;
      // Page and claim number together make each subject unique within the set.
      c.subject = Sprintf("bench item %d-%d", p, k);
      c.predicate = "holds";
      c.value = Sprintf("value %d", k);
      // Claims take the inputs in turn and cite the first evidence id of each. With two inputs,
      // claims 0 and 2 cite the first and claim 1 the second.
      c.evidence_ids = {manifest.inputs->at(k % manifest.inputs->size()).evidence_ids->at(0)};
      // The block refers to its claim by k, the index the claim is about to get in page.claims. It
      // has to be built before the move below, which empties the strings it reads.
      page.blocks.push_back({"paragraph", "", c.subject + " holds " + c.value + ".", {k}});
      page.claims.push_back(std::move(c));
    }
    set.pages.push_back(std::move(page));
  }
  // Coverage names every input's source and all its evidence, cited or not, and counts each input
  // as processed, so the set declares full coverage.
  for (const CompilationSourceInput& in : *manifest.inputs) {
    set.coverage.source_ids.push_back(in.source_id);
    for (const std::string& e : *in.evidence_ids) set.coverage.evidence_ids.push_back(e);
  }
  set.coverage.total_units = set.coverage.processed_units = static_cast<int64_t>(manifest.inputs->size());
  return set;
}

// One store made once: two literal-compiled captures, 50,000 claims, the manifest of
// the captures and the "send" decision of their material.
ApplyBenchWorld& ApplyBenchStore() {
  static std::unique_ptr<ApplyBenchWorld> world;
  if (world) return *world;
  world = std::make_unique<ApplyBenchWorld>();
  ApplyBenchWorld& w = *world;
  // mkdtemp overwrites the trailing X's in place, so it needs a writable string and not a literal.
  std::string tmpl = (std::filesystem::temp_directory_path() / "kestrune-apply-bench-XXXXXX").string();
  w.dir = ::mkdtemp(tmpl.data());
  auto store = BenchMust(OpenForStateDir(w.dir), "open");
  // The filler goes in while the store is still held here; the service takes ownership of it
  // below.
  ApplyBenchFiller(*store);
  ServiceHooks hooks = assembly::Hooks();
  hooks.classify_sensitive_text = [](std::string_view) { return std::vector<SensitiveSpan>{}; };
  hooks.search_projection_watermark = [](Service&) -> Result<uint64_t> { return uint64_t{0}; };
  capture::FillServiceHooks(hooks);
  w.service = BenchMust(NewService(std::move(store), std::move(hooks)), "service");
  Service& service = *w.service;
  // Set ahead of the schema, the captures and the decisions, so that their times come from the
  // same clock as those of the later runs.
  service.setClock(w.clock);
  const KnowledgeSchema schema = BenchMust(service.EnsureKnowledgeSchema(w.ctx()), "schema");
  std::vector<std::string> sources;
  for (const char* text : {"Deploys run at noon on Fridays.", "Logs are kept under the app folder."}) {
    capture::CaptureRequest r;
    r.source_type = "file";
    r.title = text;
    r.location = Sprintf("/bench/%s.md", hashBytes(text).substr(0, 8));
    r.content = text;
    r.project_id = "p1";
    r.compile_literal = true;
    sources.push_back(BenchMust(capture::Capture(w.ctx(), service, r), "capture").source_id);
  }
  CompilationManifestRequest m;
  m.provider = "openai";
  m.model = "gpt-test";
  m.model_ref = "default";
  m.config_fingerprint = std::string(64, 'a');
  m.policy_epoch = CurrentPolicyEpoch(service);
  m.project_id = "p1";
  m.source_ids = sources;
  // The schema's prompt hash travels through the manifest into each apply request, so the two
  // agree without being written twice.
  m.prompt_hash = schema.prompt_template_hash;
  w.manifest = BenchMust(PrepareCompilationInputManifest(w.ctx(), service, m), "manifest");
  const AISynthesisMaterial material =
      BenchMust(PrepareAISynthesisMaterialWithTokens(w.ctx(), service, sources, "p1", 0), "material");
  // Computed from the same provider, model, "sys" and "user" texts and material as the
  // authorization below. The two calls take these arguments in different orders, so change them
  // together.
  const std::string hash = AISynthesisInputManifestHash("openai", "gpt-test", "sys", "user", material);
  w.send = BenchMust(AuthorizeAISynthesisInput(w.ctx(), service, "openai", "gpt-test", "sys", material, "user", hash),
                     "send");
  w.set = ApplyBenchSet(w.manifest);
  return w;
}

// A new run moved to "validating", its raw answer's record and the output decision.
ApplyChangeSetRequest ApplyBenchRequest(ApplyBenchWorld& w) {
  Service& service = *w.service;
  const Time now = utcNow(service.clock());
  const CompilationInputWindow window =
      BenchMust(SelectCompilationInputWindow(0, std::nullopt, now, w.manifest), "window");
  KnowledgeCompilationRun run =
      BenchMust(PrepareKnowledgeCompilationRun(w.ctx(), service, w.manifest, window), "run");
  // Each move passes the state the run is in now and keeps the returned run, so the next move
  // starts from the updated state. The order of the list is therefore the order of the states.
  for (const char* next : {"confirmed", "running", "validating"})
    run = BenchMust(TransitionKnowledgeCompilationRun(w.ctx(), service, run.id, run.state, next, {}), "move");
  AIRawAudit audit;
  // Derived from the run id, so each run gets a record of its own.
  audit.id = stableID("ai-audit", {run.id});
  audit.input_policy_decision_id = w.send.id;
  audit.run_id = run.id;
  audit.attempt = 1;
  audit.provider = "openai";
  audit.model = "gpt-test";
  audit.nonce = "AAAAAAAAAAAAAAAA";
  audit.ciphertext = "AAAAAAAAAAAAAAAAAAAAAAAA";
  audit.plaintext_hash = hashBytes("{}");
  audit.algorithm = "AES-256-GCM";
  audit.created_at = now;
  BenchMust(RecordAIRawAudit(w.ctx(), service, audit), "audit");
  ApplyChangeSetRequest r;
  // The counter and the run id keep operation ids distinct across all four benchmarks.
  r.operation_id = Sprintf("op-bench-%d-%s", ++w.runs, run.id);
  r.run_id = run.id;
  r.actor = "ai";
  r.assertion = "ai_synthesized";
  r.manifest = w.manifest;
  r.provider = "openai";
  r.model = "gpt-test";
  r.prompt_template_hash = w.manifest.prompt_hash;
  r.input_policy_decision_id = w.send.id;
  r.raw_audit_id = audit.id;
  // Filled in last, because the authorization reads the request itself and needs the fields above
  // in place.
  r.output_policy_decision_id =
      BenchMust(AuthorizeAIWikiChangeSetOutput(w.ctx(), service, w.set, r), "output decision").id;
  return r;
}

// The mutations of the store's commit at sequence, as a request of its own.
CommitRequest ApplyBenchReplay(Store& store, uint64_t sequence) {
  // The manifest lists each mutation with an object hash and not its payload, so upserts are
  // rebuilt from the stored objects, while a purge needs only type and id. No preconditions are
  // set, which lets the floors commit the same request repeatedly.
  const auto read = BenchMust(store.readManifest(sequence), "manifest read");
  CommitRequest request;
  request.reason = "bench floor";
  for (const auto& m : read.manifest.mutations) {
    if (m.action == kMutationPurge) {
      request.mutations.push_back(BenchMust(NewPurge(m.type, m.id), "purge"));
    } else {
      request.mutations.push_back(
          BenchMust(NewUpsertPayload(m.type, m.id, BenchMust(store.readObject(m.object_hash), "object")), "upsert"));
    }
  }
  return request;
}

// An apply and its rollback, once, and the two commits they made.
struct ApplyBenchCommits {
  CommitRequest apply;
  CommitRequest rollback;
};
// Built once, from a real apply and rollback on the shared store, and returned unchanged to both
// floor benchmarks.
ApplyBenchCommits& ApplyBenchFloor(ApplyBenchWorld& w) {
  static std::unique_ptr<ApplyBenchCommits> commits;
  if (commits) return *commits;
  commits = std::make_unique<ApplyBenchCommits>();
  Store& store = w.service->store();
  const ApplyChangeSetRequest r = ApplyBenchRequest(w);
  BenchMust(ApplyAIWikiChangeSet(w.ctx(), *w.service, w.set, r), "apply");
  // Status names the latest commit, so the apply must be read back before the rollback moves the
  // sequence on.
  commits->apply = ApplyBenchReplay(store, store.Status().sequence);
  BenchMust(RollbackCompilation(w.ctx(), *w.service, r.run_id), "rollback");
  commits->rollback = ApplyBenchReplay(store, store.Status().sequence);
  return *commits;
}

void ApplyBenchCommit(ApplyBenchWorld& w, const CommitRequest& request, benchmark::State& state) {
  auto got = w.service->store().Commit(w.ctx(), request);
  if (!got) state.SkipWithError(got.error().Text().c_str());
}

void BM_ApplyAIWikiChangeSet(benchmark::State& state) {
  ApplyBenchWorld& w = ApplyBenchStore();
  for (auto _ : state) {
    state.PauseTiming();
    // Preparing the run, its audit record and the output decision writes to the store too, so it
    // stays outside the timed part.
    const ApplyChangeSetRequest r = ApplyBenchRequest(w);
    state.ResumeTiming();
    auto got = ApplyAIWikiChangeSet(w.ctx(), *w.service, w.set, r);
    state.PauseTiming();
    if (!got) state.SkipWithError(got.error().Text().c_str());
    // Untimed; it takes the pages away again so that the next iteration can create the same 32.
    if (!RollbackCompilation(w.ctx(), *w.service, r.run_id)) state.SkipWithError("rollback failed");
    state.ResumeTiming();
  }
}

void BM_ApplyFloorCommit(benchmark::State& state) {
  ApplyBenchWorld& w = ApplyBenchStore();
  ApplyBenchCommits& commits = ApplyBenchFloor(w);
  for (auto _ : state) {
    ApplyBenchCommit(w, commits.apply, state);
    state.PauseTiming();
    // Puts the store back untimed, so that the apply's mutations never land on top of themselves.
    ApplyBenchCommit(w, commits.rollback, state);
    state.ResumeTiming();
  }
}

void BM_RollbackCompilation(benchmark::State& state) {
  ApplyBenchWorld& w = ApplyBenchStore();
  for (auto _ : state) {
    state.PauseTiming();
    const ApplyChangeSetRequest r = ApplyBenchRequest(w);
    if (!ApplyAIWikiChangeSet(w.ctx(), *w.service, w.set, r)) state.SkipWithError("apply failed");
    state.ResumeTiming();
    auto got = RollbackCompilation(w.ctx(), *w.service, r.run_id);
    if (!got) state.SkipWithError(got.error().Text().c_str());
  }
}

void BM_RollbackFloorCommit(benchmark::State& state) {
  ApplyBenchWorld& w = ApplyBenchStore();
  ApplyBenchCommits& commits = ApplyBenchFloor(w);
  for (auto _ : state) {
    state.PauseTiming();
    // The mirror of the apply floor: the apply's commit is untimed, so that the timed rollback has
    // something to undo.
    ApplyBenchCommit(w, commits.apply, state);
    state.ResumeTiming();
    ApplyBenchCommit(w, commits.rollback, state);
  }
}

// A fixed count keeps the library from adding iterations to reach its minimum time, as the untimed
// half of each iteration also costs real time.
BENCHMARK(BM_ApplyAIWikiChangeSet)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ApplyFloorCommit)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RollbackCompilation)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RollbackFloorCommit)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace kestrune::knowledge::compile
