/*
 * Runs the plugin state functions against real files in a temporary directory and checks the text,
 * modes and errors they leave behind. The fixture adds records through Upsert and reads the state
 * file back from disk, so tests can compare what was stored. Two tests replace the state file's
 * write, one to count writes and one to make a rename fail; the fixture's destructor puts the
 * strict write back. The path rules are checked as plain tables, and the last test goes on from
 * stored records to parsed packages.
 */
#include "pluginpkg/installed.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include "fileutil/strict_write.h"
#include "fileutil/test_children.h"
#include "pluginpkg/tree_test_util.h"

namespace kestrune::pluginpkg {
namespace {

using fileutil::testing::ModeOf;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::WriteFileOrDie;

// The home lies two levels below the temporary directory and does not exist at first, so a test
// that needs a file there before the first save creates the directories itself.
class StateTest : public ::testing::Test {
 protected:
  // The function set by CountWrites captures this fixture; left in place, it would let a later
  // test's write touch a destroyed counter.
  ~StateTest() override { detail::setStateWriteSeam(nullptr); }
  // Counts the state file's writes, which still go to disk.
  void CountWrites() {
    detail::setStateWriteSeam([this](const std::string& path, std::string_view data) {
      // Counted before the write, so a failed attempt counts as well.
      ++writes_;
      return fileutil::AtomicWriteFileStrict(path, data, 0600);
    });
  }
  // Returns an Error, which is true on failure: ASSERT_FALSE(Add("b")) means that the record was
  // saved. Without a root the record gets one made from its name, so "b" has source "src-b" and
  // root "plugins/b".
  Error Add(const std::string& name, bool enabled = true, const std::string& root = "") {
    return Upsert(home_, name, "src-" + name, root.empty() ? "plugins/" + name : root, "1.0", "", "kestrune",
                  enabled);
  }
  std::string File() const { return ReadFileOrDie(StatePath(home_)); }

  fileutil::testing::TempDir tmp_;
  // Initialised from tmp_, which therefore has to be declared before it.
  std::string home_ = tmp_.Join("cfg/home");
  std::atomic<int> writes_ = 0;
};

TEST_F(StateTest, FirstUpsertMakesThePrivateHomeAndFile) {
  // Nothing exists yet, so this also shows that a missing file is not an error.
  Result<State> empty = LoadState(home_);
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(empty->version, 1);
  EXPECT_TRUE(empty->plugins.empty());

  ASSERT_FALSE(Add("b", false));
  // Added second but expected first in the file, since records are sorted by name. Its empty
  // source and version are left out of the JSON, while a false "enabled" is still written for "b".
  ASSERT_FALSE(Upsert(home_, "a", "", "/opt/a", "", "line <1> & \"2\"", "codex", true));
  EXPECT_EQ(ModeOf(home_), 0700);
  EXPECT_EQ(ModeOf(StatePath(home_)), 0600);
  EXPECT_EQ(File(), R"({
  "version": 1,
  "plugins": [
    {
      "name": "a",
      "root": "/opt/a",
      "description": "line \u003c1\u003e \u0026 \"2\"",
      "manifestKind": "codex",
      "enabled": true
    },
    {
      "name": "b",
      "source": "src-b",
      "root": "plugins/b",
      "version": "1.0",
      "manifestKind": "kestrune",
      "enabled": false
    }
  ]
}
)");
  EXPECT_EQ(*InstalledNames(home_), (std::vector<std::string>{"a", "b"}));

  // Widened by hand, so that the next save has something to narrow again.
  ASSERT_EQ(::chmod(home_.c_str(), 0755), 0);
  ASSERT_FALSE(Add("c"));
  EXPECT_EQ(ModeOf(home_), 0700) << "an existing home is made private too";
}

// Each file is read, changed and saved once before the check, so the version has to survive the
// round trip: 0, a missing key and a null document all come back as 1, and 3 stays 3.
TEST_F(StateTest, VersionsAndKeysAsRead) {
  struct Case {
    std::string file;
    int64_t want_version;
  } cases[] = {
      {R"({"version":0,"plugins":[]})", 1},
      {R"({"plugins":null})", 1},
      {"null", 1},
      {R"({"Version":3,"PLUGINS":[{"Name":"z","ROOT":"r","Enabled":true,"extra":[1]}]})", 3},
  };
  for (const Case& c : cases) {
    std::filesystem::create_directories(home_);
    WriteFileOrDie(StatePath(home_), c.file);
    ASSERT_FALSE(Add("a")) << c.file;
    Result<State> got = LoadState(home_);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->version, c.want_version) << c.file;
    EXPECT_NE(File().find("\"version\": " + std::to_string(c.want_version) + ","), std::string::npos)
        << c.file;
    EXPECT_EQ(got->plugins.front().name, "a");
  }
  // Still the file of the last case, now holding "a" and "z". Its oddly cased keys were matched
  // without regard to case, and the unknown "extra" did not stop the read.
  const std::vector<InstalledPlugin> plugins = LoadState(home_)->plugins;
  ASSERT_EQ(plugins.size(), 2u);
  EXPECT_EQ(plugins[1].root, "r");
  EXPECT_TRUE(plugins[1].enabled);
}

