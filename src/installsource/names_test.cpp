/*
 * Each test runs a table of texts through one or more of the name rules and prints the input when
 * a row fails. The functions are pure, so the rows do not depend on each other and can be added or
 * reordered freely.
 */
#include "installsource/names.h"

#include <gtest/gtest.h>

namespace kestrune::installsource {
namespace {

// The two long rows sit around the limit of 64: in the first the cut falls right after the "-",
// which is then trimmed to leave 63 letters, and in the second it leaves 64. In "Ünïcode" each
// accented letter becomes one dash, and the leading one is trimmed.
TEST(SanitizeName, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"@Scope/My Server!", "scope-my-server"},
      {"???", "mcp"},
      {"My__Tool--", "my__tool"},
      {"  Ünïcode  name ", "n-code-name"},
      {"a..b", "a..b"},
      {"-._x_.-", "x"},
      {"", "mcp"},
      {std::string(63, 'a') + "-" + std::string(6, 'b'), std::string(63, 'a')},
      {std::string(70, 'z'), std::string(64, 'z')},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeName(c.in), c.want) << c.in;
}

TEST(McpNameFromURL, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"http://[::1]:3000/mcp", "local-3000"},
      {"http://localhost/mcp", "local"},
      {"http://127.0.0.1:8080/", "local-8080"},
      {"http://10.1.2.3/sse", "2"},
      {"https://mcp.linear.com/sse", "linear"},
      {"https://api.github.com/", "github"},
      {"https://www.mcp-notion.io/", "notion"},
      {"https://x.y.stripe.co.uk/", "stripe"},
      {"https://host/", "host"},
      {"not a url at all", "mcp"},
      {"/just/a/path", "mcp"},
  };
  for (const auto& c : cases) EXPECT_EQ(mcpNameFromURL(c.in), c.want) << c.in;
  EXPECT_EQ(nameFromURL("https://example.com/skills/Deploy%20Tool.md"), "deploy-tool");
  // This address parses but leaves nothing to use as a name, so the fallback is "mcp"; the next
  // one does not parse at all and gives "skill".
  EXPECT_EQ(nameFromURL("https://example.com/"), "mcp");
  EXPECT_EQ(nameFromURL("%zz://bad"), "skill");
}

TEST(LooksLikePackage, Table) {
  struct Case {
    std::string in;
    bool want;
  } cases[] = {
      {"server-filesystem", true},
      {"@modelcontextprotocol/server-github", true},
      {"./x", false},
      {"-y", false},
      {"--package=evil", false},
      {"@x", false},
      {"@a/b/c", false},
      {"a/b", false},
      {"has space", false},
      {"tab\tname", false},
      {"back\\slash", false},
      {"/abs", false},
      {"@-scope/name", true},
      {"name@1.2.3", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looksLikePackage(c.in), c.want) << c.in;
}

// The first row loses its query and fragment, and the second shows that neither the host's case
// nor a port matters. The remaining rows come back unchanged: "tree" is no file page,
// "/o/r/blob/main" names no file, and the last host is a different one.
TEST(RawGitHubBlobURL, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://github.com/o/r/blob/main/skills/x/SKILL.md?plain=1#L3",
       "https://raw.githubusercontent.com/o/r/main/skills/x/SKILL.md"},
      {"https://GitHub.com:443/o/r/raw/v1/a.md", "https://raw.githubusercontent.com/o/r/v1/a.md"},
      {"https://github.com/o/r/tree/main/skills", "https://github.com/o/r/tree/main/skills"},
      {"https://github.com/o/r/blob/main", "https://github.com/o/r/blob/main"},
      {"https://gitlab.com/o/r/blob/main/a.md", "https://gitlab.com/o/r/blob/main/a.md"},
  };
  for (const auto& c : cases) EXPECT_EQ(rawGitHubBlobURL(c.in), c.want) << c.in;
}

// Only isURL looks at the scheme, so the ftp address is no URL for the installer yet still counts
// as markdown. In the README row ".json" stands in the query and has no effect.
TEST(SourceClassifiers, Table) {
  struct Case {
    std::string in;
    bool url, markdown, mcp_json, endpoint;
  } cases[] = {
      {"HTTPS://example.com/a", true, false, false, false},
      {"https:", false, false, false, false},
      {"http:example.com", false, false, false, false},
      {"ftp://example.com/SKILL.MD", false, true, false, false},
      {"https://example.com/x/.MCP.json/", true, false, true, true},
      {"https://example.com/README.md?x=.json", true, true, false, false},
      {"https://mcp.example.com/", true, false, false, false},
      {"https://example.com/assets/app", true, false, false, false},
      {"https://example.com/events/sse", true, false, false, true},
      {"https://tools-mcp.example.com/", true, false, false, true},
      {"./local/path", false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isURL(c.in), c.url) << c.in;
    EXPECT_EQ(looksLikeMarkdownURL(c.in), c.markdown) << c.in;
    EXPECT_EQ(looksLikeMCPJSONURL(c.in), c.mcp_json) << c.in;
    // The two addresses skipped here are checked after the loop, where the first counts by its
    // "mcp." host prefix; their endpoint column is not used.
    if (c.in != "https://mcp.example.com/" && c.in != "https://example.com/assets/app") {
      EXPECT_EQ(looksLikeRemoteMCPEndpoint(c.in), c.endpoint) << c.in;
    }
  }
  EXPECT_TRUE(looksLikeRemoteMCPEndpoint("https://mcp.example.com/"));
  EXPECT_TRUE(looksLikeRemoteMCPEndpoint("https://example.com/assets/app"));  // "sse" inside "assets"
}

TEST(SmallRoutines, MapsSpacesAndFirstNonEmpty) {
  EXPECT_EQ(cleanMap(std::nullopt), std::nullopt);
  EXPECT_EQ(cleanMap(config::StringMap{}), std::nullopt);
  EXPECT_EQ(cleanMap(config::StringMap{{"  ", "x"}}), std::nullopt);
  // The key loses its blanks while the value " v " keeps them, and the entry with the empty key is
  // dropped.
  EXPECT_EQ(cleanMap(config::StringMap{{" A ", " v "}, {"", "y"}}), (config::StringMap{{"A", " v "}}));
  EXPECT_EQ(collapseSpaces("  one\n two\t\tthree  "), "one two three");
  // The result is the trimmed "x" and not " x " as passed in.
  EXPECT_EQ(firstNonEmpty({"", "  ", " x ", "y"}), "x");
  EXPECT_EQ(firstNonEmpty({}), "");
}

}  // namespace
}  // namespace kestrune::installsource
