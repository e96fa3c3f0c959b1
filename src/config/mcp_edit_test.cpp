#include "config/mcp_edit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "config/children_test_util.h"
#include "config/mcp_file.h"
#include "config/plugin_test_util.h"
#include "fileutil/os_error.h"
#include "fileutil/test_util.h"
#include "i18n/messages.h"
#include "i18n/shown.h"
#include "i18n/testing.h"

namespace kestrune::config {
namespace {

using fileutil::testing::Exists;
using fileutil::testing::ModeOf;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;

class MCPEditTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.Join(".mcp.json"); }
  TempDir dir_;
};

using testing::Server;

TEST_F(MCPEditTest, KeepsWhatItDoesNotKnow) {
  WriteFileOrDie(Path(),
                 "{\"zeta\": {\"b\": 1, \"a\": [1.5, \"<x>\"]}, \"foo\": 1,\n"
                 " \"mcpServers\": {\n"
                 "  \"other\": {\"url\": \"https://o\", \"type\": \"http\", \"note\": \"untouched\"},\n"
                 "  \"gh\": {\"note\": \"x\", \"command\": \"old\", \"url\": \"stale\", \"extra\": {\"y\": "
                 "2, \"x\": 1}}\n"
                 " }}\n");
  PluginEntry gh = Server("gh", "", " npx -y gh-server ", "");
  gh.call_timeout_seconds = 30;
  gh.tool_timeout_seconds = {{"slow", 90}, {"zero", 0}};
  gh.auto_start = false;
  Result<bool> added = UpsertMCPJSONPlugin(Path(), gh);
  ASSERT_TRUE(added) << added.error().Text();
  EXPECT_FALSE(*added);
  // Top level, servers and the changed server in byte order; the untouched server
  // and every unknown value as they were written.
  EXPECT_EQ(ReadFileOrDie(Path()),
            "{\n"
            "  \"foo\": 1,\n"
            "  \"mcpServers\": {\n"
            "    \"gh\": {\n"
            "      \"args\": [\n        \"-y\",\n        \"gh-server\"\n      ],\n"
            "      \"auto_start\": false,\n"
            "      \"call_timeout_seconds\": 30,\n"
            "      \"command\": \"npx\",\n"
            "      \"extra\": {\n        \"y\": 2,\n        \"x\": 1\n      },\n"
            "      \"note\": \"x\",\n"
            "      \"tool_timeout_seconds\": {\n        \"slow\": 90\n      }\n"
            "    },\n"
            "    \"other\": {\n"
            "      \"url\": \"https://o\",\n      \"type\": \"http\",\n      \"note\": \"untouched\"\n"
            "    }\n"
            "  },\n"
            "  \"zeta\": {\n    \"b\": 1,\n    \"a\": [\n      1.5,\n      \"\\u003cx\\u003e\"\n    ]\n  }\n"
            "}\n");
  EXPECT_EQ(ModeOf(Path()), 0600);

  // Loading reads back what was written, servers in name order.
  Result<std::vector<PluginEntry>> loaded = detail::loadMCPJSON(Path());
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0].name, "gh");
  EXPECT_EQ((*loaded)[0].args, (std::vector<std::string>{"-y", "gh-server"}));
  EXPECT_EQ((*loaded)[0].auto_start, false);
  EXPECT_EQ((*loaded)[1].type, "http");
}

