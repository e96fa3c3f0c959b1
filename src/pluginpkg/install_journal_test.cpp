/*
 * Builds the on-disk state of an interrupted install or removal by calling the journal functions
 * up to a chosen point and then stopping. LoadInstalled is then run on that state, and Standing
 * reduces the result to one string that is compared with the expected one. A file kept outside the
 * home shows whether recovery reached beyond the plugins folder. The second test holds the name's
 * lock while loading, to check that recovery leaves such a name alone.
 */
#include "pluginpkg/install_journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "config/lock.h"
#include "fileutil/sibling.h"
#include "pluginpkg/installed.h"
#include "pluginpkg/tree_test_util.h"

namespace kestrune::pluginpkg {
namespace {

using fileutil::testing::ReadFileOrDie;

// Each moment at which an install or removal of "fmt" can die, laid out by hand; the
// next load of the installed packages must find the old state or the new one, with
// the record agreeing with the folder and nothing else left beside it. An install
// whose package reached the root is finished there, its record written.
class JournalTest : public ::testing::Test {
 public:
  // The manifest is the only file written, and Standing reads its version back to tell which
  // package is at the root. Returning dir lets a case stage and keep the path in one line.
  std::string Package(const std::string& dir, const std::string& version) {
    testing::WriteTree(dir, {{"kestrune-plugin.json", R"({"name":"fmt","version":")" + version + R"("})"}});
    return dir;
  }
  std::string Root() const { return InstallRoot(home_, "fmt"); }
  std::string Staging() { return *fileutil::ReserveSibling(PluginsDir(home_), "fmt", kStagingSibling); }
  // The root is relative to the home, as ResolveRoot expects. The values match those Installed
  // writes, so a finished replace differs from the old record only in its version.
  JournaledRecord Record(const std::string& version) {
    return {"fmt", "src", "plugins/fmt", version, "", "kestrune"};
  }
  // The old package installed and recorded.
  void Installed(const std::string& version) {
    Package(Root(), version);
    ASSERT_FALSE(Upsert(home_, "fmt", "src", "plugins/fmt", version, "", "kestrune", true));
  }
  // "<recorded version>/<version at the root>", "-" for none; and what else the
  // plugins folder holds besides the package and its lock.
  std::string Standing() {
    // With version 1 recorded, version 2 at the root and the journal still there, the result is
    // "1/2 .fmt.intent".
    auto found = FindInstalled(home_, "fmt");
    std::string recorded = found && found->found ? found->plugin.version : "-";
    auto parsed = ParseDir(Root());
    std::string there = parsed ? parsed->package.manifest.version : "-";
    std::string rest;
    // Directory order is not fixed, so an expected string should name no more than one leftover.
    for (const auto& e : std::filesystem::directory_iterator(PluginsDir(home_))) {
      const std::string name = e.path().filename().string();
      if (name != "fmt" && !name.ends_with(config::kConfigLockSuffix)) rest += " " + name;
    }
    return recorded + "/" + there + rest;
  }

