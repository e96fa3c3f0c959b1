// A workspace's ".mcp.json" is loaded with every settings load and rewritten with
// every server edit: the cost of both for files of many servers, beside a plain JSON
// parse of the same text. Each should grow in step with the number of servers.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "config/mcp_edit.h"
#include "config/mcp_file.h"

namespace {

namespace config = kestrune::config;

std::string ServersText(int64_t n) {
  std::string text = "{\"mcpServers\": {\n";
  for (int64_t i = 0; i < n; ++i) {
    if (i > 0) text += ",\n";
    text += "  \"server-" + std::to_string(i) + "\": {\"command\": \"npx\", \"args\": [\"-y\", \"srv\"], " +
            "\"env\": {\"MODE\": \"ro\"}, \"call_timeout_seconds\": 30}";
  }
  return text + "\n}}\n";
}

// A file of n servers in a private directory, removed with the object.
struct ServersFile {
  explicit ServersFile(int64_t n) {
    char tmpl[] = "/tmp/kestrune-mcp-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    path = dir + "/.mcp.json";
    std::ofstream(path, std::ios::binary) << ServersText(n);
  }
  ~ServersFile() {
    for (const std::string& name : {path, path + ".kestrune.lock"}) std::remove(name.c_str());
    ::rmdir(dir.c_str());
  }
  std::string dir, path;
};

void BM_LoadMCPJSON(benchmark::State& state) {
  const ServersFile file(state.range(0));
  const std::string& path = file.path;
  for (auto _ : state) {
    auto servers = config::detail::loadMCPJSON(path);
    if (!servers) state.SkipWithError(servers.error().Text().c_str());
    benchmark::DoNotOptimize(servers);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_LoadMCPJSON)->Arg(1000)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond)->Complexity();

// The floor: the same text read and parsed into a plain (sorted) JSON value.
void BM_ParseSameMCPJSONAlone(benchmark::State& state) {
  const ServersFile file(state.range(0));
  const std::string& path = file.path;
  for (auto _ : state) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    nlohmann::json doc = nlohmann::json::parse(text.str());
    benchmark::DoNotOptimize(doc);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseSameMCPJSONAlone)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(40000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

// One server changed in a file of many: read, edit, written back whole.
void BM_UpsertMCPJSONServer(benchmark::State& state) {
  const ServersFile file(state.range(0));
  const std::string& path = file.path;
  config::PluginEntry entry;
  entry.name = "server-0";
  entry.command = "npx";
  int64_t round = 0;
  for (auto _ : state) {
    entry.args = {"-y", "srv", std::to_string(++round)};
    auto added = config::UpsertMCPJSONPlugin(path, entry);
    if (!added) state.SkipWithError(added.error().Text().c_str());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_UpsertMCPJSONServer)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(40000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace
