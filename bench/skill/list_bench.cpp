// Every skill tool call lists the whole store, up to three times per call: the cost
// of one listing over about 200 skills with references, three folder levels down,
// against a bare walk that reads the same files and parses nothing.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "skill/skill.h"

namespace {
namespace fs = std::filesystem;
namespace skill = kestrune::skill;

class Tree {
 public:
  Tree() {
    std::string tmpl = (fs::temp_directory_path() / "skill-bench-XXXXXX").string();
    root_ = mkdtemp(tmpl.data());
    // 4 groups x 5 subgroups x 10 packages, each with two references and a script.
    for (int g = 0; g < 4; ++g) {
      for (int s = 0; s < 5; ++s) {
        for (int p = 0; p < 10; ++p) {
          std::string pkg = root_ + "/g" + std::to_string(g) + "/s" + std::to_string(s) + "/skill-" +
                            std::to_string(g) + "-" + std::to_string(s) + "-" + std::to_string(p);
          write(pkg + "/SKILL.md",
                "---\nname: n" + std::to_string(g * 50 + s * 10 + p) +
                    "\ndescription: a benchmark skill\nallowed-tools: read_file, grep\n---\n\n" +
                    std::string(1500, 'b') + "\n");
          write(pkg + "/references/a.md", std::string(800, 'r'));
          write(pkg + "/references/b.md", std::string(800, 'r'));
          write(pkg + "/scripts/run.sh", "echo\n");
        }
      }
    }
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const std::string& Root() const { return root_; }

 private:
  static void write(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  std::string root_;
};

const Tree& SharedTree() {
  static Tree tree;
  return tree;
}

void BM_List(benchmark::State& state) {
  skill::Options o;
  o.home_dir = SharedTree().Root() + "/nohome";
  o.custom_paths = {SharedTree().Root()};
  skill::Store store = skill::New(o);
  size_t n = 0;
  for (auto _ : state) n = store.List().size();
  state.counters["skills"] = static_cast<double>(n);
}
BENCHMARK(BM_List)->Unit(benchmark::kMillisecond);

void BM_BareWalk(benchmark::State& state) {
  for (auto _ : state) {
    size_t bytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(SharedTree().Root())) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::ostringstream ss;
      ss << in.rdbuf();
      bytes += ss.str().size();
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_BareWalk)->Unit(benchmark::kMillisecond);

}  // namespace
