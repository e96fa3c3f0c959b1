// connect_tool_source through its Execute, over the real install_source and
// language-server sources of a session and recording stand-ins for the delegation
// and skill groups.
#include "boot/connector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/context_values.h"
#include "base/format.h"
#include "boot/economy.h"
#include "boot/tool_sources.h"

namespace kestrune::boot {
namespace {

Context PlanMode() {
  agent::CallRecord r;
  r.plan_mode = true;
  return agent::WithCallContext(Context::Background(), r);
}

struct Fixture {
  Fixture() {
    sources->registry = registry;
    sources->host = plugin::Host::NewHost();
  }
  ~Fixture() { sources->host->Close(); }

  // Every source present: the stand-ins answer with their name.
  Enablers All() {
    Enablers e = Own();
    auto plain = [this](std::string name) {
      return [this, name] {
        ++calls;
        return "ran " + name;
      };
    };
    e.task_tools = plain("task");
    e.read_only_task = plain("read_only_task");
    e.read_only_skill = plain("read_only_skill");
    e.skills = plain("skills");
    return e;
  }
  // The sources a session has without the delegation and skill groups.
  Enablers Own() {
    Enablers e;
    e.web_fetch = webFetchEnabler(sources);
    e.lsp = lspEnabler(sources);
    e.mcp = mcpEnabler(sources);
    e.installer = installerEnabler(sources);
    return e;
  }
  tool::ExecuteResult Run(const tool::ToolPtr& t, std::string_view args, const Context& ctx = {}) {
    return t->Execute(ctx, args);
  }

  int Calls() const { return calls.load(); }

