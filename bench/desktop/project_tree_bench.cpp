// The sidebar tree for 50 projects, 20 of them with a session directory of 500
// sessions: warm (every listing cached) and cold (after an announced change), beside
// the floor of reading the projects file and the 20 directories' entries (goal: warm
// at most twice the floor) and beside a build that loads every sidecar (goal: cold
// well under it).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agent/store/branch_meta.h"
#include "base/env.h"
#include "base/json.h"
#include "config/roots.h"
#include "desktop/app/app.h"
#include "desktop/sessions/project_tree.h"
#include "desktop/sessions/projects_file.h"
#include "desktop/sessions/session_list_cache.h"
#include "desktop/sessions/topic_files.h"
#include "desktop/settings/topics_and_projects.h"
#include "event/event.h"

namespace {

using namespace kestrune;
using namespace kestrune::desktop;

struct TreeBenchWorld {
  std::string home;
  std::vector<std::string> dirs;
  std::vector<std::string> sessions;
  std::unique_ptr<App> app;
};

TreeBenchWorld& World() {
  static TreeBenchWorld* world = [] {
    auto* w = new TreeBenchWorld;
    std::string tmpl = "/tmp/kestrune-tree-bench-XXXXXX";
    w->home = ::mkdtemp(tmpl.data());
    (void)Setenv("KESTRUNE_HOME", w->home + "/config");
    (void)Setenv("KESTRUNE_STATE_HOME", w->home + "/state");
    (void)Setenv("KESTRUNE_CACHE_HOME", w->home + "/cache");
    for (int p = 0; p < 50; ++p) {
      std::string root = w->home + "/work/project" + std::to_string(p);
      std::filesystem::create_directories(root);
      (void)AddProject(root, "");
      for (int t = 0; t < 10; ++t)
        (void)EnsureTopicIndexed("project", root, "topic_" + std::to_string(p) + "_" + std::to_string(t),
                                 "Topic " + std::to_string(t), "manual");
      if (p >= 20) continue;
      std::string dir = config::ProjectSessionDir(root);
      std::filesystem::create_directories(dir);
      w->dirs.push_back(dir);
      for (int s = 0; s < 500; ++s) {
        std::string path = dir + "/s" + std::to_string(s) + ".jsonl";
        std::ofstream(path) << MustMarshal(Json{{"role", "user"}, {"content", "question " + std::to_string(s)}})
                            << "\n";
        agent::BranchMeta meta;
        meta.id = agent::BranchID(path);
        meta.scope = "project";
        meta.workspace_root = LoadProjectsFile().projects[p].root;
        meta.topic_id = "topic_" + std::to_string(p) + "_" + std::to_string(s % 10);
        meta.turns = 1;
        meta.preview = "question " + std::to_string(s);
        meta.schema_version = 1;
        meta.updated_at = Time::UnixMilli(1'700'000'000'000 + s);
        std::ofstream(path + ".meta") << MustMarshal(Json(meta));
        w->sessions.push_back(path);
      }
    }
    w->app = std::make_unique<App>(AppServices::StandIns([] {}));
    return w;
  }();
  return *world;
}

void BM_ProjectTreeWarm(benchmark::State& state) {
  TreeBenchWorld& w = World();
  (void)w.app->topics_and_projects().ListProjectTree();  // fills the cache
  (void)w.app->topics_and_projects().ListProjectTree();  // and folds what it holds
  for (auto _ : state) benchmark::DoNotOptimize(w.app->topics_and_projects().ListProjectTree());
}
BENCHMARK(BM_ProjectTreeWarm)->Unit(benchmark::kMillisecond);

void BM_ProjectTreeCold(benchmark::State& state) {
  TreeBenchWorld& w = World();
  for (auto _ : state) {
    DesktopSessionListCache().Invalidate();
    benchmark::DoNotOptimize(w.app->topics_and_projects().ListProjectTree());
  }
}
BENCHMARK(BM_ProjectTreeCold)->Unit(benchmark::kMillisecond);

// The floor: the projects file and the names in the 20 directories.
void BM_ProjectsFileAndDirectoryEntries(benchmark::State& state) {
  TreeBenchWorld& w = World();
  for (auto _ : state) {
    benchmark::DoNotOptimize(LoadProjectsFile());
    size_t n = 0;
    for (const std::string& dir : w.dirs) {
      DIR* d = ::opendir(dir.c_str());
      while (d && ::readdir(d)) ++n;
      if (d) ::closedir(d);
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_ProjectsFileAndDirectoryEntries)->Unit(benchmark::kMillisecond);

// What a build that reads every session's sidecar pays for that alone.
void BM_EverySidecarLoaded(benchmark::State& state) {
  TreeBenchWorld& w = World();
  for (auto _ : state)
    for (const std::string& path : w.sessions) benchmark::DoNotOptimize(agent::LoadBranchMeta(path));
}
BENCHMARK(BM_EverySidecarLoaded)->Unit(benchmark::kMillisecond);

}  // namespace
