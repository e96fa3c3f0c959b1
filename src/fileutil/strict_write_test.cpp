#include "fileutil/strict_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/filepath.h"
#include "fileutil/os_error.h"
#include "fileutil/temp_file.h"
#include "fileutil/test_util.h"

namespace kestrune::fileutil {
namespace {

using testing::Exists;
using testing::ListNames;
using testing::ModeOf;
using testing::ReadFileOrDie;
using testing::TempDir;
using testing::WriteFileOrDie;

// One shared value, so that Is() can tell that the cause survived the message each step wraps
// around it.
const Error kInjectedWrite = Error::New("injected failure");

// A temporary file whose steps fail on demand; it writes through to a real file so
// the clean-up can be observed.
class FakeFile final : public detail::strictAtomicFile {
 public:
  // The file is created empty at once, so even a failing first write leaves a real name behind
  // that the clean-up has to remove.
  FakeFile(std::string name, std::string fail) : name_(std::move(name)), fail_(std::move(fail)) {
    WriteFileOrDie(name_, "", 0600);
  }
  Error Close() override { return fail_ == "close" ? kInjectedWrite : Error(); }
  const std::string& Name() const override { return name_; }
  Error Sync() override { return fail_ == "sync" ? kInjectedWrite : Error(); }
  Result<long> Write(std::string_view data) override {
    if (fail_ == "write") return Fail(kInjectedWrite);
    // A count of 0 and a count one above the size come back without an error, so the caller has to
    // judge the number itself: for "new" these are 0 and 4 where 3 is right.
    if (fail_ == "short") return 0L;
    if (fail_ == "long") return static_cast<long>(data.size() + 1);
    // The content is read back and written again with the new bytes at its end, so data arriving
    // in several writes adds up instead of replacing what came before.
    std::string all = ReadFileOrDie(name_) + std::string(data);
    WriteFileOrDie(name_, all, 0600);
    return static_cast<long>(data.size());
  }

