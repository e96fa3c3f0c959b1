/*
 * Keeps a short history of start times per server in a JSON file and judges from it whether the
 * server is slow. Recording loads the file, appends one sample, trims the list and replaces the
 * file; advising loads the same file and only reads it. No history stays in memory between calls,
 * so the file is all the two share. Both work with version 1 alone, and a failed load gives
 * version 0, which counts as no history.
 */
#include "plugin/startup_stats.h"

#include <fcntl.h>

#include <algorithm>
#include <ctime>

#include "base/filepath.h"
#include "base/format.h"
#include "base/json_table.h"
#include "base/log.h"
#include "config/paths.h"
#include "fileutil/atomic_write.h"
#include "fileutil/file.h"
#include "fileutil/mkdir.h"
#include "fileutil/os_error.h"
#include "i18n/shown.h"
#include "plugin/schema_cache.h"
#include "plugin/split_record.h"

namespace kestrune::plugin {
namespace {

using json::Field;
using std::chrono::milliseconds;

// Fills a local list first, so an error halfway leaves out as it was. A missing or null key is no
// error and leaves out alone too.
Error readSamples(const Json& object, std::string_view key, std::vector<int64_t>* out) {
  const Json* raw = FindKeyFold(object, key);
  if (raw == nullptr || raw->is_null()) return {};
  TRY(ExpectType(*raw, Json::value_t::array, key));
  std::vector<int64_t> samples;
  for (const Json& item : *raw) {
    // A fraction such as 1.5 fails the whole record instead of being rounded.
    if (!item.is_number_integer())
      return Errorf("json: cannot unmarshal %s into Go struct field StartupStats.%s of type int64",
                    std::string(JsonTypeName(item)), key);
    samples.push_back(item.get<int64_t>());
  }
  *out = std::move(samples);
  return {};
}

Json writeSamples(const std::vector<int64_t>& samples) {
  return samples;
}

// The table reads no list of integers, so the samples are read beside it.
const detail::SplitRecord kStatsJson{json::Fields(Field{"version", &StartupStats::version}),
                                     "samples_ms",
                                     &StartupStats::samples_ms,
                                     writeSamples,
                                     readSamples,
                                     json::Fields(Field{"last_seen", &StartupStats::last_seen}),
                                     "StartupStats"};

}  // namespace

KESTRUNE_SPLIT_JSON_RECORD(StartupStats, kStatsJson)

namespace {

Time localNow() {
  const Time now = SystemClock().Now();
  // The offset is the one in force at this moment, so it follows daylight saving.
  time_t seconds = static_cast<time_t>(now.Unix());
  struct tm local {};
  localtime_r(&seconds, &local);
  return now.In(static_cast<int>(local.tm_gmtoff));
}

// Cuts toward zero: 7900ms and 999us give 7900.
int64_t wholeMillis(Duration d) {
  return std::chrono::duration_cast<milliseconds>(d).count();
}

}  // namespace

// The file is named by the slug, so names with the same slug share one history.
std::string statsPath(const std::string& name) {
  const std::string root = config::CacheDir();
  if (root.empty()) return "";
  return filepath::Join(root, "mcp", slug(name) + ".stats.json");
}

StartupStats loadStats(const std::string& path) {
  // The lambda gives TRY a place to return to, so a failed open and a failed read end in the same
  // check below.
  auto data = [&]() -> Result<std::string> {
    fileutil::File f = TRY(fileutil::File::Open(path, O_RDONLY));
    return f.ReadAll();
  }();
  if (!data) {
    // A server that has not been recorded yet has no file, which is normal and not worth a
    // warning.
    if (!fileutil::IsNotExist(data.error()))
      log::Warn("plugin: read startup stats failed", {{"path", path}, {"err", data.error()}});
    return {};
  }
  StartupStats stats;
  auto doc = ParseJson(*data);
  Error err = doc ? FromJson(*doc, &stats) : doc.error();
  if (err) {
    log::Warn("plugin: parse startup stats failed", {{"path", path}, {"err", err}});
    // Fresh stats, not the local ones, which a failed decode may have filled in part.
    return {};
  }
  return stats;
}

Error writeStatsAtomic(const std::string& path, const StartupStats& stats) {
  // On the first record the folder may not exist yet.
  TRY(fileutil::MkdirAllPath(filepath::Dir(path), 0755));
  const std::string data = TRY(Marshal(Json(stats)));
  return fileutil::AtomicWriteFile(path, data, 0600);
}

Error RecordStartup(const std::string& name, Duration elapsed) {
  const std::string path = statsPath(name);
  if (path.empty()) return {};
  StartupStats stats = loadStats(path);
  // Version 0 from a failed load ends here as well, so old samples are dropped before the new one
  // goes in.
  if (stats.version != 1) {
    stats = StartupStats();
    stats.version = 1;
  }
  stats.samples_ms.push_back(std::max<int64_t>(0, wholeMillis(elapsed)));
  // Cuts from the front, where the oldest are: 21 samples lose one, and a longer list is brought
  // down to 20 at once.
  if (stats.samples_ms.size() > kMaxStartupSamples)
    stats.samples_ms.erase(stats.samples_ms.begin(), stats.samples_ms.end() - kMaxStartupSamples);
  stats.last_seen = localNow();
  if (Error err = writeStatsAtomic(path, stats)) {
    log::Warn("plugin: record startup stats failed", {{"server", name}, {"err", err}});
    return err;
  }
  return {};
}

// Sorts a copy, because the caller's order, oldest first, is what tells the latest starts.
Duration p99(const std::vector<int64_t>& samples_ms) {
  if (samples_ms.empty()) return Duration::zero();
  std::vector<int64_t> sorted = samples_ms;
  std::sort(sorted.begin(), sorted.end());
  const auto n = static_cast<int64_t>(sorted.size());
  // Rank 0.99 * n rounded up, then made an index. Adding slightly less than 1 keeps a whole
  // product from moving up: 100 samples give 99.9999999, rank 99, index 98; 20 give 20.7999999,
  // rank 20, index 19, the largest.
  const int64_t idx =
      std::clamp<int64_t>(static_cast<int64_t>(static_cast<double>(n) * 0.99 + 0.9999999) - 1, 0, n - 1);
  return milliseconds(sorted[idx]);
}

Recommendation Recommend(const std::string& name, Duration budget, int count) {
  if (budget <= Duration::zero()) return {};
  if (count < 1) count = kDefaultSlowStarts;
  const std::string path = statsPath(name);
  if (path.empty()) return {};
  const StartupStats stats = loadStats(path);
  if (stats.version != 1 || stats.samples_ms.empty()) return {};
  Recommendation out;
  // Set before the checks below, so the percentile is reported even when there are too few samples
  // to advise.
  out.p99 = p99(stats.samples_ms);
  const auto& samples = stats.samples_ms;
  // Also keeps end() - count below from reaching before the first sample.
  if (samples.size() < static_cast<size_t>(count)) return out;
  const int64_t budget_ms = wholeMillis(budget);
  // One start under the budget among the last count is enough to keep the server as it is; a start
  // equal to it counts as slow. Both sides are whole milliseconds, so a budget of 5s and 999us
  // compares as 5000.
  if (std::any_of(samples.end() - count, samples.end(), [&](int64_t ms) { return ms < budget_ms; }))
    return out;
  out.demote = true;
  out.message = i18n::SayF(i18n::text::kNoticePluginDemotedFmt, name, count, samples.back(), budget_ms);
  return out;
}

}  // namespace kestrune::plugin
