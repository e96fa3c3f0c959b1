/*
 * Checks rooted writes, staged writes and removals against a real directory tree, looking at
 * returned errors as well as at what is left on disk. The fixture puts the root one level inside a
 * temporary directory, so anything that leads out of the root shows up beside it. Failures and
 * races are produced by replacing single steps of the default operations before calling the
 * internal write. The fixture's tests run once for each way of resolving paths, while the
 * pinned-handle tests at the end run once.
 */
#include "fileutil/root_strict.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileutil/os_error.h"
#include "fileutil/test_util.h"

namespace kestrune::fileutil {
namespace {

using testing::Exists;
using testing::ListNames;
using testing::ModeOf;
using testing::ReadFileOrDie;
using testing::TempDir;
using testing::WriteFileOrDie;

// One shared error value, so that a test can ask with Is whether the cause is still reachable
// after the write has wrapped it in its own text.
const Error kInjectedStrict = Error::New("injected failure");

// Every rooted test runs with openat2 and with the element-by-element walk that
// kernels without it get.
class RootStrict : public ::testing::TestWithParam<bool> {
 protected:
  // The switch is set before the root is opened, so that opening it and all later calls resolve
  // paths the same way. A fatal failure here makes the test framework skip the test body, so tests
  // may use root_ without checking it.
  void SetUp() override {
    detail::ForceNoOpenat2ForTest(GetParam());
    ASSERT_EQ(::mkdir(tmp_.Join("root").c_str(), 0700), 0);
    auto r = Root::Open(tmp_.Join("root"));
    ASSERT_TRUE(r) << r.error().Text();
    root_.emplace(std::move(*r));
  }
  // The switch is not part of the fixture object, so it is put back for tests that do not use the
  // fixture.
  void TearDown() override { detail::ForceNoOpenat2ForTest(false); }
  // In("") gives the root directory itself, which is how tests list its top level.
  std::string In(const std::string& name) const { return tmp_.Join("root/" + name); }