 private:
  std::string name_;
  std::string fail_;
};

// Returns the default operations with the named step made to fail. A step given to create_temp
// fails later, inside the FakeFile, because write, sync and close belong to the open file and not
// to the table.
detail::StrictAtomicWriteOps OpsFailing(const std::string& step) {
  detail::StrictAtomicWriteOps ops = detail::defaultStrictAtomicWriteOps();
  auto real_create = ops.create_temp;
  if (step == "mkdir") ops.mkdir_all = [](const std::string&, mode_t) { return kInjectedWrite; };
  if (step == "create") {
    ops.create_temp = [](const std::string&,
                         const std::string&) -> Result<std::unique_ptr<detail::strictAtomicFile>> {
      return Fail(kInjectedWrite);
    };
  }
  if (step == "write" || step == "sync" || step == "close" || step == "short" || step == "long") {
    ops.create_temp = [step](
                          const std::string& dir,
                          const std::string& pattern) -> Result<std::unique_ptr<detail::strictAtomicFile>> {
      // The last character of the pattern, its star, gives way to a fixed ending:
      // "target.json.tmp-*" becomes "target.json.tmp-fake" in the target's own directory, where
      // the listing would show it if it stayed.
      std::string name = filepath::Join(dir, pattern.substr(0, pattern.size() - 1) + "fake");
      return std::unique_ptr<detail::strictAtomicFile>(new FakeFile(name, step));
    };
  }
  if (step == "chmod") ops.chmod = [](const std::string&, mode_t) { return kInjectedWrite; };
  if (step == "replace") {
    ops.replace_reporting_commit = [](const std::string&, const std::string&) {
      return StrictResult{false, kInjectedWrite};
    };
  }
  if (step == "plain-replace") {
    // The reporting variant is used instead of replace whenever it is set, so it must be cleared
    // or the failing replace below would not be reached.
    ops.replace_reporting_commit = nullptr;
    ops.replace = [](const std::string&, const std::string&) { return kInjectedWrite; };
  }
  if (step == "syncdir") ops.sync_dir = [](const std::string&) { return kInjectedWrite; };
  return ops;
}

// The directory flush is the one step here that comes after the rename, hence the single case with
// committed set and the new content in place.
TEST(AtomicWriteFileStrict, CommitStateOfEachFailingStep) {
  struct Case {
    const char* step;
    bool committed;
    const char* prefix;
  } cases[] = {
      {"mkdir", false, "strict atomic create dir for "}, {"create", false, "strict atomic create tmp for "},
      {"write", false, "strict atomic write tmp for "},  {"short", false, "strict atomic write tmp for "},
      {"long", false, "strict atomic write tmp for "},   {"chmod", false, "strict atomic chmod tmp for "},
      {"sync", false, "strict atomic fsync tmp for "},   {"close", false, "strict atomic close tmp for "},
      {"replace", false, "strict atomic replace "},      {"plain-replace", false, "strict atomic replace "},
      {"syncdir", true, "strict atomic fsync dir for "},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    std::string path = tmp.Join("target.json");
    WriteFileOrDie(path, "old", 0644);
    StrictResult r = detail::atomicWriteFileStrictState(path, "new", 0600, OpsFailing(c.step));
    ASSERT_TRUE(r.err) << c.step;
    EXPECT_EQ(r.committed, c.committed) << c.step;
    // rfind with position 0 can match only at the start, so this is a prefix test. The prefix
    // names the target, not the temporary file.
    EXPECT_EQ(r.err.Text().rfind(std::string(c.prefix) + path + ": ", 0), 0u)
        << c.step << ": " << r.err.Text();
    // The short and long cases fail on a count, with no injected error to find in the chain.
    if (std::string(c.step) != "short" && std::string(c.step) != "long") {
      EXPECT_TRUE(r.err.Is(kInjectedWrite)) << c.step;
    }
    EXPECT_EQ(ReadFileOrDie(path), c.committed ? "new" : "old") << c.step;
    // Holds for a failure before the temporary file exists, while it is open and after it is
    // closed, and also once it has been renamed over the target.
    EXPECT_EQ(ListNames(tmp.path()), std::vector<std::string>{"target.json"}) << c.step;
  }
}

TEST(AtomicWriteFileStrict, ShortWriteIsReported) {
  TempDir tmp;
  StrictResult r = detail::atomicWriteFileStrictState(tmp.Join("t"), "abc", 0600, OpsFailing("short"));
  EXPECT_TRUE(r.err.Is(kErrShortWrite)) << r.err.Text();
}

TEST(AtomicWriteFileStrict, WritesWithModeAndNoLeftovers) {
  TempDir tmp;
  std::string path = tmp.Join("deep/er/state.json");
  StrictResult r = AtomicWriteFileStrictState(path, "{}", 0640);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_TRUE(r.committed);
  EXPECT_EQ(ModeOf(path), 0640);
  EXPECT_EQ(ModeOf(tmp.Join("deep")), 0755);
  EXPECT_EQ(ReadFileOrDie(path), "{}");
  // The second write replaces a file of mode 0640, and the mode asked for now wins over the one
  // the old file had.
  ASSERT_FALSE(AtomicWriteFileStrict(path, "[]", 0600));
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_EQ(ListNames(tmp.Join("deep/er")), std::vector<std::string>{"state.json"});
}

// A write in a folder whose owner sweeps it whole leaves a dead writer's leftover
// beside the target for that sweep; the default write clears it, and both leave the
// target in place and no temporary of their own.
TEST(AtomicWriteFileStrict, TheUnsweptWriteLeavesLeftoversToTheFoldersSweep) {
  TempDir tmp;
  const std::string target = tmp.Join("obj.json");
  // The name must come from StrictTempNames: the sweep by name recomputes the hash from the base
  // "obj.json" and passes over a name that does not match. Slot 5 is used because CreateLockedTemp
  // starts at slot 0 and would free a leftover there just by taking a name.
  const std::string leftover = tmp.Join(detail::StrictTempNames("obj.json").Slot(5));
  // Nobody holds a lock on this file, which is what marks its writer as dead.
  WriteFileOrDie(leftover, "dead writer", 0600);
  StrictResult r = AtomicWriteFileStrictUnflushedUnswept(target, "one", 0600);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_TRUE(r.committed);
  EXPECT_EQ(ReadFileOrDie(target), "one");
  EXPECT_EQ(ListNames(tmp.path()), (std::vector<std::string>{"obj.json", filepath::Base(leftover)}));
  detail::SweepStaleTempsByName(tmp.path());
  EXPECT_EQ(ListNames(tmp.path()), (std::vector<std::string>{"obj.json"}));
  WriteFileOrDie(leftover, "dead writer", 0600);
  ASSERT_FALSE(AtomicWriteFileStrictUnflushed(target, "two", 0600).err);
  EXPECT_EQ(ReadFileOrDie(target), "two");
  EXPECT_EQ(ListNames(tmp.path()), (std::vector<std::string>{"obj.json"}));
}

TEST(RenameFileStrict, SiblingsOnly) {
  TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.Join("sub").c_str(), 0700), 0);
  WriteFileOrDie(tmp.Join("a"), "A");
  // The directory "sub" exists, so a plain rename would succeed; only the sibling rule can refuse
  // this one.
  StrictResult r = RenameFileStrict(tmp.Join("a"), tmp.Join("sub/a"));
  ASSERT_TRUE(r.err);
  EXPECT_FALSE(r.committed);
  EXPECT_EQ(r.err.Text(), "strict rename requires sibling paths: \"" + tmp.Join("a") + "\" -> \"" +
                              tmp.Join("sub/a") + "\"");
  EXPECT_TRUE(Exists(tmp.Join("a")));