  fileutil::testing::TempDir tmp_;
  fileutil::testing::TempDir outside_;
  // Declared after tmp_, since members are initialised in order of declaration and this one uses
  // it.
  std::string home_ = tmp_.Join("home");
};

TEST_F(JournalTest, LoadingFinishesOrRollsBackWhatACrashLeft) {
  struct Case {
    std::string moment;
    // The fixture is passed in because the lambdas capture nothing. A failed ASSERT inside one
    // returns from that lambda only, and the loop carries on with the checks.
    std::function<void(JournalTest&)> leave;
    std::string want;  // Standing() once the packages were loaded
  } cases[] = {
      {"fresh install journalled, not moved",
       [](JournalTest& t) {
         const std::string s = t.Package(t.Staging(), "2");
         // Nothing stands at the root, so no identity can match and the staged package is deleted.
         ASSERT_FALSE(JournalInstall(t.home_, "fmt", s, t.Record("2")));
       },
       "-/-"},
      {"fresh install moved, not recorded",
       [](JournalTest& t) {
         const std::string s = t.Package(t.Staging(), "2");
         ASSERT_FALSE(JournalInstall(t.home_, "fmt", s, t.Record("2")));
         // The root now has the journalled identity, so replay writes the record this case did
         // not.
         ASSERT_FALSE(ActivateStaged(s, t.Root(), false));
       },
       "2/2"},
      {"replace journalled, not moved",
       [](JournalTest& t) {
         t.Installed("1");
         const std::string s = t.Package(t.Staging(), "2");
         // The root still has the inode of version 1, so the staged version 2 is dropped.
         ASSERT_FALSE(JournalInstall(t.home_, "fmt", s, t.Record("2")));
       },
       "1/1"},
      {"replace exchanged, not recorded",
       [](JournalTest& t) {
         t.Installed("1");
         const std::string s = t.Package(t.Staging(), "2");
         ASSERT_FALSE(JournalInstall(t.home_, "fmt", s, t.Record("2")));
         // Staging now holds version 1, and replay deletes that after recording version 2.
         ASSERT_FALSE(ActivateStaged(s, t.Root(), true));
       },
       "2/2"},
      {"replace recorded, journal not dropped",
       [](JournalTest& t) {
         t.Installed("1");
         const std::string s = t.Package(t.Staging(), "2");
         ASSERT_FALSE(JournalInstall(t.home_, "fmt", s, t.Record("2")));
         ASSERT_FALSE(ActivateStaged(s, t.Root(), true));
         // Replay writes the same record a second time, which changes nothing.
         ASSERT_FALSE(Upsert(t.home_, "fmt", "src", "plugins/fmt", "2", "", "kestrune", true));
       },
       "2/2"},
      {"rollback half done: exchanged back, staging not deleted",
       [](JournalTest& t) {
         t.Installed("1");
         const std::string s = t.Package(t.Staging(), "2");
         ASSERT_FALSE(JournalInstall(t.home_, "fmt", s, t.Record("2")));
         ASSERT_FALSE(ActivateStaged(s, t.Root(), true));
         // The journalled identity is back at staging, so replay takes the move as not done and
         // keeps version 1.
         ASSERT_FALSE(fileutil::ExchangeDurable(t.Root(), s));
       },
       "1/1"},
      {"removal journalled, record still there",
       [](JournalTest& t) {
         t.Installed("1");
         ASSERT_FALSE(JournalRemoval(t.home_, "fmt", {t.Root()}));
       },
       "-/-"},
      {"removal renamed aside, not deleted",
       [](JournalTest& t) {
         t.Installed("1");
         ASSERT_FALSE(JournalRemoval(t.home_, "fmt", {t.Root()}));
         ASSERT_TRUE(Remove(t.home_, "fmt"));
         // The folder has left the path the journal lists, so the sweep has to find it by its
         // sibling name.
         const std::string aside = *fileutil::ReserveSibling(PluginsDir(t.home_), "fmt", kRemovingSibling);
         std::filesystem::rename(t.Root(), aside);
       },
       "-/-"},
      {"a journal naming places outside the plugins folder",
       [](JournalTest& t) {
         t.Installed("1");
         testing::WriteTree(t.outside_.path(), {{"keep/file", "mine"}});
         const std::string keep = t.outside_.Join("keep");
         // The first journal fails ownSibling and is dropped. The second has its folder skipped by
         // insidePlugins, and "other" has no record to lose. Standing would list either journal if
         // it stayed.
         testing::WriteTree(PluginsDir(t.home_),
                            {{".fmt.intent", R"({"op":"install","staging":")" + keep + R"("})"},
                             {".other.intent", R"({"op":"remove","folders":[")" + keep + R"("]})"}});
       },
       "1/1"},
      {"a torn journal",
       [](JournalTest& t) {
         t.Installed("1");
         // The cut-off text does not parse, so the journal is dropped and the installed version
         // stays.
         testing::WriteTree(PluginsDir(t.home_), {{".fmt.intent", "{\"op\":\"ins"}});
       },
       "1/1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.moment);
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(PluginsDir(home_));
    // Written afresh for each case, so one that damages the file does not fail the cases after it.
    testing::WriteTree(outside_.path(), {{"keep/file", "mine"}});
    c.leave(*this);
    const LoadedPackages loaded = LoadInstalled(home_);
    // Successful recovery is silent; warnings are for what could not be put right.
    EXPECT_EQ(loaded.warnings, std::vector<std::string>{});
    EXPECT_EQ(Standing(), c.want);
    EXPECT_EQ(ReadFileOrDie(outside_.Join("keep/file")), "mine");
    EXPECT_EQ(loaded.packages.size(), c.want == "-/-" ? 0u : 1u);
  }
}

// A name whose lock a live install holds is left as it is; the install itself puts it
// right once it has the lock.
TEST_F(JournalTest, ALiveInstallsNameIsLeftAlone) {
  std::filesystem::create_directories(PluginsDir(home_));
  const std::string s = Package(Staging(), "2");
  ASSERT_FALSE(JournalInstall(home_, "fmt", s, Record("2")));
  ASSERT_FALSE(ActivateStaged(s, Root(), false));
  // LoadInstalled runs while this same thread holds the lock, so recovery has to skip the name;
  // waiting for the lock would never end.
  ASSERT_FALSE(config::WithFileWriteLock(NameLockPath(home_, "fmt"), [&]() -> Error {
    // The package is at the root but has no record yet, and loading goes by records.
    EXPECT_TRUE(LoadInstalled(home_).packages.empty());
    EXPECT_EQ(Standing(), "-/2 .fmt.intent");
    return RecoverName(home_, "fmt");
  }));
  EXPECT_EQ(Standing(), "2/2");
}

}  // namespace
}  // namespace kestrune::pluginpkg
