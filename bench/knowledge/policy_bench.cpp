// A policy check over 10,000 stored grants (every dispatch preparation adds one),
// beside listDecoded of the grants alone. A check lists every grant (the store reads
// and verifies each one's bytes), decodes only bytes it has not decoded before, reads
// its sources and commits its decision; the goal is at most 1.5 times the floor. The
// commit alone is measured too: it reloads the store and its whole-state invariant
// check reads every grant again, so it, not the policy code, decides whether the goal
// can be met.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/format.h"
#include "knowledge/policy.h"
#include "knowledge/service.h"
#include "knowledge/validation_fixtures.h"

namespace kestrune::knowledge {
namespace {

constexpr int kPolicyBenchGrants = 10000;

struct PolicyBenchWorld {
  std::string dir;
  std::unique_ptr<Service> service;
  ~PolicyBenchWorld() {
    service.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Ten-minute send grants as preparations leave them, most long expired, in one commit.
PolicyBenchWorld& PolicyBenchOpen() {
  static PolicyBenchWorld* world = [] {
    auto* w = new PolicyBenchWorld;
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrune-policy-bench-XXXXXX").string();
    w->dir = ::mkdtemp(tmpl.data());
    auto store = OpenForStateDir(w->dir);
    if (!store) return w;
    std::vector<CommitValue> values;
    Source src = testing::ValidSource("source-1");
    src.authorized_ops = {"read", "index"};
    src.managed_asset.reset();
    src.superseded_managed_asset_ids.clear();
    values.push_back(*MakeCommitValue("source", src.id, src));
    const Time start = Time::Date(2026, 3, 1, 10, 0, 0, 0);
    for (int i = 0; i < kPolicyBenchGrants; ++i) {
      PolicyGrant g;
      g.id = Sprintf("grant-%05d", i);
      g.source_ids = {"source-1"};
      g.operations = std::vector<std::string>{"send"};
      g.provider = "openai";
      g.model = "gpt-5";
      g.purpose = "chat";
      g.granted_by = "user";
      g.granted_at = start.Add(std::chrono::minutes(i));
      g.expires_at = g.granted_at.Add(std::chrono::minutes(10));
      g.epoch = static_cast<uint64_t>(i + 1);
      values.push_back(*MakeCommitValue("policy_grant", g.id, g));
    }
    if (!commitValues(Context::Background(), **store, "op-bench", "bench", values)) return w;
    auto service = NewService(std::move(*store));
    if (service) w->service = std::move(*service);
    return w;
  }();
  return *world;
}

void BM_EvaluatePolicyOverTenThousandGrants(benchmark::State& state) {
  PolicyBenchWorld& w = PolicyBenchOpen();
  if (!w.service) return state.SkipWithError("bench store could not be made");
  PolicyCheckRequest check;
  check.source_ids = {"source-1"};
  check.operation = "send";
  check.provider = "openai";
  check.model = "gpt-5";
  check.purpose = "chat";
  check.manifest_hash = hashBytes("manifest");
  for (auto _ : state) {
    auto d = EvaluatePolicy(Context::Background(), *w.service, check);
    if (!d) return state.SkipWithError(d.error().Text().c_str());
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_EvaluatePolicyOverTenThousandGrants)->Unit(benchmark::kMillisecond);

void BM_ListGrantsDecodedFloor(benchmark::State& state) {
  PolicyBenchWorld& w = PolicyBenchOpen();
  if (!w.service) return state.SkipWithError("bench store could not be made");
  for (auto _ : state) {
    auto grants = listDecoded<PolicyGrant>(w.service->store(), "policy_grant");
    if (!grants || grants->size() != kPolicyBenchGrants) return state.SkipWithError("list failed");
    benchmark::DoNotOptimize(grants);
  }
}
BENCHMARK(BM_ListGrantsDecodedFloor)->Unit(benchmark::kMillisecond);

// The store's share: one commit of a denial alone, which checks the invariants over
// the whole state (every grant read and decoded again).
void BM_CommitOneDecisionFloor(benchmark::State& state) {
  PolicyBenchWorld& w = PolicyBenchOpen();
  if (!w.service) return state.SkipWithError("bench store could not be made");
  int64_t n = 0;
  for (auto _ : state) {
    PolicyDecision d;
    d.id = Sprintf("decision-floor-%d", ++n);
    d.operation = "send";
    d.reason = "没有匹配的有效授权";
    d.epoch = 1;
    d.decided_at = Time::Date(2026, 4, 1, 10, 0, 0, 0);
    auto r = w.service->store().Save(Context::Background(), "", "bench", "policy_decision", d.id, d);
    if (!r) return state.SkipWithError(r.error().Text().c_str());
  }
}
BENCHMARK(BM_CommitOneDecisionFloor)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrune::knowledge