  std::shared_ptr<tool::Registry> registry = tool::NewRegistry();
  std::shared_ptr<ToolSources> sources = std::make_shared<ToolSources>();
  std::atomic<int> calls{0};
};

TEST(ToolSourceNames, Synonyms) {
  struct Case {
    std::string_view word, want;
  } cases[] = {{"Language_Server", "lsp"},
               {"language-servers", "lsp"},
               {" LSP ", "lsp"},
               {"plugin", "mcp"},
               {"Servers", "mcp"},
               {"web", "web_fetch"},
               {"fetch", "web_fetch"},
               {"webfetch", "web_fetch"},
               {"subagents", "task"},
               {"skill", "skills"},
               {"installer", "install_source"},
               {"research-subagent", "read_only_task"},
               {"read-only-task", "read_only_task"},
               {"readonly_skills", "read_only_skill"},
               {"read_only_skill", "read_only_skill"},
               {"", ""},
               {"browser", ""},
               {"language server", ""},
               {"web-fetch", ""}};
  for (const auto& c : cases) EXPECT_EQ(normalizeToolSource(c.word), c.want) << c.word;
}

TEST(ToolSourceConnector, ArgumentsAndUnknownSources) {
  Fixture f;
  auto all = newToolSourceConnector(f.All(), {});
  EXPECT_EQ(all->Name(), "connect_tool_source");
  EXPECT_TRUE(all->ReadOnly());
  EXPECT_TRUE(f.Run(all, "{").err.Text().starts_with("invalid args: json: ")) << f.Run(all, "{").err.Text();
  EXPECT_TRUE(f.Run(all, "[]").err.Text().starts_with("invalid args: ")) << f.Run(all, "[]").err.Text();
  EXPECT_TRUE(f.Run(all, R"({"source":7})").err.Text().starts_with("invalid args: "));
  EXPECT_EQ(f.Run(all, R"({"source":"browser"})").err.Text(),
            "unknown tool source \"browser\"; available: install_source, lsp, mcp, read_only_skill, "
            "read_only_task, skills, task, web_fetch");

  // Without the delegation and skill groups, and with no server: what is left.
  auto own = newToolSourceConnector(f.Own(), {});
  EXPECT_EQ(f.Run(own, R"({"source":""})").err.Text(),
            "unknown tool source \"\"; available: install_source, lsp, mcp, web_fetch");
  EXPECT_EQ(f.Run(own, R"({"source":"task"})").err.Text(), "task source is unavailable in this session");
  EXPECT_EQ(f.Run(own, R"({"source":"skills"})").err.Text(), "skills source is unavailable in this session");
  auto none = newToolSourceConnector({}, {.mcp_names = {"x"}});
  EXPECT_EQ(f.Run(none, R"({"source":"browser"})").err.Text(),
            "unknown tool source \"browser\"; available: mcp");
  EXPECT_EQ(f.Run(none, R"({"source":"mcp","name":"x"})").err.Text(),
            "MCP source is unavailable in this session");
  EXPECT_EQ(f.Calls(), 0);
}

TEST(ToolSourceConnector, ListsServersSorted) {
  Fixture f;
  auto three = newToolSourceConnector(f.Own(), {.mcp_names = {"c", "a", "b"}});
  EXPECT_EQ(
      f.Run(three, R"({"source":"mcp","name":"  "})").text,
      "Configured MCP servers: a, b, c. Call connect_tool_source again with source=\"mcp\" and name set to "
      "connect one server.");
  auto none = newToolSourceConnector(f.Own(), {});
  EXPECT_EQ(f.Run(none, R"({"source":"mcp"})").text,
            "No configured MCP servers are available in this session.");
}

TEST(ToolSourceConnector, EachGroupOnce) {
  Fixture f;
  auto c = newToolSourceConnector(f.Own(), {});
  EXPECT_EQ(f.Run(c, R"({"source":"install"})").text, "enabled install_source.");
  EXPECT_EQ(f.Run(c, R"({"source":"install_source"})").text, "install_source is already enabled.");
  EXPECT_EQ(f.registry->Names(), std::vector<std::string>{"install_source"});
  // Languages servers off: the source says so; the name of a source is ignored.
  EXPECT_EQ(f.Run(c, R"({"source":"Language_Server","name":"gopls"})").err.Text(),
            "LSP is disabled in config");
}

TEST(ToolSourceConnector, WebFetchFollowsTheConfiguredList) {
  Fixture f;
  f.sources->configured_enabled = {"read_file"};
  auto c = newToolSourceConnector(f.Own(), {});
  EXPECT_EQ(f.Run(c, R"({"source":"web"})").text, "web_fetch is disabled by [tools].enabled.");
  EXPECT_EQ(f.registry->Len(), 0u);
  f.sources->configured_enabled = {};
  EXPECT_EQ(f.Run(c, R"({"source":"web_fetch"})").text, "enabled web_fetch.");
  EXPECT_EQ(f.Run(c, R"({"source":"web_fetch"})").text, "enabled web_fetch.");  // replaced, not doubled
  EXPECT_EQ(f.registry->Names(), std::vector<std::string>{"web_fetch"});
}

TEST(ToolSourceConnector, PlanMode) {
  Fixture f;
  auto c = newToolSourceConnector(f.All(), {.mcp_names = {"files", "docs", "wiki"},
                                            .plan_mode_allowed_tools = {" mcp__wiki__page ", "mcp__docs__"},
                                            .plan_mode_trusted_servers = {"files"}});
  const Context plan = PlanMode();
  for (std::string_view source : {"task", "install_source"}) {
    EXPECT_EQ(
        f.Run(c, Sprintf(R"({"source":%q})", source), plan).text,
        Sprintf("blocked: %q is not available in plan mode. Keep exploring with read-only tools — the user "
                "will be asked to approve the plan before any changes are made.",
                source));
  }
  EXPECT_EQ(
      f.Run(c, R"({"source":"skills"})", plan).text,
      "blocked: \"skills\" is a writer tool and plan mode is read-only. Keep exploring with read-only tools, "
      "then write your plan as your reply — the user will be asked to approve it before any changes are "
      "made.");
  EXPECT_EQ(f.Calls(), 0);
  EXPECT_EQ(f.registry->Len(), 0u);
  EXPECT_EQ(f.Run(c, R"({"source":"read_only_task"})", plan).text, "ran read_only_task");
  EXPECT_EQ(f.Run(c, R"({"source":"read_only_skill"})", plan).text, "ran read_only_skill");
  EXPECT_EQ(f.Run(c, R"({"source":"web_fetch"})", plan).text, "enabled web_fetch.");
  EXPECT_EQ(f.Run(c, R"({"source":"lsp"})", plan).err.Text(), "LSP is disabled in config");

  // Listing is never blocked; a server is, until one of its tools is trusted. Past
  // the check the enabler runs, which knows no server here.
  EXPECT_TRUE(
      f.Run(c, R"({"source":"mcp"})", plan).text.starts_with("Configured MCP servers: docs, files, wiki."));
  EXPECT_EQ(
      f.Run(c, R"({"source":"mcp","name":"docs"})", plan).text,
      "blocked: MCP source \"docs\" is not available in plan mode until at least one concrete tool is "
      "trusted. Connect it outside plan mode, choose always allow from the read-only trust prompt, pre-seed "
      "trusted_read_only_tools, or declare a concrete \"mcp__docs__\" tool in plan_mode_allowed_tools. Keep "
      "exploring with read-only tools, then write your plan for approval before using this MCP server.");
  for (std::string_view name : {"files", "wiki"}) {
    EXPECT_EQ(f.Run(c, Sprintf(R"({"source":"mcp","name":%q})", name), plan).err.Text(),
              Sprintf("no configured MCP server named %q", name));
  }
  // Outside plan mode the same calls go through.
  EXPECT_EQ(f.Run(c, R"({"source":"task"})").text, "ran task");
  EXPECT_EQ(f.Run(c, R"({"source":"mcp","name":"docs"})").err.Text(),
            "no configured MCP server named \"docs\"");
}

// Two calls of one batch: the group is added once, and one of them says so.
TEST(ToolSourceConnectorRace, OneBatchEnablesAGroupOnce) {
  for (int round = 0; round < 20; ++round) {
    Fixture f;
    auto c = newToolSourceConnector(f.Own(), {});
    std::string answers[2];
    {
      std::jthread a([&] { answers[0] = f.Run(c, R"({"source":"install"})").text; });
      std::jthread b([&] { answers[1] = f.Run(c, R"({"source":"installer"})").text; });
    }
    std::sort(std::begin(answers), std::end(answers));
    EXPECT_EQ(answers[0], "enabled install_source.");
    EXPECT_EQ(answers[1], "install_source is already enabled.");
    EXPECT_EQ(f.registry->Names(), std::vector<std::string>{"install_source"});
  }
}

}  // namespace
}  // namespace kestrune::boot
