// LoadForRoot runs for every session and every desktop view: the cost of one load
// of a workspace with a typical user file, project file, MCP file and credentials,
// beside toml++ (and the JSON parser) reading the same files alone.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <toml++/toml.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/env.h"
#include "base/json.h"
#include "config/load.h"

namespace {

namespace config = kestrune::config;

// The toml delimiter on the raw string matters: entries such as "bash(git status:*)" contain a
// parenthesis followed by a quote, which would end a plain raw string early.
constexpr const char* kUser = R"toml(default_model = "deepseek-flash"
language = "en"
[desktop]
theme = "dark"
provider_access = ["deepseek", "openrouter"]
[agent]
max_steps = 60
planner_model = "deepseek-pro"
[agent.subagent_models]
explore = "deepseek-flash"
[permissions]
mode = "ask"
allow = ["read_file", "bash(git status:*)", "bash(go test:*)"]
deny = ["bash(rm -rf:*)"]
[[providers]]
name = "deepseek"
kind = "openai"
base_url = "https://api.deepseek.com"
models = ["deepseek-v4-flash", "deepseek-v4-pro"]
api_key_env = "DEEPSEEK_API_KEY"
[[providers]]
name = "openrouter"
kind = "openai"
base_url = "https://openrouter.ai/api/v1"
models = ["anthropic/claude-sonnet-4.5", "openai/gpt-5.1"]
api_key_env = "OPENROUTER_API_KEY"
[providers.prices."openai/gpt-5.1"]
input = 1.25
output = 10
currency = "$"
[[plugins]]
name = "github"
type = "http"
url = "https://api.githubcopilot.com/mcp/"
headers = { Authorization = "Bearer ${GITHUB_TOKEN}" }
)toml";

// Adds a third source of plugin entries beside the user file and the MCP file. The four names
// (github, docs, fs, search) differ, so no entry here shares a name with another.
constexpr const char* kProject = R"toml([agent]
system_prompt_file = "docs/agent.md"
[sandbox]
bash = "enforce"
forbid_read = ["secrets"]
[tools]
bash_timeout_seconds = 300
[[plugins]]
name = "docs"
type = "sse"
url = "https://docs.example/mcp"
)toml";

// Covers two shapes of server: one with its whole command line in a single string and no type, one
// remote with a type and a header.
constexpr const char* kMCP = R"json({"mcpServers": {
  "fs": {"command": "npx -y @modelcontextprotocol/server-filesystem ."},
  "search": {"type": "http", "url": "https://search.example/mcp", "headers": {"X-Client": "kestrune"}}
}})json";

// The stream is a temporary, so the text is flushed and the file closed before this returns. The
// parent directory must already exist.
void Write(const std::string& path, const char* text) { std::ofstream(path, std::ios::binary) << text; }

// A private home and workspace, set up once for the whole program.
struct Workspace {
  std::string home, root;
  Workspace() {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/kestrune-load-bench-XXXXXX";
    home = mkdtemp(tmpl);
    root = home + "/ws";
    // Both directories must exist before the writes below, since opening an ofstream creates none.
    for (const std::string& dir : {home + "/cfg", root}) ::mkdir(dir.c_str(), 0700);
    Write(home + "/cfg/config.toml", kUser);
    // Defines the three variable names that kUser refers to, two through api_key_env and one
    // inside the Authorization header.
    Write(home + "/cfg/.env", "DEEPSEEK_API_KEY=sk-1\nOPENROUTER_API_KEY=sk-2\nGITHUB_TOKEN=gh\n");
    Write(root + "/kestrune.toml", kProject);
    Write(root + "/.mcp.json", kMCP);
    (void)kestrune::Setenv("KESTRUNE_HOME", home + "/cfg");
    (void)kestrune::Setenv("KESTRUNE_CACHE_HOME", home + "/cache");
  }
};

const Workspace& Shared() {
  // Built on the first call and then shared, so the environment is set before LoadForRoot runs and
  // both benchmarks see the same files.
  static Workspace w;
  return w;
}

void BM_LoadForRoot(benchmark::State& state) {
  const Workspace& w = Shared();
  for (auto _ : state) {
    auto cfg = config::LoadForRoot(w.root);
    if (!cfg) state.SkipWithError(cfg.error().Text().c_str());
    benchmark::DoNotOptimize(cfg);
  }
}
BENCHMARK(BM_LoadForRoot);

// A file that can't be opened yields an empty string, not an error.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The floor: reading and parsing the same three files, nothing else.
void BM_ParseSameFilesAlone(benchmark::State& state) {
  const Workspace& w = Shared();
  for (auto _ : state) {
    // The files are read again on every round, so disk reads count here too; .env is not among
    // them.
    toml::table user = toml::parse(Read(w.home + "/cfg/config.toml"));
    toml::table project = toml::parse(Read(w.root + "/kestrune.toml"));
    auto mcp = kestrune::ParseJson(Read(w.root + "/.mcp.json"));
    benchmark::DoNotOptimize(user);
    benchmark::DoNotOptimize(project);
    benchmark::DoNotOptimize(mcp);
  }
}
BENCHMARK(BM_ParseSameFilesAlone);

}  // namespace
