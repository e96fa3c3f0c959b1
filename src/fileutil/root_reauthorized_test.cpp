/*
 * Drives the rooted write and create routines against real files in a temporary directory and
 * checks the committed flag, the error text, the bytes on disk and the names left behind. The
 * fixture makes a root holding one directory, d, where the targets live. Changes by another party
 * are staged through hooks that the routines call at fixed points: observer before the temporary
 * file is made, before_final_read after the install. Failing steps are staged by swapping single
 * functions in the options' ops.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "fileutil/root_strict.h"
#include "fileutil/test_util.h"

namespace kestrune::fileutil {
namespace {

using testing::ListNames;
using testing::ModeOf;
using testing::OpenFdCount;
using testing::ReadFileOrDie;
using testing::TempDir;
using testing::WriteFileOrDie;

// Its text shows up at the end of a wrapped message, which proves that the failing step's own
// error was passed on.
const Error kInjected = Error::New("injected failure");
// Opens the message of refusals where the parent or the file no longer matches what was
// authorized.
const std::string kStale = "strict rooted path authority is stale: ";

class Reauthorized : public ::testing::Test {
 protected:
  // The directories come first because the root can only be opened once it exists. A failed ASSERT
  // here keeps the test body from running against a half-built tree.
  void SetUp() override {
    ASSERT_EQ(::mkdir(tmp_.Join("root").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(tmp_.Join("root/d").c_str(), 0700), 0);
    auto r = Root::Open(tmp_.Join("root"));
    ASSERT_TRUE(r);
    root_.emplace(std::move(*r));
  }
  std::string In(const std::string& name) const { return tmp_.Join("root/" + name); }
  // Gives the name a different file with the same bytes and mode, so a check of contents alone
  // would not notice. The copy is written beside the original and renamed over it, because writing
  // to the name itself would keep the old file.
  void ReplaceWithCopy(const std::string& name) {
    std::string bytes = ReadFileOrDie(In(name));
    WriteFileOrDie(In(name + ".new"), bytes, static_cast<mode_t>(ModeOf(In(name))));
    ASSERT_EQ(::rename(In(name + ".new").c_str(), In(name).c_str()), 0);
  }
  // Moves directory d away and puts a copy of it in its place.
  void SwapDirectory() {
    ASSERT_EQ(::rename(In("d").c_str(), In("d.moved").c_str()), 0);
    ASSERT_EQ(::mkdir(In("d").c_str(), 0700), 0);
    // The bytes are copied too, so the new d looks the same by name and content and differs in
    // being another directory.
    for (const std::string& n : ListNames(In("d.moved"))) {
      WriteFileOrDie(In("d/" + n), ReadFileOrDie(In("d.moved/" + n)));
    }
  }

  TempDir tmp_;
  std::optional<Root> root_;
};

TEST_F(Reauthorized, ReplacesAndReadsBack) {
  WriteFileOrDie(In("d/f"), "v1", 0644);
  auto r = AtomicWriteFileRootStrictReauthorizedObserved(&*root_, "d/f", std::string("v1"), "v2");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_TRUE(r.committed);
  EXPECT_EQ(r.final_bytes, "v2");
  EXPECT_EQ(ReadFileOrDie(In("d/f")), "v2");
  EXPECT_EQ(ModeOf(In("d/f")), 0644);  // mode 0 keeps the old bits

  // No authorized bytes are passed here, so the current "v2" is read and becomes what the check
  // before the rename expects. The mode is given this time and replaces the old 0644.
  r = AtomicWriteFileRootStrictReauthorizedObservedModeBounded(&*root_, "d/f", std::nullopt, "v3", 0600, 100);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(ModeOf(In("d/f")), 0600);
  // A single name shows that neither write left its temporary file behind.
  EXPECT_EQ(ListNames(In("d")), std::vector<std::string>{"f"});
}

// Each case breaks one condition in a fresh d. Those prepared before the call fail at the first
// look at the target, those staged in the observer at a later recheck. Both kinds must report that
// nothing was committed.
TEST_F(Reauthorized, RefusalsBeforeTheRename) {
  struct Case {
    std::string name;
    std::string want;
  };
  std::vector<Case> cases = {
      {"authorized bytes differ", kStale + "authorized final bytes changed"},
      {"file replaced after authorization", kStale + "reauthorized final changed"},
      {"directory swapped after authorization", kStale + "reauthorized parent changed"},
      {"directory replaced by a link", kStale + "reauthorize parent"},
      {"file too large", "reauthorized strict rooted atomic open final: pinned file exceeds read bound"},
      {"missing file", "reauthorized strict rooted atomic open final: "},
      {"link at the name", "reauthorized strict rooted atomic open final: "},
  };
  WriteFileOrDie(tmp_.Join("outside"), "precious");
  ASSERT_EQ(::mkdir(tmp_.Join("outdir").c_str(), 0700), 0);
  // Holds the same bytes as the authorized d/f, so following a link into outdir would find a
  // match. The refusal has to come from the link itself.
  WriteFileOrDie(tmp_.Join("outdir/f"), "old");
  for (const auto& c : cases) {
    // remove_all deletes a link without following it, so a d that the previous case turned into a
    // link goes away while outdir keeps its file.
    std::filesystem::remove_all(In("d"));
    std::filesystem::remove_all(In("d.moved"));
    ASSERT_EQ(::mkdir(In("d").c_str(), 0700), 0);
    if (c.name == "link at the name") {
      ASSERT_EQ(::symlink(tmp_.Join("outdir/f").c_str(), In("d/f").c_str()), 0);
    } else if (c.name != "missing file") {
      WriteFileOrDie(In("d/f"), "old");
    }
    std::optional<std::string> authorized =
        std::string(c.name == "authorized bytes differ" ? "other" : "old");
    // The file "old" is 3 bytes long, so a bound of 2 is exceeded by one byte.
    int64_t bound = c.name == "file too large" ? 2 : 100;
    ReauthorizedHooks hooks;
    if (c.name == "file replaced after authorization") hooks.observer = [&] { ReplaceWithCopy("d/f"); };
    if (c.name == "directory swapped after authorization") hooks.observer = [&] { SwapDirectory(); };
    if (c.name == "directory replaced by a link") {
      // Runs after the parent was pinned: the routine still holds the directory now called
      // d.moved, while the name d already leads to outdir.
      hooks.observer = [&] {
        ASSERT_EQ(::rename(In("d").c_str(), In("d.moved").c_str()), 0);
        ASSERT_EQ(::symlink(tmp_.Join("outdir").c_str(), In("d").c_str()), 0);
      };
    }
    auto r = AtomicWriteFileRootStrictReauthorizedObservedModeBounded(&*root_, "d/f", authorized, "new", 0600,
                                                                      bound, hooks);
    ASSERT_TRUE(r.err) << c.name;
    EXPECT_FALSE(r.committed) << c.name;
    EXPECT_TRUE(r.err.Text().starts_with(c.want)) << c.name << ": " << r.err.Text();
    EXPECT_EQ(ReadFileOrDie(tmp_.Join("outdir/f")), "old") << c.name;
    // In these three cases d/f is absent or reached through a link, so listing d or reading d/f
    // would not describe an ordinary file left in place.
    if (c.name != "missing file" && c.name != "directory replaced by a link" &&
        c.name != "link at the name") {
      EXPECT_EQ(ListNames(In("d")), std::vector<std::string>{"f"}) << c.name;
      EXPECT_EQ(ReadFileOrDie(In("d/f")), "old") << c.name;
    }
  }
  EXPECT_EQ(ReadFileOrDie(tmp_.Join("outside")), "precious");
  // A temporary file made through the link would show up in this listing.
  EXPECT_EQ(ListNames(tmp_.Join("outdir")), std::vector<std::string>{"f"});
}

// The same file rewritten in place after the authorization: one changed byte, in the
// first piece read or a later one, or a byte more or less, is a change.
TEST_F(Reauthorized, AFileRewrittenInPlaceIsRefused) {
  // The change at offset 150000 of 200000 lies far from the start. The bound 1 << 20 is 1048576,
  // which leaves room even for the longest case of 200001 bytes, so a refusal is due to the change
  // and not to the size.
  std::string big(200000, 'a');
  std::string big_changed = big;
  big_changed[150000] = 'b';
  struct Case {
    std::string before;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"old", "olx"}, {"old", "old!"}, {"old", "ol"}, {"old", ""}, {big, big_changed}, {big, big + "a"},
  };
  for (const Case& c : cases) {
    WriteFileOrDie(In("d/f"), c.before);
    ReauthorizedHooks hooks;
    // By this time the first comparison has already matched c.before, so the refusal must come
    // from the second one, just before the rename.
    hooks.observer = [&] { WriteFileOrDie(In("d/f"), c.after); };
    auto r = AtomicWriteFileRootStrictReauthorizedObservedModeBounded(&*root_, "d/f", c.before, "new", 0600,
                                                                      1 << 20, hooks);
    EXPECT_FALSE(r.committed) << c.after.size();
    EXPECT_EQ(r.err.Text(), kStale + "reauthorized final changed") << c.after.size();
    // The other writer's content has to survive: a refused write puts back neither the old bytes
    // nor its own.
    EXPECT_EQ(ReadFileOrDie(In("d/f")), c.after) << c.after.size();
  }
}

// A caller that read the authorized bytes itself hands in the status it read them
// with: the write then checks the name still holds that file of that size, and the
// bytes are still compared before the rename, so every change since that read is
// refused and leaves the file as it is.
TEST_F(Reauthorized, TheCallersReadAuthorizesByItsStatus) {
  struct Case {
    std::string name;
    std::function<void()> change;  // between the caller's read and the write
    std::string want;              // empty: committed
  };
  // A copy fails on identity and "old!" on its size, 4 against 3, both at the first check. "olx"
  // is the same file at the same size, passes that check and is refused by the comparison before
  // the rename. A null change means that the rewrite is done later, from the observer.
  const std::vector<Case> cases = {
      {"unchanged", [] {}, ""},
      {"replaced by a copy", [&] { ReplaceWithCopy("d/f"); }, kStale + "authorized final bytes changed"},
      {"grown in place", [&] { WriteFileOrDie(In("d/f"), "old!"); },
       kStale + "authorized final bytes changed"},
      {"rewritten in place, same size", [&] { WriteFileOrDie(In("d/f"), "olx"); },
       kStale + "reauthorized final changed"},
      {"rewritten in place after authorization", nullptr, kStale + "reauthorized final changed"},
      {"a link at the name",
       [&] {
         ASSERT_EQ(::unlink(In("d/f").c_str()), 0);
         ASSERT_EQ(::symlink(tmp_.Join("outside").c_str(), In("d/f").c_str()), 0);
       },
       "reauthorized strict rooted atomic open final: "},
  };
  WriteFileOrDie(tmp_.Join("outside"), "precious");
  for (const Case& c : cases) {
    std::filesystem::remove_all(In("d"));
    ASSERT_EQ(::mkdir(In("d").c_str(), 0700), 0);
    WriteFileOrDie(In("d/f"), "old");
    struct stat read_status {};
    // Fills read_status during the same call that returns the bytes, so the two can be handed in
    // together as the authorization.
    auto read = detail::readFileRootStrictReauthorizedBounded(&*root_, "d/f", 100, nullptr, nullptr, nullptr,
                                                              &read_status);
    ASSERT_TRUE(read) << c.name;
    ASSERT_EQ(*read, "old");
    if (c.change) c.change();
    // Taken after the change, as this is the content a refused write must leave. The link case is
    // left out because reading d/f would follow the link.
    const std::string before = c.name == "a link at the name" ? "" : ReadFileOrDie(In("d/f"));
    detail::ReauthorizedOptions opts;
    opts.mode = 0600;
    opts.read_bound = 100;
    opts.ops = detail::defaultRootStrictAtomicOps();
    opts.compare_final_only = true;
    // Together with authorized bytes and a positive bound, this selects the check by identity and
    // size in place of a first comparison of the bytes.
    opts.authorized_status = read_status;
    if (!c.change) opts.hooks.observer = [&] { WriteFileOrDie(In("d/f"), "olx"); };
    auto r = detail::atomicWriteFileRootStrictReauthorizedExpected(&*root_, "d/f", *read, "new", opts);
    if (c.want.empty()) {
      ASSERT_FALSE(r.err) << c.name << ": " << r.err.Text();
      EXPECT_TRUE(r.committed);
      EXPECT_EQ(ReadFileOrDie(In("d/f")), "new");
      continue;
    }
    EXPECT_FALSE(r.committed) << c.name;
    EXPECT_TRUE(r.err.Text().starts_with(c.want)) << c.name << ": " << r.err.Text();
    EXPECT_EQ(ListNames(In("d")), std::vector<std::string>{"f"}) << c.name;
    if (c.name != "a link at the name") {
      // Where no change was made beforehand, before still holds "old", but the observer has
      // written "olx" since, so that is what must be found.
      EXPECT_EQ(ReadFileOrDie(In("d/f")), c.change ? before : "olx") << c.name;
    }
  }
  EXPECT_EQ(ReadFileOrDie(tmp_.Join("outside")), "precious");
}

// Three things go wrong after the rename. Each must be reported as committed, because the new file
// already has the name.
TEST_F(Reauthorized, ChangesAfterTheRenameReportCommitted) {
  WriteFileOrDie(In("d/f"), "old");
  ReauthorizedHooks hooks;
  // The open handle still leads to the file in the moved directory, so the read-back finds "new".
  // The last check by name then meets the substitute d and reports the parent.
  hooks.before_final_read = [&] { SwapDirectory(); };
  auto r = AtomicWriteFileRootStrictReauthorizedObserved(&*root_, "d/f", std::nullopt, "new", hooks);
  EXPECT_TRUE(r.committed);
  EXPECT_EQ(r.err.Text(), kStale + "post-commit parent changed");
  EXPECT_EQ(r.final_bytes, "new");

  WriteFileOrDie(In("d/f"), "old");
  // Truncating and writing keeps the same file, so the identity checks have nothing to notice and
  // the byte comparison must. The 8 bytes found come back in final_bytes.
  hooks.before_final_read = [&] {
    int fd = ::open(In("d/f").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_EQ(::write(fd, "tampered", 8), 8);
    ::close(fd);
  };
  r = AtomicWriteFileRootStrictReauthorizedObserved(&*root_, "d/f", std::nullopt, "new", hooks);
  EXPECT_TRUE(r.committed);
  EXPECT_EQ(r.err.Text(), kStale + "renamed final bytes changed");
  EXPECT_EQ(r.final_bytes, "tampered");

  hooks = {};
  // This hook runs before the read-back, so the call ends there with an error. The file keeps the
  // new content all the same, as nothing after the rename is undone.
  hooks.verify_final = [](File&) { return kInjected; };
  r = AtomicWriteFileRootStrictReauthorizedObserved(&*root_, "d/f", std::nullopt, "newer", hooks);
  EXPECT_TRUE(r.committed);
  EXPECT_EQ(r.err.Text(), "reauthorized strict rooted atomic verify final d/f: injected failure");
  EXPECT_EQ(ReadFileOrDie(In("d/f")), "newer");
}

// Comparing the read-back piece by piece gives what reading it whole gives, bar the
// bytes themselves.
TEST_F(Reauthorized, ComparingTheFinalFileOnlyGivesTheSameOutcomes) {
  struct Case {
    std::string name;
    std::string tamper;  // written over the installed file before it is read back
    std::string want;
  };
  // The bytes written are "new". "nex" matches them in length, "new!" has 4 bytes against 3, and
  // 200 bytes go past the bound of 100, so the last case reports the bound and not a mismatch.
  const std::vector<Case> cases = {
      {"untouched", "", ""},
      {"same size, other bytes", "nex", kStale + "renamed final bytes changed"},
      {"one byte more", "new!", kStale + "renamed final bytes changed"},
      {"beyond the bound", std::string(200, 'x'),
       "reauthorized strict rooted atomic read final d/f: pinned file exceeds read bound"},
  };
  for (const Case& c : cases) {
    // Both ways of reading back must agree on flag and message. The file is set to "old" again for
    // each run, because the run before left other bytes in it.
    for (const bool compare_only : {false, true}) {
      WriteFileOrDie(In("d/f"), "old");
      detail::ReauthorizedOptions opts;
      opts.mode = 0600;
      opts.read_bound = 100;
      opts.ops = detail::defaultRootStrictAtomicOps();
      opts.compare_final_only = compare_only;
      // An empty tamper leaves the hook unset, so the file is read back as it was installed.
      if (!c.tamper.empty()) {
        opts.hooks.before_final_read = [&] {  // in place: the installed file's own bytes
          int fd = ::open(In("d/f").c_str(), O_WRONLY | O_TRUNC);
          ASSERT_EQ(::write(fd, c.tamper.data(), c.tamper.size()), static_cast<ssize_t>(c.tamper.size()));
          ::close(fd);
        };
      }
      auto r = detail::atomicWriteFileRootStrictReauthorizedExpected(&*root_, "d/f", std::string("old"), "new",
                                                                     opts);
      EXPECT_TRUE(r.committed) << c.name << " " << compare_only;
      EXPECT_EQ(r.err.Text(), c.want) << c.name << " " << compare_only;
      // Comparing hands back no bytes, on success as well as on a mismatch.
      if (compare_only) {
        EXPECT_TRUE(r.final_bytes.empty()) << c.name;
      }
      EXPECT_EQ(ListNames(In("d")), std::vector<std::string>{"f"}) << c.name << " " << compare_only;
    }
  }
}

// Fails one step at a time and runs it through both routines. Steps up to the rename must leave
// the target as it was, later ones leave the new file in place. The create shares the code that
// fills the temporary file, so the same messages are expected from it.
TEST_F(Reauthorized, CommitStateOfEachFailingStep) {
  struct Case {
    const char* step;
    bool committed;
    const char* want;
  } cases[] = {
      {"write", false, "reauthorized strict rooted atomic write tmp for d/f: injected failure"},
      {"chmod", false, "reauthorized strict rooted atomic chmod tmp for d/f: injected failure"},
      {"fsync-tmp", false, "reauthorized strict rooted atomic fsync tmp for d/f: injected failure"},
      {"rename", false, "reauthorized strict rooted atomic replace d/f: injected failure"},
      {"chmod-final", true, "reauthorized strict rooted atomic chmod final d/f: injected failure"},
      {"fsync-final", true, "reauthorized strict rooted atomic fsync final d/f: injected failure"},
  };
  for (bool create : {false, true}) {
    for (const auto& c : cases) {
      std::string step = c.step;
      if (create && (step == "rename" || step == "chmod-final"))
        continue;  // the create links, and has no final mode step
      std::filesystem::remove_all(In("d"));
      ASSERT_EQ(::mkdir(In("d").c_str(), 0700), 0);
      if (!create) WriteFileOrDie(In("d/f"), "old");
      detail::ReauthorizedOptions opts;
      opts.mode = 0600;
      opts.read_bound = 100;
      opts.ops = detail::defaultRootStrictAtomicOps();
      // One function syncs both files, so the calls are counted: the first is for the temporary
      // file, the second for the installed one. In the fsync-final case the first call therefore
      // goes through to a real sync.
      int syncs = 0;
      if (step == "write") opts.ops.write = [](File&, std::string_view) { return kInjected; };
      if (step == "chmod") opts.ops.prepare_temp_mode = [](File&, mode_t) { return kInjected; };
      if (step == "fsync-tmp" || step == "fsync-final") {
        opts.ops.sync_file = [&, step](File& f) -> Error {
          ++syncs;
          if ((step == "fsync-tmp" && syncs == 1) || (step == "fsync-final" && syncs == 2)) return kInjected;
          return f.Sync();
        };
      }
      if (step == "rename") {
        // Fails without touching the directory, so the temporary name is still there and the
        // routine itself must remove it.
        opts.ops.rename = [](const File&, const std::string&, const std::string&) { return kInjected; };
      }
      if (step == "chmod-final") opts.ops.apply_final_mode = [](File&, mode_t) { return kInjected; };
      ReauthorizedWriteResult r =
          create ? detail::atomicCreateFileRootStrictReauthorizedObserved(&*root_, "d/f", "new", opts)
                 : detail::atomicWriteFileRootStrictReauthorizedExpected(&*root_, "d/f", std::nullopt, "new",
                                                                         opts);
      EXPECT_EQ(r.committed, c.committed) << step << " create=" << create;
      EXPECT_EQ(r.err.Text(), c.want) << step << " create=" << create;
      // A create that fails before its install leaves d empty, since there was no f to begin with.
      // In the other cases f is the one name, and no temporary name may stand beside it.
      EXPECT_EQ(ListNames(In("d")),
                c.committed || !create ? std::vector<std::string>{"f"} : std::vector<std::string>{})
          << step << " create=" << create;
      if (c.committed || !create) {
        EXPECT_EQ(ReadFileOrDie(In("d/f")), c.committed ? "new" : "old") << step;
      }
    }
  }
}

TEST_F(Reauthorized, FailingPrepareLeavesNothingBehind) {
  WriteFileOrDie(In("d/f"), "old");
  // Counted before the call, so an equal count afterwards shows that the parent and temporary
  // handles were closed on the error path.
  int fds = OpenFdCount();
  ReauthorizedHooks hooks;
  // Fails when the temporary file already exists but has no data in it, so its removal falls to
  // the cleanup on return.
  hooks.prepare_temporary = [](File&) { return kInjected; };
  auto r = AtomicWriteFileRootStrictReauthorizedObserved(&*root_, "d/f", std::nullopt, "new", hooks);
  EXPECT_FALSE(r.committed);
  EXPECT_EQ(r.err.Text(), "reauthorized strict rooted atomic protect tmp for d/f: injected failure");
  EXPECT_EQ(OpenFdCount(), fds);
  EXPECT_EQ(ListNames(In("d")), std::vector<std::string>{"f"});

  // The create uses the same hook and cleanup: d/g must not appear, and f from the first half is
  // still the one name.
  auto c = AtomicCreateFileRootStrictReauthorizedObservedBounded(&*root_, "d/g", "new", 0600, 100, hooks);
  EXPECT_FALSE(c.committed);
  EXPECT_EQ(OpenFdCount(), fds);
  EXPECT_EQ(ListNames(In("d")), std::vector<std::string>{"f"});
}

TEST_F(Reauthorized, CreateOnlyWhenAbsent) {
  auto r = AtomicCreateFileRootStrictReauthorizedObservedBounded(&*root_, "d/new", "fresh", 0640, 100);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_TRUE(r.committed);
  EXPECT_EQ(r.final_bytes, "fresh");
  EXPECT_EQ(ModeOf(In("d/new")), 0640);

  // This create is stopped by the early look for an existing file, before a temporary file is
  // made.
  r = AtomicCreateFileRootStrictReauthorizedObservedBounded(&*root_, "d/new", "again", 0640, 100);
  EXPECT_FALSE(r.committed);
  EXPECT_EQ(r.err.Text(), kStale + "authorized final already exists");
  EXPECT_EQ(ReadFileOrDie(In("d/new")), "fresh");

  ReauthorizedHooks hooks;
  // Runs after that look has found nothing, so the file appears in the gap and the install step
  // has to refuse to overwrite it.
  hooks.observer = [&] { WriteFileOrDie(In("d/race"), "theirs"); };
  r = AtomicCreateFileRootStrictReauthorizedObservedBounded(&*root_, "d/race", "ours", 0600, 100, hooks);
  EXPECT_FALSE(r.committed);
  EXPECT_TRUE(r.err.Text().starts_with(kStale + "install absent final")) << r.err.Text();
  EXPECT_EQ(ReadFileOrDie(In("d/race")), "theirs");
  // The outer parentheses keep the comma inside the braces from splitting the macro's argument.
  EXPECT_EQ(ListNames(In("d")), (std::vector<std::string>{"new", "race"}));

  // 01000 has no bits within 0777, so it masks to 0, and a create has no old file to take a mode
  // from.
  EXPECT_EQ(AtomicCreateFileRootStrictReauthorizedObservedBounded(&*root_, "d/m", "x", 01000, 100).err.Text(),
            "reauthorized strict rooted atomic create: invalid mode");
  // The bounds 0 and -1 are refused before anything is opened, so it does not matter that d/m does
  // not exist.
  EXPECT_EQ(AtomicCreateFileRootStrictReauthorizedObservedBounded(&*root_, "d/m", "x", 0600, 0).err.Text(),
            "reauthorized strict rooted atomic create: invalid read bound");
  EXPECT_EQ(
      AtomicWriteFileRootStrictReauthorizedObservedModeBounded(&*root_, "d/m", std::nullopt, "x", 0600, -1)
          .err.Text(),
      "reauthorized strict rooted atomic write: invalid read bound");
}

TEST_F(Reauthorized, CreateThroughSwappedLinkNeverLandsOutside) {
  ASSERT_EQ(::mkdir(tmp_.Join("outdir").c_str(), 0700), 0);
  ReauthorizedHooks hooks;
  // The swap falls between pinning d and the next check of the parent, which then finds a link
  // where the directory was.
  hooks.observer = [&] {
    ASSERT_EQ(::rename(In("d").c_str(), In("d.moved").c_str()), 0);
    ASSERT_EQ(::symlink(tmp_.Join("outdir").c_str(), In("d").c_str()), 0);
  };
  auto r = AtomicCreateFileRootStrictReauthorizedObservedBounded(&*root_, "d/x", "evil", 0600, 100, hooks);
  EXPECT_FALSE(r.committed);
  // Tested by the error's kind, so this test does not depend on the wording of the message.
  EXPECT_TRUE(r.err.Is(kErrStaleRootAuthority)) << r.err.Text();
  EXPECT_EQ(ListNames(tmp_.Join("outdir")), std::vector<std::string>{});
  // This is the directory the routine holds open. It stays empty because the refusal comes before
  // a temporary file is made.
  EXPECT_EQ(ListNames(In("d.moved")), std::vector<std::string>{});
}

}  // namespace
}  // namespace kestrune::fileutil
