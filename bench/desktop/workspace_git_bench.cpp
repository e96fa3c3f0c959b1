// What git in the workspace costs: the handle-bound rev-parse and status on a
// repository of 1,000 files beside the same commands as a plain "git -C" (goal: within
// 1.25 times), the start of the executable's runner role for the record, and a
// batch read of 4,096 files (32 MiB) with their SHA-256 beside sha256sum over the
// same files (goal: within 2 times).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/env.h"
#include "desktop/entry.h"
#include "desktop/workspace/workspace_changes_git.h"
#include "desktop/workspace/workspace_changes_read.h"
#include "desktop/workspace/workspace_changes_status.h"
#include "proc/command.h"

namespace {

using namespace kestrune;
using namespace kestrune::desktop;

constexpr const char* kGit = "/usr/bin/git";

void RunOrDie(const std::string& dir, const std::string& program, std::vector<std::string> args) {
  proc::Command cmd(Context::Background(), program, std::move(args));
  cmd.dir = dir;
  cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir, "GIT_CONFIG_NOSYSTEM=1"};
  if (Error e = cmd.Run()) std::abort();
}

struct BenchRepo {
  std::string tmp, repo;
  BenchRepo() {
    char tmpl[] = "/tmp/kestrune-gitbench-XXXXXX";
    tmp = ::mkdtemp(tmpl);
    repo = tmp + "/repo";
    // The desktop reads no settings of the user running the benchmark.
    (void)Setenv("KESTRUNE_HOME", tmp + "/config");
    (void)Setenv("HOME", tmp);
    for (int i = 0; i < 1000; ++i) {
      std::filesystem::create_directories(repo + "/d" + std::to_string(i % 20));
      std::ofstream(repo + "/d" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".txt") << "line " << i << "\n";
    }
    // Files written in the second the index is written are "racily clean": git
    // hashes them again at every status that may not rewrite the index, as the
    // workspace's own may not. A repository is rarely all that new, so the files
    // are dated an hour back, as a checkout of some age has them.
    AgeFiles(repo);
    RunOrDie(repo, kGit, {"init", "-q"});
    RunOrDie(repo, kGit, {"add", "."});
    RunOrDie(repo, kGit, {"-c", "user.name=b", "-c", "user.email=b@e", "commit", "-qm", "files"});
    for (int i = 0; i < 1000; i += 50) std::ofstream(repo + "/d0/f" + std::to_string(i) + ".txt") << "changed\n";
  }
  static void AgeFiles(const std::string& dir) {
    auto hour_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
      if (e.is_regular_file()) std::filesystem::last_write_time(e.path(), hour_ago);
  }
  ~BenchRepo() { std::filesystem::remove_all(tmp); }
};

BenchRepo& Repo() {
  static BenchRepo r;
  return r;
}

std::vector<std::string> StatusArgs() {
  std::vector<std::string> args = {"status", "--porcelain=v1", "-z", "--untracked-files=no", "--"};
  for (auto& p : WorkspaceGitChangePathspecs()) args.push_back(p);
  return args;
}

void BM_HandleBoundRevParse(benchmark::State& state) {
  auto root = *OpenWorkspaceChangeRoot(Repo().repo);
  for (auto _ : state) {
    auto cmd = *WorkspaceGitCommandForRoot(Context::Background(), root, {"rev-parse", "--is-inside-work-tree"});
    benchmark::DoNotOptimize(BoundedWorkspaceGitOutput(cmd.get(), 65536));
  }
}
BENCHMARK(BM_HandleBoundRevParse)->Unit(benchmark::kMillisecond);

void BM_PlainGitCRevParse(benchmark::State& state) {
  for (auto _ : state) {
    proc::Command cmd(Context::Background(), kGit, {"-C", Repo().repo, "rev-parse", "--is-inside-work-tree"});
    cmd.env = Environ();
    benchmark::DoNotOptimize(cmd.Output());
  }
}
BENCHMARK(BM_PlainGitCRevParse)->Unit(benchmark::kMillisecond);