  // The two paths spell the same directory differently, so the sibling rule must not compare the
  // raw text.
  r = RenameFileStrict(tmp.path() + "/./a", tmp.Join("b"));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_TRUE(r.committed);
  EXPECT_EQ(ReadFileOrDie(tmp.Join("b")), "A");

  r = RenameFileStrict(tmp.Join("missing"), tmp.Join("c"));
  EXPECT_FALSE(r.committed);
  EXPECT_TRUE(IsNotExist(r.err)) << r.err.Text();
}

TEST(RemoveFileStrict, MissingAndPresent) {
  TempDir tmp;
  RemoveResult r = RemoveFileStrict(tmp.Join("missing"));
  EXPECT_FALSE(r.removed);
  EXPECT_FALSE(r.err);
  WriteFileOrDie(tmp.Join("f"), "x");
  r = RemoveFileStrict(tmp.Join("f"));
  EXPECT_TRUE(r.removed);
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(Exists(tmp.Join("f")));

  ASSERT_EQ(::mkdir(tmp.Join("full").c_str(), 0700), 0);
  WriteFileOrDie(tmp.Join("full/x"), "x");
  r = RemoveFileStrict(tmp.Join("full"));
  EXPECT_FALSE(r.removed);
  EXPECT_EQ(ErrnoOf(r.err), ENOTEMPTY) << r.err.Text();
  EXPECT_EQ(r.err.Text(), "remove " + tmp.Join("full") + ": directory not empty");

  r = detail::removeFileStrictWith(
      "x/y", [](const std::string&) { return Error(); }, [](const std::string&) { return kInjectedWrite; });
  EXPECT_TRUE(r.removed);
  EXPECT_TRUE(r.err.Is(kInjectedWrite));
}

TEST(SyncDirStrict, EmptyMeansCurrentAndMissingFails) {
  EXPECT_FALSE(SyncDirStrict(""));
  TempDir tmp;
  EXPECT_TRUE(IsNotExist(SyncDirStrict(tmp.Join("nope"))));
}