TEST_F(MCPEditTest, TransportAndEmptyValuesShapeTheServer) {
  WriteFileOrDie(Path(), "{\"mcpServers\": null}");
  PluginEntry remote = Server("r", " HTTP ", "stale", " https://r/mcp ");
  remote.args = {"stale"};
  remote.headers = {{"X-Team", "core"}};
  ASSERT_TRUE(UpsertMCPJSONPlugin(Path(), remote).value_or(false));
  EXPECT_EQ(
      ReadFileOrDie(Path()),
      "{\n  \"mcpServers\": {\n    \"r\": {\n      \"headers\": {\n        \"X-Team\": \"core\"\n      },\n"
      "      \"type\": \"http\",\n      \"url\": \"https://r/mcp\"\n    }\n  }\n}\n");
  // The same name as a local server: the remote keys go.
  ASSERT_TRUE(UpsertMCPJSONPlugin(Path(), Server("r", "", "run", "")));
  EXPECT_EQ(ReadFileOrDie(Path()),
            "{\n  \"mcpServers\": {\n    \"r\": {\n      \"command\": \"run\"\n    }\n  }\n}\n");

  // Refused entries write nothing.
  const std::string before = ReadFileOrDie(Path());
  PluginEntry blank_tool = Server("r", "", "run", "");
  blank_tool.tool_timeout_seconds = {{" ", 3}};
  EXPECT_EQ(UpsertMCPJSONPlugin(Path(), blank_tool).error().Text(),
            "plugin \"r\": tool_timeout_seconds contains an empty tool name");
  // A literal secret new to the file stays out of it; a ${NAME} reference passes.
  struct Secret {
    PluginEntry entry;
    bool refused;
  } secrets[] = {
      {Server("r", "http", "", "https://r", {{"Authorization", "Bearer sk-live-1"}}), true},
      {Server("r", "", "run", "", {}, {{"GITHUB_TOKEN", "sk-live-1"}}), true},
      {Server("r", "sse", "", "https://r/sse?api_key=sk-live-1"), true},
      {Server("new", "http", "", "https://r", {{"X-Api-Key", "sk-live-1"}}), true},
      {Server("r", "http", "", "https://r", {{"Authorization", "Bearer ${R_TOKEN}"}}), false},
  };
  for (const Secret& c : secrets) {
    WriteFileOrDie(Path(), before);
    Result<bool> up = UpsertMCPJSONPlugin(Path(), c.entry);
    EXPECT_EQ(!up, c.refused) << c.entry.name << c.entry.url;
    if (c.refused) {
      EXPECT_EQ(up.error().Text().find("sk-live-1"), std::string::npos);
      EXPECT_EQ(ReadFileOrDie(Path()), before);
    }
  }
  WriteFileOrDie(Path(), before);
  EXPECT_EQ(ReadFileOrDie(Path()), before);

  // Removing the last server leaves an empty object; a missing name writes nothing.
  EXPECT_EQ(RemoveMCPJSONPlugin(Path(), "nope").value_or(true), false);
  EXPECT_EQ(RemoveMCPJSONPlugin(Path(), "r").value_or(false), true);
  EXPECT_EQ(ReadFileOrDie(Path()), "{\n  \"mcpServers\": {}\n}\n");
}

TEST_F(MCPEditTest, MissingFile) {
  EXPECT_EQ(RemoveMCPJSONPlugin(Path(), "x").value_or(true), false);
  EXPECT_EQ(detail::trustMCPJSONReadOnlyTool(Path(), "x", "t").error().Text(),
            "trust plugin read-only tool: no plugin \"x\"");
  EXPECT_EQ(detail::clearMCPJSONAuthentication(Path(), "x").error().Text(),
            "clear plugin authentication: no plugin \"x\"");
  EXPECT_EQ(fileutil::testing::ListNames(dir_.path()).size(), 0u);  // not even a lock file
  ASSERT_TRUE(UpsertMCPJSONPlugin(Path(), Server("s", "", "run", "")).value_or(false));
  EXPECT_EQ(ReadFileOrDie(Path()),
            "{\n  \"mcpServers\": {\n    \"s\": {\n      \"command\": \"run\"\n    }\n  }\n}\n");
  // The file's folder is a workspace: one that is not there is not made for it.
  const std::string nested = dir_.Join("a/b/.mcp.json");
  Result<bool> up = UpsertMCPJSONPlugin(nested, Server("s", "", "run", ""));
  ASSERT_FALSE(up);
  EXPECT_TRUE(fileutil::IsNotExist(up.error())) << up.error().Text();
  EXPECT_FALSE(Exists(dir_.Join("a")));
}

// Files the editor cannot follow stop every change and stay as they are.
TEST_F(MCPEditTest, UnreadableShapesAreNeverOverwritten) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"{\"mcpServers\": {\"s\": {\"command\": \"x\"}", "unexpected end of input"},
      {"[1]", "cannot unmarshal array"},
      {"{\"mcpServers\": [1]}", "mcpServers must be an object"},
      {"{\"mcpServers\": {\"s\": 5}}", "server \"s\" is not an object"},
  };
  for (const Case& c : cases) {
    WriteFileOrDie(Path(), c.text);
    Result<bool> up = UpsertMCPJSONPlugin(Path(), Server("s", "", "run", ""));
    ASSERT_FALSE(up) << c.text;
    EXPECT_NE(up.error().Text().find(c.error), std::string::npos) << up.error().Text();
    EXPECT_FALSE(detail::trustMCPJSONReadOnlyTool(Path(), "s", "t")) << c.text;
    EXPECT_EQ(ReadFileOrDie(Path()), c.text);
  }
}

