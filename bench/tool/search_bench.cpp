// Search over a synthetic repository of about 20,000 files with nested .gitignore
// files (ignored logs, build folders, re-included files): the native grep, grep on
// its ripgrep path, and bare ripgrep with the same options as the yardstick (its
// time includes starting the process, as the grep path's does); grep with a
// forbidden root and the sandbox off, where ripgrep cannot be confined and the
// native engine answers, beside that yardstick; and the walk
// ignorer's decision per entry over the same tree.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/filepath.h"
#include "proc/command.h"
#include "tool/builtin/dir_entries.h"
#include "tool/builtin/grep_tool.h"
#include "tool/builtin/walk_ignore.h"

namespace kestrune::tool::builtin {
namespace {

namespace fs = std::filesystem;

constexpr int kTop = 20, kSub = 10, kFiles = 100;  // 20,000 files

void put(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
  if (!out) std::abort();
}

struct Tree {
  std::string root;
  std::string rg;
  std::string forbidden;  // one of the top directories

  Tree() {
    char tmpl[] = "/tmp/kestrune-search-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    fs::create_directories(root + "/.git");
    put(root + "/.gitignore", "*.log\nbuild/\n");
    std::string body;
    for (int l = 0; l < 30; ++l) body += "func helper" + std::to_string(l) + "(x int) int { return x * 2 }\n";
    for (int t = 0; t < kTop; ++t) {
      const fs::path top = fs::path(root) / ("pkg" + std::to_string(t));
      for (int s = 0; s < kSub; ++s) {
        const fs::path sub = top / ("mod" + std::to_string(s));
        fs::create_directories(sub / "build");
        if (s % 3 == 0) put(sub / ".gitignore", "*.tmp\n!keep.log\n");
        for (int f = 0; f < kFiles; ++f) {
          const int n = (t * kSub + s) * kFiles + f;
          std::string name = "file" + std::to_string(f) +
                             (f % 10 == 0   ? ".log"
                              : f % 10 == 1 ? ".tmp"
                                            : ".go");
          if (f == 2) name = "keep.log";
          if (f % 25 == 3) name = "build/" + name;  // inside an ignored folder
          put(sub / name, body + (n % 400 == 5 ? "// NEEDLE marks this file\n" : "") + body);
        }
      }
    }
    forbidden = root + "/pkg7";
    auto found = proc::LookPath("rg", Getenv("PATH").value_or(""));
    if (found) rg = *found;
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

const Tree& tree() {
  static Tree t;
  return t;
}

size_t lines(const std::string& text) {
  return text.empty() ? 0 : std::count(text.begin(), text.end(), '\n') + 1;
}

void runGrep(benchmark::State& state, bool ripgrep, bool forbid = false) {
  const Tree& t = tree();
  if (ripgrep && t.rg.empty()) return state.SkipWithError("ripgrep is not installed");
  std::vector<std::string> forbid_roots;
  if (forbid) forbid_roots.push_back(t.forbidden);
  auto grep = NewGrep(t.root, nullptr, ripgrep ? t.rg : "", forbid_roots, {});
  const std::string args = R"({"pattern":"NEEDLE","path":")" + t.root + R"("})";
  size_t found = 0;
  for (auto _ : state) {
    auto result = grep->Execute(Context::Background(), args);
    if (result.err) return state.SkipWithError(result.err.Text().c_str());
    found = lines(result.text);
  }
  state.counters["matches"] = static_cast<double>(found);
}

void BM_GrepNative(benchmark::State& state) {
  runGrep(state, false);
}
BENCHMARK(BM_GrepNative)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GrepRipgrepPath(benchmark::State& state) {
  runGrep(state, true);
}
BENCHMARK(BM_GrepRipgrepPath)->Unit(benchmark::kMillisecond)->UseRealTime();

// Ripgrep configured, a forbidden root, the sandbox off (the default).
void BM_GrepForbiddenUnconfined(benchmark::State& state) {
  runGrep(state, true, true);
}
BENCHMARK(BM_GrepForbiddenUnconfined)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareRipgrep(benchmark::State& state) {
  const Tree& t = tree();
  if (t.rg.empty()) return state.SkipWithError("ripgrep is not installed");
  size_t found = 0;
  for (auto _ : state) {
    proc::Command rg(Context::Background(), t.rg,
                     {"--no-heading", "--line-number", "--with-filename", "--color", "never", "--regexp",
                      "NEEDLE", "--", t.root});
    auto out = rg.Output();
    found = std::count(out.output.begin(), out.output.end(), '\n');
  }
  state.counters["matches"] = static_cast<double>(found);
}
BENCHMARK(BM_BareRipgrep)->Unit(benchmark::kMillisecond)->UseRealTime();

// The ignore decision alone: the tree's entries are listed once, then every
// iteration replays the walk through a fresh ignorer (reading and compiling each
// .gitignore once, as a search does).
struct Entry {
  std::string path, name;
  bool is_dir;
  int depth;
};

void list(const std::string& dir, int depth, std::vector<Entry>& out) {
  auto entries = readDirSorted(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    std::string path = filepath::Join(dir, e.name);
    out.push_back({path, e.name, e.is_dir, depth});
    if (e.is_dir) list(path, depth + 1, out);
  }
}

void BM_IgnoreDecisionPerEntry(benchmark::State& state) {
  const Tree& t = tree();
  std::vector<Entry> entries;
  list(t.root, 0, entries);
  size_t skipped = 0;
  for (auto _ : state) {
    WalkIgnorer ig(t.root, {});
    skipped = 0;
    int skip_below = -1;  // depth of a skipped directory whose entries are passed over
    for (const Entry& e : entries) {
      if (skip_below >= 0 && e.depth > skip_below) continue;
      skip_below = -1;
      if (ig.Skip(e.path, e.name, e.is_dir)) {
        ++skipped;
        if (e.is_dir) skip_below = e.depth;
        continue;
      }
      if (e.is_dir) ig.Enter(e.path);
    }
    benchmark::DoNotOptimize(skipped);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(entries.size()));
  state.counters["entries"] = static_cast<double>(entries.size());
  state.counters["skipped"] = static_cast<double>(skipped);
}
BENCHMARK(BM_IgnoreDecisionPerEntry)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrune::tool::builtin
