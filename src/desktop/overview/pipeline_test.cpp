// The pipeline over real session files: the environment, the scan handed record by
// record to the aggregation with its progress, the context that stops it, and a
// manager over the real operations restarted on the same folders.
#include "desktop/overview/pipeline.h"

#include <gtest/gtest.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "agent/store/branch_meta.h"
#include "base/env.h"
#include "config/paths.h"
#include "desktop/overview/persisted_value.h"
#include "desktop/telemetry/sidecar.h"
#include "fileutil/test_util.h"

namespace kestrune::desktop::overview {
namespace {

using fileutil::testing::TempDir;

// Writes one session as the scan expects it: the branch meta and, beside it, a telemetry sidecar.
// It returns void because the ASSERT macros leave the function with a plain return.
void PipelineWriteSession(const std::string& session) {
  agent::BranchMeta meta;
  meta.id = "s";
  meta.created_at = Time::UnixMilli(1767225600000);
  meta.schema_version = 1;
  ASSERT_TRUE(agent::SaveBranchMeta(session, meta).ok());
  // The empty snapshot stands for unknown history, so the flag is cleared below to make this a
  // session whose history is known.
  telemetry::TabTelemetrySnapshot snap = telemetry::EmptyUnknownSnapshot();
  snap.generation = 2;
  snap.history_unknown = false;
  const auto saved = telemetry::DefaultTelemetrySave(telemetry::TelemetrySidecarPath(session), snap);
  ASSERT_TRUE(saved.written) << saved.err.Text();
}

// The request used by all the tests; the result is dereferenced unchecked, so these arguments have
// to stay ones that normalise.
NormalizedSettingsOverviewRequest PipelineRequest() {
  return *NormalizeSettingsOverviewRequest("ov1:all:month:all", "all", "month", "all", false);
}

class Pipeline : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each starts with its own three sessions in
  // its own folder.
  Pipeline() {
    std::filesystem::create_directories(sessions_);
    for (const char* name : {"a", "b", "c"}) PipelineWriteSession(sessions_ + "/" + name + ".jsonl");
  }
  // The lambda holds its own copy of the folder list and returns it when the environment is
  // captured.
  Result<SettingsOverviewEnvironment> Env(std::vector<std::string> dirs) {
    return CaptureSettingsOverviewEnvironment(
        Context::Background(), [dirs] { return dirs; }, SystemClock().Now());
  }

  TempDir dir_;
  // Built from dir_, so it has to be declared after it: members are initialised in the order of
  // their declaration.
  std::string sessions_ = dir_.Join("sessions");
};

TEST_F(Pipeline, TheEnvironmentHoldsTheCanonicalRootsAndTheLocalDate) {
  // Two spellings of one folder and one that does not exist; a single root must remain.
  auto env = Env({sessions_ + "/", sessions_, dir_.Join("missing")});
  ASSERT_TRUE(env);
  ASSERT_EQ(env->roots.size(), 1u) << "one root per folder";
  EXPECT_EQ(env->roots[0].identity, sessions_);
  ASSERT_TRUE(env->location);
  EXPECT_EQ(env->civil_date, SettingsOverviewCivilDate(env->now, *env->location));
  EXPECT_EQ(env->timezone_id.size(), 64u);
  // Cancelled before the call, so the error comes from the context and not from the empty list of
  // folders.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto ended = CaptureSettingsOverviewEnvironment(
      ctx, [] { return std::vector<std::string>{}; }, SystemClock().Now());
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Is(kErrCanceled));
}

TEST_F(Pipeline, EveryRecordCountsAndReasonsArriveOnceSorted) {
  // A session whose usage record is broken is still handed over, as an invalid one.
  PipelineWriteSession(sessions_ + "/d.jsonl");
  // Only the sidecar is overwritten; the meta of the session stays valid.
  fileutil::testing::WriteFileOrDie(telemetry::TelemetrySidecarPath(sessions_ + "/d.jsonl"), "{not json",
                                    0600);
  auto env = Env({sessions_});
  ASSERT_TRUE(env);
  // One reason twice, one unknown and none in sorted order, so that merging, dropping and sorting
  // all have something to do.
  env->partial_reasons = {"root_limit", "no_such_reason", "entry_limit", "root_limit"};
  std::vector<int64_t> seen;
  auto out = ScanAndAggregateSettingsOverview(Context::Background(), PipelineRequest(), *env,
                                              [&](int64_t n) { seen.push_back(n); });
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 3, 4})) << "the broken session counts too";
  // The environment's reasons once each among the scan's and the aggregation's, in
  // order, the unknown one dropped.
  const auto& reasons = out->value.partial_reasons;
  EXPECT_TRUE(std::is_sorted(reasons.begin(), reasons.end()));
  // On a sorted list equal entries are neighbours, so finding no equal pair proves that there are
  // no repeats at all.
  EXPECT_EQ(std::adjacent_find(reasons.begin(), reasons.end()), reasons.end());
  EXPECT_EQ(std::count(reasons.begin(), reasons.end(), "root_limit"), 1);
  EXPECT_EQ(std::count(reasons.begin(), reasons.end(), "entry_limit"), 1);
  EXPECT_EQ(std::count(reasons.begin(), reasons.end(), "no_such_reason"), 0);
  EXPECT_TRUE(out->value.partial);
  EXPECT_EQ(out->value.generated_at, env->now.UnixMilli());
  EXPECT_TRUE(out->manifest.persistable);
  // Ties both halves together: what the aggregation produces must pass the check that guards the
  // persisted file.
  EXPECT_TRUE(ValidateSettingsOverviewCachedValue(out->value));
  // Without a zone or a time there is no overview.
  SettingsOverviewEnvironment bare = *env;
  bare.location.reset();
  EXPECT_TRUE(ScanAndAggregateSettingsOverview(Context::Background(), PipelineRequest(), bare, nullptr)
                  .error()
                  .Is(kErrSettingsOverviewUnavailable));
}

