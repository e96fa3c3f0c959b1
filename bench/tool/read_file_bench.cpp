// read_file of the first 2000 lines costs the same on a 2 GiB file as on a 1 MiB one:
// it streams and stops after the window. `head -n 2000` on the same file is the
// yardstick (its time includes starting the process).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "proc/command.h"
#include "tool/builtin/read_file.h"

namespace kestrune::tool::builtin {
namespace {

// A directory with two files that begin with the same 1 MiB of text lines: one is
// that text alone, the other is extended to 2 GiB (sparse) behind it.
struct Files {
  std::string dir, small, large;

  Files() {
    char tmpl[] = "/tmp/kestrune-read-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    small = dir + "/small.txt";
    large = dir + "/large.txt";
    std::string text;
    for (int i = 0; text.size() < (1u << 20); ++i) {
      text +=
          "line " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog, again and again\n";
    }
    text.resize(1u << 20);
    for (const auto& path : {small, large}) {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
      if (path == large && ::ftruncate(fd, off_t{2} << 30) != 0) std::abort();
      ::close(fd);
    }
  }
  ~Files() {
    ::unlink(small.c_str());
    ::unlink(large.c_str());
    ::rmdir(dir.c_str());
  }
};

const Files& files() {
  static Files f;
  return f;
}

void BM_ReadFileFirst2000(benchmark::State& state, bool large) {
  const std::string& path = large ? files().large : files().small;
  auto tool = NewReadFile("", nullptr, {});
  const std::string args = R"({"path":")" + path + R"(","offset":0,"limit":2000})";
  for (auto _ : state) {
    auto result = tool->Execute(Context::Background(), args);
    if (result.err) state.SkipWithError(result.err.Text().c_str());
    benchmark::DoNotOptimize(result.text);
  }
}
BENCHMARK_CAPTURE(BM_ReadFileFirst2000, file_1MiB, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReadFileFirst2000, file_2GiB, true)->Unit(benchmark::kMicrosecond);

void BM_HeadFirst2000(benchmark::State& state, bool large) {
  const std::string& path = large ? files().large : files().small;
  for (auto _ : state) {
    proc::Command head(Context::Background(), "/usr/bin/head", {"-n", "2000", "--", path});
    auto out = head.Output();
    if (out.err) state.SkipWithError(out.err.Text().c_str());
    benchmark::DoNotOptimize(out.output);
  }
}
BENCHMARK_CAPTURE(BM_HeadFirst2000, file_1MiB, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_HeadFirst2000, file_2GiB, true)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestrune::tool::builtin
