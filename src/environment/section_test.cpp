/*
 * Checks the exact text FormatSection builds from probe results, an OS label, a shell path and a
 * map of configured tools. The two helpers make probe results by hand, so no program is run. Most
 * tests compare the whole section, so a change in wording, order or blank lines shows up here.
 */
#include "environment/section.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "config/home_test_util.h"

namespace kestrune::environment {
namespace {

using FormatSectionTest = config::testing::PrivateHomeTest;

ProbeResult found(std::string binary, std::string output) {
  return {.command = binary + " --version", .binary = binary, .output = std::move(output), .found = true};
}
// Leaves the found flag at its default, which puts the result under the unavailable heading.
ProbeResult missing(std::string binary, std::string error) {
  return {.command = binary + " --version", .binary = binary, .error = std::move(error)};
}

TEST_F(FormatSectionTest, ListsAtMost24UnderEachHeadingAndCountsTheRest) {
  // A tool whose name is only blanks must be neither listed nor counted: 30 real names less 24
  // shown gives the 6 omitted below, and counting it would give 7.
  std::map<std::string, std::string> tools = {{"  ", "/ignored"}};
  std::vector<ProbeResult> results;
  // Counts down so that the results arrive in reverse and mixed; the expected text is in name
  // order. The two-digit names keep t02 before t10 when compared as text.
  for (int i = 29; i >= 0; --i) {
    tools[Sprintf("t%02d", i)] = Sprintf("/opt/t%02d", i);
    // Index 0 carries no text, to reach the fallbacks: m00 must still read "not found" and f00
    // "available".
    results.push_back(missing(Sprintf("m%02d", i), i == 0 ? "" : "not found"));
    results.push_back(found(Sprintf("f%02d", i), i == 0 ? "" : Sprintf("f %d", i)));
  }
  std::string want = "## Environment\n\n- OS: linux/arm64\n- Shell: /bin/zsh\n\nConfigured tools:\n";
  for (int i = 0; i < 24; ++i) want += Sprintf("- t%02d: /opt/t%02d\n", i, i);
  want += "- ... 6 more configured tools omitted\n\nDetected tools:\n- f00: available\n";
  for (int i = 1; i < 24; ++i) want += Sprintf("- f%02d: f %d\n", i, i);
  want += "- ... 6 more detected tools omitted\n\nNot found or unavailable:\n";
  for (int i = 0; i < 24; ++i) want += Sprintf("- m%02d: not found\n", i);
  want +=
      "- ... 6 more unavailable tools omitted\n\n"
      "Use detected tools when appropriate. Do not try unavailable tools unless the user installs or "
      "configures them.";
  EXPECT_EQ(FormatSection(results, "linux/arm64", "/bin/zsh", tools), want);
}

TEST_F(FormatSectionTest, EveryProbeFailedStillHasBothHeadings) {
  // An empty OS falls back to PlatformLabel(), and an empty tool map drops its heading, while the
  // detected heading stays with nothing under it.
  EXPECT_EQ(FormatSection({missing("go", "not found"), missing("node", "timeout")}, "", "bash", {}),
            "## Environment\n\n- OS: " + PlatformLabel() +
                "\n- Shell: bash\n\nDetected tools:\n\nNot found or unavailable:\n- go: not found\n- node: "
                "timeout\n\nUse detected tools when appropriate. Do not try unavailable tools unless the "
                "user installs or configures them.");
}

TEST_F(FormatSectionTest, HomeIsShownAsTilde) {
  const std::string home = home_.path();
  // Entry c shares the home path's characters but is a sibling directory, so it must not be
  // shortened. Entry e shows that doubled slashes and ".." are resolved.
  const std::string section = FormatSection(
      {}, "linux/amd64", home + "/.local/bin/fish",
      {{"a", home}, {"b", "~/bin/b"}, {"c", home + "x/c"}, {"d", "~"}, {"e", "/usr//bin/../bin/e"}});
  EXPECT_EQ(section,
            "## Environment\n\n- OS: linux/amd64\n- Shell: ~/.local/bin/fish\n\nConfigured tools:\n- a: ~\n"
            "- b: ~/bin/b\n- c: " +
                home +
                "x/c\n- d: ~\n- e: /usr/bin/e\n\nUse detected tools when "
                "appropriate. Do not try unavailable tools unless the user installs or configures them.");
}

TEST(FormatSection, NothingToSayIsNoSection) {
  EXPECT_EQ(FormatSection({}, "", "", {}), "");
  EXPECT_EQ(PlatformLabel().substr(0, 6), "linux/");
  EXPECT_EQ(PlatformLabel().find_first_of(" _"), std::string::npos);
}

}  // namespace
}  // namespace kestrune::environment
