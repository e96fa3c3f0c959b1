// What a tool call to a stdio MCP server costs beyond the pipe itself: one
// "tools/call" round trip to the fake server through the transport and the client's
// call path, beside a bare JSON-RPC line echoed back by a process over a pipe. Both
// peers are the same interpreter, so the difference is our framing, matching and
// time-out handling.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "config/config.h"
#include "plugin/client.h"
#include "plugin/launch_from_entry.h"
#include "plugin/stdio_env.h"
#include "plugin/transport_stdio.h"
#include "proc/command.h"
#include "proc/tree.h"

namespace kestrune::plugin {
namespace {

void noLoginShell() {
  SetShellPATHLookup([](const Context&, std::string_view) -> Result<std::string> { return std::string(); });
}

// A stdio server as a user's configuration names it, and as the host would start it.
auto StdioServer(std::string name, std::string command, std::vector<std::string> args = {}) {
  config::PluginEntry entry;
  entry.name = std::move(name);
  entry.type = "stdio";
  entry.command = std::move(command);
  entry.args = std::move(args);
  return LaunchFromPluginEntry(entry, config::Default());
}

void BM_ToolCallRoundTrip(benchmark::State& state) {
  noLoginShell();
  const auto server = StdioServer("fake", std::string(KESTRUNE_PLUGIN_TESTDATA) + "/fake_mcp_server.py");
  auto client = Client::Start(Context::Background(), Context::Background(), server);
  if (!client) {
    state.SkipWithError(client.error().Text().c_str());
    return;
  }
  const Json params = {{"name", "echo"}, {"arguments", {{"text", "ping"}}}};
  for (auto _ : state) {
    auto result = (*client)->Call(Context::Background(), "tools/call", params);
    if (!result) state.SkipWithError(result.error().Text().c_str());
    benchmark::DoNotOptimize(result);
  }
  (*client)->Close();
}
BENCHMARK(BM_ToolCallRoundTrip)->Unit(benchmark::kMicrosecond);

// The same round trip through the transport alone, to a server that answers each
// request with its id and nothing more: our share of the cost.
void BM_TransportCallToMinimalServer(benchmark::State& state) {
  noLoginShell();
  const auto server = StdioServer("minimal", "/usr/bin/python3", {
      "-c",
      "import sys\n"
      "for l in sys.stdin:\n"
      "  i = l.find('\"id\":')\n"
      "  if i < 0: continue\n"
      "  sys.stdout.write('{\"jsonrpc\":\"2.0\",\"id\":' + l[i+5:l.index(',', i)] + ',\"result\":{}}\\n')\n"
      "  sys.stdout.flush()\n"});
  auto t = newStdioTransport(Context::Background(), server);
  if (!t) return state.SkipWithError(t.error().Text().c_str());
  const Json params = {{"name", "echo"}, {"arguments", {{"text", "ping"}}}};
  for (auto _ : state) {
    auto result = (*t)->Call(Context::Background(), "tools/call", params);
    if (!result) return state.SkipWithError(result.error().Text().c_str());
    benchmark::DoNotOptimize(result);
  }
  (*t)->Close();
}
BENCHMARK(BM_TransportCallToMinimalServer)->Unit(benchmark::kMicrosecond);

void BM_BareEchoOverPipe(benchmark::State& state) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return state.SkipWithError("pipe");
  proc::Command cmd(Context::Background(), "python3",
                    {"-c", "import sys\nfor l in sys.stdin:\n  sys.stdout.write(l)\n  sys.stdout.flush()\n"});
  cmd.std_in = proc::Stdio::Fd(in[0]);
  cmd.std_out = proc::Stdio::Fd(out[1]);
  proc::SetProcessGroupKill(&cmd);
  if (Error err = cmd.Start()) return state.SkipWithError(err.Text().c_str());
  ::close(in[0]);
  ::close(out[1]);
  const std::string line =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"ping"}}})"
      "\n";
  std::string got;
  char buf[4096];
  for (auto _ : state) {
    (void)!::write(in[1], line.data(), line.size());
    got.clear();
    while (got.find('\n') == std::string::npos) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) return state.SkipWithError("echo ended");
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(in[1]);
  ::close(out[0]);
  proc::KillTree(&cmd);
  (void)cmd.Wait();
}
BENCHMARK(BM_BareEchoOverPipe)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestrune::plugin
