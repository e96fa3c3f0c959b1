// The completion search runs on every keystroke of an @-reference: on a tree of
// about 10,000 entries its cost must stay close to that of a bare readdir walk of
// the same tree, the floor any search of the disk pays.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "fileref/search.h"
#include "fileutil/test_util.h"

namespace {

namespace fu = kestrune::fileutil;

// 40 directories of 10 subdirectories of 24 files: 10,040 entries, made once.
const std::string& Tree() {
  static std::unique_ptr<fu::testing::TempDir> dir;
  if (!dir) {
    dir = std::make_unique<fu::testing::TempDir>();
    for (int a = 0; a < 40; ++a) {
      std::string top = dir->Join("pkg" + std::to_string(a));
      ::mkdir(top.c_str(), 0755);
      for (int b = 0; b < 10; ++b) {
        std::string sub = top + "/mod" + std::to_string(b);
        ::mkdir(sub.c_str(), 0755);
        for (int c = 0; c < 24; ++c)
          fu::testing::WriteFileOrDie(sub + "/file" + std::to_string(c) + ".cpp", "");
      }
    }
  }
  return dir->path();
}

int64_t Walk(int dirfd) {
  int64_t n = 0;
  DIR* d = ::fdopendir(dirfd);
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    ++n;
    if (e->d_type == DT_DIR) {
      int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (sub >= 0) n += Walk(sub);
    }
  }
  ::closedir(d);
  return n;
}

void BM_ReaddirWalk(benchmark::State& state) {
  const std::string& root = Tree();
  for (auto _ : state) {
    int64_t n = Walk(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_ReaddirWalk)->Unit(benchmark::kMillisecond);

void BM_Search(benchmark::State& state) {
  const std::string& root = Tree();
  for (auto _ : state) {
    auto found = kestrune::fileref::Search(root, "file7", 20);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_Search)->Unit(benchmark::kMillisecond);

}  // namespace
