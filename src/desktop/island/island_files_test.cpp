// The island's exchange files over real files: the readers never fail and never read
// a foreign or linked file, the build switch, the snapshot's keys, the writer's modes
// and its leftovers, whole files under a killed writer and a concurrent reader, and
// the private directories.
#include "desktop/island/island_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include "fileutil/crash_harness.h"
#include "fileutil/test_util.h"

namespace kestrune::desktop {
namespace {

using fileutil::testing::ListNames;
using fileutil::testing::ModeOf;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;

// The owner given to files and directories that must be refused. The checks that use it run only
// as root, so any id other than 0 stands for another user.
constexpr uid_t kNobody = 65534;

// Fields the file leaves out or fills with an unknown name get their defaults one by one, while a
// value of the wrong type drops the whole file. An absent enabled follows build_on, so the same
// text reads as on in the first case and off in the second. Skin names are matched by exact case
// ("VORL" becomes "icy"), and revision 0 becomes 1.
TEST(IslandFiles, SettingsReadWithDefaultsAndNormalised) {
  TempDir dir;
  const std::string path = dir.Join("settings.json");
  struct Case {
    const char* file;
    bool build_on;
    uint64_t revision;
    bool enabled;
    std::string skin;
  };
  const Case cases[] = {
      {R"({"skin":"vorl"})", true, 1, true, "vorl"},
      {R"({"skin":"vorl"})", false, 1, false, "vorl"},
      {R"({"skin":"VORL","display":"left","revision":0})", true, 1, true, "icy"},
      {R"({"skin":"","revision":7,"enabled":false})", true, 7, false, "icy"},
      {R"({"skin":"x","autoWake":true})", true, 1, true, "icy"},
      {R"({"skin": 3})", true, 1, true, "icy"},  // not this shape: the defaults
      {"{broken", true, 1, true, "icy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    WriteFileOrDie(path, c.file, 0600);
    DynamicIslandSettingsView v = ReadDynamicIslandSettings(path, c.build_on);
    EXPECT_EQ(v.revision, c.revision);
    EXPECT_EQ(v.enabled, c.enabled);
    EXPECT_TRUE(v.auto_wake);
    EXPECT_TRUE(v.auto_snap);
    EXPECT_EQ(v.skin, c.skin);
    EXPECT_EQ(v.display, "primary");
  }
  EXPECT_EQ(ReadDynamicIslandSettings(dir.Join("missing.json"), true).revision, 1u);
}

// Another user's file, or a link to one, could make the island show what that user
// wants; it reads as if it were not there.
TEST(IslandFiles, AForeignOrLinkedFileReadsAsMissing) {
  TempDir dir;
  const std::string own = dir.Join("own.json");
  // One text carries keys for all three readers. Its values differ from the defaults ("vorl",
  // "working", saved), so a reader that followed the link would show it.
  WriteFileOrDie(own, R"({"skin":"vorl","enabled":false,"protocolVersion":1,"state":"working","saved":true})",
                 0600);
  const std::string link = dir.Join("link.json");
  ASSERT_EQ(::symlink(own.c_str(), link.c_str()), 0);
  const auto defaults = DefaultDynamicIslandSettings(true);
  // Reading the file directly first proves that its text is good; without that, the link check
  // below could pass on text refused for another reason.
  EXPECT_EQ(ReadDynamicIslandSettings(own, true).skin, "vorl");
  EXPECT_EQ(ReadDynamicIslandSettings(link, true).skin, defaults.skin);
  EXPECT_EQ(ReadDynamicIslandSnapshot(link, defaults).state, "quiet");
  EXPECT_FALSE(ReadDynamicIslandPosition(link).found);
  EXPECT_TRUE(ReadDynamicIslandPosition(own).found);
  // Neither a pipe (whose open could wait for a writer) nor a huge file is one of ours.
  const std::string fifo = dir.Join("fifo.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(ReadDynamicIslandSettings(fifo, true).skin, "icy");
  const std::string huge = dir.Join("huge.json");
  // The JSON is valid and names "vorl"; the padding adds 2 << 20, that is 2,097,152, bytes, so
  // only the size can turn the answer into "icy".
  WriteFileOrDie(huge, R"({"skin":"vorl","pad":")" + std::string(2 << 20, 'x') + "\"}", 0600);
  EXPECT_EQ(ReadDynamicIslandSettings(huge, true).skin, "icy");
  if (::geteuid() != 0) GTEST_SKIP() << "a file of another user needs root to make";
  const std::string foreign = dir.Join("foreign.json");
  // Mode 0644 lets any user read the copy, so the default answers below cannot come from an open
  // that failed for want of permission.
  WriteFileOrDie(foreign, ReadFileOrDie(own), 0644);
  ASSERT_EQ(::chown(foreign.c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(ReadDynamicIslandSettings(foreign, true).skin, "icy");
  EXPECT_TRUE(ReadDynamicIslandSettings(foreign, true).enabled);
  EXPECT_EQ(ReadDynamicIslandSnapshot(foreign, defaults).state, "quiet");
  EXPECT_FALSE(ReadDynamicIslandPosition(foreign).found);
}

// Blanks around the word and its letter case are ignored, as "  OFF  " and "Disabled " show, and
// an empty mode means on.
TEST(IslandFiles, TheBuildSwitch) {
  const std::pair<const char*, bool> cases[] = {
      {"  OFF  ", false}, {"", true},       {"enabled", true}, {"disabled", false}, {"0", false},
      {"no", false},      {"false", false}, {"off", false},    {"1", true},         {"Disabled ", false},
  };
  for (const auto& [mode, on] : cases) EXPECT_EQ(DynamicIslandEnabledInBuild(mode), on) << '"' << mode << '"';
  TempDir dir;
  WriteFileOrDie(dir.Join("s.json"), R"({"enabled":true})", 0600);
  // The file asks for enabled, but the build switch has the last word: when it is off, the stored
  // setting reads as false.
  EXPECT_FALSE(ReadDynamicIslandSettings(dir.Join("s.json"), DynamicIslandEnabledInBuild("  OFF  ")).enabled);
  EXPECT_TRUE(DefaultDynamicIslandSettings(DynamicIslandEnabledInBuild("")).enabled);
}

TEST(IslandFiles, TheSnapshotReadsAsTheDefaultUnlessItIsProtocolOne) {
  TempDir dir;
  const std::string path = dir.Join("state.json");
  DynamicIslandSettingsView settings = DefaultDynamicIslandSettings(true);
  // Both values are moved away from the defaults ("icy" and true), so the checks can tell the
  // caller's settings from the defaults and from the state file.
  settings.skin = "vorl";
  settings.auto_snap = false;
  // The third text has no protocolVersion. The record's own default is 1, so the reader has to
  // notice that the key is absent instead of taking that default for a match.
  for (const char* text :
       {R"({"protocolVersion":2,"state":"working","generation":4})", "{not json", R"({"state":"working"})"}) {
    SCOPED_TRACE(text);
    WriteFileOrDie(path, text, 0600);
    DynamicIslandSnapshotView s = ReadDynamicIslandSnapshot(path, settings);
    EXPECT_EQ(s.state, "quiet");
    EXPECT_EQ(s.lifecycle, "idle");
    EXPECT_EQ(s.outcome, "none");
    EXPECT_EQ(s.generation, 0u);
    EXPECT_EQ(s.skin, "vorl");
  }
  // Here the protocol matches, so the file is used: generation 9 survives and the empty state is
  // replaced by "quiet". Its enabled, autoSnap and skin each contradict the settings, so the
  // checks show whose value wins.
  WriteFileOrDie(
      path, R"({"protocolVersion":1,"state":"","generation":9,"enabled":false,"autoSnap":true,"skin":"icy"})",
      0600);
  DynamicIslandSnapshotView s = ReadDynamicIslandSnapshot(path, settings);
  EXPECT_EQ(s.state, "quiet");
  EXPECT_EQ(s.generation, 9u);
  EXPECT_TRUE(s.enabled);  // the settings decide, not the state file
  EXPECT_FALSE(s.auto_snap);
  EXPECT_EQ(s.skin, "vorl");
}

// Having an anchor is not enough: saved must be true and the values must have the right types. In
// the last case "ten" as anchorX voids the position although saved is true.
TEST(IslandFiles, APositionCountsOnlyWhenSaved) {
  TempDir dir;
  const std::string path = dir.Join("position.json");
  const std::pair<const char*, bool> cases[] = {
      {R"({"anchorX":10,"anchorY":20,"saved":false})", false},
      {R"({"anchorX":10,"anchorY":20})", false},
      {R"({"anchorX":10,"anchorY":20,"edge":"left","saved":true})", true},
      {R"({"anchorX":"ten","saved":true})", false},
  };
  for (const auto& [text, found] : cases) {
    WriteFileOrDie(path, text, 0600);
    FoundIslandPosition p = ReadDynamicIslandPosition(path);
    EXPECT_EQ(p.found, found) << text;
    if (found) {
      EXPECT_EQ(p.position.edge, "left");
      EXPECT_EQ(p.position.anchor_y, 20);
    }
  }
}

// The window process reads these keys in this order; a task-less snapshot leaves the
// task's keys out and keeps the always-present ones.
TEST(IslandFiles, TheSnapshotMatchesItsGoldenFile) {
  TempDir dir;
  // The snapshot is stamped with the clock's time, so the clock has to stand still for the
  // byte-for-byte comparison to hold on each run.
  FakeClock clock(Time::UnixMilli(1767225600123));
  DynamicIslandSettingsView settings = DefaultDynamicIslandSettings(true);
  DynamicIslandSnapshotView s = DefaultDynamicIslandSnapshot(settings, clock);
  s.generation = 3;
  ASSERT_FALSE(WriteDynamicIslandJSON(dir.Join("state.json"), Json(s)));
  std::ifstream golden(KESTRUNE_DESKTOP_TESTDATA "/island_snapshot.golden.json");
  std::string want((std::istreambuf_iterator<char>(golden)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(want.empty());
  std::string got = ReadFileOrDie(dir.Join("state.json"));
  EXPECT_EQ(got, want);
  Json j = Json::parse(got);
  for (const char* absent : {"taskId", "tabId", "bindingId", "submissionId", "runGeneration", "projectName",
                             "taskTitle", "pendingKind", "pendingId"})
    EXPECT_FALSE(j.contains(absent)) << absent;
  for (const char* present : {"title", "meta", "badge", "progress"})
    EXPECT_TRUE(j.contains(present)) << present;
}

TEST(IslandFiles, TheWriterWritesWholePrivateFilesAndLeavesNothingOnFailure) {
  TempDir dir;
  const std::string island = dir.Join("state/dynamic-island");
  DynamicIslandAction action;
  action.name = "wake";
  action.generation = 2;
  action.created_at = 5;
  DynamicIslandPosition position;
  position.anchor_x = 4;
  position.anchor_y = 5;
  position.saved = true;
  const std::pair<std::string, Json> writes[] = {
      {"settings.json", Json(DefaultDynamicIslandSettings(true))},
      {"state.json", Json(DefaultDynamicIslandSnapshot(DefaultDynamicIslandSettings(true)))},
      {"position.json", Json(position)},
      {"actions/0123456789abcdef01234567.json", Json(action)},
  };
  for (const auto& [name, value] : writes) {
    SCOPED_TRACE(name);
    const std::string path = island + "/" + name;
    // An Error is true when it holds a failure, so ASSERT_FALSE here means that the write
    // succeeded.
    ASSERT_FALSE(WriteDynamicIslandJSON(path, value));
    std::string text = ReadFileOrDie(path);
    EXPECT_TRUE(text.ends_with("}\n"));
    EXPECT_EQ(ModeOf(path), 0600);
    EXPECT_EQ(ModeOf(path.substr(0, path.rfind('/'))), 0700);
  }
  // The action's unset task_id, binding_id, submission_id and run_generation leave no keys behind:
  // an empty string or a 0 there is not written.
  EXPECT_EQ(ReadFileOrDie(island + "/actions/0123456789abcdef01234567.json"),
            "{\n  \"name\": \"wake\",\n  \"generation\": 2,\n  \"createdAt\": 5\n}\n");
  for (const char* blank : {"", "  ", "\t\n"})
    EXPECT_EQ(WriteDynamicIslandJSON(blank, Json(position)).Text(),
              "dynamic island state path is unavailable");
  // The target is a directory with something in it, so the rename over it fails.
  const std::string target = island + "/blocked.json";
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  WriteFileOrDie(target + "/keep", "x", 0600);
  EXPECT_TRUE(WriteDynamicIslandJSON(target, Json(position)));
  for (const std::string& name : ListNames(island))
    EXPECT_FALSE(name.starts_with(".dynamic-island-")) << name;
  EXPECT_EQ(ReadFileOrDie(target + "/keep"), "x");
}

// A writer killed at any moment leaves the old snapshot or the new one, never a torn
// file, and the next write cleans up after it.
TEST(IslandFiles, AKilledWriterLeavesAWholeSnapshot) {
  TempDir dir;
  std::mt19937 rng(20261219);
  uint64_t next = 1;
  const DynamicIslandSettingsView settings = DefaultDynamicIslandSettings(true);
  for (int cycle = 0; cycle < 25; ++cycle) {
    SCOPED_TRACE(cycle);
    fileutil::testing::KillRun run =
        fileutil::testing::RunAndKill(KESTRUNE_ISLAND_WRITER, "state", dir.path(), next, 3000, rng);
    // A writer that ended by itself would prove nothing, and the committed value is dereferenced
    // below, so both are checked with ASSERT, which ends the test.
    ASSERT_TRUE(run.killed);
    ASSERT_TRUE(run.last_committed.has_value()) << "the writer never committed";
    std::string text = ReadFileOrDie(dir.Join("state.json"));
    // The raw text is parsed before the reader is used, because the reader would hide a torn file
    // behind the defaults. With false as the third argument a bad text gives a discarded value
    // instead of an exception.
    Json j = Json::parse(text, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << "torn state.json: " << text.size() << " bytes";
    DynamicIslandSnapshotView s = ReadDynamicIslandSnapshot(dir.Join("state.json"), settings);
    // At least, not equal: a kill after the rename but before the writer reports it leaves the
    // file ahead of the last commit known here.
    EXPECT_GE(s.generation, *run.last_committed);
    EXPECT_EQ(s.task_title, "task " + std::to_string(s.generation));
    // Taking the larger of the two keeps generations rising across runs: with 41 reported and 42
    // in the file, the next writer starts at 43.
    next = std::max(s.generation, *run.last_committed) + 1;
  }
  // A kill between the temporary file's creation and its rename leaves that file
  // behind (nothing runs in a killed process); it is never the target, and the next
  // write still lands whole.
  DynamicIslandSnapshotView last = ReadDynamicIslandSnapshot(dir.Join("state.json"), settings);
  last.generation = next;
  ASSERT_FALSE(WriteDynamicIslandJSON(dir.Join("state.json"), Json(last)));
  EXPECT_EQ(ReadDynamicIslandSnapshot(dir.Join("state.json"), settings).generation, next);
  for (const std::string& name : ListNames(dir.path()))
    EXPECT_TRUE(name == "state.json" || (name.starts_with(".dynamic-island-") && name.ends_with(".tmp")))
        << name;
}

TEST(IslandFiles, AReaderNeverSeesABrokenFileWhileTheWriterCommits) {
  TempDir dir;
  const std::string path = dir.Join("state.json");
  const DynamicIslandSettingsView settings = DefaultDynamicIslandSettings(true);
  DynamicIslandSnapshotView s = DefaultDynamicIslandSnapshot(settings);
  // The file has to exist before the reader starts; a missing one would read as empty text and
  // count as broken.
  ASSERT_FALSE(WriteDynamicIslandJSON(path, Json(s)));
  std::atomic<bool> done{false};
  std::atomic<int> broken{0}, reads{0};
  std::thread reader([&] {
    while (!done) {
      std::ifstream in(path);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (Json::parse(text, nullptr, false).is_discarded()) ++broken;
      ++reads;
    }
  });
  for (uint64_t g = 1; g <= 300; ++g) {
    s.generation = g;
    // The title's length runs from 40 characters at g 1 to 3840 at g 96 and drops to 0 at g 97, so
    // the file both grows and shrinks; overwriting it in place could show the reader a cut text or
    // one with an old tail.
    s.task_title = std::string(g % 97 * 40, 't');
    ASSERT_FALSE(WriteDynamicIslandJSON(path, Json(s)));
  }
  while (reads < 1) std::this_thread::yield();
  // At least one read has finished by now, so a count of 0 cannot come from a reader that never
  // ran.
  done = true;
  reader.join();
  EXPECT_EQ(broken.load(), 0);
}

TEST(IslandFiles, TheDirectoriesArePrivateOrUnavailable) {
  TempDir dir;
  DynamicIslandPaths paths = ResolveDynamicIslandPaths(dir.Join("root"), "/ignored");
  EXPECT_EQ(paths.state_path, dir.Join("root/dynamic-island/state.json"));
  EXPECT_EQ(paths.lease_path, dir.Join("root/dynamic-island/surface.lease.lock"));
  EXPECT_EQ(paths.actions_dir, dir.Join("root/dynamic-island/actions"));
  EXPECT_EQ(ResolveDynamicIslandPaths("", "/w").dir, "");
  EXPECT_EQ(EnsurePrivateIslandDirs(ResolveDynamicIslandPaths("", "")).Text(),
            "dynamic island state directory is unavailable");
  ASSERT_FALSE(EnsurePrivateIslandDirs(paths));
  EXPECT_EQ(ModeOf(paths.dir), 0700);
  EXPECT_EQ(ModeOf(paths.actions_dir), 0700);
  ASSERT_EQ(::chmod(paths.dir.c_str(), 0755), 0);
  ASSERT_FALSE(EnsurePrivateIslandDirs(paths));
  EXPECT_EQ(ModeOf(paths.dir), 0700);

  // Elsewhere: a linked island directory and one of another user.
  const std::string elsewhere = dir.Join("elsewhere");
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.Join("linked").c_str(), 0700), 0);
  // The link's target is the user's own directory with mode 0700, so it would pass the owner and
  // mode checks; the refusal rests on its being a link.
  ASSERT_EQ(::symlink(elsewhere.c_str(), dir.Join("linked/dynamic-island").c_str()), 0);
  EXPECT_EQ(EnsurePrivateIslandDirs(ResolveDynamicIslandPaths(dir.Join("linked"), "")).Text(),
            "dynamic island state directory is unavailable");
  ASSERT_EQ(::mkdir(dir.Join("file").c_str(), 0700), 0);
  WriteFileOrDie(dir.Join("file/dynamic-island"), "", 0600);
  EXPECT_TRUE(EnsurePrivateIslandDirs(ResolveDynamicIslandPaths(dir.Join("file"), "")));
  if (::geteuid() != 0) GTEST_SKIP() << "a directory of another user needs root to make";
  DynamicIslandPaths foreign = ResolveDynamicIslandPaths(dir.Join("foreign"), "");
  ASSERT_FALSE(EnsurePrivateIslandDirs(foreign));
  // One directory at a time changes owner and is then given back, so each failure belongs to that
  // directory alone, and the last check shows that the refusal does not linger.
  for (const std::string& d : {foreign.dir, foreign.actions_dir}) {
    SCOPED_TRACE(d);
    ASSERT_EQ(::chown(d.c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(EnsurePrivateIslandDirs(foreign).Text(), "dynamic island state directory is unavailable");
    ASSERT_EQ(::chown(d.c_str(), ::geteuid(), ::getegid()), 0);
    EXPECT_FALSE(EnsurePrivateIslandDirs(foreign));
  }
}

}  // namespace
}  // namespace kestrune::desktop
