// Submitting an AI wiki synthesis into a base that already holds 10,000 derivation
// runs and 10,000 review candidates, beside one listDecoded of both lists. The
// submission reads both lists for its consumed-decision checks (once before binding,
// once in the policy check) and decodes only the proposals that can name its
// decisions; the goal is at most 3 times the floor. The submission measured passes
// every check up to the grant, which has expired, so it writes nothing and can be
// repeated.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "base/format.h"
#include "knowledge/assembly/assembly.h"
#include "knowledge/compile/synthesis_request.h"
#include "knowledge/search/ai_synthesis.h"
#include "knowledge/service.h"
#include "knowledge/validation_fixtures.h"

namespace kestrune::knowledge::search {
namespace {

constexpr int kSynthesisBenchRuns = 10000;
constexpr int kSynthesisBenchCandidates = 10000;

struct SynthesisBenchWorld {
  std::string dir;
  std::unique_ptr<Service> service;
  FakeClock clock{Time::Date(2026, 3, 1, 11, 0, 0, 0)};  // an hour after the grant
  AIWikiSynthesisRequest request;
  ~SynthesisBenchWorld() {
    service.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Source SynthesisBenchSource(int i) {
  Source s = testing::ValidSource(Sprintf("src-%d", i));
  s.authorized_ops = {"read", "index"};
  s.lineage_id = Sprintf("lineage-%d", i);
  s.managed_asset.reset();
  s.superseded_managed_asset_ids.clear();
  return s;
}

AIWikiSynthesisRequest SynthesisBenchRequest(int i, const std::string& prompt) {
  AIWikiSynthesisRequest r;
  r.page_kind = "topic";
  r.title = Sprintf("Synthesised page %d", i);
  r.summary = "A page a model wrote from two sources.";
  r.body = "Deploys run at noon on Fridays; rollbacks take ten minutes and are rehearsed monthly.";
  r.tags = {"release", "operations"};
  r.project_ids = {"p1"};
  r.source_ids = {"src-0", "src-1"};
  r.claims = {compile::AIWikiClaimProposal{"deploys", "run at", "noon on Fridays", {}, {"ev-src-0"}},
              compile::AIWikiClaimProposal{"rollbacks", "take", "ten minutes", {}, {"ev-src-1"}}};
  r.provider = "openai";
  r.model = "gpt";
  r.prompt_template_hash = prompt;
  r.input_policy_decision_id = Sprintf("decision-in-%d", i);
  r.input_manifest_hash = std::string(64, 'b');
  r.policy_decision_id = Sprintf("decision-out-%d", i);
  r.risk = "medium";
  r.raw_audit_id = "audit-1";
  return r;
}

SynthesisBenchWorld& SynthesisBenchOpen() {
  static SynthesisBenchWorld* world = [] {
    auto* w = new SynthesisBenchWorld;
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrune-synthesis-bench-XXXXXX").string();
    w->dir = ::mkdtemp(tmpl.data());
    auto service = assembly::OpenService(w->dir);
    if (!service) return w;
    auto schema = (*service)->EnsureKnowledgeSchema(Context::Background());
    if (!schema) return w;
    const Time granted = Time::Date(2026, 3, 1, 10, 0, 0, 0);
    std::vector<CommitValue> values;
    for (int s = 0; s < 2; ++s) {
      Source src = SynthesisBenchSource(s);
      Snapshot snap = testing::ValidSnapshot("snap-" + src.id, src.id);
      EvidenceSpan ev = testing::ValidEvidenceSpan("ev-" + src.id, snap.id);
      values.push_back(*MakeCommitValue("source", src.id, src));
      values.push_back(*MakeCommitValue("snapshot", snap.id, snap));
      values.push_back(*MakeCommitValue("evidence_span", ev.id, ev));
    }
    PolicyGrant grant = testing::ValidPolicyGrant("grant-1");
    grant.operations = std::vector<std::string>{"send", "derive"};
    grant.granted_at = granted;
    grant.expires_at = granted.Add(std::chrono::minutes(10));
    values.push_back(*MakeCommitValue("policy_grant", grant.id, grant));
    PolicyDecision send = testing::ValidPolicyDecision("decision-in");
    send.source_ids = {"src-0", "src-1"};
    send.manifest_hash = std::string(64, 'b');
    send.purpose = "organize knowledge";
    send.decided_at = granted.Add(std::chrono::seconds(1));
    values.push_back(*MakeCommitValue("policy_decision", send.id, send));
    AIRawAudit audit = testing::ValidAIRawAudit("audit-1");
    audit.input_policy_decision_id = send.id;
    values.push_back(*MakeCommitValue("ai_raw_audit", audit.id, audit));

    w->request = SynthesisBenchRequest(0, schema->prompt_template_hash);
    w->request.input_policy_decision_id = send.id;
    w->request.policy_decision_id.clear();
    PolicyDecision derive = send;
    derive.id = "decision-out";
    derive.operation = "derive";
    derive.manifest_hash = compile::synthesisManifestHash(w->request);
    values.push_back(*MakeCommitValue("policy_decision", derive.id, derive));
    w->request.policy_decision_id = derive.id;

    // Earlier syntheses: runs and candidates that name other decisions.
    for (int i = 0; i < kSynthesisBenchRuns; ++i) {
      DerivationRun run = testing::ValidDerivationRun(Sprintf("derivation-%05d", i));
      run.input_snapshot_ids = std::vector<std::string>{"snap-src-0"};
      run.evidence_ids = std::vector<std::string>{"ev-src-0"};
      run.output_ids = std::vector<std::string>{"src-0"};
      run.provider = "openai";
      run.model = "gpt";
      run.parameters = {{"input_policy_decision_id", Sprintf("decision-in-%d", i + 1)},
                        {"output_policy_decision_id", Sprintf("decision-out-%d", i + 1)},
                        {"page_kind", "topic"}};
      values.push_back(*MakeCommitValue("derivation_run", run.id, run));
    }
    for (int i = 0; i < kSynthesisBenchCandidates; ++i) {
      Candidate c = testing::ValidCandidate(Sprintf("candidate-%05d", i));
      c.proposed_object.bytes = *Marshal(Json(SynthesisBenchRequest(i + 1, schema->prompt_template_hash)));
      c.evidence_ids = std::vector<std::string>{"ev-src-0", "ev-src-1"};
      values.push_back(*MakeCommitValue("candidate", c.id, c));
    }
    if (auto done = commitValues(Context::Background(), (*service)->store(), "op-bench", "bench", values); !done) {
      std::fprintf(stderr, "synthesis bench: %s\n", done.error().Text().c_str());
      return w;
    }
    w->service = std::move(*service);
    w->service->setClock(w->clock);
    return w;
  }();
  return *world;
}

void BM_SynthesisSubmitAmongTenThousand(benchmark::State& state) {
  SynthesisBenchWorld& w = SynthesisBenchOpen();
  if (!w.service) return state.SkipWithError("bench world did not open");
  for (auto _ : state) {
    auto got = SubmitAIWikiSynthesis(Context::Background(), *w.service, w.request);
    if (got || got.error().Text() != "AI Wiki synthesis authorization is expired or revoked") {
      return state.SkipWithError(got ? "submission was taken" : got.error().Text().c_str());
    }
  }
}
BENCHMARK(BM_SynthesisSubmitAmongTenThousand)->Unit(benchmark::kMillisecond);

// The floor: both lists read and decoded once.
void BM_SynthesisListFloor(benchmark::State& state) {
  SynthesisBenchWorld& w = SynthesisBenchOpen();
  if (!w.service) return state.SkipWithError("bench world did not open");
  for (auto _ : state) {
    auto runs = listDecoded<DerivationRun>(w.service->store(), "derivation_run");
    auto candidates = listDecoded<Candidate>(w.service->store(), "candidate");
    if (!runs || !candidates) return state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(runs->size() + candidates->size());
  }
}
BENCHMARK(BM_SynthesisListFloor)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrune::knowledge::search