TEST_F(Pipeline, AnEndedContextStopsTheScanAtItsNextRecord) {
  auto env = Env({sessions_});
  ASSERT_TRUE(env);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<int64_t> seen;
  // The progress call for record 1 cancels the context. Record 2 meets the check at the top of the
  // scan callback before it is consumed or counted, so 1 stays the only number seen although there
  // are three sessions.
  auto out = ScanAndAggregateSettingsOverview(ctx, PipelineRequest(), *env, [&](int64_t n) {
    seen.push_back(n);
    cancel();
  });
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(kErrCanceled));
  EXPECT_EQ(seen, (std::vector<int64_t>{1}));
}

// A manager over the real operations: the next start answers from the file; a
// touched sidecar makes a refresh scan again and replaces the file.
TEST_F(Pipeline, ARestartServesThePersistedResultUntilASourceChanges) {
  // Points home, config, state and cache into the temporary folder, so the managers below work on
  // nothing outside it.
  ScopedEnv vars({{"HOME", dir_.Join("home")},
                  {"KESTRUNE_HOME", dir_.Join("config")},
                  {"KESTRUNE_STATE_HOME", dir_.Join("state")},
                  {"KESTRUNE_CACHE_HOME", dir_.Join("cache")}});
  std::atomic<int> scans{0};
  std::mutex mu;
  std::condition_variable cv;
  int updated = 0;
  auto deps = [&] {
    SettingsOverviewManagerDeps d;
    d.capture_environment = [&](const Context& ctx, const NormalizedSettingsOverviewRequest&) {
      return CaptureSettingsOverviewEnvironment(
          ctx, [&] { return std::vector<std::string>{sessions_}; }, SystemClock().Now());
    };
    d.scan_and_aggregate = [&](const Context& ctx, const NormalizedSettingsOverviewRequest& r,
                               const SettingsOverviewEnvironment& e, const SettingsOverviewProgress& p) {
      ++scans;
      return ScanAndAggregateSettingsOverview(ctx, r, e, p);
    };
    d.verify_persisted_manifest = VerifySettingsOverviewPersistedManifest;
    d.emit = [&](const Context&, std::string_view name, const Json&) -> Error {
      std::lock_guard lock(mu);
      // The comparison adds 1 for the updated event and 0 for others; the notification comes
      // either way, as the waiter tests the count itself.
      updated += name == kSettingsOverviewUpdatedEvent;
      cv.notify_all();
      return {};
    };
    d.cache_dir = [] { return config::CacheDir(); };
    return d;
  };
  auto await_updated = [&](int n) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return updated >= n; }));
  };
  const std::string base = dir_.Join("cache/settings-overview");
  // Gives the text only when exactly one .json file is there, and an empty string otherwise, so
  // that callers can keep polling.
  auto only_file = [&]() -> std::string {
    // A write in flight shows as its temporary file, gone by the time it is read.
    std::vector<std::string> names;
    for (const std::string& name : fileutil::testing::ListNames(base))
      if (name.ends_with(".json")) names.push_back(name);
    return names.size() == 1 ? fileutil::testing::ReadFileOrDie(base + "/" + names[0]) : "";
  };
  // Polls about once a millisecond for a text that differs from the given one and gives up with an
  // empty string after some 60000 rounds, at least a minute. Passing "" accepts the first file
  // that appears.
  auto await_file = [&](const std::string& unlike) {
    for (int i = 0;; ++i) {
      std::string text = std::filesystem::exists(base) ? only_file() : "";
      if (!text.empty() && text != unlike) return text;
      if (i > 60000) return std::string();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };

  {
    // The inner block ends the first manager before the second is made, and the file is awaited
    // inside it. The second can then owe its hit only to the file.
    SettingsOverviewManager a(deps());
    auto first = a.Get(Context::Background(), PipelineRequest());
    ASSERT_TRUE(first) << first.error().Text();
    EXPECT_FALSE(first->cache_hit);
    ASSERT_NE(await_file(""), "");
  }
  const std::string written = only_file();
  SettingsOverviewManager b(deps());
  auto again = b.Get(Context::Background(), PipelineRequest());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->cache_hit);
  EXPECT_EQ(scans, 1) << "the second start scanned";

  // A sidecar changes: the refresh finds the file out of date and scans.
  const std::string sidecar = telemetry::TelemetrySidecarPath(sessions_ + "/b.jsonl");
  // 100 seconds past the creation time in the meta. Only the file times change, not the bytes, so
  // the refresh has to notice the change without a difference in content.
  struct utimbuf times {
    1767225700, 1767225700
  };
  ASSERT_EQ(::utime(sidecar.c_str(), &times), 0);
  b.SoftInvalidate();
  auto stale = b.Get(Context::Background(), PipelineRequest());
  ASSERT_TRUE(stale);
  // The answer comes at once while the refresh still runs; the new scan is awaited below.
  EXPECT_TRUE(stale->refreshing);
  // The count runs on over both managers because their callbacks share it, so 3 is a total and not
  // the second manager's own.
  await_updated(3);
  EXPECT_EQ(scans, 2);
  const std::string rewritten = await_file(written);
  ASSERT_NE(rewritten, "") << "the old file stayed";
  // A new text alone could come from a new time; the differing fingerprint shows that the changed
  // sidecar was taken in.
  EXPECT_NE(ParseJson(rewritten)->at("manifestHash"), ParseJson(written)->at("manifestHash"));
}

}  // namespace
}  // namespace kestrune::desktop::overview