TEST_F(StateTest, UnusableFiles) {
  // Broken syntax, a text where a boolean belongs, a fractional version, and a list where the
  // object belongs.
  const char* files[] = {"{", R"({"plugins":[{"name":"a","enabled":"yes"}]})", R"({"version":1.5})", "[]"};
  for (const char* file : files) {
    std::filesystem::create_directories(home_);
    WriteFileOrDie(StatePath(home_), file);
    EXPECT_FALSE(LoadState(home_)) << file;
    // Mind the two senses: a true Error is a failure, while a false Result is one.
    EXPECT_TRUE(Add("a")) << file;
    EXPECT_TRUE(SetEnabled(home_, "a", true)) << file;
    EXPECT_FALSE(Remove(home_, "a")) << file;
    EXPECT_EQ(File(), file) << "nothing overwrites a file that cannot be read";
    const LoadedPackages loaded = LoadInstalled(home_);
    EXPECT_TRUE(loaded.packages.empty());
    EXPECT_EQ(loaded.warnings.size(), 1u) << file;
  }
}

TEST_F(StateTest, UpsertReplacesEveryField) {
  ASSERT_FALSE(Add("p", false));
  // The empty source and version must clear "src-p" and "1.0"; an update that skipped empty
  // arguments would fail here.
  ASSERT_FALSE(Upsert(home_, "p", "", "/elsewhere", "", "new", "codex", true));
  const FoundPlugin found = *FindInstalled(home_, "p");
  ASSERT_TRUE(found.found);
  const InstalledPlugin& p = found.plugin;
  EXPECT_EQ((std::vector<std::string>{p.source, p.root, p.version, p.description, p.manifest_kind}),
            (std::vector<std::string>{"", "/elsewhere", "", "new", "codex"}));
  EXPECT_TRUE(p.enabled);
  EXPECT_EQ(LoadState(home_)->plugins.size(), 1u);

  // Outer spaces pass the name check, yet they are stored and compared as part of the name.
  ASSERT_FALSE(Add(" spaced "));
  EXPECT_TRUE(FindInstalled(home_, " spaced ")->found) << "the name is kept as given";
  EXPECT_FALSE(FindInstalled(home_, "spaced")->found) << "names compare exactly";
}

TEST_F(StateTest, RefusedChangesWriteNothing) {
  CountWrites();
  // An inner space, one character more than a name of 64, and an empty name.
  for (const std::string& name : {std::string("My Plugin"), std::string(65, 'a'), std::string()}) {
    const Error err = Add(name);
    EXPECT_EQ(err.Text(), "invalid plugin name \"" + name + "\"");
  }
  EXPECT_FALSE(Remove(home_, "none")->found);
  EXPECT_TRUE(SetEnabled(home_, "none", true));
  // The lock file lives in the home too, so a missing home shows that no lock was taken there
  // either.
  EXPECT_FALSE(std::filesystem::exists(home_)) << "an invalid name or an unknown one touches nothing";

  ASSERT_FALSE(Add("only"));
  ASSERT_EQ(writes_, 1);
  const Result<FoundPlugin> missing = Remove(home_, "other");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->found);
  EXPECT_EQ(SetEnabled(home_, "other", false).Text(), "plugin \"other\" is not installed");
  EXPECT_FALSE(FindInstalled(home_, "other")->found);
  // Still the one write of Add: a removal or switch that finds no record does not rewrite the
  // file.
  EXPECT_EQ(writes_, 1);

  ASSERT_FALSE(SetEnabled(home_, "only", false));
  EXPECT_FALSE(FindInstalled(home_, "only")->plugin.enabled);
  // The removed record is handed back with its fields, although the file no longer has it.
  const Result<FoundPlugin> removed = Remove(home_, "only");
  ASSERT_TRUE(removed && removed->found);
  EXPECT_EQ(removed->plugin.source, "src-only");
  EXPECT_EQ(File(), "{\n  \"version\": 1,\n  \"plugins\": []\n}\n");
  EXPECT_EQ(writes_, 3);
}