// A file whose top level is not an object, refused while a server is written into
// it: a person reading Chinese is told what was wanted and what the file held, never
// the decoder's type names; English keeps the decoder's words.
TEST_F(MCPEditTest, ATopLevelOfTheWrongKindIsSaidByTheKindsWantedAndGiven) {
  struct Case {
    std::string text, en, zh, tw;
  } cases[] = {
      {"[1]", "json: cannot unmarshal array into Go value of type map[string]json.RawMessage",
       "JSON 中的值应为对象，实际是列表", "JSON 中的值應為物件，實際是清單"},
      {"\"servers\"", "json: cannot unmarshal string into Go value of type map[string]json.RawMessage",
       "JSON 中的值应为对象，实际是文本", "JSON 中的值應為物件，實際是文字"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteFileOrDie(Path(), c.text);
    Result<bool> up = UpsertMCPJSONPlugin(Path(), Server("s", "", "run", ""));
    ASSERT_FALSE(up);
    const std::string frame = "mcp config " + Path() + ": ";
    EXPECT_EQ(up.error().Text(), frame + c.en);
    for (const auto& [lang, want] : {std::pair{&i18n::English(), c.en},
                                     {&i18n::SimplifiedChinese(), c.zh},
                                     {&i18n::TraditionalChinese(), c.tw}}) {
      i18n::testing::ScopedInterface said(*lang);
      EXPECT_EQ(i18n::SaidCause(up.error()), frame + want);
    }
    EXPECT_EQ(ReadFileOrDie(Path()), c.text);
  }
}

TEST_F(MCPEditTest, TrustAndClear) {
  const std::string text =
      "{\"mcpServers\": {\"s\": {\"type\": \"http\", \"url\": \"https://s/mcp?api_key=k&x=1\", \"keep\": "
      "true,"
      " \"headers\": {\"Authorization\": \"Bearer t\", \"X-A\": \"1\"}, \"env\": {\"SECRET_X\": \"v\"},"
      " \"trusted_read_only_tools\": [\"read\"]}}}";
  WriteFileOrDie(Path(), text);
  Result<PluginEdit> t = detail::trustMCPJSONReadOnlyTool(Path(), "s", "read");
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_FALSE(t->changed);
  EXPECT_EQ(ReadFileOrDie(Path()), text);  // nothing written
  t = detail::trustMCPJSONReadOnlyTool(Path(), "s", "list");
  ASSERT_TRUE(t) << t.error().Text();  // the file's own header secret may stay
  EXPECT_TRUE(t->changed);
  EXPECT_EQ(t->entry.trusted_read_only_tools, (std::vector<std::string>{"read", "list"}));

  Result<PluginEdit> c = detail::clearMCPJSONAuthentication(Path(), "s");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_TRUE(c->changed);
  EXPECT_EQ(ReadFileOrDie(Path()),
            "{\n  \"mcpServers\": {\n    \"s\": {\n      \"headers\": {\n        \"X-A\": \"1\"\n      },\n"
            "      \"keep\": true,\n      \"trusted_read_only_tools\": [\n        \"read\",\n        "
            "\"list\"\n      ],\n"
            "      \"type\": \"http\",\n      \"url\": \"https://s/mcp?x=1\"\n    }\n  }\n}\n");
  const std::string after = ReadFileOrDie(Path());
  c = detail::clearMCPJSONAuthentication(Path(), "s");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->changed);
  EXPECT_EQ(ReadFileOrDie(Path()), after);
  EXPECT_EQ(detail::clearMCPJSONAuthentication(Path(), "S").error().Text(),
            "clear plugin authentication: no plugin \"S\"");
}

