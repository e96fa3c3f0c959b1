// mcp_conformance_client: drives our MCP client against a protocol test server, as
// an outside test suite asks. The server's URL is the last argument and the scenario
// is named by MCP_CONFORMANCE_SCENARIO. The client connects over streamable HTTP,
// initialises and lists the tools; "initialize" asks for nothing more, "tools_call"
// adds two numbers with the server's tool, and any other scenario calls every
// listed tool once without arguments. The exit status is 0 when every step worked.
#include <cstdio>
#include <string>
#include <vector>

#include "base/env.h"
#include "plugin/client.h"
#include "tool/tool.h"

namespace {

using namespace kestrune;

// Bounds each run, so a scenario that waits on an answer we never give ends first.
constexpr auto kStepTimeout = std::chrono::seconds(10);

int failed(const std::string& step, const Error& err) {
  std::fprintf(stderr, "mcp_conformance_client: %s: %s\n", step.c_str(), err.Text().c_str());
  return 1;
}

std::string rawName(const tool::Tool& t) {
  const auto* meta = tool::As<tool::MCPMetadata>(t);
  return meta ? meta->MCPRawToolName() : t.Name();
}

// The calls the scenario asks for, as raw tool names with their arguments.
std::vector<std::pair<std::string, std::string>> callsFor(const std::string& scenario,
                                                          const std::vector<tool::ToolPtr>& tools) {
  if (scenario == "initialize") return {};
  if (scenario == "tools_call") return {{"add_numbers", R"({"a":5,"b":3})"}};
  std::vector<std::pair<std::string, std::string>> calls;
  for (const auto& t : tools) calls.emplace_back(rawName(*t), "{}");
  return calls;
}

int drive(const std::string& url, const std::string& scenario) {
  plugin::ServerLaunch launch;
  launch.name = "conformance";
  launch.type = "http";
  launch.url = url;
  CancelableContext ctx = WithTimeout(Context::Background(), kStepTimeout);
  auto client = plugin::Client::Start(ctx.ctx, ctx.ctx, launch);
  if (!client) return failed("initialize", client.error());
  auto tools = (*client)->ListTools(ctx.ctx);
  if (!tools) return failed("tools/list", tools.error());
  int status = 0;
  for (const auto& [name, args] : callsFor(scenario, *tools)) {
    tool::ToolPtr found;
    for (const auto& t : *tools) {
      if (rawName(*t) == name) found = t;
    }
    if (!found) {
      status = failed("tools/call " + name, Error::New("the server lists no such tool"));
      continue;
    }
    tool::ExecuteResult r = found->Execute(ctx.ctx, args);
    if (r.err) {
      status = failed("tools/call " + name, r.err);
      continue;
    }
    std::printf("%s: %s\n", name.c_str(), r.text.c_str());
  }
  (*client)->Close();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: MCP_CONFORMANCE_SCENARIO=<scenario> mcp_conformance_client [...] <server-url>\n");
    return 2;
  }
  return drive(argv[argc - 1], kestrune::Getenv("MCP_CONFORMANCE_SCENARIO").value_or(""));
}
