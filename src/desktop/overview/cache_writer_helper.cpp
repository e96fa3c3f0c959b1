// Child of the persisted cache's crash test: a manager whose forced requests each
// give a numbered overview, written by the manager to its cache file; every number
// found in the file is reported on standard output as a line, until it is killed.
//   desktop_overview_cache_writer cache <cache root> <first number>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "desktop/overview/cache_writer_env.h"
#include "desktop/overview/manager.h"
#include "desktop/overview/persisted_value.h"

using namespace kestrune;
using namespace kestrune::desktop::overview;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s cache root first\n", argv[0]);
    return 2;
  }
  const std::string root = argv[2];
  std::atomic<int64_t> number{static_cast<int64_t>(std::strtoll(argv[3], nullptr, 10))};
  SettingsOverviewManagerDeps deps;
  deps.capture_environment = [](const Context&, const NormalizedSettingsOverviewRequest&) {
    return Result<SettingsOverviewEnvironment>(CacheWriterEnvironment());
  };
  deps.scan_and_aggregate = [&](const Context&, const NormalizedSettingsOverviewRequest&,
                                const SettingsOverviewEnvironment&, const SettingsOverviewProgress&) {
    return Result<SettingsOverviewComputation>(CacheWriterComputation(number.load()));
  };
  deps.verify_persisted_manifest = [](const Context&, const SettingsOverviewEnvironment&,
                                      const SettingsOverviewFingerprint&) { return Error{}; };
  deps.cache_dir = [root] { return root; };
  SettingsOverviewManager manager(deps);
  const SettingsOverviewCacheKey key =
      NewSettingsOverviewCacheKey(CacheWriterRequest(), CacheWriterEnvironment());
  const std::string path =
      root + "/settings-overview/settings-overview-v1-" + SettingsOverviewHex(key) + ".json";
  for (;; ++number) {
    if (!manager.Get(Context::Background(), CacheWriterRequest())) return 1;
    // The write follows the answer; report the number once the file holds it. The
    // file is read whole only when its bytes differ from the last ones read whole: the
    // wait asks every 200 microseconds, and reading the same file again and again took
    // the CPU the writer needs.
    std::string seen;
    bool have_seen = false;
    for (;;) {
      std::ifstream in(path, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.bad() && (!have_seen || bytes != seen)) {
        seen = std::move(bytes);
        have_seen = true;
        auto read = ReadSettingsOverviewPersistedCache(path, key);
        if (read && read->record.value.generated_at == number.load()) break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::string line = std::to_string(number.load()) + "\n";
    if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
  }
}
