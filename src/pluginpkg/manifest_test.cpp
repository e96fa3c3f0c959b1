/*
 * Lays out small package directories on disk and checks what ParseDir and the views built on its
 * result make of them; the name rule is checked on plain strings. The table tests splice a JSON
 * fragment into a minimal manifest, write it through the fixture's Dir and compare either the
 * refusal or the decoded value. Cases of one test share a temporary directory and a counter, which
 * gives each its own subdirectory.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "pluginpkg/package.h"
#include "pluginpkg/tree_test_util.h"

namespace kestrune::pluginpkg {
namespace {

using testing::Files;
using testing::WriteTree;

class ManifestTest : public ::testing::Test {
 protected:
  // A fresh package directory for each case of a table.
  std::string Dir(const Files& files) {
    // The counter yields p0, p1 and so on, so no case can find a manifest that an earlier one
    // wrote.
    const std::string dir = tmp_.Join("p" + std::to_string(n_++));
    // WriteTree makes only the parents of files, so an empty file list would otherwise leave no
    // directory for ParseDir to look in.
    std::filesystem::create_directories(dir);
    WriteTree(dir, files);
    return dir;
  }
  fileutil::testing::TempDir tmp_;
  int n_ = 0;
};

// A native manifest that cannot be used, whether through its syntax, a wrong type or a bad name,
// is passed over rather than reported. "my plugin" holds a space, so the package beside it is read
// as "alt".
TEST_F(ManifestTest, ChoosesTheManifest) {
  struct Case {
    const char* what;
    Files files;
    std::string want_kind;  // empty: no package
    std::string want_name;
  } cases[] = {
      {"native wins over the alternative",
       {{"kestrune-plugin.json", R"({"name":"native"})"}, {".codex-plugin/plugin.json", R"({"name":"alt"})"}},
       "kestrune",
       "native"},
      {"an invalid native name falls back",
       {{"kestrune-plugin.json", R"({"name":"my plugin"})"},
        {".codex-plugin/plugin.json", R"({"name":"alt"})"}},
       "codex",
       "alt"},
      {"an invalid native name alone", {{"kestrune-plugin.json", R"({"name":"my plugin"})"}}, "", ""},
      {"malformed native falls back",
       {{"kestrune-plugin.json", "{"}, {".codex-plugin/plugin.json", R"({"Name":" alt "})"}},
       "codex",
       "alt"},
      {"a wrong JSON type is unusable", {{"kestrune-plugin.json", R"({"name":"x","version":2})"}}, "", ""},
      {"a document that is no object", {{"kestrune-plugin.json", R"(["x"])"}}, "", ""},
      {"the alternative ignores its hooks and servers",
       {{".codex-plugin/plugin.json", R"({"name":"alt","hooks":5,"mcpServers":{"bad name":{}}})"}},
       "codex",
       "alt"},
      {"nothing at all", {}, "", ""},
  };
  for (const Case& c : cases) {
    Result<Parsed> got = ParseDir(Dir(c.files));
    // Each refused case expects the same error, so the reason a manifest was unusable does not
    // show in it. The loop moves on here because there is no package to look into.
    if (c.want_kind.empty()) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().Text(), "no kestrune-plugin.json or .codex-plugin/plugin.json found") << c.what;
      EXPECT_TRUE(got.error().Is(kErrNoManifest)) << c.what;
      continue;
    }
    ASSERT_TRUE(got) << c.what << ": " << got.error().Text();
    EXPECT_EQ(got->package.manifest_kind, c.want_kind) << c.what;
    EXPECT_EQ(got->package.manifest.name, c.want_name) << c.what;
    // For the alternative form this shows that "hooks":5 and a server called "bad name", either of
    // which would spoil a native manifest, are not even decoded.
    EXPECT_TRUE(got->package.manifest.hooks.empty()) << c.what;
    EXPECT_TRUE(got->package.manifest.mcp_servers.empty()) << c.what;
  }
}

// Keys match whatever their case, as "NAME" does, and an unknown key such as "other" is ignored
// whatever type it holds.
TEST_F(ManifestTest, TextsAreTrimmedAndKeysMatchButForCase) {
  const std::string dir = Dir(
      {{"kestrune-plugin.json", R"({"NAME":" pk ","Version":" 1.0 ","description":" d ","homepage":" h ",)"
                                R"("repository":" r ","other":[1]})"}});
  // The added "/./" must be gone from the package's root, which shows that the root is cleaned and
  // not kept as passed.
  Result<Parsed> got = ParseDir(dir + "/./");
  ASSERT_TRUE(got) << got.error().Text();
  const Manifest& m = got->package.manifest;
  EXPECT_EQ(got->package.root, dir);
  EXPECT_EQ((std::vector<std::string>{m.name, m.version, m.description, m.homepage, m.repository}),
            (std::vector<std::string>{"pk", "1.0", "d", "h", "r"}));
}

// Paths are cleaned before duplicates are dropped, so "./a" and "a" become one entry. An empty
// path, or an object without one, means the root "."; null and [] mean no skills. A path that
// leaves the root spoils the whole manifest, even behind a good one: "a/../../up" cleans to
// "../up". Strings and objects cannot be mixed in one list.
TEST_F(ManifestTest, SkillsValue) {
  struct Case {
    // Spliced into the manifest unquoted, so a string value has to bring its own JSON quotes.
    const char* skills;  // JSON
    std::vector<std::string> want;
    bool usable = true;
  } cases[] = {
      {R"("skills/")", {"skills"}},
      {R"(["b","a","./a"])", {"a", "b"}},
      {R"([{"path":"x"},{}])", {".", "x"}},
      {R"("")", {"."}},
      {R"(null)", {}},
      {R"([])", {}},
      {R"(" sub//dir/ ")", {"sub/dir"}},
      {R"("../shared")", {}, false},
      {R"("/abs")", {}, false},
      {R"("..")", {}, false},
      {R"(["ok", "a/../../up"])", {}, false},
      {R"(5)", {}, false},
      {R"({"path":"x"})", {}, false},
      {R"(["a",{"path":"x"}])", {}, false},
      {R"([{"path":3}])", {}, false},
  };
  for (const Case& c : cases) {
    Result<Parsed> got =
        ParseDir(Dir({{"kestrune-plugin.json", std::string(R"({"name":"p","skills":)") + c.skills + "}"}}));
    ASSERT_EQ(static_cast<bool>(got), c.usable) << c.skills;
    if (got) {
      EXPECT_EQ(got->package.manifest.skills, c.want) << c.skills;
    }
  }
}

// A relative command or cwd must stay below the root, while an absolute one is accepted;
// shellCommand lifts the check on the command. A context file must be relative and inside the
// root. A blank event name is refused only if a hook remains under it: with the command "  " the
// hook is dropped first and the manifest stays usable with no hooks.
TEST_F(ManifestTest, HookRules) {
  struct Case {
    const char* hooks;  // JSON
    bool usable;
    size_t hook_count = 0;
  } cases[] = {
      {R"({"PreToolUse":[{"command":"bin/run.sh"}]})", true, 1},
      {R"({"PreToolUse":[{"command":"../run.sh"}]})", false},
      {R"({"PreToolUse":[{"command":"../run.sh","shellCommand":true}]})", true, 1},
      {R"({"PreToolUse":[{"command":"/usr/bin/x"}]})", true, 1},
      {R"({"PreToolUse":[{"contextFile":"notes.md"}]})", true, 1},
      {R"({"PreToolUse":[{"contextFile":"/etc/passwd"}]})", false},
      {R"({"PreToolUse":[{"contextFile":"../x.md"}]})", false},
      {R"({"PreToolUse":[{"command":"x","cwd":"/tmp"}]})", true, 1},
      {R"({"PreToolUse":[{"command":"x","cwd":"../up"}]})", false},
      {R"({"PreToolUse":[{"command":"x","timeout":"5"}]})", false},
      {R"({"PreToolUse":[{"command":"x","timeout":1.5}]})", false},
      {R"({"PreToolUse":[{"command":"x","env":{"A":1}}]})", false},
      {R"({"PreToolUse":{"command":"x"}})", false},
      {R"({"  ":[{"command":"x"}]})", false},
      {R"({"  ":[{"command":"  "}]})", true, 0},
      {R"({"NotAnEvent":[{"command":"x"}]})", true, 1},
  };
  for (const Case& c : cases) {
    Result<Parsed> got =
        ParseDir(Dir({{"kestrune-plugin.json", std::string(R"({"name":"p","hooks":)") + c.hooks + "}"}}));
    ASSERT_EQ(static_cast<bool>(got), c.usable) << c.hooks;
    if (got) {
      // Counts single hooks, not events; the default of 0 in the table is not looked at for
      // refused cases.
      EXPECT_EQ(CapabilityCounts(got->package).hooks, c.hook_count) << c.hooks;
    }
  }
}

// Event name, command and cwd lose their surrounding spaces. "Stop" keeps one of its two hooks
// because the other has a blank command, and "PreToolUse" loses its only one.
TEST_F(ManifestTest, HooksAreNormalised) {
  Result<Parsed> got = ParseDir(Dir({{"kestrune-plugin.json", R"({"name":"p","hooks":{
    " Stop ":[{"command":" a.sh ","cwd":" sub ","match":" m ","timeout":7,"env":{"K":"v"}},{"command":"  "}],
    "PreToolUse":[{"command":""}]}})"}}));
  ASSERT_TRUE(got) << got.error().Text();
  const auto& hooks = got->package.manifest.hooks;
  // Asserted rather than expected, since the lookups below would throw or read past the end if the
  // entry were absent.
  ASSERT_EQ(hooks.size(), 1u) << "an event whose hooks were all dropped does not appear";
  ASSERT_EQ(hooks.at("Stop").size(), 1u);
  const Hook& h = hooks.at("Stop")[0];
  EXPECT_EQ(h.command, "a.sh");
  EXPECT_EQ(h.cwd, "sub");
  EXPECT_EQ(h.match, " m ") << "the match stays as written";
  EXPECT_EQ(h.timeout, 7);
  EXPECT_EQ(h.env, (std::map<std::string, std::string>{{"K", "v"}}));
}

// The transport follows from what is given: a stated type is kept as written ("SSE"), a url
// without a type means http, and anything else, even an empty object, means stdio.
TEST_F(ManifestTest, MCPServers) {
  Result<Parsed> got = ParseDir(Dir({{"kestrune-plugin.json", R"({"name":"p","mcpServers":{
    "web":{"url":" https://x.example/mcp "},
    "events":{"type":"SSE","url":"https://y.example"},
    "local":{"command":" node ","args":["s.js"],"auto_start":false,"tier":"background"},
    "bare":{}}})"}}));
  ASSERT_TRUE(got) << got.error().Text();
  const Inventory inv = PackageInventory(got->package);
  std::vector<std::string> lines;
  for (const MCPServerRef& r : inv.mcp_servers)
    lines.push_back(r.name + " " + r.transport + " " + r.command + r.url);
  // The servers come out by name, as the map holds them, not in the manifest's order. "bare" has
  // neither command nor url, hence the trailing space.
  EXPECT_EQ(lines, (std::vector<std::string>{"bare stdio ", "events SSE https://y.example",
                                             "local stdio node", "web http https://x.example/mcp"}));
  const MCPServer& local = got->package.manifest.mcp_servers.at("local");
  EXPECT_EQ(local.auto_start, std::optional<bool>(false));
  EXPECT_EQ(got->package.manifest.mcp_servers.at("bare").auto_start, std::nullopt)
      << "absent and false differ";
  EXPECT_EQ(local.args, std::vector<std::string>{"s.js"});

  // One bad server is enough to make the manifest unusable: here a name with a space, then args
  // given as a string instead of a list.
  EXPECT_FALSE(ParseDir(Dir({{"kestrune-plugin.json", R"({"name":"p","mcpServers":{"bad name":{}}})"}})));
  EXPECT_FALSE(ParseDir(Dir({{"kestrune-plugin.json", R"({"name":"p","mcpServers":{"s":{"args":"x"}}})"}})));
}

// The limit of 64 applies after trimming, and 65 is the first length refused. The last name fails
// because its two UTF-8 bytes for one accented letter are not ASCII.
TEST(NameRule, Table) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {{"a", true},
               {" pkg-1.2_x ", true},
               {std::string(64, 'a'), true},
               {std::string(65, 'a'), false},
               {"My Plugin", false},
               {"", false},
               {"-x", false},
               {".x", false},
               {"caf\xC3\xA9", false}};
  for (const Case& c : cases) EXPECT_EQ(IsValidName(c.name), c.valid) << c.name;
}

}  // namespace
}  // namespace kestrune::pluginpkg
