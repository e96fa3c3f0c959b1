// A second store opened on a session whose first store, in another process, is in
// the middle of a write: what the live writer holds is left to it, what dead writers
// left is swept.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "base/test_wait.h"
#include "checkpoint/store.h"
#include "checkpoint/test_util.h"
#include "fileutil/temp_file.h"
#include "fileutil/test_util.h"

namespace kestrune::checkpoint {
namespace {

using fileutil::testing::Exists;
using fileutil::testing::ListNames;
using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;

// A forked child that says when it is ready and then waits to be let go (or killed).
class Child {
 public:
  // body runs in the child; it calls ready() once it holds what the test needs and
  // then wait() to block until Release.
  explicit Child(
      const std::function<int(const std::function<void()>& ready, const std::function<void()>& wait)>& body) {
    if (pipe(ready_) != 0 || pipe(go_) != 0) return;
    pid_ = fork();
    if (pid_ != 0) return;
    auto ready = [this] { (void)!::write(ready_[1], "r", 1); };
    auto wait = [this] {
      char b;
      (void)!::read(go_[0], &b, 1);
    };
    _exit(body(ready, wait));
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) Kill();
    for (int fd : {ready_[0], ready_[1], go_[0], go_[1]}) close(fd);
  }
  // The child said it is ready, within a minute (a loaded machine forks slowly).
  bool Ready() {
    struct pollfd p {
      ready_[0], POLLIN, 0
    };
    char b;
    return pid_ > 0 && poll(&p, 1, kTestEventWaitMs) == 1 && read(ready_[0], &b, 1) == 1;
  }
  // Lets the child go on and waits for it to exit; its exit status.
  int Release() {
    (void)!::write(go_[1], "g", 1);
    return Reap();
  }
  void Kill() {
    // A fork that failed leaves -1, which would signal every process.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    Reap();
  }

