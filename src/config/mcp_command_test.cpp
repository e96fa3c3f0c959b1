#include "config/mcp_command.h"

#include <gtest/gtest.h>

#include "shellparse/shellparse.h"

namespace kestrune::config {
namespace {

TEST(NormalizePluginCommandLine, SplitsOnlyWhatReadsSafely) {
  using Args = std::vector<std::string>;
  struct Case {
    std::string type, command;
    Args args;
    std::string want_command;
    Args want_args;
    bool want_split;
  } cases[] = {
      {"", "npx -y some-server /data", {}, "npx", {"-y", "some-server", "/data"}, true},
      {"stdio", "  uvx  ", {}, "uvx", {}, false},
      {"http", "npx -y some-server", {}, "npx -y some-server", {}, false},
      {" SSE ", " npx a ", {}, "npx a", {}, false},
      {"", "npx -y srv", {"--x"}, "npx -y srv", {"--x"}, false},
      {"", "/opt/tools/my server", {}, "/opt/tools/my server", {}, false},
      {"", "/usr/local/bin/node server.js", {}, "/usr/local/bin/node", {"server.js"}, true},
      {"", "\"/opt/My Tools/srv\" --stdio", {}, "/opt/My Tools/srv", {"--stdio"}, true},
      {"", "'/opt/x y/srv' -v", {}, "/opt/x y/srv", {"-v"}, true},
      {"", "C:\\Tools\\My App\\srv.exe --stdio", {}, "C:\\Tools\\My App\\srv.exe --stdio", {}, false},
      {"", "C:\\Tools\\NODE.EXE index.js", {}, "C:\\Tools\\NODE.EXE index.js", {}, false},
      {"", "NODE.EXE index.js", {}, "NODE.EXE", {"index.js"}, true},
      {"", "node $HOME/srv.js", {}, "node $HOME/srv.js", {}, false},
      {"", "node a.js | tee log", {}, "node a.js | tee log", {}, false},
      {"", "node a.js > out", {}, "node a.js > out", {}, false},
      {"", "FOO=1 node a.js", {}, "FOO=1 node a.js", {}, false},
      {"", "node `id`", {}, "node `id`", {}, false},
      {"", "srv\t--flag", {}, "srv", {"--flag"}, true},
      {"", "./bin/srv --flag", {}, "./bin/srv --flag", {}, false},
      {"", "node 'unterminated", {}, "node 'unterminated", {}, false},
  };
  for (const Case& c : cases) {
    PluginEntry e;
    e.type = c.type;
    e.command = c.command;
    e.args = c.args;
    auto [got, split] = NormalizePluginCommandLine(e);
    EXPECT_EQ(got.command, c.want_command) << c.command;
    EXPECT_EQ(got.args, c.want_args) << c.command;
    EXPECT_EQ(split, c.want_split) << c.command;
    EXPECT_EQ(got.type, c.type) << c.command;
  }
}

TEST(NormalizePluginCommandLine, RunnersAndTransports) {
  for (std::string_view runner : {"npx", "NPX.CMD", "python3.exe", "/usr/bin/docker", "C:\\bin\\pwsh.ps1", "uv"}) {
    EXPECT_TRUE(detail::knownMCPCommandRunner(runner)) << runner;
  }
  for (std::string_view other : {"nodejs", "srv", "python3.exe.bak", "npx.exe.exe"}) {
    EXPECT_FALSE(detail::knownMCPCommandRunner(other)) << other;
  }
  struct Case {
    std::string type, want;
  } cases[] = {{"", "stdio"}, {" STDIO ", "stdio"}, {"streamable-http", "http"}, {"Http", "http"}, {"sse", "sse"},
               {" WebSocket ", "websocket"}};
  for (const Case& c : cases) {
    PluginEntry e;
    e.type = c.type;
    EXPECT_EQ(detail::pluginEntryTransport(e), c.want) << c.type;
  }
}

}  // namespace
// Plain lines are split without the shell parser; the words must be the parser's.
TEST(NormalizePluginCommandLine, PlainLinesSplitAsTheShellReadsThem) {
  for (std::string_view line : {"npx -y @modelcontextprotocol/server-filesystem .",
                                "uvx  mcp-server-git   --repository ./repo",
                                "node server.js --port:8080 a,b 50% +x",
                                "python3 -m srv.main",
                                "docker run --rm -i ghcr.io/o/srv:1.2",
                                "if x",
                                "time node a",
                                "for a in b",
                                "in a",
                                "function f",
                                "done",
                                "A=b node",
                                "~/bin/srv a",
                                "srv a#b",
                                "srv #c",
                                "srv $HOME",
                                "srv *.js",
                                "srv a\\ b",
                                "srv {a,b}",
                                "srv \"a b\"",
                                "srv 'a'",
                                "srv a\tb",
                                "srv a;b",
                                "srv !x",
                                "srv a=b",
                                "srv [a]",
                                "srv a&&b",
                                "srv -"}) {
    auto [words, ok] = detail::splitPluginCommandLine(line);
    Result<std::vector<std::string>> want = shellparse::StaticFields(line);
    EXPECT_EQ(ok, static_cast<bool>(want)) << line;
    if (ok && want) {
      EXPECT_EQ(words, *want) << line;
    }
  }
}

}  // namespace kestrune::config
