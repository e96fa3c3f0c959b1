/*
 * Joins the session roots, the scan and the aggregation into one computed overview. The captured
 * environment fixes time, zone and roots once, and both the computation and the manifest check
 * take their roots from it. Records go straight from the discovery callback into the aggregation,
 * which is finished only when the scan succeeded and the context is still live.
 */
#include "desktop/overview/pipeline.h"

#include "desktop/overview/aggregate.h"

namespace kestrune::desktop::overview {

Result<SettingsOverviewEnvironment> CaptureSettingsOverviewEnvironment(
    const Context& ctx, const std::function<std::vector<std::string>()>& session_dirs, const Time& now) {
  if (ctx.Done()) return Fail(ctx.Err());
  LocalZone zone = LocalZone::Current();
  std::vector<std::string> dirs = session_dirs ? session_dirs() : std::vector<std::string>{};
  if (ctx.Done()) return Fail(ctx.Err());
  auto [roots, reasons] = CanonicalSettingsOverviewRoots(dirs);
  SettingsOverviewEnvironment env;
  env.roots = std::move(roots);
  // The zone is read here and on the next line before it is moved into the environment; that order
  // must stay.
  env.timezone_id = SettingsOverviewTimezoneFingerprint(now, &zone);
  env.civil_date = SettingsOverviewCivilDate(now, zone);
  env.location = std::move(zone);
  env.now = now;
  env.partial_reasons = std::move(reasons);
  return env;
}

Result<SettingsOverviewComputation> ScanAndAggregateSettingsOverview(
    const Context& ctx, const NormalizedSettingsOverviewRequest& request,
    const SettingsOverviewEnvironment& env, const SettingsOverviewProgress& progress,
    const SettingsOverviewScanOps& ops) {
  if (!env.location || env.now.IsZero()) return Fail(kErrSettingsOverviewUnavailable);
  auto aggregation = NewSettingsOverviewAggregation(request, env.now, env.location);
  if (!aggregation) return Fail(kErrSettingsOverviewUnavailable);
  SettingsOverviewAggregation& agg = **aggregation;
  int64_t processed = 0;
  auto scanned = DiscoverSettingsOverviewSources(
      env.roots,
      [&](const SettingsOverviewSessionRecord& record) -> Error {
        if (ctx.Done()) return ctx.Err();
        agg.Consume(record);
        // Counted after Consume whatever it made of the record, so the count is of records handed
        // over, not of records used.
        ++processed;
        if (progress) progress(processed);
        return {};
      },
      ops);
  if (!scanned) return Fail(scanned.error());
  if (ctx.Done()) return Fail(ctx.Err());
  std::vector<std::string> reasons = env.partial_reasons;
  reasons.insert(reasons.end(), scanned->partial_reasons.begin(), scanned->partial_reasons.end());
  SettingsOverviewComputation out;
  static_cast<SettingsOverviewComputed&>(out.value) =
      agg.Finish(scanned->skipped_records, NormalizeSettingsOverviewReasons(reasons));
  // The same time the aggregation was set up with, not a second reading of the clock.
  out.value.generated_at = env.now.UnixMilli();
  out.manifest = std::move(scanned->manifest);
  return out;
}

Error VerifySettingsOverviewPersistedManifest(const Context& ctx, const SettingsOverviewEnvironment& env,
                                              const SettingsOverviewFingerprint& fingerprint) {
  if (ctx.Done()) return ctx.Err();
  return VerifySettingsOverviewManifestFingerprint(env.roots, fingerprint);
}

}  // namespace kestrune::desktop::overview