// The refused names cover an upper-case digit, a value past 0f ("10" is 16), a wrong length, and
// "+f", which a lenient number parser would take as 15.
TEST(StrictDeleteTombstones, OwnedNames) {
  struct Case {
    const char* name;
    bool owned;
  } cases[] = {
      {".kestrune.deleted-00", true}, {".kestrune.deleted-09", true},   {".kestrune.deleted-0a", true},
      {".kestrune.deleted-0f", true}, {".kestrune.deleted-0F", false},  {".kestrune.deleted-10", false},
      {".kestrune.deleted-f", false}, {".kestrune.deleted-000", false}, {".kestrune.deleted-+f", false},
      {"kestrune.deleted-00", false}, {".kestrune.deleted-", false},    {".kestrune.deleted-ff", false}};
  for (const auto& c : cases) EXPECT_EQ(detail::isOwnedStrictDeleteTombstone(c.name), c.owned) << c.name;
}

TEST(StrictDeleteTombstones, ScavengerRemovesOnlyOwnedFiles) {
  TempDir tmp;
  for (int i = 0; i < 16; ++i) {
    char name[64];
    snprintf(name, sizeof name, ".kestrune.deleted-%02x", i);
    // An owned name on a directory must survive the scan, so slot 05 is expected in the listing
    // below.
    if (i == 5) {
      ASSERT_EQ(::mkdir(tmp.Join(name).c_str(), 0700), 0);
    } else {
      WriteFileOrDie(tmp.Join(name), "x");
    }
  }
  for (const char* keep : {".kestrune.deleted-0F", ".kestrune.deleted-10", ".kestrune.deleted-1", "plain"}) {
    WriteFileOrDie(tmp.Join(keep), "x");
  }
  ASSERT_FALSE(ScavengeStrictDeleteTombstones(tmp.path()));
  EXPECT_EQ(ListNames(tmp.path()),
            (std::vector<std::string>{".kestrune.deleted-05", ".kestrune.deleted-0F", ".kestrune.deleted-1",
                                      ".kestrune.deleted-10", "plain"}));
  EXPECT_FALSE(ScavengeStrictDeleteTombstones(tmp.Join("missing")));
}

TEST(StrictDeleteTombstones, ScavengerSkipsDirectoriesAndCollectsFailures) {
  TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.Join(".kestrune.deleted-03").c_str(), 0700), 0);
  std::vector<std::string> removed;
  // The listing is supplied here, which fixes the order and the is_dir flags. 03 is skipped before
  // remove is called, 01 fails without ending the scan, and 04 reports ENOENT, which counts as
  // already gone.
  Error err = detail::scavengeStrictDeleteTombstonesWith(
      tmp.path(),
      [](const std::string&) -> Result<std::vector<detail::DirEntryInfo>> {
        return std::vector<detail::DirEntryInfo>{{".kestrune.deleted-03", true},
                                                 {".kestrune.deleted-01", false},
                                                 {".kestrune.deleted-02", false},
                                                 {".kestrune.deleted-04", false}};
      },
      [&](const std::string& p) -> Error {
        removed.push_back(filepath::Base(p));
        if (filepath::Base(p) == ".kestrune.deleted-01") return kInjectedWrite;
        if (filepath::Base(p) == ".kestrune.deleted-04") return PathError("remove", p, ENOENT);
        return {};
      });
  EXPECT_EQ(removed, (std::vector<std::string>{".kestrune.deleted-01", ".kestrune.deleted-02",
                                               ".kestrune.deleted-04"}));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(kInjectedWrite));
  // The exact text shows that 01 is the sole failure collected and that 04 added nothing.
  EXPECT_EQ(err.Text(), "remove strict delete tombstone .kestrune.deleted-01: injected failure");
}

}  // namespace
}  // namespace kestrune::fileutil