 private:
  int Reap() {
    int status = 0;
    // The child is never blocked on anything but the pipe, so the wait is bounded.
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  int ready_[2] = {-1, -1}, go_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool reaped_ = false;
};

class SecondStore : public ::testing::Test {
 protected:
  std::string dir() const { return tmp_.Join("s.ckpt"); }
  std::unique_ptr<Store> Open() {
    return Store::NewWithTranscriptAndLease(dir(), tmp_.path(), tmp_.Join("s.jsonl"), nullptr);
  }
  std::vector<int64_t> Turns(const Store& s) const {
    std::vector<int64_t> out;
    for (const auto& m : s.List()) out.push_back(m.turn);
    return out;
  }
  TempDir tmp_;
};

TEST_F(SecondStore, LeavesLiveTemporariesAndSweepsDeadOnes) {
  ASSERT_TRUE(Open()->BeginLeaseHeld(0, "p", 0).ok());
  const std::string id(48, 'a');
  const std::string blob = ".workspace-rewind-" + id + ".0.before";
  // A writer of the turn file and one of a rewind copy, both still writing.
  Child writer([&](auto ready, auto wait) {
    int dirfd = open(dir().c_str(), O_RDONLY | O_DIRECTORY);
    auto turn = fileutil::detail::CreateLockedTemp(dirfd, dir(),
                                                   fileutil::detail::StrictTempNames("turn-0.json"), 0600);
    auto copy =
        fileutil::detail::CreateLockedTemp(dirfd, dir(), fileutil::detail::StrictTempNames(blob), 0600);
    if (turn.err || copy.err || turn.exhausted || copy.exhausted) return 3;
    ready();
    wait();
    return 0;
  });
  ASSERT_TRUE(writer.Ready());
  const std::vector<std::string> live = [&] {
    std::vector<std::string> out;
    for (const auto& name : ListNames(dir())) {
      if (name.find(".tmp-") != std::string::npos) out.push_back(name);
    }
    return out;
  }();
  ASSERT_EQ(live.size(), 2u);
  // What writers that died left: temporaries of each kind of journal file.
  const std::vector<std::string> dead = {
      "turn-0.json.tmp-dead",
      ".workspace-rewind-" + id + ".intent.json.tmp-1",
      fileutil::detail::StrictTempNames(blob).Slot(5),
      ".truncate-" + id + ".commit.tmp-2",
      ".truncate-" + id + ".intent.json.tmp-3",
      ".begin-rollback.turn-0.json",  // the backup link of a turn begin
  };
  // Not the journal's: left alone.
  const std::vector<std::string> foreign = {"journal-meta.json.tmp-1", ".workspace-rewind-x.0.before.tmp-1",
                                            "notes.md.tmp-1", ".begin-rollback.notes"};
  for (const auto& name : dead) WriteFileOrDie(dir() + "/" + name, "x", 0600);
  for (const auto& name : foreign) WriteFileOrDie(dir() + "/" + name, "x", 0600);

  auto second = Open();
  EXPECT_TRUE(second->MutationError().ok()) << second->MutationError().Text();
  for (const auto& name : live) EXPECT_TRUE(Exists(dir() + "/" + name)) << name;
  for (const auto& name : dead) EXPECT_FALSE(Exists(dir() + "/" + name)) << name;
  for (const auto& name : foreign) EXPECT_TRUE(Exists(dir() + "/" + name)) << name;

  writer.Kill();
  auto third = Open();
  for (const auto& name : live) EXPECT_FALSE(Exists(dir() + "/" + name)) << name;
  for (const auto& name : foreign) EXPECT_TRUE(Exists(dir() + "/" + name)) << name;
}

// The owner stops in the middle of each kind of truncate: between staging its first
// and its second turn file, and with its intent prepared before the transcript is
// cut. The second store leaves its files as they are; the owner then finishes.
TEST_F(SecondStore, LeavesALiveTruncateToItsOwner) {
  constexpr std::string_view kFull = "m0\nm1\nm2\nm3\n", kCut = "m0\nm1\n";
  using Body = std::function<int(Store&, const std::function<void()>&)>;
  struct Case {
    std::string name;
    Body body;
  } cases[] = {
      {"staged",
       [](Store& store, const std::function<void()>& pause) {
         PersistenceOps ops = defaultPersistenceOps();
         auto rename = ops.rename_durable;
         int renames = 0;
         ops.rename_durable = [&](const std::string& from, const std::string& to) {
           if (renames++ == 1) pause();
           return rename(from, to);
         };
         store.SetPersistenceOpsForTest(ops);
         return store.TruncateFrom(2).ok() ? 0 : 4;
       }},
      {"two-phase",
       [&](Store& store, const std::function<void()>& pause) {
         auto prep = store.PrepareTruncate(2, TranscriptIdentityOf(kFull), TranscriptIdentityOf(kCut));
         if (!prep) return 4;
         pause();
         WriteFileOrDie(tmp_.Join("s.jsonl"), std::string(kCut), 0600);
         if (store.MarkTruncateTranscriptCommitted(*prep)) return 5;
         return store.TruncatePrepared(*prep).ok() ? 0 : 6;
       }},
  };
  auto owned = [&] {
    std::vector<std::string> out;
    for (const auto& name : ListNames(dir())) {
      if (name.starts_with(".truncate-")) out.push_back(name);
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir());
    WriteFileOrDie(tmp_.Join("s.jsonl"), std::string(kFull), 0600);
    {
      auto first = Open();
      for (int t = 0; t < 4; t++) ASSERT_TRUE(first->BeginLeaseHeld(t, "p", t).ok());
    }
    Child owner([&](auto ready, auto wait) {
      auto store = Open();
      return c.body(*store, [&] {
        ready();
        wait();
      });
    });
    ASSERT_TRUE(owner.Ready());
    const auto before = ListNames(dir());
    ASSERT_EQ(owned().size(), 1u);

    auto second = Open();
    EXPECT_TRUE(second->MutationError().ok()) << second->MutationError().Text();
    EXPECT_EQ(ListNames(dir()), before);  // nothing moved back, decided or removed

    EXPECT_EQ(owner.Release(), 0);
    auto third = Open();
    EXPECT_EQ(Turns(*third), (std::vector<int64_t>{0, 1}));
    EXPECT_EQ(owned(), std::vector<std::string>{});
    EXPECT_TRUE(third->Journal().history_complete);
  }
}

}  // namespace
}  // namespace kestrune::checkpoint
