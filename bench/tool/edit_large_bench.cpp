// A one-line edit of a 10 MB file: edit_file's preview (the diff a person reviews)
// plus its execution, beside the floor of any such edit: read the file, replace the
// line, write it back atomically. Each iteration flips the line between two texts,
// so every write is a real change.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/json.h"
#include "fileutil/atomic_write.h"
#include "tool/builtin/encoded_text.h"
#include "tool/builtin/text_writers.h"
#include "tool/tool.h"

namespace kestrune::tool::builtin {
namespace {

namespace fs = std::filesystem;

constexpr size_t kBytes = 10 << 20;
constexpr std::string_view kOld = "\tstate := lookup(table, \"flip-a\") // the edited line\n";
constexpr std::string_view kNew = "\tstate := lookup(table, \"flip-b\") // the edited line\n";

struct File {
  std::string dir;
  std::string path;
  mutable bool flipped = false;  // whether the file holds the second text, across runs
  File() {
    char tmpl[] = "/tmp/kestrune-edit-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    path = dir + "/big.go";
    std::string text;
    for (int i = 0; text.size() < kBytes; ++i) {
      if (i == 60000) text += kOld;
      text +=
          "\tvalue_" + std::to_string(i) + " := compute(input[" + std::to_string(i % 97) + "], options)\n";
    }
    std::ofstream(path, std::ios::binary) << text;
  }
  ~File() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const File& file() {
  static File f;
  return f;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string editArgs(const std::string& path, std::string_view from, std::string_view to) {
  return MustMarshal(Json{{"path", path}, {"old_string", from}, {"new_string", to}});
}

void BM_EditLargeFloor(benchmark::State& state) {
  const File& f = file();
  bool& flipped = f.flipped;
  for (auto _ : state) {
    std::string text = readAll(f.path);
    const std::string_view from = flipped ? kNew : kOld, to = flipped ? kOld : kNew;
    const size_t at = text.find(from);
    if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) {
      return state.SkipWithError("the edited line is missing or not unique");
    }
    text.replace(at, from.size(), to);
    if (Error err = fileutil::AtomicWriteFile(f.path, text, 0644))
      return state.SkipWithError(err.Text().c_str());
    flipped = !flipped;
  }
}
BENCHMARK(BM_EditLargeFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EditLargePreviewAndExecute(benchmark::State& state) {
  const File& f = file();
  ToolPtr edit = NewEditFile(WriterTarget{f.dir, {f.dir}, {}});
  const auto* previewer = As<Previewer>(*edit);
  bool& flipped = f.flipped;
  size_t diff_bytes = 0;
  for (auto _ : state) {
    const std::string args = flipped ? editArgs(f.path, kNew, kOld) : editArgs(f.path, kOld, kNew);
    auto change = previewer->Preview(args);
    if (!change) return state.SkipWithError(change.error().Text().c_str());
    diff_bytes = change->diff.size();
    auto result = edit->Execute(Context::Background(), args);
    if (result.err) return state.SkipWithError(result.err.Text().c_str());
    flipped = !flipped;
  }
  state.counters["diff_bytes"] = static_cast<double>(diff_bytes);
}
BENCHMARK(BM_EditLargePreviewAndExecute)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kestrune::tool::builtin