  // Members are destroyed in reverse order, so the root's handle goes before the directory that
  // holds it. root_ is optional because it can only be opened once SetUp has made its directory.
  TempDir tmp_;
  std::optional<Root> root_;
};

// The parameter says whether openat2 is turned off, so true is the walk; a test's name ends in
// Walk or Openat2 accordingly.
INSTANTIATE_TEST_SUITE_P(Openat2AndWalk, RootStrict, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });

TEST_P(RootStrict, InvalidNamesRefusedBeforeDiskAccess) {
  // Covers the empty name, an absolute one, a plain climb, a climb hidden behind a real-looking
  // element and the parent alone. In a/../../x the first .. only cancels a, and the second one
  // leaves the root.
  for (const char* name : {"", "/etc/passwd", "../x", "a/../../x", ".."}) {
    std::string q = Quote(name);
    EXPECT_EQ(AtomicWriteFileRootStrict(&*root_, name, "x", 0600).err.Text(),
              "strict rooted atomic write: invalid path " + q);
    EXPECT_EQ(AtomicWriteFileRootStrictUnflushed(&*root_, name, "x", 0600).err.Text(),
              "strict rooted atomic write: invalid path " + q);
    if (*name != '\0') {  // an empty directory is the root itself
      EXPECT_EQ(SyncDirRootStrict(&*root_, name).Text(), "strict rooted directory flush: invalid path " + q);
    }
    EXPECT_EQ(RemoveFileRootStrict(&*root_, name).err.Text(), "strict rooted remove: invalid path " + q);
    EXPECT_EQ(ReadFileRootStrictReauthorized(&*root_, name).error().Text(),
              "strict rooted read: invalid path " + q);
    // One check covers name and limit and they share one text; the limit of 10 is valid, so the
    // name is what is refused here.
    EXPECT_EQ(ReadFileRootStrictReauthorizedBounded(&*root_, name, 10).error().Text(),
              "bounded strict rooted read: invalid path " + q + " or limit");
    EXPECT_EQ(AtomicWriteFileRootStrictReauthorizedObserved(&*root_, name, std::nullopt, "x").err.Text(),
              "reauthorized strict rooted atomic write: invalid path " + q);
    EXPECT_EQ(AtomicCreateFileRootStrictReauthorizedObservedBounded(&*root_, name, "x", 0600, 10).err.Text(),
              "reauthorized strict rooted atomic create: invalid path " + q);
  }
  // A missing root is refused with the same text even though the name is a good one.
  EXPECT_EQ(AtomicWriteFileRootStrict(nullptr, "a", "x", 0600).err.Text(),
            "strict rooted atomic write: invalid path \"a\"");
  // Had one of the calls climbed out and created x, it would be listed here beside the root.
  EXPECT_EQ(ListNames(tmp_.path()), std::vector<std::string>{"root"});
}

// A NUL byte ends the name the kernel sees, so "..\0" would reach the root's parent
// as "..": such names are refused before any disk access.
TEST_P(RootStrict, NamesWithNulBytesNeverLeadOut) {
  using namespace std::string_view_literals;
  WriteFileOrDie(tmp_.Join("outside"), "precious");
  WriteFileOrDie(In("f"), "inside");
  // The sv suffix keeps the bytes after the NUL, where a plain C string would end. In the last
  // name, cleaning the path would cancel the first element against the .. and leave a harmless f,
  // so the name has to be refused as given, not after cleaning.
  for (std::string_view name : {"..\0/outside"sv, "..\0x/outside"sv, "f\0"sv, "a\0/../f"sv}) {
    std::string q = Quote(name);
    EXPECT_EQ(AtomicWriteFileRootStrict(&*root_, name, "x", 0600).err.Text(),
              "strict rooted atomic write: invalid path " + q);
    EXPECT_EQ(RemoveFileRootStrict(&*root_, name).err.Text(), "strict rooted remove: invalid path " + q);
    auto read = ReadFileRootStrictReauthorized(&*root_, name);
    // The message reads the value only when the assertion fails, which is just when there is one.
    ASSERT_FALSE(read) << q << " read " << *read;
    EXPECT_EQ(read.error().Text(), "strict rooted read: invalid path " + q);
    EXPECT_EQ(AtomicWriteFileRootStrictReauthorizedObserved(&*root_, name, std::nullopt, "x").err.Text(),
              "reauthorized strict rooted atomic write: invalid path " + q);
    EXPECT_EQ(AtomicCreateFileRootStrictReauthorizedObservedBounded(&*root_, name, "x", 0600, 10).err.Text(),
              "reauthorized strict rooted atomic create: invalid path " + q);
    EXPECT_FALSE(detail::openPinnedParentNoFollow(&*root_, name));
  }
  // The files that a cut-off name could have reached, one beside the root and one in it, still
  // hold their bytes, and neither directory has gained an entry.
  EXPECT_EQ(ReadFileOrDie(tmp_.Join("outside")), "precious");
  EXPECT_EQ(ReadFileOrDie(In("f")), "inside");
  EXPECT_EQ(ListNames(tmp_.path()), (std::vector<std::string>{"outside", "root"}));
  EXPECT_EQ(ListNames(In("")), std::vector<std::string>{"f"});
}

TEST_P(RootStrict, WritesDeepNamesCreatingPrivateDirectories) {
  // 0600 has no bits for group or others, so the two directories made on the way get 0700.
  StrictResult r = AtomicWriteFileRootStrict(&*root_, "a/b/c.json", "deep", 0600);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_TRUE(r.committed);
  EXPECT_EQ(ModeOf(In("a")), 0700);
  EXPECT_EQ(ModeOf(In("a/b")), 0700);
  EXPECT_EQ(ModeOf(In("a/b/c.json")), 0600);
  EXPECT_EQ(ReadFileOrDie(In("a/b/c.json")), "deep");

  // The leading ./ is cleaned away: the file is listed as top, and no extra directory appears.
  r = AtomicWriteFileRootStrict(&*root_, "./top", "t", 0644);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(ListNames(In("")), (std::vector<std::string>{"a", "top"}));
  EXPECT_EQ(ModeOf(In("top")), 0644);
  // Also shows that the temporary file, which is made beside the target, is gone after the write.
  EXPECT_EQ(ListNames(In("a/b")), std::vector<std::string>{"c.json"});

  // The batch form leaves the same bytes and mode; its directory is flushed apart.
  r = AtomicWriteFileRootStrictUnflushed(&*root_, "a/b/d.txt", "batch", 0640);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_TRUE(r.committed);
  EXPECT_EQ(ReadFileOrDie(In("a/b/d.txt")), "batch");
  EXPECT_EQ(ModeOf(In("a/b/d.txt")), 0640);
  EXPECT_EQ(ListNames(In("a/b")), (std::vector<std::string>{"c.json", "d.txt"}));
  // An error converts to true, so these expect success; the empty name stands for the root itself.
  EXPECT_FALSE(SyncDirRootStrict(&*root_, "a/b"));
  EXPECT_FALSE(SyncDirRootStrict(&*root_, ""));
}

// A batch stages its files and commits them later: nothing shows at a name before
// its commit, a write dropped uncommitted leaves nothing, and the temporary files of
// writers that died are swept while a live writer's stays.
TEST_P(RootStrict, StagedWritesChangeANameOnlyAtTheirCommit) {
  WriteFileOrDie(In("a.txt"), "old", 0644);
  auto a = StagedRootWrite::Stage(&*root_, "a.txt", "new", 0640);
  ASSERT_TRUE(a) << a.error().Text();
  // Staging already creates the directory b, since the temporary file has to lie beside its
  // target; only c.txt waits for the commit.
  auto b = StagedRootWrite::Stage(&*root_, "b/c.txt", "made", 0600);
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(ReadFileOrDie(In("a.txt")), "old");
  EXPECT_FALSE(Exists(In("b/c.txt")));

  // A dead writer's leftover beside a.txt goes; the live staged file stays.
  const std::string dead = detail::StrictTempNames("a.txt").Slot(7);
  // Written without taking a lock, which is what marks it as left by a dead writer.
  WriteFileOrDie(In(dead), "leftover", 0600);
  SweepStrictTempsRoot(&*root_, "a.txt");
  EXPECT_FALSE(Exists(In(dead)));
  // Two entries would mean that the sweep had also taken the live staged file, four that the
  // leftover had stayed.
  EXPECT_EQ(ListNames(In("")).size(), 3u);  // a.txt, its staged file, b

  // Sync was never called, so Commit has to do the flush itself before it renames.
  StrictResult r = a->Commit();
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_TRUE(r.committed);
  EXPECT_EQ(ReadFileOrDie(In("a.txt")), "new");
  EXPECT_EQ(ModeOf(In("a.txt")), 0640);
  // The first commit ended the staged write, so the second fails before touching the disk and
  // reports nothing committed.
  r = a->Commit();
  EXPECT_FALSE(r.committed);
  EXPECT_TRUE(r.err);

  { StagedRootWrite dropped = std::move(*b); }  // uncommitted
  // Dropping the write removes its temporary file but leaves the directory that staging made. The
  // object it was moved from holds no state, so its own destructor does nothing later.
  EXPECT_EQ(ListNames(In("b")), std::vector<std::string>{});
  EXPECT_EQ(ListNames(In("")), (std::vector<std::string>{"a.txt", "b"}));

  EXPECT_EQ(StagedRootWrite::Stage(&*root_, "../x", "x", 0600).error().Text(),
            "strict rooted atomic write: invalid path \"../x\"");
  ASSERT_EQ(::mkdir(tmp_.Join("outdir").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(tmp_.Join("outdir").c_str(), In("dirlink").c_str()), 0);
  // The link is on the way to the name rather than at it, so following it would have put even the
  // temporary file outside the root.
  EXPECT_FALSE(StagedRootWrite::Stage(&*root_, "dirlink/x", "evil", 0600));
  EXPECT_EQ(ListNames(tmp_.Join("outdir")), std::vector<std::string>{});
}

TEST_P(RootStrict, LinksAtTargetOrOnTheWayNeverLeadOut) {
  WriteFileOrDie(tmp_.Join("outside"), "precious");
  ASSERT_EQ(::mkdir(tmp_.Join("outdir").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(tmp_.Join("outside").c_str(), In("link").c_str()), 0);
  ASSERT_EQ(::symlink(tmp_.Join("outdir").c_str(), In("dirlink").c_str()), 0);
  ASSERT_EQ(::mkdir(In("real").c_str(), 0700), 0);
  // The link lies directly in the root, so its target ../real is a sibling of the root and not the
  // directory real made above; following it would lead out.
  ASSERT_EQ(::symlink("../real", In("rel").c_str()), 0);

  StrictResult r = AtomicWriteFileRootStrict(&*root_, "dirlink/x", "evil", 0600);
  EXPECT_TRUE(r.err);
  EXPECT_FALSE(r.committed);
  r = AtomicWriteFileRootStrict(&*root_, "rel/x", "evil", 0600);
  EXPECT_TRUE(r.err);
  EXPECT_EQ(ListNames(tmp_.Join("outdir")), std::vector<std::string>{});
  EXPECT_EQ(ListNames(In("real")), std::vector<std::string>{});

  // A rename replaces the link itself; the file it pointed at is untouched.
  r = AtomicWriteFileRootStrict(&*root_, "link", "new", 0600);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(ReadFileOrDie(tmp_.Join("outside")), "precious");

  // O_CREAT would make the file at once if the link were followed, so the empty listing below
  // proves that it was not.
  auto opened = root_->OpenFile("dirlink/x", O_RDWR | O_CREAT, 0600);
  EXPECT_FALSE(opened);
  EXPECT_FALSE(root_->MkdirAll("dirlink/sub", 0700).ok());
  EXPECT_EQ(ListNames(tmp_.Join("outdir")), std::vector<std::string>{});
}

// A workspace's own links (docs -> documentation) can be edited through where the
// kernel keeps them inside the root; the walk for kernels without openat2 refuses
// them and says why. Links that lead out fail either way, saying so.
TEST_P(RootStrict, LinksThatStayInsideAreFollowedOnTheWay) {
  const bool walk = GetParam();
  const std::string no_openat2 = kErrLinkNeedsOpenat2.Text();
  ASSERT_EQ(::mkdir(In("documentation").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(In("a").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("documentation", In("docs").c_str()), 0);
  // Resolved from a, this is the root itself, so a/up/h is written to h at the top. The next link
  // climbs one level more and leaves the root.
  ASSERT_EQ(::symlink("..", In("a/up").c_str()), 0);
  ASSERT_EQ(::symlink("../..", In("a/out").c_str()), 0);
  // Points inside the root but by an absolute path, which the table expects to be refused like a
  // link that leads out.
  ASSERT_EQ(::symlink(In("documentation").c_str(), In("abs").c_str()), 0);
  ASSERT_EQ(::symlink("../root/documentation", In("back").c_str()), 0);  // out and in again
  ASSERT_EQ(::symlink("loop", In("loop").c_str()), 0);
  struct Case {
    const char* name;
    const char* lands;      // where the file is written, when the kernel confines links
    const char* first_err;  // the error of the write with openat2 ("" for success)
    const char* walk_err;   // and of the walk
  } cases[] = {
      {"docs/f", "documentation/f", "", "mkdirat docs: "},
      {"docs/new/deeper/g", "documentation/new/deeper/g", "", "mkdirat docs: "},
      {"a/up/h", "h", "", "mkdirat a/up: "},
      {"a/out/x", nullptr, "mkdirat a/out: path escapes from parent", "mkdirat a/out: "},
      {"abs/x", nullptr, "mkdirat abs: path escapes from parent", "mkdirat abs: "},
      {"back/x", nullptr, "mkdirat back: path escapes from parent", "mkdirat back: "},
      {"loop/x", nullptr, "mkdirat loop: too many levels of symbolic links", "mkdirat loop: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StrictResult w = AtomicWriteFileRootStrict(&*root_, c.name, "via link", 0600);
    // Looked at before the removal below, which goes through the same link and takes the file away
    // again.
    const bool landed = c.lands != nullptr && Exists(In(c.lands)) && ReadFileOrDie(In(c.lands)) == "via link";
    RemoveResult r = RemoveFileRootStrict(&*root_, c.name);
    if (walk) {
      // For docs/f this is "strict rooted atomic create dir for docs/f: mkdirat docs: " followed
      // by the text of kErrLinkNeedsOpenat2.
      EXPECT_EQ(w.err.Text(), std::string("strict rooted atomic create dir for ") + c.name + ": " +
                                  c.walk_err + no_openat2);
      EXPECT_EQ(ErrnoOf(w.err), ELOOP);
      EXPECT_TRUE(r.err.Text().starts_with("openat ")) << r.err.Text();
      EXPECT_TRUE(r.err.Text().ends_with(no_openat2)) << r.err.Text();
    } else if (c.lands == nullptr) {
      EXPECT_EQ(w.err.Text(),
                std::string("strict rooted atomic create dir for ") + c.name + ": " + c.first_err);
      // Cuts off the part that names the call: in "mkdirat a/out: path escapes from parent" the
      // separator is at index 13, so the cause starts at 15. The removal fails in another call, so
      // only this ending can be compared.
      const std::string cause = std::string(c.first_err).substr(std::string(c.first_err).find(": ") + 2);
      // Has to hold in both directions: the links that lead out carry kErrPathEscapes, and the
      // loop must not.
      EXPECT_EQ(w.err.Is(kErrPathEscapes), cause == kErrPathEscapes.Text());
      EXPECT_TRUE(r.err.Text().ends_with(": " + cause)) << r.err.Text();
    } else {
      ASSERT_FALSE(w.err) << w.err.Text();
      EXPECT_TRUE(w.committed);
      EXPECT_TRUE(landed);
      EXPECT_FALSE(r.err) << r.err.Text();
      EXPECT_TRUE(r.removed);
      EXPECT_FALSE(Exists(In(c.lands)));
    }
    EXPECT_FALSE(w.committed && walk);
  }
  // Nothing landed outside, and every link is still a link.
  EXPECT_EQ(ListNames(tmp_.path()), std::vector<std::string>{"root"});
  // Linux reports 0777 for a symbolic link itself. Had docs been replaced by a directory, or had
  // the mode been read through the link, 0700 would be expected instead.
  for (const char* link : {"docs", "a/up", "a/out", "abs", "back", "loop"})
    EXPECT_EQ(ModeOf(In(link)), 0777) << link;

  // A link at the name itself is replaced or removed, never written through.
  WriteFileOrDie(In("documentation/real"), "kept");
  ASSERT_EQ(::symlink("documentation/real", In("final").c_str()), 0);
  StrictResult w = AtomicWriteFileRootStrict(&*root_, "final", "new", 0600);
  ASSERT_FALSE(w.err) << w.err.Text();
  EXPECT_EQ(ReadFileOrDie(In("documentation/real")), "kept");
  // A link would read as 0777, so 0600 shows that a regular file has taken its place.
  EXPECT_EQ(ModeOf(In("final")), 0600);
  ASSERT_EQ(::unlink(In("final").c_str()), 0);
  ASSERT_EQ(::symlink("documentation/real", In("final").c_str()), 0);
  // The removal takes the link away and leaves its target, as the last line checks.
  RemoveResult r = RemoveFileRootStrict(&*root_, "final");
  EXPECT_TRUE(r.removed) << r.err.Text();
  EXPECT_FALSE(Exists(In("final")));
  EXPECT_EQ(ReadFileOrDie(In("documentation/real")), "kept");
}

// A root that confines nothing ("/") is opened refusing every link.
TEST_P(RootStrict, RefusingRootFollowsNoLink) {
  ASSERT_EQ(::mkdir(In("documentation").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("documentation", In("docs").c_str()), 0);
  // A second root on the same directory. The link docs stays inside it and could be followed with
  // openat2 by the fixture's root, so a refusal here comes from kRefuse alone.
  auto strict = Root::Open(In(""), RootLinks::kRefuse);
  ASSERT_TRUE(strict);
  auto opened = strict->OpenFile("docs/f", O_RDWR | O_CREAT, 0600);
  ASSERT_FALSE(opened);
  EXPECT_EQ(ErrnoOf(opened.error()), ELOOP) << opened.error().Text();
  EXPECT_FALSE(strict->MkdirAll("docs/sub", 0700).ok());
  EXPECT_TRUE(AtomicWriteFileRootStrict(&*strict, "docs/f", "x", 0600).err);
  EXPECT_EQ(ListNames(In("documentation")), std::vector<std::string>{});
}

// A FIFO swapped in at the name right after the rename cannot hold the write up:
// the read-back open does not block, and the error says what is there.
TEST_P(RootStrict, FifoAtTheFinalNameAfterTheRename) {
  detail::RootStrictAtomicOps ops = detail::defaultRootStrictAtomicOps();
  // A copy of the default step, taken first because the replacement below still needs it for the
  // real rename.
  auto rename = ops.rename;
  ops.rename = [&](const File& dir, const std::string& from, const std::string& to) -> Error {
    // The swap happens inside the rename step, so it falls exactly between the rename and the
    // opening of the final file.
    if (Error err = rename(dir, from, to)) return err;
    EXPECT_EQ(::unlinkat(dir.fd(), to.c_str(), 0), 0);
    EXPECT_EQ(::mkfifoat(dir.fd(), to.c_str(), 0600), 0);
    return {};
  };
  StrictResult r = detail::atomicWriteFileRootStrict(&*root_, "f", "data", 0600, ops);
  // The rename did succeed, so the write counts as committed although something else is at the
  // name by now.
  EXPECT_TRUE(r.committed);
  EXPECT_EQ(r.err.Text(), "strict rooted atomic open final f: final target is not a regular file");
  EXPECT_EQ(ListNames(In("")), std::vector<std::string>{"f"});
}

// Every slot held by a live writer (its lock taken): nothing is created.
TEST_P(RootStrict, ExhaustedTemporaryNames) {
  const std::string held = "f.tmp-00000000000000000000000000000000";
  WriteFileOrDie(In(held), "");
  // A lock from flock belongs to the open file, not to the process, so this descriptor keeps the
  // write out even though both run in the same process.
  int fd = ::open(In(held).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  detail::RootStrictAtomicOps ops = detail::defaultRootStrictAtomicOps();
  int calls = 0;
  // Ignores the slot number and offers the held name each time, so every attempt meets the lock.
  ops.slot_names = [&](int) {
    ++calls;
    return held;
  };
  StrictResult r = detail::atomicWriteFileRootStrict(&*root_, "f", "x", 0600, ops);
  EXPECT_EQ(r.err.Text(), "strict rooted atomic create tmp for f: exhausted unique names");
  // The write gives up after 32 attempts instead of retrying for as long as the lock is held.
  EXPECT_EQ(calls, 32);
  EXPECT_FALSE(Exists(In("f")));
  // The locked file is still there: a name in use is passed over, not removed.
  EXPECT_EQ(ListNames(In("")), std::vector<std::string>{held});
  ::close(fd);
}

TEST_P(RootStrict, CommitStateOfEachFailingStep) {
  struct Case {
    const char* step;
    bool committed;
    const char* prefix;
  } cases[] = {
      {"write", false, "strict rooted atomic write tmp for "},
      {"chmod", false, "strict rooted atomic chmod tmp for "},
      {"fsync-tmp", false, "strict rooted atomic fsync tmp for "},
      {"rename", false, "strict rooted atomic replace "},
      {"open-final", true, "strict rooted atomic open final "},
      {"chmod-final", true, "strict rooted atomic chmod final "},
      {"fsync-final", true, "strict rooted atomic fsync final "},
      {"fsync-dir", true, "strict rooted atomic fsync dir for "},
  };
  for (const auto& c : cases) {
    std::string step = c.step;
    // Puts the old bytes back each time, because the steps that fail after the rename leave the
    // new ones behind.
    WriteFileOrDie(In("t"), "old", 0644);
    detail::RootStrictAtomicOps ops = detail::defaultRootStrictAtomicOps();
    // The same operation flushes the temporary file first and the installed file second, so the
    // count tells which of the two is to fail.
    int syncs = 0;
    if (step == "write") ops.write = [](File&, std::string_view) { return kInjectedStrict; };
    if (step == "chmod") ops.prepare_temp_mode = [](File&, mode_t) { return kInjectedStrict; };
    if (step == "fsync-tmp" || step == "fsync-final") {
      ops.sync_file = [&, step](File& f) -> Error {
        ++syncs;
        if ((step == "fsync-tmp" && syncs == 1) || (step == "fsync-final" && syncs == 2))
          return kInjectedStrict;
        return f.Sync();
      };
    }
    if (step == "rename")
      ops.rename = [](const File&, const std::string&, const std::string&) { return kInjectedStrict; };
    if (step == "open-final")
      ops.open_final = [](const Root*, const std::string&) -> Result<File> { return Fail(kInjectedStrict); };
    // The default step does nothing, so this error path can only be reached by replacing it.
    if (step == "chmod-final") ops.apply_final_mode = [](File&, mode_t) { return kInjectedStrict; };
    if (step == "fsync-dir") ops.sync_dir = [](const Root*, const std::string&) { return kInjectedStrict; };
    StrictResult r = detail::atomicWriteFileRootStrict(&*root_, "t", "new", 0600, ops);
    ASSERT_TRUE(r.err) << step;
    EXPECT_EQ(r.committed, c.committed) << step;
    EXPECT_EQ(r.err.Text(), std::string(c.prefix) + "t: injected failure") << step;
    EXPECT_TRUE(r.err.Is(kInjectedStrict)) << step;
    // The flag has to match the disk: "new" is at the name exactly when the result says committed.
    EXPECT_EQ(ReadFileOrDie(In("t")), c.committed ? "new" : "old") << step;
    EXPECT_EQ(ListNames(In("")), std::vector<std::string>{"t"}) << step;
  }
}

TEST_P(RootStrict, RemoveMissingAndPresent) {
  RemoveResult r = RemoveFileRootStrict(&*root_, "missing");
  EXPECT_FALSE(r.removed);
  EXPECT_FALSE(r.err);
  // Here the parent directories are missing as well, which counts as a missing file and not as an
  // error.
  r = RemoveFileRootStrict(&*root_, "no/such/dir/file");
  EXPECT_FALSE(r.removed);
  EXPECT_FALSE(r.err);
  WriteFileOrDie(In("f"), "x");
  r = RemoveFileRootStrict(&*root_, "f");
  EXPECT_TRUE(r.removed);
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(Exists(In("f")));

  // A directory goes when empty; a full one says so rather than "is a directory".
  ASSERT_EQ(::mkdir(In("full").c_str(), 0700), 0);
  WriteFileOrDie(In("full/x"), "x");
  r = RemoveFileRootStrict(&*root_, "full");
  EXPECT_FALSE(r.removed);
  // The error has to be the one from removing a directory; the one from trying it as a file would
  // hide why it stayed.
  EXPECT_EQ(ErrnoOf(r.err), ENOTEMPTY) << r.err.Text();
  ASSERT_EQ(::unlink(In("full/x").c_str()), 0);
  r = RemoveFileRootStrict(&*root_, "full");
  EXPECT_TRUE(r.removed) << r.err.Text();
  EXPECT_FALSE(Exists(In("full")));
}

TEST(PinnedParent, LinkAnywhereOnTheChainFails) {
  TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.Join("r").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(tmp.Join("r/a").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(tmp.Join("r/a/b").c_str(), 0700), 0);
  // The link stays inside the root and leads to a real directory, so it is refused for being a
  // link and not for where it goes.
  ASSERT_EQ(::symlink("b", tmp.Join("r/a/lb").c_str()), 0);
  auto root = Root::Open(tmp.Join("r"));
  ASSERT_TRUE(root);
  EXPECT_TRUE(detail::openPinnedParentNoFollow(&*root, "a/b"));
  // "." names the root itself, a chain with no elements to open.
  EXPECT_TRUE(detail::openPinnedParentNoFollow(&*root, "."));
  auto linked = detail::openPinnedParentNoFollow(&*root, "a/lb");
  ASSERT_FALSE(linked);
  // The error depends on how the path is opened: a lookup that forbids links gives ELOOP, while
  // opening a link with both O_DIRECTORY and O_NOFOLLOW gives ENOTDIR.
  EXPECT_TRUE(ErrnoOf(linked.error()) == ELOOP || ErrnoOf(linked.error()) == ENOTDIR);
  EXPECT_EQ(detail::openPinnedParentNoFollow(&*root, "../x").error().Text(),
            "open pinned parent: invalid path \"../x\"");
  EXPECT_EQ(detail::openPinnedParentNoFollow(nullptr, "a").error().Text(),
            "open pinned parent: invalid path \"a\"");
  EXPECT_EQ(detail::splitLocalPath("a/./b/c"), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(PinnedHandle, GrowsBeyondBoundWhileReading) {
  // /proc files report size 0 but have content: the read sees more than the status.
  auto f = File::Open("/proc/self/status", O_RDONLY);
  ASSERT_TRUE(f);
  // The file is far longer than 10 bytes, so the bound has to be applied to the bytes read; the
  // size of 0 in the status would pass.
  auto r = detail::readPinnedHandleBounded(&*f, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "pinned file grew beyond read bound");
  EXPECT_EQ(detail::readPinnedHandleBounded(nullptr, 10).error().Text(), "pinned file is unavailable");
}

}  // namespace
}  // namespace kestrune::fileutil