void BM_HandleBoundStatus(benchmark::State& state) {
  auto root = *OpenWorkspaceChangeRoot(Repo().repo);
  for (auto _ : state) {
    auto cmd = *WorkspaceGitCommandForRoot(Context::Background(), root, StatusArgs());
    benchmark::DoNotOptimize(BoundedWorkspaceGitOutputPartial(cmd.get(), 4194304));
  }
}
BENCHMARK(BM_HandleBoundStatus)->Unit(benchmark::kMillisecond);

void BM_PlainGitCStatus(benchmark::State& state) {
  std::vector<std::string> args = {"-C", Repo().repo};
  for (auto& a : StatusArgs()) args.push_back(a);
  for (auto _ : state) {
    proc::Command cmd(Context::Background(), kGit, args);
    cmd.env = Environ();
    benchmark::DoNotOptimize(cmd.Output());
  }
}
BENCHMARK(BM_PlainGitCStatus)->Unit(benchmark::kMillisecond);

// The whole probe: metadata, branch, prefix, filters, status and untracked files.
void BM_StatusProbe(benchmark::State& state) {
  auto root = *OpenWorkspaceChangeRoot(Repo().repo);
  for (auto _ : state) benchmark::DoNotOptimize(WorkspaceGitStatusForRoot(&root));
}
BENCHMARK(BM_StatusProbe)->Unit(benchmark::kMillisecond);

#ifdef KESTRUNE_PROGRAM
// The executable started in its runner role, for the record.
void BM_HelperRoleRevParse(benchmark::State& state) {
  auto root = *OpenWorkspaceChangeRoot(Repo().repo);
  std::vector<std::string> args = {std::string(kGitRunnerArg)};
  for (const auto& a : WorkspaceGitFixedArgs()) args.push_back(a);
  args.insert(args.end(), {"rev-parse", "--is-inside-work-tree"});
  for (auto _ : state) {
    proc::Command cmd(Context::Background(), KESTRUNE_PROGRAM, args);
    std::vector<std::string> env = Environ();
    env.push_back(std::string(kGitRunnerEnv) + "=3");
    cmd.env = env;
    cmd.extra_files = {root.Dir().fd()};
    benchmark::DoNotOptimize(cmd.Output());
  }
}
BENCHMARK(BM_HelperRoleRevParse)->Unit(benchmark::kMillisecond);
#endif

struct BenchTree {
  std::string dir;
  std::vector<std::string> paths;
  BenchTree() {
    dir = Repo().tmp + "/tree";
    const std::string block(8192, 'x');
    for (int i = 0; i < 4096; ++i) {
      std::string rel = "d" + std::to_string(i % 64) + "/f" + std::to_string(i);
      std::filesystem::create_directories(dir + "/d" + std::to_string(i % 64));
      std::ofstream(dir + "/" + rel) << block;
      paths.push_back(rel);
    }
  }
};

BenchTree& Tree() {
  static BenchTree t;
  return t;
}

void BM_CandidateBatch4096(benchmark::State& state) {
  auto root = *OpenWorkspaceChangeRoot(Tree().dir);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        ReadWorkspaceCandidates(&root, Tree().paths, kWorkspaceCandidateFileLimit, kWorkspaceCandidateTotalBudget, {}));
}
BENCHMARK(BM_CandidateBatch4096)->Unit(benchmark::kMillisecond);

void BM_Sha256sum4096(benchmark::State& state) {
  for (auto _ : state) {
    proc::Command cmd(Context::Background(), "/usr/bin/sha256sum", Tree().paths);
    cmd.dir = Tree().dir;
    benchmark::DoNotOptimize(cmd.Output());
  }
}
BENCHMARK(BM_Sha256sum4096)->Unit(benchmark::kMillisecond);

}  // namespace