// The editor changes the servers key the loader reads, whatever its case, so the
// file never ends up with two and no server goes missing.
TEST_F(MCPEditTest, EditsTheServersKeyTheLoaderReads) {
  for (const std::string_view key : {"MCPSERVERS", "McpServers"}) {
    WriteFileOrDie(Path(), "{\"" + std::string(key) +
                               "\": {\"old\": {\"command\": \"x\"}, \"gone\": {\"command\": \"y\"}}}");
    ASSERT_TRUE(UpsertMCPJSONPlugin(Path(), Server("new", "", "run", "")).value_or(false)) << key;
    ASSERT_TRUE(RemoveMCPJSONPlugin(Path(), "gone").value_or(false)) << key;
    Result<PluginEdit> trusted = detail::trustMCPJSONReadOnlyTool(Path(), "old", "read");
    ASSERT_TRUE(trusted) << key << ": " << trusted.error().Text();
    Result<Json> doc = ParseJson(ReadFileOrDie(Path()));
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->size(), 1u) << ReadFileOrDie(Path());
    EXPECT_TRUE(doc->contains(std::string(key))) << ReadFileOrDie(Path());
    Result<std::vector<PluginEntry>> loaded = detail::loadMCPJSON(Path());
    ASSERT_TRUE(loaded) << loaded.error().Text();
    ASSERT_EQ(loaded->size(), 2u) << key;
    EXPECT_EQ((*loaded)[0].name, "new");
    EXPECT_EQ((*loaded)[1].name, "old");
    EXPECT_EQ((*loaded)[1].trusted_read_only_tools, (std::vector<std::string>{"read"}));
  }
}

// A number no time-out can hold is an error naming the server, never a wrapped value.
TEST_F(MCPEditTest, OutOfRangeNumbersAreErrors) {
  for (const std::string_view value :
       {"18446744073709551615", "9223372036854775808", "-9223372036854775809", "1.5"}) {
    const std::string v(value);
    for (const std::string& field :
         {"\"call_timeout_seconds\": " + v, "\"tool_timeout_seconds\": {\"t\": " + v + "}"}) {
      const std::string text =
          "{\"mcpServers\": {\"ok\": {\"command\": \"x\"}, \"slow\": {\"command\": \"x\", " + field + "}}}";
      WriteFileOrDie(Path(), text);
      Result<std::vector<PluginEntry>> loaded = detail::loadMCPJSON(Path());
      ASSERT_FALSE(loaded) << field;
      EXPECT_NE(loaded.error().Text().find("server \"slow\""), std::string::npos) << loaded.error().Text();
    }
  }
  WriteFileOrDie(
      Path(),
      "{\"mcpServers\": {\"s\": {\"command\": \"x\", \"call_timeout_seconds\": 9223372036854775807}}}");
  Result<std::vector<PluginEntry>> loaded = detail::loadMCPJSON(Path());
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ((*loaded)[0].call_timeout_seconds, INT64_MAX);
}

// A literal secret in a server's arguments or address stays out of the shared file.
TEST_F(MCPEditTest, LiteralSecretsAreRefused) {
  PluginEntry flag = Server("db", "", "run", "");
  flag.args = {"--api-key", "sk-live-123"};
  PluginEntry dsn = Server("db", "", "run", "");
  dsn.args = {"postgres://app:hunter2@db/app"};
  for (const PluginEntry& entry : {flag, dsn, Server("db", "http", "", "https://me:hunter2@host/mcp")}) {
    WriteFileOrDie(Path(), "{}");
    Result<bool> up = UpsertMCPJSONPlugin(Path(), entry);
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().Text().find("hunter2"), std::string::npos);
    EXPECT_EQ(ReadFileOrDie(Path()), "{}");
  }
}

// A write that fails half-way (the file size limit) leaves the old file whole.
TEST_F(MCPEditTest, FailedWriteLeavesTheOldFile) {
  const std::string text = "{\"mcpServers\": {\"s\": {\"command\": \"x\"}}}";
  WriteFileOrDie(Path(), text);
  PluginEntry big = Server("s", "", "run", "");
  big.args.assign(200, std::string(40, 'a'));
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Result<bool> up = UpsertMCPJSONPlugin(Path(), big);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(up);
  EXPECT_EQ(ReadFileOrDie(Path()), text);
}

// Editors in several processes at once: each change reads the file inside the lock,
// so no server another process added is lost.
TEST_F(MCPEditTest, ConcurrentEditorsLoseNothing) {
  constexpr int kChildren = 4;
  constexpr int kServers = 5;
  testing::RunInChildren(kChildren, [&](int i) {
    for (int k = 0; k < kServers; ++k) {
      const std::string name = "s" + std::to_string(i) + "-" + std::to_string(k);
      if (!UpsertMCPJSONPlugin(Path(), Server(name, "", "run", ""))) return false;
    }
    return true;
  });
  Result<std::vector<PluginEntry>> loaded = detail::loadMCPJSON(Path());
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->size(), static_cast<size_t>(kChildren * kServers));
}

}  // namespace
}  // namespace kestrune::config