TEST_F(StateTest, AFailedRenameLeavesTheOldFileWhole) {
  ASSERT_FALSE(Add("kept"));
  const std::string before = File();
  detail::setStateWriteSeam([](const std::string& path, std::string_view data) {
    // Takes the real write steps and swaps just the final rename, so the new content does reach a
    // temporary file before the failure.
    fileutil::detail::StrictAtomicWriteOps ops = fileutil::detail::defaultStrictAtomicWriteOps();
    ops.replace_reporting_commit = nullptr;
    ops.replace = [](const std::string&, const std::string&) { return Error::New("rename refused"); };
    return fileutil::detail::atomicWriteFileStrictState(path, data, 0600, ops).err;
  });
  const Error err = Add("lost");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("rename refused"), std::string::npos) << err.Text();
  EXPECT_EQ(File(), before);
  // The lock file stays behind after a change and is expected here.
  EXPECT_EQ(fileutil::testing::ListNames(home_),
            (std::vector<std::string>{"plugin-packages.json", "plugin-packages.json.kestrune.lock"}))
      << "no temporary file is left";
}

// Eight processes add five names each, "p0-0" to "p7-4". If one saved a list it had read before
// another's save, that record would vanish and the total would fall below 40.
TEST_F(StateTest, ProcessesAddingDifferentNamesKeepEveryRecord) {
  constexpr int kChildren = 8;
  constexpr int kEach = 5;
  const auto outcomes = fileutil::testing::RunChildren(kChildren, [this](int index, int) {
    for (int i = 0; i < kEach; ++i) {
      if (Add("p" + std::to_string(index) + "-" + std::to_string(i))) return 1;
    }
    return 0;
  });
  for (const auto& o : outcomes) ASSERT_TRUE(o.exited_zero());
  EXPECT_EQ(InstalledNames(home_)->size(), static_cast<size_t>(kChildren * kEach));
}

TEST(Roots, ResolveAndRelative) {
  struct Resolve {
    const char* home;
    const char* root;
    const char* want;
  } resolves[] = {{"/h", "plugins/x", "/h/plugins/x"},
                  {"/h", "/opt/x/../y", "/opt/y"},
                  {"/h/", "", "/h"},
                  {"/h", "./a//b/", "/h/a/b"},
                  {"/h", "../up", "/up"}};
  for (const Resolve& c : resolves) EXPECT_EQ(ResolveRoot(c.home, c.root), c.want) << c.root;

  // A directory equal to the home is not inside it and stays absolute. Cleaning comes before the
  // comparison, so "/h/../hx" becomes "/hx", which merely shares leading letters with "/h"; "..x"
  // is an ordinary name and not a step upwards.
  struct Relative {
    const char* home;
    const char* dir;
    const char* want;
  } relatives[] = {{"/h", "/h/plugins/x", "plugins/x"},
                   {"/h", "/h/", "/h"},
                   {"/h", "/other/x/", "/other/x"},
                   {"/h", "/h/../hx", "/hx"},
                   {"/h", "/", "/"},
                   {"/h", "rel/dir", "rel/dir"},
                   {"/h", "/h/..x", "..x"}};
  for (const Relative& c : relatives) EXPECT_EQ(RelativeRoot(c.home, c.dir), c.want) << c.dir;
  EXPECT_EQ(InstallRoot("/h/", "n"), "/h/plugins/n");
}

TEST_F(StateTest, LoadInstalledParsesTheEnabledOnes) {
  // The broken settings file costs "good" a warning but not its place. The manifest of "off" is
  // broken too, which must go unnoticed because a disabled package is not parsed.
  testing::WriteTree(home_, {{"plugins/good/kestrune-plugin.json", R"({"name":"good"})"},
                             {"plugins/good/.claude/settings.json", "{"},
                             {"plugins/off/kestrune-plugin.json", "{"},
                             {"plugins/linked/kestrune-plugin.json", R"({"name":"linked"})"}});
  ASSERT_FALSE(Add("good"));
  ASSERT_FALSE(Add("off", false));
  ASSERT_FALSE(Add("gone"));
  // Inside the home but given as an absolute path: Upsert stores the root as passed, and loading
  // uses it unchanged.
  const std::string linked = tmp_.Join("cfg/home/plugins/linked");
  ASSERT_FALSE(Add("linked", true, linked));
  const LoadedPackages loaded = LoadInstalled(home_);
  EXPECT_EQ(loaded.warnings,
            std::vector<std::string>{"gone: no kestrune-plugin.json or .codex-plugin/plugin.json found"});
  ASSERT_EQ(loaded.packages.size(), 2u);
  EXPECT_EQ(loaded.packages[0].installed.name, "good");
  EXPECT_EQ(loaded.packages[0].package.root, home_ + "/plugins/good");
  EXPECT_EQ(loaded.packages[0].warnings.size(), 1u) << "parse warnings stay with their package";
  EXPECT_EQ(loaded.packages[1].package.root, linked);
}

}  // namespace
}  // namespace kestrune::pluginpkg
