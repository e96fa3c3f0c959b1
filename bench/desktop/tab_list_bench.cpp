// What the page pays to list the tabs: 50 tabs, each with its session's metadata
// file read once per listing; the listing should stay within about 5 ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "agent/store/branch_meta.h"
#include "desktop/app/app.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_meta.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_steps.h"
#include "event/event.h"

namespace {

using namespace kestrune;
using namespace kestrune::desktop;

void BM_ListTabs50(benchmark::State& state) {
  char tmpl[] = "/tmp/kestrune-tablist-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  App app;
  for (int i = 0; i < 50; ++i) {
    auto tab = std::make_shared<WorkspaceTab>();
    tab->id = "tab_" + std::to_string(1000 + i);
    tab->place.scope = i % 2 ? "project" : "global";
    tab->place.workspace_root = dir;
    tab->session_path = dir + "/" + std::to_string(i) + ".jsonl";
    agent::BranchMeta meta;
    meta.topic_id = "topic_" + std::to_string(i);
    meta.recovered = i % 5 == 0;
    (void)agent::SaveBranchMeta(tab->session_path, meta);
    app.tab_steps().AddTab(tab);
  }
  for (auto _ : state) benchmark::DoNotOptimize(app.tab_runtimes().opening().ListTabs());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ListTabs50)->Unit(benchmark::kMillisecond);

}  // namespace
