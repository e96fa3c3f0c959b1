// What a tab's change list costs on a large workspace: 10,000 tracked files of which
// 500 are modified, 4,100 untracked ones, and a journal of 200 agent paths, beside
// what the same work costs done by hand: "git status --porcelain=v1 -z", "git
// ls-files --others -z" and sha256sum of the selected files, one after another.
// Goal: within 2 times their sum, with peak memory inside the read budgets (4 MiB a
// file, 32 MiB in all) plus a fixed overhead; the counter maxrss_mib reports it.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/env.h"
#include "checkpoint/records.h"
#include "control/checkpoint_manager.h"
#include "desktop/app/app.h"
#include "desktop/sessions/session_stub_test.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_steps.h"
#include "desktop/workspace/workspace_change_views.h"
#include "desktop/workspace/workspace_review_page.h"
#include "event/event.h"
#include "fileutil/fileidentity/fileidentity.h"
#include "proc/command.h"

namespace {

using namespace kestrune;
using namespace kestrune::desktop;

constexpr const char* kChangesGit = "/usr/bin/git";

void ChangesRunOrDie(const std::string& dir, std::vector<std::string> args) {
  proc::Command cmd(Context::Background(), kChangesGit, std::move(args));
  cmd.dir = dir;
  cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir, "GIT_CONFIG_NOSYSTEM=1"};
  if (Error e = cmd.Run()) std::abort();
}

std::string ChangesFileName(int i) {
  return "d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".txt";
}
std::string ChangesOriginal(int i) {
  std::string text;
  for (int l = 0; l < 20; ++l) text += "file " + std::to_string(i) + " line " + std::to_string(l) + "\n";
  return text;
}
std::string ChangesModified(int i) {
  std::string text = ChangesOriginal(i);
  text.replace(0, 4, "FILE");
  return text;
}

// The agent's journal: the first 200 modified files, each with its before text and a
// receipt naming what it wrote.
class ChangesBenchSession final : public control::stub::StubSession, public control::ProvenanceReader {
 public:
  const control::ProvenanceReader* ProvenanceSnapshots() const override { return this; }
  ChangesBenchSession(std::string root, std::string identity) {
    binding_.Current = true;
    binding_.ControllerEpoch = 1;
    binding_.Journal.session_id = "bench";
    binding_.Journal.generation = 1;
    binding_.Journal.root = root;
    binding_.Journal.root_identity = std::move(identity);
    checkpoint::Checkpoint cp;
    cp.turn = 1;
    cp.prompt = "change them";
    for (int i = 0; i < 200; ++i) {
      const int n = i * 20;
      checkpoint::FileSnap snap;
      snap.path = ChangesFileName(n);
      snap.content = ChangesOriginal(n);
      snap.encoding = 0;
      cp.files.push_back(snap);
      checkpoint::WriteReceipt r;
      r.receipt_id = "r" + std::to_string(i);
      r.tool = "edit_file";
      r.path = snap.path;
      r.paths = {snap.path};
      r.turn = 1;
      r.origin = "agent";
      r.outcome = "succeeded";
      r.operation = "update";
      r.complete = true;
      r.after = checkpoint::fingerprintBytes(ChangesModified(n));
      r.succeeded = true;
      r.changed = true;
      cp.receipts.push_back(r);
      binding_.Journal.receipts.push_back(r);
    }
    binding_.Journal.turns.push_back(std::move(cp));
  }
  control::CheckpointProvenanceSnapshot CheckpointProvenanceSnapshot() const override { return binding_; }

 private:
  control::CheckpointProvenanceSnapshot binding_;
};

struct ChangesBenchRepo {
  std::string tmp, repo;
  std::unique_ptr<App> app;
  std::vector<std::string> selected;
  ChangesBenchRepo() {
    char tmpl[] = "/tmp/kestrune-changesbench-XXXXXX";
    tmp = ::mkdtemp(tmpl);
    repo = tmp + "/repo";
    (void)Setenv("KESTRUNE_HOME", tmp + "/config");
    (void)Setenv("HOME", tmp);
    for (int i = 0; i < 10000; ++i) {
      std::filesystem::create_directories(repo + "/d" + std::to_string(i % 100));
      std::ofstream(repo + "/" + ChangesFileName(i)) << ChangesOriginal(i);
    }
    ChangesRunOrDie(repo, {"init", "-q"});
    ChangesRunOrDie(repo, {"add", "."});
    ChangesRunOrDie(repo, {"-c", "user.name=b", "-c", "user.email=b@e", "commit", "-qm", "files"});
    for (int i = 0; i < 10000; i += 20) std::ofstream(repo + "/" + ChangesFileName(i)) << ChangesModified(i);
    for (int i = 0; i < 4100; ++i) {
      std::filesystem::create_directories(repo + "/gen" + std::to_string(i % 41));
      std::ofstream(repo + "/gen" + std::to_string(i % 41) + "/u" + std::to_string(i) + ".txt") << "new " << i << "\n";
    }
    app = std::make_unique<App>();
    auto tab = std::make_shared<WorkspaceTab>();
    tab->id = "bench";
    tab->place.scope = "project";
    tab->place.workspace_root = repo;
    tab->ctrl = std::make_shared<ChangesBenchSession>(repo, *fileutil::fileidentity::Path(repo));
    app->tab_steps().AddTab(tab);
    WorkspaceChangesView v = app->workspace_review().WorkspaceChangesScoped("bench", "workspace");
    if (v.stale || v.files.empty()) std::abort();
    for (const auto& f : v.files) selected.push_back(f.path);
  }
  ~ChangesBenchRepo() {
    app.reset();
    std::filesystem::remove_all(tmp);
  }
};

ChangesBenchRepo& ChangesRepo() {
  static ChangesBenchRepo r;
  return r;
}

double ChangesMaxRSSMiB() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void BM_WorkspaceChangesScoped(benchmark::State& state) {
  ChangesBenchRepo& r = ChangesRepo();
  for (auto _ : state)
    benchmark::DoNotOptimize(r.app->workspace_review().WorkspaceChangesScoped("bench", "workspace"));
  state.counters["maxrss_mib"] = ChangesMaxRSSMiB();
}
BENCHMARK(BM_WorkspaceChangesScoped)->Unit(benchmark::kMillisecond);

void BM_GitStatusLsFilesAndSha256sum(benchmark::State& state) {
  ChangesBenchRepo& r = ChangesRepo();
  auto run = [&](const std::string& program, std::vector<std::string> args) {
    proc::Command cmd(Context::Background(), program, std::move(args));
    cmd.dir = r.repo;
    cmd.env = Environ();
    benchmark::DoNotOptimize(cmd.Output());
  };
  for (auto _ : state) {
    run(kChangesGit, {"status", "--porcelain=v1", "-z"});
    run(kChangesGit, {"ls-files", "--others", "-z"});
    run("/usr/bin/sha256sum", r.selected);
  }
}
BENCHMARK(BM_GitStatusLsFilesAndSha256sum)->Unit(benchmark::kMillisecond);

}  // namespace
